// chattr: change the inode flags of files.

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/files/directory_chain.h"
#include "lib/files/paths.h"
#include "lib/text/numbers.h"
#include "utils/inode_flags/inode_flags.h"

KORVANE_COMMAND("chattr", chattr_entry, bin, drop,
                "[-R] [-v VERSION] [-+=AacDdijsStTu] FILE...\n"
                "\n"
                "Change ext2 file attributes\n"
                "\n"
                "\t-R\tRecurse\n"
                "\t-v NUM\tSet version/generation number\n"
                "Modifiers:\n"
                "\t-,+,=\tRemove/add/set attributes\n"
                "Attributes:\n"
                "\tA\tDon't track atime\n"
                "\ta\tAppend mode only\n"
                "\tc\tEnable compression\n"
                "\tD\tWrite dir contents synchronously\n"
                "\td\tDon't backup with dump\n"
                "\ti\tCannot be modified (immutable)\n"
                "\tj\tWrite all data to journal first\n"
                "\ts\tZero disk storage when deleted\n"
                "\tS\tWrite synchronously\n"
                "\tt\tDisable tail-merging of partial blocks with other files\n"
                "\tT\tTop of directory hierarchy\n"
                "\tu\tAllow file to be undeleted");

namespace {

enum : unsigned {
    MODE_ADD = 1 << 0,
    MODE_REMOVE = 1 << 1,
    MODE_SET = 1 << 2,
    MODE_VERSION = 1 << 3,
};

struct chattr_settings {
    unsigned long version = 0;
    unsigned long set_flags = 0;
    unsigned long remove_flags = 0;
    unsigned mode = 0;
    bool recursive = false;
    bool failed = false;
};

unsigned long flag_bit_or_usage(char letter) {
    if (!std::strchr(SETTABLE_FLAG_LETTERS, letter))
        show_usage_and_exit();
    for (std::size_t i = 0; i < inode_flag_count; ++i) {
        if (inode_flag_table[i].letter == letter)
            return inode_flag_table[i].bit;
    }
    show_usage_and_exit();
}

// Reads one word of '+', '-' or '='; returns the arguments it used.
int read_mode_word(chattr_settings& settings, char** argv) {
    const char kind = argv[0][0];
    int used = 1;
    for (const char* letter = argv[0] + 1; *letter; ++letter) {
        if (kind == '-') {
            if (*letter == 'R') {
                settings.recursive = true;
                continue;
            }
            if (*letter == 'V' || *letter == 'f')
                continue;
            if (*letter == 'v') {
                if (!argv[used])
                    show_usage_and_exit();
                settings.version = text_to_u64_or_die(argv[used++]);
                settings.mode |= MODE_VERSION;
                continue;
            }
        }
        const unsigned long bit = flag_bit_or_usage(*letter);
        if (kind == '-') {
            settings.remove_flags |= bit;
            settings.mode |= MODE_REMOVE;
        } else {
            settings.set_flags |= bit;
            settings.mode |= kind == '+' ? MODE_ADD : MODE_SET;
        }
    }
    if (kind == '=')
        settings.mode |= MODE_SET;
    return used;
}

void check_settings(const chattr_settings& settings) {
    if ((settings.mode & MODE_SET) && (settings.mode & (MODE_ADD | MODE_REMOVE)))
        fatal_error_text("= is incompatible with - and +");
    if (settings.set_flags & settings.remove_flags)
        fatal_error_text("can't set and unset a flag");
    if (!settings.mode)
        fatal_error_text("must use '-v', =, - or +");
}

// The flags that chattr can name; '=' replaces these only.
unsigned long settable_flags() {
    unsigned long mask = 0;
    for (const char* letter = SETTABLE_FLAG_LETTERS; *letter; ++letter)
        mask |= flag_bit_or_usage(*letter);
    return mask;
}

// With '=' the settable flags become the set list; otherwise the listed
// flags are added to or removed from the file's own. Flags that only the
// file system sets (extents, inline data and the like) are kept either way:
// clearing them would have the kernel convert the file. D stays for
// directories only.
void change_flags(const char* path, const struct stat& status, chattr_settings& settings) {
    unsigned long flags = 0;
    if (get_set_file_flags(path, &flags, 0) != 0) {
        if (!(settings.mode & MODE_SET)) {
            report_errno("reading flags on %s", path);
            settings.failed = true;
            return;
        }
        flags = 0;
    }
    if (settings.mode & MODE_SET)
        flags = (flags & ~settable_flags()) | settings.set_flags;
    else
        flags = (flags & ~settings.remove_flags) | settings.set_flags;
    if (!S_ISDIR(status.st_mode))
        flags &= ~static_cast<unsigned long>(DIRECTORY_SYNC_FLAG);
    if (get_set_file_flags(path, nullptr, flags) != 0) {
        report_errno("setting flags on %s", path);
        settings.failed = true;
    }
}

void change_attributes(const char* path, chattr_settings& settings);

void change_dir_entry(const char* directory, const char* name, void* data) {
    if (is_dot_entry(name))
        return;
    change_attributes(join_path_alloc(directory, name).c_str(),
                      *static_cast<chattr_settings*>(data));
}

void change_attributes(const char* path, chattr_settings& settings) {
    struct stat status {};
    if (lstat(path, &status) != 0) {
        report_errno("stat %s", path);
        settings.failed = true;
        return;
    }
    if (S_ISLNK(status.st_mode) ? settings.recursive
                                : !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return;
    if ((settings.mode & MODE_VERSION) && get_set_file_version(path, nullptr, settings.version)) {
        report_errno("setting version on %s", path);
        settings.failed = true;
    }
    if (settings.mode & (MODE_ADD | MODE_REMOVE | MODE_SET))
        change_flags(path, status, settings);
    if (settings.recursive && S_ISDIR(status.st_mode) &&
        for_each_dir_entry(path, change_dir_entry, &settings) != 0) {
        report_errno("can't open '%s'", path);
        settings.failed = true;
    }
}

} // namespace

int chattr_entry(int, char** argv) {
    chattr_settings settings;
    char** arg = argv + 1;
    while (*arg && (**arg == '+' || **arg == '-' || **arg == '='))
        arg += read_mode_word(settings, arg);
    if (!*arg)
        show_usage_and_exit();
    check_settings(settings);
    for (; *arg; ++arg)
        change_attributes(*arg, settings);
    return settings.failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
