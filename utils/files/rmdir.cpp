// rmdir: remove empty directories, with -p their parents too.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

KORVANE_COMMAND("rmdir", rmdir_entry, bin, drop,
                "[-pv] DIRECTORY...\n"
                "\n"
                "Remove DIRECTORIES if they are empty\n"
                "\n"
                "\t-p\tInclude parents\n"
                "\t--ignore-fail-on-non-empty\tSkip directories that are not empty\n"
                "\t-v\tVerbose");

namespace {

constexpr const char* RMDIR_OPTIONS = "^pv\0-1";

enum : unsigned {
    OPT_PARENTS = option_bit(RMDIR_OPTIONS, 'p'),
    OPT_VERBOSE = option_bit(RMDIR_OPTIONS, 'v'),
};

constexpr unsigned char CODE_IGNORE_NON_EMPTY = 128;

constexpr long_option RMDIR_LONG_OPTIONS[] = {
    {"parents", no_argument, 'p'},
    {"ignore-fail-on-non-empty", no_argument, CODE_IGNORE_NON_EMPTY},
    {"verbose", no_argument, 'v'},
};

enum : unsigned {
    OPT_IGNORE_NON_EMPTY = option_bit(RMDIR_OPTIONS, RMDIR_LONG_OPTIONS, CODE_IGNORE_NON_EMPTY),
};

// Removes one operand and, with -p, its parents; false after a reported failure.
bool remove_directory_chain(unsigned options, const char* operand) {
    std::string path(operand);
    for (;;) {
        if (options & OPT_VERBOSE)
            std::printf("rmdir: removing directory, '%s'\n", path.c_str());
        if (rmdir(path.c_str()) != 0) {
            if ((options & OPT_IGNORE_NON_EMPTY) && errno == ENOTEMPTY)
                return true;
            report_errno("'%s'", path.c_str());
            return false;
        }
        if (!(options & OPT_PARENTS))
            return true;
        const std::string parent = dirname(path.data());
        path = parent;
        if (path == ".")
            return true;
    }
}

} // namespace

int rmdir_entry(int, char** argv) {
    const unsigned options = parse_options_long(argv, RMDIR_OPTIONS, RMDIR_LONG_OPTIONS);
    int status = EXIT_SUCCESS;
    for (char** operand = argv + optind; *operand; ++operand) {
        if (!remove_directory_chain(options, *operand))
            status = EXIT_FAILURE;
    }
    return status;
}
