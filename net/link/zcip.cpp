// zcip: claims an IPv4 link-local address on an interface, hands it to a
// script, and defends it against other hosts on the link.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_ether.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/socket_address.h"
#include "lib/process/spawn.h"
#include "lib/time/date_time.h"
#include "net/dhcp/dhcp_io.h"

KORVANE_COMMAND("zcip", zcip_entry, sbin, drop,
                "[OPTIONS] IFACE SCRIPT\n"
                "\n"
                "Manage a ZeroConf IPv4 link-local address\n"
                "\n"
                "\t-f\t\tRun in foreground\n"
                "\t-q\t\tQuit after obtaining address\n"
                "\t-r 169.254.x.x\tRequest this address first\n"
                "\t-l x.x.0.0\tUse this range instead of 169.254\n"
                "\t-v\t\tVerbose\n"
                "\n"
                "$LOGGING=none\t\tSuppress all output\n"
                "$LOGGING=syslog\tLog to syslog\n"
                "\n"
                "With no -q, runs continuously monitoring for ARP conflicts,\n"
                "exits only on I/O errors (link down etc)");

namespace {

constexpr const char* OPTIONS = "^fqr:l:v\0=2:vv:vf";
enum : std::uint32_t {
    OPT_FOREGROUND = option_bit(OPTIONS, 'f'),
    OPT_QUIT = option_bit(OPTIONS, 'q'),
    OPT_REQUEST = option_bit(OPTIONS, 'r'),
    OPT_NETWORK = option_bit(OPTIONS, 'l'),
};

constexpr int ARP_FD = 3;
constexpr const char* DEFAULT_NETWORK = "169.254.0.0";
constexpr std::uint32_t NETWORK_MASK = 0xffff0000;
constexpr std::uint32_t FIRST_HOST = 0x100;
constexpr unsigned HOST_CHOICES = 0xfe00;
constexpr unsigned PROBES = 3;
constexpr unsigned ANNOUNCEMENTS = 3;
constexpr int PROBE_WAIT_MS = 1000;
constexpr int PROBE_INTERVAL_MS = 1000;
constexpr int ANNOUNCE_INTERVAL_MS = 2000;
constexpr int DEFEND_INTERVAL_MS = 10000;
// After this many conflicts new candidates are probed only once a minute.
constexpr unsigned MAX_CONFLICTS = 10;
constexpr int RATE_LIMIT_INTERVAL_MS = 60000;
constexpr int WAIT_FOREVER = -1;
constexpr std::size_t ARP_FRAME_SIZE = sizeof(ethernet_header) + sizeof(arp_message);
static_assert(ARP_FRAME_SIZE == 42);

enum class zcip_phase : std::uint8_t { PROBE, ANNOUNCE, MONITOR, DEFEND };

struct zcip_state {
    std::uint32_t options = 0;
    int verbosity = 0;
    const char* interface = nullptr;
    const char* script = nullptr;
    std::uint32_t network = 0; // host order
    std::uint32_t address = 0; // host order, the candidate or the claimed one
    std::uint8_t mac[HARDWARE_ADDRESS_SIZE] = {};
    zcip_phase phase = zcip_phase::PROBE;
    unsigned probes = 0;
    unsigned announcements = 0;
    unsigned conflicts = 0;
    int timeout_ms = 0;
    std::uint64_t wait_start = 0;
    bool configured = false;
};

std::string dotted(std::uint32_t address) {
    in_addr in{htonl(address)};
    return inet_ntoa(in);
}

std::uint32_t random_host(const zcip_state& state) {
    return state.network + FIRST_HOST + unsigned(random()) % HOST_CHOICES;
}

int random_below(int limit) {
    return int(unsigned(random()) % unsigned(limit));
}

// Runs the script with the command; its exit status, or -1 when it could
// not be started (reported either way).
int run_script(const zcip_state& state, const char* command, bool with_address) {
    if (with_address) {
        const std::string address = dotted(state.address);
        setenv_or_die("ip", address.c_str());
        report_info("%s %s %s", command, state.interface, address.c_str());
    } else {
        report_info("%s %s", command, state.interface);
    }
    char* argv[] = {const_cast<char*>(state.script), const_cast<char*>(command), nullptr};
    const int status = launch_program_and_wait(argv);
    if (with_address)
        unsetenv("ip");
    if (status < 0) {
        report_errno("%s %s", command, state.interface);
        return -1;
    }
    if (status != 0)
        report_error("script %s %s failed, exitcode=%d", state.script, command, status);
    return status;
}

void send_arp(const zcip_state& state, std::uint32_t sender_address,
              const std::uint8_t* target_hardware) {
    ethernet_header ethernet{};
    std::memset(ethernet.destination, 0xff, sizeof ethernet.destination);
    std::memcpy(ethernet.source, state.mac, sizeof ethernet.source);
    ethernet.type = ETH_P_ARP;
    arp_message arp{};
    arp.hardware_type = ARP_HARDWARE_ETHERNET;
    arp.protocol = ARP_PROTOCOL_IPV4;
    arp.hardware_length = HARDWARE_ADDRESS_SIZE;
    arp.protocol_length = sizeof arp.sender_address;
    arp.operation = ARP_REQUEST;
    std::memcpy(arp.sender_hardware, state.mac, sizeof arp.sender_hardware);
    store_be<std::uint32_t>(arp.sender_address, sender_address);
    std::memcpy(arp.target_hardware, target_hardware, sizeof arp.target_hardware);
    store_be<std::uint32_t>(arp.target_address, state.address);
    std::uint8_t frame[ARP_FRAME_SIZE];
    std::memcpy(frame, &ethernet, sizeof ethernet);
    std::memcpy(frame + sizeof ethernet, &arp, sizeof arp);
    sockaddr to{};
    to.sa_family = AF_PACKET;
    std::strncpy(to.sa_data, state.interface, sizeof to.sa_data - 1);
    if (sendto(ARP_FD, frame, sizeof frame, 0, &to, sizeof to) != ssize_t(sizeof frame))
        report_errno_text("sendto");
}

void send_probe(const zcip_state& state) {
    if (state.verbosity >= 1)
        report_info("probing %s", dotted(state.address).c_str());
    const std::uint8_t nobody[HARDWARE_ADDRESS_SIZE] = {};
    send_arp(state, 0, nobody);
}

void send_announcement(const zcip_state& state) {
    if (state.verbosity >= 1)
        report_info("announcing %s", dotted(state.address).c_str());
    send_arp(state, state.address, state.mac);
}

void wait_ms(zcip_state& state, int milliseconds) {
    state.timeout_ms = milliseconds;
    state.wait_start = monotonic_milliseconds();
}

// Gives up the candidate and probes a new one after a short pause, a long
// one once conflicts keep coming.
void start_over(zcip_state& state) {
    ++state.conflicts;
    state.address = random_host(state);
    state.phase = zcip_phase::PROBE;
    state.probes = 0;
    state.announcements = 0;
    wait_ms(state, state.conflicts >= MAX_CONFLICTS ? RATE_LIMIT_INTERVAL_MS
                                                    : random_below(PROBE_WAIT_MS));
}

[[noreturn]] void claim_failed_exit(const zcip_state& state) {
    if (state.configured)
        run_script(state, "deconfig", true);
    std::exit(EXIT_FAILURE);
}

void on_timeout(zcip_state& state) {
    switch (state.phase) {
    case zcip_phase::PROBE:
        if (state.probes < PROBES) {
            ++state.probes;
            send_probe(state);
            wait_ms(state, PROBE_INTERVAL_MS + random_below(PROBE_INTERVAL_MS));
            return;
        }
        state.phase = zcip_phase::ANNOUNCE;
        state.announcements = 1;
        send_announcement(state);
        wait_ms(state, ANNOUNCE_INTERVAL_MS);
        return;
    case zcip_phase::ANNOUNCE:
        if (state.announcements < ANNOUNCEMENTS) {
            ++state.announcements;
            send_announcement(state);
            wait_ms(state, ANNOUNCE_INTERVAL_MS);
            return;
        }
        state.conflicts = 0;
        {
            const int status = run_script(state, "config", true);
            state.configured = true;
            if (state.options & OPT_QUIT)
                std::exit(status == 0 ? EXIT_SUCCESS : EXIT_FAILURE);
        }
        state.phase = zcip_phase::MONITOR;
        wait_ms(state, WAIT_FOREVER);
        return;
    case zcip_phase::MONITOR:
    case zcip_phase::DEFEND:
        state.phase = zcip_phase::MONITOR;
        wait_ms(state, WAIT_FOREVER);
        return;
    }
}

void on_frame(zcip_state& state) {
    std::uint8_t frame[ARP_FRAME_SIZE];
    const ssize_t got = read(ARP_FD, frame, sizeof frame);
    if (got < 0)
        fatal_errno_text("read error");
    if (std::size_t(got) < ARP_FRAME_SIZE)
        return;
    ethernet_header ethernet;
    arp_message arp;
    std::memcpy(&ethernet, frame, sizeof ethernet);
    std::memcpy(&arp, frame + sizeof ethernet, sizeof arp);
    const std::uint16_t operation = arp.operation;
    if (ethernet.type != ETH_P_ARP || (operation != ARP_REQUEST && operation != ARP_REPLY) ||
        std::memcmp(arp.sender_hardware, state.mac, sizeof state.mac) == 0)
        return;
    const std::uint32_t sender = load_be32(arp.sender_address);
    const std::uint32_t target = load_be32(arp.target_address);
    const bool source_conflict = sender == state.address;
    const bool target_conflict = operation == ARP_REQUEST && sender == 0 && target == state.address;
    if (!source_conflict && !target_conflict)
        return;
    switch (state.phase) {
    case zcip_phase::PROBE:
    case zcip_phase::ANNOUNCE: start_over(state); return;
    case zcip_phase::MONITOR:
        if (source_conflict) {
            state.phase = zcip_phase::DEFEND;
            send_announcement(state);
            wait_ms(state, DEFEND_INTERVAL_MS);
        }
        return;
    case zcip_phase::DEFEND:
        if (source_conflict) {
            run_script(state, "deconfig", true);
            state.configured = false;
            start_over(state);
        }
        return;
    }
}

// The time-out left of the current wait, never below 0.
int remaining_ms(const zcip_state& state) {
    if (state.timeout_ms < 0)
        return WAIT_FOREVER;
    const std::uint64_t passed = monotonic_milliseconds() - state.wait_start;
    return passed >= std::uint64_t(state.timeout_ms) ? 0 : int(state.timeout_ms - passed);
}

[[noreturn]] void watch_link(zcip_state& state) {
    while (true) {
        pollfd watched{ARP_FD, POLLIN, 0};
        const int ready = poll(&watched, 1, remaining_ms(state));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            fatal_errno_text("poll");
        }
        if (ready == 0) {
            on_timeout(state);
        } else if (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            report_error("iface %s is down", state.interface);
            claim_failed_exit(state);
        } else {
            on_frame(state);
        }
    }
}

