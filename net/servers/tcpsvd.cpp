// tcpsvd and udpsvd: run a program for every TCP connection, or for the
// first datagram of every UDP peer, with the connection on its standard
// input and output, under limits on concurrent programs.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/terminal/terminal.h"

KORVANE_COMMAND("tcpsvd", tcpsvd_entry, usr_bin, drop,
                "[-hpEv] [-c N] [-C N[:MSG]] [-b N] [-u USER[:GROUP]] [-l NAME] IP PORT PROG"
                " [ARGS]...\n"
                "\n"
                "Listen on the TCP address IP PORT and run PROG with ARGS for each\n"
                "connection, the connection as its standard input and output\n"
                "\n"
                "\t-c N\tAt most N programs at once (default 30)\n"
                "\t-C N[:MSG]\tAt most N programs for one client address; a client\n"
                "\t\tover the limit is sent MSG and closed\n"
                "\t-b N\tBacklog of the listening socket (default 20)\n"
                "\t-u USER[:GROUP]\tRun as USER (and GROUP) once the socket is bound\n"
                "\t-h\tLook up the host names of both ends\n"
                "\t-p\tThe same as -h\n"
                "\t-l NAME\tThe local host name for -h\n"
                "\t-E\tSet no environment variables for PROG\n"
                "\t-v\tVerbose\n"
                "\t-i, -x, -t\tAccepted with an argument, and ignored\n"
                "\n"
                "IP is an address, or empty or 0 for every address. PROG gets PROTO=TCP,\n"
                "TCPLOCALADDR and TCPREMOTEADDR (address:port); with -h TCPLOCALHOST and\n"
                "TCPREMOTEHOST; with -C TCPCONCURRENCY, its client's programs; and, for a\n"
                "connection that the firewall redirected, TCPORIGDSTADDR");
KORVANE_COMMAND("udpsvd", tcpsvd_entry, usr_bin, drop,
                "[-hpEv] [-c N] [-u USER[:GROUP]] [-l NAME] IP PORT PROG [ARGS]...\n"
                "\n"
                "Wait for datagrams on the UDP address IP PORT and run PROG with ARGS for\n"
                "the first datagram of each peer, a socket connected to that peer as its\n"
                "standard input and output\n"
                "\n"
                "\t-c N\tAt most N programs at once (default 30)\n"
                "\t-u USER[:GROUP]\tRun as USER (and GROUP) once the socket is bound\n"
                "\t-h\tLook up the host names of both ends\n"
                "\t-p\tThe same as -h\n"
                "\t-l NAME\tThe local host name for -h\n"
                "\t-E\tSet no environment variables for PROG\n"
                "\t-v\tVerbose\n"
                "\t-C, -b, -i, -x, -t\tAccepted with an argument, and ignored\n"
                "\n"
                "IP is an address, or empty or 0 for every address. PROG gets PROTO=UDP,\n"
                "UDPLOCALADDR and UDPREMOTEADDR (address:port), and with -h UDPLOCALHOST\n"
                "and UDPREMOTEHOST");

namespace {

constexpr const char* SVD_OPTIONS = "^+c:+C:i:x:u:l:Eb:+hpt:v\0-3:i--i:ph:vv";
enum : std::uint32_t {
    OPT_MAX_CHILDREN = option_bit(SVD_OPTIONS, 'c'),
    OPT_PER_HOST = option_bit(SVD_OPTIONS, 'C'),
    OPT_USER = option_bit(SVD_OPTIONS, 'u'),
    OPT_LOCAL_NAME = option_bit(SVD_OPTIONS, 'l'),
    OPT_NO_ENVIRONMENT = option_bit(SVD_OPTIONS, 'E'),
    OPT_HOST_NAMES = option_bit(SVD_OPTIONS, 'h'),
};

// The kernel's option for the destination of a connection before a
// redirecting firewall rule.
constexpr int ORIGINAL_DESTINATION_OPTION = 80;

// The termination signals: each is logged and then ends the server by itself.
constexpr std::uint32_t TERMINATION_SIGNALS =
    1u << SIGHUP | 1u << SIGINT | 1u << SIGQUIT | 1u << SIGABRT | 1u << SIGUSR1 | 1u << SIGUSR2 |
    1u << SIGALRM | 1u << SIGTERM | 1u << SIGXCPU | 1u << SIGXFSZ | 1u << SIGVTALRM;

volatile sig_atomic_t child_exited = 0;
volatile sig_atomic_t termination_signal = 0;

void note_child_exit(int) {
    child_exited = 1;
}
void note_termination(int signal_number) {
    termination_signal = signal_number;
}

struct perhost_entry {
    std::string address; // empty: free
    pid_t pid = 0;
};

struct svd_state {
    bool tcp = true;
    const char* proto = "TCP";
    int verbose = 0;
    unsigned max_children = 30;
    unsigned max_per_host = 0;
    unsigned running = 0;
    const char* refusal = nullptr;
    std::vector<perhost_entry> perhost;
    // The mask to wait with: ours without the signals we handle.
    sigset_t wait_mask;
    socket_address_record listen_address;
    int listen_fd = -1;
};

void report_status(const svd_state& state) {
    if (state.verbose && state.max_children > 1)
        report_info("status %u/%u", state.running, state.max_children);
}

void reap_children(svd_state& state) {
    child_exited = 0;
    int status;
    pid_t pid;
    bool any = false;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        any = true;
        for (perhost_entry& entry : state.perhost) {
            if (entry.pid == pid) {
                entry = perhost_entry{};
                break;
            }
        }
        if (state.running)
            --state.running;
        if (state.verbose) {
            if (WIFEXITED(status))
                report_info("end %d exit %d", pid, WEXITSTATUS(status));
            else if (WIFSIGNALED(status))
                report_info("end %d signal %d", pid, WTERMSIG(status));
            else
                report_info("end %d ?exit 0", pid);
        }
    }
    if (any)
        report_status(state);
}

