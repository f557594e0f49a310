// The account database: /etc/passwd read by the system itself.

#include "lib/accounts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/messages.h"
#include "lib/unique_fd.h"

namespace {

constexpr const char* PASSWD_PATH = "/etc/passwd";
constexpr int PASSWD_FIELDS = 7;
enum : int {
    FIELD_NAME,
    FIELD_PASSWORD,
    FIELD_UID,
    FIELD_GID,
    FIELD_GECOS,
    FIELD_HOME,
    FIELD_SHELL
};

struct passwd_slot {
    std::string line;
    passwd record;
    std::FILE* scan;
};

constinit passwd_slot* passwd_state = nullptr;

passwd_slot& slot() {
    if (!passwd_state)
        passwd_state = new passwd_slot{};
    return *passwd_state;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Splits line in place at ':' with blanks trimmed from each field.
int split_fields(std::string& line, char* fields[PASSWD_FIELDS]) {
    int count = 0;
    char* at = line.data();
    for (;;) {
        while (is_blank(*at))
            ++at;
        char* end = std::strchr(at, ':');
        char* stop = end ? end : at + std::strlen(at);
        char* last = stop;
        while (last > at && is_blank(last[-1]))
            --last;
        *last = '\0';
        if (count < PASSWD_FIELDS)
            fields[count] = at;
        ++count;
        if (!end)
            return count;
        at = end + 1;
    }
}

bool parse_id(const char* text, unsigned& id) {
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end || errno == ERANGE || value > 0xFFFFFFFFull)
        return false;
    id = static_cast<unsigned>(value);
    return true;
}

bool read_line(std::FILE* stream, std::string& line) {
    line.clear();
    int c;
    while ((c = std::getc(stream)) != EOF && c != '\n')
        line += static_cast<char>(c);
    return c != EOF || !line.empty();
}

// Reads lines until one has the right shape and, with a key, the key in the
// field; fills the slot's record from it.
passwd* read_record(std::FILE* stream, const char* key, int key_field) {
    passwd_slot& state = slot();
    while (read_line(stream, state.line)) {
        if (state.line.empty() || state.line[0] == '#')
            continue;
        char* fields[PASSWD_FIELDS];
        if (split_fields(state.line, fields) != PASSWD_FIELDS) {
            report_error("%s: bad record", PASSWD_PATH);
            continue;
        }
        if (key && std::strcmp(fields[key_field], key) != 0)
            continue;
        unsigned uid, gid;
        if (!*fields[FIELD_NAME] || !parse_id(fields[FIELD_UID], uid) ||
            !parse_id(fields[FIELD_GID], gid))
            return nullptr;
        state.record =
            passwd{fields[FIELD_NAME], fields[FIELD_PASSWORD], uid, gid, fields[FIELD_GECOS],
                   fields[FIELD_HOME], fields[FIELD_SHELL]};
        return &state.record;
    }
    return nullptr;
}

passwd* lookup(const char* key, int key_field) {
    unique_stream stream(std::fopen(PASSWD_PATH, "re"));
    if (!stream)
        return nullptr;
    return read_record(stream.get(), key, key_field);
}

} // namespace

passwd* find_passwd_by_name(const char* name) {
    return lookup(name, FIELD_NAME);
}

passwd* find_passwd_by_uid(uid_t uid) {
    return lookup(std::to_string(uid).c_str(), FIELD_UID);
}

passwd* next_passwd_entry() {
    passwd_slot& state = slot();
    if (!state.scan)
        state.scan = std::fopen(PASSWD_PATH, "re");
    if (!state.scan)
        return nullptr;
    passwd* record;
    while (!(record = read_record(state.scan, nullptr, -1)) && !std::feof(state.scan)) {
    }
    return record;
}

void rewind_passwd_scan() {
    if (passwd_state && passwd_state->scan)
        std::rewind(passwd_state->scan);
}

void end_passwd_scan() {
    if (passwd_state && passwd_state->scan) {
        std::fclose(passwd_state->scan);
        passwd_state->scan = nullptr;
    }
}
