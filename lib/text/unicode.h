// UTF-8 conversion, display widths and printable copies of text.
//
// The C library runs in the C locale only, so all UTF-8 handling is our own:
// conversion between UTF-8 and arrays of code points, the display width of a
// code point, and copies of texts in which every character that is invalid or
// does not take exactly one column is replaced by "?". Every character that is
// shown occupies one column.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

using code_point = std::uint32_t;

// The value decoding gives for an invalid sequence.
inline constexpr code_point INVALID_CODE_POINT = 0xFFFFFFFF;
// The longest UTF-8 sequence encode and decode handle (values up to 0x7FFFFFFF).
inline constexpr int UTF8_MAX_BYTES = 6;
// The highest code point that char_display_width does not reject.
inline constexpr code_point LAST_DISPLAYABLE_CODE_POINT = 0x2FFFF;
// The column limit of printable_copy_limited that never cuts.
inline constexpr int NO_COLUMN_LIMIT = INT_MAX;

// A closed range of code points.
struct code_point_range {
    code_point first;
    code_point last;
};

// Sorted tables: characters of the classes Mn, Me and Cf, and of East Asian
// Width W and F, up to LAST_DISPLAYABLE_CODE_POINT.
extern const std::span<const code_point_range> zero_width_ranges;
extern const std::span<const code_point_range> wide_ranges;

// Filled by the printable-copy routines: bytes of the copy, characters and
// columns (characters and columns are equal: each kept character is one column).
struct text_width_stats {
    int bytes;
    int characters;
    int columns;
};

// Writes the UTF-8 form of value (1 to 6 bytes as its size needs) to buffer,
// which holds at least UTF8_MAX_BYTES; returns the bytes written.
int utf8_encode_code_point(char* buffer, code_point value);

// Whether a byte continues a UTF-8 sequence rather than starting one.
constexpr bool is_utf8_continuation(unsigned char byte) {
    constexpr unsigned char CONTINUATION_MASK = 0xC0;
    constexpr unsigned char CONTINUATION_TAG = 0x80;
    return (byte & CONTINUATION_MASK) == CONTINUATION_TAG;
}

// Decodes one character of the NUL-terminated text into out and returns the
// position after it. A stray continuation byte or 0xFE/0xFF in lead position
// gives INVALID_CODE_POINT and consumes that byte; a missing continuation byte
// gives INVALID_CODE_POINT and is not consumed; a multibyte form of a value
// below 0x80 is invalid. Overlong forms of larger values and encoded
// surrogates are accepted. A NUL gives 0 and the position past it.
const char* utf8_decode_code_point(code_point& out, const char* text);
// The same on a bounded text: decodes at position, which must be before the
// end, and advances it. The end of the text acts as a NUL would.
code_point utf8_decode_at(std::string_view text, std::size_t& position);

// Whether value lies in one of the sorted ranges.
bool code_point_in_ranges(code_point value, std::span<const code_point_range> ranges);

// Converts at most max characters of text into out (when not null), stopping
// after a NUL, which is stored but not counted. Returns the count, or -1 as
// soon as a sequence is invalid.
int utf8_to_wide_string(code_point* out, const char* text, std::size_t max);

// Encodes code points until a 0 (whose NUL is written but not counted) or
// until the next character would not fit in the max_bytes left (one of them
// is kept for the NUL). Returns the bytes written without the NUL.
std::size_t wide_string_to_utf8(char* out, const code_point* values, std::size_t max_bytes);

// 0 for value 0 and zero-width characters, 2 for wide ones, -1 for control
// characters, surrogates, private use, non-characters and everything above
// LAST_DISPLAYABLE_CODE_POINT, else 1.
int char_display_width(code_point value);

// A copy of text (up to its end or a NUL) in which invalid bytes (one "?"
// each) and characters whose width is not exactly 1 become "?", cut after
// max_columns columns and, with pad, filled with spaces up to max_columns.
// Stores the copy's bytes and columns in stats when given.
std::string printable_copy_limited(text_width_stats* stats, std::string_view text, int max_columns,
                                   bool pad);
std::string printable_copy_unicode(text_width_stats* stats, std::string_view text);
// Exactly width columns.
std::string printable_copy_padded(std::string_view text, int width);

// The characters of a UTF-8 text; its byte length when it is not valid UTF-8.
std::size_t utf8_char_count(std::string_view text);

// The columns the text's printable copy takes, a NUL taking one.
int text_display_width(std::string_view text);
