// deluser and delgroup: remove a user or a group, or a user from a group.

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

} // namespace

int deluser_entry(int, char** argv) {
    return delete_account(argv, true);
}

int delgroup_entry(int, char** argv) {
    return delete_account(argv, false);
}
