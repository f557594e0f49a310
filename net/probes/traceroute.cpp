// traceroute, traceroute6: show the routers on the path to a host, from the
// ICMP messages that probes of growing TTL bring back.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/unique_fd.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"
#include "lib/wire/byte_reader.h"
#include "net/probes/icmp_packet.h"

KORVANE_COMMAND("traceroute", traceroute_entry, usr_bin, keep,
                "[-46FIlnrv] [-f 1ST_TTL] [-m MAXTTL] [-q PROBES] [-p PORT]\n"
                "\t[-t TOS] [-w WAIT_SEC] [-s SRC_IP] [-i IFACE]\n"
                "\t[-z PAUSE_MSEC] HOST [BYTES]\n"
                "\n"
                "Trace the route to HOST\n"
                "\n"
                "\t-4,-6\tForce IP or IPv6 name resolution\n"
                "\t-F\tAccepted, no effect\n"
                "\t-I\tUse ICMP ECHO instead of UDP datagrams (IPv4)\n"
                "\t-l\tDisplay TTL value of the returned packet (IPv4)\n"
                "\t-n\tPrint numeric addresses\n"
                "\t-r\tBypass routing tables, send directly to HOST\n"
                "\t-v\tVerbose: show other and short ICMP packets too\n"
                "\t-f N\tFirst number of hops (default 1)\n"
                "\t-m N\tMax number of hops (default 30)\n"
                "\t-q N\tNumber of probes per hop (default 3)\n"
                "\t-p N\tBase UDP port number used in probes (default 33434)\n"
                "\t-s IP\tSource address (root only)\n"
                "\t-i IFACE Source interface\n"
                "\t-t N\tType-of-service in probe packets (default 0)\n"
                "\t-w SEC\tWait for a response (default 5)\n"
                "\t-z MSEC\tWait before each send but the first of a hop\n"
                "\n"
                "BYTES: the probe's size with its IP header (default 46, IPv6 72)");
KORVANE_COMMAND("traceroute6", traceroute6_entry, usr_bin, keep,
                "[-nrv] [-f 1ST_TTL] [-m MAXTTL] [-q PROBES] [-p PORT]\n"
                "\t[-t TOS] [-w WAIT_SEC] [-s SRC_IP] [-i IFACE]\n"
                "\t[-z PAUSE_MSEC] HOST [BYTES]\n"
                "\n"
                "Trace the route to HOST over IPv6\n"
                "\n"
                "\t-n\tPrint numeric addresses\n"
                "\t-r\tBypass routing tables, send directly to HOST\n"
                "\t-v\tVerbose: show other and short ICMP packets too\n"
                "\t-f N\tFirst number of hops (default 1)\n"
                "\t-m N\tMax number of hops (default 30)\n"
                "\t-q N\tNumber of probes per hop (default 3)\n"
                "\t-p N\tBase UDP port number used in probes (default 33434)\n"
                "\t-s IP\tSource address (root only)\n"
                "\t-i IFACE Source interface\n"
                "\t-t N\tTraffic class in probe packets (default 0)\n"
                "\t-w SEC\tWait for a response (default 5)\n"
                "\t-z MSEC\tWait before each send but the first of a hop\n"
                "\n"
                "BYTES: the probe's size with its IP header (default 72)");

