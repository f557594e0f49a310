// arping: sends ARP requests for an address and reports who answers; also
// detects duplicate addresses and announces an address unasked.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/socket_address.h"
#include "lib/process/signals.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"
#include "lib/wire/byte_reader.h"
#include "lib/wire/byte_writer.h"
#include "net/dhcp/dhcp_io.h"
#include "net/dhcp/dhcp_message.h"

KORVANE_COMMAND("arping", arping_entry, usr_sbin, drop,
                "[-fqbDUA] [-c CNT] [-w TIMEOUT] [-I IFACE] [-s SRC_IP] DST_IP\n"
                "\n"
                "Send ARP requests/replies\n"
                "\n"
                "\t-f\t\tQuit on first ARP reply\n"
                "\t-q\t\tQuiet\n"
                "\t-b\t\tKeep broadcasting, don't go unicast\n"
                "\t-D\t\tExit with 1 if DST_IP replies (duplicate address detection)\n"
                "\t-U\t\tUnsolicited ARP mode, update your neighbors\n"
                "\t-A\t\tARP answer mode, update your neighbors\n"
                "\t-c N\t\tStop after sending N ARP requests\n"
                "\t-w TIMEOUT\tSeconds to wait for ARP reply (0..1073)\n"
                "\t-I IFACE\tInterface to use (default eth0)\n"
                "\t-s SRC_IP\tSender IP address");

