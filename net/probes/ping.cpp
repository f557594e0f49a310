// ping, ping6: send ICMP echo requests to a host and report the replies.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/icmp6.h>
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
#include "lib/process/signals.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"
#include "lib/wire/byte_reader.h"
#include "net/probes/icmp_packet.h"

KORVANE_COMMAND("ping", ping_entry, bin, keep,
                "[OPTIONS] HOST\n"
                "\n"
                "Send ICMP ECHO_REQUESTs to HOST\n"
                "\n"
                "\t-4,-6\t\tForce IP or IPv6 name resolution\n"
                "\t-c CNT\t\tSend only CNT pings\n"
                "\t-s SIZE\t\tSend SIZE data bytes in packets (default 56)\n"
                "\t-i SECS\t\tInterval between requests (default 1)\n"
                "\t-A\t\tPing as soon as a reply is received\n"
                "\t-t TTL\t\tSet TTL\n"
                "\t-I IFACE/IP\tSource interface or IP address\n"
                "\t-W SEC\t\tSeconds to wait for the first response (default 10)\n"
                "\t\t\t(after all -c CNT packets are sent)\n"
                "\t-w SEC\t\tSeconds until ping exits (default: infinite)\n"
                "\t\t\t(can exit earlier with -c CNT)\n"
                "\t-p HEXBYTE\tPayload pattern\n"
                "\t-n\t\tAccepted: addresses are always shown numerically\n"
                "\t-q\t\tQuiet, only display output at start and when finished\n"
                "\t-v\t\tVerbose (IPv6: show every ICMPv6 message)");
KORVANE_COMMAND("ping6", ping6_entry, bin, keep,
                "[OPTIONS] HOST\n"
                "\n"
                "Send ICMP ECHO_REQUESTs to HOST over IPv6\n"
                "\n"
                "\t-4,-6\t\tForce IP or IPv6 name resolution\n"
                "\t-c CNT\t\tSend only CNT pings\n"
                "\t-s SIZE\t\tSend SIZE data bytes in packets (default 56)\n"
                "\t-i SECS\t\tInterval between requests (default 1)\n"
                "\t-A\t\tPing as soon as a reply is received\n"
                "\t-t TTL\t\tSet TTL\n"
                "\t-I IFACE/IP\tSource interface or IP address\n"
                "\t-W SEC\t\tSeconds to wait for the first response (default 10)\n"
                "\t\t\t(after all -c CNT packets are sent)\n"
                "\t-w SEC\t\tSeconds until ping exits (default: infinite)\n"
                "\t\t\t(can exit earlier with -c CNT)\n"
                "\t-p HEXBYTE\tPayload pattern\n"
                "\t-n\t\tAccepted: addresses are always shown numerically\n"
                "\t-q\t\tQuiet, only display output at start and when finished\n"
                "\t-v\t\tVerbose (IPv6: show every ICMPv6 message)");

