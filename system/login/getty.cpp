// getty: open a terminal line, make it the controlling terminal of a new
// session, set its speed and modes, show the issue file and a login prompt,
// read a login name with its own echo and editing, record the line as
// waiting for a login and become the login program.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/login_records.h"
#include "lib/accounts/login_session.h"
#include "lib/accounts/password_hash.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/process/signals.h"
#include "lib/terminal/terminal.h"
#include "lib/text/encodings.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"

KORVANE_COMMAND("getty", getty_entry, sbin, drop,
                "[OPTIONS] PORT SPEED[,SPEED]... [TERM]\n"
                "\n"
                "Set up a terminal line, show the issue file and a login prompt, read\n"
                "a login name and run the login program with it (the port and the\n"
                "speed list may come in either order; port - is standard input,\n"
                "speed 0 keeps the line's speed; TERM is exported)\n"
                "\n"
                "\t-h\t\tHardware (RTS/CTS) flow control\n"
                "\t-L\t\tLocal line: no carrier detect (CLOCAL)\n"
                "\t-m\t\tTake the speed from the modem's CONNECT answer\n"
                "\t-n\t\tAsk no name: run the login program at once\n"
                "\t-w\t\tWait for a carriage return or line feed first\n"
                "\t-i\t\tShow no issue file\n"
                "\t-f FILE\t\tIssue file (default /etc/issue)\n"
                "\t-l PROGRAM\tLogin program (default /bin/login)\n"
                "\t-t SECONDS\tEnd when no name was read in this time\n"
                "\t-I TEXT\t\tSend TEXT (with backslash escapes) to the line first\n"
                "\t-H HOST\t\tHost name for the login record");

