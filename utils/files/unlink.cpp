// unlink: remove one directory entry with the system call of that name.

#include <cstdlib>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/options.h"

KORVANE_COMMAND("unlink", unlink_entry, usr_bin, drop,
                "FILE\n"
                "\n"
                "Delete FILE by calling unlink()");

int unlink_entry(int, char** argv) {
    parse_options(argv, "^\0=1");
    unlink_or_die(argv[optind]);
    return EXIT_SUCCESS;
}
