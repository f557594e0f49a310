// kill, killall, killall5: send a signal to processes named by pid, by
// program name, or to every process outside the caller's session.
//
// The shells' kill builtins call kill_entry in their own process with a job
// turned into one argument such as " 12 34" or " -56"; it returns the number
// of failures (at most 255) and never exits.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/devices/system_query.h"
#include "lib/process/process_scan.h"
#include "lib/process/signals.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("kill", kill_entry, bin, drop,
                "[-l] [-SIG | -s SIG] PID...\n"
                "\n"
                "Send a signal (default: TERM) to given PIDs\n"
                "\n"
                "\t-l\tList all signal names and numbers\n"
                "\t-SIG, -s SIG\tThe signal to send, by name or number");

KORVANE_COMMAND("killall", killall_entry, usr_bin, drop,
                "[-l] [-q] [-SIG | -s SIG] PROCESS_NAME...\n"
                "\n"
                "Send a signal (default: TERM) to given processes\n"
                "\n"
                "\t-l\tList all signal names and numbers\n"
                "\t-SIG, -s SIG\tThe signal to send, by name or number\n"
                "\t-q\tDon't complain if no processes were killed");

KORVANE_COMMAND("killall5", killall5_entry, usr_sbin, drop,
                "[-l] [-SIG | -s SIG] [-o PID]...\n"
                "\n"
                "Send a signal (default: TERM) to all processes outside current session\n"
                "\n"
                "\t-l\tList all signal names and numbers\n"
                "\t-SIG, -s SIG\tThe signal to send, by name or number\n"
                "\t-o PID\tDon't signal this PID");

