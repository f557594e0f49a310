// telnetd: runs a login program on a pseudo-terminal for each Telnet
// connection and relays between the two, with the little of the protocol a
// session without line mode needs. One process serves every session.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <netinet/in.h>
#include <poll.h>
#include <span>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/login_records.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/socket_address.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"
#include "net/telnet/telnet_protocol.h"

KORVANE_COMMAND("telnetd", telnetd_entry, usr_sbin, drop,
                "[OPTIONS]\n"
                "\n"
                "Handle incoming telnet connections\n"
                "\n"
                "\t-l PROG\tLogin program to run (default /bin/login)\n"
                "\t-f FILE\tIssue file shown before it (default /etc/issue.net)\n"
                "\t-K\tClose the connection as soon as the login program exits\n"
                "\t-p PORT\tPort to listen on (default 23)\n"
                "\t-b ADDR\tAddress to bind\n"
                "\t-F\tStay in the foreground\n"
                "\t-i\tServe the one connection on standard input and output (inetd)\n"
                "\t-w SEC\tTake over the listening socket on standard input (inetd wait),\n"
                "\t\tand exit after SEC seconds without sessions (implies -F)\n"
                "\t-S\tLog to syslog (the default unless -F, or with -i)");

namespace {

constexpr const char* TELNETD_OPTIONS = "^f:l:Kip:b:FSw:+\0wF:i--w:w--i";
enum : std::uint32_t {
    OPT_CLOSE_ON_EXIT = option_bit(TELNETD_OPTIONS, 'K'),
    OPT_INETD = option_bit(TELNETD_OPTIONS, 'i'),
    OPT_PORT = option_bit(TELNETD_OPTIONS, 'p'),
    OPT_FOREGROUND = option_bit(TELNETD_OPTIONS, 'F'),
    OPT_SYSLOG = option_bit(TELNETD_OPTIONS, 'S'),
    OPT_WAIT = option_bit(TELNETD_OPTIONS, 'w'),
};

// What every connection is told first: DO ECHO, DO NAWS, WILL ECHO, WILL
// SUPPRESS-GO-AHEAD.
constexpr std::uint8_t NEGOTIATION[] = {
    TELNET_IAC, TELNET_DO,   TELNET_OPTION_ECHO, TELNET_IAC, TELNET_DO,   TELNET_OPTION_NAWS,
    TELNET_IAC, TELNET_WILL, TELNET_OPTION_ECHO, TELNET_IAC, TELNET_WILL, TELNET_OPTION_SGA,
};

constexpr std::size_t QUEUE_SIZE = 2020;
constexpr int PTY_EIO_RETRIES = 10;

// Bytes waiting to go one way, kept contiguous from start to end.
struct byte_queue {
    std::uint8_t bytes[QUEUE_SIZE];
    std::size_t start = 0;
    std::size_t end = 0;

    std::size_t count() const { return end - start; }
    bool empty() const { return start == end; }
    std::span<const std::uint8_t> data() const { return {bytes + start, count()}; }
    void consume(std::size_t length) {
        start += length;
        if (start == end)
            start = end = 0;
    }
    // The free space at the end, after moving what is queued to the front.
    std::span<std::uint8_t> room() {
        if (start) {
            std::memmove(bytes, bytes + start, count());
            end -= start;
            start = 0;
        }
        return {bytes + end, QUEUE_SIZE - end};
    }
};

struct telnet_session {
    pid_t shell_pid = 0;
    int sock_read = -1;
    int sock_write = -1;
    int pty = -1;
    byte_queue to_pty;
    byte_queue to_net;
    // Protocol bytes for the client that go out before to_net, unescaped:
    // an answer to AYT, or the second half of an FF pair cut by a short
    // write.
    std::uint8_t raw[2] = {};
    std::size_t raw_length = 0;
    // The last byte written to the terminal was a CR.
    bool after_cr = false;
    // to_pty begins with a command whose rest is still to come.
    bool incomplete = false;
};

struct telnetd_state {
    std::uint32_t options = 0;
    const char* login_program = "/bin/login";
    const char* issue_file = "/etc/issue.net";
    std::list<telnet_session> sessions;
};

std::string peer_host(int socket) {
    socket_address_record peer;
    socklen_t length = sizeof peer.address;
    if (getpeername(socket, peer.get(), &length) != 0)
        return {};
    return format_socket_address(peer.get(), ADDRESS_NUMERIC_HOST | ADDRESS_WITHOUT_PORT)
        .value_or("");
}

[[noreturn]] void run_login_program(const telnetd_state& state, int slave, const char* tty_name,
                                    int socket) {
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    unblock_signal(SIGCHLD);
    const std::string host = peer_host(socket);
    write_new_login_record(getpid(), LOGIN_PROCESS, tty_name, "LOGIN", host.c_str());
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd <= 2; ++fd)
        dup2(slave, fd);
    if (slave > 2)
        close(slave);
    tcsetpgrp(STDIN_FILENO, getpid());
    struct termios settings;
    tcgetattr(STDIN_FILENO, &settings);
    settings.c_lflag |= ECHO;
    settings.c_oflag |= ONLCR | XTABS;
    settings.c_iflag |= ICRNL;
    settings.c_iflag &= ~IXOFF;
    set_stdin_termios(settings);
    print_issue_file(state.issue_file, tty_name);
    std::fflush(stdout);
    char* const argv[] = {const_cast<char*>(state.login_program), nullptr};
    execv(argv[0], argv);
    _exit(EXIT_FAILURE);
}

