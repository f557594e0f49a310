// The kernel's device-event socket, shared by mdev's daemon and uevent.

#include "hardware/mdev/kernel_events.h"

#include <cerrno>
#include <cstdint>
#include <linux/netlink.h>
#include <sys/socket.h>

#include "lib/base/messages.h"
#include "lib/net/socket_address.h"

namespace {

constexpr std::uint32_t KERNEL_EVENT_GROUP = 1;
constexpr int KERNEL_EVENT_RECEIVE_BUFFER = 2 * 1024 * 1024;
// The port of messages that the kernel itself sends.
constexpr std::uint32_t KERNEL_PORT = 0;

} // namespace

int open_kernel_event_socket() {
    return netlink_socket_or_die(NETLINK_KOBJECT_UEVENT, KERNEL_EVENT_GROUP,
                                 KERNEL_EVENT_RECEIVE_BUFFER);
}

std::optional<std::size_t> receive_kernel_event(int fd, char* buffer, std::size_t capacity) {
    for (;;) {
        // Both are set afresh on each pass: recvfrom takes sender_length as the room for the
        // address and overwrites it with the size of the address it received.
        sockaddr_nl sender{};
        socklen_t sender_length = sizeof sender;
        const ssize_t length =
            recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            fatal_errno_text("read");
        }
        // The length is tested first because a shorter address would leave fields of the zeroed
        // sender untouched, and a port of 0 would then pass for the kernel's.
        if (sender_length < sizeof sender || sender.nl_family != AF_NETLINK ||
            sender.nl_pid != KERNEL_PORT)
            return std::nullopt;
        return static_cast<std::size_t>(length);
    }
}
