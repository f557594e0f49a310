// ntpd: keeps the clock in step with NTP servers and answers NTP queries.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/crypto/digest.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/text/config_tokenizer.h"
#include "lib/text/numbers.h"
#include "lib/wire/byte_reader.h"
#include "lib/wire/byte_writer.h"
#include "net/ntp/ntp_message.h"
#include "net/ntp/ntp_peers.h"
#include "net/tls/random.h"

KORVANE_COMMAND("ntpd", ntpd_entry, usr_sbin, drop,
                "[-dnqNwl] [-I IFACE] [-S PROG] [-k KEYFILE] [-p [keyno:N:]PEER]...\n"
                "\n"
                "NTP client and server\n"
                "\n"
                "\t-d\tVerbose (may be repeated)\n"
                "\t-n\tDon't daemonize\n"
                "\t-q\tQuit after the clock is set\n"
                "\t-N\tRun at high priority\n"
                "\t-w\tDon't set the time, only query the peers and show their replies\n"
                "\t-k FILE\tKey file (lines of: NUMBER md5|sha1 KEY)\n"
                "\t-p [keyno:NUM:]PEER\n"
                "\t\tObtain time from PEER (may be repeated), using key NUM\n"
                "\t\tWithout -p, the \"server HOST [key NUM]\" lines of /etc/ntp.conf are used\n"
                "\t-S PROG\tRun PROG with ACTION (step, stratum, periodic, unsync) and the\n"
                "\t\tvariables stratum, freq_drift_ppm, poll_interval and offset\n"
                "\t-l\tAlso serve time on UDP port 123\n"
                "\t-I IFACE\tServe only on IFACE\n"
                "\t-x -4 -6 -a -A -b -g -L\tAccepted, no effect");