// Acts on what the handlers recorded.
void handle_signals(svd_state& state) {
    if (const int number = termination_signal) {
        if (state.verbose)
            report_info("got signal %u, exit", number);
        reraise_fatal_signal(number);
    }
    if (child_exited)
        reap_children(state);
}

// Waits until the listening socket is readable, acting on signals as they
// come; they are only let in while waiting.
void wait_for_client(svd_state& state) {
    for (;;) {
        handle_signals(state);
        if (state.running >= state.max_children) {
            sigsuspend(&state.wait_mask);
            continue;
        }
        pollfd ready{state.listen_fd, POLLIN, 0};
        if (ppoll(&ready, 1, nullptr, &state.wait_mask) > 0)
            return;
    }
}

// The number of programs for this client with the new one; it takes a
// free entry when that is within the limit.
unsigned add_perhost(svd_state& state, const std::string& address, perhost_entry*& slot) {
    unsigned count = 1;
    perhost_entry* free_entry = nullptr;
    for (perhost_entry& entry : state.perhost) {
        if (entry.address.empty())
            free_entry = free_entry ? free_entry : &entry;
        else if (entry.address == address)
            ++count;
    }
    slot = nullptr;
    if (count <= state.max_per_host && free_entry) {
        free_entry->address = address;
        slot = free_entry;
    }
    return count;
}

std::string address_text(const socket_address_record& address, unsigned flags) {
    return format_socket_address(address.get(), flags).value_or("?");
}

host_address host_of(const socket_address_record& record) {
    host_address host;
    host.family = record.family();
    if (host.family == AF_INET6)
        std::memcpy(host.bytes, &record.address.ipv6.sin6_addr, 16);
    else
        std::memcpy(host.bytes, &record.address.ipv4.sin_addr, 4);
    return host;
}

void set_proto_env(const svd_state& state, const char* name, const std::string& value) {
    setenv_or_die((std::string(state.proto) + name).c_str(), value.c_str());
}