// A session for the connection, or false (reported) when none could be
// made; the caller then closes the connection.
bool make_telnet_session(telnetd_state& state, int socket) {
    char tty_name[PTY_NAME_SIZE];
    const int pty = open_pty_master(tty_name);
    if (pty < 0)
        return false;
    set_nonblocking(pty);
    set_close_on_exec(pty);
    // The slave stays open in the parent until the child holds it, so that
    // the master never sees the terminal hang up before the session starts.
    const int slave = open(tty_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        report_errno("can't open '%s'", tty_name);
        close(pty);
        return false;
    }
    set_socket_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_nonblocking(socket);
    const int sock_write = socket == STDIN_FILENO ? STDOUT_FILENO : socket;
    if (sock_write != socket)
        set_nonblocking(sock_write);
    write_retry(sock_write, NEGOTIATION, sizeof NEGOTIATION);

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        run_login_program(state, slave, tty_name, socket);
    close(slave);
    if (pid < 0) {
        report_errno_text("fork");
        close(pty);
        return false;
    }
    telnet_session& session = state.sessions.emplace_front();
    session.shell_pid = pid;
    session.sock_read = socket;
    session.sock_write = sock_write;
    session.pty = pty;
    return true;
}

// Ends the session; under -i the program ends with it.
void free_telnet_session(telnetd_state& state, std::list<telnet_session>::iterator session) {
    if (session->shell_pid > 0)
        mark_login_record_dead(session->shell_pid);
    if (state.options & OPT_INETD)
        std::exit(EXIT_SUCCESS);
    close(session->pty);
    close(session->sock_read);
    state.sessions.erase(session);
}

void reap_telnet_children(telnetd_state& state) {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (telnet_session& session : state.sessions) {
            if (session.shell_pid == pid) {
                session.shell_pid = -1;
                mark_login_record_dead(pid);
            }
        }
    }
}

bool is_hard_error(ssize_t result) {
    return result < 0 && errno != EAGAIN && errno != EINTR;
}

// Writes what the client sent to the terminal, acting on the commands in
// it. False when the terminal is gone.
bool write_to_pty(telnet_session& session) {
    while (!session.to_pty.empty()) {
        const auto data = session.to_pty.data();
        const client_input_step step = next_client_input(data, session.after_cr);
        switch (step.kind) {
        case client_input_kind::INCOMPLETE: session.incomplete = true; return true;
        case client_input_kind::TEXT:
        case client_input_kind::BYTE_FF: {
            const bool escaped = step.kind == client_input_kind::BYTE_FF;
            const ssize_t written =
                write(session.pty, data.data() + escaped, escaped ? 1 : step.length);
            if (written <= 0)
                return !is_hard_error(written);
            const std::size_t taken = escaped ? 2 : static_cast<std::size_t>(written);
            session.after_cr = !escaped && data[taken - 1] == '\r';
            session.to_pty.consume(taken);
            if (!escaped && taken < step.length)
                return true;
            continue;
        }
        case client_input_kind::ARE_YOU_THERE:
            if (session.to_net.empty() && !session.raw_length) {
                session.raw[0] = TELNET_IAC;
                session.raw[1] = TELNET_NOP;
                session.raw_length = 2;
            }
            break;
        case client_input_kind::WINDOW_SIZE: {
            winsize size{};
            size.ws_col = step.columns;
            size.ws_row = step.rows;
            ioctl(session.pty, TIOCSWINSZ, &size);
            break;
        }
        case client_input_kind::SKIP: break;
        }
        session.after_cr = false;
        session.to_pty.consume(step.length);
    }
    return true;
}

