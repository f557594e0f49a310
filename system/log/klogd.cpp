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
#include <fcntl.h>
#include <poll.h>
#include <sys/klog.h>
#include <syslog.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/unique_fd.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"
#include "system/log/kernel_log_lines.h"

KORVANE_COMMAND("klogd", klogd_entry, sbin, drop,
                "[-c N] [-n]\n"
                "\n"
                "Kernel log daemon: send the kernel's messages to the system log\n"
                "\n"
                "\t-c N\tSet the console's log level to N (1..8)\n"
                "\t-n\tStay in the foreground");

namespace {

constexpr const char* KLOGD_OPTIONS = "c:n";

enum : unsigned {
    OPT_CONSOLE_LEVEL = option_bit(KLOGD_OPTIONS, 'c'),
    OPT_FOREGROUND = option_bit(KLOGD_OPTIONS, 'n'),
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
    kernel_log_lines lines;
    const auto send = [](int priority, const char* text) { syslog(priority, "%s", text); };
    while (!last_signal_received) {
        if (!wait_for_kernel_log(kmsg.get(), waiting_mask))
            continue;
        const int got = klogctl(KERNEL_LOG_READ, lines.room(), static_cast<int>(lines.room_size()));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            report_errno_text("klogctl(2) error");
            return;
        }
        lines.take(static_cast<std::size_t>(got), send);
    }
}

} // namespace

int klogd_entry(int, char** argv) {
    const char* level_text = nullptr;
    const unsigned options = parse_options(argv, KLOGD_OPTIONS, &level_text);
    const int console_level =
        level_text ? static_cast<int>(text_to_u32_or_die(level_text, 1, 8)) : 0;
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
