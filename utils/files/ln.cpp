// ln and link: make hard or symbolic links.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"

KORVANE_COMMAND("ln", ln_entry, bin, drop,
                "[-sfnbvT] [-S SUF] TARGET... LINK|DIR\n"
                "\n"
                "Create a link LINK or DIR/TARGET to the specified TARGET(s)\n"
                "\n"
                "\t-s\tMake symlinks instead of hardlinks\n"
                "\t-f\tRemove existing destinations\n"
                "\t-n\tDon't dereference symlinks - treat like normal file\n"
                "\t-b\tMake a backup of the target (if exists) before link operation\n"
                "\t-S SUF\tUse suffix instead of ~ when making backup files\n"
                "\t-T\tTreat LINK as a file, not DIR\n"
                "\t-v\tVerbose");

KORVANE_COMMAND("link", link_entry, bin, drop,
                "FILE LINK\n"
                "\n"
                "Create hard LINK to FILE");

namespace {

constexpr const char* LN_OPTIONS = "^sfnbS:vT\0-1";

enum : unsigned {
    OPT_SYMBOLIC = option_bit(LN_OPTIONS, 's'),
    OPT_FORCE = option_bit(LN_OPTIONS, 'f'),
    OPT_NO_DEREFERENCE = option_bit(LN_OPTIONS, 'n'),
    OPT_BACKUP = option_bit(LN_OPTIONS, 'b'),
    OPT_SUFFIX = option_bit(LN_OPTIONS, 'S'),
    OPT_VERBOSE = option_bit(LN_OPTIONS, 'v'),
    OPT_NO_TARGET_DIRECTORY = option_bit(LN_OPTIONS, 'T'),
};

constexpr char DEFAULT_BACKUP_SUFFIX[] = "~";

struct ln_settings {
    unsigned options;
    const char* suffix;
};

// The directory that holds path's last entry, and that entry's name.
struct entry_place {
    struct stat directory;
    std::string name;
};

bool find_entry_place(const char* path, entry_place& place) {
    std::string copy(path);
    while (copy.size() > 1 && copy.back() == '/')
        copy.pop_back();
    std::string parent_copy(copy);
    place.name = base_name_of(copy.c_str());
    return stat(dirname(parent_copy.data()), &place.directory) == 0;
}

// Whether the source that the link would name is the link path's own entry,
// which removing the link path would destroy. A symbolic link's text counts
// from the link's directory.
bool source_is_link_entry(unsigned options, const char* source, const char* link_path) {
    std::string seen_source(source);
    if ((options & OPT_SYMBOLIC) && *source != '/') {
        std::string link_copy(link_path);
        seen_source = join_path_alloc(dirname(link_copy.data()), source);
    }
    entry_place source_place, link_place;
    if (!find_entry_place(seen_source.c_str(), source_place) ||
        !find_entry_place(link_path, link_place))
        return false;
    return source_place.name == link_place.name &&
           source_place.directory.st_dev == link_place.directory.st_dev &&
           source_place.directory.st_ino == link_place.directory.st_ino;
}

bool destination_is_directory(unsigned options, const char* destination) {
    struct stat status;
    const bool follow = !(options & (OPT_NO_DEREFERENCE | OPT_NO_TARGET_DIRECTORY));
    const int result = follow ? stat(destination, &status) : lstat(destination, &status);
    return result == 0 && S_ISDIR(status.st_mode);
}

bool source_exists(const char* source) {
    struct stat status;
    if (stat(source, &status) == 0)
        return true;
    return lstat(source, &status) == 0 && S_ISLNK(status.st_mode);
}

// Clears the way for the new link; false after a reported failure.
bool clear_link_path(const ln_settings& settings, const char* source, const char* link_path) {
    if (!(settings.options & (OPT_BACKUP | OPT_FORCE)))
        return true;
    struct stat status;
    if (lstat(link_path, &status) == 0 &&
        source_is_link_entry(settings.options, source, link_path)) {
        report_error("'%s' and '%s' are the same file", source, link_path);
        return false;
    }
    if (settings.options & OPT_BACKUP) {
        const std::string backup = std::string(link_path) + settings.suffix;
        if (rename(link_path, backup.c_str()) != 0 && errno != ENOENT) {
            report_errno("%s", link_path);
            return false;
        }
    }
    unlink(link_path);
    return true;
}

bool make_link(const ln_settings& settings, const char* source, const char* destination,
               bool into_directory) {
    std::string link_path(destination);
    if (into_directory) {
        std::string last(source);
        link_path = join_path_alloc(destination, base_name_trimmed(last.data()));
    }
    if (!(settings.options & OPT_SYMBOLIC) && !source_exists(source)) {
        report_errno("%s", source);
        return false;
    }
    if (!clear_link_path(settings, source, link_path.c_str()))
        return false;
    if (settings.options & OPT_VERBOSE)
        std::printf("'%s' -> '%s'\n", link_path.c_str(), source);
    const int result = settings.options & OPT_SYMBOLIC ? symlink(source, link_path.c_str())
                                                       : link(source, link_path.c_str());
    if (result != 0) {
        report_errno("%s", link_path.c_str());
        return false;
    }
    return true;
}

} // namespace

int ln_entry(int argc, char** argv) {
    ln_settings settings{0, DEFAULT_BACKUP_SUFFIX};
    settings.options = parse_options(argv, LN_OPTIONS, &settings.suffix);
    char** operands = argv + optind;
    int count = argc - optind;
    if ((settings.options & OPT_NO_TARGET_DIRECTORY) && count > 2)
        fatal_error_text("-T accepts 2 args max");

    std::string here_name;
    const char* destination;
    bool into_directory;
    if (count == 1) {
        std::string operand_copy(operands[0]);
        here_name = base_name_trimmed(operand_copy.data());
        destination = here_name.c_str();
        into_directory = false;
        count = 2;
    } else {
        destination = operands[count - 1];
        into_directory = destination_is_directory(settings.options, destination);
        if (into_directory && (settings.options & OPT_NO_TARGET_DIRECTORY))
            fatal_error("'%s' is a directory", destination);
        if (!into_directory && count > 2)
            fatal_error("'%s' is not a directory", destination);
    }
    int status = EXIT_SUCCESS;
    for (int i = 0; i < count - 1; ++i) {
        if (!make_link(settings, operands[i], destination, into_directory))
            status = EXIT_FAILURE;
    }
    return status;
}

int link_entry(int, char** argv) {
    parse_options(argv, "^\0=2");
    const char* existing = argv[optind];
    const char* new_name = argv[optind + 1];
    if (link(existing, new_name) != 0)
        fatal_errno("can't create %slink '%s' to '%s'", "hard", new_name, existing);
    return EXIT_SUCCESS;
}