namespace {

constexpr const char* OPTIONS = "^nqNxk:wp:*S:lI:d46aAbgL\0=0:dd:wn:Il";
enum : std::uint32_t {
    OPT_FOREGROUND = option_bit(OPTIONS, 'n'),
    OPT_QUIT = option_bit(OPTIONS, 'q'),
    OPT_NICE = option_bit(OPTIONS, 'N'),
    OPT_WATCH_ONLY = option_bit(OPTIONS, 'w'),
    OPT_LISTEN = option_bit(OPTIONS, 'l'),
};

constexpr const char* CONFIG_PATH = "/etc/ntp.conf";
constexpr std::uint16_t NTP_PORT = 123;
constexpr int NTP_TYPE_OF_SERVICE = 0x48;
constexpr int HIGH_PRIORITY = -15;
constexpr unsigned INITIAL_POLLS_PER_PEER = 5;
constexpr int POLL_ADJUST_LIMIT = 40;
// A poll that missed, or a reply that selected nothing, lengthens the poll.
constexpr int POLL_ADJUST_STEP = 5;
constexpr double STEP_THRESHOLD = 1.0;
// The dispersion of a filter slot without a sample: the most there is.
constexpr double EMPTY_SAMPLE_DISPERSION = 16.0;
constexpr double SCRIPT_PERIOD = 660;
constexpr double RETRY_INTERVAL = 32;
constexpr double RESPONSE_WAIT = 16;
constexpr unsigned NO_REPLY_INTERVAL_BOUND = 512;
constexpr double LARGE_OFFSET_INTERVAL = 128;
constexpr unsigned QUIT_WITHOUT_REPLY_SECONDS = 10;
constexpr unsigned QUIT_AFTER_REPLY_SECONDS = 50;
constexpr unsigned RESOLVE_FAILURE_MASK = 63;
constexpr unsigned RESOLVE_BACKOFF_SECONDS = 4;
// A reply whose delay exceeds the last one this many times is suspect.
constexpr double DELAY_SPIKE_FACTOR = 4;
constexpr double SMALLEST_DELAY = 1.0 / 8192;
constexpr std::int8_t SERVER_PRECISION = -9;
constexpr std::uint8_t SERVER_STRATUM_WITHOUT_PEERS = 1;
// The discipline's offset limit in microseconds.
constexpr long KERNEL_OFFSET_LIMIT = 500000;
constexpr int FREQUENCY_HOLD_BASE = 11;
constexpr int FREQUENCY_HOLD_SHIFT = 15;
constexpr double KERNEL_FREQUENCY_UNIT = 65536;
constexpr double MICROSECONDS = 1e6;
constexpr const char* UNSYNCHRONISED_LINE = "reply from %s: peer is unsynced";

// Only CLOCK_UNSET is tested: it makes update_clock keep the first small offset as a baseline
// instead of acting on it.
enum clock_state_value : std::uint8_t { CLOCK_UNSET = 0, CLOCK_FIRST_SEEN = 1, CLOCK_SYNCED = 4 };

// Lives in ntpd_entry for the whole run and is passed by reference. Peers are only added, and each
// sits behind its own unique_ptr, so selected_peer and the pointers collected by wait_for_sockets
// stay valid when the list grows.
struct ntp_state {
    // The time of the current pass, not a running clock: it is read again after each wait, and a
    // step moves it along with the system clock.
    double now_time = 0;
    double reference_time = 0;
    double root_delay = 0;
    double root_dispersion = 0;
    double last_script_time = 0;
    const char* script = nullptr;
    unique_fd listen_fd;
    const char* interface = nullptr;
    int verbosity = 0;
    std::uint32_t options = 0;
    std::uint32_t refid = 0;
    // The top two bits of a status byte, kept in place so that reply_to can OR them in unshifted.
    std::uint8_t leap = 0;
    std::uint8_t stratum = NTP_UNSYNCHRONISED_STRATUM;
    std::uint8_t clock_state = CLOCK_UNSET;
    int poll_exponent = 0;
    int poll_adjust_score = 0;
    unsigned initial_polls = 0;
    // -1 means the hold has not started, a positive value counts the kernel updates that still
    // hold the frequency, and 0 means the hold is over.
    int frequency_hold_left = -1;
    long freq_drift_ppm = 0;
    double last_clock_offset = 0;
    double last_clock_update_time = 0;
    double clock_jitter = NTP_PRECISION;
    double offset_jitter_ratio = 0;
    bool first_reply_seen = false;
    ntp_peer* selected_peer = nullptr;
    // Peers point at the keys in this vector, so it must be filled before the first peer is added
    // and left unchanged afterwards.
    std::vector<ntp_key> keys;
    ntp_peer_list peers;
};

// Set by the handler of the signals that end the program.
volatile sig_atomic_t ending_signal = 0;

// Only stores the number, since little else is allowed in a handler; wait_for_sockets acts on it
// once ppoll has returned.
void note_ending_signal(int number) {
    ending_signal = number;
}

// The pidfile has to go first, because raising the signal again does not return.
[[noreturn]] void end_on_signal(int number) {
    remove_run_pidfile("ntpd");
    reraise_fatal_signal(number);
}

std::uint32_t random_u32() {
    std::uint32_t value;
    random_bytes_or_die(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
    return value;
}

// ---- Peers and their names. ---------------------------------------------

// The numeric text of an address; an IPv4 client of the dual-stack server
// socket is shown in its own form.
std::string numeric_text(const socket_address_record& address) {
    socket_address_record shown = address;
    // A mapped address carries the IPv4 address in its bytes 12 to 15. Those are copied into a
    // fresh record, so that the messages show the usual dotted form.
    if (address.family() == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&address.address.ipv6.sin6_addr)) {
        shown = socket_address_record{};
        shown.length = IPV4_ADDRESS_SIZE;
        shown.address.ipv4.sin_family = AF_INET;
        std::memcpy(&shown.address.ipv4.sin_addr, &address.address.ipv6.sin6_addr.s6_addr[12],
                    sizeof(in_addr));
    }
    return format_socket_address(shown.get(), ADDRESS_NUMERIC_HOST | ADDRESS_WITHOUT_PORT)
        .value_or("?");
}

// The port counts too: a reply must come from the port that was queried, and two peers on one host
// but different ports are not duplicates. Families other than IPv4 and IPv6 never match.
bool same_address(const socket_address_record& a, const socket_address_record& b) {
    if (a.family() != b.family())
        return false;
    if (a.family() == AF_INET)
        return a.address.ipv4.sin_port == b.address.ipv4.sin_port &&
               a.address.ipv4.sin_addr.s_addr == b.address.ipv4.sin_addr.s_addr;
    if (a.family() == AF_INET6)
        return a.address.ipv6.sin6_port == b.address.ipv6.sin6_port &&
               std::memcmp(&a.address.ipv6.sin6_addr, &b.address.ipv6.sin6_addr,
                           sizeof(in6_addr)) == 0;
    return false;
}

// The host of "HOST", "HOST:PORT" or "[HOST]:PORT".
std::string_view host_part(std::string_view name) {
    if (name.starts_with('[')) {
        const std::size_t end = name.find(']');
        return end == std::string_view::npos ? name : name.substr(1, end - 1);
    }
    // A single colon separates a port. Two or more without brackets mean a bare IPv6 address,
    // which is returned whole.
    const std::size_t colon = name.find(':');
    if (colon != std::string_view::npos && name.find(':', colon + 1) == std::string_view::npos)
        return name.substr(0, colon);
    return name;
}

// Resolves the peer's name; on failure the next try backs off.
void resolve_peer(ntp_state& state, ntp_peer& peer) {
    peer.address = resolve_address(peer.name.c_str(), NTP_PORT);
    if (!peer.address) {
        // Successive failures give 1, 3, 7, 15, 31 and then 63 again and again, so the waits are
        // 4, 12, 28, 60, 124 and at most 252 seconds.
        peer.resolve_failures =
            static_cast<std::uint8_t>(((peer.resolve_failures * 2) & RESOLVE_FAILURE_MASK) + 1);
        peer.next_poll_time = state.now_time + RESOLVE_BACKOFF_SECONDS * peer.resolve_failures;
        return;
    }
    peer.dotted = numeric_text(*peer.address);
    // A peer given by its numeric address is not announced, as the line would say the same thing
    // twice.
    if (peer.dotted != host_part(peer.name))
        report_info("'%s' is %s", peer.name.c_str(), peer.dotted.c_str());
}

void add_peer(ntp_state& state, const char* name, const ntp_key* key) {
    auto peer = std::make_unique<ntp_peer>();
    peer->name = name;
    peer->key = key;
    peer->next_poll_time = state.now_time;
    // Slots that no reply has filled yet count as barely trustworthy, so
    // that a peer is chosen only once most of its filter holds real samples.
    for (ntp_sample& sample : peer->samples) {
        // The age of an empty slot must start now. Left at 0, the age would count from 1900, over
        // 3 billion seconds, and add more than 45000 seconds of dispersion before weighting.
        sample.receive_time = state.now_time;
        sample.dispersion = EMPTY_SAMPLE_DISPERSION;
    }
    resolve_peer(state, *peer);
    // A name that did not resolve has no address to compare; its peer joins the list anyway, and
    // resolve_due_peers tries it again later.
    if (peer->address) {
        for (const auto& other : state.peers) {
            if (other->address && same_address(*other->address, *peer->address)) {
                report_error("duplicate peer %s (%s)", name, peer->dotted.c_str());
                return;
            }
        }
    }
    state.peers.push_back(std::move(peer));
}

const ntp_key& key_or_die(const ntp_state& state, std::uint32_t id) {
    const ntp_key* key = find_ntp_key(state.keys, id);
    if (!key)
        fatal_error("key %u is not defined", id);
    return *key;
}

// "keyno:N:PEER" or a plain PEER.
void add_peer_option(ntp_state& state, const char* text) {
    constexpr std::string_view KEY_PREFIX = "keyno:";
    if (std::strncmp(text, KEY_PREFIX.data(), KEY_PREFIX.size()) != 0) {
        add_peer(state, text, nullptr);
        return;
    }
    const char* number = text + KEY_PREFIX.size();
    const char* colon = std::strchr(number, ':');
    if (!colon)
        show_usage_and_exit();
    const std::string digits(number, colon);
    const ntp_key& key = key_or_die(state, text_to_u32_or_die(digits.c_str()));
    add_peer(state, colon + 1, &key);
}

// "server HOST [WORD]... [key N] [WORD]...": the key may stand anywhere
// after the host.
void read_config_peers(ntp_state& state) {
    auto tokenizer = config_tokenizer_open_with(CONFIG_PATH, open_stream_read);
    if (!tokenizer)
        return;
    constexpr int MOST = 32;
    constexpr std::uint32_t FLAGS =
        (CONFIG_NORMAL & ~CONFIG_REST_IN_LAST_TOKEN) | config_token_counts(1, MOST);
    char* tokens[MOST];
    int count;
    while ((count = config_tokenizer_read(tokenizer.get(), tokens, FLAGS, "# \t")) > 0) {
        if (count < 2 || std::strcmp(tokens[0], "server") != 0) {
            report_error("skipping %s:%u: unimplemented command '%s'", CONFIG_PATH,
                         unsigned(tokenizer->line_number), tokens[0]);
            continue;
        }
        const ntp_key* key = nullptr;
        // Words other than "key" are passed over, the last "key N" wins, and a "key" at the very
        // end of the line has no number after it and is ignored. An undefined number ends the
        // program.
        for (int i = 2; i + 1 < count; ++i) {
            if (std::strcmp(tokens[i], "key") == 0)
                key = &key_or_die(state, text_to_u32_or_die(tokens[i + 1]));
        }
        add_peer(state, tokens[1], key);
    }
}

// ---- Poll scheduling. ---------------------------------------------------

unsigned poll_interval(const ntp_state& state, unsigned bound) {
    // The random part, up to about a sixteenth of the interval and at least one bit, keeps queries
    // from falling into step. Exponent 0 gives 1 or 2 seconds, exponent 5 gives 32 or 33, and
    // exponent 9 gives 512 to 543.
    const unsigned interval = std::min(1u << state.poll_exponent, bound);
    return interval + (unsigned(random()) & (((interval - 1) / 16) | 1));
}

void clamp_poll_exponent(ntp_state& state) {
    state.poll_exponent =
        std::clamp(state.poll_exponent, NTP_MIN_POLL_EXPONENT, NTP_BIG_POLL_EXPONENT);
}

// The score damps changes of the interval. In steps of 5 from 0, the ninth one makes 45, passes 40
// and doubles the interval. Downwards the score must fall below -40, but above exponent 9 a single
// negative count is enough to halve the interval. The score restarts at 0 after either.
void adjust_poll(ntp_state& state, int count) {
    state.poll_adjust_score += count;
    if (state.poll_adjust_score > POLL_ADJUST_LIMIT) {
        state.poll_adjust_score = 0;
        if (state.poll_exponent < NTP_MAX_POLL_EXPONENT)
            ++state.poll_exponent;
        return;
    }
    if (state.poll_adjust_score >= -POLL_ADJUST_LIMIT &&
        !(count < 0 && state.poll_exponent > NTP_BIG_POLL_EXPONENT))
        return;
    state.poll_adjust_score = 0;
    if (state.poll_exponent <= NTP_MIN_POLL_EXPONENT)
        return;
    --state.poll_exponent;
    // The waiting peers were scheduled with the old, doubled interval, so subtracting the new one
    // brings them forward by about half. A peer with an open socket is left out: its
    // next_poll_time is the deadline for a reply, not the time of a query.
    for (const auto& peer : state.peers) {
        if (!peer->fd)
            peer->next_poll_time -= double(1u << state.poll_exponent);
    }
}

void set_next_poll(const ntp_state& state, ntp_peer& peer, double interval) {
    peer.next_poll_time = state.now_time + interval;
}

// ---- The script. --------------------------------------------------------

void run_script(ntp_state& state, const char* action, double offset) {
    // Set even when there is no script, and by each action, so that "periodic" comes 660 seconds
    // after the last action of whatever kind.
    state.last_script_time = state.now_time;
    if (!state.script)
        return;
    if (state.verbosity >= 1)
        report_info("executing '%s %s'", state.script, action);
    char text[64];
    std::snprintf(text, sizeof text, "%u", unsigned(state.stratum));
    setenv_or_die("stratum", text);
    std::snprintf(text, sizeof text, "%ld", state.freq_drift_ppm);
    setenv_or_die("freq_drift_ppm", text);
    std::snprintf(text, sizeof text, "%u", 1u << state.poll_exponent);
    setenv_or_die("poll_interval", text);
    std::snprintf(text, sizeof text, "%f", offset);
    setenv_or_die("offset", text);
    char* argv[] = {const_cast<char*>(state.script), const_cast<char*>(action), nullptr};
    launch_program(argv);
    for (const char* name : {"stratum", "freq_drift_ppm", "poll_interval", "offset"})
        unsetenv(name);
}

void become_unsynchronised(ntp_state& state) {
    // The leap bits are left alone; reply_to tells clients of the lost synchronisation by looking
    // at stratum 16. The clamp brings the exponent back to between 5 and 9, 32 to 512 seconds.
    state.stratum = NTP_UNSYNCHRONISED_STRATUM;
    clamp_poll_exponent(state);
    state.poll_adjust_score = 0;
}

// ---- Queries and replies. -----------------------------------------------

unique_fd open_query_socket(const socket_address_record& peer) {
    // Each query gets a socket of its own, closed on the accepted reply, on a timeout or after a
    // clock step. The rest of the code takes an open fd to mean that a query is outstanding.
    unique_fd fd = socket_or_die(peer.family(), SOCK_DGRAM, 0);
    socket_address_record local;
    local.address.generic.sa_family = static_cast<sa_family_t>(peer.family());
    local.length = peer.family() == AF_INET ? IPV4_ADDRESS_SIZE : IPV6_ADDRESS_SIZE;
    bind_or_die(fd.get(), local.get(), local.length);
    if (peer.family() == AF_INET)
        set_socket_option(fd.get(), IPPROTO_IP, IP_TOS, NTP_TYPE_OF_SERVICE);
    return fd;
}

std::vector<std::uint8_t> build_query(ntp_peer& peer) {
    ntp_header header{};
    header.status = NTP_CLIENT_QUERY_STATUS;
    // The transmit field carries random numbers in place of the time. The server returns them as
    // the origin, which lets receive_reply recognise its own query; the real send time stays in
    // query_time.
    peer.query_stamp.seconds = random_u32();
    peer.query_stamp.fraction = random_u32();
    header.transmit = peer.query_stamp;
    byte_writer out(NTP_LARGEST_MESSAGE_SIZE);
    out.record(header);
    if (peer.key) {
        std::uint8_t digest[NTP_LONGEST_DIGEST];
        // The digest covers just the 48 header bytes; the key id and the digest follow them. That
        // makes 48 + 4 + 16 = 68 bytes for MD5 and 48 + 4 + 20 = 72 for SHA1, the sizes that
        // message_of compares with.
        const std::size_t size = ntp_digest(
            *peer.key, std::span(reinterpret_cast<const std::uint8_t*>(&header), sizeof header),
            digest);
        out.be32(peer.key->id);
        out.bytes(std::span<const std::uint8_t>(digest, size));
    }
    return out.take();
}

void send_query(ntp_state& state, ntp_peer& peer) {
    peer.fd = open_query_socket(*peer.address);
    const std::vector<std::uint8_t> query = build_query(peer);
    // Taken right before sending, because it becomes t1 in take_reply and each delay in between
    // would count as network delay.
    peer.query_time = ntp_current_time();
    // The shift counts the query as unanswered until record_sample sets the lowest bit. From 0x01,
    // eight queries in a row without a usable reply bring reach to 0. A failed send counts as
    // well.
    peer.reach = static_cast<std::uint8_t>(peer.reach << 1);
    const ssize_t sent = sendto(peer.fd.get(), query.data(), query.size(), MSG_DONTWAIT,
                                peer.address->get(), peer.address->length);
    if (sent != ssize_t(query.size())) {
        report_errno_text("send failed");
        peer.fd.reset();
        set_next_poll(state, peer, RETRY_INTERVAL);
        return;
    }
    set_next_poll(state, peer, RESPONSE_WAIT);
}

void give_up_waiting(ntp_state& state, ntp_peer& peer) {
    peer.fd.reset();
    // Below exponent 9 a missed reply pushes towards longer intervals, so an unreachable server is
    // asked less and less often. The next query still comes after 543 seconds at the latest.
    if (state.poll_exponent < NTP_BIG_POLL_EXPONENT)
        adjust_poll(state, POLL_ADJUST_STEP);
    const unsigned interval = poll_interval(state, NO_REPLY_INTERVAL_BOUND);
    set_next_poll(state, peer, interval);
    report_error("timed out waiting for %s, reach 0x%02x, next query in %us", peer.dotted.c_str(),
                 peer.reach, interval);
    // With no reply in the last eight queries the address may be out of date. Dropping it makes
    // resolve_due_peers look the name up again when the peer is next due. A peer that has never
    // answered gets here after its first timeout.
    if (peer.reach == 0)
        peer.address.reset();
}

void poll_due_peers(ntp_state& state) {
    for (const auto& peer : state.peers) {
        // next_poll_time has three meanings: with an open socket it is the deadline for the reply,
        // with just an address the time of the next query, and without an address the time of the
        // next lookup, which resolve_due_peers handles.
        if (peer->next_poll_time > state.now_time)
            continue;
        if (peer->fd) {
            give_up_waiting(state, *peer);
        } else if (peer->address) {
            send_query(state, *peer);
            // Five queries for each peer go out at the fast initial pace, so two peers share a
            // budget of ten. The last of them ends that phase and sets the interval to 32 seconds.
            if (state.initial_polls > 0 && --state.initial_polls == 0) {
                state.poll_adjust_score = 0;
                state.poll_exponent = NTP_MIN_POLL_EXPONENT;
            }
        }
    }
}

// A datagram of at most the largest message, its real size and sender; none
// when nothing was waiting.
struct received_datagram {
    std::uint8_t bytes[NTP_LARGEST_MESSAGE_SIZE] = {};
    std::size_t size = 0;
    socket_address_record sender;
    socket_address_record local;
};

// The stored times were read from the clock before the step, so they move with it. Without this,
// ages and deadlines would be wrong by the whole offset. last_script_time is not moved here,
// because update_clock calls run_script next, which sets it anew.
void shift_times_after_step(ntp_state& state, double offset) {
    state.now_time += offset;
    state.last_clock_update_time += offset;
    for (const auto& peer : state.peers) {
        for (ntp_sample& sample : peer->samples)
            sample.receive_time += offset;
        peer->last_reply_time += offset;
        peer->next_poll_time += offset;
        if (peer->fd) {
            // The outstanding query was timed by the old clock, so a reply to it would give a
            // false offset. The query is dropped and a new one follows in 32 seconds.
            peer->fd.reset();
            set_next_poll(state, *peer, RETRY_INTERVAL);
        }
    }
}

void step_clock(ntp_state& state, double offset) {
    timeval now{};
    gettimeofday(&now, nullptr);
    if (state.verbosity >= 2) {
        char when[64];
        const std::time_t seconds = now.tv_sec;
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&seconds));
        report_info("current time is %s.%06u", when, unsigned(now.tv_usec));
    }
    const double target = double(now.tv_sec) + double(now.tv_usec) / MICROSECONDS + offset;
    timeval stepped{};
    stepped.tv_sec = static_cast<time_t>(std::floor(target));
    // Subtracting the floor leaves a fraction of at least 0 and below 1, so the microseconds stay
    // in the range that settimeofday accepts, for negative offsets too.
    stepped.tv_usec = static_cast<suseconds_t>((target - std::floor(target)) * MICROSECONDS);
    if (settimeofday(&stepped, nullptr) != 0)
        fatal_errno_text("settimeofday");
    char when[64];
    const std::time_t seconds = stepped.tv_sec;
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&seconds));
    report_info("setting time to %s.%06u (offset %+fs)", when, unsigned(stepped.tv_usec), offset);
    shift_times_after_step(state, offset);
}

