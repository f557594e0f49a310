// Plays a DHCP or DHCPv6 server on the loopback interface from a file, for
// the fuzzer: a client started on "lo" gets, for each message it sends,
// the next reply of FILE (each a 16-bit big-endian length and that many
// bytes), with the transaction id of the client's message put in and the
// IP and UDP headers built around it.
//
//     dhcp_peer -4 FILE
//     dhcp_peer -6 FILE
//
// With -6 the loopback interface first gets the link-local address that a
// DHCPv6 client needs. Once listening it creates "/tmp/dhcp_peer.ready";
// it ends after a few seconds without a message from the client.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int CLIENT_PATIENCE_MS = 3000;
constexpr std::size_t FRAME_MAX = 2048;
constexpr std::uint8_t UDP = 17;

struct loopback_peer {
    bool ipv6;
    int fd;
    int index;
    std::vector<std::vector<std::uint8_t>> replies;
};

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(2);
}

std::vector<std::vector<std::uint8_t>> read_replies(const char* path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        fail(path);
    std::vector<std::uint8_t> data;
    std::uint8_t buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        data.insert(data.end(), buffer, buffer + n);
    close(fd);
    std::vector<std::vector<std::uint8_t>> replies;
    for (std::size_t at = 0; at + 2 <= data.size();) {
        const std::size_t length =
            std::min<std::size_t>(data[at] << 8 | data[at + 1], data.size() - at - 2);
        replies.emplace_back(data.begin() + at + 2, data.begin() + at + 2 + length);
        at += 2 + length;
    }
    return replies;
}

std::uint16_t checksum(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        sum += bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value);
}

// An IPv4 datagram from 127.0.0.1:67 to the broadcast address, port 68.
std::vector<std::uint8_t> ipv4_packet(const std::vector<std::uint8_t>& payload) {
    const std::size_t udp_length = 8 + payload.size();
    std::vector<std::uint8_t> packet(20 + udp_length);
    const std::uint8_t source[] = {127, 0, 0, 1};
    std::memcpy(&packet[12], source, 4);
    std::memset(&packet[16], 0xff, 4);
    packet[9] = UDP;
    put16(packet, 2, static_cast<std::uint16_t>(udp_length));
    put16(packet, 20, 67);
    put16(packet, 22, 68);
    put16(packet, 24, static_cast<std::uint16_t>(udp_length));
    std::memcpy(&packet[28], payload.data(), payload.size());
    put16(packet, 26, checksum(packet));
    packet[0] = 0x45;
    packet[8] = 64;
    put16(packet, 2, static_cast<std::uint16_t>(packet.size()));
    std::vector<std::uint8_t> header(packet.begin(), packet.begin() + 20);
    put16(packet, 10, checksum(header));
    return packet;
}

// An IPv6 datagram from [fe80::2]:547 to [fe80::1]:546.
std::vector<std::uint8_t> ipv6_packet(const std::vector<std::uint8_t>& payload) {
    const std::size_t udp_length = 8 + payload.size();
    std::vector<std::uint8_t> packet(40 + udp_length);
    packet[0] = 0x60;
    put16(packet, 4, static_cast<std::uint16_t>(udp_length));
    packet[6] = UDP;
    packet[7] = 1;
    packet[8] = 0xfe, packet[9] = 0x80, packet[23] = 2;
    packet[24] = 0xfe, packet[25] = 0x80, packet[39] = 1;
    put16(packet, 40, 547);
    put16(packet, 42, 546);
    put16(packet, 44, static_cast<std::uint16_t>(udp_length));
    std::memcpy(&packet[48], payload.data(), payload.size());
    std::vector<std::uint8_t> pseudo(packet.begin() + 8, packet.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 0, static_cast<std::uint8_t>(udp_length >> 8),
                                 static_cast<std::uint8_t>(udp_length), 0, 0, 0, UDP});
    pseudo.insert(pseudo.end(), packet.begin() + 40, packet.end());
    put16(packet, 46, checksum(pseudo));
    return packet;
}

void add_link_local_address(int index) {
    struct {
        in6_addr address;
        std::uint32_t prefix_length;
        int index;
    } request{};
    request.address.s6_addr[0] = 0xfe;
    request.address.s6_addr[1] = 0x80;
    request.address.s6_addr[15] = 1;
    request.prefix_length = 64;
    request.index = index;
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0 || (ioctl(fd, SIOCSIFADDR, &request) != 0 && errno != EEXIST))
        fail("SIOCSIFADDR");
    close(fd);
}

// The transaction id bytes of a client message that came in, or none for
// anything else: one of our own frames, or another kind of datagram.
bool client_message(const loopback_peer& peer, const std::uint8_t* frame, std::size_t length,
                    std::uint8_t (&xid)[4]) {
    const std::size_t header = peer.ipv6 ? 40 : 20;
    const std::uint16_t server_port = peer.ipv6 ? 547 : 67;
    if (length < header + 8 + 8 || (frame[header + 2] << 8 | frame[header + 3]) != server_port)
        return false;
    std::memcpy(xid, frame + header + 8 + (peer.ipv6 ? 0 : 4), 4);
    return true;
}

void send_reply(const loopback_peer& peer, std::vector<std::uint8_t> reply,
                const std::uint8_t (&xid)[4]) {
    if (peer.ipv6 && reply.size() >= 4)
        std::memcpy(reply.data() + 1, xid + 1, 3);
    else if (!peer.ipv6 && reply.size() >= 8)
        std::memcpy(reply.data() + 4, xid, 4);
    const auto packet = peer.ipv6 ? ipv6_packet(reply) : ipv4_packet(reply);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(peer.ipv6 ? ETH_P_IPV6 : ETH_P_IP);
    to.sll_ifindex = peer.index;
    to.sll_halen = 6;
    if (sendto(peer.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0)
        std::perror("dhcp_peer: sendto");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "-4") != 0 && std::strcmp(argv[1], "-6") != 0)) {
        std::fputs("usage: dhcp_peer -4|-6 FILE\n", stderr);
        return 2;
    }
    loopback_peer peer{argv[1][1] == '6', -1, static_cast<int>(if_nametoindex("lo")),
                       read_replies(argv[2])};
    if (peer.ipv6)
        add_link_local_address(peer.index);
    const std::uint16_t protocol = htons(peer.ipv6 ? ETH_P_IPV6 : ETH_P_IP);
    peer.fd = socket(AF_PACKET, SOCK_DGRAM, protocol);
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = protocol;
    link.sll_ifindex = peer.index;
    if (peer.fd < 0 || bind(peer.fd, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0)
        fail("dhcp_peer: packet socket");
    close(open("/tmp/dhcp_peer.ready", O_WRONLY | O_CREAT, 0644));

    std::size_t next = 0;
    pollfd wait{peer.fd, POLLIN, 0};
    while (poll(&wait, 1, CLIENT_PATIENCE_MS) > 0) {
        std::uint8_t frame[FRAME_MAX];
        sockaddr_ll from{};
        socklen_t from_length = sizeof from;
        const ssize_t length = recvfrom(peer.fd, frame, sizeof frame, 0,
                                        reinterpret_cast<sockaddr*>(&from), &from_length);
        std::uint8_t xid[4];
        if (length < 0 || from.sll_pkttype == PACKET_OUTGOING ||
            !client_message(peer, frame, static_cast<std::size_t>(length), xid))
            continue;
        if (next < peer.replies.size())
            send_reply(peer, peer.replies[next++], xid);
    }
    return 0;
}
