// nice: run a command at another scheduling priority.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("nice", nice_entry, bin, drop,
                "[-n ADJUST] [PROG ARGS]\n"
                "\n"
                "Change scheduling priority, run PROG\n"
                "\n"
                "\t-n ADJUST\tAdjust priority by ADJUST (also -ADJUST)");

namespace {

constexpr int DEFAULT_ADJUSTMENT = 10;
constexpr int LOWEST_ADJUSTMENT = -1073741824;
constexpr int HIGHEST_ADJUSTMENT = 1073741823;

} // namespace

int nice_entry(int, char** argv) {
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, 0);
    char** command = argv + 1;
    if (!*command) {
        std::printf("%d\n", current);
        return EXIT_SUCCESS;
    }
    int adjustment = DEFAULT_ADJUSTMENT;
    if (command[0][0] == '-') {
        const char* text = command[0] + 1;
        if (std::strcmp(command[0], "-n") == 0) {
            text = command[1];
            ++command;
            if (!text)
                show_usage_and_exit();
        }
        adjustment = text_to_i32_or_die(text, LOWEST_ADJUSTMENT, HIGHEST_ADJUSTMENT);
        ++command;
        if (!*command)
            show_usage_and_exit();
    }
    const int wanted = current + adjustment;
    if (setpriority(PRIO_PROCESS, 0, wanted) != 0)
        fatal_errno("setpriority(%d)", wanted);
    exec_argv_or_die(command);
}
