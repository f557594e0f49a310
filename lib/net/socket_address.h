// The shared socket layer: a socket address with its length, texts of
// addresses, sockets that are bound, connected or netlink with fixed
// messages on failure, common options, datagrams with the local address,
// hardware addresses and the Internet checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

inline constexpr socklen_t IPV4_ADDRESS_SIZE = sizeof(sockaddr_in);
inline constexpr socklen_t IPV6_ADDRESS_SIZE = sizeof(sockaddr_in6);
inline constexpr socklen_t UNIX_ADDRESS_SIZE = sizeof(sockaddr_un);
static_assert(IPV4_ADDRESS_SIZE == 16 && IPV6_ADDRESS_SIZE == 28 && UNIX_ADDRESS_SIZE == 110);

// A socket address and the number of its bytes in use; zero beyond them.
struct socket_address_record {
    std::uint32_t length = 0;
    union {
        sockaddr generic;
        sockaddr_in ipv4;
        sockaddr_in6 ipv6;
        sockaddr_un unix_path;
        sockaddr_nl netlink;
    } address{};

    sockaddr* get() { return &address.generic; }
    const sockaddr* get() const { return &address.generic; }
    int family() const { return address.generic.sa_family; }
};
using address_record = std::unique_ptr<socket_address_record>;

// Flags of format_socket_address.
enum : unsigned {
    ADDRESS_NUMERIC_HOST = 1 << 0,
    ADDRESS_WITHOUT_PORT = 1 << 1,
};

// The text of an IPv4 or IPv6 address: "host:port", "[host]:port" for an
// IPv6 host, or the host alone with ADDRESS_WITHOUT_PORT. The host is its
// name where one is known, the numeric form with ADDRESS_NUMERIC_HOST.
// None for another family.
std::optional<std::string> format_socket_address(const sockaddr* address, unsigned flags);

// Sets the port (network order) of an IPv4 or IPv6 address; others stay.
void set_socket_address_port(sockaddr* address, std::uint16_t port);

// A socket of the family (0: IPv6 when the system has it, else IPv4); out
// receives a zeroed record of the family.
int socket_for_family_or_die(address_record& out, int family, int type);
// A socket of the type bound to the numeric local address (or the
// any-address) and port, with address reuse on.
int bound_socket_or_die(const char* local_address, std::uint16_t port, int type);
// A stream socket connected to the host text (with an optional port).
int connect_stream_to_host_or_die(const char* host, std::uint16_t port);
int connect_stream_to_address_or_die(const socket_address_record& address);
// "can't connect to remote host", with the dotted address for IPv4.
void connect_or_die(int fd, const sockaddr* address, socklen_t length);
// A datagram netlink socket bound to this process and the groups.
int netlink_socket_or_die(int protocol, std::uint32_t groups, int receive_buffer_size);

// setsockopt with an int value (1 turns an option on); its result.
int set_socket_option(int fd, int level, int option, int value);
int enable_address_reuse(int fd);
// Dies with "interface name '%s' too long" unless the name fits the
// kernel's field: a longer one would be cut and name another interface.
void interface_name_fits_or_die(const char* name);
// SO_BINDTODEVICE; failure is reported "can't bind to interface %s".
int bind_socket_to_interface(int fd, const char* interface_name);
// Asks for IPv4 and IPv6 packet information with received datagrams.
void enable_packet_info(int fd);

// Sends the whole buffer on a connected stream socket. A peer that has
// gone is an error ("write error: Broken pipe"), never SIGPIPE.
void send_all_or_die(int fd, const void* buffer, std::size_t length);

// sendmsg from the given local IPv4 or IPv6 source, else a plain sendto.
ssize_t send_from_address(int fd, const void* buffer, std::size_t length, int flags,
                          const sockaddr* destination, const sockaddr* source,
                          socklen_t address_length);
// recvmsg that also gives the local address a datagram was sent to, taken
// from its packet information; local keeps its value when there is none.
ssize_t receive_with_local_address(int fd, void* buffer, std::size_t length, int flags,
                                   sockaddr* sender, sockaddr* local, socklen_t address_length);

// Six octets of one or two hexadecimal digits, colons between them optional,
// into a hardware address (family 1). Returns the character after the sixth
// octet (0 at the end of the text), or -1 when an octet is missing.
int parse_hardware_address(const char* text, sockaddr& hardware);

// The ones'-complement checksum of the buffer's 16-bit words in memory order.
std::uint16_t internet_checksum(const void* buffer, std::size_t length);