namespace {

constexpr const char* OPTIONS = "^UDAqfbc:+w:I:s:\0=1:Df:AU";
enum : std::uint32_t {
    OPT_UNSOLICITED = option_bit(OPTIONS, 'U'),
    OPT_DUPLICATES = option_bit(OPTIONS, 'D'),
    OPT_ANSWER = option_bit(OPTIONS, 'A'),
    OPT_QUIET = option_bit(OPTIONS, 'q'),
    OPT_FIRST = option_bit(OPTIONS, 'f'),
    OPT_BROADCAST = option_bit(OPTIONS, 'b'),
    OPT_COUNT = option_bit(OPTIONS, 'c'),
    OPT_TIMEOUT = option_bit(OPTIONS, 'w'),
};

constexpr std::uint8_t FATAL_STATUS = 2;
constexpr int PACKET_FD = 3;
constexpr std::uint32_t LONGEST_TIMEOUT = 1073;
constexpr std::uint64_t MICROSECONDS = 1000000;
constexpr std::uint64_t HALF_SECOND = 500000;
constexpr std::uint16_t DISCARD_PORT = 1025;
constexpr std::size_t RECEIVE_SIZE = 4096;
constexpr std::uint8_t IPV4_LENGTH = 4;
constexpr unsigned short ARPHRD_FDDI_TYPE = ARPHRD_FDDI;

struct arping_state {
    std::uint32_t options = 0;
    std::uint32_t source = 0; // network order
    std::uint32_t target = 0; // network order
    sockaddr_ll me{};
    sockaddr_ll he{};
    int count = -1;
    std::uint64_t last_sent = 0;
    std::uint64_t start = 0;
    std::uint64_t timeout_us = 0;
    unsigned sent = 0;
    unsigned broadcasts_sent = 0;
    unsigned received = 0;
    unsigned broadcasts_received = 0;
    unsigned requests_received = 0;
    bool unicast = false;
    const char* interface = "eth0";
};

volatile sig_atomic_t interrupted = 0;

void note_interrupt(int) {
    interrupted = 1;
}

std::string dotted(std::uint32_t network_order) {
    in_addr in{network_order};
    return inet_ntoa(in);
}

[[noreturn]] void interface_fatal(const arping_state& state, const char* reason) {
    fatal_error("interface %s %s", state.interface, reason);
}

// Checks the interface; a missing or down one is fatal, one without ARP
// ends the program at once.
int check_interface(arping_state& state) {
    interface_name_fits_or_die(state.interface);
    ifreq request{};
    std::strncpy(request.ifr_name, state.interface, IFNAMSIZ - 1);
    if (ioctl(PACKET_FD, SIOCGIFINDEX, &request) != 0)
        interface_fatal(state, "not found");
    const int index = request.ifr_ifindex;
    if (ioctl(PACKET_FD, SIOCGIFFLAGS, &request) != 0)
        fatal_errno_text("SIOCGIFFLAGS");
    if (!(request.ifr_flags & IFF_UP))
        interface_fatal(state, "is down");
    if (request.ifr_flags & (IFF_LOOPBACK | IFF_NOARP)) {
        report_error("interface %s is not ARPable", state.interface);
        std::exit(state.options & OPT_DUPLICATES ? EXIT_SUCCESS : FATAL_STATUS);
    }
    return index;
}

// The source address the kernel would use towards the target.
void find_source(arping_state& state) {
    const unique_fd probe = socket_or_die(AF_INET, SOCK_DGRAM, 0);
    if (bind_socket_to_interface(probe.get(), state.interface) != 0)
        fatal_exit();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (state.source) {
        address.sin_addr.s_addr = state.source;
        bind_or_die(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        return;
    }
    if (set_socket_option(probe.get(), SOL_SOCKET, SO_DONTROUTE, 1) != 0)
        report_errno("setsockopt(%s)", "SO_DONTROUTE");
    address.sin_port = htons(DISCARD_PORT);
    address.sin_addr.s_addr = state.target;
    connect_or_die(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        fatal_error_text("no IP address configured");
    state.source = address.sin_addr.s_addr;
}

void bind_packet_socket(arping_state& state, int index) {
    state.me.sll_family = AF_PACKET;
    state.me.sll_ifindex = index;
    state.me.sll_protocol = htons(ETH_P_ARP);
    bind_or_die(PACKET_FD, reinterpret_cast<sockaddr*>(&state.me), sizeof state.me);
    socklen_t length = sizeof state.me;
    if (getsockname(PACKET_FD, reinterpret_cast<sockaddr*>(&state.me), &length) != 0)
        fatal_errno_text("getsockname");
    if (state.me.sll_halen == 0) {
        report_error("interface %s is not ARPable (no ll address)", state.interface);
        std::exit(state.options & OPT_DUPLICATES ? EXIT_SUCCESS : FATAL_STATUS);
    }
    state.he = state.me;
    std::memset(state.he.sll_addr, 0xff, state.he.sll_halen);
}

std::span<const std::uint8_t> own_hardware(const arping_state& state) {
    return std::span(state.me.sll_addr, state.me.sll_halen);
}

void send_probe(arping_state& state) {
    byte_writer out;
    out.be16(ARP_HARDWARE_ETHERNET);
    out.be16(ARP_PROTOCOL_IPV4);
    out.u8(state.me.sll_halen);
    out.u8(IPV4_LENGTH);
    out.be16(state.options & OPT_ANSWER ? ARP_REPLY : ARP_REQUEST);
    out.bytes(own_hardware(state));
    out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(&state.source), IPV4_LENGTH));
    if (state.options & OPT_ANSWER)
        out.bytes(own_hardware(state));
    else
        out.bytes(std::span(state.he.sll_addr, state.me.sll_halen));
    out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(&state.target), IPV4_LENGTH));
    const auto frame = out.data();
    const ssize_t sent = sendto(PACKET_FD, frame.data(), frame.size(), 0,
                                reinterpret_cast<const sockaddr*>(&state.he), sizeof state.he);
    if (sent == ssize_t(frame.size())) {
        state.last_sent = monotonic_microseconds();
        ++state.sent;
        if (!state.unicast)
            ++state.broadcasts_sent;
    }
}

// One turn of the once-a-second sender; false when it is time to finish.
bool run_sender(arping_state& state) {
    const std::uint64_t now = monotonic_microseconds();
    if (!state.start)
        state.start = now;
    if (state.count == 0 || (state.timeout_us && now - state.start > state.timeout_us))
        return false;
    if (state.count > 0)
        --state.count;
    if (!state.last_sent || now - state.last_sent >= HALF_SECOND)
        send_probe(state);
    return !(state.count == 0 && (state.options & OPT_UNSOLICITED));
}

struct arp_view {
    std::uint16_t operation = 0;
    std::span<const std::uint8_t> sender_hardware;
    std::uint32_t sender_address = 0; // network order
    std::span<const std::uint8_t> target_hardware;
    std::uint32_t target_address = 0; // network order
};

