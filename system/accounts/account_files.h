// The account and group files, as the account tools change them:
// their paths, the checks on what goes into them, the ids they use, and the
// creation of a group.

#pragma once

#include <set>

#include "lib/base/messages.h"
#include "lib/io/unique_fd.h"

inline constexpr char PASSWD_FILE[] = "/etc/passwd";
inline constexpr char SHADOW_FILE[] = "/etc/shadow";
inline constexpr char GROUP_FILE[] = "/etc/group";
inline constexpr char GSHADOW_FILE[] = "/etc/gshadow";
inline constexpr unsigned MAX_ID = 60000;
constexpr unsigned SYSTEM_FIRST = 100, SYSTEM_LAST = 999, USER_FIRST = 1000;

// Fatal "permission denied" unless the effective user is root.
void require_root();

// Fatal "invalid WHAT" when text would add fields or records to an account
// file.
void check_field(const char* what, const char* text);

// A new user or group name: also not empty, ".", ".." or with '/' or ','.
void check_new_name(const char* text);

// The ids the account and group files use, read once.
std::set<unsigned> used_uids();
std::set<unsigned> used_gids();

// Adds user to the members of group_name in /etc/group and /etc/gshadow;
// fatal when either is unknown, 1 when a file could not be updated.
int add_user_to_group(const char* user, const char* group_name);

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
int write_group_entries(const char* name, unsigned gid);

// The lock on the account files, held while the owner lives; leaves the
// program when it cannot be taken (the reason has been reported).
unique_fd lock_account_files_or_die();

// Creates the group, with gid_text or else the first free id of the system
// or the user range; fatal when the name or the id is in use.
int create_group(const char* name, bool system, const char* gid_text);