namespace {

constexpr const char* GETTY_OPTIONS = "^I:LH:f:hil:mt:+wn\0-2";

enum : unsigned {
    OPT_INIT_STRING = option_bit(GETTY_OPTIONS, 'I'),
    OPT_LOCAL_LINE = option_bit(GETTY_OPTIONS, 'L'),
    OPT_FAKE_HOST = option_bit(GETTY_OPTIONS, 'H'),
    OPT_ISSUE_FILE = option_bit(GETTY_OPTIONS, 'f'),
    OPT_FLOW_CONTROL = option_bit(GETTY_OPTIONS, 'h'),
    OPT_NO_ISSUE = option_bit(GETTY_OPTIONS, 'i'),
    OPT_LOGIN_PROGRAM = option_bit(GETTY_OPTIONS, 'l'),
    OPT_MODEM_SPEED = option_bit(GETTY_OPTIONS, 'm'),
    OPT_TIMEOUT = option_bit(GETTY_OPTIONS, 't'),
    OPT_WAIT_FOR_CR = option_bit(GETTY_OPTIONS, 'w'),
    OPT_NO_NAME = option_bit(GETTY_OPTIONS, 'n'),
};

constexpr std::size_t MAX_SPEEDS = 10;
constexpr std::size_t NAME_MAX_LENGTH = 127;
constexpr std::size_t MODEM_ANSWER_MAX = 127;
constexpr unsigned DRAIN_SECONDS = 5;
constexpr unsigned FATAL_PAUSE_SECONDS = 10;
constexpr auto PROMPT_PAUSE = std::chrono::milliseconds(100);
constexpr mode_t LINE_MODE = 0620;

enum : unsigned char {
    KEY_BREAK = 0x00,
    KEY_INTERRUPT = 0x03,
    KEY_END_OF_FILE = 0x04,
    KEY_BACKSPACE = 0x08,
    KEY_LINE_FEED = 0x0a,
    KEY_CARRIAGE_RETURN = 0x0d,
    KEY_KILL = 0x15,
    KEY_DELETE = 0x7f,
};

struct getty_state {
    int timeout = 0;
    const char* login_program = "/bin/login";
    const char* fake_host = nullptr;
    std::string port;
    std::string init_string;
    const char* issue_file = "/etc/issue";
    std::vector<speed_t> speeds;
    std::size_t current_speed = 0;
    char end_character = KEY_CARRIAGE_RETURN;
    termios modes{};
    std::string name;
    // The message prefix: "getty: " and the port without "/dev/".
    std::string prefix;
    // The end of the name's time-out; none when there is no limit.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

void pause_before_exit() {
    sleep(FATAL_PAUSE_SECONDS);
}

// A decimal rate as a speed code; -1 when it is no rate of the table. What
// follows the number is ignored when it does not go on with a letter or a
// digit ("9600/ARQ" of a modem, not "96o0").
long speed_code_of_text(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long rate = std::strtoul(text, &end, 10);
    if (end == text || errno || !(text[0] >= '0' && text[0] <= '9') ||
        std::isalnum(static_cast<unsigned char>(*end)))
        return -1;
    if (rate > 0xffffffffUL)
        return -1;
    return speed_code_of_baud(static_cast<unsigned>(rate));
}

void parse_speeds(getty_state& state, const char* list) {
    std::string items(list);
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = items.find(',', at);
        const std::string item = items.substr(at, comma - at);
        const long code = speed_code_of_text(item.c_str());
        if (code < 0)
            fatal_error("bad speed: %s", item.c_str());
        if (state.speeds.size() == MAX_SPEEDS)
            fatal_error_text("too many alternate speeds");
        state.speeds.push_back(static_cast<speed_t>(code));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
}

void apply_modes(getty_state& state) {
    if (tcsetattr(STDIN_FILENO, TCSANOW, &state.modes) != 0)
        fatal_errno_text("tcsetattr");
}

void set_speed(getty_state& state, speed_t speed) {
    cfsetispeed(&state.modes, speed);
    cfsetospeed(&state.modes, speed);
}

// A new session; a session leader lets go of its old controlling terminal.
void start_session() {
    if (setsid() >= 0)
        return;
    if (getsid(0) != getpid())
        fatal_errno_text("setsid");
    const int tty = open("/dev/tty", O_RDWR | O_NONBLOCK);
    if (tty < 0)
        return;
    const sighandler_t saved = signal(SIGHUP, SIG_IGN);
    ioctl(tty, TIOCNOTTY);
    close(tty);
    signal(SIGHUP, saved);
}

void put_null_on_output() {
    const int null = open_path_or_die("/dev/null", O_RDWR).release();
    dup2_or_die(null, STDOUT_FILENO);
    dup2_or_die(null, STDERR_FILENO);
    for (int fd = null; fd > STDERR_FILENO; --fd)
        close(fd);
}

void open_line(getty_state& state) {
    if (state.port == "-") {
        const int flags = fcntl(STDIN_FILENO, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) != O_RDWR)
            fatal_error_text("stdin is not open for read/write");
        if (auto name = tty_name_alloc(STDIN_FILENO))
            state.port = *name;
        return;
    }
    close(STDIN_FILENO);
    const int fd = open_path_or_die(state.port.c_str(), O_RDWR | O_NONBLOCK).release();
    if (fd != STDIN_FILENO)
        relocate_fd(fd, STDIN_FILENO);
    // A line whose owner cannot be set (a read-only /dev) still serves.
    if (fchown(STDIN_FILENO, 0, 0) == 0 && fchmod(STDIN_FILENO, LINE_MODE) != 0)
        return;
}

void take_line_as_controlling_terminal(getty_state& state) {
    clear_nonblocking(STDIN_FILENO);
    dup2(STDIN_FILENO, STDOUT_FILENO);
    dup2(STDIN_FILENO, STDERR_FILENO);
    const pid_t session = tcgetsid(STDIN_FILENO);
    if (session < 0 || session != getsid(0)) {
        if (ioctl(STDIN_FILENO, TIOCSCTTY, 1) != 0)
            fatal_errno_text("TIOCSCTTY");
    }
    if (tcsetpgrp(STDIN_FILENO, getpid()) != 0)
        fatal_errno_text("tcsetpgrp");
    if (tcgetattr(STDIN_FILENO, &state.modes) != 0)
        fatal_errno_text("tcgetattr");
}

// What is still being sent goes out (for at most a few seconds), then both
// directions are emptied.
void drain_line() {
    install_interrupting_handler(SIGALRM, empty_signal_handler);
    alarm(DRAIN_SECONDS);
    tcdrain(STDIN_FILENO);
    alarm(0);
    tcflush(STDIN_FILENO, TCIOFLUSH);
}

void enter_raw_modes(getty_state& state, unsigned options) {
    termios& modes = state.modes;
    if (state.speeds[0] != B0)
        set_speed(state, state.speeds[0]);
    modes.c_cflag &= CBAUD | CBAUDEX | CIBAUD | CMSPAR | CSTOPB | PARENB | PARODD;
    modes.c_cflag |= CS8 | CREAD | HUPCL;
    if (options & OPT_LOCAL_LINE)
        modes.c_cflag |= CLOCAL;
    if (options & OPT_FLOW_CONTROL)
        modes.c_cflag |= CRTSCTS;
    modes.c_iflag = 0;
    modes.c_oflag = OPOST | ONLCR;
    modes.c_lflag = 0;
    modes.c_line = 0;
    modes.c_cc[VTIME] = 0;
    modes.c_cc[VMIN] = 1;
    apply_modes(state);
}

// A modem's "CONNECT 9600" tells the speed of the call.
void take_speed_from_modem(getty_state& state) {
    state.modes.c_cc[VMIN] = 0;
    apply_modes(state);
    sleep(1);
    char answer[MODEM_ANSWER_MAX + 1] = {};
    const ssize_t got = read(STDIN_FILENO, answer, MODEM_ANSWER_MAX);
    if (got > 0) {
        answer[got] = '\0';
        const char* digit = std::strpbrk(answer, "0123456789");
        const long code = digit ? speed_code_of_text(digit) : -1;
        if (code > 0)
            set_speed(state, static_cast<speed_t>(code));
    }
    state.modes.c_cc[VMIN] = 1;
    apply_modes(state);
}

// The modes the login program and the shell get, and a fresh line.
void finish_modes(getty_state& state) {
    termios& modes = state.modes;
    modes.c_iflag |= IXON | IXOFF;
    if (state.end_character == KEY_CARRIAGE_RETURN)
        modes.c_iflag |= ICRNL;
    modes.c_lflag |= ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
    modes.c_cc[VINTR] = KEY_INTERRUPT;
    modes.c_cc[VQUIT] = 0x1c;
    modes.c_cc[VKILL] = KEY_KILL;
    modes.c_cc[VEOF] = KEY_END_OF_FILE;
    modes.c_cc[VEOL] = KEY_LINE_FEED;
    modes.c_cc[VSWTC] = 0;
    apply_modes(state);
    write_all(STDOUT_FILENO, "\n", 1);
}

[[noreturn]] void finish_modes_and_exit(getty_state& state) {
    finish_modes(state);
    _exit(EXIT_SUCCESS);
}

// False when the name's time-out has passed with no input.
bool wait_for_input(const getty_state& state) {
    int wait_ms = -1;
    if (state.deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *state.deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    for (;;) {
        const int ready = poll(&input, 1, wait_ms);
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return true; // the read reports it
    }
}

// One byte of the line; the end of input, a hang-up and the time-out end
// getty quietly, other errors loudly.
unsigned char read_key(getty_state& state) {
    if (!wait_for_input(state))
        finish_modes_and_exit(state);
    unsigned char c;
    errno = EINTR;
    if (read(STDIN_FILENO, &c, 1) == 1)
        return c;
    finish_modes(state);
    if (errno == EINTR || errno == EIO)
        _exit(EXIT_SUCCESS);
    fatal_errno_text("read error");
}

void wait_for_carriage_return(getty_state& state) {
    for (;;) {
        const unsigned char c = read_key(state);
        if (c == KEY_LINE_FEED || c == KEY_CARRIAGE_RETURN)
            return;
    }
}

void erase_last_character(getty_state& state) {
    write_all(STDOUT_FILENO, "\b \b", 3);
    state.name.pop_back();
}

// Reads a name as the key table says; false when the line had a break (at
// another speed now) or was empty, so the prompt comes again.
bool read_login_name(getty_state& state) {
    state.name.clear();
    for (;;) {
        const unsigned char c = read_key(state);
        switch (c) {
        case KEY_BREAK:
            if (state.speeds.size() > 1) {
                state.current_speed = (state.current_speed + 1) % state.speeds.size();
                set_speed(state, state.speeds[state.current_speed]);
                apply_modes(state);
                return false;
            }
            continue;
        case KEY_INTERRUPT:
        case KEY_END_OF_FILE: finish_modes_and_exit(state);
        case KEY_BACKSPACE:
        case KEY_DELETE:
            state.modes.c_cc[VERASE] = c;
            if (!state.name.empty())
                erase_last_character(state);
            continue;
        case KEY_KILL:
            while (!state.name.empty())
                erase_last_character(state);
            continue;
        case KEY_LINE_FEED:
        case KEY_CARRIAGE_RETURN:
            state.end_character = static_cast<char>(c);
            return !state.name.empty();
        default: break;
        }
        // Other control characters and bytes above ASCII belong in no login
        // name; a full name takes nothing more.
        if (c < ' ' || c > '~' || state.name.size() == NAME_MAX_LENGTH)
            continue;
        write_all(STDOUT_FILENO, &c, 1);
        state.name.push_back(static_cast<char>(c));
    }
}

void prompt_for_name(getty_state& state, unsigned options) {
    do {
        struct timespec pause {
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(PROMPT_PAUSE).count()
        };
        nanosleep(&pause, nullptr);
        tcflush(STDIN_FILENO, TCIFLUSH);
        if (!(options & OPT_NO_ISSUE))
            print_issue_file(state.issue_file, strip_dev_prefix(state.port.c_str()));
        print_login_prompt();
    } while (!read_login_name(state));
}

void take_operands(getty_state& state, char** operands) {
    const char* port = operands[0];
    const char* speeds = operands[1];
    if (port[0] >= '0' && port[0] <= '9')
        std::swap(port, speeds);
    parse_speeds(state, speeds);
    state.port = port;
    if (state.port != "-" && port[0] != '/')
        state.port = std::string("/dev/") + port;
    if (operands[2])
        setenv_or_die("TERM", operands[2]);
}

} // namespace

int getty_entry(int, char** argv) {
    getty_state state;
    const char* init_text = nullptr;
    const unsigned options = parse_options(argv, GETTY_OPTIONS, &init_text, &state.fake_host,
                                           &state.issue_file, &state.login_program, &state.timeout);
    if (init_text) {
        state.init_string = init_text;
        const char* end = copy_decoding_escapes(state.init_string.data(), init_text);
        state.init_string.resize(static_cast<std::size_t>(end - state.init_string.data()));
    }
    take_operands(state, argv + optind);

    start_session();
    put_null_on_output();
    fatal_exit_hook = pause_before_exit;
    message_line_end = "\r\n";
    openlog(current_applet_name, LOG_PID, LOG_AUTH);
    message_destination = MESSAGE_TO_STDERR | MESSAGE_TO_SYSLOG;

    open_line(state);
    state.prefix = std::string(current_applet_name) + ": " + strip_dev_prefix(state.port.c_str());
    current_applet_name = state.prefix.c_str();
    take_line_as_controlling_terminal(state);
    update_login_record(getpid(), LOGIN_PROCESS, state.port.c_str(), "LOGIN", state.fake_host);
    drain_line();
    enter_raw_modes(state, options);
    if (options & OPT_INIT_STRING)
        write_all(STDOUT_FILENO, state.init_string.data(), state.init_string.size());
    if (options & OPT_MODEM_SPEED)
        take_speed_from_modem(state);

    if (state.timeout > 0)
        state.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(state.timeout);
    if (options & OPT_WAIT_FOR_CR)
        wait_for_carriage_return(state);
    if (!(options & OPT_NO_NAME))
        prompt_for_name(state, options);

    state.deadline.reset();
    finish_modes(state);
    if (options & OPT_NO_NAME)
        execlp(state.login_program, state.login_program, "--", static_cast<char*>(nullptr));
    else
        execlp(state.login_program, state.login_program, "--", state.name.c_str(),
               static_cast<char*>(nullptr));
    fatal_errno("can't execute '%s'", state.login_program);
}
