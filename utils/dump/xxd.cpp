// xxd: a hexadecimal dump with offsets and a text column, or plain
// hexadecimal, through the dump format engine.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/command.h"
#include "lib/base/options.h"
#include "lib/text/dump_format.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("xxd", xxd_entry, usr_bin, drop,
                "[-pa] [-l LENGTH] [-s OFFSET] [-g BYTES] [-c COLUMNS] [FILE]\n"
                "\n"
                "Print FILE (or standard input) in hexadecimal\n"
                "\n"
                "\t-l LENGTH\tDump at most LENGTH bytes\n"
                "\t-s OFFSET\tSkip OFFSET bytes first\n"
                "\t-a\tAccepted; repeated lines are always printed\n"
                "\t-p\tPlain hexadecimal: no offsets and no text, 30 bytes a line\n"
                "\t-g BYTES\tBytes per group (2; 0 for none)\n"
                "\t-c COLUMNS\tBytes per line (16)");

namespace {

constexpr const char* XXD_OPTIONS = "^l:s:apg:+c:+\0?1";

enum : unsigned {
    OPT_LENGTH = option_bit(XXD_OPTIONS, 'l'),
    OPT_SKIP = option_bit(XXD_OPTIONS, 's'),
    OPT_PLAIN = option_bit(XXD_OPTIONS, 'p'),
};

constexpr int DEFAULT_GROUP = 2;
constexpr int DEFAULT_COLUMNS = 16;
constexpr int DEFAULT_PLAIN_COLUMNS = 30;
constexpr std::uint32_t LARGEST_LENGTH = 0x7FFFFFFF;
constexpr std::uint64_t LARGEST_SKIP = 0x7FFFFFFFFFFFFFFF;

// The bytes of a line in hexadecimal, a blank after each full group but the
// last.
std::string hex_field_format(int group, int columns) {
    if (group == 0 || group >= columns)
        return std::to_string(columns) + "/1 \"%02x\"";
    if (group == 1)
        return std::to_string(columns) + "/1 \"%02x \"";
    std::string format;
    for (int i = 1; i <= columns; ++i) {
        if (i > 1)
            format += ' ';
        format += (i % group == 0 && i != columns) ? "/1 \"%02x \"" : "/1 \"%02x\"";
    }
    return format;
}

} // namespace

int xxd_entry(int, char** argv) {
    const char* length_text = nullptr;
    const char* skip_text = nullptr;
    int group = DEFAULT_GROUP;
    int columns = 0;
    const unsigned options =
        parse_options(argv, XXD_OPTIONS, &length_text, &skip_text, &group, &columns);

    dump_state state;
    state.duplicate_mode = DUMP_EVERY_BLOCK;
    if (options & OPT_LENGTH)
        state.length_limit = text_to_u32_or_die(length_text, 0, LARGEST_LENGTH, nullptr, 0);
    if (options & OPT_SKIP)
        state.skip =
            static_cast<std::int64_t>(text_to_u64_or_die(skip_text, 0, LARGEST_SKIP, nullptr, 0));
    const bool plain = options & OPT_PLAIN;
    if (columns == 0)
        columns = plain ? DEFAULT_PLAIN_COLUMNS : DEFAULT_COLUMNS;

    if (plain)
        group = columns;
    else
        add_dump_format_text(state, "\"%08.8_ax: \"");
    add_dump_format_text(state, hex_field_format(group, columns).c_str());
    if (plain)
        add_dump_format_text(state, "\"\n\"");
    else
        add_dump_format_text(state,
                             ("\"  \"" + std::to_string(columns) + "/1 \"%_p\"\"\n\"").c_str());
    return dump_all_files(state, std::span(argv + optind, argv[optind] ? 1 : 0));
}
