// readlink, realpath: the target of a symbolic link, and canonical paths.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"

KORVANE_COMMAND("readlink", readlink_entry, usr_bin, drop,
                "[-fnv] FILE\n"
                "\n"
                "Display the value of a symlink\n"
                "\n"
                "\t-f\tCanonicalize by following all symlinks\n"
                "\t-n\tDon't add newline\n"
                "\t-v\tVerbose\n"
                "\t-s, -q\tQuiet (the default)");

KORVANE_COMMAND("realpath", realpath_entry, usr_bin, drop,
                "FILE...\n"
                "\n"
                "Print absolute pathnames of FILEs");

namespace {

constexpr const char* READLINK_OPTIONS = "^fnvsq\0=1";

enum : unsigned {
    OPT_CANONICAL = option_bit(READLINK_OPTIONS, 'f'),
    OPT_NO_NEWLINE = option_bit(READLINK_OPTIONS, 'n'),
    OPT_VERBOSE = option_bit(READLINK_OPTIONS, 'v'),
};

} // namespace

int readlink_entry(int, char** argv) {
    const unsigned options = parse_options(argv, READLINK_OPTIONS);
    if (!(options & OPT_VERBOSE))
        message_destination = 0;
    const char* path = argv[optind];
    const std::optional<std::string> result =
        options & OPT_CANONICAL ? resolve_path_allow_missing(path) : read_link_or_warn(path);
    if (!result)
        return EXIT_FAILURE;
    std::printf(options & OPT_NO_NEWLINE ? "%s" : "%s\n", result->c_str());
    return EXIT_SUCCESS;
}

int realpath_entry(int, char** argv) {
    parse_options(argv, "^\0-1");
    int status = EXIT_SUCCESS;
    for (char** operand = argv + optind; *operand; ++operand) {
        if (const std::optional<std::string> path = resolve_path_allow_missing(*operand)) {
            std::puts(path->c_str());
        } else {
            report_errno_text(*operand);
            status = EXIT_FAILURE;
        }
    }
    return status;
}
