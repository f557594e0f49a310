// runlevel: print the previous and the current run level from the login
// records.

#include <cstdio>
#include <cstdlib>
#include <utmp.h>

#include "core/command.h"

KORVANE_COMMAND("runlevel", runlevel_entry, sbin, drop,
                "[FILE]\n"
                "\n"
                "Find the current and previous system runlevel\n"
                "\n"
                "If no utmp FILE exists or runlevel record is not found, print \"unknown\"");

namespace {

constexpr int LEVEL_BITS = 256;

} // namespace

int runlevel_entry(int, char** argv) {
    if (argv[1])
        utmpname(argv[1]);
    setutent();
    int status = EXIT_FAILURE;
    while (const utmp* record = getutent()) {
        if (record->ut_type != RUN_LVL)
            continue;
        const int previous = record->ut_pid / LEVEL_BITS;
        std::printf("%c %c\n", previous ? previous : 'N', record->ut_pid % LEVEL_BITS);
        status = EXIT_SUCCESS;
        break;
    }
    endutent();
    if (status != EXIT_SUCCESS)
        std::puts("unknown");
    return status;
}
