// nc: copy between standard input and output and a TCP or UDP connection
// that it opens or waits for, or run a program on that connection.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"

KORVANE_COMMAND("nc", nc_entry, usr_bin, drop,
                "[-nuvzl] [-k] [-p PORT] [-s ADDR] [-w SEC] [-i SEC] [-o FILE] [HOST [PORT]]"
                " [-e PROG [ARGS]...]\n"
                "\n"
                "Copy standard input to a TCP or UDP connection and the connection to\n"
                "standard output, or run PROG on it\n"
                "\n"
                "\t-n\tNumeric addresses only, no name lookup in messages\n"
                "\t-p PORT\tLocal port\n"
                "\t-s ADDR\tLocal address\n"
                "\t-u\tUDP instead of TCP\n"
                "\t-v\tVerbose; given twice, also the byte counts at the end\n"
                "\t-w SEC\tGive up connecting, accepting or waiting for traffic after SEC\n"
                "\t-l\tListen for one connection; given twice, keep listening\n"
                "\t-k\tKeep listening (as -l given twice)\n"
                "\t-i SEC\tWait SEC before starting and between lines sent (1 to 65535)\n"
                "\t-o FILE\tHex dump of the traffic into FILE\n"
                "\t-z\tOnly check that the port answers, send no data\n"
                "\t-e PROG\tRun PROG with ARGS on the connection (ends the options;\n"
                "\t\t-le, -lke and the like too); with -l twice, one PROG per connection");

