// Sockets, the interface query, the ARP probe and the signal pipe of the
// DHCP programs.

#include "net/dhcp/dhcp_io.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/net/socket_address.h"
#include "lib/time/date_time.h"
#include "lib/wire/byte_reader.h"
#include "lib/wire/byte_writer.h"

namespace {

constexpr std::uint8_t DEFAULT_TTL = 64;
constexpr std::size_t HEADERS_SIZE = sizeof(ipv4_header) + sizeof(udp_header);
constexpr std::size_t INTERFACE_NAME_IN_ADDRESS = 14;
// Leaves the descriptors of the signal pipe free while they are moved.
constexpr int SPARE_DESCRIPTOR_FLOOR = 10;

sockaddr_in ipv4_address(std::uint32_t address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr.s_addr = htonl(address);
    return out;
}

void store_checksum(std::uint8_t (&field)[2], std::uint16_t checksum) {
    std::memcpy(field, &checksum, sizeof field);
}

void copy_interface_name(char (&to)[IFNAMSIZ], const char* name) {
    std::memset(to, 0, sizeof to);
    std::strncpy(to, name, sizeof to - 1);
}

} // namespace

std::uint16_t udp_checksum_to_send(const void* buffer, std::size_t length) {
    const std::uint16_t sum = internet_checksum(buffer, length);
    return sum ? sum : 0xffff;
}

std::size_t dhcp_sent_size(const dhcp_message& message) {
    const std::size_t end = end_of_options(message.options);
    const std::size_t last = DHCP_OPTIONS_SENT_SIZE - 1;
    const std::size_t padding_max = DHCP_MAX_SENT_SIZE - DHCP_MIN_SENT_SIZE;
    const std::size_t padding = end > last ? 0 : std::min(last - end, padding_max);
    return DHCP_MAX_SENT_SIZE - padding;
}

std::vector<std::uint8_t> build_dhcp_ip_packet(const dhcp_message& message, std::uint32_t source,
                                               std::uint16_t source_port, std::uint32_t destination,
                                               std::uint16_t destination_port) {
    const std::size_t dhcp_size = dhcp_sent_size(message);
    const std::size_t udp_size = sizeof(udp_header) + dhcp_size;
    // The checksum of the UDP part is taken with the IP header holding only
    // what the pseudo-header has; the rest of the header is filled after.
    ipv4_header ip{};
    ip.protocol = IP_PROTOCOL_UDP;
    ip.source = source;
    ip.destination = destination;
    ip.total_length = static_cast<std::uint16_t>(udp_size);
    udp_header udp{};
    udp.source_port = source_port;
    udp.destination_port = destination_port;
    udp.length = static_cast<std::uint16_t>(udp_size);

    byte_writer packet(HEADERS_SIZE + dhcp_size);
    packet.record(ip);
    packet.record(udp);
    packet.bytes(std::span(reinterpret_cast<const std::uint8_t*>(&message), dhcp_size));
    std::vector<std::uint8_t> frame = packet.take();
    store_checksum(udp.checksum, udp_checksum_to_send(frame.data(), frame.size()));

    ip.version_and_length = IPV4_VERSION_AND_LENGTH;
    ip.ttl = DEFAULT_TTL;
    ip.total_length = static_cast<std::uint16_t>(frame.size());
    store_checksum(ip.checksum, internet_checksum(&ip, sizeof ip));
    std::memcpy(frame.data(), &ip, sizeof ip);
    std::memcpy(frame.data() + sizeof ip, &udp, sizeof udp);

    return frame;
}

unique_fd open_dhcp_raw_sender() {
    // Protocol 0: the socket only sends, so it is never hooked into the
    // receive path.
    unique_fd fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        report_errno("socket(%s)", "PACKET");
    return fd;
}

ssize_t send_dhcp_raw(int fd, const dhcp_message& message, std::uint32_t source,
                      std::uint16_t source_port, std::uint32_t destination,
                      std::uint16_t destination_port, const std::uint8_t* destination_hardware,
                      int interface_index) {
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = interface_index;
    link.sll_halen = HARDWARE_ADDRESS_SIZE;
    std::memcpy(link.sll_addr, destination_hardware, HARDWARE_ADDRESS_SIZE);
    const std::vector<std::uint8_t> frame =
        build_dhcp_ip_packet(message, source, source_port, destination, destination_port);
    log_dhcp_message(message);
    const ssize_t sent = sendto(fd, frame.data(), frame.size(), 0,
                                reinterpret_cast<const sockaddr*>(&link), sizeof link);
    if (sent < 0)
        report_errno("sendto");
    return sent;
}

ssize_t send_dhcp_raw(const dhcp_message& message, std::uint32_t source, std::uint16_t source_port,
                      std::uint32_t destination, std::uint16_t destination_port,
                      const std::uint8_t* destination_hardware, int interface_index) {
    const unique_fd fd = open_dhcp_raw_sender();
    if (!fd)
        return -1;
    return send_dhcp_raw(fd.get(), message, source, source_port, destination, destination_port,
                         destination_hardware, interface_index);
}

