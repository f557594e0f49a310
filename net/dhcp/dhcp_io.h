// How the DHCP programs meet the network and their signals: messages sent
// through a packet socket with IP and UDP headers built here, or through an
// ordinary UDP socket; the listen socket and the kernel receive; the query
// of an interface; the ARP probe of an address; and the self-pipe that turns
// SIGUSR1, SIGUSR2 and SIGTERM into bytes on descriptor 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <sys/types.h>
#include <vector>

#include "lib/io/unique_fd.h"
#include "lib/wire/byte_order.h"
#include "net/dhcp/dhcp_message.h"
#include "net/ip_headers.h"

inline constexpr std::size_t HARDWARE_ADDRESS_SIZE = 6;

inline constexpr std::uint8_t IPV4_VERSION_AND_LENGTH = 0x45;

// The UDP checksum as it is sent: a sum of 0 goes out as all ones, since 0
// in the field means that no checksum was taken (and is refused over IPv6).
std::uint16_t udp_checksum_to_send(const void* buffer, std::size_t length);

// An Ethernet frame's header, and the ARP message for IPv4 over Ethernet
// that follows it.
struct ethernet_header {
    std::uint8_t destination[HARDWARE_ADDRESS_SIZE];
    std::uint8_t source[HARDWARE_ADDRESS_SIZE];
    be16 type;
};
static_assert(sizeof(ethernet_header) == 14);

struct arp_message {
    be16 hardware_type;
    be16 protocol;
    std::uint8_t hardware_length;
    std::uint8_t protocol_length;
    be16 operation;
    std::uint8_t sender_hardware[HARDWARE_ADDRESS_SIZE];
    std::uint8_t sender_address[4];
    std::uint8_t target_hardware[HARDWARE_ADDRESS_SIZE];
    std::uint8_t target_address[4];
};
static_assert(sizeof(arp_message) == 28);

inline constexpr std::uint16_t ARP_HARDWARE_ETHERNET = 1;
inline constexpr std::uint16_t ARP_PROTOCOL_IPV4 = 0x0800;
inline constexpr std::uint16_t ARP_REQUEST = 1;
inline constexpr std::uint16_t ARP_REPLY = 2;
// The shortest frame that Ethernet carries, which an ARP frame is padded to.
inline constexpr std::size_t ETHERNET_MIN_FRAME = 60;

// The bytes of a message that go out: the header, the cookie and the options
// up to the end marker, padded to at least DHCP_MIN_SENT_SIZE.
std::size_t dhcp_sent_size(const dhcp_message& message);

// The IP datagram of the message from and to the given addresses (host
// order) and ports: the IP and UDP headers with their checksums, then the
// bytes of the message that are sent.
std::vector<std::uint8_t> build_dhcp_ip_packet(const dhcp_message& message, std::uint32_t source,
                                               std::uint16_t source_port, std::uint32_t destination,
                                               std::uint16_t destination_port);
// Sends the message in a frame of its own to the hardware address on the
// interface, from and to the given addresses (host order) and ports; the
// send's result, or -1 after reporting the failure.
ssize_t send_dhcp_raw(const dhcp_message& message, std::uint32_t source, std::uint16_t source_port,
                      std::uint32_t destination, std::uint16_t destination_port,
                      const std::uint8_t* destination_hardware, int interface_index);
// A packet socket that only sends, for a program that sends many frames:
// opening and closing one costs the kernel a wait for every processor.
// Invalid after reporting the failure.
unique_fd open_dhcp_raw_sender();
// The same send through such a socket.
ssize_t send_dhcp_raw(int fd, const dhcp_message& message, std::uint32_t source,
                      std::uint16_t source_port, std::uint32_t destination,
                      std::uint16_t destination_port, const std::uint8_t* destination_hardware,
                      int interface_index);
// Sends the message through a UDP socket bound to the source and connected
// to the destination; the write's result, or -1 after reporting it.
ssize_t send_dhcp_udp(const dhcp_message& message, std::uint32_t source, std::uint16_t source_port,
                      std::uint32_t destination, std::uint16_t destination_port);

// A UDP socket on the port of every address, bound to the interface (an
// alias name to its base interface), with broadcasts allowed; failure is
// fatal.
unique_fd open_dhcp_listen_socket(std::uint16_t port, const char* interface_name);

// Reads one message from a UDP socket into message: its length, -2 for a
// message that is too short or lacks the cookie, or the read's failure.
ssize_t receive_dhcp_kernel(dhcp_message& message, int fd);

// The index, address (host order) and hardware address of the interface,
// each asked only when its pointer is given; -1 after reporting the first
// query that failed, else 0.
int query_interface(const char* name, int* index, std::uint32_t* address,
                    std::uint8_t* hardware_address);

// Asks by ARP whether another host has the address: 1 when nobody answered
// within the time-out (or the probe could not be sent), 0 when a host other
// than the one with accepted_hardware (when given) answered, -1 when no
// packet socket could be made.
int arp_probe(std::uint32_t target, const std::uint8_t* accepted_hardware, std::uint32_t source,
              const std::uint8_t* source_hardware, const char* interface_name, unsigned timeout_ms);

inline constexpr int SIGNAL_PIPE_READ = 3;
inline constexpr int SIGNAL_PIPE_WRITE = 4;

// Makes the pipe on descriptors 3 and 4 and sends SIGUSR1, SIGUSR2 and
// SIGTERM into it.
void open_signal_pipe();
// The pipe's read end and the extra descriptor (none when negative), both
// waited on for input.
void fill_signal_pollfds(pollfd pollfds[2], int extra);
// The number of the signal that came, or 0.
int read_signal_pipe();