namespace {

constexpr const char* OPTIONS = "^FIlnrdvxt:i:m:p:q:s:w:z:f:46\0-1:x-x";
enum : std::uint32_t {
    OPT_ICMP = option_bit(OPTIONS, 'I'),
    OPT_SHOW_TTL = option_bit(OPTIONS, 'l'),
    OPT_NUMERIC = option_bit(OPTIONS, 'n'),
    OPT_DONT_ROUTE = option_bit(OPTIONS, 'r'),
    OPT_VERBOSE = option_bit(OPTIONS, 'v'),
    OPT_TOS = option_bit(OPTIONS, 't'),
    OPT_INTERFACE = option_bit(OPTIONS, 'i'),
    OPT_MAX_TTL = option_bit(OPTIONS, 'm'),
    OPT_PORT = option_bit(OPTIONS, 'p'),
    OPT_PROBES = option_bit(OPTIONS, 'q'),
    OPT_SOURCE = option_bit(OPTIONS, 's'),
    OPT_WAIT = option_bit(OPTIONS, 'w'),
    OPT_PAUSE = option_bit(OPTIONS, 'z'),
    OPT_FIRST_TTL = option_bit(OPTIONS, 'f'),
    OPT_IPV4 = option_bit(OPTIONS, '4'),
    OPT_IPV6 = option_bit(OPTIONS, '6'),
};

constexpr std::uint16_t DEFAULT_PORT = 33434;
constexpr std::uint16_t PROBE_ADDRESS_PORT = 1025;
constexpr unsigned DEFAULT_WAIT_SECONDS = 5;
constexpr unsigned DEFAULT_MAX_TTL = 30;
constexpr unsigned DEFAULT_PROBES = 3;
constexpr unsigned LARGEST_TTL = 255;
constexpr unsigned LARGEST_TOS = 255;
constexpr unsigned LONGEST_WAIT_SECONDS = 86400;
constexpr unsigned LONGEST_PAUSE_MILLISECONDS = 3600000;
constexpr unsigned MOST_PROBES = INT32_MAX;
constexpr std::size_t DEFAULT_IPV4_LENGTH = 46;
constexpr std::size_t DEFAULT_IPV6_LENGTH = 72;
constexpr std::size_t LARGEST_LENGTH = 32768;
constexpr std::size_t RECEIVE_SIZE = 512;
constexpr std::uint16_t ICMP_IDENT_BIT = 0x8000;
constexpr std::uint8_t TIME_EXCEEDED_IN_TRANSIT = 0;
constexpr std::uint8_t ICMP4_CODE_PORT_UNREACHABLE = 3;
constexpr std::uint8_t ICMP4_CODE_NEEDS_FRAGMENT = 4;
constexpr std::uint8_t ICMP6_CODE_PORT_UNREACHABLE = 4;
constexpr std::size_t CONTROL_SIZE = 128;
constexpr int IPV6_CHECKSUM_OFFSET = 2;
constexpr std::uint64_t MICROSECONDS_PER_SECOND = 1000000;

constexpr const char* ICMP4_NAMES[] = {
    "Echo Reply",    "ICMP 1",        "ICMP 2",          "Dest Unreachable",
    "Source Quench", "Redirect",      "ICMP 6",          "ICMP 7",
    "Echo",          "Router Advert", "Router Solicit",  "Time Exceeded",
    "Param Problem", "Timestamp",     "Timestamp Reply", "Info Request",
    "Info Reply",    "Mask Request",  "Mask Reply",
};
constexpr const char* ICMP6_ERROR_NAMES[] = {
    "Error", "Dest Unreachable", "Packet Too Big", "Time Exceeded", "Param Problem",
};
constexpr std::uint8_t ICMP6_FIRST_INFORMATIONAL = 128;
constexpr const char* ICMP6_INFORMATIONAL_NAMES[] = {
    "Echo Request",         "Echo Reply",     "Membership Query", "Membership Report",
    "Membership Reduction", "Router Solicit", "Router Advert",    "Neighbor Solicit",
    "Neighbor Advert",      "Redirect",
};

// The mark of an IPv4 destination unreachable code, from 0 on; "" where the
// destination was reached.
constexpr const char* UNREACHABLE_MARKS[] = {
    " !N", " !H", " !P", "",    nullptr, " !S", " !U", " !U",
    " !I", " !A", " !C", " !T", " !T",   " !A", " !V", " !C",
};

struct trace_state {
    std::uint32_t options = 0;
    const char* host = nullptr;
    const char* source_text = nullptr;
    const char* interface = nullptr;
    address_record destination;
    address_record source;
    std::size_t packlen = 0;
    std::uint16_t ident = 0;
    std::uint16_t port = DEFAULT_PORT;
    unsigned waittime = DEFAULT_WAIT_SECONDS;
    unsigned max_ttl = DEFAULT_MAX_TTL;
    unsigned first_ttl = 1;
    unsigned probes = DEFAULT_PROBES;
    unsigned pause_ms = 0;
    int tos = -1;
    std::uint32_t sequence = 0;
    unsigned next_hop_mtu = 0;
    int receive_fd = -1;
    int probe_fd = -1;
    std::vector<std::uint8_t> outpacket;

