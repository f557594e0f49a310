// Checked number parsing and number formatting.
//
// The text_to_..._or_die family returns a valid number or ends the applet
// with "invalid number '%s'" (syntax, or digits beyond the type) or "number
// %s is not in %llu..%llu range" ("%lld..%lld" for the signed form); on
// success errno is as before the call. Texts are decimal unless a base is
// given (the base goes to strtoull: 0 selects "0x" hexadecimal and "0"
// octal). The unsigned forms take no sign and no leading blank; the signed
// form takes one "+" or "-". A suffix table lets a unit follow the digits
// ("4k"); the product must fit the type, else it is a range error.
//
// The text_to_..._checked family never prints: errno is 0 for a clean
// number, EINVAL (the value returned) when something other than a digit or
// letter follows it, and ERANGE with all ones for a text that does not begin
// with a digit or letter, that has a stray digit or letter after the number,
// or whose value does not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One row of a suffix table: the suffix, compared whole and case-sensitively
// with the rest of the text, and its multiplier. A row with multiplier 0 ends
// the table.
struct number_suffix {
    char suffix[4];
    std::uint32_t multiplier;
};
static_assert(sizeof(number_suffix) == 8);

// KiB kiB K k, MiB miB M m, GiB giB G g (powers of 1024), KB MB GB (of 1000).
extern const number_suffix binary_and_decimal_size_suffixes[];
// c w b, kB kD k KB KD K, MB MD M, GB GD G; from the row kB on (offset
// BLOCK_COUNT_DECIMAL_ROWS) it is a table of its own without c, w and b.
extern const number_suffix block_count_suffixes[];
inline constexpr std::size_t BLOCK_COUNT_DECIMAL_ROWS = 3;
// b k m; from the row k on (offset BLOCK_KILO_MEGA_BYTE_ROWS) k and m only.
extern const number_suffix block_kilo_mega_suffixes[];
inline constexpr std::size_t BLOCK_KILO_MEGA_BYTE_ROWS = 1;
// s m h d, in seconds.
extern const number_suffix duration_suffix_table[];

// ---- Parsers that exit on error. ------------------------------------------

// The value must lie in lower..upper; the suffix table, when given, lists
// the units that may follow the digits.
std::uint64_t text_to_u64_or_die(const char* text, std::uint64_t lower = 0,
                                 std::uint64_t upper = UINT64_MAX,
                                 const number_suffix* suffixes = nullptr, int base = 10);
std::uint32_t text_to_u32_or_die(const char* text, std::uint32_t lower = 0,
                                 std::uint32_t upper = UINT32_MAX,
                                 const number_suffix* suffixes = nullptr, int base = 10);
// Decimal, without suffixes.
std::int64_t text_to_i64_or_die(const char* text, std::int64_t lower = INT64_MIN,
                                std::int64_t upper = INT64_MAX);
std::int32_t text_to_i32_or_die(const char* text, std::int32_t lower = INT32_MIN,
                                std::int32_t upper = INT32_MAX);
// 0..2147483647: the option parser's integer arguments.
int text_to_nonnegative_int_or_die(const char* text);

// ---- Parsers that only set errno. -----------------------------------------

// end, when given, receives where the number stopped.
std::uint64_t text_to_u64_checked(const char* text, char** end, int base);
std::int64_t text_to_i64_checked(const char* text, char** end, int base);
std::uint32_t text_to_u32_checked(const char* text, char** end, int base);
std::int32_t text_to_i32_checked(const char* text, char** end, int base);

// ---- Formatting. ----------------------------------------------------------

// Decimal digits without leading zeros, at most size - 1 of them (the first
// ones of a longer number), no NUL; returns the end. Size 0 writes nothing.
char* format_unsigned_into(std::uint32_t value, char* buffer, std::size_t size);
// "-" (counted against size) and the magnitude as above.
char* format_signed_into(std::int32_t value, char* buffer, std::size_t size);

// Sign, ten digits and a NUL: the text of any 32-bit value.
inline constexpr std::size_t DECIMAL_TEXT_SIZE = 12;
// The buffer of the two routines below, overwritten by each call.
extern char decimal_text_buffer[DECIMAL_TEXT_SIZE];
const char* unsigned_to_static_text(std::uint32_t value);
// Always complete, -2147483648 included.
const char* signed_to_static_text(std::int32_t value);

// Two lower-case hexadecimal digits per byte; returns the end; no NUL.
char* bytes_to_hex_lower(char* destination, const void* source, std::size_t count);
// Bytes from hexadecimal pairs (either case), each optionally followed by
// one ":"; a single digit before ":" or the end is one byte. Returns the end
// of the bytes with errno 0 at the end of the text, or with ERANGE when the
// destination filled first; null with EINVAL for a character that cannot
// begin or continue a byte.
char* hex_to_bytes(char* destination, const char* text, std::size_t destination_size);

// A size for people: size × block size (when the block size is above 1);
// with a display unit the rounded quotient, else scaled by 1024 with a unit
// letter K..Y and one tenth ("1.5K"); block size 0 rounds to whole units
// ("2K"). Size 0 is "0".
std::string format_size_human(std::uint64_t size, std::uint64_t block_size,
                              std::uint64_t display_unit);

// Exactly 5 (4) characters: the value right-aligned, or scaled by 1024 with
// one tenth or whole units and a letter of unit_letters (index 1 for the
// first scaling; index 0 is never used). Returns the end; no NUL.
char* format_number_5_columns(std::uint64_t value, char* buffer, const char* unit_letters);
char* format_number_4_columns(std::uint64_t value, char* buffer, const char* unit_letters);

// The floor of the square root.
std::uint32_t integer_square_root(std::uint64_t value);
