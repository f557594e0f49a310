// The account and group files, as adduser, addgroup and deluser change them.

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

namespace {

// Texts that go into an account file must not add fields or records.
bool has_field_breaker(const char* text) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        if (*c == ':' || *c < 0x20 || *c == 0x7F)
            return true;
    }
    return false;
}

bool is_member(const group_record& group, const char* user) {
    for (char** member = group.gr_mem; member && *member; ++member) {
        if (std::strcmp(*member, user) == 0)
            return true;
    }
    return false;
}

} // namespace

void require_root() {
    if (geteuid() != 0)
        fatal_error("permission denied (are you root?)");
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