// Sends the terminal's output with every FF doubled. False when the
// connection failed.
bool write_to_net(telnet_session& session) {
    if (session.raw_length) {
        const ssize_t written = write(session.sock_write, session.raw, session.raw_length);
        if (written <= 0)
            return !is_hard_error(written);
        session.raw_length -= static_cast<std::size_t>(written);
        std::memmove(session.raw, session.raw + written, session.raw_length);
        if (session.raw_length)
            return true;
    }
    const auto data = session.to_net.data();
    if (data.empty())
        return true;
    std::uint8_t escaped[2 * QUEUE_SIZE];
    std::size_t length = 0;
    for (const std::uint8_t byte : data) {
        escaped[length++] = byte;
        if (byte == TELNET_IAC)
            escaped[length++] = TELNET_IAC;
    }
    const ssize_t written = write(session.sock_write, escaped, length);
    if (written <= 0)
        return !is_hard_error(written);
    // The source bytes whose escaped form went out whole; an FF pair cut in
    // two leaves its second half owed.
    std::size_t sent = 0;
    std::size_t taken = 0;
    while (sent < static_cast<std::size_t>(written)) {
        const bool doubled = data[taken] == TELNET_IAC;
        sent += 1 + doubled;
        ++taken;
        if (sent > static_cast<std::size_t>(written)) {
            session.raw[0] = TELNET_IAC;
            session.raw_length = 1;
        }
    }
    session.to_net.consume(taken);
    return true;
}

// Whether the last queued byte for the terminal is text rather than part
// of a command.
bool ends_in_text(const telnet_session& session) {
    auto data = session.to_pty.data();
    bool after_cr = session.after_cr;
    for (;;) {
        const client_input_step step = next_client_input(data, after_cr);
        if (step.kind == client_input_kind::INCOMPLETE)
            return false;
        if (step.length == data.size())
            return step.kind == client_input_kind::TEXT;
        after_cr = step.kind == client_input_kind::TEXT && data[step.length - 1] == '\r';
        data = data.subspan(step.length);
    }
}

bool read_from_net(telnet_session& session) {
    const auto room = session.to_pty.room();
    const ssize_t got = read(session.sock_read, room.data(), room.size());
    if (got <= 0)
        return got < 0 && !is_hard_error(got);
    session.to_pty.end += static_cast<std::size_t>(got);
    // A NUL ending a chunk is padding, dropped, unless it is part of a
    // command still to be completed.
    if (room[static_cast<std::size_t>(got) - 1] == '\0' && ends_in_text(session))
        --session.to_pty.end;
    session.incomplete = false;
    return true;
}

bool read_from_pty(telnet_session& session) {
    const auto room = session.to_net.room();
    for (int attempt = 0;; ++attempt) {
        const ssize_t got = read(session.pty, room.data(), room.size());
        if (got > 0) {
            session.to_net.end += static_cast<std::size_t>(got);
            return true;
        }
        if (got < 0 && errno == EIO && attempt < PTY_EIO_RETRIES) {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
            continue;
        }
        return got < 0 && !is_hard_error(got);
    }
}

void watch(std::vector<pollfd>& fds, int fd, short events) {
    fds.push_back({fd, events, 0});
}

void accept_connection(telnetd_state& state, int listener) {
    const int socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            report_errno_text("accept");
            // The connection stays queued; give the descriptors time to free.
            const timespec pause{0, 100000000};
            nanosleep(&pause, nullptr);
        }
        return;
    }
    if (!make_telnet_session(state, socket))
        close(socket);
}

