// The account database reader, lookups, owner parsers and id-name caches.

#include "lib/accounts/accounts.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/messages.h"
#include "lib/io/unique_fd.h"
#include "lib/text/numbers.h"

constinit const account_file_format account_file_formats[ACCOUNT_FILE_COUNT] = {
    {"/etc/passwd",
     "SsIIsss",
     {offsetof(passwd_record, pw_name), offsetof(passwd_record, pw_passwd),
      offsetof(passwd_record, pw_uid), offsetof(passwd_record, pw_gid),
      offsetof(passwd_record, pw_gecos), offsetof(passwd_record, pw_dir),
      offsetof(passwd_record, pw_shell)},
     7,
     sizeof(passwd_record)},
    {"/etc/group",
     "SsIm",
     {offsetof(group_record, gr_name), offsetof(group_record, gr_passwd),
      offsetof(group_record, gr_gid), offsetof(group_record, gr_mem)},
     4,
     sizeof(group_record)},
    {"/etc/shadow",
     "Ssllllllr",
     {offsetof(shadow_record, sp_namp), offsetof(shadow_record, sp_pwdp),
      offsetof(shadow_record, sp_lstchg), offsetof(shadow_record, sp_min),
      offsetof(shadow_record, sp_max), offsetof(shadow_record, sp_warn),
      offsetof(shadow_record, sp_inact), offsetof(shadow_record, sp_expire),
      offsetof(shadow_record, sp_flag)},
     9,
     sizeof(shadow_record)},
};

namespace {

constexpr char FIELD_SEPARATOR = ':';
constexpr char MEMBER_SEPARATOR = ',';
constexpr char COMMENT_CHAR = '#';
constexpr std::size_t NAME_FIELD = 0;
constexpr std::size_t ID_FIELD = 2;
constexpr long EMPTY_NUMBER_FIELD = -1;
constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr const char* DEFAULT_SHELL = "/bin/sh";
constexpr int DECIMAL = 10;

// One accepted line of a loaded file: its fields, split and trimmed, stand
// NUL-separated at text[start .. start + length).
struct account_line {
    std::uint32_t start;
    std::uint32_t length;
};

// What tells a file's contents apart from what was read before.
struct file_identity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
};

using key_index = std::unordered_map<std::string_view, std::uint32_t>;

struct loaded_file {
    bool loaded = false;
    file_identity identity{};
    std::string text;
    std::vector<account_line> lines;
    // First line for each key, built on the first lookup by that field.
    std::optional<key_index> by_name;
    std::optional<key_index> by_id;
};

// The process-wide reader state: the files read so far, the record buffer of
// the last lookup on each file, and the passwd enumeration.
struct account_db_state {
    loaded_file files[ACCOUNT_FILE_COUNT];
    passwd_record passwd{};
    group_record group{};
    shadow_record shadow{};
    std::string record_texts[ACCOUNT_FILE_COUNT];
    std::vector<char*> members;
    unique_stream passwd_scan;
};

constinit account_db_state* db_state = nullptr;

account_db_state& get_account_db() {
    if (!db_state)
        db_state = new account_db_state;
    return *db_state;
}

