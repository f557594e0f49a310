// truncate: set files to a given size.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/unique_fd.h"
#include "lib/text/numbers.h"

// Reads one size and sets every operand to it, creating missing files unless -c is given.
// Shrinking discards the data past the new end, and growing adds bytes that read as zero. A file
// that fails is reported, and the others are still handled.
KORVANE_COMMAND("truncate", truncate_entry, usr_bin, drop,
                "[-c] -s SIZE FILE...\n"
                "\n"
                "Truncate FILEs to the given size\n"
                "\n"
                "\t-c\tDo not create files\n"
                "\t-s SIZE\tTruncate to SIZE (suffixes kB K MB M GB G)");

namespace {

constexpr const char* TRUNCATE_OPTIONS = "^cs:\0s:-1";

enum : unsigned {
    OPT_NO_CREATE = option_bit(TRUNCATE_OPTIONS, 'c'),
    OPT_SIZE = option_bit(TRUNCATE_OPTIONS, 's')
};

// Reports a failure and returns false; a missing file under -c is no failure.
bool truncate_one(const char* path, off_t size, bool create) {
    // O_TRUNC is absent because the data below the new size must stay. O_NONBLOCK makes the open
    // of a FIFO without a reader fail instead of waiting for one.
    const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    unique_fd fd(open(path, flags, 0666));
    if (!fd) {
        if (!create && errno == ENOENT)
            return true;
        report_errno("%s: open", path);
        return false;
    }
    bool done = true;
    if (ftruncate(fd.get(), size) != 0) {
        report_errno("%s: truncate", path);
        done = false;
    }
    // Closing is checked too, since some file systems report a write error only then. It is tried
    // even after a failed ftruncate, so one file can give two messages.
    if (!fd.close()) {
        report_errno("%s", path);
        done = false;
    }
    return done;
}

} // namespace

int truncate_entry(int, char** argv) {
    const char* size_text = nullptr;
    const unsigned options = parse_options(argv, TRUNCATE_OPTIONS, &size_text);
    // The upper bound of INT64_MAX keeps the later cast to a signed 64-bit off_t from turning
    // negative.
    const std::uint64_t size = text_to_u64_or_die(size_text, 0, INT64_MAX,
                                                  block_count_suffixes + BLOCK_COUNT_DECIMAL_ROWS);
    int status = EXIT_SUCCESS;
    for (char** path = argv + optind; *path; ++path) {
        if (!truncate_one(*path, static_cast<off_t>(size), !(options & OPT_NO_CREATE)))
            status = EXIT_FAILURE;
    }
    return status;
}
