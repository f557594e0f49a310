// script: run a shell or a program on a new terminal, recording what it shows.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/terminal/terminal.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("script", script_entry, usr_bin, drop,
                "[-afq] [-t[FILE]] [-c PROG] [OUTFILE]\n"
                "\n"
                "Default OUTFILE is 'typescript'\n"
                "\n"
                "\t-a, --append\tAppend output\n"
                "\t-c, --command PROG\tRun PROG, not shell\n"
                "\t-q, --quiet\tQuiet\n"
                "\t-t[FILE], --timing[=FILE]\tSend timing to stderr or FILE\n"
                "\t-f, --flush\tAccepted");

namespace {

constexpr const char* SCRIPT_OPTIONS = "^ac:fqt::\0?1";

enum : unsigned {
    OPT_APPEND = option_bit(SCRIPT_OPTIONS, 'a'),
    OPT_COMMAND = option_bit(SCRIPT_OPTIONS, 'c'),
    OPT_QUIET = option_bit(SCRIPT_OPTIONS, 'q'),
    OPT_TIMING = option_bit(SCRIPT_OPTIONS, 't'),
};

constexpr std::size_t BLOCK = 1024;
constexpr int DRAIN_READS = 998;

volatile sig_atomic_t child_ended = 0;

void note_child_end(int) {
    child_ended = 1;
}

double seconds_now() {
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

struct recording {
    int master;
    int file;
    FILE* timing;
    double last;
};

bool copy_block(recording& out) {
    char buffer[BLOCK];
    const ssize_t got = read(out.master, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    write_all(STDOUT_FILENO, buffer, static_cast<std::size_t>(got));
    write_all(out.file, buffer, static_cast<std::size_t>(got));
    if (out.timing) {
        const double now = seconds_now();
        std::fprintf(out.timing, "%f %u\n", now - out.last, static_cast<unsigned>(got));
        out.last = now;
    }
    return true;
}

constexpr mode_t TYPESCRIPT_MODE = 0666;

constexpr long_option SCRIPT_LONG_OPTIONS[] = {
    {"append", no_argument, 'a'}, {"command", required_argument, 'c'}, {"flush", no_argument, 'f'},
    {"quiet", no_argument, 'q'},  {"timing", optional_argument, 't'},
};

// The caller's terminal, when standard input is one: its mode, to put back,
// and its size, for the new terminal.
struct caller_terminal {
    bool present = false;
    termios saved{};
    winsize size{};
};

// Puts the caller's terminal in raw mode, so that the program on the new
// terminal sees every key and does its own output processing.
caller_terminal enter_raw_mode() {
    caller_terminal caller;
    caller.present = tcgetattr(STDIN_FILENO, &caller.saved) == 0;
    if (caller.present) {
        ioctl(STDIN_FILENO, TIOCGWINSZ, &caller.size);
        termios raw;
        prepare_raw_termios(STDIN_FILENO, raw, caller.saved, RAW_NO_SIGNALS | RAW_NO_FLOW_CONTROL);
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    return caller;
}

void restore_mode(const caller_terminal& caller) {
    if (caller.present)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &caller.saved);
}

unique_fd open_typescript(const char* file_name, bool append, const caller_terminal& caller) {
    unique_fd file(open(file_name, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                        TYPESCRIPT_MODE));
    if (!file) {
        restore_mode(caller);
        fatal_errno("can't open '%s'", file_name);
    }
    return file;
}

// In the child: the new terminal becomes the controlling terminal and the
// standard descriptors, in the caller's mode and size, and runs the shell.
[[noreturn]] void run_on_new_terminal(int master, const char* slave_name,
                                      const caller_terminal& caller, const char* command) {
    const char* shell = std::getenv("SHELL");
    if (!shell || !*shell)
        shell = "/bin/sh";
    close(master);
    setsid();
    const int slave = open(slave_name, O_RDWR);
    if (slave < 0)
        fatal_errno("can't open '%s'", slave_name);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        dup2(slave, fd);
    if (slave > STDERR_FILENO)
        close(slave);
    if (caller.present) {
        tcsetattr(STDIN_FILENO, TCSANOW, &caller.saved);
        ioctl(STDIN_FILENO, TIOCSWINSZ, &caller.size);
    }
    ioctl(STDIN_FILENO, TIOCSCTTY, 1);
    signal(SIGCHLD, SIG_DFL);
    char* extra[] = {const_cast<char*>(command ? "-c" : "-i"), const_cast<char*>(command), nullptr};
    exec_shell_or_die(shell, false, extra);
}

// -t: the timing goes to FILE, or to standard error without one.
FILE* open_timing(unsigned options, const char* timing_path) {
    if (!(options & OPT_TIMING))
        return nullptr;
    FILE* timing = timing_path ? std::fopen(timing_path, "we") : stderr;
    if (!timing)
        report_errno("can't open '%s'", timing_path);
    return timing;
}

// Copies the program's output to the caller and the file, and the caller's
// input to the program, until the program ends.
void relay_until_child_ends(recording& out) {
    bool input_open = true;
    while (!child_ended) {
        pollfd watched[2] = {{out.master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = poll(watched, input_open ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!copy_block(out))
                break;
        }
        if (input_open && (watched[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[BLOCK];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0)
                input_open = false;
            else
                write_all(out.master, buffer, static_cast<std::size_t>(got));
        }
    }
}

// What the program wrote just before it ended.
void drain_output(recording& out) {
    set_nonblocking(out.master);
    for (int i = 0; i < DRAIN_READS && copy_block(out); ++i) {
    }
}

} // namespace

int script_entry(int, char** argv) {
    const char* command = nullptr;
    const char* timing_path = nullptr;
    const unsigned options =
        parse_options_long(argv, SCRIPT_OPTIONS, SCRIPT_LONG_OPTIONS, &command, &timing_path);
    const char* file_name = argv[optind] ? argv[optind] : "typescript";
    const bool quiet = options & OPT_QUIET;
    if (!quiet)
        std::printf("Script started, file is %s\n", file_name);
    std::fflush(stdout);

    char slave_name[PTY_NAME_SIZE];
    const int master = open_pty_master_or_die(slave_name);
    const caller_terminal caller = enter_raw_mode();
    struct sigaction action {};
    action.sa_handler = note_child_end;
    sigaction(SIGCHLD, &action, nullptr);

    const unique_fd file = open_typescript(file_name, options & OPT_APPEND, caller);
    const pid_t child = fork();
    if (child < 0)
        fatal_errno("fork");
    if (child == 0)
        run_on_new_terminal(master, slave_name, caller, command);

    recording out{master, file.get(), open_timing(options, timing_path), seconds_now()};
    relay_until_child_ends(out);
    drain_output(out);
    if (out.timing && out.timing != stderr)
        std::fclose(out.timing);
    wait_exit_code(child);
    restore_mode(caller);
    if (!quiet)
        std::printf("Script done, file is %s\n", file_name);
    return 0;
}
