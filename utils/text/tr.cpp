// tr: translate, delete or squeeze bytes of standard input.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/text/encodings.h"

// Filters standard input byte by byte through lookup tables, so the cost of a byte does not depend
// on the length of the operands. The operands are expanded into ordered byte strings, the first is
// complemented if asked, and build_tables turns them into a map and two membership tables.
// filter_input then chooses between three loops: plain translation in place, plain deletion, and a
// general one for squeezing. Order matters in the expanded strings, since translation pairs them
// by position.
KORVANE_COMMAND("tr", tr_entry, usr_bin, drop,
                "[-cCds] STRING1 [STRING2]\n"
                "\n"
                "Translate, squeeze, or delete characters from stdin, writing to stdout\n"
                "\n"
                "\t-c,-C\tTake complement of STRING1\n"
                "\t-d\tDelete input characters coded STRING1\n"
                "\t-s\tSqueeze multiple output characters of STRING2 into one character");

namespace {

constexpr const char* TR_OPTIONS = "^+Ccds\0-1";

enum : unsigned {
    OPT_COMPLEMENT_UPPER = option_bit(TR_OPTIONS, 'C'),
    OPT_COMPLEMENT = option_bit(TR_OPTIONS, 'c'),
    OPT_DELETE = option_bit(TR_OPTIONS, 'd'),
    OPT_SQUEEZE = option_bit(TR_OPTIONS, 's'),
};

constexpr std::size_t BYTE_VALUES = 256;
constexpr std::size_t READ_BLOCK = 64 * 1024;

// A class name and the bytes it adds, in the order they are added.
struct byte_class {
    const char* name;
    // The length must be even, because the reader steps by two and would otherwise pass the
    // terminator. "09AF" stands for the digits and then A to F.
    const char* ranges; // pairs of first and last byte
};

constexpr byte_class CLASSES[] = {
    {"alpha", "AZaz"}, {"alnum", "09AZaz"}, {"digit", "09"},     {"lower", "az"},
    {"upper", "AZ"},   {"space", "\t\r  "}, {"blank", "\t\t  "}, {"xdigit", "09AFaf"},
};

void add_class_ranges(std::string& set, const char* ranges) {
    for (; *ranges; ranges += 2)
        for (int c = static_cast<unsigned char>(ranges[0]);
             c <= static_cast<unsigned char>(ranges[1]); ++c)
            set += static_cast<char>(c);
}

// Takes the printable ASCII characters other than the space and drops letters and digits, in
// ascending order.
void add_punct(std::string& set) {
    for (int c = 0x21; c <= 0x7E; ++c)
        if (!std::isalnum(c))
            set += static_cast<char>(c);
}

// Adds the class named after "[:" at text when the name and ":]" follow;
// returns the position after ":]", or null when no class is there.
const char* add_named_class(std::string& set, const char* text) {
    // The text up to the nearest ":]" must match a name exactly. On null the set is unchanged, and
    // the caller takes the "[" as an ordinary character.
    const char* end = std::strstr(text, ":]");
    if (!end)
        return nullptr;
    const std::string_view name(text, end - text);
    if (name == "punct") {
        add_punct(set);
        return end + 2;
    }
    if (name == "cntrl") {
        for (int c = 0; c < ' '; ++c)
            set += static_cast<char>(c);
        set += '\x7f';
        return end + 2;
    }
    for (const byte_class& entry : CLASSES) {
        if (name == entry.name) {
            add_class_ranges(set, entry.ranges);
            return end + 2;
        }
    }
    return nullptr;
}

unsigned char next_set_byte(const char*& cursor) {
    const unsigned char c = static_cast<unsigned char>(*cursor++);
    // A backslash at the very end has nothing to escape and stands for itself.
    if (c == '\\' && *cursor)
        return decode_backslash_escape(cursor);
    return c;
}

// The bytes an operand stands for, in order.
std::string tr_expand_set(const char* text) {
    std::string set;
    while (*text) {
        if (text[0] == '[' && text[1] == ':') {
            if (const char* after = add_named_class(set, text + 2)) {
                text = after;
                continue;
            }
        } else if (text[0] == '[' && text[1] == '=') {
            // Exactly one byte may stand between the equals signs; anything else ends in the usage
            // message.
            if (!text[2] || text[3] != '=' || text[4] != ']')
                show_usage_and_exit();
            set += text[2];
            text += 5;
            continue;
        }
        const unsigned char first = next_set_byte(text);
        // A "-" with nothing after it is literal: "a-" gives "a" and "-". Both ends of a range may
        // be escapes.
        if (text[0] == '-' && text[1]) {
            ++text;
            const unsigned char last = next_set_byte(text);
            // The counter is wider than a byte, so a range ending at 255 still stops. A reversed
            // range such as "c-a" adds nothing.
            for (unsigned c = first; c <= last; ++c)
                set += static_cast<char>(c);
            continue;
        }
        set += static_cast<char>(first);
    }
    return set;
}

// The result is in ascending byte order without repeats, whatever the order of the input, and that
// order decides the pairing with STRING2.
std::string tr_complement_set(const std::string& set) {
    bool member[BYTE_VALUES] = {};
    for (const char c : set)
        member[static_cast<unsigned char>(c)] = true;
    std::string complement;
    for (unsigned c = 0; c < BYTE_VALUES; ++c)
        if (!member[c])
            complement += static_cast<char>(c);
    return complement;
}

struct tr_tables {
    unsigned char map[BYTE_VALUES];
    bool in_set1[BYTE_VALUES];
    bool in_set2[BYTE_VALUES];
};

// Expects both membership tables to be zeroed. The map starts as identity, so bytes outside set1
// pass unchanged, as do all bytes when set2 is null. A short set2 is stretched with its last byte:
// "abc" to "xy" maps c to y. For a byte repeated in set1 the last pair wins, so "aa" to "xy" maps
// a to y. A set2 that is given must not be empty.
void build_tables(tr_tables& tables, const std::string& set1, const std::string* set2) {
    for (unsigned c = 0; c < BYTE_VALUES; ++c)
        tables.map[c] = static_cast<unsigned char>(c);
    for (const char c : set1)
        tables.in_set1[static_cast<unsigned char>(c)] = true;
    if (!set2)
        return;
    for (std::size_t i = 0; i < set1.size(); ++i) {
        const char to = i < set2->size() ? (*set2)[i] : set2->back();
        tables.map[static_cast<unsigned char>(set1[i])] = static_cast<unsigned char>(to);
    }
    for (const char c : *set2)
        tables.in_set2[static_cast<unsigned char>(c)] = true;
}

// Four bytes a step through a private copy of the map, which the stores
// into the data cannot alias, so the lookups need not wait for them.
void translate_in_place(const tr_tables& tables, unsigned char* data, std::size_t length) {
    unsigned char map[BYTE_VALUES];
    std::memcpy(map, tables.map, sizeof map);
    std::size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        const unsigned char a = map[data[i]];
        const unsigned char b = map[data[i + 1]];
        const unsigned char c = map[data[i + 2]];
        const unsigned char d = map[data[i + 3]];
        data[i] = a;
        data[i + 1] = b;
        data[i + 2] = c;
        data[i + 3] = d;
    }
    // Handles the up to three bytes left over when the length is no multiple of four.
    for (; i < length; ++i)
        data[i] = map[data[i]];
}

