// install: copy files and set their mode and owner; make directories with -d.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/copy_path.h"
#include "lib/files/make_directory.h"
#include "lib/files/paths.h"
#include "lib/files/permissions.h"
#include "lib/process/spawn.h"

KORVANE_COMMAND("install", install_entry, usr_bin, drop,
                "[-cdDsp] [-o USER] [-g GRP] [-m MODE] [-t DIR] [SOURCE]... DEST\n"
                "\n"
                "Copy files and set attributes\n"
                "\n"
                "\t-c\tJust copy (default)\n"
                "\t-b\tAccepted, no backup is made\n"
                "\t-d\tCreate directories\n"
                "\t-D\tCreate leading target directories\n"
                "\t-s\tStrip symbol table\n"
                "\t-p\tPreserve date\n"
                "\t-o USER\tSet ownership\n"
                "\t-g GRP\tSet group ownership\n"
                "\t-m MODE\tSet permissions\n"
                "\t-t DIR\tInstall to DIR\n"
                "\t-v\tVerbose");

namespace {

constexpr const char* INSTALL_OPTIONS = "^cvbDdpsg:m:o:t:\0t--d:d--t:s--d:d--s";

enum : unsigned {
    OPT_COPY = option_bit(INSTALL_OPTIONS, 'c'),
    OPT_VERBOSE = option_bit(INSTALL_OPTIONS, 'v'),
    OPT_BACKUP = option_bit(INSTALL_OPTIONS, 'b'),
    OPT_LEADING_DIRECTORIES = option_bit(INSTALL_OPTIONS, 'D'),
    OPT_DIRECTORY = option_bit(INSTALL_OPTIONS, 'd'),
    OPT_PRESERVE = option_bit(INSTALL_OPTIONS, 'p'),
    OPT_STRIP = option_bit(INSTALL_OPTIONS, 's'),
    OPT_GROUP = option_bit(INSTALL_OPTIONS, 'g'),
    OPT_MODE = option_bit(INSTALL_OPTIONS, 'm'),
    OPT_OWNER = option_bit(INSTALL_OPTIONS, 'o'),
    OPT_TARGET_DIRECTORY = option_bit(INSTALL_OPTIONS, 't'),
};

constexpr mode_t DEFAULT_INSTALL_MODE = 0755;
// The copy engine's force bit: an existing destination is replaced.
constexpr unsigned COPY_FORCE = 0x8;

constexpr long_option INSTALL_LONG_OPTIONS[] = {
    {"verbose", no_argument, 'v'},
    {"directory", no_argument, 'd'},
    {"preserve-timestamps", no_argument, 'p'},
    {"strip", no_argument, 's'},
    {"group", required_argument, 'g'},
    {"mode", required_argument, 'm'},
    {"owner", required_argument, 'o'},
    {"target-directory", required_argument, 't'},
};

struct install_settings {
    unsigned options;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    unsigned copy_flags;
    unsigned directory_flags;
};

std::uint32_t uid_lookup(const char* name) {
    return uid_of_user_name_or_die(name);
}

std::uint32_t gid_lookup(const char* name) {
    return gid_of_group_name_or_die(name);
}

// Owner first, then the mode, since a change of owner clears the set-id bits.
bool set_attributes(const install_settings& settings, const char* path) {
    bool done = true;
    if ((settings.options & (OPT_GROUP | OPT_OWNER)) &&
        lchown(path, settings.uid, settings.gid) != 0) {
        report_errno("can't change %s of %s", "ownership", path);
        done = false;
    }
    if (chmod(path, settings.mode) != 0) {
        report_errno("can't change %s of %s", "permissions", path);
        done = false;
    }
    return done;
}

void make_leading_directories(const install_settings& settings, const char* destination,
                              bool is_target_directory) {
    std::string leading(destination);
    const char* directory = is_target_directory ? leading.c_str() : dirname(leading.data());
    make_directory_tree(directory, DEFAULT_INSTALL_MODE, settings.directory_flags);
}

bool install_one(const install_settings& settings, const char* operand, const char* destination,
                 bool into_directory) {
    if (settings.options & OPT_DIRECTORY) {
        if (make_directory_tree(operand, DEFAULT_INSTALL_MODE, settings.directory_flags) != 0)
            return false;
        return set_attributes(settings, operand);
    }
    if (settings.options & OPT_LEADING_DIRECTORIES)
        make_leading_directories(settings, destination, settings.options & OPT_TARGET_DIRECTORY);
    std::string target(destination);
    if (into_directory) {
        std::string last(operand);
        target = join_path_alloc(destination, base_name_trimmed(last.data()));
    }
    if (copy_path(operand, target.c_str(), settings.copy_flags) != 0)
        return false;
    bool done = true;
    if (settings.options & OPT_STRIP) {
        char* strip_argv[] = {const_cast<char*>("strip"), const_cast<char*>("-p"), target.data(),
                              nullptr};
        if (launch_program_and_wait(strip_argv) != 0) {
            report_errno_text("strip");
            done = false;
        }
    }
    return set_attributes(settings, target.c_str()) && done;
}

install_settings settings_of(unsigned options, const char* mode_text, const char* owner,
                             const char* group) {
    install_settings settings{options, DEFAULT_INSTALL_MODE, getuid(), getgid(), 0, 0};
    if (options & OPT_MODE) {
        const long mode = parse_mode_text(mode_text, DEFAULT_INSTALL_MODE);
        if (mode < 0)
            fatal_error("invalid mode '%s'", mode_text);
        settings.mode = static_cast<mode_t>(mode);
    }
    if (options & OPT_OWNER)
        settings.uid = id_from_number_or_name(owner, uid_lookup);
    if (options & OPT_GROUP)
        settings.gid = id_from_number_or_name(group, gid_lookup);
    settings.copy_flags = COPY_FORCE | COPY_FOLLOW_LINKS;
    settings.directory_flags = MAKE_DIRECTORY_PARENTS;
    if (options & OPT_VERBOSE) {
        settings.copy_flags |= COPY_VERBOSE;
        settings.directory_flags |= MAKE_DIRECTORY_VERBOSE;
    }
    if (options & OPT_PRESERVE)
        settings.copy_flags |= COPY_PRESERVE;
    return settings;
}

} // namespace

int install_entry(int argc, char** argv) {
    const char *group = nullptr, *mode_text = nullptr, *owner = nullptr,
               *target_directory = nullptr;
    const unsigned options = parse_options_long(argv, INSTALL_OPTIONS, INSTALL_LONG_OPTIONS, &group,
                                                &mode_text, &owner, &target_directory);
    const install_settings settings = settings_of(options, mode_text, owner, group);

    char** operands = argv + optind;
    int count = argc - optind;
    const char* destination = nullptr;
    bool into_directory = false;
    if (options & OPT_TARGET_DIRECTORY) {
        destination = target_directory;
        into_directory = true;
    } else if (!(options & OPT_DIRECTORY) && count > 0) {
        destination = operands[--count];
        struct stat status;
        into_directory = stat(destination, &status) == 0 && S_ISDIR(status.st_mode);
    }
    if (count == 0)
        show_usage_and_exit();
    if (destination && !into_directory && count > 1)
        fatal_error("target '%s' is not a directory", destination);

    int status = EXIT_SUCCESS;
    for (int i = 0; i < count; ++i) {
        if (!install_one(settings, operands[i], destination, into_directory))
            status = EXIT_FAILURE;
    }
    return status;
}