namespace {

constexpr const char* OPTIONS = "^qvAc:+s:t:+w:+W:+I:np:i:46\0=1:q--v:v--q";
enum : std::uint32_t {
    OPT_QUIET = option_bit(OPTIONS, 'q'),
    OPT_VERBOSE = option_bit(OPTIONS, 'v'),
    OPT_ADAPTIVE = option_bit(OPTIONS, 'A'),
    OPT_COUNT = option_bit(OPTIONS, 'c'),
    OPT_SIZE = option_bit(OPTIONS, 's'),
    OPT_TTL = option_bit(OPTIONS, 't'),
    OPT_DEADLINE = option_bit(OPTIONS, 'w'),
    OPT_TIMEOUT = option_bit(OPTIONS, 'W'),
    OPT_INTERFACE = option_bit(OPTIONS, 'I'),
    OPT_PATTERN = option_bit(OPTIONS, 'p'),
    OPT_INTERVAL = option_bit(OPTIONS, 'i'),
    OPT_IPV4 = option_bit(OPTIONS, '4'),
    OPT_IPV6 = option_bit(OPTIONS, '6'),
};

constexpr std::uint32_t DEFAULT_DATA_LENGTH = 56;
constexpr std::uint32_t LARGEST_DATA_LENGTH = 65535;
constexpr int DEFAULT_TIMEOUT_SECONDS = 10;
constexpr double LONGEST_WAIT_SECONDS = 2147;
constexpr std::uint64_t MICROSECONDS_PER_SECOND = 1000000;
constexpr std::uint32_t LARGEST_PATTERN = 0xff;
constexpr std::size_t TIMESTAMP_SIZE = 4;
// Room for the largest IPv4 header with options, and the ICMP header.
constexpr std::size_t RECEIVE_EXTRA = 136;
constexpr int RECEIVE_BUFFER_EXTRA = 7168;
constexpr std::size_t SEQUENCE_TABLE_BITS = 1024;
// 2 × tmax in whole seconds: tmax / 524288 is close to tmax × 2 / 1000000.
constexpr unsigned LAST_WAIT_SHIFT = 19;
constexpr std::size_t CONTROL_SIZE = 64;
constexpr int ICMP6_CHECKSUM_OFFSET = 2;
constexpr std::uint64_t NO_TIME = ~std::uint64_t{0};

constexpr const char* ICMP4_NAMES[] = {
    "Echo Reply",        "unknown ICMP type",       "unknown ICMP type",  "Destination Unreachable",
    "Source Quench",     "Redirect (change route)", "unknown ICMP type",  "unknown ICMP type",
    "Echo Request",      "unknown ICMP type",       "unknown ICMP type",  "Time Exceeded",
    "Parameter Problem", "Timestamp Request",       "Timestamp Reply",    "Information Request",
    "Information Reply", "Address Mask Request",    "Address Mask Reply",
};

struct ping_state {
    std::uint32_t options = 0;
    const char* host = nullptr;
    std::uint32_t datalen = DEFAULT_DATA_LENGTH;
    unsigned count = 0;
    int ttl = 0;
    std::uint64_t deadline = 0;
    unsigned timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
    std::uint64_t interval_us = MICROSECONDS_PER_SECOND;
    std::uint8_t pattern = 0;
    unsigned ifindex = 0;
    const char* interface = nullptr;
    address_record source;
    address_record destination;
    // A ping socket of the kernel's (not raw): it keeps the identifier and
    // the checksum itself and gives no IP header.
    bool ping_socket = false;
    std::uint16_t myid = 0;
    unsigned long ntransmitted = 0;
    unsigned long nreceived = 0;
    unsigned long nrepeats = 0;
    std::uint32_t tmin = UINT32_MAX;
    std::uint32_t tmax = 0;
    std::uint64_t tsum = 0;
    std::uint64_t last_sent = 0;
    std::uint64_t next_send = 0;
    bool received[SEQUENCE_TABLE_BITS] = {};
    std::vector<std::uint8_t> packet;
    std::vector<std::uint8_t> reply;

