// microcom: a minimal serial terminal. Keys go to the line, the line's data
// goes to standard output, until Ctrl-X, the line's end or a signal.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/polling.h"
#include "lib/process/signals.h"
#include "lib/terminal/terminal.h"

KORVANE_COMMAND("microcom", microcom_entry, usr_bin, drop,
                "[-d DELAY] [-t TIMEOUT] [-s SPEED] [-X] TTY\n"
                "\n"
                "Copy bytes from standard input to TTY and from TTY to standard output\n"
                "\n"
                "Ctrl-X ends the session and a NUL byte sends a break\n"
                "\n"
                "\t-d DELAY\tWait up to DELAY ms for the line's output after each key\n"
                "\t-t TIMEOUT\tEnd after TIMEOUT ms without input\n"
                "\t-s SPEED\tLine speed (default 9600)\n"
                "\t-X\tPass every key through unchanged, Ctrl-X and NUL too");

namespace {

constexpr const char* MICROCOM_OPTIONS = "^Xs:+d:+t:+\0=1";
enum : std::uint32_t {
    OPT_PASS_ALL = option_bit(MICROCOM_OPTIONS, 'X'),
    OPT_DELAY = option_bit(MICROCOM_OPTIONS, 'd'),
    OPT_TIMEOUT = option_bit(MICROCOM_OPTIONS, 't'),
};

constexpr unsigned DEFAULT_SPEED = 9600;
constexpr char END_KEY = 24; // Ctrl-X
constexpr char BREAK_KEY = 0;
constexpr std::size_t CHUNK = 1024;
constexpr mode_t LOCK_MODE = 0644;

volatile sig_atomic_t noted_status;

void note_signal(int number) {
    noted_status = number;
}

// The lock file; empty when none could be made for another reason than an
// existing lock, which is fatal.
std::string take_lock(const char* device) {
    const char* slash = std::strrchr(device, '/');
    std::string path = std::string("/var/lock/LCK..") + (slash ? slash + 1 : device);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, LOCK_MODE);
    if (fd < 0) {
        if (errno == EEXIST)
            fatal_error("can't create '%s'", path.c_str());
        return {};
    }
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%4d\n", static_cast<int>(getpid()));
    write_all(fd, text, static_cast<std::size_t>(length));
    close(fd);
    return path;
}

// Raw settings at the speed code (-1: keep the speed), applied with flushing.
bool make_raw(int fd, const termios& saved, long speed) {
    termios raw = saved;
    cfmakeraw(&raw);
    if (speed >= 0) {
        cfsetispeed(&raw, static_cast<speed_t>(speed));
        cfsetospeed(&raw, static_cast<speed_t>(speed));
    }
    return tcsetattr(fd, TCSAFLUSH, &raw) == 0;
}

// Copies keys to the line and the line's data out until the session ends.
void run_session(int line, std::uint32_t options, int delay, int timeout) {
    pollfd watched[2] = {{line, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    nfds_t count = 2;
    char buffer[CHUNK];
    while (!noted_status) {
        if (poll(watched, count, timeout) <= 0)
            return;
        if (count == 2 && watched[1].revents) {
            char key;
            if (read(STDIN_FILENO, &key, 1) != 1) {
                count = 1;
            } else if (!(options & OPT_PASS_ALL) && key == BREAK_KEY) {
                tcsendbreak(line, 0);
            } else if (!(options & OPT_PASS_ALL) && key == END_KEY) {
                return;
            } else {
                write_all(line, &key, 1);
                if (options & OPT_DELAY)
                    poll(watched, 1, delay);
            }
        }
        if (watched[0].revents) {
            const ssize_t length = read(line, buffer, sizeof buffer);
            if (length <= 0) {
                noted_status = EXIT_FAILURE;
                return;
            }
            write_all(STDOUT_FILENO, buffer, static_cast<std::size_t>(length));
        }
    }
}

} // namespace

int microcom_entry(int, char** argv) {
    int speed = DEFAULT_SPEED;
    int delay = 0;
    int timeout = -1;
    const std::uint32_t options = parse_options(argv, MICROCOM_OPTIONS, &speed, &delay, &timeout);
    const char* device = argv[optind];
    const long speed_code = speed_code_of_baud(static_cast<unsigned>(speed));
    if (speed_code < 0)
        fatal_error("invalid speed %d", speed);
    const std::string lock = take_lock(device);
    for (const int number : {SIGHUP, SIGINT, SIGPIPE, SIGTERM})
        install_interrupting_handler(number, note_signal);

    // A signal noted while the line is being opened still ends the session.
    const int line = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    int status = EXIT_FAILURE;
    if (line < 0) {
        report_errno("can't open '%s'", device);
        if (noted_status)
            status = noted_status;
    } else {
        clear_nonblocking(line);
        termios line_saved{};
        termios input_saved{};
        tcgetattr(line, &line_saved);
        const bool input_is_terminal =
            isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &input_saved) == 0;
        if (!make_raw(line, line_saved, speed_code)) {
            report_errno("can't tcsetattr for %s", device);
            noted_status = EXIT_FAILURE;
        } else if (input_is_terminal && !make_raw(STDIN_FILENO, input_saved, -1)) {
            report_errno("can't tcsetattr for %s", "stdin");
            noted_status = EXIT_FAILURE;
        } else {
            run_session(line, options, delay, options & OPT_TIMEOUT ? timeout : -1);
        }
        tcsetattr(line, TCSANOW, &line_saved);
        if (input_is_terminal)
            tcsetattr(STDIN_FILENO, TCSANOW, &input_saved);
        close(line);
        status = noted_status;
    }
    if (!lock.empty())
        unlink(lock.c_str());
    return status;
}