std::uint32_t parse_address_or_die(const char* text, const char* complaint) {
    in_addr address{};
    if (inet_aton(text, &address) == 0)
        fatal_error_text(complaint);
    return ntohl(address.s_addr);
}

void bind_to_interface(zcip_state& state) {
    interface_name_fits_or_die(state.interface);
    sockaddr address{};
    address.sa_family = AF_PACKET;
    std::strncpy(address.sa_data, state.interface, sizeof address.sa_data - 1);
    bind_or_die(ARP_FD, &address, sizeof address);
    ifreq request{};
    std::strncpy(request.ifr_name, state.interface, IFNAMSIZ - 1);
    ioctl_or_die_named(ARP_FD, SIOCGIFHWADDR, &request, "SIOCGIFHWADDR");
    std::memcpy(state.mac, request.ifr_hwaddr.sa_data, sizeof state.mac);
}

} // namespace

int zcip_entry(int, char** argv) {
    relocate_fd(socket_or_die(AF_PACKET, SOCK_PACKET, htons(ETH_P_ARP)).release(), ARP_FD);
    zcip_state state;
    const char* requested = nullptr;
    const char* network = DEFAULT_NETWORK;
    state.options = parse_options(argv, OPTIONS, &requested, &network, &state.verbosity);
    state.interface = argv[optind];
    state.script = argv[optind + 1];
    if (!(state.options & OPT_FOREGROUND)) {
        openlog(current_applet_name, 0, LOG_DAEMON);
        message_destination = MESSAGE_TO_SYSLOG;
    }
    apply_logging_environment();
    state.network = parse_address_or_die(network, "invalid network address");
    if (state.network & ~NETWORK_MASK)
        fatal_error_text("invalid network address");
    if (state.options & OPT_REQUEST) {
        state.address = parse_address_or_die(requested, "invalid link address");
        if ((state.address & NETWORK_MASK) != state.network)
            fatal_error_text("invalid link address");
    }
    setenv_or_die("interface", state.interface);
    if (run_script(state, "init", false) != 0)
        return EXIT_FAILURE;
    bind_to_interface(state);
    srandom(load_be32(state.mac + 2));
    if (!(state.options & OPT_FOREGROUND)) {
        become_daemon(DAEMON_CHDIR_ROOT | DAEMON_DEVNULL_STDIO);
        report_info("start, interface %s", state.interface);
    }
    if (!state.address)
        state.address = random_host(state);
    wait_ms(state, random_below(PROBE_WAIT_MS));
    watch_link(state);
}
