// rm: remove files and, with -r, directory trees.

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/directory_chain.h"
#include "lib/files/paths.h"
#include "lib/files/remove_path.h"

KORVANE_COMMAND("rm", rm_entry, bin, drop,
                "[-irfv] FILE...\n"
                "\n"
                "Remove (unlink) FILEs\n"
                "\n"
                "\t-i\tAlways prompt before removing\n"
                "\t-f\tNever prompt\n"
                "\t-R,-r\tRecurse\n"
                "\t-v\tVerbose");

namespace {

constexpr const char* RM_OPTIONS = "^fiRrv\0f-i:i-f";

enum : unsigned {
    OPT_FORCE = option_bit(RM_OPTIONS, 'f'),
    OPT_INTERACTIVE = option_bit(RM_OPTIONS, 'i'),
    OPT_RECURSIVE_UPPER = option_bit(RM_OPTIONS, 'R'),
    OPT_RECURSIVE = option_bit(RM_OPTIONS, 'r'),
    OPT_VERBOSE = option_bit(RM_OPTIONS, 'v'),
};

// Whether the last component of path, trailing slashes ignored, is "." or "..".
bool names_dot_entry(const char* path) {
    std::string trimmed(path);
    return is_dot_entry(base_name_trimmed(trimmed.data()));
}

unsigned remove_flags_of(unsigned options) {
    unsigned flags = 0;
    if (options & OPT_FORCE)
        flags |= REMOVE_FORCE;
    if (options & OPT_INTERACTIVE)
        flags |= REMOVE_INTERACTIVE;
    if (options & (OPT_RECURSIVE | OPT_RECURSIVE_UPPER))
        flags |= REMOVE_RECURSIVE;
    if (options & OPT_VERBOSE)
        flags |= REMOVE_VERBOSE;
    return flags;
}

} // namespace

int rm_entry(int, char** argv) {
    const unsigned options = parse_options(argv, RM_OPTIONS);
    char** operands = argv + optind;
    if (!*operands) {
        if (options & OPT_FORCE)
            return EXIT_SUCCESS;
        show_usage_and_exit();
    }
    const unsigned flags = remove_flags_of(options);
    int status = EXIT_SUCCESS;
    for (; *operands; ++operands) {
        if (names_dot_entry(*operands)) {
            report_error_text("can't remove '.' or '..'");
            status = EXIT_FAILURE;
        } else if (remove_path(*operands, flags) < 0) {
            status = EXIT_FAILURE;
        }
    }
    return status;
}
