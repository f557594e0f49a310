// lsmod: list the loaded kernel modules.

#include <cstdlib>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/io/io.h"

KORVANE_COMMAND("lsmod", lsmod_entry, sbin, drop,
                "\n"
                "\n"
                "List loaded kernel modules");

int lsmod_entry(int, char**) {
    drain_stream_to_stdout(open_stream_read_or_die("/proc/modules"));
    return EXIT_SUCCESS;
}