// Hands the offset to the kernel's phase-locked loop.
void discipline_kernel_clock(ntp_state& state, const ntp_peer& peer, double offset) {
    timex kernel{};
    kernel.modes = ADJ_OFFSET | ADJ_STATUS | ADJ_TIMECONST;
    kernel.offset =
        std::clamp(long(offset * MICROSECONDS), -KERNEL_OFFSET_LIMIT, KERNEL_OFFSET_LIMIT);
    kernel.status = STA_PLL;
    // The first update fixes how many updates hold the frequency, more for a larger offset: 11 for
    // a tiny one, 14 for 0.1 s (100000 >> 15 is 3) and 26 at the limit of 0.5 s. Meanwhile the
    // kernel corrects just the phase, and the initial error is not mistaken for drift.
    if (state.frequency_hold_left < 0)
        state.frequency_hold_left =
            FREQUENCY_HOLD_BASE + int(std::labs(kernel.offset) >> FREQUENCY_HOLD_SHIFT);
    if (state.frequency_hold_left != 0) {
        kernel.status |= STA_FREQHOLD;
        --state.frequency_hold_left;
    }
    const std::uint8_t leap = peer.last_status & NTP_LEAP_MASK;
    if (leap == NTP_LEAP_INSERT)
        kernel.status |= STA_INS;
    else if (leap == NTP_LEAP_DELETE)
        kernel.status |= STA_DEL;
    // A smaller constant makes the kernel loop react faster. Exponent 5 gives 1, and an offset
    // larger than the clock's jitter lowers it to 0. During the fast initial polls the difference
    // is negative and is raised to 0.
    kernel.constant = state.poll_exponent - 4;
    if (state.offset_jitter_ratio > 1)
        --kernel.constant;
    kernel.constant = std::max(kernel.constant, 0L);
    if (adjtimex(&kernel) < 0)
        fatal_errno_text("adjtimex");
    state.freq_drift_ppm = long(double(kernel.freq) / KERNEL_FREQUENCY_UNIT);
    if (state.verbosity >= 2)
        report_info("update from:%s offset:%+f delay:%f jitter:%f clock drift:%+.3fppm tc:%d",
                    peer.dotted.c_str(), offset, peer.last_delay, state.clock_jitter,
                    double(kernel.freq) / KERNEL_FREQUENCY_UNIT, int(kernel.constant));
}

