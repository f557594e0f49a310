// The set-uid configuration file.
//
//     [SUID]
//     applet = MODE [user.group]    # who may run it, and as whom
//
// MODE is three letters, for the owner, the owner's group and others: "x"
// may run, "-" may not; "s" may run and runs with the owner's id (in the
// group position: the group's id), "S" runs with it without being allowed to
// run. The owner defaults to root. One syntax error voids the whole file.

#include "core/suid_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/dispatch.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "lib/io/unique_fd.h"

namespace {

enum : std::uint32_t {
    MODE_SET_UID = 04000,
    MODE_SET_GID = 02000,
    MODE_USER_RUNS = 0100,
    MODE_GROUP_RUNS = 010,
    MODE_OTHERS_RUN = 01,
};
constexpr int USER_BITS_SHIFT = 6;
constexpr int GROUP_BITS_SHIFT = 3;

// Read a line at a time through a buffer of this size: a line holds at most
// LINE_BUFFER_SIZE - 2 characters before its newline.
constexpr int LINE_BUFFER_SIZE = 256;

struct suid_config_entry {
    uid_t uid;
    gid_t gid;
    std::uint32_t applet;
    std::uint32_t mode;
};

// The mode letters of one position and the bits each adds.
struct mode_letter {
    char letter;
    std::uint32_t bits;
};
constexpr int MODE_POSITIONS = 3;
constexpr int LETTERS_PER_POSITION = 4;
constexpr mode_letter MODE_LETTERS[MODE_POSITIONS][LETTERS_PER_POSITION] = {
    {{'S', MODE_SET_UID}, {'s', MODE_SET_UID | MODE_USER_RUNS}, {'x', MODE_USER_RUNS}, {'-', 0}},
    {{'S', MODE_SET_GID}, {'s', MODE_SET_GID | MODE_GROUP_RUNS}, {'x', MODE_GROUP_RUNS}, {'-', 0}},
    {{'x', MODE_OTHERS_RUN}, {'-', 0}, {'x', MODE_OTHERS_RUN}, {'x', MODE_OTHERS_RUN}},
};

enum class section : std::uint8_t { NONE, SUID, OTHER };

// The entries of the file in file order (a later line for an applet wins),
// or null when the file was not read or was voided by an error.
constinit std::vector<suid_config_entry>* suid_config_list = nullptr;
constinit bool suid_config_loaded = false;

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    return text;
}

// Reads the three mode letters from the front of text; none for a letter
// that its position does not allow.
std::optional<std::uint32_t> take_mode(std::string_view& text) {
    std::uint32_t mode = 0;
    for (const auto& position : MODE_LETTERS) {
        if (text.empty())
            return std::nullopt;
        const mode_letter* found = nullptr;
        for (const mode_letter& candidate : position) {
            if (candidate.letter == text.front()) {
                found = &candidate;
                break;
            }
        }
        if (!found)
            return std::nullopt;
        mode |= found->bits;
        text.remove_prefix(1);
    }
    return mode;
}

// Reads "applet = MODE [user.group]" into entries; returns the error word,
// or null when the line was taken or skipped.
const char* take_suid_line(std::string_view line, std::vector<suid_config_entry>& entries) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return "keyword";
    const std::string name(trim_blanks(line.substr(0, equals)));
    if (name.empty())
        return "keyword";
    const int applet = find_applet_index(name.c_str());
    if (applet < 0)
        return nullptr;
    suid_config_entry entry{0, 0, static_cast<std::uint32_t>(applet), 0};
    std::string_view rest = skip_blanks(line.substr(equals + 1));
    const std::optional<std::uint32_t> mode = take_mode(rest);
    if (!mode)
        return "mode";
    entry.mode = *mode;
    const std::string_view owner = skip_blanks(rest);
    if (!owner.empty()) {
        if (owner.size() == rest.size() || owner.find('.') == std::string_view::npos)
            return "uid.gid";
        std::string pair(owner);
        pair[pair.find('.')] = ':';
        owner_ids ids{};
        if (!parse_owner_pair(ids, pair.c_str()))
            return "unknown user/group";
        entry.uid = ids.uid;
        entry.gid = ids.gid;
    }
    entries.push_back(entry);
    return nullptr;
}