ssize_t send_dhcp_udp(const dhcp_message& message, std::uint32_t source, std::uint16_t source_port,
                      std::uint32_t destination, std::uint16_t destination_port) {
    const unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd) {
        report_errno("socket(%s)", "UDP");
        return -1;
    }
    enable_address_reuse(fd.get());
    const sockaddr_in local = ipv4_address(source, source_port);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        report_errno("bind(%s)", "UDP");
        return -1;
    }
    const sockaddr_in remote = ipv4_address(destination, destination_port);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        report_errno("connect");
        return -1;
    }
    log_dhcp_message(message);
    const ssize_t written = write(fd.get(), &message, dhcp_sent_size(message));
    if (written < 0)
        report_errno("write");
    return written;
}

unique_fd open_dhcp_listen_socket(std::uint16_t port, const char* interface_name) {
    if (dhcp_verbosity >= 1)
        report_info("opening listen socket on *:%d %s", port, interface_name);
    unique_fd fd = socket_or_die(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    enable_address_reuse(fd.get());
    if (set_socket_option(fd.get(), SOL_SOCKET, SO_BROADCAST, 1) != 0)
        fatal_errno("SO_BROADCAST");
    std::string device = interface_name;
    if (const std::size_t colon = device.rfind(':'); colon != std::string::npos)
        device.resize(colon);
    if (bind_socket_to_interface(fd.get(), device.c_str()) != 0)
        fatal_exit();
    const sockaddr_in any = ipv4_address(INADDR_ANY, port);
    bind_or_die(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
    return fd;
}

ssize_t receive_dhcp_kernel(dhcp_message& message, int fd) {
    message = {};
    const ssize_t length = read(fd, &message, sizeof message);
    if (length < 0) {
        if (dhcp_verbosity >= 1)
            report_errno("packet read error, ignoring");
        return length;
    }
    if (static_cast<std::size_t>(length) < DHCP_HEADER_SIZE ||
        message.cookie.get() != DHCP_MAGIC_COOKIE) {
        report_info("packet with bad magic, ignoring");
        return -2;
    }
    if (dhcp_verbosity >= 1)
        report_info("received %s", "a packet");
    log_dhcp_message(message);
    return length;
}

int query_interface(const char* name, int* index, std::uint32_t* address,
                    std::uint8_t* hardware_address) {
    const unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        report_errno("socket");
        return -1;
    }
    ifreq request{};
    copy_interface_name(request.ifr_name, name);
    if (address) {
        request.ifr_addr.sa_family = AF_INET;
        if (ioctl(fd.get(), SIOCGIFADDR, &request) != 0) {
            report_errno("is interface %s up and configured?", name);
            return -1;
        }
        sockaddr_in in;
        std::memcpy(&in, &request.ifr_addr, sizeof in);
        *address = ntohl(in.sin_addr.s_addr);
        if (dhcp_verbosity >= 1)
            report_info("IP %s", inet_ntoa(in.sin_addr));
    }
    if (index) {
        if (ioctl(fd.get(), SIOCGIFINDEX, &request) != 0) {
            report_errno("SIOCGIFINDEX");
            return -1;
        }
        *index = request.ifr_ifindex;
        if (dhcp_verbosity >= 2)
            report_info("ifindex %d", *index);
    }
    if (hardware_address) {
        if (ioctl(fd.get(), SIOCGIFHWADDR, &request) != 0) {
            report_errno("SIOCGIFHWADDR");
            return -1;
        }
        std::memcpy(hardware_address, request.ifr_hwaddr.sa_data, HARDWARE_ADDRESS_SIZE);
        const std::uint8_t* m = hardware_address;
        if (dhcp_verbosity >= 2)
            report_info("MAC %02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    return 0;
}

namespace {

bool send_arp_request(int fd, std::uint32_t target, std::uint32_t source,
                      const std::uint8_t* source_hardware, const char* interface_name) {
    ethernet_header ethernet{};
    std::memset(ethernet.destination, 0xff, sizeof ethernet.destination);
    std::memcpy(ethernet.source, source_hardware, HARDWARE_ADDRESS_SIZE);
    ethernet.type = ETH_P_ARP;
    arp_message arp{};
    arp.hardware_type = ARP_HARDWARE_ETHERNET;
    arp.protocol = ARP_PROTOCOL_IPV4;
    arp.hardware_length = HARDWARE_ADDRESS_SIZE;
    arp.protocol_length = 4;
    arp.operation = ARP_REQUEST;
    std::memcpy(arp.sender_hardware, source_hardware, HARDWARE_ADDRESS_SIZE);
    store_be<std::uint32_t>(arp.sender_address, source);
    store_be<std::uint32_t>(arp.target_address, target);

    byte_writer frame(ETHERNET_MIN_FRAME);
    frame.record(ethernet);
    frame.record(arp);
    frame.zeros(ETHERNET_MIN_FRAME - frame.size());
    sockaddr to{};
    std::strncpy(to.sa_data, interface_name, INTERFACE_NAME_IN_ADDRESS);
    return sendto(fd, frame.data().data(), frame.size(), 0, &to, sizeof to) >= 0;
}

// 0 when the frame is a reply for the target from a host that is not the
// accepted one, else 1.
int answer_of_frame(std::span<const std::uint8_t> frame, std::uint32_t target,
                    const std::uint8_t* accepted_hardware) {
    byte_reader reader(frame);
    const auto ethernet = reader.record<ethernet_header>();
    const auto arp = reader.record<arp_message>();
    if (!ethernet || !arp || arp->operation.get() != ARP_REPLY ||
        load_be32(arp->sender_address) != target)
        return -1;
    if (accepted_hardware &&
        std::memcmp(arp->sender_hardware, accepted_hardware, HARDWARE_ADDRESS_SIZE) == 0)
        return 1;
    return 0;
}

} // namespace

int arp_probe(std::uint32_t target, const std::uint8_t* accepted_hardware, std::uint32_t source,
              const std::uint8_t* source_hardware, const char* interface_name,
              unsigned timeout_ms) {
    if (timeout_ms == 0)
        return 1;
    const unique_fd fd(socket(AF_PACKET, SOCK_PACKET | SOCK_CLOEXEC, htons(ETH_P_ARP)));
    if (!fd) {
        report_errno("can't create raw socket");
        return -1;
    }
    if (set_socket_option(fd.get(), SOL_SOCKET, SO_BROADCAST, 1) != 0) {
        report_errno("can't enable bcast on raw socket");
        return 1;
    }
    int result = 1;
    if (send_arp_request(fd.get(), target, source, source_hardware, interface_name)) {
        long long left = timeout_ms;
        while (left >= 0) {
            pollfd wait{fd.get(), POLLIN, 0};
            const std::uint64_t start = monotonic_milliseconds();
            if (poll(&wait, 1, static_cast<int>(left)) <= 0)
                break;
            std::uint8_t frame[ETHERNET_MIN_FRAME];
            const ssize_t length = read(fd.get(), frame, sizeof frame);
            if (length < 0)
                break;
            const int answer = answer_of_frame(std::span(frame, length), target, accepted_hardware);
            if (answer >= 0) {
                result = answer;
                break;
            }
            left -= static_cast<long long>(monotonic_milliseconds() - start) + 1;
        }
    }
    if (dhcp_verbosity >= 1)
        report_info("%srp reply received for this address", result == 0 ? "A" : "no a");
    return result;
}

namespace {

void send_signal_to_pipe(int signal_number) {
    const int saved = errno;
    const std::uint8_t byte = static_cast<std::uint8_t>(signal_number);
    if (write(SIGNAL_PIPE_WRITE, &byte, 1) != 1) {
        // Only what is safe in a handler: plain writes of fixed texts.
        static constexpr char TEXT[] = ": can't send signal\n";
        [[maybe_unused]] ssize_t ignored =
            write(STDERR_FILENO, current_applet_name, std::strlen(current_applet_name));
        ignored = write(STDERR_FILENO, TEXT, sizeof TEXT - 1);
    }
    errno = saved;
}

int moved_above_pipe(int fd) {
    const int moved = fcntl(fd, F_DUPFD, SPARE_DESCRIPTOR_FLOOR);
    if (moved < 0)
        fatal_errno_text("can't create pipe");
    close(fd);
    return moved;
}

} // namespace

void open_signal_pipe() {
    pipe_ends ends = pipe_or_die();
    const int read_end = moved_above_pipe(ends.read.release());
    const int write_end = moved_above_pipe(ends.write.release());
    relocate_fd(read_end, SIGNAL_PIPE_READ);
    relocate_fd(write_end, SIGNAL_PIPE_WRITE);
    for (const int fd : {SIGNAL_PIPE_READ, SIGNAL_PIPE_WRITE}) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = send_signal_to_pipe;
    action.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGUSR1, SIGUSR2, SIGTERM})
        sigaction(signal_number, &action, nullptr);
}

void fill_signal_pollfds(pollfd pollfds[2], int extra) {
    pollfds[0] = {SIGNAL_PIPE_READ, POLLIN, 0};
    pollfds[1] = {extra, POLLIN, 0};
    if (extra >= 0)
        fcntl(extra, F_SETFD, FD_CLOEXEC);
}

int read_signal_pipe() {
    std::uint8_t byte;
    return read(SIGNAL_PIPE_READ, &byte, 1) == 1 ? byte : 0;
}