void* static_record_of(account_file slot) {
    account_db_state& db = get_account_db();
    switch (slot) {
    case ACCOUNT_PASSWD: return &db.passwd;
    case ACCOUNT_GROUP: return &db.group;
    default: return &db.shadow;
    }
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Splits text[0 .. length) in place at every separator, trimming blanks
// around each field; returns the field count and sets length to the split
// text's new length (its last NUL included).
std::size_t split_account_fields(char* text, std::size_t& length, char separator) {
    std::size_t count = 1;
    std::size_t out = 0;
    std::size_t in = 0;
    std::size_t field_start = 0;
    bool leading = true;
    for (; in < length; ++in) {
        const char c = text[in];
        if (c == separator) {
            while (out > field_start && is_blank(text[out - 1]))
                --out;
            text[out++] = '\0';
            field_start = out;
            leading = true;
            ++count;
            continue;
        }
        if (leading && is_blank(c))
            continue;
        leading = false;
        text[out++] = c;
    }
    while (out > field_start && is_blank(text[out - 1]))
        --out;
    text[out++] = '\0';
    length = out;
    return count;
}

// A clean unsigned decimal number of at most 32 bits.
std::optional<std::uint32_t> parse_id_number(const char* text) {
    const int saved_errno = errno;
    const std::uint32_t value = text_to_u32_checked(text, nullptr, DECIMAL);
    const bool clean = errno == 0;
    errno = saved_errno;
    return clean ? std::optional<std::uint32_t>(value) : std::nullopt;
}

template <typename T>
void store_field(void* record, std::uint8_t offset, T value) {
    std::memcpy(static_cast<unsigned char*>(record) + offset, &value, sizeof value);
}

// Splits a member list in place; empty names are dropped.
void split_members(char* list, std::vector<char*>& members) {
    members.clear();
    char* name = list;
    for (char* at = list;; ++at) {
        if (*at != MEMBER_SEPARATOR && *at != '\0')
            continue;
        const bool last = *at == '\0';
        *at = '\0';
        if (*name)
            members.push_back(name);
        if (last)
            break;
        name = at + 1;
    }
    members.push_back(nullptr);
}

// Fills the record from the split fields of text, which the record's texts
// then point into. Returns false with errno EINVAL or ERANGE for an empty
// required text or a bad number.
bool convert_account_fields(const account_file_format& format, char* text, void* record,
                            std::vector<char*>& members) {
    std::memset(record, 0, format.record_size);
    errno = 0;
    char* field = text;
    for (std::size_t i = 0; i < format.field_count; ++i) {
        const std::size_t field_length = std::strlen(field);
        const std::uint8_t offset = format.field_offsets[i];
        switch (format.field_types[i]) {
        case 'S':
            if (field_length == 0) {
                errno = EINVAL;
                return false;
            }
            [[fallthrough]];
        case 's': store_field(record, offset, field); break;
        case 'I': {
            const std::uint32_t value = text_to_u32_checked(field, nullptr, DECIMAL);
            if (errno)
                return false;
            store_field(record, offset, value);
            break;
        }
        case 'l': {
            long value = EMPTY_NUMBER_FIELD;
            if (field_length != 0)
                value = text_to_i64_checked(field, nullptr, DECIMAL);
            if (errno)
                return false;
            store_field(record, offset, value);
            break;
        }
        case 'm':
            split_members(field, members);
            store_field(record, offset, members.data());
            break;
        default: break;
        }
        field += field_length + 1;
    }
    return true;
}

bool is_skipped_line(std::string_view line) {
    return line.empty() || line.front() == COMMENT_CHAR;
}

// Splits one raw line in place; false, after reporting it, when its field
// count is not the format's.
bool accept_account_line(const account_file_format& format, char* line, std::size_t& length) {
    if (split_account_fields(line, length, FIELD_SEPARATOR) != format.field_count) {
        report_error("%s: bad record", format.path);
        return false;
    }
    return true;
}

file_identity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_identity(const file_identity& a, const file_identity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

bool read_whole_stream(std::FILE* stream, std::string& text) {
    text.clear();
    std::size_t used = 0;
    for (;;) {
        text.resize(used + READ_CHUNK);
        const std::size_t got = std::fread(text.data() + used, 1, READ_CHUNK, stream);
        used += got;
        if (got < READ_CHUNK)
            break;
    }
    text.resize(used);
    return !std::ferror(stream);
}

// Splits every line of the file's text and keeps the accepted ones.
void index_account_lines(const account_file_format& format, loaded_file& file) {
    file.lines.clear();
    file.by_name.reset();
    file.by_id.reset();
    std::string& text = file.text;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::size_t length = end - start;
        if (!is_skipped_line(std::string_view(text).substr(start, length)) &&
            accept_account_line(format, text.data() + start, length)) {
            file.lines.push_back(
                {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length)});
        }
        start = end + 1;
    }
}

// Brings the slot's copy of its file up to date; false with errno when the
// file cannot be read.
bool load_account_file(account_file slot) {
    const account_file_format& format = account_file_formats[slot];
    loaded_file& file = get_account_db().files[slot];
    struct stat st;
    if (file.loaded && stat(format.path, &st) == 0 && same_identity(file.identity, identity_of(st)))
        return true;
    file.loaded = false;
    unique_stream stream(std::fopen(format.path, "re"));
    if (!stream)
        return false;
    if (fstat(fileno(stream.get()), &st) != 0 || !read_whole_stream(stream.get(), file.text))
        return false;
    file.identity = identity_of(st);
    index_account_lines(format, file);
    file.loaded = true;
    return true;
}

