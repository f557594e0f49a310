// adduser, addgroup, deluser, delgroup, add-shell and remove-shell: create
// and remove users and groups, and keep the list of login shells.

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

KORVANE_COMMAND("addgroup", addgroup_entry, usr_sbin, drop,
                "[-g GID] [-S] [USER] GROUP\n"
                "\n"
                "Add a group or add a user to a group\n"
                "\n"
                "\t-g, --gid GID\tGroup id\n"
                "\t-S, --system\tCreate a system group");

KORVANE_COMMAND("deluser", deluser_entry, usr_sbin, drop,
                "[--remove-home] USER\n"
                "\n"
                "Delete USER from the system\n"
                "\n"
                "\t--remove-home\tRemove the user's home directory too");

KORVANE_COMMAND("delgroup", delgroup_entry, usr_sbin, drop,
                "[USER] GROUP\n"
                "\n"
                "Delete group GROUP from the system or user USER from group GROUP");

KORVANE_COMMAND("add-shell", add_shell_entry, usr_sbin, drop,
                "SHELL...\n"
                "\n"
                "Add SHELLs to /etc/shells");

KORVANE_COMMAND("remove-shell", remove_shell_entry, usr_sbin, drop,
                "SHELL...\n"
                "\n"
                "Remove SHELLs from /etc/shells");

// The chown command's entry, run in-process on a new home.
int chown_entry(int argc, char** argv);

namespace {

constexpr const char PASSWD_FILE[] = "/etc/passwd";
constexpr const char SHADOW_FILE[] = "/etc/shadow";
constexpr const char GROUP_FILE[] = "/etc/group";
constexpr const char GSHADOW_FILE[] = "/etc/gshadow";
constexpr unsigned MAX_ID = 60000;
constexpr unsigned SYSTEM_FIRST = 100, SYSTEM_LAST = 999, USER_FIRST = 1000;

void require_root() {
    if (geteuid() != 0)
        fatal_error("permission denied (are you root?)");
}

// Texts that go into an account file must not add fields or records.
bool has_field_breaker(const char* text) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        if (*c == ':' || *c < 0x20 || *c == 0x7F)
            return true;
    }
    return false;
}

void check_field(const char* what, const char* text) {
    if (has_field_breaker(text))
        fatal_error("invalid %s '%s'", what, text);
}

// A new user or group name: also not empty, ".", ".." or with '/' or ','.
void check_new_name(const char* text) {
    check_field("name", text);
    if (!*text || std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0 ||
        std::strchr(text, '/') || std::strchr(text, ','))
        fatal_error("invalid name '%s'", text);
}

// The ids the account and group files use, read once.
std::set<unsigned> used_uids() {
    std::set<unsigned> ids;
    rewind_passwd_scan();
    while (const passwd_record* account = next_passwd_entry())
        ids.insert(account->pw_uid);
    end_passwd_scan();
    return ids;
}

std::set<unsigned> used_gids() {
    std::set<unsigned> ids;
    FILE* file = std::fopen(GROUP_FILE, "re");
    if (!file)
        return ids;
    char* line = nullptr;
    std::size_t capacity = 0;
    while (getline(&line, &capacity, file) >= 0) {
        const char* first = std::strchr(line, ':');
        const char* second = first ? std::strchr(first + 1, ':') : nullptr;
        if (second)
            ids.insert(static_cast<unsigned>(std::strtoul(second + 1, nullptr, 10)));
    }
    std::free(line);
    std::fclose(file);
    return ids;
}

bool is_member(const group_record& group, const char* user) {
    for (char** member = group.gr_mem; member && *member; ++member) {
        if (std::strcmp(*member, user) == 0)
            return true;
    }
    return false;
}

int add_user_to_group(const char* user, const char* group_name) {
    uid_of_user_name_or_die(user);
    const group_record* group = get_group_by_name_or_die(group_name);
    if (is_member(*group, user))
        return 0;
    if (update_account_file(account_update::add, GROUP_FILE, group_name, nullptr, user) < 0)
        return 1;
    if (update_account_file(account_update::add, GSHADOW_FILE, group_name, nullptr, user) < 0)
        return 1;
    return 0;
}

// The first id from first to last that taken leaves free; fatal "no %cids
// left" past the last.
template <typename Taken>
unsigned first_free_id(unsigned first, unsigned last, char kind, Taken taken) {
    unsigned id = first;
    while (id <= last && taken(id))
        ++id;
    if (id > last)
        fatal_error("no %cids left", kind);
    return id;
}