namespace {

constexpr const char* OPTIONS = "^np:s:uvw:+lki:o:z\0?2:vv:ll";
enum : std::uint32_t {
    OPT_NUMERIC = option_bit(OPTIONS, 'n'),
    OPT_LOCAL_PORT = option_bit(OPTIONS, 'p'),
    OPT_LOCAL_ADDRESS = option_bit(OPTIONS, 's'),
    OPT_UDP = option_bit(OPTIONS, 'u'),
    OPT_WAIT = option_bit(OPTIONS, 'w'),
    OPT_KEEP = option_bit(OPTIONS, 'k'),
    OPT_INTERVAL = option_bit(OPTIONS, 'i'),
    OPT_DUMP = option_bit(OPTIONS, 'o'),
    OPT_ZERO_IO = option_bit(OPTIONS, 'z'),
};

constexpr int NETWORK_FD = 3;
constexpr int DUMP_FD = 4;
// Bulk copying wants large reads: fewer calls for each byte moved.
constexpr std::size_t BUFFER_SIZE = 64 * 1024;
constexpr int MAX_WRITE_ROUNDS = 8200;
constexpr std::uint16_t UDP_PROBE_PORT = 31337;
constexpr int UDP_PROBE_SECONDS = 5;

// Set by the handlers; the code that a signal interrupts acts on them.
volatile sig_atomic_t pending_end_signal = 0;
volatile sig_atomic_t wait_expired = 0;

void record_end_signal(int signal_number) {
    pending_end_signal = signal_number;
}
void record_alarm(int) {
    wait_expired = 1;
}

struct nc_state {
    unsigned options = 0;
    int verbosity = 0;
    int wait_seconds = 0;
    int interval_seconds = 0;
    char** program = nullptr;
    unsigned long long received = 0;
    unsigned long long sent = 0;
    bool network_refused = false;
    address_record local;
    address_record remote;
    std::uint64_t dump_offset[2] = {};
    // The copy's buffers, sized when it starts.
    std::vector<char> stdin_buffer;
    std::vector<char> network_buffer;
};

void print_counts(const nc_state& state) {
    if (state.verbosity > 1)
        std::fprintf(stderr, "sent %llu, rcvd %llu\n", state.sent, state.received);
}

// A recorded SIGINT, SIGQUIT or SIGTERM ends the process by that signal.
void act_on_signals(const nc_state& state) {
    if (!pending_end_signal)
        return;
    print_counts(state);
    write_text_stderr("punt!\n");
    reraise_fatal_signal(pending_end_signal);
}

// After a blocking call failed with EINTR: the signal that caused it.
void after_interruption(const nc_state& state) {
    act_on_signals(state);
    if (wait_expired)
        fatal_error_text("timeout");
}

void arm_wait(const nc_state& state) {
    wait_expired = 0;
    if (state.wait_seconds)
        alarm(static_cast<unsigned>(state.wait_seconds));
}

void disarm_wait() {
    alarm(0);
}

void sleep_seconds(const nc_state& state, int seconds) {
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        act_on_signals(state);
}

std::string address_text(const sockaddr* address, unsigned flags) {
    return format_socket_address(address, flags | ADDRESS_NUMERIC_HOST).value_or("?");
}

std::string remote_name(const nc_state& state, const sockaddr* address, unsigned flags = 0) {
    if (state.options & OPT_NUMERIC)
        return address_text(address, flags);
    return format_socket_address(address, flags).value_or("?");
}

// "-e" as a word, or a cluster of "nuvlkz" ending in 'e', ends the options:
// the words after it are the program and its arguments, and argv ends there.
std::vector<char*> split_program(char** argv) {
    std::vector<char*> program;
    for (char** word = argv + 1; *word; ++word) {
        char* text = *word;
        const std::size_t length = std::strlen(text);
        if (text[0] != '-' || length < 2 || text[length - 1] != 'e' ||
            std::strspn(text + 1, "nuvlkz") != length - 2)
            continue;
        for (char** rest = word + 1; *rest; ++rest)
            program.push_back(*rest);
        if (program.empty())
            show_usage_and_exit();
        program.push_back(nullptr);
        if (length == 2)
            *word = nullptr;
        else {
            text[length - 1] = '\0';
            word[1] = nullptr;
        }
        break;
    }
    return program;
}

std::uint16_t local_port(const char* text, const char* protocol) {
    if (!text)
        return 0;
    errno = 0;
    const std::uint16_t port = port_of_service(text, protocol, 0);
    if (port == 0 && std::strcmp(text, "0") != 0)
        fatal_error("bad local port '%s'", text);
    return port;
}

// The bound socket on NETWORK_FD.
void open_socket(nc_state& state, const char* local_address, std::uint16_t port) {
    const int type = state.options & OPT_UDP ? SOCK_DGRAM : SOCK_STREAM;
    int fd;
    if (local_address) {
        state.local = resolve_address(local_address, port, RESOLVE_DIE_ON_ERROR);
        fd = socket(state.local->family(), type, 0);
        if (fd < 0)
            fatal_errno_text("socket");
    } else {
        const int family = state.remote ? state.remote->family() : AF_INET;
        fd = socket_for_family_or_die(state.local, family, type);
        set_socket_address_port(state.local->get(), htons(port));
    }
    relocate_fd(fd, NETWORK_FD);
    enable_address_reuse(NETWORK_FD);
    if (state.options & OPT_UDP)
        enable_packet_info(NETWORK_FD);
    if (bind(NETWORK_FD, state.local->get(), state.local->length) != 0)
        fatal_errno_text("bind");
}

void report_ip_options(int fd) {
    unsigned char options[40];
    socklen_t length = sizeof options;
    if (getsockopt(fd, IPPROTO_IP, IP_OPTIONS, options, &length) != 0 || length == 0)
        return;
    std::string text;
    char hex[4];
    for (socklen_t i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x ", options[i]);
        text += hex;
    }
    std::fprintf(stderr, "IP options: %s\n", text.c_str());
}

[[noreturn]] void run_program(const nc_state& state) {
    dup2_or_die(NETWORK_FD, STDIN_FILENO);
    dup2_or_die(NETWORK_FD, STDOUT_FILENO);
    if (NETWORK_FD > STDERR_FILENO)
        close(NETWORK_FD);
    exec_argv_or_die(state.program);
}

// A peer that the given remote address does not allow: another host, or
// another port when a port other than 0 was given.
bool is_wrong_peer(const nc_state& state, const socket_address_record& peer) {
    if (!state.remote)
        return false;
    const sockaddr* want = state.remote->get();
    if (want->sa_family != peer.family())
        return true;
    if (want->sa_family == AF_INET) {
        const auto& a = state.remote->address.ipv4;
        const auto& b = peer.address.ipv4;
        return a.sin_addr.s_addr != b.sin_addr.s_addr || (a.sin_port && a.sin_port != b.sin_port);
    }
    const auto& a = state.remote->address.ipv6;
    const auto& b = peer.address.ipv6;
    return std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) != 0 ||
           (a.sin6_port && a.sin6_port != b.sin6_port);
}