namespace {

enum class kill_mode { KILL, KILLALL, KILLALL5 };

// The largest count of failures that survives as an exit status.
constexpr int MAX_FAILURES = 255;
constexpr unsigned SIGNAL_NUMBER_MASK = 0x7f;

// killall5's results.
constexpr int KILLALL5_SIGNALLED = 0;
constexpr int KILLALL5_ERROR = 1;
constexpr int KILLALL5_NONE = 2;

struct kill_request {
    int signal_number = SIGTERM;
    bool quiet = false;
    char** operands = nullptr;
};

int capped(int failures) {
    return failures > MAX_FAILURES ? MAX_FAILURES : failures;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "-l" with arguments: each number becomes its name (a wait status such as
// 137 names signal 9), each name its number. The first unknown one fails.
int translate_signals(char** arg) {
    for (; *arg; ++arg) {
        if (is_digit(**arg)) {
            const std::uint32_t number = text_to_u32_checked(*arg, nullptr, 10);
            if (errno) {
                report_error("unknown signal '%s'", *arg);
                return EXIT_FAILURE;
            }
            std::printf("%s\n", signal_name_of_number(number & SIGNAL_NUMBER_MASK));
        } else {
            const int number = signal_number_of_text(*arg);
            if (number < 0) {
                report_error("unknown signal '%s'", *arg);
                return EXIT_FAILURE;
            }
            std::printf("%d\n", number);
        }
    }
    return EXIT_SUCCESS;
}

// Reads the signal option of argv[1] (later words are operands). Returns
// false after reporting a bad signal name.
bool read_signal_option(char** argv, kill_mode mode, kill_request& request) {
    char** arg = argv + 1;
    request.operands = arg;
    if (!*arg || **arg != '-')
        return true;
    if (mode == kill_mode::KILLALL && std::strcmp(*arg, "-q") == 0) {
        request.quiet = true;
        request.operands = ++arg;
        if (!*arg)
            show_usage_and_exit();
        if (**arg != '-')
            return true;
    }
    if (mode != kill_mode::KILLALL5 && std::strcmp(*arg, "--") == 0) {
        request.operands = arg + 1;
        return true;
    }
    if (mode == kill_mode::KILLALL5 && std::strncmp(*arg, "-o", 2) == 0) {
        request.operands = arg;
        return true;
    }
    const char* name = *arg + 1;
    if (std::strcmp(name, "s") == 0 && arg[1])
        name = *++arg;
    request.signal_number = signal_number_of_text(name);
    if (request.signal_number < 0) {
        report_error("bad signal name '%s'", name);
        return false;
    }
    request.operands = arg + 1;
    return true;
}

// Every number of one operand ("12", " 12 34", " -56"); returns the count
// of failures.
int kill_listed_pids(const char* operand, int signal_number) {
    int failures = 0;
    const char* cursor = operand;
    for (;;) {
        if (*cursor == ' ')
            ++cursor;
        if (!*cursor)
            return failures;
        char* end;
        const std::int32_t pid = text_to_i32_checked(cursor, &end, 10);
        const bool accepted = errno == 0 || (errno == EINVAL && *end == ' ');
        if (!accepted) {
            report_error("invalid number '%s'", cursor);
            return failures + 1;
        }
        if (kill(pid, signal_number) != 0) {
            report_errno("can't kill pid %d", static_cast<int>(pid));
            ++failures;
        }
        cursor = end;
    }
}

int kill_pids(const kill_request& request) {
    int failures = 0;
    for (char** operand = request.operands; *operand; ++operand)
        failures += kill_listed_pids(*operand, request.signal_number);
    return failures;
}

int kill_programs(const kill_request& request) {
    const pid_t self = getpid();
    int failures = 0;
    for (char** name = request.operands; *name; ++name) {
        const std::vector<pid_t> pids = pids_of_program(*name);
        if (pids.empty()) {
            ++failures;
            if (!request.quiet)
                report_error("%s: no process killed", *name);
            continue;
        }
        for (pid_t pid : pids) {
            if (pid == self || kill(pid, request.signal_number) == 0)
                continue;
            ++failures;
            if (!request.quiet)
                report_errno("can't kill pid %d", static_cast<int>(pid));
        }
    }
    return failures;
}

// The pids of the "-o PID" and "-oPID" operands; false after reporting a
// malformed one.
bool read_omitted_pids(char** arg, std::vector<pid_t>& omitted) {
    for (; *arg; ++arg) {
        if (std::strncmp(*arg, "-o", 2) != 0) {
            report_error("bad option '%s'", *arg);
            return false;
        }
        const char* text = *arg + 2;
        if (!*text && arg[1])
            text = *++arg;
        const std::int32_t pid = text_to_i32_checked(text, nullptr, 10);
        if (errno) {
            report_error("invalid number '%s'", text);
            return false;
        }
        omitted.push_back(pid);
    }
    return true;
}

bool is_omitted(const std::vector<pid_t>& omitted, pid_t pid) {
    for (pid_t other : omitted) {
        if (other == pid)
            return true;
    }
    return false;
}

// The omissions are read before any process is touched, so that a bad one
// stops and signals nothing.
int kill_outside_session(const kill_request& request) {
    std::vector<pid_t> omitted;
    if (!read_omitted_pids(request.operands, omitted))
        return KILLALL5_ERROR;
    const pid_t self = getpid();
    const pid_t session = getsid(self);
    // Stopped, the processes cannot fork while the list is walked.
    const bool freeze = request.signal_number != SIGCONT && request.signal_number != SIGSTOP;
    if (freeze)
        kill(-1, SIGSTOP);
    int result = KILLALL5_NONE;
    process_snapshot* snapshot = nullptr;
    while ((snapshot = scan_next_process(snapshot, PSCAN_PID | PSCAN_SID))) {
        const pid_t pid = static_cast<pid_t>(snapshot->pid);
        const pid_t sid = static_cast<pid_t>(snapshot->sid);
        if (sid == 0 || sid == session || pid == self || pid == 1 || is_omitted(omitted, pid))
            continue;
        kill(pid, request.signal_number);
        result = KILLALL5_SIGNALLED;
    }
    if (freeze)
        kill(-1, SIGCONT);
    return result;
}

int signal_processes(char** argv, kill_mode mode) {
    if (argv[1] && std::strcmp(argv[1], "-l") == 0) {
        if (!argv[2]) {
            print_signal_list();
            return EXIT_SUCCESS;
        }
        return translate_signals(argv + 2);
    }
    kill_request request;
    if (!read_signal_option(argv, mode, request))
        return EXIT_FAILURE;
    if (mode == kill_mode::KILLALL5)
        return kill_outside_session(request);
    if (!*request.operands) {
        report_error_text("you need to specify whom to kill");
        return EXIT_FAILURE;
    }
    return capped(mode == kill_mode::KILL ? kill_pids(request) : kill_programs(request));
}

} // namespace

int kill_entry(int, char** argv) {
    const applet_name_scope name("kill");
    return signal_processes(argv, kill_mode::KILL);
}

int killall_entry(int, char** argv) {
    return signal_processes(argv, kill_mode::KILLALL);
}

int killall5_entry(int, char** argv) {
    return signal_processes(argv, kill_mode::KILLALL5);
}
