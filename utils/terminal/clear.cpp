// clear: clear the terminal screen.

#include <cstdlib>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/options.h"

// Clears the screen by writing one escape string, cursor home and then erase to the end of the
// screen, and fails unless every byte of it goes out.
KORVANE_COMMAND("clear", clear_entry, usr_bin, drop,
                "\n"
                "\n"
                "Clear screen");

int clear_entry(int, char** argv) {
    parse_options(argv, "^\0=0");
    constexpr char HOME_AND_CLEAR[] = "\033[H\033[J";
    constexpr auto LENGTH = static_cast<ssize_t>(sizeof HOME_AND_CLEAR - 1);
    return write_all(STDOUT_FILENO, HOME_AND_CLEAR, LENGTH) == LENGTH ? EXIT_SUCCESS : EXIT_FAILURE;
}
