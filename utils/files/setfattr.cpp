// setfattr: set or remove an extended attribute of files.

#include <cstdlib>
#include <cstring>
#include <sys/xattr.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

// Parses the options once, then makes one extended-attribute system call per operand, a removal
// under -x and a set otherwise. A failing file is reported and makes the exit status a failure,
// but the files after it are still handled.
KORVANE_COMMAND("setfattr", setfattr_entry, usr_bin, drop,
                "[-h] -n|-x ATTR [-v VALUE] FILE...\n"
                "\n"
                "Set extended attributes\n"
                "\n"
                "\t-h\t\tDo not follow symlinks\n"
                "\t-x ATTR\t\tRemove attribute ATTR\n"
                "\t-n ATTR\t\tSet attribute ATTR to VALUE\n"
                "\t-v VALUE\t(default: empty)");

namespace {

constexpr const char* SETFATTR_OPTIONS = "^hx:n:v:\0-1:x:n:n--x:x--nv:v--x";

enum : unsigned {
    OPT_NO_DEREFERENCE = option_bit(SETFATTR_OPTIONS, 'h'),
    OPT_REMOVE = option_bit(SETFATTR_OPTIONS, 'x'),
    OPT_NAME = option_bit(SETFATTR_OPTIONS, 'n'),
    OPT_VALUE = option_bit(SETFATTR_OPTIONS, 'v'),
};

} // namespace

int setfattr_entry(int, char** argv) {
    const char* removed = nullptr;
    const char* name = nullptr;
    const char* value = "";
    // The pointers stand in the order of x, n and v in the option string, so the two must change
    // together.
    const unsigned options = parse_options(argv, SETFATTR_OPTIONS, &removed, &name, &value);
    const bool on_link = options & OPT_NO_DEREFERENCE;
    int status = EXIT_SUCCESS;
    for (char** path = argv + optind; *path; ++path) {
        int result;
        // The l calls act on a symbolic link itself. The length is strlen, so no terminating NUL
        // is stored, and flags of 0 create the attribute or replace an existing one.
        if (options & OPT_REMOVE)
            result = on_link ? lremovexattr(*path, removed) : removexattr(*path, removed);
        else
            result = on_link ? lsetxattr(*path, name, value, std::strlen(value), 0)
                             : setxattr(*path, name, value, std::strlen(value), 0);
        if (result != 0) {
            report_errno_text(*path);
            status = EXIT_FAILURE;
        }
    }
    return status;
}
