// mkdir: make directories.

#include <cstdlib>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/make_directory.h"
#include "lib/files/permissions.h"

KORVANE_COMMAND("mkdir", mkdir_entry, bin, drop,
                "[-m MODE] [-p] [-v] DIRECTORY...\n"
                "\n"
                "Create DIRECTORY\n"
                "\n"
                "\t-m MODE\tMode\n"
                "\t-p\tNo error if exists; make parent directories as needed\n"
                "\t-v\tPrint a message for each created directory");

namespace {

constexpr const char* MKDIR_OPTIONS = "^m:pv\0-1";

enum : unsigned {
    OPT_MODE = option_bit(MKDIR_OPTIONS, 'm'),
    OPT_PARENTS = option_bit(MKDIR_OPTIONS, 'p'),
    OPT_VERBOSE = option_bit(MKDIR_OPTIONS, 'v'),
};

constexpr long_option MKDIR_LONG_OPTIONS[] = {
    {"mode", required_argument, 'm'},
    {"parents", no_argument, 'p'},
    {"verbose", no_argument, 'v'},
};

constexpr mode_t ALL_PERMISSIONS = 0777;

} // namespace

int mkdir_entry(int, char** argv) {
    const char* mode_text = nullptr;
    const unsigned options =
        parse_options_long(argv, MKDIR_OPTIONS, MKDIR_LONG_OPTIONS, &mode_text);
    int mode = -1;
    if (options & OPT_MODE) {
        const long parsed = parse_mode_text(mode_text, ALL_PERMISSIONS);
        if (parsed < 0)
            fatal_error("invalid mode '%s'", mode_text);
        mode = static_cast<int>(parsed);
    }
    unsigned flags = 0;
    if (options & OPT_PARENTS)
        flags |= MAKE_DIRECTORY_PARENTS;
    if (options & OPT_VERBOSE)
        flags |= MAKE_DIRECTORY_VERBOSE;

    int status = EXIT_SUCCESS;
    for (char** operand = argv + optind; *operand; ++operand) {
        if (make_directory_tree(*operand, mode, flags) != 0)
            status = EXIT_FAILURE;
    }
    return status;
}
