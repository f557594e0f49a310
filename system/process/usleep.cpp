// usleep: wait for a number of microseconds.

#include <cstdlib>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("usleep", usleep_entry, bin, drop,
                "N\n"
                "\n"
                "Pause for N microseconds");

int usleep_entry(int, char** argv) {
    if (!argv[1])
        show_usage_and_exit();
    usleep(text_to_u32_or_die(argv[1]));
    return EXIT_SUCCESS;
}
