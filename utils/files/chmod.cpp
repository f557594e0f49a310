// chmod: change the permission bits of files.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/directory_walk.h"
#include "lib/files/permissions.h"

KORVANE_COMMAND("chmod", chmod_entry, bin, drop,
                "[-Rcvf] MODE[,MODE]... FILE...\n"
                "\n"
                "MODE is octal number (bit pattern sstrwxrwxrwx) or [ugoa]{+|-|=}[rwxXst]\n"
                "\n"
                "\t-R\tRecurse\n"
                "\t-c\tList changed files\n"
                "\t-v\tList all files\n"
                "\t-f\tHide errors");

namespace {

constexpr const char* CHMOD_OPTIONS = "^Rvcf\0-2";

enum : unsigned {
    OPT_RECURSIVE = option_bit(CHMOD_OPTIONS, 'R'),
    OPT_VERBOSE = option_bit(CHMOD_OPTIONS, 'v'),
    OPT_CHANGES = option_bit(CHMOD_OPTIONS, 'c'),
    OPT_SILENT = option_bit(CHMOD_OPTIONS, 'f'),
};

constexpr mode_t PERMISSION_BITS = 07777;
constexpr char OPTION_LETTERS_BEFORE_MODE[] = "-Rvcf";

struct chmod_request {
    unsigned options;
    const char* mode_text;
};

int change_mode(const char* path, const struct stat& walked, void* user_data, int depth) {
    const chmod_request& request = *static_cast<const chmod_request*>(user_data);
    struct stat status = walked;
    if (S_ISLNK(status.st_mode) && depth > 0)
        return 1;
    if (depth == 0 && stat(path, &status) != 0) {
        if (!(request.options & OPT_SILENT))
            report_errno("%s", path);
        return 0;
    }
    const long mode = parse_mode_text(request.mode_text, status.st_mode);
    if (mode < 0)
        fatal_error("invalid mode '%s'", request.mode_text);
    if (chmod(path, static_cast<mode_t>(mode)) != 0) {
        if (!(request.options & OPT_SILENT))
            report_errno("%s", path);
        return 0;
    }
    const bool changed =
        (static_cast<mode_t>(mode) & PERMISSION_BITS) != (status.st_mode & PERMISSION_BITS);
    if ((request.options & OPT_VERBOSE) || ((request.options & OPT_CHANGES) && changed)) {
        const std::string text = mode_to_text(static_cast<mode_t>(mode));
        std::printf("mode of '%s' changed to %04o (%s)\n", path,
                    static_cast<unsigned>(mode & PERMISSION_BITS), text.c_str() + 1);
    }
    return 1;
}

// A mode such as "-w" looks like an option: it is hidden from the parser as
// "aw" and restored afterwards. Returns the argument so changed, or null.
char* hide_mode_from_parser(char** argv) {
    for (char** arg = argv + 1; *arg; ++arg) {
        if ((*arg)[0] != '-')
            return nullptr;
        const char second = (*arg)[1];
        if (second && !std::strchr(OPTION_LETTERS_BEFORE_MODE, second)) {
            (*arg)[0] = 'a';
            return *arg;
        }
    }
    return nullptr;
}

} // namespace

int chmod_entry(int argc, char** argv) {
    char* hidden_mode = hide_mode_from_parser(argv);
    chmod_request request{parse_options(argv, CHMOD_OPTIONS), nullptr};
    if (hidden_mode)
        hidden_mode[0] = '-';
    request.mode_text = argv[optind];
    unsigned walk_flags = 0;
    if (request.options & OPT_RECURSIVE)
        walk_flags |= WALK_RECURSE;
    if (request.options & OPT_SILENT)
        walk_flags |= WALK_QUIET;
    int status = EXIT_SUCCESS;
    for (int i = optind + 1; i < argc; ++i) {
        if (!walk_directory_tree(argv[i], walk_flags, change_mode, change_mode, &request, 0))
            status = EXIT_FAILURE;
    }
    return status;
}