// Reads one line of the file; returns the error word, or null.
const char* take_config_line(std::string_view line, section& current,
                             std::vector<suid_config_entry>& entries) {
    line = trim_blanks(line.substr(0, line.find('#')));
    if (line.empty())
        return nullptr;
    if (line.front() == '[') {
        if (line.back() != ']')
            return "section header";
        const std::string_view title = trim_blanks(line.substr(1, line.size() - 2));
        if (title.empty())
            return "section header";
        current = title.size() == 4 && strncasecmp(title.data(), "SUID", 4) == 0 ? section::SUID
                                                                                 : section::OTHER;
        return nullptr;
    }
    switch (current) {
    case section::NONE: return "keyword outside section";
    case section::OTHER: return nullptr;
    case section::SUID: break;
    }
    return take_suid_line(line, entries);
}

// Reads up to LINE_BUFFER_SIZE - 1 bytes, up to and including a newline;
// returns how many, 0 at the end of the file.
std::size_t read_config_line(std::FILE* stream, char* buffer) {
    std::size_t length = 0;
    int c;
    while (length < LINE_BUFFER_SIZE - 1 && (c = std::getc(stream)) != EOF) {
        buffer[length++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    return length;
}

// The file opened for reading when it is a regular file owned by root that
// neither its group nor others may write; none otherwise.
unique_stream open_trusted_config() {
    unique_fd fd(open(SUID_CONFIG_PATH, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status;
    if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & (S_IWGRP | S_IWOTH)))
        return {};
    unique_stream stream(fdopen(fd.get(), "r"));
    if (stream)
        fd.release();
    return stream;
}

bool real_user_is_member_of(gid_t gid) {
    const group_record* group = find_group_by_gid(gid);
    if (!group || !group->gr_mem)
        return false;
    for (char** member = group->gr_mem; *member; ++member) {
        const passwd_record* user = find_passwd_by_name(*member);
        if (user && user->pw_uid == cached_real_uid)
            return true;
    }
    return false;
}

const suid_config_entry* entry_of(int applet) {
    if (!suid_config_loaded || !suid_config_list)
        return nullptr;
    const std::vector<suid_config_entry>& entries = *suid_config_list;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry->applet == static_cast<std::uint32_t>(applet))
            return &*entry;
    }
    return nullptr;
}

} // namespace

void read_suid_config() {
    unique_stream stream = open_trusted_config();
    if (!stream)
        return;
    suid_config_loaded = true;
    auto* entries = new std::vector<suid_config_entry>;
    section current = section::NONE;
    char line[LINE_BUFFER_SIZE];
    unsigned line_number = 0;
    const char* error = nullptr;
    std::size_t length;
    while (!error && (length = read_config_line(stream.get(), line)) != 0) {
        ++line_number;
        const std::string_view text(line, length);
        if (text.back() != '\n' && !std::feof(stream.get()))
            error = "line too long";
        else
            error = take_config_line(text.substr(0, text.find('\0')), current, *entries);
    }
    stream.reset();
    if (error) {
        report_error("parse error in %s, line %u: %s", SUID_CONFIG_PATH, line_number, error);
        delete entries;
        return;
    }
    suid_config_list = entries;
}

bool apply_suid_config_entry(int applet) {
    const suid_config_entry* entry = entry_of(applet);
    if (!entry)
        return false;
    const gid_t real_gid = getgid();
    std::uint32_t allowed = entry->mode;
    if (cached_real_uid == entry->uid)
        allowed >>= USER_BITS_SHIFT;
    else if (real_gid == entry->gid || real_user_is_member_of(entry->gid))
        allowed >>= GROUP_BITS_SHIFT;
    if (!(allowed & MODE_OTHERS_RUN))
        fatal_error_text("you have no permission to run this applet");
    const gid_t gid = entry->mode & MODE_SET_GID ? entry->gid : real_gid;
    if (setresgid(-1, gid, gid) != 0)
        fatal_errno_text("setresgid");
    const uid_t uid = entry->mode & MODE_SET_UID ? entry->uid : cached_real_uid;
    if (setresuid(-1, uid, uid) != 0)
        fatal_errno_text("setresuid");
    return true;
}

void free_suid_config() {
    delete suid_config_list;
    suid_config_list = nullptr;
}