void announce_connection(const nc_state& state, int fd, const socket_address_record& peer) {
    if (!state.verbosity)
        return;
    report_ip_options(fd);
    socket_address_record local;
    socklen_t length = sizeof local.address;
    getsockname(fd, local.get(), &length);
    std::fprintf(stderr, "connect to %s from %s (%s)\n", address_text(local.get(), 0).c_str(),
                 remote_name(state, peer.get()).c_str(), address_text(peer.get(), 0).c_str());
}

void start_listening(const nc_state& state) {
    if (listen(NETWORK_FD, 1) != 0)
        fatal_errno_text("listen");
    if (!state.verbosity)
        return;
    socket_address_record bound;
    socklen_t length = sizeof bound.address;
    getsockname(NETWORK_FD, bound.get(), &length);
    std::fprintf(stderr, "listening on %s ...\n", address_text(bound.get(), 0).c_str());
}

// UDP: the first datagram names the peer; it stays queued for the copy.
void await_datagram(nc_state& state) {
    socket_address_record peer;
    socklen_t length = sizeof peer.address;
    char first;
    arm_wait(state);
    while (recvfrom(NETWORK_FD, &first, sizeof first, MSG_PEEK, peer.get(), &length) < 0) {
        if (errno != EINTR)
            fatal_errno_text("recvfrom");
        after_interruption(state);
    }
    disarm_wait();
    peer.length = length;
    if (!state.remote && connect(NETWORK_FD, peer.get(), length) != 0)
        fatal_errno_text("connect");
    announce_connection(state, NETWORK_FD, peer);
}

// The next connection from a peer that the given remote address allows.
int accept_allowed_peer(nc_state& state, socket_address_record& peer) {
    for (;;) {
        arm_wait(state);
        socklen_t length = sizeof peer.address;
        const int connection = accept(NETWORK_FD, peer.get(), &length);
        if (connection < 0) {
            if (errno != EINTR)
                fatal_errno_text("accept");
            after_interruption(state);
            continue;
        }
        disarm_wait();
        peer.length = length;
        if (!is_wrong_peer(state, peer))
            return connection;
        if (state.verbosity)
            report_error("connect from wrong ip/port %s ignored",
                         address_text(peer.get(), 0).c_str());
        close(connection);
    }
}

// Keeping on listening with a program: each connection gets a child of its
// own, and the listener waits for the next.
[[noreturn]] void serve_each_connection(nc_state& state) {
    std::signal(SIGCHLD, SIG_IGN);
    for (;;) {
        socket_address_record peer;
        const int connection = accept_allowed_peer(state, peer);
        const pid_t child = fork();
        if (child == 0) {
            relocate_fd(connection, NETWORK_FD);
            announce_connection(state, NETWORK_FD, peer);
            run_program(state);
        }
        if (child < 0)
            report_errno_text("fork");
        close(connection);
    }
}

// Waits for the peer; its connection (or the UDP socket connected to it)
// is left on NETWORK_FD, or the program runs on it.
void listen_for_peer(nc_state& state, bool keep_listening) {
    if (state.options & OPT_UDP) {
        await_datagram(state);
    } else {
        start_listening(state);
        if (keep_listening && state.program)
            serve_each_connection(state);
        socket_address_record peer;
        relocate_fd(accept_allowed_peer(state, peer), NETWORK_FD);
        announce_connection(state, NETWORK_FD, peer);
    }
    if (state.program)
        run_program(state);
}

// The result of a one-byte write on the connected UDP socket.
bool udp_write_byte() {
    return write(NETWORK_FD, "X", 1) == 1;
}

