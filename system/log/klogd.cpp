// klogd: copy the kernel's messages into the system log, and set the
// kernel's console level.
//
// The signal handlers only record. The ending signals stay blocked except
// while the daemon waits for the kernel log to become readable, so that a
// signal arriving just before the wait is not held over until the next
// kernel message.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/klog.h>
#include <syslog.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/options.h"
#include "lib/signals.h"
#include "lib/spawn.h"
#include "lib/unique_fd.h"

KORVANE_COMMAND("klogd", klogd_entry, sbin, drop,
                "[-c N] [-n]\n"
                "\n"
                "Kernel log daemon: send the kernel's messages to the system log\n"
                "\n"
                "\t-c N\tSet the console's log level to N (1..8)\n"
                "\t-n\tStay in the foreground");

namespace {

enum : unsigned {
    OPT_CONSOLE_LEVEL = 1 << 0,
    OPT_FOREGROUND = 1 << 1,
};

// The actions of the kernel's log call.
enum : int {
    KERNEL_LOG_CLOSE = 0,
    KERNEL_LOG_OPEN = 1,
    KERNEL_LOG_READ = 2,
    KERNEL_LOG_CONSOLE_ON = 7,
    KERNEL_LOG_CONSOLE_LEVEL = 8,
};

constexpr const char* BANNER = "Korvane v1.32.0 (2020-10-12 23:47:18 UTC)";
constexpr std::size_t BUFFER_SIZE = 1024;
// The most bytes of an unterminated line kept for the next read.
constexpr std::size_t LONGEST_KEPT = BUFFER_SIZE - 2;

void send_kernel_line(char* line) {
    int priority = LOG_INFO;
    if (line[0] == '<' && line[1] != '\0') {
        priority = 0;
        for (++line; *line >= '0' && *line <= '9'; ++line) {
            if (priority < 1 << 20)
                priority = priority * 10 + (*line - '0');
        }
        if (*line == '>')
            ++line;
    }
    if (*line)
        syslog(priority, "%s", line);
}

// Sends every complete line of buffer[0..length) and returns the number of
// bytes kept at its start.
std::size_t send_complete_lines(char* buffer, std::size_t length) {
    buffer[length] = '\0';
    char* start = buffer;
    while (char* newline = std::strchr(start, '\n')) {
        *newline = '\0';
        send_kernel_line(start);
        start = newline + 1;
    }
    const std::size_t rest = std::strlen(start);
    if (rest > LONGEST_KEPT) {
        send_kernel_line(start);
        return 0;
    }
    std::memmove(buffer, start, rest);
    return rest;
}

// Waits, with the ending signals open, until the kernel log has data; false
// when a signal came.
bool wait_for_kernel_log(int kmsg, const sigset_t& waiting_mask) {
    if (kmsg < 0) {
        sigprocmask(SIG_SETMASK, &waiting_mask, nullptr);
        return true;
    }
    pollfd readable = {kmsg, POLLIN, 0};
    return ppoll(&readable, 1, nullptr, &waiting_mask) >= 0 || errno != EINTR;
}

void copy_kernel_log(const sigset_t& waiting_mask) {
    // Only waited on: the reading goes through the log call.
    const unique_fd kmsg(open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    char buffer[BUFFER_SIZE];
    std::size_t kept = 0;
    while (!last_signal_received) {
        if (!wait_for_kernel_log(kmsg.get(), waiting_mask))
            continue;
        const int got =
            klogctl(KERNEL_LOG_READ, buffer + kept, static_cast<int>(BUFFER_SIZE - 1 - kept));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            report_errno_text("klogctl(2) error");
            return;
        }
        kept = send_complete_lines(buffer, kept + static_cast<std::size_t>(got));
    }
}

} // namespace

int klogd_entry(int, char** argv) {
    const char* level_text = nullptr;
    const unsigned options = parse_options(argv, "c:n", &level_text);
    const int console_level =
        level_text ? static_cast<int>(text_to_u32_range_or_die(level_text, 1, 8)) : 0;
    if (!(options & OPT_FOREGROUND))
        become_daemon(DAEMON_CHDIR_ROOT);
    message_destination = MESSAGE_TO_SYSLOG;

    klogctl(KERNEL_LOG_OPEN, nullptr, 0);
    openlog("kernel", 0, 0);
    if (options & OPT_CONSOLE_LEVEL)
        klogctl(KERNEL_LOG_CONSOLE_LEVEL, nullptr, console_level);

    sigset_t ending;
    sigemptyset(&ending);
    for (int n = 1; n < 32; ++n) {
        if (FATAL_SIGNALS_MASK & 1u << n)
            sigaddset(&ending, n);
    }
    sigset_t waiting_mask;
    sigprocmask(SIG_BLOCK, &ending, &waiting_mask);
    install_handler_for_mask_no_restart(FATAL_SIGNALS_MASK, remember_last_signal);

    syslog(LOG_NOTICE, "klogd started: %s", BANNER);
    write_run_pidfile("klogd");
    copy_kernel_log(waiting_mask);

    klogctl(KERNEL_LOG_CONSOLE_ON, nullptr, 0);
    klogctl(KERNEL_LOG_CLOSE, nullptr, 0);
    syslog(LOG_NOTICE, "klogd: exiting");
    remove_run_pidfile("klogd");
    if (last_signal_received)
        reraise_fatal_signal(last_signal_received);
    return EXIT_FAILURE;
}