// The group's entries in /etc/group and /etc/gshadow; 1 when one failed.
int write_group_entries(const char* name, unsigned gid) {
    const std::string text = "x:" + std::to_string(gid) + ":";
    if (update_account_file(account_update::add, GROUP_FILE, name, text.c_str(), nullptr) < 0)
        return 1;
    if (update_account_file(account_update::add, GSHADOW_FILE, name, "!::", nullptr) < 0)
        return 1;
    return 0;
}

unique_fd lock_account_files_or_die() {
    unique_fd lock = lock_account_files();
    if (!lock)
        fatal_exit();
    return lock;
}

int create_group(const char* name, bool system, const char* gid_text) {
    check_new_name(name);
    const unique_fd lock = lock_account_files_or_die();
    if (find_group_by_name(name))
        fatal_error("%s '%s' in use", "group", name);
    const std::set<unsigned> taken = used_gids();
    unsigned gid;
    if (gid_text) {
        gid = text_to_u32_or_die(gid_text, 0, MAX_ID);
        if (taken.count(gid))
            fatal_error("%s '%s' in use", "gid", gid_text);
    } else {
        gid = first_free_id(system ? SYSTEM_FIRST : USER_FIRST, system ? SYSTEM_LAST : MAX_ID, 'g',
                            [&](unsigned id) { return taken.count(id) != 0; });
    }
    return write_group_entries(name, gid);
}

} // namespace

int addgroup_entry(int, char** argv) {
    static constexpr long_option LONG_OPTIONS[] = {{"gid", required_argument, 'g'},
                                                   {"system", no_argument, 'S'}};
    static constexpr const char* ADDGROUP_OPTIONS = "^g:S\0-1:?2";
    enum : unsigned { SYSTEM = option_bit(ADDGROUP_OPTIONS, 'S') };
    const char* gid_text = nullptr;
    const unsigned options = parse_options_long(argv, ADDGROUP_OPTIONS, LONG_OPTIONS, &gid_text);
    require_root();
    char** operands = argv + optind;
    if (operands[1]) {
        if (gid_text)
            show_usage_and_exit();
        return add_user_to_group(operands[0], operands[1]);
    }
    return create_group(operands[0], options & SYSTEM, gid_text);
}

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

