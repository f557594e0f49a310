// The shared socket layer: records, address texts, sockets, options,
// datagrams with the local address, hardware addresses and checksums.

#include "lib/net/socket_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/net/resolver.h"
#include "lib/terminal/terminal.h"
#include "lib/text/encodings.h"

namespace {

constexpr int HARDWARE_FAMILY_ETHER = 1;
constexpr int HARDWARE_OCTETS = 6;
constexpr std::size_t CONTROL_BUFFER_SIZE = 64;
constexpr unsigned WORD_MASK = 0xffff;

socklen_t size_of_family(int family) {
    switch (family) {
    case AF_INET6: return IPV6_ADDRESS_SIZE;
    case AF_UNIX: return UNIX_ADDRESS_SIZE;
    default: return IPV4_ADDRESS_SIZE;
    }
}

std::optional<host_address> host_address_of(const sockaddr* address) {
    host_address host;
    host.family = address->sa_family;
    if (host.family == AF_INET)
        std::memcpy(host.bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    else if (host.family == AF_INET6)
        std::memcpy(host.bytes, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    else
        return std::nullopt;
    return host;
}

// The port of an IPv4 or IPv6 address in network order.
std::uint16_t port_of(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(address)->sin_port;
    return reinterpret_cast<const sockaddr_in6*>(address)->sin6_port;
}

} // namespace

std::optional<std::string> format_socket_address(const sockaddr* address, unsigned flags) {
    const auto host = host_address_of(address);
    if (!host)
        return std::nullopt;
    char numeric[INET6_ADDRSTRLEN];
    if (!inet_ntop(host->family, host->bytes, numeric, sizeof numeric))
        return std::nullopt;
    std::string text = numeric;
    if (!(flags & ADDRESS_NUMERIC_HOST)) {
        if (auto name = lookup_address_name(*host))
            text = *name;
    }
    if (flags & ADDRESS_WITHOUT_PORT)
        return text;
    const std::string port = std::to_string(ntohs(port_of(address)));
    if (host->family == AF_INET6 && text.find(':') != std::string::npos)
        return "[" + text + "]:" + port;
    return text + ":" + port;
}

void set_socket_address_port(sockaddr* address, std::uint16_t port) {
    if (address->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(address)->sin_port = port;
    else if (address->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = port;
}

int socket_for_family_or_die(address_record& out, int family, int type) {
    int fd = -1;
    if (family == 0) {
        fd = socket(AF_INET6, type, 0);
        family = AF_INET6;
        if (fd < 0) {
            family = AF_INET;
            fd = socket_or_die(AF_INET, type, 0).release();
        }
    } else {
        fd = socket_or_die(family, type, 0).release();
    }
    out = std::make_unique<socket_address_record>();
    out->length = size_of_family(family);
    out->address.generic.sa_family = static_cast<sa_family_t>(family);
    return fd;
}

int bound_socket_or_die(const char* local_address, std::uint16_t port, int type) {
    address_record record;
    int fd = -1;
    if (local_address && *local_address) {
        record = resolve_address(local_address, port, RESOLVE_DIE_ON_ERROR | RESOLVE_NUMERIC_HOST);
        fd = socket_or_die(record->family(), type, 0).release();
    } else {
        fd = socket_for_family_or_die(record, 0, type);
        set_socket_address_port(record->get(), htons(port));
    }
    enable_address_reuse(fd);
    bind_or_die(fd, record->get(), record->length);
    return fd;
}

int connect_stream_to_host_or_die(const char* host, std::uint16_t port) {
    const address_record record = resolve_address(host, port, RESOLVE_DIE_ON_ERROR);
    const int fd = socket_or_die(record->family(), SOCK_STREAM, 0).release();
    enable_address_reuse(fd);
    connect_or_die(fd, record->get(), record->length);
    return fd;
}

int connect_stream_to_address_or_die(const socket_address_record& address) {
    const int fd = socket_or_die(address.family(), SOCK_STREAM, 0).release();
    connect_or_die(fd, address.get(), address.length);
    return fd;
}

void connect_or_die(int fd, const sockaddr* address, socklen_t length) {
    if (connect(fd, address, length) == 0)
        return;
    if (address->sa_family == AF_INET) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, dotted,
                  sizeof dotted);
        fatal_errno("%s (%s)", "can't connect to remote host", dotted);
    }
    fatal_errno_text("can't connect to remote host");
}

int netlink_socket_or_die(int protocol, std::uint32_t groups, int receive_buffer_size) {
    const int fd = socket_or_die(AF_NETLINK, SOCK_DGRAM, protocol).release();
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = static_cast<std::uint32_t>(getpid());
    local.nl_groups = groups;
    bind_or_die(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    set_close_on_exec(fd);
    if (receive_buffer_size) {
        set_socket_option(fd, SOL_SOCKET, SO_RCVBUF, receive_buffer_size);
        set_socket_option(fd, SOL_SOCKET, SO_RCVBUFFORCE, receive_buffer_size);
    }
    return fd;
}

int set_socket_option(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof value);
}

int enable_address_reuse(int fd) {
    return set_socket_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

void interface_name_fits_or_die(const char* name) {
    if (std::strlen(name) >= IFNAMSIZ)
        fatal_error("interface name '%s' too long", name);
}

int bind_socket_to_interface(int fd, const char* interface_name) {
    ifreq request{};
    static_assert(sizeof request == 40);
    copy_interface_name(request.ifr_name, interface_name);
    const int result = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &request, sizeof request);
    if (result != 0)
        report_errno("can't bind to interface %s", interface_name);
    return result;
}

void enable_packet_info(int fd) {
    set_socket_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
    set_socket_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
}

void send_all_or_die(int fd, const void* buffer, std::size_t length) {
    const auto* bytes = static_cast<const char*>(buffer);
    while (length > 0) {
        const ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            fatal_errno_text("write error");
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
}

ssize_t send_from_address(int fd, const void* buffer, std::size_t length, int flags,
                          const sockaddr* destination, const sockaddr* source,
                          socklen_t address_length) {
    const int family = source ? source->sa_family : AF_UNSPEC;
    if (family != AF_INET && family != AF_INET6)
        return sendto(fd, buffer, length, flags, destination, address_length);
    alignas(cmsghdr) unsigned char control[CONTROL_BUFFER_SIZE] = {};
    iovec data{const_cast<void*>(buffer), length};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(destination);
    message.msg_namelen = address_length;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    cmsghdr* header = reinterpret_cast<cmsghdr*>(control);
    if (family == AF_INET) {
        in_pktinfo info{};
        info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(source)->sin_addr;
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
        message.msg_controllen = CMSG_SPACE(sizeof info);
    } else {
        in6_pktinfo info{};
        info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(source)->sin6_addr;
        header->cmsg_level = IPPROTO_IPV6;
        header->cmsg_type = IPV6_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
        message.msg_controllen = CMSG_SPACE(sizeof info);
    }
    return sendmsg(fd, &message, flags);
}

ssize_t receive_with_local_address(int fd, void* buffer, std::size_t length, int flags,
                                   sockaddr* sender, sockaddr* local, socklen_t address_length) {
    alignas(cmsghdr) unsigned char control[CONTROL_BUFFER_SIZE];
    iovec data{buffer, length};
    msghdr message{};
    message.msg_name = sender;
    message.msg_namelen = address_length;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t count = recvmsg(fd, &message, flags);
    if (count < 0)
        return count;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header)
        return count;
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
        address_length >= IPV4_ADDRESS_SIZE) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(header), sizeof info);
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(local);
        ipv4->sin_family = AF_INET;
        ipv4->sin_addr = info.ipi_addr;
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO &&
               address_length >= IPV6_ADDRESS_SIZE) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(header), sizeof info);
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(local);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_addr = info.ipi6_addr;
    }
    return count;
}