    bool ipv6() const { return destination->family() == AF_INET6; }
};

const char* icmp_type_name(bool ipv6, unsigned type) {
    if (!ipv6)
        return type < std::size(ICMP4_NAMES) ? ICMP4_NAMES[type] : "unknown ICMP type";
    switch (type) {
    case ICMP6_DST_UNREACH: return "Destination Unreachable";
    case ICMP6_PACKET_TOO_BIG: return "Packet too big";
    case ICMP6_TIME_EXCEEDED: return "Time Exceeded";
    case ICMP6_PARAM_PROB: return "Parameter Problem";
    case MLD_LISTENER_QUERY: return "Listener Query";
    case MLD_LISTENER_REPORT: return "Listener Report";
    case MLD_LISTENER_REDUCTION: return "Listener Reduction";
    default: return "unknown ICMP type";
    }
}

std::string numeric_host(const socket_address_record& address) {
    return format_socket_address(address.get(), ADDRESS_NUMERIC_HOST | ADDRESS_WITHOUT_PORT)
        .value_or("");
}

void parse_arguments(ping_state& state, char** argv) {
    int count = 0, deadline = 0, timeout = DEFAULT_TIMEOUT_SECONDS;
    const char *size = nullptr, *interface = nullptr, *pattern = nullptr, *interval = nullptr;
    state.options = parse_options(argv, OPTIONS, &count, &size, &state.ttl, &deadline, &timeout,
                                  &interface, &pattern, &interval);
    state.count = static_cast<unsigned>(count);
    state.timeout_seconds = static_cast<unsigned>(timeout);
    if (state.options & OPT_SIZE)
        state.datalen = text_to_u32_or_die(size, 0, LARGEST_DATA_LENGTH);
    if (state.options & OPT_PATTERN)
        state.pattern =
            static_cast<std::uint8_t>(text_to_u32_or_die(pattern, 0, LARGEST_PATTERN, nullptr, 16));
    if (state.options & OPT_INTERVAL) {
        const double seconds = parse_duration(const_cast<char*>(interval));
        if (seconds > LONGEST_WAIT_SECONDS)
            fatal_error("interval %s is too long", interval);
        state.interval_us = static_cast<std::uint64_t>(seconds * MICROSECONDS_PER_SECOND);
    }
    if (state.options & OPT_DEADLINE) {
        if (deadline > LONGEST_WAIT_SECONDS)
            fatal_error("deadline %d is too long", deadline);
        state.deadline = monotonic_microseconds() + deadline * MICROSECONDS_PER_SECOND;
    }
    if (state.options & OPT_INTERFACE) {
        state.ifindex = if_nametoindex(interface);
        if (state.ifindex != 0)
            state.interface = interface;
        else
            state.source =
                resolve_address(interface, 0, RESOLVE_DIE_ON_ERROR | RESOLVE_NUMERIC_HOST);
    }
    state.host = argv[optind];
}

// A raw ICMP socket, or where raw sockets are not allowed to this user, the
// kernel's ping socket when its group range admits the user.
int open_icmp_socket(ping_state& state) {
    const int family = state.destination->family();
    const int protocol = state.ipv6() ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd >= 0)
        return fd;
    const int raw_error = errno;
    if (raw_error == EPERM || raw_error == EACCES) {
        fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
        if (fd >= 0) {
            state.ping_socket = true;
            return fd;
        }
        fatal_error_text("permission denied (are you root?)");
    }
    errno = raw_error;
    fatal_errno_text("can't create raw socket");
}

void set_option_or_die(int fd, int level, int option, const void* value, socklen_t size,
                       const char* name) {
    if (setsockopt(fd, level, option, value, size) != 0)
        fatal_errno("setsockopt(%s)", name);
}

void configure_ipv4(ping_state& state, int fd) {
    if (state.source) {
        if (bind(fd, state.source->get(), state.source->length) != 0)
            fatal_errno_text("bind");
        if (IN_MULTICAST(ntohl(state.destination->address.ipv4.sin_addr.s_addr)) &&
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &state.source->address.ipv4.sin_addr,
                       sizeof(in_addr)) != 0)
            fatal_error_text("can't set multicast source interface");
    }
    // A TTL that the kernel refuses is an error, not a silent default.
    if (state.options & OPT_TTL) {
        set_option_or_die(fd, IPPROTO_IP, IP_MULTICAST_TTL, &state.ttl, sizeof state.ttl,
                          "IP_MULTICAST_TTL");
        set_option_or_die(fd, IPPROTO_IP, IP_TTL, &state.ttl, sizeof state.ttl, "IP_TTL");
    }
    if (state.ping_socket)
        set_socket_option(fd, IPPROTO_IP, IP_RECVTTL, 1);
}