    bool ipv6() const { return destination->family() == AF_INET6; }
    bool icmp_probes() const { return (options & OPT_ICMP) && !ipv6(); }
};

// What a matching reply says about the probe.
struct probe_reply {
    int code = 0;
    bool reached = false;
    const char* mark = "";
    char unknown_mark[16] = {};
};

// One packet read from the receive socket.
struct received_packet {
    std::span<const std::uint8_t> bytes;
    socket_address_record from;
    socket_address_record to;
    int ttl = 0;
    // The bytes after the IP header.
    std::size_t icmp_length = 0;
};

void parse_arguments(trace_state& state, char** argv, std::uint32_t forced) {
    const char *tos = nullptr, *max_ttl = nullptr, *port = nullptr, *probes = nullptr;
    const char *wait = nullptr, *pause = nullptr, *first = nullptr;
    state.options = parse_options(argv, OPTIONS, &tos, &state.interface, &max_ttl, &port, &probes,
                                  &state.source_text, &wait, &pause, &first) |
                    forced;
    if (state.options & OPT_TOS)
        state.tos = static_cast<int>(text_to_u32_or_die(tos, 0, LARGEST_TOS));
    if (state.options & OPT_MAX_TTL)
        state.max_ttl = text_to_u32_or_die(max_ttl, 1, LARGEST_TTL);
    if (state.options & OPT_PORT)
        state.port = static_cast<std::uint16_t>(text_to_u32_or_die(port, 0, UINT16_MAX));
    if (state.options & OPT_PROBES)
        state.probes = text_to_u32_or_die(probes, 1, MOST_PROBES);
    if (state.options & OPT_WAIT)
        state.waittime = text_to_u32_or_die(wait, 1, LONGEST_WAIT_SECONDS);
    if (state.options & OPT_PAUSE)
        state.pause_ms = text_to_u32_or_die(pause, 0, LONGEST_PAUSE_MILLISECONDS);
    if (state.options & OPT_FIRST_TTL)
        state.first_ttl = text_to_u32_or_die(first, 1, state.max_ttl);
    argv += optind;
    if (argv[1] && argv[2])
        show_usage_and_exit();
    state.host = argv[0];
    const int family = state.options & OPT_IPV6   ? AF_INET6
                       : state.options & OPT_IPV4 ? AF_INET
                                                  : AF_UNSPEC;
    state.destination = resolve_address(state.host, state.port, RESOLVE_DIE_ON_ERROR, family);
    const std::size_t shortest = state.ipv6() ? DEFAULT_IPV6_LENGTH : DEFAULT_IPV4_LENGTH;
    state.packlen = argv[1] ? text_to_u32_or_die(argv[1], shortest, LARGEST_LENGTH) : shortest;
    state.ident = static_cast<std::uint16_t>(getpid());
    if (state.icmp_probes())
        state.ident |= ICMP_IDENT_BIT;
}

void set_option_or_die(int fd, int level, int option, int value, const char* name) {
    if (set_socket_option(fd, level, option, value) != 0)
        fatal_errno("setsockopt(%s)", name);
}

int raw_socket_or_die(int family, int protocol) {
    const int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        fatal_errno_text(errno == EPERM ? "permission denied (are you root?)"
                                        : "can't create raw socket");
    return fd;
}

void open_sockets(trace_state& state) {
    const int family = state.destination->family();
    if (state.ipv6()) {
        state.receive_fd = raw_socket_or_die(AF_INET6, IPPROTO_ICMPV6);
        set_option_or_die(state.receive_fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "IPV6_RECVPKTINFO");
        // The kernel keeps ICMPv6 checksums itself and refuses the setting.
        set_socket_option(state.receive_fd, IPPROTO_IPV6, IPV6_CHECKSUM, IPV6_CHECKSUM_OFFSET);
    } else {
        state.receive_fd = raw_socket_or_die(AF_INET, IPPROTO_ICMP);
    }
    state.probe_fd = state.icmp_probes() ? raw_socket_or_die(AF_INET, IPPROTO_ICMP)
                                         : socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (state.probe_fd < 0)
        fatal_errno_text("socket");
    set_option_or_die(state.probe_fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(state.packlen),
                      "SO_SNDBUF");
    if (state.tos >= 0 &&
        set_socket_option(state.probe_fd, state.ipv6() ? IPPROTO_IPV6 : IPPROTO_IP,
                          state.ipv6() ? IPV6_TCLASS : IP_TOS, state.tos) != 0)
        fatal_errno("setsockopt(%s) %d", "TOS", state.tos);
    if (state.options & OPT_DONT_ROUTE) {
        set_option_or_die(state.receive_fd, SOL_SOCKET, SO_DONTROUTE, 1, "SO_DONTROUTE");
        set_option_or_die(state.probe_fd, SOL_SOCKET, SO_DONTROUTE, 1, "SO_DONTROUTE");
    }
    if (state.interface && bind_socket_to_interface(state.probe_fd, state.interface) != 0)
        fatal_exit();
}

// The address the kernel would send from, for the receive socket to bind.
socket_address_record probe_address(const trace_state& state) {
    const unique_fd probe(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socket_address_record to = *state.destination;
    set_socket_address_port(to.get(), htons(PROBE_ADDRESS_PORT));
    socket_address_record local;
    socklen_t length = sizeof local.address;
    if (!probe || (state.interface && bind_socket_to_interface(probe.get(), state.interface)) ||
        connect(probe.get(), to.get(), to.length) != 0 ||
        getsockname(probe.get(), local.get(), &length) != 0)
        fatal_errno_text("can't get probe addr");
    local.length = length;
    set_socket_address_port(local.get(), 0);
    return local;
}

void choose_source(trace_state& state) {
    if (!state.source_text) {
        if (state.ipv6()) {
            const socket_address_record local = probe_address(state);
            if (bind(state.receive_fd, local.get(), local.length) != 0)
                fatal_errno_text("bind");
        }
        return;
    }
    if (getuid() != 0)
        fatal_error_text("you must be root");
    state.source =
        resolve_address(state.source_text, 0, RESOLVE_DIE_ON_ERROR | RESOLVE_NUMERIC_HOST,
                        state.destination->family());
    if (!state.ipv6() && setsockopt(state.probe_fd, IPPROTO_IP, IP_MULTICAST_IF,
                                    &state.source->address.ipv4.sin_addr, sizeof(in_addr)) != 0)
        fatal_error_text("can't set multicast source interface");
    if (bind(state.probe_fd, state.source->get(), state.source->length) != 0)
        fatal_errno_text("bind");
}

void drop_privileges() {
    if (setgid(getgid()) != 0 || setuid(getuid()) != 0)
        fatal_errno_text("can't drop privileges");
}

std::string numeric_text(const sockaddr* address) {
    return format_socket_address(address, ADDRESS_NUMERIC_HOST | ADDRESS_WITHOUT_PORT)
        .value_or("?");
}

// The probe's bytes: an echo request, or the UDP data that names the probe.
void fill_probe(trace_state& state, unsigned ttl) {
    const std::size_t headers = state.ipv6() ? sizeof(ipv6_header) : sizeof(ipv4_header);
    if (state.icmp_probes()) {
        state.outpacket.assign(state.packlen - sizeof(ipv4_header), 0);
        icmp_header header{};
        header.type = ICMP4_TYPE_ECHO_REQUEST;
        header.identifier = state.ident;
        header.sequence = static_cast<std::uint16_t>(state.sequence);
        std::memcpy(state.outpacket.data(), &header, sizeof header);
        std::uint16_t checksum = internet_checksum(state.outpacket.data(), state.outpacket.size());
        if (checksum == 0)
            checksum = UINT16_MAX;
        std::memcpy(state.outpacket.data() + offsetof(icmp_header, checksum), &checksum,
                    sizeof checksum);
        return;
    }
    state.outpacket.assign(state.packlen - headers - sizeof(udp_header), 0);
    if (state.ipv6()) {
        store_be<std::uint32_t>(state.outpacket.data(), state.ident);
        store_be<std::uint32_t>(state.outpacket.data() + sizeof(std::uint32_t), state.sequence);
    } else {
        state.outpacket[0] = static_cast<std::uint8_t>(state.sequence);
        state.outpacket[1] = static_cast<std::uint8_t>(ttl);
    }
}

// Sends the next probe with the TTL; returns when it left.
std::uint64_t send_probe(trace_state& state, unsigned ttl) {
    ++state.sequence;
    fill_probe(state, ttl);
    const int level = state.ipv6() ? IPPROTO_IPV6 : IPPROTO_IP;
    const int option = state.ipv6() ? IPV6_UNICAST_HOPS : IP_TTL;
    if (set_socket_option(state.probe_fd, level, option, static_cast<int>(ttl)) != 0)
        fatal_errno("setsockopt(%s) %d", state.ipv6() ? "UNICAST_HOPS" : "TTL", ttl);
    socket_address_record to = *state.destination;
    if (!state.icmp_probes())
        set_socket_address_port(to.get(),
                                htons(static_cast<std::uint16_t>(state.port + state.sequence)));
    const std::uint64_t now = monotonic_microseconds();
    const ssize_t sent = sendto(state.probe_fd, state.outpacket.data(), state.outpacket.size(), 0,
                                to.get(), to.length);
    if (sent != static_cast<ssize_t>(state.outpacket.size()))
        report_error("sent %zu octets, ret=%zd", state.outpacket.size(), sent);
    return now;
}

const char* icmp_type_name(bool ipv6, unsigned type) {
    if (!ipv6)
        return type < std::size(ICMP4_NAMES) ? ICMP4_NAMES[type] : "OUT-OF-RANGE";
    if (type < std::size(ICMP6_ERROR_NAMES))
        return ICMP6_ERROR_NAMES[type];
    if (type >= ICMP6_FIRST_INFORMATIONAL &&
        type - ICMP6_FIRST_INFORMATIONAL < std::size(ICMP6_INFORMATIONAL_NAMES))
        return ICMP6_INFORMATIONAL_NAMES[type - ICMP6_FIRST_INFORMATIONAL];
    return "OUT-OF-RANGE";
}

// With -v, a packet that answers no probe of ours: its head line, then its
// ICMP message after the header as 32-bit words (IPv4) or rows of bytes.
void show_unrelated(const trace_state& state, const received_packet& packet,
                    std::span<const std::uint8_t> message) {
    if (!(state.options & OPT_VERBOSE) || message.size() < sizeof(icmp_header))
        return;
    byte_reader reader(message);
    const icmp_header header = *reader.record<icmp_header>();
    std::printf("\n%zu bytes from %s to %s: icmp type %d (%s) code %d\n", message.size(),
                numeric_text(packet.from.get()).c_str(), numeric_text(packet.to.get()).c_str(),
                header.type, icmp_type_name(state.ipv6(), header.type), header.code);
    if (!state.ipv6()) {
        for (std::size_t at = 4; reader.has(sizeof(std::uint32_t)); at += 4)
            std::printf("%2zu: x%8.8x\n", at, reader.be32());
        return;
    }
    reader.seek(0);
    for (std::size_t row = 0; row < message.size(); row += 16) {
        std::printf("%04zx:", row);
        for (std::size_t i = row; i < row + 16 && i < message.size(); ++i)
            std::printf("%s%02x", i % 4 == 0 ? " " : "", reader.u8());
        std::printf("\n");
    }
}

void set_mark(probe_reply& reply, const char* fixed, int code) {
    if (fixed) {
        reply.mark = fixed;
        return;
    }
    std::snprintf(reply.unknown_mark, sizeof reply.unknown_mark, " !<%d>", code);
    reply.mark = reply.unknown_mark;
}

void classify_ipv4_unreachable(const trace_state& state, probe_reply& reply, int ttl) {
    if (reply.code == ICMP4_CODE_PORT_UNREACHABLE) {
        reply.reached = true;
        reply.mark = ttl <= 1 ? " !" : "";
    } else if (reply.code == ICMP4_CODE_NEEDS_FRAGMENT) {
        std::snprintf(reply.unknown_mark, sizeof reply.unknown_mark, " !F-%u", state.next_hop_mtu);
        reply.mark = reply.unknown_mark;
    } else {
        const auto code = static_cast<std::size_t>(reply.code);
        set_mark(reply, code < std::size(UNREACHABLE_MARKS) ? UNREACHABLE_MARKS[code] : nullptr,
                 reply.code);
    }
}

// Whether the message quoted after an ICMP error is our last IPv4 probe.
bool quotes_ipv4_probe(const trace_state& state, byte_reader quoted) {
    const auto inner = quoted.record<ipv4_header>();
    if (!inner || inner->length() < sizeof(ipv4_header) ||
        !quoted.skip(inner->length() - sizeof(ipv4_header)))
        return false;
    if (state.icmp_probes()) {
        const auto echo = quoted.record<icmp_header>();
        return inner->protocol == IP_PROTOCOL_ICMP && echo &&
               echo->type == ICMP4_TYPE_ECHO_REQUEST && echo->identifier == state.ident &&
               echo->sequence == static_cast<std::uint16_t>(state.sequence);
    }
    const auto udp = quoted.record<udp_header>();
    return inner->protocol == IP_PROTOCOL_UDP && udp &&
           udp->destination_port == static_cast<std::uint16_t>(state.port + state.sequence);
}

// The reply that an IPv4 packet gives to the last probe, if it is one.
std::optional<probe_reply> match_ipv4(trace_state& state, received_packet& packet) {
    byte_reader reader(packet.bytes);
    const auto ip = reader.record<ipv4_header>();
    if (!ip || !reader.seek(ip->length()) || !reader.has(sizeof(icmp_header))) {
        if (state.options & OPT_VERBOSE)
            std::printf("packet too short (%zu bytes) from %s\n", packet.bytes.size(),
                        numeric_text(packet.from.get()).c_str());
        return std::nullopt;
    }
    packet.ttl = ip->ttl;
    packet.icmp_length = packet.bytes.size() - ip->length();
    packet.to.address.ipv4.sin_family = AF_INET;
    std::memcpy(&packet.to.address.ipv4.sin_addr, &ip->destination, sizeof ip->destination);
    const auto message = packet.bytes.subspan(reader.offset());
    const icmp_header header = *reader.record<icmp_header>();
    probe_reply reply;
    reply.code = header.code;
    bool ours = false;
    if (header.type == ICMP4_TYPE_ECHO_REPLY) {
        ours = state.icmp_probes() && header.identifier == state.ident &&
               header.sequence == static_cast<std::uint16_t>(state.sequence);
        reply.reached = true;
    } else if ((header.type == ICMP4_TYPE_TIME_EXCEEDED &&
                header.code == TIME_EXCEEDED_IN_TRANSIT) ||
               header.type == ICMP4_TYPE_UNREACHABLE) {
        if (header.type == ICMP4_TYPE_UNREACHABLE && header.code == ICMP4_CODE_NEEDS_FRAGMENT)
            state.next_hop_mtu = header.sequence;
        ours = quotes_ipv4_probe(state, reader);
        if (header.type == ICMP4_TYPE_UNREACHABLE)
            classify_ipv4_unreachable(state, reply, packet.ttl);
    }
    if (!ours) {
        show_unrelated(state, packet, message);
        return std::nullopt;
    }
    return reply;
}

// The reply that an ICMPv6 message gives to the last probe, if it is one.
std::optional<probe_reply> match_ipv6(trace_state& state, received_packet& packet) {
    byte_reader reader(packet.bytes);
    packet.icmp_length = packet.bytes.size();
    const auto header = reader.record<icmp_header>();
    if (!header) {
        if (state.options & OPT_VERBOSE)
            std::printf("packet too short (%zu bytes) from %s\n", packet.bytes.size(),
                        numeric_text(packet.from.get()).c_str());
        return std::nullopt;
    }
    const bool error =
        (header->type == ICMP6_TYPE_TIME_EXCEEDED && header->code == TIME_EXCEEDED_IN_TRANSIT) ||
        header->type == ICMP6_TYPE_UNREACHABLE;
    bool ours = false;
    if (error) {
        const auto inner = reader.record<ipv6_header>();
        std::uint8_t next = inner ? inner->next_header : 0;
        if (next == IPV6_NEXT_FRAGMENT) {
            const auto fragment = reader.record<ipv6_fragment_header>();
            next = fragment ? fragment->next_header : 0;
        }
        const auto udp = reader.record<udp_header>();
        const std::uint32_t ident = reader.be32();
        const std::uint32_t sequence = reader.be32();
        ours = next == IP_PROTOCOL_UDP && udp && reader.ok() && ident == state.ident &&
               sequence == state.sequence;
    }
    if (!ours) {
        show_unrelated(state, packet, packet.bytes);
        return std::nullopt;
    }
    probe_reply reply;
    reply.code = header->code;
    if (header->type == ICMP6_TYPE_UNREACHABLE) {
        constexpr const char* MARKS[] = {" !N", " !S", nullptr, " !H"};
        if (header->code == ICMP6_CODE_PORT_UNREACHABLE)
            reply.reached = true;
        else
            set_mark(reply, header->code < std::size(MARKS) ? MARKS[header->code] : nullptr,
                     header->code);
    }
    return reply;
}

// Reads one packet from the receive socket, with the address it was sent to
// (for IPv6, from its packet information).
bool read_packet(trace_state& state, std::span<std::uint8_t> buffer, received_packet& packet) {
    alignas(cmsghdr) unsigned char control[CONTROL_SIZE];
    iovec data{buffer.data(), buffer.size()};
    msghdr message{};
    packet.from = {};
    packet.to = {};
    message.msg_name = packet.from.get();
    message.msg_namelen = sizeof packet.from.address;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = recvmsg(state.receive_fd, &message, MSG_DONTWAIT);
    if (length < 0)
        return false;
    packet.from.length = message.msg_namelen;
    packet.bytes = buffer.first(static_cast<std::size_t>(length));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            packet.to.address.ipv6.sin6_family = AF_INET6;
            packet.to.address.ipv6.sin6_addr = info.ipi6_addr;
        }
    }
    return true;
}

