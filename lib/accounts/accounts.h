// The account database: our own reader of /etc/passwd, /etc/group and
// /etc/shadow, the lookups by name and id, the group-membership lists, the
// die-on-failure name routines, the owner-argument parsers of the chown-like
// commands and the id-to-name caches.
//
// The platform's name-service functions are never used. Records come in the
// platform's layouts. A record returned by a lookup or by next_passwd_entry
// lives in a buffer of its file and is overwritten by the next lookup or
// enumeration step on the same file; callers that keep it copy the fields.
// The files are read once and kept; a lookup rereads a file only when it was
// replaced or changed since.
#pragma once

#include <cstdint>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

using passwd_record = struct passwd;
using group_record = struct group;
using shadow_record = struct spwd;

inline constexpr std::size_t ACCOUNT_MAX_FIELDS = 9;

// How one account file is laid out: its path, one type letter per
// colon-separated field and where each field goes in the record.
//   S  text that must not be empty      s  text
//   I  unsigned 32-bit decimal          l  signed long decimal, empty is -1
//   m  comma-separated member list      r  reserved, left 0
struct account_file_format {
    const char* path;
    char field_types[ACCOUNT_MAX_FIELDS + 1];
    std::uint8_t field_offsets[ACCOUNT_MAX_FIELDS];
    std::uint8_t field_count;
    std::uint8_t record_size;
};

enum account_file : std::uint8_t {
    ACCOUNT_PASSWD,
    ACCOUNT_GROUP,
    ACCOUNT_SHADOW,
    ACCOUNT_FILE_COUNT,
};

extern const account_file_format account_file_formats[ACCOUNT_FILE_COUNT];

// Lookups with the contracts of getpwnam, getpwuid, getgrnam and getgrgid:
// NULL, with errno set, when the file cannot be read or holds no such entry
// or when the matching line has a bad number or an empty name. Ids are
// compared as decimal text, so "007" in a file is not id 7.
passwd_record* find_passwd_by_name(const char* name);
passwd_record* find_passwd_by_uid(uid_t uid);
group_record* find_group_by_name(const char* name);
group_record* find_group_by_gid(gid_t gid);

// The getspnam_r contract: the record's texts are stored in the caller's
// buffer. Returns 0 with *result set to the record, or to NULL when there is
// no such entry; ERANGE when the line does not fit the buffer; otherwise the
// error that kept the line from being read or converted (*result NULL).
int find_shadow_by_name_r(const char* name, shadow_record* record, char* buffer,
                          std::size_t buffer_length, shadow_record** result);

// The getpwent, setpwent and endpwent contracts: /etc/passwd in file order,
// the stream opened close-on-exec by the first call.
passwd_record* next_passwd_entry();
void rewind_passwd_scan();
void end_passwd_scan();

// The primary gid followed, in file order, by the gid of every group other
// than the primary one that lists the user, each once.
std::vector<gid_t> collect_user_groups(const char* user, gid_t primary_gid);
// setgroups with collect_user_groups (the initgroups contract).
int init_supplementary_groups(const char* user, gid_t gid);
// The getgrouplist contract: stores the list when it fits in *count entries
// and returns its length, else returns -1; *count becomes the length.
int list_user_groups(const char* user, gid_t gid, gid_t* groups, int* count);

// Lookups that die with "unknown user %s", "unknown group %s" or
// "unknown uid %u".
passwd_record* get_user_by_name_or_die(const char* name);
group_record* get_group_by_name_or_die(const char* name);
passwd_record* get_user_by_uid_or_die(uid_t uid);
const char* user_name_of_uid_or_die(uid_t uid);
uid_t uid_of_user_name_or_die(const char* name);
gid_t gid_of_group_name_or_die(const char* name);

// The name of an id, or NULL when it has none; valid as a lookup's record.
const char* user_name_of_uid(uid_t uid);
const char* group_name_of_gid(gid_t gid);
// The name of an id, or the id in decimal when it has none.
std::string user_name_or_number_of_uid(uid_t uid);
std::string group_name_or_number_of_gid(gid_t gid);

// The user's shell: $SHELL when set and not empty, else the shell of the
// real uid's account when not empty, else "/bin/sh".
std::string user_login_shell();

// An account record copied out of the lookup's buffer, so that later
// lookups cannot overwrite it; record() lends a view of the copy.
struct account_copy {
    std::string name;
    std::string password;
    std::string home;
    std::string shell;
    uid_t uid = 0;
    gid_t gid = 0;

    static account_copy of(const passwd_record& entry);
    passwd_record record();
};

// A uid or gid from a text: the value when the text is a clean unsigned
// decimal number of at most 32 bits, else what lookup gives for the text (so
// a larger number is an unknown name, not an id that wrapped around).
std::uint32_t id_from_number_or_name(const char* text, std::uint32_t (*lookup)(const char* name));

struct owner_ids {
    uid_t uid;
    gid_t gid;
};

// "user[:group]": each part a decimal id or a name. A numeric user takes the
// primary gid of the account with that uid, or the number itself when there
// is none; a named user takes its account's uid and gid. Returns false when
// a name is unknown (ids then partly set).
bool parse_owner_pair(owner_ids& ids, const char* text);
// parse_owner_pair; an unknown name dies with "unknown user/group %s".
void parse_owner_pair_or_die(owner_ids& ids, const char* text);
// The owner argument of the chown-like commands into ids preset by the
// caller: "user" sets the uid only, ":group" the gid only, "user:" the uid
// and the user's primary gid, "user:group" both. Without a ":", a "." is
// taken as the separator.
void parse_owner_spec_or_die(owner_ids& ids, const char* text);

// Caches of id-to-name texts, one for users and one for groups. A name is cut
// to ID_NAME_MAX characters; a text returned stays valid until
// drop_id_name_caches.
inline constexpr std::size_t ID_NAME_MAX = 27;

struct id_name_entry {
    std::uint32_t id;
    char name[ID_NAME_MAX + 1];
};
static_assert(sizeof(id_name_entry) == 32);

struct id_name_cache {
    std::unordered_map<std::uint32_t, id_name_entry> entries;
};

const char* id_to_name_cached(id_name_cache& cache, std::uint32_t id,
                              std::string (*lookup)(std::uint32_t id));
const char* uid_to_name_cached(uid_t uid);
const char* gid_to_name_cached(gid_t gid);
void drop_id_name_caches();
