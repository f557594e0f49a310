// printenv: print the environment, or the values of some variables.

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/command.h"

// Writes the whole environment when no argument is given, otherwise the values of the named
// variables, one per line. An unset name prints nothing and turns the exit status to failure, but
// the remaining names are still looked up.
KORVANE_COMMAND("printenv", printenv_entry, bin, drop,
                "[VARIABLE]...\n"
                "\n"
                "Print environment VARIABLEs.\n"
                "If no VARIABLE specified, print all.");

int printenv_entry(int, char** argv) {
    if (!argv[1]) {
        for (char** entry = environ; *entry; ++entry)
            std::puts(*entry);
        return EXIT_SUCCESS;
    }
    int status = EXIT_SUCCESS;
    for (char** name = argv + 1; *name; ++name) {
        if (const char* value = std::getenv(*name))
            std::puts(value);
        else
            status = EXIT_FAILURE;
    }
    return status;
}