// Waits up to the wait time after the send for the reply to the last probe.
std::optional<probe_reply> wait_for_reply(trace_state& state, std::uint64_t sent,
                                          std::span<std::uint8_t> buffer, received_packet& packet) {
    const std::uint64_t deadline = sent + state.waittime * MICROSECONDS_PER_SECOND;
    for (;;) {
        const std::uint64_t now = monotonic_microseconds();
        if (now >= deadline)
            return std::nullopt;
        pollfd readable{state.receive_fd, POLLIN, 0};
        const int milliseconds = static_cast<int>((deadline - now + 999) / 1000);
        if (poll(&readable, 1, milliseconds) <= 0 || !read_packet(state, buffer, packet))
            continue;
        auto reply = state.ipv6() ? match_ipv6(state, packet) : match_ipv4(state, packet);
        if (reply)
            return reply;
    }
}

bool same_host(const socket_address_record& a, const socket_address_record& b) {
    if (a.family() != b.family())
        return false;
    if (a.family() == AF_INET)
        return a.address.ipv4.sin_addr.s_addr == b.address.ipv4.sin_addr.s_addr;
    return std::memcmp(&a.address.ipv6.sin6_addr, &b.address.ipv6.sin6_addr, sizeof(in6_addr)) == 0;
}

void print_host(const trace_state& state, const received_packet& packet) {
    const std::string numeric = numeric_text(packet.from.get());
    if (state.options & OPT_NUMERIC) {
        std::printf("  %s", numeric.c_str());
    } else {
        host_address address;
        address.family = packet.from.family();
        if (address.family == AF_INET)
            std::memcpy(address.bytes, &packet.from.address.ipv4.sin_addr, sizeof(in_addr));
        else
            std::memcpy(address.bytes, &packet.from.address.ipv6.sin6_addr, sizeof(in6_addr));
        const auto name = lookup_address_name(address);
        std::printf("  %s (%s)", name ? name->c_str() : numeric.c_str(), numeric.c_str());
    }
    if (state.options & OPT_VERBOSE)
        std::printf(" %zu bytes to %s", packet.icmp_length, numeric_text(packet.to.get()).c_str());
}