void take_reference_from(ntp_state& state, const ntp_peer& peer) {
    state.reference_time = state.now_time;
    state.leap = peer.last_status & NTP_LEAP_MASK;
    state.root_dispersion = peer.last_root_dispersion +
                            NTP_FREQUENCY_TOLERANCE * (state.now_time - peer.last_reply_time);
    state.refid = peer.last_refid;
}

// False when the datapoint was not used; true when the kernel was told.
bool update_clock(ntp_state& state, ntp_peer& peer) {
    const double offset = peer.peer_offset;
    // The chosen peer need not be the one that has just replied, so its latest sample may be no
    // newer than the one that last drove the clock.
    if (peer.last_reply_time <= state.last_clock_update_time) {
        if (state.verbosity >= 3)
            report_info("update from %s: same or older datapoint, not using it",
                        peer.dotted.c_str());
        return false;
    }
    double kernel_offset = offset;
    if (std::fabs(offset) > STEP_THRESHOLD) {
        step_clock(state, offset);
        // With -q the clock is now set and the job done. The exit comes before the script call, so
        // the "step" action does not run in this case.
        if (state.options & OPT_QUIT)
            std::exit(EXIT_SUCCESS);
        become_unsynchronised(state);
        run_script(state, "step", offset);
        state.clock_state = CLOCK_SYNCED;
        state.last_clock_offset = 0;
        // The step has applied the whole offset: the loop must not apply
        // it a second time.
        kernel_offset = 0;
    } else {
        // The ratio is taken against the jitter before this offset is mixed in. It later decides
        // on the loop constant and on whether polling slows down or speeds up.
        state.offset_jitter_ratio = std::fabs(offset) / state.clock_jitter;
        const double jitter = state.clock_jitter;
        const double change = offset - state.last_clock_offset;
        // An average of squares, three quarters old and one quarter new. With jitter 0.002 and a
        // change of 0.01 the result is about 0.0053. The floor of 0.002 keeps the division above
        // from ever meeting zero.
        state.clock_jitter = std::max(
            ntp_fast_square_root(jitter * jitter + (change * change - jitter * jitter) / 4),
            NTP_PRECISION);
        // The first offset within the threshold is only remembered, so that the next has something
        // to be compared with. With -q it is proof enough that the clock is right to within a
        // second, and the program ends with success.
        if (state.clock_state == CLOCK_UNSET) {
            if (state.options & OPT_QUIT)
                std::exit(EXIT_SUCCESS);
            state.last_clock_offset = offset;
            state.last_clock_update_time = peer.last_reply_time;
            state.clock_state = CLOCK_FIRST_SEEN;
            return false;
        }
        state.clock_state = CLOCK_SYNCED;
        state.last_clock_offset = offset;
        state.last_clock_update_time = peer.last_reply_time;
        // The clock stands one stratum below the peer it follows. After a step or a loss of peers
        // the stratum is 16, so the next ordinary update always passes here and the script learns
        // of the recovery.
        if (state.stratum != peer.last_stratum + 1) {
            state.stratum = static_cast<std::uint8_t>(peer.last_stratum + 1);
            run_script(state, "stratum", offset);
        }
    }
    take_reference_from(state, peer);
    discipline_kernel_clock(state, peer, kernel_offset);
    return true;
}