const char* field_of_line(const loaded_file& file, const account_line& line, std::size_t field) {
    const char* at = file.text.data() + line.start;
    for (std::size_t i = 0; i < field; ++i)
        at += std::strlen(at) + 1;
    return at;
}

key_index& index_by_field(loaded_file& file, std::size_t field) {
    std::optional<key_index>& index = field == NAME_FIELD ? file.by_name : file.by_id;
    if (!index) {
        index.emplace();
        index->reserve(file.lines.size());
        for (std::uint32_t i = 0; i < file.lines.size(); ++i)
            index->emplace(field_of_line(file, file.lines[i], field), i);
    }
    return *index;
}

// The first accepted line whose field equals key, or NULL.
const account_line* find_account_line(account_file slot, const char* key, std::size_t field) {
    if (!load_account_file(slot))
        return nullptr;
    loaded_file& file = get_account_db().files[slot];
    const key_index& index = index_by_field(file, field);
    const auto found = index.find(key);
    return found == index.end() ? nullptr : &file.lines[found->second];
}

// Converts a line's fields into the slot's record buffer.
void* convert_account_line_static(account_file slot, const char* fields, std::size_t length) {
    account_db_state& db = get_account_db();
    std::string& text = db.record_texts[slot];
    text.assign(fields, length);
    void* record = static_record_of(slot);
    if (!convert_account_fields(account_file_formats[slot], text.data(), record, db.members))
        return nullptr;
    return record;
}

void* lookup_account_static(account_file slot, const char* key, std::size_t field) {
    const account_line* line = find_account_line(slot, key, field);
    if (!line)
        return nullptr;
    const loaded_file& file = get_account_db().files[slot];
    return convert_account_line_static(slot, file.text.data() + line->start, line->length);
}

std::string decimal_text(std::uint32_t value) {
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

void add_group_once(std::vector<gid_t>& groups, gid_t gid) {
    for (const gid_t known : groups) {
        if (known == gid)
            return;
    }
    groups.push_back(gid);
}

bool lists_member(char* const* members, const char* user) {
    for (; *members; ++members) {
        if (std::strcmp(*members, user) == 0)
            return true;
    }
    return false;
}

} // namespace

passwd_record* find_passwd_by_name(const char* name) {
    return static_cast<passwd_record*>(lookup_account_static(ACCOUNT_PASSWD, name, NAME_FIELD));
}

passwd_record* find_passwd_by_uid(uid_t uid) {
    const std::string key = decimal_text(uid);
    return static_cast<passwd_record*>(
        lookup_account_static(ACCOUNT_PASSWD, key.c_str(), ID_FIELD));
}

group_record* find_group_by_name(const char* name) {
    return static_cast<group_record*>(lookup_account_static(ACCOUNT_GROUP, name, NAME_FIELD));
}

group_record* find_group_by_gid(gid_t gid) {
    const std::string key = decimal_text(gid);
    return static_cast<group_record*>(lookup_account_static(ACCOUNT_GROUP, key.c_str(), ID_FIELD));
}

int find_shadow_by_name_r(const char* name, shadow_record* record, char* buffer,
                          std::size_t buffer_length, shadow_record** result) {
    *result = nullptr;
    if (!load_account_file(ACCOUNT_SHADOW))
        return errno;
    const account_line* line = find_account_line(ACCOUNT_SHADOW, name, NAME_FIELD);
    if (!line)
        return 0;
    if (line->length > buffer_length)
        return ERANGE;
    const loaded_file& file = get_account_db().files[ACCOUNT_SHADOW];
    std::memcpy(buffer, file.text.data() + line->start, line->length);
    std::vector<char*> no_members;
    if (!convert_account_fields(account_file_formats[ACCOUNT_SHADOW], buffer, record, no_members))
        return errno;
    *result = record;
    return 0;
}