// Sends the probes of one TTL and prints its line; true when the trace ends
// there.
bool trace_hop(trace_state& state, unsigned ttl, std::span<std::uint8_t> buffer) {
    std::printf("%2u", ttl);
    socket_address_record last_host;
    bool reached = false;
    unsigned unreachable = 0;
    for (unsigned probe = 0; probe < state.probes; ++probe) {
        std::fflush(stdout);
        if (probe > 0 && state.pause_ms > 0)
            sleep_for_duration(state.pause_ms / 1000.0);
        const std::uint64_t sent = send_probe(state, ttl);
        received_packet packet;
        const auto reply = wait_for_reply(state, sent, buffer, packet);
        if (!reply) {
            std::printf("  *");
            continue;
        }
        const std::uint64_t trip = monotonic_microseconds() - sent;
        if (!same_host(packet.from, last_host)) {
            print_host(state, packet);
            last_host = packet.from;
        }
        std::printf("  %u.%03u ms", static_cast<unsigned>(trip / 1000),
                    static_cast<unsigned>(trip % 1000));
        if ((state.options & OPT_SHOW_TTL) && !state.ipv6())
            std::printf(" (%d)", packet.ttl);
        std::printf("%s", reply->mark);
        reached |= reply->reached;
        unreachable += !reply->reached && reply->mark[0];
    }
    std::printf("\n");
    return reached || (unreachable > 0 && unreachable + 1 >= state.probes);
}

int traceroute_main(char** argv, std::uint32_t forced) {
    trace_state state;
    parse_arguments(state, argv, forced);
    open_sockets(state);
    choose_source(state);
    drop_privileges();
    std::printf("traceroute to %s (%s)", state.host,
                numeric_text(state.destination->get()).c_str());
    if (state.source_text)
        std::printf(" from %s", state.source_text);
    std::printf(", %u hops max, %zu byte packets\n", state.max_ttl, state.packlen);
    std::uint8_t buffer[RECEIVE_SIZE];
    for (unsigned ttl = state.first_ttl; ttl <= state.max_ttl; ++ttl) {
        if (trace_hop(state, ttl, buffer))
            break;
    }
    return EXIT_SUCCESS;
}

} // namespace

int traceroute_entry(int, char** argv) {
    return traceroute_main(argv, 0);
}

int traceroute6_entry(int, char** argv) {
    return traceroute_main(argv, OPT_IPV6);
}
