// Checked number parsing and number formatting.
#pragma once

// A decimal integer in 0..2147483647; anything else is fatal.
int text_to_nonnegative_int_or_die(const char* text);

#include <cstdint>

// One row of a suffix table: a suffix of up to three characters and its
// multiplier; a row with multiplier 0 ends the table.
struct number_suffix {
    char suffix[4];
    std::uint32_t multiplier;
};

// s, m, h and d as seconds.
extern const number_suffix duration_suffix_table[];

// Checked parsers that end the applet with "invalid number '%s'" or
// "number %s is not in %llu..%llu range"; errno is kept on success.
std::uint64_t text_to_u64_base_range_suffixes_or_die(const char* text, int base,
                                                     std::uint64_t lower, std::uint64_t upper,
                                                     const number_suffix* suffixes);
std::uint64_t text_to_u64_range_or_die(const char* text, std::uint64_t lower, std::uint64_t upper);
std::uint64_t text_to_u64_suffixes_or_die(const char* text, const number_suffix* suffixes);

// Parsers that only set errno: 0 on success, ERANGE (with all ones) for an
// overflow or a stray digit or letter, EINVAL for other trailing text.
std::uint64_t text_to_u64_checked(const char* text, char** end, int base);
std::int64_t text_to_i64_checked(const char* text, char** end, int base);
std::uint32_t text_to_u32_checked(const char* text, char** end, int base);

// The decimal text of value in a static buffer that the next call reuses.
const char* signed_to_static_text(std::int32_t value);

// Writes value in exactly 5 characters, no NUL: up to 99999 right-aligned,
// larger values scaled by 1024 as "dd.dU" or " dddU" with the letter of index
// 1, 2, ... of unit_letters. Returns the end of what was written.
char* format_number_5_columns(std::uint64_t value, char* buffer, const char* unit_letters);
