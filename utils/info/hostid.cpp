// hostid: print the numeric identifier of this host.

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"

// Prints the host identifier in hexadecimal and takes no operands.
KORVANE_COMMAND("hostid", hostid_entry, usr_bin, drop,
                "\n"
                "\n"
                "Print out a unique 32-bit identifier for the machine");

int hostid_entry(int, char** argv) {
    if (argv[1])
        show_usage_and_exit();
    // gethostid returns a long; the cast keeps its low 32 bits, so a negative value still prints
    // eight digits.
    std::printf("%08x\n", static_cast<unsigned>(gethostid()));
    return EXIT_SUCCESS;
}
