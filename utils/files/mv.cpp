// mv: rename files; across file systems, copy and then remove the source.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/copy_path.h"
#include "lib/files/paths.h"
#include "lib/files/remove_path.h"
#include "lib/io/io.h"

KORVANE_COMMAND("mv", mv_entry, bin, drop,
                "[-finv] SOURCE DEST\n"
                "or: mv [-finv] SOURCE... DIRECTORY\n"
                "\n"
                "Rename SOURCE to DEST, or move SOURCEs to DIRECTORY\n"
                "\n"
                "\t-f\tDon't prompt before overwriting\n"
                "\t-i\tInteractive, prompt before overwrite\n"
                "\t-n\tDon't overwrite an existing file\n"
                "\t-v\tVerbose");

namespace {

constexpr const char* MV_OPTIONS = "^finv\0-2:f-in:i-fn:n-fi";

enum : unsigned {
    OPT_FORCE = option_bit(MV_OPTIONS, 'f'),
    OPT_INTERACTIVE = option_bit(MV_OPTIONS, 'i'),
    OPT_NO_CLOBBER = option_bit(MV_OPTIONS, 'n'),
    OPT_VERBOSE = option_bit(MV_OPTIONS, 'v'),
};

constexpr long_option MV_LONG_OPTIONS[] = {
    {"interactive", no_argument, 'i'},
    {"force", no_argument, 'f'},
    {"no-clobber", no_argument, 'n'},
    {"verbose", no_argument, 'v'},
};

// What stat_kind_or_warn finds.
enum : int {
    KIND_ERROR = -1,
    KIND_MISSING = 0,
    KIND_FILE = 1,
    KIND_DIRECTORY = 3,
};

using stat_routine = int(const char*, struct stat*);

int stat_kind_or_warn(const char* path, struct stat& status, stat_routine* examine) {
    if (examine(path, &status) != 0) {
        if (errno == ENOENT)
            return KIND_MISSING;
        report_errno("can't stat '%s'", path);
        return KIND_ERROR;
    }
    return S_ISDIR(status.st_mode) ? KIND_DIRECTORY : KIND_FILE;
}

int stat_kind_following_links(const char* path, struct stat& status) {
    return stat_kind_or_warn(path, status, stat);
}

// The target's kind, following links; a dangling symbolic link still counts
// as an existing file, so that nothing replaces it unasked.
int target_kind(const char* path, struct stat& status) {
    const int kind = stat_kind_following_links(path, status);
    if (kind == KIND_MISSING && lstat(path, &status) == 0)
        return KIND_FILE;
    return kind;
}

enum class overwrite_answer { YES, NO, UNASKED };

// Whether an existing target may be replaced: NO leaves the source alone, and
// so does UNASKED, a question that could not be written, which fails it.
overwrite_answer may_overwrite(unsigned options, const char* target) {
    if (options & OPT_FORCE)
        return overwrite_answer::YES;
    if (!(options & OPT_INTERACTIVE) && (access(target, W_OK) == 0 || !isatty(STDIN_FILENO)))
        return overwrite_answer::YES;
    if (std::fprintf(stderr, "mv: overwrite '%s'? ", target) < 0 || std::fflush(stderr) != 0)
        return overwrite_answer::UNASKED;
    return ask_yes() ? overwrite_answer::YES : overwrite_answer::NO;
}

// The move across file systems: the source is removed only once its copy is
// whole, and a target that is the source itself is left alone.
bool move_by_copy(const char* source, const char* target, int kind) {
    struct stat source_status;
    const int source_kind = stat_kind_or_warn(source, source_status, lstat);
    if (source_kind <= KIND_MISSING) {
        report_errno("can't rename '%s'", source);
        return false;
    }
    if (kind != KIND_MISSING) {
        struct stat target_status;
        if (lstat(target, &target_status) == 0 && target_status.st_dev == source_status.st_dev &&
            target_status.st_ino == source_status.st_ino) {
            report_error("'%s' and '%s' are the same file", source, target);
            return false;
        }
        if (kind == KIND_DIRECTORY && source_kind != KIND_DIRECTORY) {
            report_error("can't overwrite %sdirectory with %sdirectory", "", "non-");
            return false;
        }
        if (kind != KIND_DIRECTORY && source_kind == KIND_DIRECTORY) {
            report_error("can't overwrite %sdirectory with %sdirectory", "non-", "");
            return false;
        }
        if (unlink(target) != 0) {
            report_errno("can't remove '%s'", target);
            return false;
        }
    }
    if (copy_path(source, target, COPY_PRESERVE | COPY_RECURSIVE) != 0)
        return false;
    return remove_path(source, REMOVE_RECURSIVE | REMOVE_FORCE) == 0;
}

// Moves one source to its target; false after a reported failure.
bool move_one(unsigned options, const char* source, const char* target) {
    struct stat status;
    const int kind = target_kind(target, status);
    if (kind == KIND_ERROR)
        return false;
    bool go_ahead = kind == KIND_MISSING;
    if (!go_ahead && !(options & OPT_NO_CLOBBER)) {
        const overwrite_answer answer = may_overwrite(options, target);
        if (answer == overwrite_answer::UNASKED)
            return false;
        go_ahead = answer == overwrite_answer::YES;
    }
    if (go_ahead && rename(source, target) != 0) {
        if (errno != EXDEV) {
            report_errno("can't rename '%s'", source);
            return false;
        }
        if (!move_by_copy(source, target, kind))
            return false;
    }
    if (options & OPT_VERBOSE)
        std::printf("'%s' -> '%s'\n", source, target);
    return true;
}

} // namespace

int mv_entry(int argc, char** argv) {
    const unsigned options = parse_options_long(argv, MV_OPTIONS, MV_LONG_OPTIONS);
    char** operands = argv + optind;
    const int count = argc - optind;
    const char* destination = operands[count - 1];
    if (count == 2) {
        struct stat status;
        const int kind = stat_kind_following_links(destination, status);
        if (kind == KIND_ERROR)
            return EXIT_FAILURE;
        if (kind != KIND_DIRECTORY)
            return move_one(options, operands[0], destination) ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    int status = EXIT_SUCCESS;
    for (int i = 0; i < count - 1; ++i) {
        std::string last(operands[i]);
        const std::string target = join_path_alloc(destination, base_name_trimmed(last.data()));
        if (!move_one(options, operands[i], target.c_str()))
            status = EXIT_FAILURE;
    }
    return status;
}