void configure_ipv6(ping_state& state, int fd) {
    if (state.source && bind(fd, state.source->get(), state.source->length) != 0)
        fatal_errno_text("bind");
    if (!state.ping_socket) {
        icmp6_filter filter;
        if (state.options & OPT_VERBOSE) {
            ICMP6_FILTER_SETPASSALL(&filter);
        } else {
            ICMP6_FILTER_SETBLOCKALL(&filter);
            ICMP6_FILTER_SETPASS(ICMP6_TYPE_ECHO_REPLY, &filter);
        }
        set_option_or_die(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter, "ICMP6_FILTER");
        // The kernel keeps ICMPv6 checksums itself and may refuse the setting.
        set_socket_option(fd, IPPROTO_IPV6, IPV6_CHECKSUM, ICMP6_CHECKSUM_OFFSET);
    }
    set_socket_option(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1);
    if (state.options & OPT_TTL)
        set_option_or_die(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &state.ttl, sizeof state.ttl,
                          "IPV6_UNICAST_HOPS");
    state.destination->address.ipv6.sin6_scope_id = state.ifindex;
}

// The socket, set up as the options ask; the identifier for a ping socket
// is the port the kernel gave it.
unique_fd open_socket(ping_state& state) {
    unique_fd fd(open_icmp_socket(state));
    if (state.interface && bind_socket_to_interface(fd.get(), state.interface) != 0)
        fatal_exit();
    set_socket_option(fd.get(), SOL_SOCKET, SO_RCVBUF,
                      static_cast<int>(state.datalen * 2 + RECEIVE_BUFFER_EXTRA));
    set_socket_option(fd.get(), SOL_SOCKET, SO_BROADCAST, 1);
    if (state.ipv6())
        configure_ipv6(state, fd.get());
    else
        configure_ipv4(state, fd.get());
    if (state.ping_socket) {
        socket_address_record local;
        if (!state.source) {
            local.address.generic.sa_family = static_cast<sa_family_t>(state.destination->family());
            local.length = state.destination->length;
            if (bind(fd.get(), local.get(), local.length) != 0)
                fatal_errno_text("bind");
        }
        socklen_t length = sizeof local.address;
        getsockname(fd.get(), local.get(), &length);
        state.myid =
            ntohs(state.ipv6() ? local.address.ipv6.sin6_port : local.address.ipv4.sin_port);
    }
    return fd;
}

std::uint32_t monotonic_low_microseconds() {
    return static_cast<std::uint32_t>(monotonic_microseconds());
}

[[noreturn]] void finish(const ping_state& state) {
    std::printf("\n--- %s ping statistics ---\n%lu packets transmitted, %lu packets received, ",
                state.host, state.ntransmitted, state.nreceived);
    if (state.nrepeats)
        std::printf("%lu duplicates, ", state.nrepeats);
    const unsigned long lost =
        state.nreceived < state.ntransmitted ? state.ntransmitted - state.nreceived : 0;
    std::printf("%lu%% packet loss\n", state.ntransmitted ? lost * 100 / state.ntransmitted : 0);
    if (state.tmin != UINT32_MAX) {
        const auto average =
            static_cast<std::uint32_t>(state.tsum / (state.nreceived + state.nrepeats));
        std::printf("round-trip min/avg/max = %u.%03u/%u.%03u/%u.%03u ms\n", state.tmin / 1000,
                    state.tmin % 1000, average / 1000, average % 1000, state.tmax / 1000,
                    state.tmax % 1000);
    }
    const bool failed = state.nreceived == 0 || (state.deadline && state.nreceived < state.count);
    fatal_exit_code = failed ? EXIT_FAILURE : EXIT_SUCCESS;
    fatal_exit();
}

// The echo request of the next sequence number, with the send time at the
// start of its data when the data has room for it.
void build_request(ping_state& state, std::uint16_t sequence) {
    state.packet.assign(sizeof(icmp_header) + state.datalen, state.pattern);
    icmp_header header{};
    header.type = state.ipv6() ? ICMP6_TYPE_ECHO_REQUEST : ICMP4_TYPE_ECHO_REQUEST;
    header.identifier = state.myid;
    header.sequence = sequence;
    std::memcpy(state.packet.data(), &header, sizeof header);
    if (state.datalen >= TIMESTAMP_SIZE)
        store_be<std::uint32_t>(state.packet.data() + sizeof header, monotonic_low_microseconds());
    if (!state.ipv6() && !state.ping_socket) {
        const std::uint16_t checksum = internet_checksum(state.packet.data(), state.packet.size());
        std::memcpy(state.packet.data() + offsetof(icmp_header, checksum), &checksum,
                    sizeof checksum);
    }
}

