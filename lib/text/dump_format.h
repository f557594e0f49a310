// The dump format engine: a small format language that says how each block of
// input bytes is printed, and the reader that prints every block of a series
// of inputs with every format, collapsing runs of equal blocks into "*".
//
// A format text is a sequence of units separated by white space, each an
// optional repetition count, an optional "/" and byte count, and a quoted
// text of printf-like conversions: %c, %d %i %o %u %x %X (with an optional
// "l"), %e %E %f %g %G, %s, and %_c (escaped character), %_p (printable
// character or "."), %_u (control name), %_a[dox] (address) and %_A[dox]
// (address printed once after all input).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

// What a print unit prints.
enum dump_kind : std::uint16_t {
    DUMP_ADDRESS = 0x1,
    DUMP_BLANK = 0x2,
    DUMP_ESCAPED_CHAR = 0x4,
    DUMP_CHAR = 0x8,
    DUMP_FLOAT = 0x10,
    DUMP_SIGNED = 0x20,
    DUMP_PRINTABLE = 0x40,
    DUMP_STRING = 0x80,
    DUMP_CONTROL_NAME = 0x100,
    DUMP_UNSIGNED = 0x200,
    DUMP_LITERAL = 0x400,
};

// Flags of a format unit.
enum : std::uint8_t {
    DUMP_UNIT_END_ONLY = 0x1,
    DUMP_UNIT_COUNTED = 0x2,
};

// How the reader treats repeated blocks.
enum dump_duplicate_mode : std::uint8_t {
    DUMP_EVERY_BLOCK = 0,
    DUMP_IN_REPEAT_RUN = 1,
    DUMP_BEFORE_FIRST_BLOCK = 2,
    DUMP_WATCHING_REPEATS = 3,
};

// One conversion of a unit's text with the literal text after it; a literal
// print unit has no conversion.
struct dump_print_unit {
    dump_kind kind;
    int byte_count;
    // "%" with the flags, width and precision, and the same without the flags.
    std::string head;
    std::string blank_head;
    // The printf conversion character.
    char conversion;
    std::string tail;
    // The length of tail without the white-space character that ends it;
    // cut_tail says whether the last repetition of the unit prints only that
    // much.
    std::size_t tail_kept;
    bool cut_tail;
};

struct dump_format_unit {
    std::uint8_t flags;
    int repetitions;
    // 0 when not given: then the sum of the print units' counts.
    int byte_count;
    std::string text;
    std::vector<dump_print_unit> print_units;
};

struct dump_format {
    std::vector<dump_format_unit> units;
    int byte_count;
};

struct dump_state {
    std::int64_t skip = 0;
    // Bytes still to read; -1 for no limit.
    std::int64_t length_limit = -1;
    dump_duplicate_mode duplicate_mode = DUMP_BEFORE_FIRST_BLOCK;
    std::vector<dump_format> formats;
    std::FILE* output = stdout;
};

// Parses one format text and appends it; a malformed text is fatal
// "bad format {TEXT}", a bad conversion fatal with its own message.
void add_dump_format_text(dump_state& state, const char* text);

// Prints the inputs (standard input when names is empty; "-" names it) as
// one stream. Inputs that cannot be opened or read are reported and skipped;
// a failed seek past the skip is fatal. Returns 0, or 1 when any input could
// not be opened or read.
int dump_all_files(dump_state& state, std::span<char* const> names);