std::size_t delete_block(const tr_tables& tables, const unsigned char* input, std::size_t length,
                         unsigned char* output) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Stores without a test and moves on just for bytes to keep, so a deleted byte is
        // overwritten by the next one. used never exceeds i, so an output as long as the input is
        // enough.
        output[used] = input[i];
        used += !tables.in_set1[input[i]];
    }
    return used;
}

// Deletion looks at the input byte, squeezing at the translated one. With -s, a to b, the input
// "aab" gives a single "b": the second a also becomes b, and the real b is in set2. Under -d the
// bytes of set1 are gone before the squeeze test, which leaves set2 to decide.
std::size_t filter_block(const tr_tables& tables, bool remove, bool squeeze,
                         const unsigned char* input, std::size_t length, unsigned char* output,
                         int& last_written) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = input[i];
        if (remove && tables.in_set1[c])
            continue;
        const unsigned char out = tables.map[c];
        if (squeeze && out == last_written && (tables.in_set1[c] || tables.in_set2[out]))
            continue;
        output[used++] = out;
        last_written = out;
    }
    return used;
}

// Filters standard input to standard output; false after a read error.
bool filter_input(const tr_tables& tables, bool remove, bool squeeze) {
    static unsigned char input[READ_BLOCK];
    static unsigned char output[READ_BLOCK];
    // No byte equals -1, so the first one is never squeezed. The value lives outside the loop so
    // that a run crossing two blocks is still folded.
    int last_written = -1;
    for (;;) {
        const ssize_t got = read_retry(STDIN_FILENO, input, sizeof input);
        if (got == 0)
            return true;
        if (got < 0) {
            report_errno_text(STANDARD_INPUT_LABEL);
            return false;
        }
        if (!remove && !squeeze) {
            translate_in_place(tables, input, got);
            write_all_or_die(STDOUT_FILENO, input, got);
            continue;
        }
        const std::size_t used =
            squeeze ? filter_block(tables, remove, squeeze, input, got, output, last_written)
                    : delete_block(tables, input, got, output);
        write_all_or_die(STDOUT_FILENO, output, used);
    }
}

} // namespace

int tr_entry(int argc, char** argv) {
    const unsigned options = parse_options(argv, TR_OPTIONS);
    const int operands = argc - optind;
    std::string set1 = tr_expand_set(argv[optind]);
    if (options & (OPT_COMPLEMENT | OPT_COMPLEMENT_UPPER))
        set1 = tr_complement_set(set1);
    std::string set2;
    if (operands > 1) {
        set2 = tr_expand_set(argv[optind + 1]);
        // build_tables takes the last byte of set2 as filler, and an empty string has none.
        if (set2.empty())
            fatal_error_text("STRING2 cannot be empty");
    }
    static tr_tables tables;
    tables = {};
    build_tables(tables, set1, operands > 1 ? &set2 : nullptr);
    const bool all_read = filter_input(tables, options & OPT_DELETE, options & OPT_SQUEEZE);
    exit_after_flushing_stdout(all_read ? EXIT_SUCCESS : EXIT_FAILURE);
}
