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

} // namespace

int script_entry(int, char** argv) {
    static constexpr long_option LONG_OPTIONS[] = {
        {"append", no_argument, 'a'},       {"command", required_argument, 'c'},
        {"flush", no_argument, 'f'},        {"quiet", no_argument, 'q'},
        {"timing", optional_argument, 't'},
    };
    const char* command = nullptr;
    const char* timing_path = nullptr;
    const unsigned options =
        parse_options_long(argv, SCRIPT_OPTIONS, LONG_OPTIONS, &command, &timing_path);
    const char* file_name = argv[optind] ? argv[optind] : "typescript";
    const bool quiet = options & OPT_QUIET;
    if (!quiet)
        std::printf("Script started, file is %s\n", file_name);
    std::fflush(stdout);

    const char* shell = std::getenv("SHELL");
    if (!shell || !*shell)
        shell = "/bin/sh";
    char slave_name[PTY_NAME_SIZE];
    const int master = open_pty_master_or_die(slave_name);
    termios saved{};
    winsize size{};
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        ioctl(STDIN_FILENO, TIOCGWINSZ, &size);
        termios raw;
        prepare_raw_termios(STDIN_FILENO, raw, saved, RAW_NO_SIGNALS | RAW_NO_FLOW_CONTROL);
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    struct sigaction action {};
    action.sa_handler = note_child_end;
    sigaction(SIGCHLD, &action, nullptr);

    const unique_fd file(
        open(file_name,
             O_WRONLY | O_CREAT | O_CLOEXEC | ((options & OPT_APPEND) ? O_APPEND : O_TRUNC), 0666));
    if (!file) {
        if (terminal)
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fatal_errno("can't open '%s'", file_name);
    }
    const pid_t child = fork();
    if (child < 0)
        fatal_errno("fork");
    if (child == 0) {
        close(master);
        setsid();
        const int slave = open(slave_name, O_RDWR);
        if (slave < 0)
            fatal_errno("can't open '%s'", slave_name);
        for (int fd = 0; fd <= 2; ++fd)
            dup2(slave, fd);
        if (slave > 2)
            close(slave);
        if (terminal) {
            tcsetattr(STDIN_FILENO, TCSANOW, &saved);
            ioctl(STDIN_FILENO, TIOCSWINSZ, &size);
        }
        ioctl(STDIN_FILENO, TIOCSCTTY, 1);
        signal(SIGCHLD, SIG_DFL);
        char* extra[] = {const_cast<char*>(command ? "-c" : "-i"), const_cast<char*>(command),
                         nullptr};
        exec_shell_or_die(shell, false, extra);
    }

    recording out{master, file.get(), nullptr, seconds_now()};
    if (options & OPT_TIMING)
        out.timing = timing_path ? std::fopen(timing_path, "we") : stderr;
    if ((options & OPT_TIMING) && !out.timing)
        report_errno("can't open '%s'", timing_path);
    bool input_open = true;
    while (!child_ended) {
        pollfd watched[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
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
                write_all(master, buffer, static_cast<std::size_t>(got));
        }
    }
    // What the program wrote just before it ended.
    set_nonblocking(master);
    for (int i = 0; i < DRAIN_READS && copy_block(out); ++i) {
    }
    if (out.timing && out.timing != stderr)
        std::fclose(out.timing);
    wait_exit_code(child);
    if (terminal)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!quiet)
        std::printf("Script done, file is %s\n", file_name);
    return 0;
}
