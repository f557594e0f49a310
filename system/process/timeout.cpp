// timeout: run a command and send it a signal when it runs too long.
//
// The command keeps the pid of the timeout process: a detached watcher
// counts the seconds down and signals that pid, and ends early once the
// process is gone.

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("timeout", timeout_entry, usr_bin, drop,
                "[-s SIG] SECS PROG ARGS\n"
                "\n"
                "Run PROG. Send SIG to it if it is not gone in SECS seconds.\n"
                "Default SIG: TERM.\n"
                "\n"
                "\t-s SIG\tSignal to send, by name or number");

namespace {

constexpr unsigned WATCH_STEP_SECONDS = 1;

[[noreturn]] void watch_process(pid_t target, long seconds, int signal_number) {
    become_daemon(0);
    for (;;) {
        sleep_at_least_seconds(WATCH_STEP_SECONDS);
        seconds -= WATCH_STEP_SECONDS;
        if (seconds <= 0) {
            // A stopped command takes the signal only once it runs again.
            kill(target, signal_number);
            kill(target, SIGCONT);
            _exit(EXIT_SUCCESS);
        }
        if (kill(target, 0) != 0)
            _exit(EXIT_SUCCESS);
    }
}

} // namespace

int timeout_entry(int, char** argv) {
    const char* signal_text = "TERM";
    parse_options(argv, "+s:", &signal_text);
    argv += optind;
    const int signal_number = signal_number_of_text(signal_text);
    if (signal_number < 0)
        fatal_error("unknown signal '%s'", signal_text);
    if (!argv[0] || !argv[1])
        show_usage_and_exit();
    const long seconds = static_cast<long>(parse_duration(argv[0]));

    const pid_t child = fork();
    if (child < 0)
        fatal_errno("vfork");
    if (child == 0)
        watch_process(getppid(), seconds, signal_number);
    int status = 0;
    if (waitpid_retry(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return EXIT_FAILURE;
    exec_argv_or_die(argv + 1);
}
