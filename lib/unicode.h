// UTF-8 conversion, display widths and printable copies of text.
//
// Text is handled byte by byte with this decoder; the locale is never
// consulted. Every character that is shown takes exactly one column: one of
// any other width is shown as "?".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Marks an invalid sequence.
inline constexpr std::uint32_t INVALID_CODE_POINT = 0xFFFFFFFF;
// The most bytes one encoded character takes.
inline constexpr int UTF8_MAX_BYTES = 6;

struct text_width_stats {
    int bytes;
    int characters;
    int columns;
};

// Writes the UTF-8 form of a code point (up to 0x7FFFFFFF, 1 to 6 bytes) into
// buffer without a NUL; returns the byte count.
int utf8_encode_code_point(char* buffer, std::uint32_t code_point);

// Decodes one character at text into out: INVALID_CODE_POINT for a stray
// continuation byte, 0xFE or 0xFF in lead position, a missing continuation
// byte (which is then not consumed) or a multibyte form of a value below
// 0x80; 0 for the NUL. Returns the position after what was consumed.
const char* utf8_decode_code_point(std::uint32_t& out, const char* text);

// Converts at most max characters of text, stopping after a NUL (stored but
// not counted); out may be null to count only. Returns the count, or -1 as
// soon as a sequence is invalid.
int utf8_to_wide_string(std::uint32_t* out, const char* text, std::size_t max);

// Encodes code points until a 0 (its NUL is written but not counted) or until
// the next character and the NUL would not fit in max_bytes; returns the
// bytes written.
int wide_string_to_utf8(char* out, const std::uint32_t* code_points, std::size_t max_bytes);

// -1 for a control or unassigned code point, else the columns it takes: 0, 1
// or 2.
int char_display_width(std::uint32_t code_point);

// A copy of text in which an invalid sequence (one "?" per offending byte), a
// code point above 0x2FFFF and one whose width is not 1 become "?", cut after
// max_columns columns (no limit when negative) and, with pad, filled with
// spaces to max_columns. stats, when given, gets its bytes and columns.
std::string printable_copy_limited(text_width_stats* stats, const char* text, int max_columns,
                                   bool pad);
std::string printable_copy_unicode(text_width_stats* stats, const char* text);
// Exactly width columns.
std::string printable_copy_padded(const char* text, int width);

// The characters of text; its byte length when it is not valid UTF-8.
int utf8_char_count(const char* text);
// The columns that the printable copy of text takes.
int text_display_width(const char* text);