// Reads one datagram without waiting; false when none was there. The real
// size is kept, so that an oversized datagram is seen as such.
bool receive_datagram(int fd, received_datagram& datagram, bool with_local) {
    while (true) {
        const socklen_t length = IPV6_ADDRESS_SIZE;
        ssize_t got;
        if (with_local) {
            // MSG_TRUNC makes the call return the real length of the datagram even when only the
            // first 72 bytes fit. The size may therefore exceed the buffer, and it must be checked
            // before the bytes are used.
            got = receive_with_local_address(fd, datagram.bytes, sizeof datagram.bytes,
                                             MSG_DONTWAIT | MSG_TRUNC, datagram.sender.get(),
                                             datagram.local.get(), length);
        } else {
            socklen_t sender_length = length;
            got = recvfrom(fd, datagram.bytes, sizeof datagram.bytes, MSG_DONTWAIT | MSG_TRUNC,
                           datagram.sender.get(), &sender_length);
        }
        if (got >= 0) {
            datagram.size = std::size_t(got);
            datagram.sender.length =
                datagram.sender.family() == AF_INET ? IPV4_ADDRESS_SIZE : IPV6_ADDRESS_SIZE;
            return true;
        }
        // An interrupted call is simply repeated. For other failures errno is left for the caller,
        // which tells an empty socket from a real error by it.
        if (errno != EINTR)
            return false;
    }
}

// The message of a datagram whose size is one of the three, else none after
// the report.
std::optional<ntp_header> message_of(const received_datagram& datagram, std::size_t wanted_size) {
    // A wanted size of 0 accepts each of the three sizes; otherwise only the size that fits the
    // peer's key will do. Either way a size that passes is at most 72, which keeps the span below
    // inside the buffer.
    const bool size_ok =
        wanted_size ? datagram.size == wanted_size : is_ntp_message_size(datagram.size);
    if (!size_ok) {
        report_error("malformed packet received from %s: size %u",
                     numeric_text(datagram.sender).c_str(), unsigned(datagram.size));
        return std::nullopt;
    }
    byte_reader reader(std::span(datagram.bytes, datagram.size));
    return reader.record<ntp_header>();
}