// -z over UDP: a first byte draws an ICMP refusal when nothing listens,
// which the second write reports.
bool probe_udp(nc_state& state) {
    if (!udp_write_byte())
        fatal_errno_text("udptest first write");
    if (state.wait_seconds)
        sleep_seconds(state, state.wait_seconds);
    else {
        // A round trip to the same host gives the refusal time to come back.
        socket_address_record probe = *state.remote;
        set_socket_address_port(probe.get(), htons(UDP_PROBE_PORT));
        const int fd = socket(probe.family(), SOCK_STREAM, 0);
        if (fd >= 0) {
            wait_expired = 0;
            alarm(UDP_PROBE_SECONDS);
            connect(fd, probe.get(), probe.length);
            alarm(0);
            wait_expired = 0;
            act_on_signals(state);
            close(fd);
        }
    }
    return udp_write_byte();
}

// Returns false, after the messages that -v asks for, when the port does not answer.
bool connect_to_peer(nc_state& state) {
    if (!state.remote)
        show_usage_and_exit();
    arm_wait(state);
    int result;
    while ((result = connect(NETWORK_FD, state.remote->get(), state.remote->length)) != 0 &&
           errno == EINTR)
        after_interruption(state);
    disarm_wait();
    bool open = result == 0;
    if (open && (state.options & (OPT_ZERO_IO | OPT_UDP)) == (OPT_ZERO_IO | OPT_UDP))
        open = probe_udp(state);
    const std::string host = remote_name(state, state.remote->get(), ADDRESS_WITHOUT_PORT);
    const std::string numeric = address_text(state.remote->get(), ADDRESS_WITHOUT_PORT);
    if (!open) {
        if (state.verbosity > 1 || (state.verbosity && errno != ECONNREFUSED))
            report_errno("%s (%s)", host.c_str(), numeric.c_str());
        return false;
    }
    if (state.verbosity)
        std::fprintf(stderr, "%s (%s) open\n", host.c_str(), numeric.c_str());
    return true;
}

// One line of the dump: direction, offset, 16 bytes as hex and as text.
void dump_chunk(nc_state& state, bool received, const char* data, std::size_t length) {
    std::uint64_t& offset = state.dump_offset[received ? 1 : 0];
    while (length) {
        const std::size_t count = length < 16 ? length : 16;
        char line[100];
        int at = std::snprintf(line, sizeof line, "%c %8.8x ", received ? '<' : '>',
                               static_cast<unsigned>(offset));
        for (std::size_t i = 0; i < 16; ++i) {
            if (i < count)
                at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%02x ",
                                    static_cast<unsigned char>(data[i]));
            else
                at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "   ");
        }
        line[at++] = '#';
        line[at++] = ' ';
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned char c = static_cast<unsigned char>(data[i]);
            line[at++] = c >= 32 && c <= 126 ? static_cast<char>(c) : '.';
        }
        line[at++] = '\n';
        write_all(DUMP_FD, line, static_cast<std::size_t>(at));
        offset += count;
        data += count;
        length -= count;
    }
}

// Writes as much of the pending bytes as goes; false after too many rounds.
bool write_pending(nc_state& state, int fd, const char*& data, std::size_t& length, bool received,
                   int& rounds) {
    while (length) {
        if (++rounds > MAX_WRITE_ROUNDS) {
            if (state.verbosity)
                report_error_text("too many output retries");
            return false;
        }
        const ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) {
                act_on_signals(state);
                continue;
            }
            if (errno == EAGAIN)
                return true;
            length = 0;
            if (!received)
                state.network_refused = true;
            return true;
        }
        if (state.options & OPT_DUMP)
            dump_chunk(state, received, data, static_cast<std::size_t>(written));
        if (received)
            state.received += static_cast<unsigned long long>(written);
        else
            state.sent += static_cast<unsigned long long>(written);
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Bytes read from one side and not yet written to the other.
struct pending_output {
    const char* data = nullptr;
    std::size_t length = 0;
};

struct copy_state {
    bool reading_stdin = true;
    bool reading_network = true;
    int idle_timeouts = 0;
    pending_output to_network;
    pending_output to_stdout;
};

