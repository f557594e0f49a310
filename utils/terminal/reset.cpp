// reset: bring a terminal back to a sane state.

#include <cstdlib>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/options.h"

KORVANE_COMMAND("reset", reset_entry, usr_bin, drop,
                "\n"
                "\n"
                "Reset terminal settings");

int stty_entry(int argc, char** argv);

int reset_entry(int, char** argv) {
    parse_options(argv, "^\0=0");
    if (!isatty(STDOUT_FILENO))
        return EXIT_SUCCESS;
    // Full reset, the ASCII character set, plain attributes, the rest of the
    // screen cleared and the cursor shown.
    constexpr char RESET[] = "\033c\033(B\033[m\033[J\033[?25h";
    write_all(STDOUT_FILENO, RESET, sizeof RESET - 1);
    char stty[] = "stty";
    char sane[] = "sane";
    char* stty_argv[] = {stty, sane, nullptr};
    return stty_entry(2, stty_argv);
}