// Sends the next request, unless the deadline has passed: then nothing is
// sent or counted, and the run ends.
void send_request(ping_state& state, int fd) {
    const std::uint64_t now = monotonic_microseconds();
    if (state.deadline && now >= state.deadline)
        finish(state);
    const auto sequence = static_cast<std::uint16_t>(state.ntransmitted);
    state.received[sequence % SEQUENCE_TABLE_BITS] = false;
    build_request(state, sequence);
    const ssize_t sent = sendto(fd, state.packet.data(), state.packet.size(), 0,
                                state.destination->get(), state.destination->length);
    if (sent != static_cast<ssize_t>(state.packet.size()))
        fatal_error_text("write error");
    ++state.ntransmitted;
    state.last_sent = now;
    state.next_send = now + state.interval_us;
    if (state.count && state.ntransmitted >= state.count) {
        const std::uint64_t seconds =
            state.nreceived ? std::max<std::uint64_t>(state.tmax >> LAST_WAIT_SHIFT, 1)
                            : state.timeout_seconds;
        state.next_send = now + seconds * MICROSECONDS_PER_SECOND;
    }
}

// The TTL or hop limit that came with a message as control data; -1 without.
int hop_limit_of(msghdr& message) {
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control;
         control = CMSG_NXTHDR(&message, control)) {
        const bool hops =
            (control->cmsg_level == IPPROTO_IPV6 && control->cmsg_type == IPV6_HOPLIMIT) ||
            (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_TTL);
        if (hops && control->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int value;
            std::memcpy(&value, CMSG_DATA(control), sizeof value);
            return value;
        }
    }
    return -1;
}

// Counts and prints one echo reply.
void take_echo_reply(ping_state& state, const icmp_header& header, byte_reader& data,
                     std::size_t bytes, const socket_address_record& sender, int ttl) {
    const bool timed = state.datalen >= TIMESTAMP_SIZE && data.remaining() >= TIMESTAMP_SIZE;
    std::uint32_t triptime = 0;
    if (timed) {
        triptime = monotonic_low_microseconds() - data.be32();
        state.tsum += triptime;
        state.tmin = std::min(state.tmin, triptime);
        state.tmax = std::max(state.tmax, triptime);
    }
    const std::uint16_t sequence = header.sequence;
    bool& seen = state.received[sequence % SEQUENCE_TABLE_BITS];
    const bool duplicate = seen;
    if (duplicate)
        ++state.nrepeats;
    else
        ++state.nreceived;
    seen = true;
    if (state.options & OPT_QUIET)
        return;
    std::printf("%zu bytes from %s: seq=%u ttl=%d", bytes, numeric_host(sender).c_str(), sequence,
                ttl);
    if (timed)
        std::printf(" time=%u.%03u ms", triptime / 1000, triptime % 1000);
    std::printf("%s\n", duplicate ? " (DUP!)" : "");
}

enum class received { NOTHING_LEFT, OTHER, ECHO_REPLY };