bool digest_matches(const ntp_key& key, const received_datagram& datagram) {
    byte_reader reader(std::span(datagram.bytes, datagram.size));
    const auto header = reader.bytes(NTP_MESSAGE_SIZE);
    reader.skip(NTP_KEY_ID_SIZE);
    // What remains after the header and the key id is the digest, 16 or 20 bytes. Its length is
    // compared with the computed one first, so that the comparison of the bytes does not run past
    // either of them.
    const auto received = reader.bytes(reader.remaining());
    std::uint8_t digest[NTP_LONGEST_DIGEST];
    const std::size_t size = ntp_digest(key, header, digest);
    return reader.ok() && received.size() == size && same_secret(received.data(), digest, size);
}

bool same_stamp(const ntp_timestamp& a, const ntp_timestamp& b) {
    return std::uint32_t(a.seconds) == std::uint32_t(b.seconds) &&
           std::uint32_t(a.fraction) == std::uint32_t(b.fraction);
}

void record_sample(ntp_state& state, ntp_peer& peer, const ntp_header& reply, double offset,
                   double delay) {
    peer.last_status = reply.status;
    peer.last_stratum = reply.stratum;
    peer.last_refid = reply.refid;
    peer.last_root_delay = ntp_short_seconds(reply.root_delay);
    peer.last_root_dispersion = ntp_short_seconds(reply.root_dispersion);
    peer.last_reply_time = state.now_time;
    peer.last_delay = delay;
    // After a spell without replies the filter starts again at slot 0; otherwise the new sample
    // overwrites the oldest of the eight.
    peer.sample_index = peer.reach ? std::uint8_t((peer.sample_index + 1) % NTP_FILTER_SIZE) : 0;
    ntp_sample& sample = peer.samples[peer.sample_index];
    sample.offset = offset;
    sample.receive_time = state.now_time;
    // The server states its precision as a power of two: -9 means 1/512 s, so the sample starts
    // with about 0.00195 + 0.002 seconds of dispersion.
    sample.dispersion = std::ldexp(1.0, reply.precision) + NTP_PRECISION;
    // Copying the first offset to the other slots keeps zeros or stale values out of the mean, so
    // the jitter starts at its floor. The dispersions of those slots are not touched and still
    // hold back a new peer.
    if (!peer.reach) {
        for (ntp_sample& other : peer.samples)
            other.offset = offset;
    }
    // Must come after the two tests of reach above, which rely on its value before this reply.
    peer.reach |= 1;
}

// Picks the peer to follow and lets the outcome set the pace of polling.
void select_and_discipline(ntp_state& state, ntp_peer& peer, double offset) {
    const ntp_selection_context context{state.now_time, state.poll_exponent, state.verbosity};
    ntp_peer* chosen = select_ntp_peer(state.peers, state.selected_peer, context);
    // When nothing qualifies, the previous choice is remembered, so that it can be preferred again
    // once it returns among the survivors.
    if (chosen)
        state.selected_peer = chosen;
    if (!chosen) {
        if (state.poll_exponent < NTP_BIG_POLL_EXPONENT)
            adjust_poll(state, POLL_ADJUST_STEP);
    } else if (!(state.options & OPT_WATCH_ONLY) && update_clock(state, *chosen)) {
        if (state.offset_jitter_ratio <= 4) {
            adjust_poll(state, POLL_ADJUST_STEP);
        } else {
            if (state.verbosity >= 3)
                report_info("want smaller interval: offset/jitter = %u",
                            unsigned(state.offset_jitter_ratio));
            // An offset more than four times the jitter asks for closer tracking. At exponent 5
            // each such update counts -10, so from a score of 0 the fifth would shorten the
            // interval, if it were not already the shortest; at exponent 6 it takes four.
            adjust_poll(state, -2 * state.poll_exponent);
        }
    }
    double interval = poll_interval(state, UINT32_MAX);
    // The peer's own offset decides this, whatever peer was chosen. Callers that reject a reply
    // pass 0 and so keep the ordinary interval. The schedule is set last, since a step may have
    // moved now_time in the meantime.
    if (std::fabs(offset) >= STEP_THRESHOLD)
        interval = std::min(interval, LARGE_OFFSET_INTERVAL);
    set_next_poll(state, peer, interval);
}

void take_reply(ntp_state& state, ntp_peer& peer, const ntp_header& reply) {
    // Leap bits 11, stratum 0 and stratum 16 or more all mean that the server has no time to
    // offer. The reach bit is not set for such a reply, so a server that stays in this state fades
    // out as if it were silent.
    if ((reply.status & NTP_LEAP_MASK) == NTP_LEAP_UNSYNCHRONISED || reply.stratum == 0 ||
        reply.stratum >= NTP_UNSYNCHRONISED_STRATUM) {
        report_info(UNSYNCHRONISED_LINE, peer.dotted.c_str());
        select_and_discipline(state, peer, 0);
        return;
    }
    // t1 and t4 come from our clock, t2 and t3 from the server's. Example: the server is 0.5 s
    // ahead, each way takes 0.010 and the answer 0.001. With t1 = 100 that makes t2 = 100.510, t3
    // = 100.511 and t4 = 100.021, so the delay is 0.021 - 0.001 = 0.020 and the offset (0.510 +
    // 0.490) / 2 = 0.5.
    const double t1 = peer.query_time;
    const double t2 = ntp_time_of(reply.receive, state.now_time);
    const double t3 = ntp_time_of(reply.transmit, state.now_time);
    const double t4 = state.now_time;
    const double delay = (t4 - t1) - (t3 - t2);
    const double previous_raw_delay = peer.last_raw_delay;
    // Stored before the spike test, even for a reply that is then ignored, so that a lasting rise
    // is soon accepted. After 0.02 a delay of 0.1 is ignored, being above 0.08; the next 0.1 is
    // compared with 0.4 and passes. Delays up to 1/8192 s never count as spikes.
    peer.last_raw_delay = std::max(delay, 0.0);
    if (peer.reach && delay > DELAY_SPIKE_FACTOR * previous_raw_delay && delay > SMALLEST_DELAY) {
        report_info("reply from %s: delay %f is too high, ignoring", peer.dotted.c_str(), delay);
        select_and_discipline(state, peer, 0);
        return;
    }
    const double offset = ((t2 - t1) + (t3 - t4)) / 2;
    record_sample(state, peer, reply, offset, delay);
    if (state.verbosity >= 1 || (state.options & OPT_WATCH_ONLY))
        report_info("reply from %s: offset:%+f delay:%f status:0x%02x strat:%d refid:0x%08x "
                    "rootdelay:%f reach:0x%02x",
                    peer.dotted.c_str(), offset, delay, peer.last_status, peer.last_stratum,
                    peer.last_refid, peer.last_root_delay, peer.reach);
    filter_peer_samples(peer, state.now_time);
    select_and_discipline(state, peer, offset);
}

