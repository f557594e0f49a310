// The kernel's device-event socket, shared by mdev's daemon and uevent.
#pragma once

#include <cstddef>
#include <optional>

// A datagram socket on the kernel object-event netlink family, joined to its
// multicast group, with a receive buffer of 2 MiB so that a burst of events
// waits in the queue. Failure is fatal.
int open_kernel_event_socket();

// Receives one message into buffer (at most capacity bytes; a longer one is
// cut) and returns its length. A message that another process sent (its
// sender port is not the kernel's, 0) is none: its strings must never reach
// an environment. A read error other than an interruption is fatal "read".
std::optional<std::size_t> receive_kernel_event(int fd, char* buffer, std::size_t capacity);