// In the child: describe the connection and become the program.
[[noreturn]] void run_program(svd_state& state, std::uint32_t options, const char* local_name,
                              const socket_address_record& local,
                              const socket_address_record& remote, unsigned concurrency,
                              char** program) {
    const std::string local_text = address_text(local, ADDRESS_NUMERIC_HOST);
    const std::string remote_text = address_text(remote, ADDRESS_NUMERIC_HOST);
    std::string local_host, remote_host;
    if (options & OPT_HOST_NAMES) {
        const std::string remote_numeric =
            address_text(remote, ADDRESS_NUMERIC_HOST | ADDRESS_WITHOUT_PORT);
        if (auto name = lookup_address_name(host_of(remote))) {
            remote_host = *name;
        } else {
            report_error("can't look up hostname for %s", remote_numeric.c_str());
            remote_host = remote_numeric;
        }
        if (local_name) {
            local_host = local_name;
        } else if (auto name = lookup_address_name(host_of(local))) {
            local_host = *name;
        } else {
            fatal_error("can't look up hostname for %s",
                        address_text(local, ADDRESS_NUMERIC_HOST | ADDRESS_WITHOUT_PORT).c_str());
        }
    }
    if (state.verbose) {
        if (state.max_per_host)
            report_info("concurrency %s %u/%u",
                        address_text(remote, ADDRESS_NUMERIC_HOST | ADDRESS_WITHOUT_PORT).c_str(),
                        concurrency, state.max_per_host);
        if (options & OPT_HOST_NAMES)
            report_info("start %u %s-%s (%s-%s)", unsigned(getpid()), local_text.c_str(),
                        remote_text.c_str(), local_host.c_str(), remote_host.c_str());
        else
            report_info("start %u %s-%s", unsigned(getpid()), local_text.c_str(),
                        remote_text.c_str());
    }
    if (!(options & OPT_NO_ENVIRONMENT)) {
        setenv_or_die("PROTO", state.proto);
        set_proto_env(state, "LOCALADDR", local_text);
        set_proto_env(state, "REMOTEADDR", remote_text);
        if (options & OPT_HOST_NAMES) {
            set_proto_env(state, "LOCALHOST", local_host);
            set_proto_env(state, "REMOTEHOST", remote_host);
        }
        if (state.max_per_host)
            setenv_or_die("TCPCONCURRENCY", std::to_string(concurrency).c_str());
        if (state.tcp) {
            socket_address_record original;
            socklen_t length = sizeof(original.address);
            if (getsockopt(STDIN_FILENO, SOL_IP, ORIGINAL_DESTINATION_OPTION, original.get(),
                           &length) == 0 &&
                length >= IPV4_ADDRESS_SIZE && original.family() == AF_INET) {
                original.length = length;
                setenv_or_die("TCPORIGDSTADDR",
                              address_text(original, ADDRESS_NUMERIC_HOST).c_str());
            }
        }
    }
    dup2_or_die(STDIN_FILENO, STDOUT_FILENO);
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    exec_argv_or_die(program);
}

// -u USER[:GROUP]: only the named group stays, the supplementary groups
// of root included.
void drop_to_user(const char* spec) {
    owner_ids ids{};
    parse_owner_pair_or_die(ids, spec);
    if (setgroups(1, &ids.gid) != 0)
        fatal_errno_text("setgroups");
    setgid_or_die(ids.gid);
    setuid_or_die(ids.uid);
}

int open_listening_socket(svd_state& state, int backlog) {
    int fd = socket_or_die(state.listen_address.family(), state.tcp ? SOCK_STREAM : SOCK_DGRAM, 0)
                 .release();
    enable_address_reuse(fd);
    bind_or_die(fd, state.listen_address.get(), state.listen_address.length);
    if (state.tcp) {
        listen_or_die(fd, backlog);
        set_nonblocking(fd);
    } else {
        enable_packet_info(fd);
    }
    set_close_on_exec(fd);
    return fd;
}

// Takes the next client onto descriptor 0; false when there was none after all.
bool take_client(svd_state& state, socket_address_record& local, socket_address_record& remote) {
    remote = socket_address_record{};
    local = state.listen_address;
    socklen_t length = sizeof(remote.address);
    if (state.tcp) {
        const int fd = accept(state.listen_fd, remote.get(), &length);
        if (fd < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                report_errno_text("accept");
            return false;
        }
        remote.length = length;
        relocate_fd(fd, STDIN_FILENO);
        length = sizeof(local.address);
        if (getsockname(STDIN_FILENO, local.get(), &length) == 0)
            local.length = length;
        return true;
    }
    char byte;
    const ssize_t got = receive_with_local_address(
        state.listen_fd, &byte, 1, MSG_PEEK, remote.get(), local.get(), sizeof(remote.address));
    if (got < 0) {
        if (errno != EINTR)
            report_errno_text("recv");
        return false;
    }
    remote.length = remote.family() == AF_INET6 ? IPV6_ADDRESS_SIZE : IPV4_ADDRESS_SIZE;
    return true;
}

// UDP: a fresh socket takes over listening, and descriptor 0 keeps this
// peer, connected so that the program can read and write.
bool hand_over_datagram_socket(svd_state& state, const socket_address_record& remote) {
    relocate_fd(state.listen_fd, STDIN_FILENO);
    state.listen_fd = open_listening_socket(state, 0);
    if (connect(STDIN_FILENO, remote.get(), remote.length) != 0) {
        report_errno_text("connect");
        return false;
    }
    return true;
}

void parse_per_host(svd_state& state, const char* text) {
    char* end;
    errno = 0;
    const unsigned long limit = std::strtoul(text, &end, 10);
    if (end == text || errno || limit > unsigned(std::numeric_limits<int>::max()))
        show_usage_and_exit();
    if (*end == ':')
        state.refusal = end + 1;
    else if (*end)
        show_usage_and_exit();
    state.max_per_host = unsigned(limit);
}