// One reply on the peer's query socket. Only a reply from the peer's own
// address that gives back our query's random stamp counts: anything else
// may be a stranger's attempt to move the clock.
void receive_reply(ntp_state& state, ntp_peer& peer) {
    received_datagram datagram;
    if (!receive_datagram(peer.fd.get(), datagram, false)) {
        // A refused connection only means that nothing listens at the peer at the moment. The
        // query then runs into its timeout like other unanswered ones.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED)
            fatal_errno("recv(%s) error", peer.dotted.c_str());
        return;
    }
    // The checks that return early leave the socket open, so the genuine reply can still arrive
    // until the deadline.
    if (!same_address(datagram.sender, *peer.address))
        return;
    const auto reply = message_of(datagram, peer.key ? peer.key->message_size : 0);
    if (!reply)
        return;
    if (peer.key && !digest_matches(*peer.key, datagram)) {
        report_error("invalid cryptographic hash received from %s", peer.dotted.c_str());
        return;
    }
    if (!same_stamp(reply->origin, peer.query_stamp))
        return;
    // Closing the socket ends the query: a second copy of the reply finds no receiver, and
    // next_poll_time is free to mean the next query again.
    peer.fd.reset();
    // The first accepted reply replaces the 10 second alarm by one of 50 seconds, time enough to
    // collect the samples that a selection needs. When it runs out, SIGALRM ends the program.
    if ((state.options & OPT_QUIT) && !state.first_reply_seen)
        alarm(QUIT_AFTER_REPLY_SECONDS);
    state.first_reply_seen = true;
    take_reply(state, peer, *reply);
}

// ---- Serving. -----------------------------------------------------------

void open_listen_socket(ntp_state& state) {
    state.listen_fd = unique_fd(bound_socket_or_die(nullptr, NTP_PORT, SOCK_DGRAM));
    if (state.interface && bind_socket_to_interface(state.listen_fd.get(), state.interface) != 0)
        fatal_exit();
    // Makes the kernel report to which local address a query was sent. serve_query answers from
    // that address, as a client of a host with several addresses expects.
    enable_packet_info(state.listen_fd.get());
    set_socket_option(state.listen_fd.get(), IPPROTO_IP, IP_TOS, NTP_TYPE_OF_SERVICE);
}

ntp_header reply_to(const ntp_state& state, const ntp_header& query) {
    ntp_header reply{};
    const std::uint8_t mode = query.status & NTP_MODE_MASK;
    const std::uint8_t leap = state.stratum >= NTP_UNSYNCHRONISED_STRATUM
                                  ? std::uint8_t(NTP_LEAP_UNSYNCHRONISED)
                                  : state.leap;
    // The version is echoed and the mode answered: client gets server, symmetric active gets
    // passive. A query with status 0x23 is answered with 0x24, or with 0xe4 while the clock is
    // unsynchronised.
    reply.status = static_cast<std::uint8_t>(
        leap | (query.status & NTP_VERSION_MASK) |
        (mode == NTP_MODE_CLIENT ? NTP_MODE_SERVER : NTP_MODE_SYMMETRIC_PASSIVE));
    reply.stratum = state.stratum;
    reply.poll_exponent = static_cast<std::uint8_t>(state.poll_exponent);
    reply.precision = SERVER_PRECISION;
    reply.root_delay = ntp_short_field(state.root_delay);
    reply.root_dispersion = ntp_short_field(state.root_dispersion);
    reply.refid = state.refid;
    reply.reference = ntp_timestamp_of(state.reference_time);
    reply.origin = query.transmit;
    // The receive time is the one read after the wait, while the transmit time is read here as
    // late as possible. The client subtracts the difference, so our processing does not count as
    // network delay.
    reply.receive = ntp_timestamp_of(state.now_time);
    reply.transmit = ntp_timestamp_of(ntp_current_time());
    return reply;
}

void serve_query(ntp_state& state) {
    received_datagram datagram;
    if (!receive_datagram(state.listen_fd.get(), datagram, true)) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            fatal_errno_text("recv");
        return;
    }
    const auto query = message_of(datagram, 0);
    if (!query)
        return;
    const std::uint8_t mode = query->status & NTP_MODE_MASK;
    // Server and passive messages are themselves answers. Not replying to them keeps two servers
    // from answering each other without end.
    if (mode != NTP_MODE_CLIENT && mode != NTP_MODE_SYMMETRIC_ACTIVE)
        return;
    // Without peers the server is its own reference, so the reference time is always the present.
    if (state.peers.empty())
        state.reference_time = state.now_time;
    const ntp_header reply = reply_to(state, *query);
    std::uint8_t out[NTP_LARGEST_MESSAGE_SIZE] = {};
    std::memcpy(out, &reply, sizeof reply);
    // The answer is as long as the query, 48, 68 or 72 bytes, which message_of has already checked
    // against the size of the buffer. Bytes after the header stay zero.
    const ssize_t sent =
        send_from_address(state.listen_fd.get(), out, datagram.size, MSG_DONTWAIT,
                          datagram.sender.get(), datagram.local.get(), datagram.sender.length);
    if (sent != ssize_t(datagram.size))
        report_errno_text("send failed");
}

// ---- The main loop. -----------------------------------------------------

void resolve_due_peers(ntp_state& state) {
    for (const auto& peer : state.peers) {
        // A peer that resolves here keeps its due time, so poll_due_peers queries it at the start
        // of the next pass.
        if (!peer->address && peer->next_poll_time <= state.now_time)
            resolve_peer(state, *peer);
    }
}

