// halt, poweroff and reboot: record the shutdown in the login history and ask
// the running init to bring the system down, or with -f ask the kernel at
// once.
//
// The request goes to an initial RAM disk's linuxrc when root runs one, else
// to process 1: a process that any user may name linuxrc cannot swallow it.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/reboot.h>
#include <sys/reboot.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmp.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/process/process_scan.h"
#include "lib/text/strings.h"

KORVANE_COMMAND("halt", halt_entry, sbin, drop,
                "[-d SECONDS] [-nfwi]\n"
                "\n"
                "Halt the system: record it in the login history and ask init\n"
                "\n"
                "\t-d SECONDS\tWait this long first\n"
                "\t-n\t\tDo not sync the file systems\n"
                "\t-f\t\tAsk the kernel at once, not init\n"
                "\t-w\t\tOnly record it in the login history\n"
                "\t-i\t\tAccepted and ignored");

KORVANE_COMMAND("poweroff", poweroff_entry, sbin, drop,
                "[-d SECONDS] [-nfwi]\n"
                "\n"
                "Switch the power off: record it in the login history and ask init\n"
                "\n"
                "\t-d SECONDS\tWait this long first\n"
                "\t-n\t\tDo not sync the file systems\n"
                "\t-f\t\tAsk the kernel at once, not init\n"
                "\t-w\t\tOnly record it in the login history\n"
                "\t-i\t\tAccepted and ignored");

KORVANE_COMMAND("reboot", reboot_entry, sbin, drop,
                "[-d SECONDS] [-nfwi]\n"
                "\n"
                "Restart the system: record it in the login history and ask init\n"
                "\n"
                "\t-d SECONDS\tWait this long first\n"
                "\t-n\t\tDo not sync the file systems\n"
                "\t-f\t\tAsk the kernel at once, not init\n"
                "\t-w\t\tOnly record it in the login history\n"
                "\t-i\t\tAccepted and ignored");

namespace {

constexpr const char* HALT_OPTIONS = "d:+nfwi";

enum : unsigned {
    OPT_DELAY = option_bit(HALT_OPTIONS, 'd'),
    OPT_NO_SYNC = option_bit(HALT_OPTIONS, 'n'),
    OPT_FORCE = option_bit(HALT_OPTIONS, 'f'),
    OPT_RECORD_ONLY = option_bit(HALT_OPTIONS, 'w'),
};

struct shutdown_request {
    int signal_number;
    unsigned kernel_command;
};

constexpr shutdown_request HALT_REQUEST{SIGUSR1, LINUX_REBOOT_CMD_HALT};
constexpr shutdown_request POWEROFF_REQUEST{SIGUSR2, LINUX_REBOOT_CMD_POWER_OFF};
constexpr shutdown_request REBOOT_REQUEST{SIGTERM, LINUX_REBOOT_CMD_RESTART};

constexpr const char* INITRD_INIT_NAME = "linuxrc";
// Where init may be before /proc is there: checked five times, a second
// apart.
constexpr const char* PROC_PROBE = "/proc/meminfo";
constexpr int PROC_PAUSES = 4;

void write_shutdown_record() {
    utmp record{};
    record.ut_type = RUN_LVL;
    copy_string_bounded(record.ut_line, "~~", sizeof record.ut_line);
    copy_string_bounded(record.ut_id, "~~", sizeof record.ut_id);
    copy_string_bounded(record.ut_user, "shutdown", sizeof record.ut_user);
    utsname names{};
    if (uname(&names) == 0)
        copy_string_bounded(record.ut_host, names.release, sizeof record.ut_host);
    record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(std::time(nullptr));
    updwtmp(_PATH_WTMP, &record);
}

// Whether both the real and the effective user of the process are root.
bool run_by_root(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    char status[SMALL_FILE_BUFFER_SIZE];
    if (read_small_file(path, status) <= 0)
        return false;
    const char* line = std::strstr(status, "\nUid:");
    unsigned real = 1;
    unsigned effective = 1;
    return line && std::sscanf(line, "\nUid: %u %u", &real, &effective) == 2 && real == 0 &&
           effective == 0;
}

bool signal_root_linuxrc(int signal_number) {
    for (const pid_t pid : pids_of_program(INITRD_INIT_NAME)) {
        if (pid > 0 && run_by_root(pid))
            return kill(pid, signal_number) == 0;
    }
    return false;
}

// Signals process 1; when /proc is not there yet (init may be starting),
// waits a little for it and signals again.
int signal_init(int signal_number) {
    int result = kill(1, signal_number);
    if (access(PROC_PROBE, F_OK) == 0)
        return result;
    for (int pause = 0; pause < PROC_PAUSES; ++pause) {
        sleep(1);
        if (access(PROC_PROBE, F_OK) == 0)
            break;
    }
    return kill(1, signal_number);
}

int run_halt(char** argv, const shutdown_request& request) {
    int delay = 0;
    const unsigned options = parse_options(argv, HALT_OPTIONS, &delay);
    if (options & OPT_DELAY)
        sleep(static_cast<unsigned>(delay));
    write_shutdown_record();
    if (options & OPT_RECORD_ONLY)
        return EXIT_SUCCESS;
    if (!(options & OPT_NO_SYNC))
        sync();
    if (options & OPT_FORCE) {
        reboot(static_cast<int>(request.kernel_command));
        fatal_errno_only();
    }
    if (signal_root_linuxrc(request.signal_number))
        return EXIT_SUCCESS;
    if (signal_init(request.signal_number) != 0)
        fatal_errno_only();
    return EXIT_SUCCESS;
}

} // namespace

int halt_entry(int, char** argv) {
    return run_halt(argv, HALT_REQUEST);
}

int poweroff_entry(int, char** argv) {
    return run_halt(argv, POWEROFF_REQUEST);
}

int reboot_entry(int, char** argv) {
    return run_halt(argv, REBOOT_REQUEST);
}
