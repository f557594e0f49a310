// true, false: succeed or fail, doing nothing else.

#include <cstdlib>

#include "core/command.h"

// Each of these commands ignores its arguments and returns one fixed exit status, without reading
// or writing anything.
KORVANE_COMMAND("true", true_entry, bin, drop,
                "\n"
                "\n"
                "Return an exit code of TRUE (0)\n");

KORVANE_COMMAND("false", false_entry, bin, drop,
                "\n"
                "\n"
                "Return an exit code of FALSE (1)\n");

int true_entry(int, char**) {
    return EXIT_SUCCESS;
}

int false_entry(int, char**) {
    return EXIT_FAILURE;
}
