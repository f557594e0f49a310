// adduser: create a user, with a group and a home of its own.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/account_update.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/copy_path.h"
#include "lib/files/paths.h"
#include "lib/files/remove_path.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"
#include "system/accounts/account_files.h"

KORVANE_COMMAND("adduser", adduser_entry, usr_sbin, drop,
                "[OPTIONS] USER [GROUP]\n"
                "\n"
                "Create new user, or add USER to GROUP\n"
                "\n"
                "\t-h, --home DIR\tHome directory\n"
                "\t-g, --gecos GECOS\tGECOS field\n"
                "\t-s, --shell SHELL\tLogin shell\n"
                "\t-G, --ingroup GRP\tGroup\n"
                "\t-S, --system\tCreate a system user\n"
                "\t-D, --disabled-password, --empty-password\tDon't assign a password\n"
                "\t-H, --no-create-home\tDon't create home directory\n"
                "\t-u, --uid UID\tUser id\n"
                "\t-k, --skel SKEL\tSkeleton directory (/etc/skel)");

// The chown command's entry, run in-process on a new home.
int chown_entry(int argc, char** argv);

namespace {

constexpr const char* ADDUSER_OPTIONS = "^h:g:s:G:DSHu:k:\0-1:?2:SD";

enum : unsigned {
    HOME = option_bit(ADDUSER_OPTIONS, 'h'),
    GECOS = option_bit(ADDUSER_OPTIONS, 'g'),
    SHELL = option_bit(ADDUSER_OPTIONS, 's'),
    GROUP = option_bit(ADDUSER_OPTIONS, 'G'),
    NO_PASSWORD = option_bit(ADDUSER_OPTIONS, 'D'),
    SYSTEM = option_bit(ADDUSER_OPTIONS, 'S'),
    NO_HOME = option_bit(ADDUSER_OPTIONS, 'H'),
    UID = option_bit(ADDUSER_OPTIONS, 'u'),
    SKELETON = option_bit(ADDUSER_OPTIONS, 'k'),
};

constexpr unsigned SECONDS_PER_DAY = 86400;
// A new shadow entry: the password may be kept for ever (99999 days), with a
// warning a week before it would run out.
constexpr unsigned PASSWORD_MAX_DAYS = 99999;
constexpr unsigned PASSWORD_WARN_DAYS = 7;
constexpr mode_t NEW_HOME_MODE = 0755;
// Set-group-id, so that what is made in the home takes the user's group.
constexpr mode_t HOME_MODE = 02755;

struct new_user {
    unsigned options = 0;
    const char* name = nullptr;
    const char* home = nullptr;
    const char* gecos = "Linux User,,,";
    const char* shell = nullptr;
    // An existing primary group; none for a new group of the user's own.
    const char* group = nullptr;
    const char* uid_text = nullptr;
    const char* skeleton = "/etc/skel";
    std::string home_text;
    std::string shell_text;
    unsigned uid = 0;
    unsigned gid = 0;
};

// Parses the options into user; returns the operands.
char** parse_adduser_options(char** argv, new_user& user) {
    static constexpr long_option LONG_OPTIONS[] = {
        {"home", required_argument, 'h'},
        {"gecos", required_argument, 'g'},
        {"shell", required_argument, 's'},
        {"ingroup", required_argument, 'G'},
        {"disabled-password", no_argument, 'D'},
        {"empty-password", no_argument, 'D'},
        {"system", no_argument, 'S'},
        {"no-create-home", no_argument, 'H'},
        {"uid", required_argument, 'u'},
        {"skel", required_argument, 'k'},
    };
    user.options = parse_options_long(argv, ADDUSER_OPTIONS, LONG_OPTIONS, &user.home, &user.gecos,
                                      &user.shell, &user.group, &user.uid_text, &user.skeleton);
    user.name = argv[optind];
    return argv + optind;
}

// The defaults that depend on the name and on -S, and a check that nothing
// that would add fields or records reaches the files.
void complete_new_user(new_user& user) {
    const bool system = user.options & SYSTEM;
    user.home_text = user.home ? user.home : std::string("/home/") + user.name;
    if (user.shell)
        user.shell_text = user.shell;
    else
        user.shell_text = system ? "/bin/false" : user_login_shell();
    if (system && !user.group)
        user.group = "nogroup";
    check_new_name(user.name);
    check_field("comment", user.gecos);
    check_field("home", user.home_text.c_str());
    check_field("shell", user.shell_text.c_str());
}

// The uid, and the gid of a group of the user's own, which is the uid: an id
// is taken when an account has it or, for an own group, a group does.
void choose_ids(new_user& user) {
    const bool own_group = !user.group;
    if (!own_group)
        user.gid = gid_of_group_name_or_die(user.group);
    if (find_passwd_by_name(user.name))
        fatal_error("%s '%s' in use", "user", user.name);
    const std::set<unsigned> taken_uids = used_uids();
    const std::set<unsigned> taken_gids = own_group ? used_gids() : std::set<unsigned>{};
    auto taken = [&](unsigned id) { return taken_uids.count(id) || taken_gids.count(id); };
    if (user.uid_text) {
        user.uid = text_to_u32_or_die(user.uid_text, 0, MAX_ID);
        if (taken(user.uid))
            fatal_error("%s '%s' in use", "uid", user.uid_text);
    } else {
        const bool system = user.options & SYSTEM;
        user.uid = first_free_id(system ? SYSTEM_FIRST : USER_FIRST, system ? SYSTEM_LAST : MAX_ID,
                                 'u', taken);
    }
    if (own_group) {
        user.gid = user.uid;
        if (find_group_by_name(user.name))
            fatal_error("%s '%s' in use", "group", user.name);
    }
}

// The entries of /etc/passwd and /etc/shadow and the user's group; -1 when
// the account could not be written at all, 1 when a later part failed.
int write_account_entries(const new_user& user) {
    const std::string account = "x:" + std::to_string(user.uid) + ":" + std::to_string(user.gid) +
                                ":" + user.gecos + ":" + user.home_text + ":" + user.shell_text;
    if (update_account_file(account_update::add, PASSWD_FILE, user.name, account.c_str(), nullptr) <
        0)
        return -1;
    int status = 0;
    const unsigned today = static_cast<unsigned>(std::time(nullptr) / SECONDS_PER_DAY);
    const std::string shadow = "!:" + std::to_string(today) +
                               ":0:" + std::to_string(PASSWORD_MAX_DAYS) + ":" +
                               std::to_string(PASSWORD_WARN_DAYS) + ":::";
    if (update_account_file(account_update::add, SHADOW_FILE, user.name, shadow.c_str(), nullptr) <
        0)
        status = 1;
    if (user.group)
        status |= add_user_to_group(user.name, user.group);
    else
        status |= write_group_entries(user.name, user.gid);
    return status;
}

// A new home gets the skeleton and is given to the user throughout; an
// existing one keeps what it holds. 1 when the new home could not be given.
int make_home(const new_user& user) {
    const char* home = user.home_text.c_str();
    int status = 0;
    if (mkdir(home, NEW_HOME_MODE) == 0) {
        // Without -k a missing /etc/skel passes quietly.
        if ((user.options & SKELETON) || access(user.skeleton, F_OK) == 0)
            copy_path(user.skeleton, home, COPY_RECURSIVE);
        const std::string owner = std::to_string(user.uid) + ":" + std::to_string(user.gid);
        char* chown_argv[] = {const_cast<char*>("chown"), const_cast<char*>("-R"),
                              const_cast<char*>(owner.c_str()), const_cast<char*>(home), nullptr};
        const applet_name_scope scope("chown");
        if (chown_entry(4, chown_argv) != 0)
            status = 1;
    }
    if (chown(home, user.uid, user.gid) != 0 || chmod(home, HOME_MODE) != 0)
        report_errno("%s", home);
    return status;
}

// USER GROUP without options: the existing user joins the group.
int add_existing_user_to_group(const char* user, char* group) {
    char* addgroup[] = {const_cast<char*>("addgroup"), const_cast<char*>("--"),
                        const_cast<char*>(user), group, nullptr};
    const int status = launch_program_and_wait(addgroup);
    return status < 0 ? 1 : status;
}

[[noreturn]] void ask_for_password(const char* user) {
    execlp("passwd", "passwd", "--", user, static_cast<char*>(nullptr));
    fatal_errno("can't execute passwd, you must set password manually");
}

} // namespace

int adduser_entry(int, char** argv) {
    require_root();
    new_user user;
    char** operands = parse_adduser_options(argv, user);
    if (operands[1]) {
        if (user.options)
            show_usage_and_exit();
        return add_existing_user_to_group(user.name, operands[1]);
    }
    complete_new_user(user);
    int status;
    {
        // The ids are chosen and taken under one lock.
        const unique_fd lock = lock_account_files_or_die();
        choose_ids(user);
        status = write_account_entries(user);
    }
    if (status < 0)
        return EXIT_FAILURE;
    umask(0);
    if (!(user.options & NO_HOME))
        status |= make_home(user);
    // The password is asked for only when the rest went well: passwd's
    // status would hide a failure.
    if ((user.options & NO_PASSWORD) || status != 0)
        return status;
    ask_for_password(user.name);
}