passwd_record* next_passwd_entry() {
    account_db_state& db = get_account_db();
    const account_file_format& format = account_file_formats[ACCOUNT_PASSWD];
    if (!db.passwd_scan) {
        db.passwd_scan.reset(std::fopen(format.path, "re"));
        if (!db.passwd_scan)
            return nullptr;
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    passwd_record* record = nullptr;
    ssize_t got;
    while (!record && (got = getline(&line, &capacity, db.passwd_scan.get())) >= 0) {
        std::size_t length = got;
        if (length && line[length - 1] == '\n')
            --length;
        if (is_skipped_line(std::string_view(line, length)) ||
            !accept_account_line(format, line, length))
            continue;
        // A line with a bad number is passed over, so that one broken entry
        // does not hide the accounts after it.
        record =
            static_cast<passwd_record*>(convert_account_line_static(ACCOUNT_PASSWD, line, length));
    }
    std::free(line);
    return record;
}

void rewind_passwd_scan() {
    account_db_state& db = get_account_db();
    if (db.passwd_scan)
        std::rewind(db.passwd_scan.get());
}

void end_passwd_scan() {
    get_account_db().passwd_scan.reset();
}

std::vector<gid_t> collect_user_groups(const char* user, gid_t primary_gid) {
    std::vector<gid_t> groups{primary_gid};
    if (!load_account_file(ACCOUNT_GROUP))
        return groups;
    const loaded_file& file = get_account_db().files[ACCOUNT_GROUP];
    std::string scratch;
    std::vector<char*> members;
    group_record group;
    for (const account_line& line : file.lines) {
        scratch.assign(file.text.data() + line.start, line.length);
        if (!convert_account_fields(account_file_formats[ACCOUNT_GROUP], scratch.data(), &group,
                                    members))
            continue;
        if (group.gr_gid != primary_gid && lists_member(group.gr_mem, user))
            add_group_once(groups, group.gr_gid);
    }
    return groups;
}

int init_supplementary_groups(const char* user, gid_t gid) {
    const std::vector<gid_t> groups = collect_user_groups(user, gid);
    return setgroups(groups.size(), groups.data());
}

int list_user_groups(const char* user, gid_t gid, gid_t* groups, int* count) {
    const std::vector<gid_t> list = collect_user_groups(user, gid);
    const int length = static_cast<int>(list.size());
    const int result = length <= *count ? length : -1;
    if (result >= 0)
        std::memcpy(groups, list.data(), list.size() * sizeof(gid_t));
    *count = length;
    return result;
}

passwd_record* get_user_by_name_or_die(const char* name) {
    passwd_record* record = find_passwd_by_name(name);
    if (!record)
        fatal_error("unknown user %s", name);
    return record;
}

group_record* get_group_by_name_or_die(const char* name) {
    group_record* record = find_group_by_name(name);
    if (!record)
        fatal_error("unknown group %s", name);
    return record;
}

passwd_record* get_user_by_uid_or_die(uid_t uid) {
    passwd_record* record = find_passwd_by_uid(uid);
    if (!record)
        fatal_error("unknown uid %u", uid);
    return record;
}

const char* user_name_of_uid_or_die(uid_t uid) {
    return get_user_by_uid_or_die(uid)->pw_name;
}

uid_t uid_of_user_name_or_die(const char* name) {
    return get_user_by_name_or_die(name)->pw_uid;
}

gid_t gid_of_group_name_or_die(const char* name) {
    return get_group_by_name_or_die(name)->gr_gid;
}

const char* user_name_of_uid(uid_t uid) {
    const passwd_record* record = find_passwd_by_uid(uid);
    return record ? record->pw_name : nullptr;
}

const char* group_name_of_gid(gid_t gid) {
    const group_record* record = find_group_by_gid(gid);
    return record ? record->gr_name : nullptr;
}

std::string user_name_or_number_of_uid(uid_t uid) {
    const char* name = user_name_of_uid(uid);
    return name ? std::string(name) : decimal_text(uid);
}

std::string group_name_or_number_of_gid(gid_t gid) {
    const char* name = group_name_of_gid(gid);
    return name ? std::string(name) : decimal_text(gid);
}

std::string user_login_shell() {
    const char* shell = std::getenv("SHELL");
    if (shell && *shell)
        return shell;
    const passwd_record* record = find_passwd_by_uid(getuid());
    if (record && record->pw_shell && *record->pw_shell)
        return record->pw_shell;
    return DEFAULT_SHELL;
}

std::uint32_t id_from_number_or_name(const char* text, std::uint32_t (*lookup)(const char* name)) {
    if (const auto number = parse_id_number(text))
        return *number;
    return lookup(text);
}

bool parse_owner_pair(owner_ids& ids, const char* text) {
    const char* separator = std::strchr(text, FIELD_SEPARATOR);
    const std::string user = separator ? std::string(text, separator) : std::string(text);
    if (const auto uid = parse_id_number(user.c_str())) {
        ids.uid = *uid;
        const passwd_record* record = find_passwd_by_uid(*uid);
        ids.gid = record ? record->pw_gid : *uid;
    } else {
        const passwd_record* record = find_passwd_by_name(user.c_str());
        if (!record)
            return false;
        ids.uid = record->pw_uid;
        ids.gid = record->pw_gid;
    }
    if (!separator || separator[1] == '\0')
        return true;
    const char* group = separator + 1;
    if (const auto gid = parse_id_number(group)) {
        ids.gid = *gid;
        return true;
    }
    const group_record* record = find_group_by_name(group);
    if (!record)
        return false;
    ids.gid = record->gr_gid;
    return true;
}

void parse_owner_pair_or_die(owner_ids& ids, const char* text) {
    if (!parse_owner_pair(ids, text))
        fatal_error("unknown user/group %s", text);
}

void parse_owner_spec_or_die(owner_ids& ids, const char* text) {
    std::string spec(text);
    std::size_t separator = spec.find(FIELD_SEPARATOR);
    if (separator == std::string::npos) {
        separator = spec.find('.');
        if (separator != std::string::npos)
            spec[separator] = FIELD_SEPARATOR;
    }
    if (separator == std::string::npos) {
        ids.uid = id_from_number_or_name(spec.c_str(), uid_of_user_name_or_die);
        return;
    }
    if (separator == 0) {
        ids.gid = id_from_number_or_name(spec.c_str() + 1, gid_of_group_name_or_die);
        return;
    }
    if (separator + 1 == spec.size())
        spec.pop_back();
    parse_owner_pair_or_die(ids, spec.c_str());
}

namespace {

constinit id_name_cache* user_name_cache = nullptr;
constinit id_name_cache* group_name_cache = nullptr;

id_name_cache& cache_in(id_name_cache*& slot) {
    if (!slot)
        slot = new id_name_cache;
    return *slot;
}

} // namespace

const char* id_to_name_cached(id_name_cache& cache, std::uint32_t id,
                              std::string (*lookup)(std::uint32_t id)) {
    const auto [entry, added] = cache.entries.try_emplace(id);
    id_name_entry& named = entry->second;
    if (added) {
        const std::string name = lookup(id);
        const std::size_t length = std::min(name.size(), ID_NAME_MAX);
        named.id = id;
        std::memcpy(named.name, name.data(), length);
        named.name[length] = '\0';
    }
    return named.name;
}

const char* uid_to_name_cached(uid_t uid) {
    return id_to_name_cached(cache_in(user_name_cache), uid, user_name_or_number_of_uid);
}

const char* gid_to_name_cached(gid_t gid) {
    return id_to_name_cached(cache_in(group_name_cache), gid, group_name_or_number_of_gid);
}

void drop_id_name_caches() {
    delete user_name_cache;
    delete group_name_cache;
    user_name_cache = nullptr;
    group_name_cache = nullptr;
}

account_copy account_copy::of(const passwd_record& entry) {
    return {entry.pw_name ? entry.pw_name : "",
            entry.pw_passwd ? entry.pw_passwd : "",
            entry.pw_dir ? entry.pw_dir : "",
            entry.pw_shell ? entry.pw_shell : "",
            entry.pw_uid,
            entry.pw_gid};
}

passwd_record account_copy::record() {
    passwd_record entry{};
    entry.pw_name = name.data();
    entry.pw_passwd = password.data();
    entry.pw_uid = uid;
    entry.pw_gid = gid;
    entry.pw_dir = home.data();
    entry.pw_shell = shell.data();
    return entry;
}