std::uint32_t address_at(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// The ARP packet when it is one of ours to look at, else none.
std::optional<arp_view> read_arp(const arping_state& state, std::span<const std::uint8_t> packet,
                                 const sockaddr_ll& from) {
    if (from.sll_pkttype != PACKET_HOST && from.sll_pkttype != PACKET_BROADCAST &&
        from.sll_pkttype != PACKET_MULTICAST)
        return std::nullopt;
    byte_reader reader(packet);
    const std::uint16_t hardware_type = reader.be16();
    const std::uint16_t protocol = reader.be16();
    const std::uint8_t hardware_length = reader.u8();
    const std::uint8_t protocol_length = reader.u8();
    arp_view arp;
    arp.operation = reader.be16();
    const bool type_ok =
        hardware_type == state.me.sll_hatype ||
        (state.me.sll_hatype == ARPHRD_FDDI_TYPE && hardware_type == ARP_HARDWARE_ETHERNET);
    if (!reader.ok() || !type_ok || protocol != ARP_PROTOCOL_IPV4 ||
        protocol_length != IPV4_LENGTH || hardware_length != state.me.sll_halen ||
        (arp.operation != ARP_REQUEST && arp.operation != ARP_REPLY))
        return std::nullopt;
    arp.sender_hardware = reader.bytes(hardware_length);
    const auto sender_address = reader.bytes(IPV4_LENGTH);
    arp.target_hardware = reader.bytes(hardware_length);
    const auto target_address = reader.bytes(IPV4_LENGTH);
    if (!reader.ok())
        return std::nullopt;
    arp.sender_address = address_at(sender_address);
    arp.target_address = address_at(target_address);
    if (arp.sender_address != state.target)
        return std::nullopt;
    const auto own = own_hardware(state);
    const bool sender_is_us = std::equal(own.begin(), own.end(), arp.sender_hardware.begin());
    const bool to_us = std::equal(own.begin(), own.end(), arp.target_hardware.begin());
    if (!(state.options & OPT_DUPLICATES)) {
        if (arp.target_address != state.source || !to_us)
            return std::nullopt;
    } else if (sender_is_us || (state.source && arp.target_address != state.source)) {
        return std::nullopt;
    }
    return arp;
}

void print_hardware(std::span<const std::uint8_t> address) {
    std::printf(" [%02x:%02x:%02x:%02x:%02x:%02x]", address[0], address[1], address[2], address[3],
                address[4], address[5]);
}

void report_reply(const arping_state& state, const arp_view& arp, bool to_us) {
    std::printf("%scast re%s from %s", to_us ? "Uni" : "Broad",
                arp.operation == ARP_REQUEST ? "quest" : "ply", dotted(arp.sender_address).c_str());
    if (arp.sender_hardware.size() >= HARDWARE_ADDRESS_SIZE)
        print_hardware(arp.sender_hardware);
    if (arp.target_address != state.source)
        std::printf(" for %s", dotted(arp.target_address).c_str());
    const auto own = own_hardware(state);
    if (!std::equal(own.begin(), own.end(), arp.target_hardware.begin())) {
        if (arp.target_address == state.source)
            std::printf(" for");
        if (arp.target_hardware.size() >= HARDWARE_ADDRESS_SIZE)
            print_hardware(arp.target_hardware);
    }
    if (!state.last_sent) {
        std::printf(" UNSOLICITED?\n");
    } else {
        const std::uint64_t elapsed = monotonic_microseconds() - state.last_sent;
        std::printf(" %u.%03ums\n", unsigned(elapsed / 1000), unsigned(elapsed % 1000));
    }
    std::fflush(stdout);
}

// False when the program should finish (with -f).
bool receive_packet(arping_state& state) {
    std::uint8_t packet[RECEIVE_SIZE];
    sockaddr_ll from{};
    socklen_t length = sizeof from;
    const ssize_t got = recvfrom(PACKET_FD, packet, sizeof packet, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) {
        if (errno != EAGAIN && errno != EINTR)
            report_errno_text("recvfrom");
        return true;
    }
    const auto arp = read_arp(state, std::span(packet, std::size_t(got)), from);
    if (!arp)
        return true;
    const bool to_us = from.sll_pkttype == PACKET_HOST;
    if (!(state.options & OPT_QUIET))
        report_reply(state, *arp, to_us);
    ++state.received;
    if (!to_us)
        ++state.broadcasts_received;
    if (arp->operation == ARP_REQUEST)
        ++state.requests_received;
    if (state.options & OPT_FIRST)
        return false;
    if (!(state.options & OPT_BROADCAST)) {
        std::memcpy(state.he.sll_addr, arp->sender_hardware.data(), state.me.sll_halen);
        state.unicast = true;
    }
    return true;
}

[[noreturn]] void finish(const arping_state& state) {
    if (!(state.options & OPT_QUIET)) {
        std::printf("Sent %u probe(s) (%u broadcast(s))\n"
                    "Received %u response(s) (%u request(s), %u broadcast(s))\n",
                    state.sent, state.broadcasts_sent, state.received, state.requests_received,
                    state.broadcasts_received);
    }
    std::fflush(stdout);
    if (state.options & OPT_DUPLICATES)
        std::exit(state.received ? EXIT_FAILURE : EXIT_SUCCESS);
    if (state.options & OPT_UNSOLICITED)
        std::exit(EXIT_SUCCESS);
    std::exit(state.received ? EXIT_SUCCESS : EXIT_FAILURE);
}

// Sends once a second and reads the answers in between; SIGINT and the
// time-out finish.
[[noreturn]] void run_arping(arping_state& state, const sigset_t& wait_mask) {
    std::uint64_t next_send = monotonic_microseconds();
    while (true) {
        const std::uint64_t now = monotonic_microseconds();
        if (now >= next_send) {
            if (!run_sender(state))
                finish(state);
            next_send = now + MICROSECONDS;
            continue;
        }
        // The time-out ends the wait even between two probes.
        std::uint64_t wake = next_send;
        if (state.timeout_us) {
            const std::uint64_t deadline = state.start + state.timeout_us + 1;
            if (now >= deadline)
                finish(state);
            wake = std::min(wake, deadline);
        }
        const std::uint64_t wait = wake - now;
        timespec timeout{time_t(wait / MICROSECONDS), long(wait % MICROSECONDS) * 1000};
        pollfd watched{PACKET_FD, POLLIN, 0};
        const int ready = ppoll(&watched, 1, &timeout, &wait_mask);
        if (interrupted)
            finish(state);
        if (ready > 0 && !receive_packet(state))
            finish(state);
    }
}

} // namespace

