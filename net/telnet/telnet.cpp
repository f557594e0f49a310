// telnet: connects to a Telnet server and relays between the user's
// terminal and the connection, answering the server's option negotiation
// and switching the terminal between line and character mode as the
// server's echo demands.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"
#include "lib/process/signals.h"
#include "lib/terminal/terminal.h"
#include "net/telnet/telnet_protocol.h"

KORVANE_COMMAND("telnet", telnet_entry, usr_bin, drop,
                "[-a] [-l USER] HOST [PORT]\n"
                "\n"
                "Connect to a telnet server (PORT a number or service name, default 23)\n"
                "\n"
                "\t-a\tLog in automatically as $USER\n"
                "\t-l USER\tLog in automatically as USER\n"
                "\n"
                "Ctrl-] in character mode, or the interrupt key in line mode, opens\n"
                "a menu to switch modes, suspend or exit");

namespace {

constexpr const char* TELNET_OPTIONS = "al:";
enum : std::uint32_t {
    OPT_AUTO = option_bit(TELNET_OPTIONS, 'a'),
    OPT_LOGIN = option_bit(TELNET_OPTIONS, 'l'),
};

constexpr int NET_FD = 3;
constexpr std::size_t READ_SIZE = 128;
constexpr std::size_t REPLY_SIZE = 128;
constexpr std::uint8_t ESCAPE_KEY = 29; // Ctrl-]
constexpr std::uint8_t SUB_IS = 0;
constexpr std::uint8_t ENVIRON_VAR = 0;
constexpr std::uint8_t ENVIRON_VALUE = 1;

enum class receive_state : std::uint8_t { COPY, AFTER_IAC, OPTION, SUB, SUB_IAC, AFTER_CR };
enum class console_mode : std::uint8_t { UNDECIDED, CHARACTER, LINE };
enum : std::uint8_t { FLAG_ECHO = 1 << 0, FLAG_SGA = 1 << 1 };

struct telnet_state {
    receive_state state = receive_state::COPY;
    std::uint8_t pending_command = 0;
    std::uint8_t option_flags = 0;
    console_mode mode = console_mode::UNDECIDED;
    // The option byte of the current sub-negotiation has come.
    bool sub_started = false;
    const char* term_name = nullptr;
    const char* auto_user = nullptr;
    unsigned width = 80;
    unsigned height = 24;
    std::string replies;
    bool have_termios = false;
    termios default_termios{};
    termios raw_termios{};
};

void write_out(const char* text) {
    write_all(STDOUT_FILENO, text, std::strlen(text));
}

void send_to_net(const std::string& bytes) {
    if (write_all(NET_FD, bytes.data(), bytes.size()) < 0)
        fatal_errno_text("write");
}

void flush_replies(telnet_state& state) {
    if (!state.replies.empty())
        send_to_net(state.replies);
    state.replies.clear();
}

void queue_reply(telnet_state& state, std::initializer_list<std::uint8_t> bytes,
                 const std::string& text = {}) {
    if (state.replies.size() + bytes.size() + text.size() > REPLY_SIZE)
        flush_replies(state);
    for (const std::uint8_t byte : bytes)
        state.replies += static_cast<char>(byte);
    state.replies += text;
}

void queue_option(telnet_state& state, std::uint8_t command, std::uint8_t option) {
    queue_reply(state, {TELNET_IAC, command, option});
}

void apply_termios(const telnet_state& state, const termios& settings) {
    if (state.have_termios)
        tcsetattr(STDIN_FILENO, TCSADRAIN, &settings);
}

void restore_terminal(const telnet_state& state) {
    apply_termios(state, state.default_termios);
}

[[noreturn]] void leave(const telnet_state& state, int status) {
    restore_terminal(state);
    std::exit(status);
}

void set_console_mode(telnet_state& state) {
    const char* message = nullptr;
    if ((state.option_flags & FLAG_ECHO) && state.mode != console_mode::CHARACTER) {
        state.mode = console_mode::CHARACTER;
        message = "\r\nEntering character mode\r\nEscape character is '^]'.\r\n";
        apply_termios(state, state.raw_termios);
    } else if (!(state.option_flags & FLAG_ECHO) && state.mode != console_mode::LINE) {
        state.mode = console_mode::LINE;
        message = "\r\nEntering line mode\r\nEscape character is '^C'.\r\n";
        restore_terminal(state);
    }
    if (message)
        write_out(message);
}

void console_escape(telnet_state& state, bool by_signal) {
    if (by_signal)
        apply_termios(state, state.raw_termios);
    write_out("\r\nConsole escape. Commands are:\r\n\n"
              " l\tgo to line mode\r\n"
              " c\tgo to character mode\r\n"
              " z\tsuspend telnet\r\n"
              " e\texit telnet\r\n");
    char key;
    if (read(STDIN_FILENO, &key, 1) <= 0)
        leave(state, EXIT_FAILURE);
    last_signal_received = 0;
    if (key == 'l' && !by_signal) {
        state.option_flags &= static_cast<std::uint8_t>(~(FLAG_ECHO | FLAG_SGA));
        state.mode = console_mode::UNDECIDED;
        set_console_mode(state);
        send_to_net({char(TELNET_IAC), char(TELNET_DONT), char(TELNET_OPTION_ECHO),
                     char(TELNET_IAC), char(TELNET_DONT), char(TELNET_OPTION_SGA)});
        return;
    }
    if (key == 'c' && by_signal) {
        state.option_flags |= FLAG_ECHO | FLAG_SGA;
        state.mode = console_mode::UNDECIDED;
        set_console_mode(state);
        send_to_net({char(TELNET_IAC), char(TELNET_DO), char(TELNET_OPTION_ECHO), char(TELNET_IAC),
                     char(TELNET_DO), char(TELNET_OPTION_SGA)});
        return;
    }
    if (key == 'e')
        leave(state, EXIT_SUCCESS);
    if (key == 'z') {
        restore_terminal(state);
        kill(0, SIGTSTP);
        apply_termios(state, state.raw_termios);
    }
    write_out("continuing...\r\n");
    if (by_signal)
        restore_terminal(state);
}

void handle_keyboard(telnet_state& state) {
    char input[READ_SIZE];
    const ssize_t got = read(STDIN_FILENO, input, sizeof input);
    if (got <= 0)
        leave(state, EXIT_SUCCESS);
    std::string out;
    for (ssize_t i = 0; i < got; ++i) {
        const auto byte = static_cast<std::uint8_t>(input[i]);
        if (byte == ESCAPE_KEY) {
            send_to_net(out);
            console_escape(state, false);
            return;
        }
        if (byte == '\r' || byte == '\n')
            out += "\r\n";
        else if (byte == TELNET_IAC)
            out += "\xff\xff";
        else
            out += static_cast<char>(byte);
    }
    send_to_net(out);
}

// A 16-bit number of a sub-negotiation, its FF bytes doubled.
void append_escaped_u16(std::string& out, unsigned value) {
    for (const unsigned byte : {(value >> 8) & 0xff, value & 0xff}) {
        out += static_cast<char>(byte);
        if (byte == TELNET_IAC)
            out += static_cast<char>(byte);
    }
}

void answer_echo(telnet_state& state, std::uint8_t command) {
    const bool on = state.option_flags & FLAG_ECHO;
    if (command == TELNET_DO) {
        queue_option(state, TELNET_WONT, TELNET_OPTION_ECHO);
        return;
    }
    if (command == TELNET_DONT || (command == TELNET_WILL && on) || (command == TELNET_WONT && !on))
        return;
    if (state.mode != console_mode::LINE)
        state.option_flags ^= FLAG_ECHO;
    queue_option(state, state.option_flags & FLAG_ECHO ? TELNET_DO : TELNET_DONT,
                 TELNET_OPTION_ECHO);
    set_console_mode(state);
    write_out("\r\n");
}

void answer_option(telnet_state& state, std::uint8_t command, std::uint8_t option) {
    switch (option) {
    case TELNET_OPTION_ECHO: answer_echo(state, command); return;
    case TELNET_OPTION_SGA: {
        const bool on = state.option_flags & FLAG_SGA;
        if ((command == TELNET_WILL && on) || (command == TELNET_WONT && !on))
            return;
        state.option_flags ^= FLAG_SGA;
        queue_option(state, state.option_flags & FLAG_SGA ? TELNET_DO : TELNET_DONT,
                     TELNET_OPTION_SGA);
        return;
    }
    // What the client offers is answered only when the server asks for it,
    // so that a refusal is never answered by a new offer.
    case TELNET_OPTION_TTYPE:
        if (command == TELNET_DO)
            queue_option(state, state.term_name ? TELNET_WILL : TELNET_WONT, option);
        return;
    case TELNET_OPTION_NEW_ENVIRON:
        if (command == TELNET_DO)
            queue_option(state, state.auto_user ? TELNET_WILL : TELNET_WONT, option);
        return;
    case TELNET_OPTION_NAWS:
        if (command == TELNET_DO) {
            queue_option(state, TELNET_WILL, option);
            std::string size;
            append_escaped_u16(size, state.width);
            append_escaped_u16(size, state.height);
            queue_reply(state, {TELNET_IAC, TELNET_SB, TELNET_OPTION_NAWS}, size);
            queue_reply(state, {TELNET_IAC, TELNET_SE});
        }
        return;
    default:
        if (command == TELNET_WILL)
            queue_option(state, TELNET_DONT, option);
        else if (command == TELNET_DO)
            queue_option(state, TELNET_WONT, option);
    }
}

void answer_sub_negotiation(telnet_state& state, std::uint8_t option) {
    if (option == TELNET_OPTION_TTYPE && state.term_name) {
        queue_reply(state, {TELNET_IAC, TELNET_SB, TELNET_OPTION_TTYPE, SUB_IS}, state.term_name);
        queue_reply(state, {TELNET_IAC, TELNET_SE});
    } else if (option == TELNET_OPTION_NEW_ENVIRON && state.auto_user) {
        queue_reply(state, {TELNET_IAC, TELNET_SB, TELNET_OPTION_NEW_ENVIRON, SUB_IS, ENVIRON_VAR},
                    "USER");
        queue_reply(state, {ENVIRON_VALUE}, state.auto_user);
        queue_reply(state, {TELNET_IAC, TELNET_SE});
    }
}

// One byte from the server; what is shown of it goes to out.
void receive_byte(telnet_state& state, std::uint8_t byte, std::string& out) {
    using enum receive_state;
    switch (state.state) {
    case AFTER_CR:
    case COPY:
        if (state.state == AFTER_CR && byte == '\0') {
            state.state = COPY;
        } else if (byte == TELNET_IAC) {
            state.state = AFTER_IAC;
        } else {
            out += static_cast<char>(byte);
            state.state = byte == '\r' ? AFTER_CR : COPY;
        }
        return;
    case AFTER_IAC:
        state.state = COPY;
        if (byte == TELNET_IAC) {
            out += static_cast<char>(byte);
        } else if (byte == TELNET_SB) {
            state.state = SUB;
            state.sub_started = false;
        } else if (byte >= TELNET_WILL) {
            state.pending_command = byte;
            state.state = OPTION;
        }
        return;
    case OPTION:
        state.state = COPY;
        answer_option(state, state.pending_command, byte);
        return;
    case SUB:
        if (byte == TELNET_IAC) {
            state.state = SUB_IAC;
        } else if (!state.sub_started) {
            state.sub_started = true;
            answer_sub_negotiation(state, byte);
        }
        return;
    case SUB_IAC: state.state = byte == TELNET_SE ? COPY : SUB; return;
    }
}

void handle_network(telnet_state& state) {
    char input[READ_SIZE];
    const ssize_t got = read(NET_FD, input, sizeof input);
    if (got <= 0) {
        write_out("Connection closed by foreign host\r\n");
        leave(state, EXIT_FAILURE);
    }
    std::string out;
    for (ssize_t i = 0; i < got; ++i)
        receive_byte(state, static_cast<std::uint8_t>(input[i]), out);
    flush_replies(state);
    write_all(STDOUT_FILENO, out.data(), out.size());
}

} // namespace

