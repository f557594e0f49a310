// The name tables read from /etc/iproute2 and the route-type names.

#include "net/ip/name_tables.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/text/config_tokenizer.h"
#include "lib/text/strings.h"

namespace {

// Turns names into numbers and back for the ip commands. The public from-name and to-name routines
// pass a table kind to number_from_name or name_of_number, and both reach their table through
// table_of, which fills it from the defaults and then from the file. Route types use two fixed
// lists instead and read no file. The tables and number_text are plain static state that these
// calls share, so the code expects one thread at a time.
constexpr std::uint32_t NAME_TABLE_SIZE = 1024;
constexpr std::uint32_t ROUTE_TYPE_LIMIT = 256;
constexpr std::uint32_t REALM_BITS = 16;

// The values index KIND_NAMES and tables, so a new kind goes before TABLE_KINDS with its file
// suffix at the same position. It also needs a case in defaults_of, where the default branch gives
// the protocol names.
enum table_kind { SCOPES, REALMS, DSFIELD, TABLES, PROTOS, TABLE_KINDS };
constexpr const char* KIND_NAMES[TABLE_KINDS] = {"scopes", "realms", "dsfield", "tables", "protos"};

struct default_name {
    std::uint32_t number;
    const char* name;
};

constexpr default_name SCOPE_DEFAULTS[] = {
    {0, "global"}, {200, "site"}, {253, "link"}, {254, "host"}, {255, "nowhere"}};
constexpr default_name REALM_DEFAULTS[] = {{0, "unknown"}};
constexpr default_name DSFIELD_DEFAULTS[] = {{0, "0"}};
constexpr default_name TABLE_DEFAULTS[] = {{253, "default"}, {254, "main"}, {255, "local"}};
constexpr default_name PROTO_DEFAULTS[] = {
    {0, "none"},  {1, "redirect"}, {2, "kernel"}, {3, "boot"},   {4, "static"},
    {8, "gated"}, {9, "ra"},       {10, "mrt"},   {11, "zebra"}, {12, "bird"}};

struct name_table {
    // The index is the number; an empty string marks a number that has no name.
    std::vector<std::string> names = std::vector<std::string>(NAME_TABLE_SIZE);
    // The last name found by the search in number_from_name, with its number; empty until the
    // first hit.
    std::string cached_name;
    std::uint32_t cached_number = 0;
};

constinit name_table* tables[TABLE_KINDS] = {};
// Room for the ten digits of 4294967295 and the NUL.
constinit char number_text[11] = {};

std::span<const default_name> defaults_of(table_kind kind) {
    switch (kind) {
    case SCOPES: return SCOPE_DEFAULTS;
    case REALMS: return REALM_DEFAULTS;
    case DSFIELD: return DSFIELD_DEFAULTS;
    case TABLES: return TABLE_DEFAULTS;
    default: return PROTO_DEFAULTS;
    }
}

// Lines of "NUMBER NAME"; a missing file is no error.
void read_name_table_file(table_kind kind, name_table& table) {
    const std::string path = std::string("/etc/iproute2/rt_") + KIND_NAMES[kind];
    auto tokenizer = config_tokenizer_open_with(path.c_str(), open_stream_read);
    if (!tokenizer)
        return;
    char* tokens[2];
    const std::uint32_t flags = config_token_counts(2, 2) | CONFIG_NORMAL;
    while (config_tokenizer_read(tokenizer.get(), tokens, flags, "# \t")) {
        char* end = nullptr;
        // strtoul leaves errno alone on success, so an old value must be cleared before the range
        // check.
        errno = 0;
        const unsigned long number = std::strtoul(tokens[0], &end, 0);
        // A bad number ends the reading here, but the defaults and the rows before it stay in the
        // table. The bound also keeps the index below inside the vector.
        if (*end || errno || number >= NAME_TABLE_SIZE) {
            report_error("database %s is corrupted at line %d", KIND_NAMES[kind],
                         tokenizer->line_number);
            return;
        }
        // A row replaces the default name of the same number, and a later row replaces an earlier
        // one.
        table.names[number] = tokens[1];
    }
}

name_table& table_of(table_kind kind) {
    if (!tables[kind]) {
        tables[kind] = new name_table();
        // The defaults go in before the file is read, so that the file's names win.
        for (const default_name& entry : defaults_of(kind))
            tables[kind]->names[entry.number] = entry.name;
        read_name_table_file(kind, *tables[kind]);
    }
    return *tables[kind];
}

int number_from_name(table_kind kind, std::uint32_t& number, const char* text) {
    name_table& table = table_of(kind);
    if (!table.cached_name.empty() && table.cached_name == text) {
        number = table.cached_number;
        return 0;
    }
    // When two numbers share a name, the lower one is found. Names are tried before digits, so a
    // name that looks like a number gives its table number.
    for (std::uint32_t i = 0; i < NAME_TABLE_SIZE; ++i) {
        if (!table.names[i].empty() && table.names[i] == text) {
            table.cached_name = text;
            table.cached_number = number = i;
            return 0;
        }
    }
    // strtoul would also take leading blanks, a sign or an empty text; the first character must be
    // a digit to rule these out.
    if (*text < '0' || *text > '9')
        return -1;
    char* end = nullptr;
    errno = 0;
    // A dsfield value is hexadecimal, so "10" gives 16. For the other kinds the prefix decides:
    // "10" gives 10, "010" gives 8 and "0x10" gives 16.
    const unsigned long value = std::strtoul(text, &end, kind == DSFIELD ? 16 : 0);
    if (*end || errno || value >= NAME_TABLE_SIZE)
        return -1;
    number = static_cast<std::uint32_t>(value);
    return 0;
}

const char* name_of_number(table_kind kind, std::uint32_t number) {
    if (number < NAME_TABLE_SIZE) {
        // The returned pointer refers to the table's own string, which later lookups leave
        // unchanged, unlike the text in number_text.
        const std::string& name = table_of(kind).names[number];
        if (!name.empty())
            return name.c_str();
    }
    std::snprintf(number_text, sizeof number_text, "%u", number);
    return number_text;
}

// In the order that decides a prefix.
constexpr const char ROUTE_TYPE_WORDS[] = "local\0nat\0broadcast\0brd\0anycast\0multicast\0"
                                          "prohibit\0unreachable\0blackhole\0xresolve\0"
                                          "unicast\0throw\0";
// Entry i is the number of word i in ROUTE_TYPE_WORDS, so both lists must change together. Both
// "broadcast" and "brd" give 3, since "brd" is no prefix of the full word.
constexpr std::uint8_t ROUTE_TYPE_WORD_NUMBERS[] = {2, 10, 3, 3, 4, 5, 8, 7, 6, 11, 1, 9};
// Indexed by the route type number: "nat" is word 1 above, its number is 10, and entry 10 here is
// "nat" again.
constexpr const char* ROUTE_TYPE_NAMES[] = {"none",     "unicast",   "local",     "broadcast",
                                            "anycast",  "multicast", "blackhole", "unreachable",
                                            "prohibit", "throw",     "nat",       "xresolve"};

// A whole decimal number below the limit.
bool read_decimal(const char* text, std::uint32_t limit, std::uint32_t& number) {
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end || errno || value >= limit)
        return false;
    number = static_cast<std::uint32_t>(value);
    return true;
}

} // namespace