int arping_entry(int, char** argv) {
    fatal_exit_code = FATAL_STATUS;
    relocate_fd(socket_or_die(AF_PACKET, SOCK_DGRAM, 0).release(), PACKET_FD);
    arping_state state;
    const char* timeout_text = nullptr;
    const char* source_text = nullptr;
    state.options =
        parse_options(argv, OPTIONS, &state.count, &timeout_text, &state.interface, &source_text);
    if (!(state.options & OPT_COUNT))
        state.count = -1;
    if (state.options & OPT_TIMEOUT)
        state.timeout_us =
            text_to_u32_or_die(timeout_text, 0, LONGEST_TIMEOUT) * MICROSECONDS + HALF_SECOND;
    const int index = check_interface(state);
    const auto target = parse_ipv4_text(argv[optind]);
    if (!target)
        fatal_error("bad address '%s'", argv[optind]);
    state.target = htonl(*target);
    if (source_text) {
        in_addr source{};
        if (inet_pton(AF_INET, source_text, &source) != 1)
            fatal_error("invalid source address %s", source_text);
        state.source = source.s_addr;
    }
    if ((state.options & OPT_UNSOLICITED) && !(state.options & OPT_DUPLICATES) && !state.source)
        state.source = state.target;
    if (!(state.options & OPT_DUPLICATES) || state.source)
        find_source(state);
    bind_packet_socket(state, index);
    if (!(state.options & OPT_QUIET)) {
        std::printf("ARPING %s", dotted(state.target).c_str());
        std::printf(" from %s %s\n", dotted(state.source).c_str(), state.interface);
        std::fflush(stdout);
    }
    const sigset_t wait_mask = block_signals_until_waiting(1u << SIGINT);
    install_handler_for_mask_no_restart(1u << SIGINT, note_interrupt);
    run_arping(state, wait_mask);
}