// Reads one message, if one is waiting.
received receive_message(ping_state& state, int fd) {
    socket_address_record sender;
    alignas(cmsghdr) unsigned char control[CONTROL_SIZE];
    iovec data{state.reply.data(), state.reply.size()};
    msghdr message{};
    message.msg_name = sender.get();
    message.msg_namelen = sizeof sender.address;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = recvmsg(fd, &message, MSG_DONTWAIT);
    if (length < 0) {
        if (errno == EAGAIN)
            return received::NOTHING_LEFT;
        if (errno != EINTR)
            report_errno_text("recvfrom");
        return received::OTHER;
    }
    byte_reader packet(std::span(state.reply.data(), static_cast<std::size_t>(length)));
    int ttl = hop_limit_of(message);
    if (!state.ipv6() && !state.ping_socket) {
        const auto ip = packet.record<ipv4_header>();
        if (!ip || !packet.seek(ip->length()))
            return received::OTHER;
        ttl = ip->ttl;
    }
    const std::size_t bytes = packet.remaining();
    const auto header = packet.record<icmp_header>();
    if (!header || bytes < sizeof(icmp_header) + state.datalen || header->identifier != state.myid)
        return received::OTHER;
    const std::uint8_t reply_type = state.ipv6() ? ICMP6_TYPE_ECHO_REPLY : ICMP4_TYPE_ECHO_REPLY;
    const std::uint8_t request_type =
        state.ipv6() ? ICMP6_TYPE_ECHO_REQUEST : ICMP4_TYPE_ECHO_REQUEST;
    if (header->type == reply_type) {
        take_echo_reply(state, *header, packet, bytes, sender, ttl);
        return received::ECHO_REPLY;
    }
    if (header->type != request_type)
        report_error("warning: got ICMP %d (%s)", header->type,
                     icmp_type_name(state.ipv6(), header->type));
    return received::OTHER;
}

// Reads the messages that are waiting, or up to the first reply when the
// next request is due; the run ends when the count of replies is reached.
void read_waiting(ping_state& state, int fd) {
    for (;;) {
        const received got = receive_message(state, fd);
        if (got == received::NOTHING_LEFT)
            return;
        if (state.count && state.nreceived >= state.count)
            finish(state);
        const bool all_sent = state.count && state.ntransmitted >= state.count;
        if (got == received::ECHO_REPLY && (state.options & OPT_ADAPTIVE) && !all_sent)
            state.next_send = 0;
        // A flood thus reads each reply without a further read that finds
        // nothing.
        if (got == received::ECHO_REPLY && !all_sent && monotonic_microseconds() >= state.next_send)
            return;
    }
}

// Sends on time and reads the replies until the count, the deadline or the
// last wait ends the run, or an interrupt does.
[[noreturn]] void run(ping_state& state, int fd) {
    const sigset_t waiting_mask = block_signals_until_waiting(1u << SIGINT);
    send_request(state, fd);
    for (;;) {
        if (last_signal_received == SIGINT)
            finish(state);
        read_waiting(state, fd);
        const std::uint64_t now = monotonic_microseconds();
        if (state.deadline && now >= state.deadline)
            finish(state);
        if (now >= state.next_send) {
            if (state.count && state.ntransmitted >= state.count)
                finish(state);
            send_request(state, fd);
            continue;
        }
        const std::uint64_t wake =
            state.deadline ? std::min(state.next_send, state.deadline) : state.next_send;
        const std::uint64_t wait = wake - now;
        const timespec timeout{static_cast<time_t>(wait / MICROSECONDS_PER_SECOND),
                               static_cast<long>(wait % MICROSECONDS_PER_SECOND * 1000)};
        pollfd readable{fd, POLLIN, 0};
        ppoll(&readable, 1, &timeout, &waiting_mask);
    }
}

int ping_main(char** argv, std::uint32_t forced) {
    ping_state state;
    parse_arguments(state, argv);
    state.options |= forced;
    const int family = state.options & OPT_IPV6   ? AF_INET6
                       : state.options & OPT_IPV4 ? AF_INET
                                                  : AF_UNSPEC;
    state.destination = resolve_address(state.host, 0, RESOLVE_DIE_ON_ERROR, family);
    if (state.source && state.source->family() != state.destination->family())
        state.source.reset();
    state.myid = static_cast<std::uint16_t>(getpid());
    const unique_fd fd = open_socket(state);
    state.reply.resize(state.datalen + RECEIVE_EXTRA);
    std::printf("PING %s (%s)", state.host, numeric_host(*state.destination).c_str());
    if (state.source)
        std::printf(" from %s", numeric_host(*state.source).c_str());
    std::printf(": %u data bytes\n", state.datalen);
    install_interrupting_handler(SIGINT, remember_last_signal);
    run(state, fd.get());
}

} // namespace

int ping_entry(int, char** argv) {
    return ping_main(argv, 0);
}

int ping6_entry(int, char** argv) {
    return ping_main(argv, OPT_IPV6);
}
