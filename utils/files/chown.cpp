// chown and chgrp: change the owner and group of files.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/directory_walk.h"

KORVANE_COMMAND("chown", chown_entry, bin, drop,
                "[-RhLHPcvf] USER[:[GRP]] FILE...\n"
                "\n"
                "Change the owner and/or group of FILEs to USER and/or GRP\n"
                "\n"
                "\t-h\tAffect symlinks instead of symlink targets\n"
                "\t-L\tTraverse all symlinks to directories\n"
                "\t-H\tTraverse symlinks on command line only\n"
                "\t-P\tDon't traverse symlinks (default)\n"
                "\t-R\tRecurse\n"
                "\t-c\tList changed files\n"
                "\t-v\tList all files\n"
                "\t-f\tHide errors");

KORVANE_COMMAND("chgrp", chgrp_entry, bin, drop,
                "[-RhLHPcvf]... GROUP FILE...\n"
                "\n"
                "Change the group membership of FILEs to GROUP\n"
                "\n"
                "\t-h\tAffect symlinks instead of symlink targets\n"
                "\t-L\tTraverse all symlinks to directories\n"
                "\t-H\tTraverse symlinks on command line only\n"
                "\t-P\tDon't traverse symlinks (default)\n"
                "\t-R\tRecurse\n"
                "\t-c\tList changed files\n"
                "\t-v\tList all files\n"
                "\t-f\tHide errors");

namespace {

constexpr const char* CHOWN_OPTIONS = "^RhvcfLHP\0-2";

enum : unsigned {
    OPT_RECURSIVE = option_bit(CHOWN_OPTIONS, 'R'),
    OPT_NO_DEREFERENCE = option_bit(CHOWN_OPTIONS, 'h'),
    OPT_VERBOSE = option_bit(CHOWN_OPTIONS, 'v'),
    OPT_CHANGES = option_bit(CHOWN_OPTIONS, 'c'),
    OPT_SILENT = option_bit(CHOWN_OPTIONS, 'f'),
    OPT_FOLLOW_ALL = option_bit(CHOWN_OPTIONS, 'L'),
    OPT_FOLLOW_OPERANDS = option_bit(CHOWN_OPTIONS, 'H'),
    OPT_PHYSICAL = option_bit(CHOWN_OPTIONS, 'P'),
};

constexpr unsigned char CODE_DEREFERENCE = 128;
constexpr std::uint32_t KEEP_ID = 0xFFFFFFFF;

constexpr long_option CHOWN_LONG_OPTIONS[] = {
    {"recursive", no_argument, 'R'},      {"dereference", no_argument, CODE_DEREFERENCE},
    {"no-dereference", no_argument, 'h'}, {"changes", no_argument, 'c'},
    {"silent", no_argument, 'f'},         {"quiet", no_argument, 'f'},
    {"verbose", no_argument, 'v'},
};

enum : unsigned {
    OPT_DEREFERENCE = option_bit(CHOWN_OPTIONS, CHOWN_LONG_OPTIONS, CODE_DEREFERENCE),
};

using change_owner_fn = int(const char*, uid_t, gid_t);

// The walk's user data: the ids asked for (KEEP_ID keeps the current one)
// and the routine that changes them.
struct chown_ids {
    std::uint32_t uid;
    std::uint32_t gid;
    change_owner_fn* change;
    unsigned options;
};

// The ids that the kernel gets are the ones asked for, with "unchanged" for
// the others, so that a change through a link never takes the link's ids.
// The report names the ids of the file that was really changed.
int change_owner(const char* path, const struct stat&, void* user_data, int) {
    const chown_ids& ids = *static_cast<const chown_ids*>(user_data);
    struct stat before;
    const bool follows = ids.change == chown;
    const bool known = (follows ? stat(path, &before) : lstat(path, &before)) == 0;
    if (ids.change(path, ids.uid, ids.gid) != 0) {
        if (!(ids.options & OPT_SILENT))
            report_errno("%s", path);
        return 0;
    }
    if (!(ids.options & (OPT_VERBOSE | OPT_CHANGES)) || !known)
        return 1;
    const uid_t uid = ids.uid == KEEP_ID ? before.st_uid : ids.uid;
    const gid_t gid = ids.gid == KEEP_ID ? before.st_gid : ids.gid;
    if ((ids.options & OPT_VERBOSE) || uid != before.st_uid || gid != before.st_gid)
        std::printf("changed ownership of '%s' to %u:%u\n", path, unsigned{uid}, unsigned{gid});
    return 1;
}

unsigned walk_flags_of(unsigned options) {
    unsigned flags = WALK_DIRECTORY_AFTER;
    if (options & OPT_RECURSIVE)
        flags |= WALK_RECURSE;
    if (options & (OPT_FOLLOW_ALL | OPT_FOLLOW_OPERANDS))
        flags |= WALK_FOLLOW_TOP_LINK;
    if (options & OPT_FOLLOW_ALL)
        flags |= WALK_FOLLOW_LINKS;
    if (options & OPT_SILENT)
        flags |= WALK_QUIET;
    return flags;
}

} // namespace

int chown_entry(int argc, char** argv) {
    const unsigned options = parse_options_long(argv, CHOWN_OPTIONS, CHOWN_LONG_OPTIONS);
    owner_ids parsed{KEEP_ID, KEEP_ID};
    parse_owner_spec_or_die(parsed, argv[optind]);

    const bool no_follow =
        (options & OPT_NO_DEREFERENCE) ||
        ((options & OPT_RECURSIVE) && !(options & (OPT_FOLLOW_ALL | OPT_FOLLOW_OPERANDS)));
    chown_ids ids{parsed.uid, parsed.gid, no_follow ? lchown : chown, options};
    const unsigned flags = walk_flags_of(options);
    int status = EXIT_SUCCESS;
    for (int i = optind + 1; i < argc; ++i) {
        if (!walk_directory_tree(argv[i], flags, change_owner, change_owner, &ids, 0))
            status = EXIT_FAILURE;
    }
    return status;
}

// The group operand becomes ":GROUP" for chown.
int chgrp_entry(int argc, char** argv) {
    for (char** arg = argv + 1; *arg; ++arg) {
        if (**arg != '-') {
            *arg = strdup_or_die(format_alloc_or_die(":%s", *arg).c_str());
            break;
        }
    }
    return chown_entry(argc, argv);
}
