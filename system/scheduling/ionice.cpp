// ionice: show or set a process's input and output scheduling class.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("ionice", ionice_entry, bin, drop,
                "[-c 1-3] [-n 0-7] [-p PID] [PROG]\n"
                "\n"
                "Change I/O priority and class\n"
                "\n"
                "\t-c N\tClass. 1:realtime 2:best-effort 3:idle\n"
                "\t-n N\tPriority\n"
                "\t-p PID\tOperate on PID");

namespace {

constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_CLASS_SHIFT = 13;
constexpr int IOPRIO_CLASS_IDLE = 3;

} // namespace

int ionice_entry(int, char** argv) {
    static constexpr const char* IONICE_OPTIONS = "+n:+c:+p:+";
    enum : unsigned {
        PRIORITY = option_bit(IONICE_OPTIONS, 'n'),
        CLASS = option_bit(IONICE_OPTIONS, 'c'),
        PID = option_bit(IONICE_OPTIONS, 'p')
    };
    int priority = 0, io_class = 0, pid = 0;
    const unsigned options = parse_options(argv, IONICE_OPTIONS, &priority, &io_class, &pid);
    char** operands = argv + optind;
    if (!(options & (PRIORITY | CLASS))) {
        if (!(options & PID) && operands[0])
            pid = static_cast<int>(text_to_u32_or_die(operands[0]));
        const long value = syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, pid);
        if (value < 0)
            fatal_errno("ioprio_%cet", 'g');
        static constexpr const char* CLASSES[] = {"none", "realtime", "best-effort", "idle"};
        const int shown_class = static_cast<int>(value >> IOPRIO_CLASS_SHIFT) & 3;
        if (shown_class == IOPRIO_CLASS_IDLE)
            std::printf("%s\n", CLASSES[shown_class]);
        else
            std::printf("%s: prio %d\n", CLASSES[shown_class], static_cast<int>(value & 0xFF));
        return 0;
    }
    if (io_class > 3)
        fatal_error("bad class %d", io_class);
    if (syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, pid,
                io_class << IOPRIO_CLASS_SHIFT | priority) != 0)
        fatal_errno("ioprio_%cet", 's');
    if (operands[0])
        exec_argv_or_die(operands);
    return 0;
}