void notice_lost_peers(ntp_state& state) {
    // Without peers the server is its own reference and stays so.
    if (state.stratum == NTP_UNSYNCHRONISED_STRATUM || state.peers.empty())
        return;
    for (const auto& peer : state.peers) {
        if (peer->reach)
            return;
    }
    // This sets stratum 16, which the test at the top looks for, so the "unsync" action runs once
    // for each loss and not on each pass.
    become_unsynchronised(state);
    run_script(state, "unsync", 0);
}

// Waits for the sockets until the earliest peer is due; the signals that
// end the program are let in only here.
void wait_for_sockets(ntp_state& state, const sigset_t& wait_mask) {
    std::vector<pollfd> watched;
    std::vector<ntp_peer*> owners;
    if (state.listen_fd) {
        watched.push_back({state.listen_fd.get(), POLLIN, 0});
        owners.push_back(nullptr);
    }
    // Caps the wait at 4096 seconds, also for a server without peers. Unresolved peers count in
    // the loop too, with the time of their next lookup.
    double earliest = state.now_time + double(1u << NTP_MAX_POLL_EXPONENT);
    for (const auto& peer : state.peers) {
        earliest = std::min(earliest, peer->next_poll_time);
        if (peer->fd) {
            watched.push_back({peer->fd.get(), POLLIN, 0});
            owners.push_back(peer.get());
        }
    }
    const double wait = std::max(earliest - state.now_time, 0.0);
    if (state.verbosity >= 2)
        report_error("poll:%us sockets:%u interval:%us", unsigned(std::ceil(wait)),
                     unsigned(watched.size()), 1u << state.poll_exponent);
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(wait);
    timeout.tv_nsec = static_cast<long>((wait - std::floor(wait)) * 1e9);
    // ppoll swaps the signal mask and starts waiting in one step. A signal that arrived earlier
    // stays blocked until this moment and then ends the wait at once, so it can't slip in between
    // the check and the wait.
    const int ready = ppoll(watched.data(), watched.size(), &timeout, &wait_mask);
    if (ending_signal)
        end_on_signal(ending_signal);
    // Read again after a timeout too, since the rest of the pass and the next poll_due_peers judge
    // by it what is due.
    state.now_time = ntp_current_time();
    if (ready <= 0)
        return;
    for (std::size_t i = 0; i < watched.size(); ++i) {
        // POLLERR must be handled as well: the receive call fetches the pending error and clears
        // it. Ignored, it would make ppoll return at once again and again.
        if (!(watched[i].revents & (POLLIN | POLLERR)))
            continue;
        // A null owner marks the listening socket. The fd is tested again because an earlier reply
        // in this same loop may have stepped the clock, which closes the sockets of the other
        // waiting peers.
        if (!owners[i])
            serve_query(state);
        else if (owners[i]->fd)
            receive_reply(state, *owners[i]);
    }
}

[[noreturn]] void run_ntpd(ntp_state& state, const sigset_t& wait_mask) {
    state.initial_polls = INITIAL_POLLS_PER_PEER * unsigned(state.peers.size());
    state.now_time = ntp_current_time();
    state.last_script_time = state.now_time;
    while (true) {
        // Replies may raise the exponent during the initial phase, so it is put back to 0 on each
        // pass, for a query every second or two, until poll_due_peers has used up the budget.
        if (state.initial_polls > 0)
            state.poll_exponent = 0;
        poll_due_peers(state);
        wait_for_sockets(state, wait_mask);
        if (state.now_time - state.last_script_time >= SCRIPT_PERIOD)
            run_script(state, "periodic", state.last_clock_offset);
        resolve_due_peers(state);
        notice_lost_peers(state);
    }
}

sigset_t install_signal_handling() {
    constexpr std::uint32_t ENDING = 1u << SIGINT | 1u << SIGTERM | 1u << SIGALRM;
    // The signals are blocked before their handler is installed, and only ppoll lets them in, so
    // the code outside the wait is never interrupted half way through an update.
    const sigset_t wait_mask = block_signals_until_waiting(ENDING);
    install_handler_for_mask_no_restart(ENDING, note_ending_signal);
    std::signal(SIGPIPE, SIG_IGN);
    // With SIGCHLD ignored the kernel reaps finished scripts by itself, so nothing here has to
    // wait for them.
    std::signal(SIGCHLD, SIG_IGN);
    return wait_mask;
}

} // namespace

int ntpd_entry(int, char** argv) {
    if (geteuid() != 0)
        fatal_error_text("you must be root");
    // Seeds only the random part of the poll intervals; the stamps in the queries come from
    // random_bytes_or_die.
    srandom(unsigned(getpid()));
    ntp_state state;
    state.now_time = ntp_current_time();
    const char* keys_path = nullptr;
    option_list peer_texts;
    // The pointers follow the order in which OPTIONS lists the options with a value, k, p, S and
    // I, with the count of -d last. The string and this call must change together.
    state.options = parse_options(argv, OPTIONS, &keys_path, &peer_texts, &state.script,
                                  &state.interface, &state.verbosity);
    // Opened before going to the background, while a failure can still be shown on the terminal.
    if (state.options & OPT_LISTEN)
        open_listen_socket(state);
    if ((state.options & OPT_NICE) && setpriority(PRIO_PROCESS, 0, HIGH_PRIORITY) != 0)
        report_errno_text("setpriority");
    if (!(state.options & OPT_FOREGROUND)) {
        become_daemon(DAEMON_DEVNULL_STDIO);
        message_destination &= std::uint8_t(~MESSAGE_TO_STDERR);
        write_run_pidfile("ntpd");
    }
    // Keys come before peers, because a peer looks up its key when it is added and keeps a pointer
    // to it.
    if (keys_path)
        state.keys = read_ntp_keys(keys_path);
    for (const char* text : peer_texts)
        add_peer_option(state, text);
    if (peer_texts.empty())
        read_config_peers(state);
    if (state.peers.empty()) {
        if (!(state.options & OPT_LISTEN))
            show_usage_and_exit();
        // With -l alone the machine's own clock is the reference and is served as stratum 1. The
        // usage text is shown when there is neither a peer nor a client to serve.
        state.stratum = SERVER_STRATUM_WITHOUT_PEERS;
    }
    const sigset_t wait_mask = install_signal_handling();
    // Started only after the handler is in place. If no usable reply comes within 10 seconds,
    // SIGALRM ends the program through end_on_signal.
    if (state.options & OPT_QUIT)
        alarm(QUIT_WITHOUT_REPLY_SECONDS);
    run_ntpd(state, wait_mask);
}