int scope_from_name(std::uint32_t& number, const char* text) {
    return number_from_name(SCOPES, number, text);
}
int realm_from_name(std::uint32_t& number, const char* text) {
    return number_from_name(REALMS, number, text);
}
int dsfield_from_name(std::uint32_t& number, const char* text) {
    return number_from_name(DSFIELD, number, text);
}
int table_from_name(std::uint32_t& number, const char* text) {
    return number_from_name(TABLES, number, text);
}
int protocol_from_name(std::uint32_t& number, const char* text) {
    return number_from_name(PROTOS, number, text);
}

const char* scope_name(std::uint32_t number) {
    return name_of_number(SCOPES, number);
}
const char* realm_name(std::uint32_t number) {
    return name_of_number(REALMS, number);
}
const char* dsfield_name(std::uint32_t number) {
    return name_of_number(DSFIELD, number);
}
const char* table_name(std::uint32_t number) {
    return name_of_number(TABLES, number);
}
const char* protocol_name(std::uint32_t number) {
    return name_of_number(PROTOS, number);
}

int route_type_from_name(std::uint32_t& number, const char* text) {
    const int word = packed_list_index_by_prefix(ROUTE_TYPE_WORDS, text);
    if (word >= 0) {
        number = ROUTE_TYPE_WORD_NUMBERS[word];
        return 0;
    }
    return read_decimal(text, ROUTE_TYPE_LIMIT, number) ? 0 : -1;
}

const char* route_type_name(std::uint32_t number) {
    if (number < std::size(ROUTE_TYPE_NAMES))
        return ROUTE_TYPE_NAMES[number];
    std::snprintf(number_text, sizeof number_text, "%u", number);
    return number_text;
}

int parse_realms(std::uint32_t& realms, const char* text) {
    const char* slash = std::strchr(text, '/');
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    if (slash) {
        // FROM needs its own NUL-ended copy because the text goes on after the slash. An empty
        // FROM, as in "/5", is neither a name nor a number and fails.
        const std::string from_text(text, slash);
        if (realm_from_name(from, from_text.c_str()) < 0)
            return -1;
        text = slash + 1;
    }
    // An empty TO is allowed and stays 0, so "2/" gives 131072.
    if (*text && realm_from_name(to, text) < 0)
        return -1;
    // Both halves are below 1024 and can't overlap: "2/5" gives 2 * 65536 + 5 = 131077. The
    // caller's value is written only once both have been read.
    realms = from << REALM_BITS | to;
    return 0;
}