// The idle limit of -w in milliseconds, kept below 2^31, or -1 for none.
int idle_timeout_ms(const nc_state& state) {
    if (!state.wait_seconds)
        return -1;
    return state.wait_seconds >= 2147483 ? 2147483000 : state.wait_seconds * 1000;
}

enum wait_result { WAIT_READY, WAIT_AGAIN, WAIT_IDLE, WAIT_FAILED };

struct ready_inputs {
    bool stdin_ready = false;
    bool network_ready = false;
};

// Which inputs to read now. Pending output is written before its side is
// read again. With one input left, nothing pending and no idle limit, that
// input's read does the waiting and no poll is needed.
wait_result wait_for_input(nc_state& state, copy_state& copy, int timeout, ready_inputs& ready) {
    const bool want_stdin = copy.reading_stdin && !copy.to_network.length;
    const bool want_network = copy.reading_network && !copy.to_stdout.length;
    const bool pending = copy.to_network.length || copy.to_stdout.length;
    if (!pending && timeout < 0 && want_stdin != want_network) {
        ready = {want_stdin, want_network};
        return WAIT_READY;
    }
    pollfd fds[2] = {{want_stdin ? STDIN_FILENO : -1, POLLIN, 0},
                     {want_network ? NETWORK_FD : -1, POLLIN, 0}};
    const int count = poll(fds, 2, pending ? 0 : timeout);
    if (count < 0) {
        if (errno == EINTR) {
            act_on_signals(state);
            return WAIT_AGAIN;
        }
        if (state.verbosity)
            report_errno_text("poll");
        return WAIT_FAILED;
    }
    if (count == 0 && !pending) {
        if (++copy.idle_timeouts < 2)
            return WAIT_AGAIN;
        if (state.verbosity > 1)
            write_text_stderr("net timeout\n");
        return WAIT_IDLE;
    }
    ready = {fds[0].revents != 0, fds[1].revents != 0};
    return WAIT_READY;
}

// A read that a recorded signal interrupted is acted on and tried again.
ssize_t read_input(const nc_state& state, int fd, char* buffer) {
    for (;;) {
        const ssize_t got = read(fd, buffer, BUFFER_SIZE);
        if (got >= 0 || errno != EINTR)
            return got;
        act_on_signals(state);
    }
}

void read_network(nc_state& state, copy_state& copy) {
    const ssize_t got = read_input(state, NETWORK_FD, state.network_buffer.data());
    if (got <= 0) {
        if (got < 0 && state.verbosity > 1)
            report_errno_text("net read");
        copy.reading_network = false;
        return;
    }
    copy.to_stdout = {state.network_buffer.data(), static_cast<std::size_t>(got)};
}

void read_stdin(nc_state& state, copy_state& copy) {
    const ssize_t got = read_input(state, STDIN_FILENO, state.stdin_buffer.data());
    if (got <= 0) {
        copy.reading_stdin = false;
        shutdown(NETWORK_FD, SHUT_WR);
        return;
    }
    copy.idle_timeouts = 0;
    copy.to_network = {state.stdin_buffer.data(), static_cast<std::size_t>(got)};
}

// Writes what is pending both ways; with -i only one line goes to the
// network, followed by the interval. False after too many rounds.
bool write_output(nc_state& state, copy_state& copy) {
    int rounds = 0;
    pending_output& out = copy.to_stdout;
    if (!write_pending(state, STDOUT_FILENO, out.data, out.length, true, rounds))
        return false;
    pending_output& net = copy.to_network;
    if (!net.length || !state.interval_seconds)
        return write_pending(state, NETWORK_FD, net.data, net.length, false, rounds);
    const void* newline = std::memchr(net.data, '\n', net.length);
    std::size_t line =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - net.data + 1)
                : net.length;
    const std::size_t rest = net.length - line;
    if (!write_pending(state, NETWORK_FD, net.data, line, false, rounds))
        return false;
    net.length = rest + line;
    sleep_seconds(state, state.interval_seconds);
    return true;
}

