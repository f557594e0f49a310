// lsattr: list the inode flags of files.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/directory_chain.h"
#include "lib/files/paths.h"
#include "utils/inode_flags/inode_flags.h"

KORVANE_COMMAND("lsattr", lsattr_entry, bin, drop,
                "[-Radlv] [FILE]...\n"
                "\n"
                "List ext2 file attributes\n"
                "\n"
                "\t-R\tRecurse\n"
                "\t-a\tInclude names starting with .\n"
                "\t-d\tList directory names, not contents\n"
                "\t-l\tList long flag names\n"
                "\t-v\tList version/generation number");

namespace {

constexpr const char* LSATTR_OPTIONS = "Radlv";

enum : unsigned {
    OPT_RECURSIVE = option_bit(LSATTR_OPTIONS, 'R'),
    OPT_ALL = option_bit(LSATTR_OPTIONS, 'a'),
    OPT_DIRECTORIES = option_bit(LSATTR_OPTIONS, 'd'),
    OPT_LONG = option_bit(LSATTR_OPTIONS, 'l'),
    OPT_VERSION = option_bit(LSATTR_OPTIONS, 'v'),
};

struct lsattr_state {
    unsigned options;
    bool failed = false;
};

void list_attributes(const char* path, lsattr_state& state) {
    unsigned long flags = 0;
    unsigned long version = 0;
    if (get_set_file_flags(path, &flags, 0) != 0 ||
        ((state.options & OPT_VERSION) && get_set_file_version(path, &version, 0) != 0)) {
        report_errno("reading %s", path);
        state.failed = true;
        return;
    }
    if (state.options & OPT_VERSION)
        std::printf("%5lu ", version);
    if (state.options & OPT_LONG) {
        std::printf("%-28s ", path);
        print_attribute_flags(stdout, flags, true);
        std::putchar('\n');
    } else {
        print_attribute_flags(stdout, flags, false);
        std::printf(" %s\n", path);
    }
}

void list_directory(const char* path, lsattr_state& state);

void list_dir_entry(const char* directory, const char* name, void* data) {
    lsattr_state& state = *static_cast<lsattr_state*>(data);
    const std::string path = join_path_alloc(directory, name);
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        report_errno("stat %s", path.c_str());
        state.failed = true;
        return;
    }
    if (name[0] == '.' && !(state.options & OPT_ALL))
        return;
    list_attributes(path.c_str(), state);
    if ((state.options & OPT_RECURSIVE) && S_ISDIR(status.st_mode) && !is_dot_entry(name)) {
        std::printf("\n%s:\n", path.c_str());
        list_directory(path.c_str(), state);
        std::putchar('\n');
    }
}

void list_directory(const char* path, lsattr_state& state) {
    if (for_each_dir_entry(path, list_dir_entry, &state) != 0) {
        report_errno("can't open '%s'", path);
        state.failed = true;
    }
}

} // namespace

int lsattr_entry(int, char** argv) {
    lsattr_state state{parse_options(argv, LSATTR_OPTIONS)};
    static char current_directory[] = ".";
    char* only_here[] = {current_directory, nullptr};
    char** operands = argv + optind;
    if (!*operands)
        operands = only_here;
    for (; *operands; ++operands) {
        struct stat status {};
        if (lstat(*operands, &status) != 0) {
            report_errno("stat %s", *operands);
            state.failed = true;
        } else if (S_ISDIR(status.st_mode) && !(state.options & OPT_DIRECTORIES)) {
            list_directory(*operands, state);
        } else {
            list_attributes(*operands, state);
        }
    }
    return state.failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