[[noreturn]] void serve(telnetd_state& state, int listener, int idle_seconds) {
    sigset_t poll_mask;
    sigprocmask(SIG_BLOCK, nullptr, &poll_mask);
    sigdelset(&poll_mask, SIGCHLD);
    std::vector<pollfd> fds;
    for (;;) {
        if (last_signal_received == SIGCHLD) {
            last_signal_received = 0;
            reap_telnet_children(state);
        }
        for (auto it = state.sessions.begin(); it != state.sessions.end();) {
            const auto next = std::next(it);
            if (it->shell_pid == -1)
                free_telnet_session(state, it);
            it = next;
        }
        fds.clear();
        for (const telnet_session& session : state.sessions) {
            const bool to_pty_waiting = !session.to_pty.empty() && !session.incomplete;
            const bool to_net_waiting = !session.to_net.empty() || session.raw_length;
            watch(fds, session.sock_read, session.to_pty.count() < QUEUE_SIZE ? POLLIN : 0);
            watch(fds, session.sock_write, to_net_waiting ? POLLOUT : 0);
            watch(fds, session.pty,
                  static_cast<short>((to_pty_waiting ? POLLOUT : 0) |
                                     (session.to_net.count() < QUEUE_SIZE ? POLLIN : 0)));
        }
        if (listener >= 0)
            watch(fds, listener, POLLIN);
        timespec timeout{idle_seconds, 0};
        const bool timed = (state.options & OPT_WAIT) && state.sessions.empty();
        const int ready = ppoll(fds.data(), fds.size(), timed ? &timeout : nullptr, &poll_mask);
        if (ready == 0)
            std::exit(EXIT_SUCCESS);
        if (ready < 0)
            continue;
        if (listener >= 0 && fds.back().revents)
            accept_connection(state, listener);

        std::size_t entry = 0;
        for (auto it = state.sessions.begin(); it != state.sessions.end();) {
            const auto next = std::next(it);
            if (entry + 3 > fds.size() || fds[entry].fd != it->sock_read) {
                it = next; // a session made in this round
                continue;
            }
            telnet_session& session = *it;
            const short net_in = fds[entry].revents;
            const short net_out = fds[entry + 1].revents;
            const short pty_events = fds[entry + 2].revents;
            entry += 3;
            const bool alive =
                (!(pty_events & POLLOUT) || write_to_pty(session)) &&
                (!(net_out & (POLLOUT | POLLERR | POLLHUP)) || write_to_net(session)) &&
                (!net_in || read_from_net(session)) &&
                (!(pty_events & (POLLIN | POLLERR | POLLHUP)) || read_from_pty(session));
            if (!alive)
                free_telnet_session(state, it);
            it = next;
        }
    }
}

} // namespace

int telnetd_entry(int, char** argv) {
    telnetd_state state;
    const char* port_text = nullptr;
    const char* bind_text = nullptr;
    int idle_seconds = 0;
    state.options = parse_options(argv, TELNETD_OPTIONS, &state.issue_file, &state.login_program,
                                  &port_text, &bind_text, &idle_seconds);
    const bool inetd = state.options & OPT_INETD;
    if (!inetd && !(state.options & OPT_FOREGROUND))
        become_daemon(DAEMON_CHDIR_ROOT | DAEMON_DEVNULL_STDIO);
    if (!(state.options & OPT_FOREGROUND) || (state.options & (OPT_SYSLOG | OPT_INETD))) {
        openlog(current_applet_name, LOG_PID, LOG_DAEMON);
        message_destination = MESSAGE_TO_SYSLOG;
    }

    int listener = -1;
    if (inetd) {
        if (!make_telnet_session(state, STDIN_FILENO))
            return EXIT_FAILURE;
    } else {
        if (state.options & OPT_WAIT) {
            listener = STDIN_FILENO;
        } else {
            const std::uint16_t port =
                state.options & OPT_PORT
                    ? static_cast<std::uint16_t>(text_to_u32_or_die(port_text, 0, 65535))
                    : 23;
            listener = bound_socket_or_die(bind_text, port, SOCK_STREAM);
            listen_or_die(listener, 1);
        }
        set_close_on_exec(listener);
    }
    signal(SIGPIPE, SIG_IGN);
    if (state.options & OPT_CLOSE_ON_EXIT) {
        block_signal(SIGCHLD);
        install_restarting_handler(SIGCHLD, remember_last_signal);
    } else {
        signal(SIGCHLD, SIG_IGN);
    }
    serve(state, listener, idle_seconds);
}