int telnet_entry(int, char** argv) {
    telnet_state state;
    state.term_name = std::getenv("TERM");
    if (tcgetattr(STDIN_FILENO, &state.default_termios) == 0) {
        state.have_termios = true;
        state.raw_termios = state.default_termios;
        cfmakeraw(&state.raw_termios);
    }
    const char* user = nullptr;
    const std::uint32_t options = parse_options(argv, TELNET_OPTIONS, &user);
    argv += optind;
    if (!argv[0] || (argv[1] && argv[2]))
        show_usage_and_exit();
    if (options & OPT_LOGIN)
        state.auto_user = user;
    else if (options & OPT_AUTO)
        state.auto_user = std::getenv("USER");
    const std::uint16_t port = argv[1] ? port_of_service(argv[1], "tcp", 0) : 23;
    if (!port)
        fatal_error("bad port '%s'", argv[1]);

    const int socket = connect_stream_to_host_or_die(argv[0], port);
    if (socket != NET_FD) {
        dup2_or_die(socket, NET_FD);
        close(socket);
    }
    std::printf("Connected to %s\n", argv[0]);
    std::fflush(stdout);
    set_socket_option(NET_FD, SOL_SOCKET, SO_KEEPALIVE, 1);
    query_terminal_size(STDIN_FILENO, &state.width, &state.height);
    install_interrupting_handler(SIGINT, remember_last_signal);

    pollfd fds[] = {{STDIN_FILENO, POLLIN, 0}, {NET_FD, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (last_signal_received == SIGINT)
                console_escape(state, true);
            else if (errno != EINTR)
                sleep(1);
            continue;
        }
        if (fds[0].revents)
            handle_keyboard(state);
        if (fds[1].revents)
            handle_network(state);
    }
}
