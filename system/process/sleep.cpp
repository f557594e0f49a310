// sleep: wait for the sum of the durations given.

#include <cstdlib>
#include <strings.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("sleep", sleep_entry, bin, drop,
                "[N]...\n"
                "\n"
                "Pause for a time equal to the total of the args given, where each arg can\n"
                "have an optional suffix of (s)econds, (m)inutes, (h)ours, or (d)ays,\n"
                "and may be a fraction (1.5m). \"inf\" pauses forever");

namespace {

constexpr unsigned LONGEST_SLEEP = 2147483647;

} // namespace

int sleep_entry(int, char** argv) {
    if (!argv[1])
        show_usage_and_exit();
    if (strncasecmp(argv[1], "inf", 3) == 0) {
        for (;;)
            sleep_at_least_seconds(LONGEST_SLEEP);
    }
    double seconds = 0;
    for (char** operand = argv + 1; *operand; ++operand)
        seconds += parse_duration(*operand);
    sleep_for_duration(seconds);
    return EXIT_SUCCESS;
}