namespace {

// "'%s' still has '%s' as their primary group!" when an account uses it.
void check_not_primary(const char* group_name, gid_t gid) {
    rewind_passwd_scan();
    while (const passwd_record* account = next_passwd_entry()) {
        if (account->pw_gid == gid) {
            const std::string user = account->pw_name;
            end_passwd_scan();
            fatal_error("'%s' still has '%s' as their primary group!", user.c_str(), group_name);
        }
    }
    end_passwd_scan();
}

int delete_group(const char* name) {
    const group_record* group = get_group_by_name_or_die(name);
    check_not_primary(name, group->gr_gid);
    if (update_account_file(account_update::remove, GROUP_FILE, name, nullptr, nullptr) < 0)
        return 1;
    if (update_account_file(account_update::remove, GSHADOW_FILE, name, nullptr, nullptr) < 0)
        return 1;
    return 0;
}

// Whether a line of a group file lists the user in its last field, the
// members.
bool lists_member(const char* path, const char* user) {
    FILE* file = std::fopen(path, "re");
    if (!file)
        return false;
    char* line = nullptr;
    std::size_t capacity = 0;
    bool found = false;
    ssize_t length;
    while (!found && (length = getline(&line, &capacity, file)) >= 0) {
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        const char* members = std::strrchr(line, ':');
        for (const char* start = members; start && !found; start = std::strchr(start, ',')) {
            ++start;
            const std::size_t size = std::strcspn(start, ",");
            found = size == std::strlen(user) && std::strncmp(start, user, size) == 0;
        }
    }
    std::free(line);
    std::fclose(file);
    return found;
}

// A home that is "/", or that the user does not own, is left in place.
void remove_home(const passwd_record& account) {
    const std::string home = account.pw_dir ? account.pw_dir : "";
    struct stat status;
    if (home.empty() || lstat(home.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return;
    const auto real = real_path_alloc(home.c_str());
    if ((real && *real == "/") || status.st_uid != account.pw_uid) {
        report_error("not removing '%s': not the user's own", home.c_str());
        return;
    }
    remove_path(home.c_str(), REMOVE_RECURSIVE | REMOVE_FORCE);
}

// deluser (user_mode) and delgroup.
int delete_account(char** argv, bool user_mode) {
    static constexpr long_option LONG_OPTIONS[] = {{"remove-home", no_argument, 128}};
    const unsigned options = user_mode ? parse_options_long(argv, "^\0-1:?1", LONG_OPTIONS)
                                       : parse_options(argv, "^\0-1:?2");
    require_root();
    char** operands = argv + optind;
    if (!user_mode) {
        if (operands[1]) {
            get_group_by_name_or_die(operands[1]);
            int status = 0;
            if (update_account_file(account_update::remove, GROUP_FILE, operands[1], nullptr,
                                    operands[0]) < 0 ||
                update_account_file(account_update::remove, GSHADOW_FILE, operands[1], nullptr,
                                    operands[0]) < 0)
                status = 1;
            return status;
        }
        return delete_group(operands[0]);
    }
    const char* user = operands[0];
    const passwd_record* found = get_user_by_name_or_die(user);
    passwd_record account = *found;
    const std::string home = found->pw_dir ? found->pw_dir : "";
    account.pw_dir = const_cast<char*>(home.c_str());
    if (options)
        remove_home(account);
    int status = 0;
    if (update_account_file(account_update::remove, PASSWD_FILE, user, nullptr, nullptr) < 0)
        status = 1;
    if (update_account_file(account_update::remove, SHADOW_FILE, user, nullptr, nullptr) < 0)
        status = 1;
    // Being in no group is no error, and not worth a word.
    for (const char* path : {GROUP_FILE, GSHADOW_FILE}) {
        if (lists_member(path, user) &&
            update_account_file(account_update::remove, path, nullptr, nullptr, user) < 0)
            status = 1;
    }
    if (find_group_by_name(user))
        status |= delete_group(user);
    return status;
}

// add-shell, and remove-shell with remove.
int edit_shells(char** argv, bool remove) {
    parse_options(argv, "^\0-1");
    char** operands = argv + optind;
    const auto resolved = follow_symlink_chain("/etc/shells");
    const std::string path = resolved ? *resolved : "/etc/shells";
    FILE* in = std::fopen(path.c_str(), "re");
    mode_t mode = 0666;
    struct stat status;
    if (in && fstat(fileno(in), &status) == 0)
        mode = status.st_mode & 07777;
    const std::string temporary = path + ".tmp";
    FILE* out = std::fopen(temporary.c_str(), "we");
    if (!out || fchmod(fileno(out), mode) != 0)
        fatal_errno("can't create '%s'", temporary.c_str());
    std::vector<bool> present;
    for (char** operand = operands; *operand; ++operand)
        present.push_back(false);
    if (in) {
        char* line = nullptr;
        std::size_t capacity = 0;
        ssize_t length;
        while ((length = getline(&line, &capacity, in)) >= 0) {
            if (length > 0 && line[length - 1] == '\n')
                line[--length] = '\0';
            bool listed = false;
            for (std::size_t i = 0; operands[i]; ++i) {
                if (std::strcmp(line, operands[i]) == 0) {
                    listed = true;
                    present[i] = true;
                }
            }
            if (!(remove && listed))
                std::fprintf(out, "%s\n", line);
        }
        std::free(line);
        std::fclose(in);
    }
    if (!remove) {
        for (std::size_t i = 0; operands[i]; ++i) {
            if (present[i])
                continue;
            std::fprintf(out, "%s\n", operands[i]);
            // A shell named twice is listed once.
            for (std::size_t later = i; operands[later]; ++later)
                present[later] = present[later] || std::strcmp(operands[later], operands[i]) == 0;
        }
    }
    if (std::fclose(out) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        errno = error;
        fatal_errno("%s: write error", temporary.c_str());
    }
    if (rename(temporary.c_str(), path.c_str()) != 0)
        fatal_errno("can't move '%s' to '%s'", temporary.c_str(), path.c_str());
    return 0;
}

} // namespace

int deluser_entry(int, char** argv) {
    return delete_account(argv, true);
}

int delgroup_entry(int, char** argv) {
    return delete_account(argv, false);
}

int add_shell_entry(int, char** argv) {
    return edit_shells(argv, false);
}

int remove_shell_entry(int, char** argv) {
    return edit_shells(argv, true);
}
