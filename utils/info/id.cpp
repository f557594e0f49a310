// id, groups: print the user and group ids of the process or of a user.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"

// Serves two commands with one entry point: id prints the ids of a user or of this process, and
// groups does the same work with the options for a list of group names preset. id_entry settles
// the four ids, then prints through print_id, which records a missing name in id_request and lets
// the line go on. The recorded status becomes the exit status once stdout is flushed.
KORVANE_COMMAND("id", id_entry, usr_bin, drop,
                "[-ugGnr] [USER]\n"
                "\n"
                "Print information about USER or the current user\n"
                "\n"
                "\t-u\tUser ID\n"
                "\t-g\tGroup ID\n"
                "\t-G\tSupplementary group IDs\n"
                "\t-n\tPrint names instead of numbers\n"
                "\t-r\tPrint real ID instead of effective ID");

KORVANE_COMMAND("groups", id_entry, usr_bin, drop,
                "[USER]\n"
                "\n"
                "Print the group memberships of USER or of the current process");

namespace {

constexpr const char* ID_OPTIONS = "^rnugG\0?1:u--gG:g--uG:G--ug:r?ugG:n?ugG";

enum : unsigned {
    OPT_REAL = option_bit(ID_OPTIONS, 'r'),
    OPT_NAMES = option_bit(ID_OPTIONS, 'n'),
    OPT_USER = option_bit(ID_OPTIONS, 'u'),
    OPT_GROUP = option_bit(ID_OPTIONS, 'g'),
    OPT_ALL_GROUPS = option_bit(ID_OPTIONS, 'G'),
};

constexpr int FIRST_GROUP_GUESS = 64;

struct id_request {
    unsigned options;
    int status;
};

// Prints one id after prefix: its number, its name, or both, as the options
// ask; with -n an id without a name is printed as a number and reported.
void print_id(id_request& request, const char* prefix, unsigned id,
              const char* (*name_of)(unsigned)) {
    const char* name = name_of(id);
    std::fputs(prefix, stdout);
    if (!(request.options & OPT_NAMES) || !name)
        std::printf("%u", id);
    // No options means plain id, which shows both forms, as in 1000(user); here an id without a
    // name is no error.
    if (request.options == 0) {
        if (name)
            std::printf("(%s)", name);
    } else if (request.options & OPT_NAMES) {
        if (name) {
            std::fputs(name, stdout);
        } else {
            report_error("unknown ID %u", id);
            request.status = EXIT_FAILURE;
        }
    }
}

const char* user_name(unsigned id) {
    return user_name_of_uid(id);
}

const char* group_name(unsigned id) {
    return group_name_of_gid(id);
}

// The groups of the user, or of the process when user is null: a first try
// with room for FIRST_GROUP_GUESS, a second with the size the first reported.
std::vector<gid_t> group_list(const char* user, gid_t gid) {
    std::vector<gid_t> groups(FIRST_GROUP_GUESS);
    int count = -1;
    // With 100 groups the first call fails on 64 places, size becomes 100 and the second call
    // fills the list. A size that isn't positive leaves nothing to retry with.
    for (int attempt = 0; attempt < 2 && count < 0; ++attempt) {
        int size = static_cast<int>(groups.size());
        if (user) {
            count = list_user_groups(user, gid, groups.data(), &size);
        } else {
            count = getgroups(size, groups.data());
            // EINVAL is how getgroups says the list is too short; asked with size 0 it returns the
            // count without writing.
            if (count < 0)
                size = errno == EINVAL ? getgroups(0, nullptr) : -1;
        }
        if (count < 0 && size <= 0)
            break;
        if (count < 0)
            groups.resize(static_cast<std::size_t>(size));
    }
    if (count < 0)
        fatal_error_text("can't get groups");
    // Cuts the list to the entries that were filled; a count of 0 gives an empty list.
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

} // namespace

int id_entry(int, char** argv) {
    id_request request{0, EXIT_SUCCESS};
    if (std::strcmp(current_applet_name, "groups") == 0) {
        parse_options(argv, "^\0?1");
        request.options = OPT_ALL_GROUPS | OPT_NAMES;
    } else {
        request.options = parse_options(argv, ID_OPTIONS);
    }

    const char* user = argv[optind];
    uid_t uid, euid;
    gid_t gid, egid;
    if (user) {
        const passwd_record* account = get_user_by_name_or_die(user);
        // A named user has a single pair of ids, so -r makes no difference and the euid and egid
        // parts below stay out.
        uid = euid = account->pw_uid;
        gid = egid = account->pw_gid;
    } else {
        uid = getuid();
        euid = geteuid();
        gid = getgid();
        egid = getegid();
    }

    if (request.options & OPT_USER) {
        print_id(request, "", request.options & OPT_REAL ? uid : euid, user_name);
    } else if (request.options & OPT_GROUP) {
        print_id(request, "", request.options & OPT_REAL ? gid : egid, group_name);
    } else {
        // Fetched before the first print, so a failure doesn't leave half a line.
        const std::vector<gid_t> groups = group_list(user, gid);
        if (request.options & OPT_ALL_GROUPS) {
            // The real and effective groups come first and are skipped in the list, which may hold
            // them again.
            print_id(request, "", gid, group_name);
            if (egid != gid)
                print_id(request, " ", egid, group_name);
            for (const gid_t group : groups) {
                if (group != gid && group != egid)
                    print_id(request, " ", group, group_name);
            }
        } else {
            print_id(request, "uid=", uid, user_name);
            print_id(request, " gid=", gid, group_name);
            if (euid != uid)
                print_id(request, " euid=", euid, user_name);
            if (egid != gid)
                print_id(request, " egid=", egid, group_name);
            // The first group brings the label and later ones a comma, as in
            // groups=4(adm),20(dialout); an empty list prints neither.
            const char* separator = " groups=";
            for (const gid_t group : groups) {
                print_id(request, separator, group, group_name);
                separator = ",";
            }
        }
    }
    std::putchar('\n');
    exit_after_flushing_stdout(request.status);
}