// The option arguments that the start needs.
struct svd_arguments {
    std::uint32_t options = 0;
    const char* user = nullptr;
    const char* local_name = nullptr;
    int backlog = 20;
};

svd_arguments parse_arguments(svd_state& state, char** argv) {
    svd_arguments arguments;
    int max_children = 30;
    const char *per_host = nullptr, *unused = nullptr;
    arguments.options = parse_options(argv, SVD_OPTIONS, &max_children, &per_host, &unused, &unused,
                                      &arguments.user, &arguments.local_name, &arguments.backlog,
                                      &unused, &state.verbose);
    state.max_children = unsigned(max_children);
    if (arguments.options & OPT_PER_HOST)
        parse_per_host(state, per_host);
    if (state.max_per_host > state.max_children)
        state.max_per_host = state.max_children;
    if (!state.tcp)
        state.max_per_host = 0;
    return arguments;
}

void install_signals(svd_state& state) {
    state.wait_mask = block_signals_until_waiting(TERMINATION_SIGNALS | 1u << SIGCHLD);
    install_interrupting_handler(SIGCHLD, note_child_exit);
    install_handler_for_mask_no_restart(TERMINATION_SIGNALS, note_termination);
    std::signal(SIGPIPE, SIG_IGN);
}

// An empty IP or "0" is every address.
void bind_listener(svd_state& state, const char* host, const char* port_text, int backlog) {
    if (!*host || std::strcmp(host, "0") == 0)
        host = "0.0.0.0";
    const std::uint16_t port = port_of_service(port_text, state.tcp ? "tcp" : "udp", 0);
    if (!port && std::strcmp(port_text, "0") != 0)
        fatal_error("bad port spec '%s'", port_text);
    address_record bound = resolve_address(host, port, RESOLVE_DIE_ON_ERROR);
    set_socket_address_port(bound->get(), htons(port));
    state.listen_address = *bound;
    state.listen_fd = open_listening_socket(state, backlog);
}

void announce_listening(const svd_state& state, std::uint32_t options) {
    if (!state.verbose)
        return;
    const std::string text = address_text(state.listen_address, ADDRESS_NUMERIC_HOST);
    if (options & OPT_USER)
        report_info("listening on %s, starting, uid %u, gid %u", text.c_str(), unsigned(getuid()),
                    unsigned(getgid()));
    else
        report_info("listening on %s, starting", text.c_str());
}

// Counts the client against its per-host limit: false, after the refusal
// message, when it is over it.
bool admit_client(svd_state& state, const socket_address_record& remote, unsigned& concurrency,
                  perhost_entry*& slot) {
    const std::string client = address_text(remote, ADDRESS_NUMERIC_HOST | ADDRESS_WITHOUT_PORT);
    concurrency = add_perhost(state, client, slot);
    if (slot)
        return true;
    if (state.refusal) {
        set_nonblocking(STDIN_FILENO);
        (void)!write(STDIN_FILENO, state.refusal, std::strlen(state.refusal));
    }
    if (state.verbose)
        report_info("concurrency %s %u/%u", client.c_str(), concurrency, state.max_per_host);
    return false;
}

// Waits for the next client and starts its program.
void serve_next_client(svd_state& state, const svd_arguments& arguments, char** program) {
    close(STDIN_FILENO);
    wait_for_client(state);
    socket_address_record local, remote;
    if (!take_client(state, local, remote))
        return;
    unsigned concurrency = 0;
    perhost_entry* slot = nullptr;
    if (state.max_per_host && !admit_client(state, remote, concurrency, slot))
        return;
    if (!state.tcp && !hand_over_datagram_socket(state, remote))
        return;
    const pid_t pid = fork();
    if (pid < 0) {
        report_errno_text("fork");
        if (slot)
            *slot = perhost_entry{};
        return;
    }
    if (pid == 0) {
        close(state.listen_fd);
        run_program(state, arguments.options, arguments.local_name, local, remote, concurrency,
                    program);
    }
    ++state.running;
    if (slot)
        slot->pid = pid;
    report_status(state);
}

} // namespace

int tcpsvd_entry(int, char** argv) {
    svd_state state;
    state.tcp = current_applet_name[0] == 't';
    state.proto = state.tcp ? "TCP" : "UDP";
    const svd_arguments arguments = parse_arguments(state, argv);
    argv += optind;

    ensure_standard_fds_open();
    install_signals(state);
    if (state.max_per_host)
        state.perhost.resize(state.max_children);
    bind_listener(state, argv[0], argv[1], arguments.backlog);
    if (arguments.options & OPT_USER)
        drop_to_user(arguments.user);
    announce_listening(state, arguments.options);
    for (;;)
        serve_next_client(state, arguments, argv + 2);
}