int parse_hardware_address(const char* text, sockaddr& hardware) {
    hardware.sa_family = HARDWARE_FAMILY_ETHER;
    unsigned char* octets = reinterpret_cast<unsigned char*>(hardware.sa_data);
    for (int i = 0; i < HARDWARE_OCTETS; ++i) {
        const int high = hex_digit_value(*text);
        if (high < 0)
            return -1;
        ++text;
        int value = high;
        const int low = hex_digit_value(*text);
        if (low >= 0) {
            value = high * 16 + low;
            ++text;
        } else if (*text != ':' && *text != '\0') {
            return -1;
        }
        octets[i] = static_cast<unsigned char>(value);
        if (i < HARDWARE_OCTETS - 1 && *text == ':')
            ++text;
    }
    return static_cast<unsigned char>(*text);
}

std::uint16_t internet_checksum(const void* buffer, std::size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    std::uint32_t sum = 0;
    for (; length > 1; length -= 2, bytes += 2) {
        std::uint16_t word;
        std::memcpy(&word, bytes, sizeof word);
        sum += word;
    }
    if (length) {
        std::uint16_t last = 0;
        std::memcpy(&last, bytes, 1);
        sum += last;
    }
    sum = (sum >> 16) + (sum & WORD_MASK);
    sum += sum >> 16;
    return static_cast<std::uint16_t>(~sum);
}