int copy_loop(nc_state& state) {
    if (state.interval_seconds)
        sleep_seconds(state, state.interval_seconds);
    state.stdin_buffer.resize(BUFFER_SIZE);
    state.network_buffer.resize(BUFFER_SIZE);
    const int timeout = idle_timeout_ms(state);
    copy_state copy;
    int status = EXIT_SUCCESS;
    // After the network's end standard input is still sent, until it ends or
    // the peer takes no more.
    while (copy.reading_network || copy.reading_stdin || copy.to_network.length) {
        if (state.network_refused)
            copy.reading_stdin = false;
        ready_inputs ready;
        const wait_result waited = wait_for_input(state, copy, timeout, ready);
        if (waited == WAIT_FAILED) {
            close(NETWORK_FD);
            return EXIT_FAILURE;
        }
        if (waited == WAIT_IDLE)
            break;
        if (waited == WAIT_AGAIN)
            continue;
        if (ready.network_ready)
            read_network(state, copy);
        if (ready.stdin_ready)
            read_stdin(state, copy);
        if (!write_output(state, copy)) {
            status = EXIT_FAILURE;
            break;
        }
    }
    close(NETWORK_FD);
    print_counts(state);
    return status;
}

void install_signals() {
    install_handler_for_mask_no_restart(1u << SIGINT | 1u << SIGQUIT | 1u << SIGTERM,
                                        record_end_signal);
    install_interrupting_handler(SIGALRM, record_alarm);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGURG, SIG_IGN);
}

// The option arguments that only the start needs.
struct nc_arguments {
    const char* local_port = nullptr;
    const char* local_address = nullptr;
    const char* dump_path = nullptr;
    int listen_count = 0;
};

int parse_interval(const char* text) {
    char* end;
    errno = 0;
    const long seconds = std::strtol(text, &end, 10);
    if (errno || end == text || *end || seconds < 1 || seconds > 65535)
        fatal_error("invalid number '%s'", text);
    return static_cast<int>(seconds);
}

nc_arguments parse_arguments(nc_state& state, char** argv) {
    nc_arguments arguments;
    const char* interval_text = nullptr;
    state.options = parse_options(argv, OPTIONS, &arguments.local_port, &arguments.local_address,
                                  &state.wait_seconds, &interval_text, &arguments.dump_path,
                                  &state.verbosity, &arguments.listen_count);
    if (state.options & OPT_INTERVAL)
        state.interval_seconds = parse_interval(interval_text);
    if (state.options & OPT_KEEP)
        arguments.listen_count = 2;
    return arguments;
}

void resolve_remote(nc_state& state, const char* host, const char* port_text,
                    const char* protocol) {
    state.remote = resolve_address(host, 0, RESOLVE_DIE_ON_ERROR);
    if (!port_text)
        return;
    const std::uint16_t port = port_of_service(port_text, protocol, 0);
    if (port == 0 && std::strcmp(port_text, "0") != 0)
        fatal_error("bad port '%s'", port_text);
    set_socket_address_port(state.remote->get(), htons(port));
}

} // namespace

int nc_entry(int, char** argv) {
    nc_state state;
    install_signals();
    std::vector<char*> program = split_program(argv);
    if (!program.empty())
        state.program = program.data();
    const nc_arguments arguments = parse_arguments(state, argv);
    argv += optind;
    const char* protocol = state.options & OPT_UDP ? "udp" : "tcp";
    if (argv[0])
        resolve_remote(state, argv[0], argv[1], protocol);
    open_socket(state, arguments.local_address, local_port(arguments.local_port, protocol));
    if (state.program) {
        close(STDIN_FILENO);
        state.options &= ~OPT_DUMP;
    } else if (arguments.dump_path) {
        relocate_fd(open_path_mode_or_die(arguments.dump_path, O_WRONLY | O_CREAT | O_TRUNC, 0666)
                        .release(),
                    DUMP_FD);
    }

    if (arguments.listen_count)
        listen_for_peer(state, arguments.listen_count > 1);
    else if (!connect_to_peer(state))
        return EXIT_FAILURE;
    else if (state.options & OPT_ZERO_IO)
        return EXIT_SUCCESS;
    else if (state.program)
        run_program(state);
    return copy_loop(state);
}
