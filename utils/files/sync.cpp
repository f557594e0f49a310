// sync, fsync: write cached data to the disks.

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"

// Registers two commands that flush cached data: one asks the kernel to write out everything, the
// other opens each named file and flushes that file alone.
KORVANE_COMMAND("sync", sync_entry, bin, drop,
                "\n"
                "\n"
                "Write all buffered blocks to disk");

KORVANE_COMMAND("fsync", fsync_entry, bin, drop,
                "[-d] FILE...\n"
                "\n"
                "Write all buffered blocks in FILEs to disk\n"
                "\n"
                "\t-d\tAvoid syncing metadata");

namespace {
constexpr const char* SYNC_OPTIONS = "^d\0-1";

enum : unsigned { OPT_DATA_ONLY = option_bit(SYNC_OPTIONS, 'd') };
} // namespace

int sync_entry(int, char** argv) {
    warn_arguments_ignored(argv[1]);
    // sync() returns no result, so there is no failure to pass on.
    sync();
    return EXIT_SUCCESS;
}

int fsync_entry(int, char** argv) {
    const unsigned options = parse_options(argv, SYNC_OPTIONS);
    int status = EXIT_SUCCESS;
    for (char** operand = argv + optind; *operand; ++operand) {
        // Reading access is enough for a flush. O_NONBLOCK keeps the open of a FIFO from waiting
        // for a writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
        unique_fd fd = open_path_or_warn(*operand, O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (!fd) {
            status = EXIT_FAILURE;
            continue;
        }
        // fdatasync leaves out metadata that isn't needed to read the data back, such as the
        // modification time.
        const int result = options & OPT_DATA_ONLY ? fdatasync(fd.get()) : fsync(fd.get());
        if (result != 0) {
            report_errno_text(*operand);
            status = EXIT_FAILURE;
        }
    }
    return status;
}
