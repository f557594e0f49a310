// Checked number parsing and number formatting.

#include "lib/text/numbers.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/base/messages.h"
#include "lib/text/encodings.h"

// Rows are compared whole, so their order does not affect the result, but the row with multiplier
// 0 must stay last because it is what stops find_suffix. Lower-case "m" is 1048576 here, just like
// "M", while "MB" is 1000000.
constinit const number_suffix binary_and_decimal_size_suffixes[] = {
    {"KiB", 1024},       {"kiB", 1024},       {"K", 1024},        {"k", 1024},
    {"MiB", 1048576},    {"miB", 1048576},    {"M", 1048576},     {"m", 1048576},
    {"GiB", 1073741824}, {"giB", 1073741824}, {"G", 1073741824},  {"g", 1073741824},
    {"KB", 1000},        {"MB", 1000000},     {"GB", 1000000000}, {"", 0},
};

// The order matters here: BLOCK_COUNT_DECIMAL_ROWS counts the rows before "kB", so adding or
// removing one of those means changing that constant too.
constinit const number_suffix block_count_suffixes[] = {
    {"c", 1},           {"w", 2},           {"b", 512},        {"kB", 1000},
    {"kD", 1000},       {"k", 1024},        {"KB", 1000},      {"KD", 1000},
    {"K", 1024},        {"MB", 1000000},    {"MD", 1000000},   {"M", 1048576},
    {"GB", 1000000000}, {"GD", 1000000000}, {"G", 1073741824}, {"", 0},
};

// "b" must stay the only row before "k", to agree with BLOCK_KILO_MEGA_BYTE_ROWS.
constinit const number_suffix block_kilo_mega_suffixes[] = {
    {"b", 512},
    {"k", 1024},
    {"m", 1048576},
    {"", 0},
};

constinit const number_suffix duration_suffix_table[] = {
    {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"", 0},
};

constinit char decimal_text_buffer[DECIMAL_TEXT_SIZE] = {};

namespace {

constexpr std::uint64_t U32_MAX = UINT32_MAX;
constexpr std::uint64_t ALL_ONES = UINT64_MAX;
constexpr unsigned DECIMAL_BASE = 10;
constexpr unsigned HUMAN_SCALE = 1024;
constexpr unsigned HUMAN_SCALE_LIMIT = 1023;
constexpr unsigned SCALE_SHIFT = 10;
constexpr unsigned TENTHS = 10;
constexpr unsigned HUMAN_HALF = 512;
constexpr const char HUMAN_UNIT_LETTERS[] = " KMGTPEZY";

// The widest text of a value in the scaled columns and a NUL.
constexpr std::size_t COLUMN_TEXT_SIZE = 32;

// The limits that make format_columns fill exactly width characters. They depend on each other, so
// a new width needs all of them worked out again.
struct column_layout {
    int width;
    // The largest value printed unscaled, which is the largest number of width digits.
    std::uint64_t plain_limit;
    // The largest count of tenths that one more division by 1024 brings into range. For five
    // columns 102399999 / 1024 is 99999 tenths, or 9999 whole units: four digits and the letter.
    // One more would give 10000 and need a sixth column.
    std::uint64_t scale_limit;
    // The largest count of tenths still shown with a decimal: 999 is "99.9" and a letter, five
    // characters; 99 is "9.9" and a letter, four.
    std::uint64_t tenths_limit;
};
constexpr column_layout FIVE_COLUMNS = {5, 99999, 102399999, 999};
constexpr column_layout FOUR_COLUMNS = {4, 9999, 10239999, 99};

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit_or_letter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[noreturn]] void fatal_invalid(const char* text) {
    fatal_error("invalid number '%s'", text);
}

[[noreturn]] void fatal_unsigned_range(const char* text, std::uint64_t lower, std::uint64_t upper) {
    fatal_error("number %s is not in %llu..%llu range", text,
                static_cast<unsigned long long>(lower), static_cast<unsigned long long>(upper));
}

// Returns null when no row equals the whole rest, so "kx" does not pass as "k". The closing row is
// never compared, so its empty suffix cannot match.
const number_suffix* find_suffix(const number_suffix* suffixes, const char* rest) {
    for (const number_suffix* row = suffixes; row->multiplier; ++row) {
        if (std::strcmp(row->suffix, rest) == 0)
            return row;
    }
    return nullptr;
}

// The unsigned core: type_max is the largest value of the result type.
std::uint64_t parse_unsigned(const char* text, int base, std::uint64_t lower, std::uint64_t upper,
                             const number_suffix* suffixes, std::uint64_t type_max) {
    // strtoull would skip blanks and accept a sign, turning "-1" into the largest value, so these
    // are refused before it runs.
    if (is_blank(text[0]) || text[0] == '+' || text[0] == '-')
        fatal_invalid(text);
    const int saved_errno = errno;
    // strtoull reports overflow through errno but does not clear it on success, so it has to be 0
    // beforehand. The caller's value is put back once the digits are accepted.
    errno = 0;
    char* end = nullptr;
    std::uint64_t value = std::strtoull(text, &end, base);
    // Three cases are refused: overflow of 64 bits, no digits at all (end has not moved), and a
    // value too large for a narrower result type.
    if (errno || end == text || value > type_max)
        fatal_invalid(text);
    errno = saved_errno;
    if (*end) {
        const number_suffix* row = suffixes ? find_suffix(suffixes, end) : nullptr;
        if (!row)
            fatal_invalid(text);
        // Dividing the limit avoids an overflow in the multiplication. For a 32-bit result and "G"
        // the quotient is 3, so "3G" gives 3221225472 and "4G" is a range error.
        if (value > type_max / row->multiplier)
            fatal_unsigned_range(text, lower, upper);
        value *= row->multiplier;
    }
    // The bounds apply to the value after its suffix, not to the digits as typed.
    if (value < lower || value > upper)
        fatal_unsigned_range(text, lower, upper);
    return value;
}

// The signed core over the unsigned one of the same width; decimal.
std::int64_t parse_signed(const char* text, std::int64_t lower, std::int64_t upper,
                          std::uint64_t type_max) {
    const bool negative = text[0] == '-';
    // Skips one sign at most. A second one, as in "+-5", reaches parse_unsigned and is refused
    // there.
    const char* digits = text + (negative || text[0] == '+');
    const std::uint64_t positive_max = type_max >> 1;
    // The negative side reaches one further than the positive: for 32 bits the magnitude may be
    // 2147483648 after "-" but only 2147483647 otherwise.
    const std::uint64_t magnitude = parse_unsigned(
        digits, DECIMAL_BASE, 0, negative ? positive_max + 1 : positive_max, nullptr, type_max);
    // Negating in unsigned arithmetic keeps the lowest value defined: 0 - 2^63 wraps to 2^63,
    // which converts to INT64_MIN, whereas negating it as a signed number would overflow.
    const std::int64_t value =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < lower || value > upper)
        fatal_error("number %s is not in %lld..%lld range", text, static_cast<long long>(lower),
                    static_cast<long long>(upper));
    return value;
}

// The common tail of the errno-only parsers: judges what follows the number
// at end and returns value, or all ones, setting errno.
std::uint64_t finish_number_parse(std::uint64_t value, const char* end) {
    // errno is left as the caller set it, so a range error found earlier is still reported for
    // text that ends cleanly.
    if (*end == '\0')
        return value;
    // Decimal "12x" gives ERANGE and all ones, while "12 " or "12:" falls through to EINVAL with
    // 12 returned, so a caller can accept a number followed by punctuation.
    if (is_digit_or_letter(*end) || errno) {
        errno = ERANGE;
        return ALL_ONES;
    }
    errno = EINVAL;
    return value;
}

void store_end(char** end, const char* at) {
    if (end)
        *end = const_cast<char*>(at);
}

// The cores of the errno-only parsers: a value beyond the type is a range
// error, type_max (unsigned) or -1 (signed).
std::uint64_t parse_unsigned_checked(const char* text, char** end, int base,
                                     std::uint64_t type_max) {
    // end is set before the first check, so it is valid on the early return too, where it points
    // at the start of the text.
    store_end(end, text);
    // Letters are let through because bases above 10 use them. In base 10 "abc" converts nothing,
    // stops at "a", and finish_number_parse turns it into a range error.
    if (!is_digit_or_letter(text[0])) {
        errno = ERANGE;
        return type_max;
    }
    errno = 0;
    char* stop = nullptr;
    std::uint64_t value = std::strtoull(text, &stop, base);
    store_end(end, stop);
    if (value > type_max) {
        errno = ERANGE;
        value = type_max;
    }
    return finish_number_parse(value, stop);
}

std::int64_t parse_signed_checked(const char* text, char** end, int base, std::int64_t lower,
                                  std::int64_t upper) {
    store_end(end, text);
    // The comparison serves as an index: it is 1 after a leading "-" and 0 otherwise, so the
    // character tested is the first one after the sign. A leading "+" is refused.
    if (!is_digit_or_letter(text[text[0] == '-'])) {
        errno = ERANGE;
        return -1;
    }
    errno = 0;
    char* stop = nullptr;
    std::int64_t value = std::strtoll(text, &stop, base);
    store_end(end, stop);
    if (value < lower || value > upper) {
        errno = ERANGE;
        value = -1;
    }
    return static_cast<std::int64_t>(finish_number_parse(static_cast<std::uint64_t>(value), stop));
}

// The text of a number into a NUL-ended buffer of the given size.
void format_plain(char* buffer, std::size_t size, const char* format, std::uint64_t value) {
    std::snprintf(buffer, size, format, static_cast<unsigned long long>(value));
}

// Works in tenths of a unit and divides by 1024 until the text fits; digits beyond the tenth are
// cut off, not rounded. In five columns 100000 becomes 1000000 tenths, then 976 after one shift,
// printed as "97.6" and the letter at index 1.
char* format_columns(std::uint64_t value, char* buffer, const char* unit_letters,
                     const column_layout& layout) {
    char text[COLUMN_TEXT_SIZE];
    if (value <= layout.plain_limit) {
        std::snprintf(text, sizeof text, "%*llu", layout.width,
                      static_cast<unsigned long long>(value));
    } else {
        // A value whose tenths would not fit takes its first scaling before
        // the multiplication.
        std::size_t unit = 0;
        std::uint64_t tenths;
        if (value > UINT64_MAX / TENTHS) {
            // Shifting first leaves at most 54 bits, so multiplying by ten cannot overflow; unit
            // starts at 1 to count this division.
            tenths = (value >> SCALE_SHIFT) * TENTHS;
            unit = 1;
        } else {
            tenths = value * TENTHS;
        }
        std::uint64_t before;
        do {
            // The loop tests the value before the shift, since scale_limit bounds what goes into
            // the last division. The body runs at least once, so unit is never 0 when the letter
            // is read.
            before = tenths;
            tenths >>= SCALE_SHIFT;
            ++unit;
        } while (before > layout.scale_limit);
        const char letter = unit_letters[unit];
        if (tenths <= layout.tenths_limit)
            std::snprintf(text, sizeof text, "%*llu.%u%c", layout.width - 3,
                          static_cast<unsigned long long>(tenths / TENTHS),
                          static_cast<unsigned>(tenths % TENTHS), letter);
        else
            std::snprintf(text, sizeof text, "%*llu%c", layout.width - 1,
                          static_cast<unsigned long long>(tenths / TENTHS), letter);
    }
    // Exactly width characters are copied, which leaves out the NUL that snprintf put in text.
    std::memcpy(buffer, text, layout.width);
    return buffer + layout.width;
}

} // namespace

// ---- Parsers that exit on error. ------------------------------------------

std::uint64_t text_to_u64_or_die(const char* text, std::uint64_t lower, std::uint64_t upper,
                                 const number_suffix* suffixes, int base) {
    return parse_unsigned(text, base, lower, upper, suffixes, UINT64_MAX);
}

std::uint32_t text_to_u32_or_die(const char* text, std::uint32_t lower, std::uint32_t upper,
                                 const number_suffix* suffixes, int base) {
    return static_cast<std::uint32_t>(parse_unsigned(text, base, lower, upper, suffixes, U32_MAX));
}

std::int64_t text_to_i64_or_die(const char* text, std::int64_t lower, std::int64_t upper) {
    return parse_signed(text, lower, upper, UINT64_MAX);
}

std::int32_t text_to_i32_or_die(const char* text, std::int32_t lower, std::int32_t upper) {
    // Passing the 32-bit maximum as type_max makes parse_signed derive the 32-bit magnitude
    // limits, so the narrowing cast keeps the value.
    return static_cast<std::int32_t>(parse_signed(text, lower, upper, U32_MAX));
}

int text_to_nonnegative_int_or_die(const char* text) {
    return static_cast<int>(text_to_u32_or_die(text, 0, INT32_MAX));
}

// ---- Parsers that only set errno. -----------------------------------------

std::uint64_t text_to_u64_checked(const char* text, char** end, int base) {
    return parse_unsigned_checked(text, end, base, UINT64_MAX);
}

std::uint32_t text_to_u32_checked(const char* text, char** end, int base) {
    return static_cast<std::uint32_t>(parse_unsigned_checked(text, end, base, U32_MAX));
}

std::int64_t text_to_i64_checked(const char* text, char** end, int base) {
    return parse_signed_checked(text, end, base, INT64_MIN, INT64_MAX);
}

std::int32_t text_to_i32_checked(const char* text, char** end, int base) {
    return static_cast<std::int32_t>(parse_signed_checked(text, end, base, INT32_MIN, INT32_MAX));
}

// ---- Formatting. ----------------------------------------------------------

char* format_unsigned_into(std::uint32_t value, char* buffer, std::size_t size) {
    // Returns early because size - 1 below would wrap around for 0.
    if (size == 0)
        return buffer;
    char digits[DECIMAL_TEXT_SIZE];
    std::size_t count = 0;
    // Testing after the division gives 0 its single digit. Digits are collected lowest first and
    // copied out in reverse.
    do {
        digits[count++] = static_cast<char>('0' + value % DECIMAL_BASE);
        value /= DECIMAL_BASE;
    } while (value);
    // A short buffer keeps the leading digits: 12345 with size 4 writes "123".
    const std::size_t written = count < size - 1 ? count : size - 1;
    for (std::size_t i = 0; i < written; ++i)
        buffer[i] = digits[count - 1 - i];
    return buffer + written;
}

char* format_signed_into(std::int32_t value, char* buffer, std::size_t size) {
    if (value >= 0)
        return format_unsigned_into(static_cast<std::uint32_t>(value), buffer, size);
    // One byte is reserved even though no NUL is written here, so a size of 1 leaves no room for
    // the sign. With size 3, -123 becomes "-1".
    if (size < 2)
        return buffer;
    *buffer = '-';
    // Unsigned negation also covers -2147483648, whose magnitude 2147483648 does not fit the
    // signed type.
    return format_unsigned_into(0 - static_cast<std::uint32_t>(value), buffer + 1, size - 1);
}

// The end returned is at most size - 1 bytes into the buffer, so the NUL stored there stays inside
// it.
const char* unsigned_to_static_text(std::uint32_t value) {
    *format_unsigned_into(value, decimal_text_buffer, sizeof decimal_text_buffer) = '\0';
    return decimal_text_buffer;
}

const char* signed_to_static_text(std::int32_t value) {
    *format_signed_into(value, decimal_text_buffer, sizeof decimal_text_buffer) = '\0';
    return decimal_text_buffer;
}

char* bytes_to_hex_lower(char* destination, const void* source, std::size_t count) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(source);
    for (std::size_t i = 0; i < count; ++i) {
        *destination++ = DIGITS[bytes[i] >> 4];
        *destination++ = DIGITS[bytes[i] & 0xf];
    }
    return destination;
}

char* hex_to_bytes(char* destination, const char* text, std::size_t destination_size) {
    constexpr char SEPARATOR = ':';
    // Set in advance so that the two null returns below carry it; the other ways out replace it.
    errno = EINVAL;
    char* const end = destination + destination_size;
    while (*text) {
        // Checked only while text remains, so text that exactly fills the destination still ends
        // with errno 0.
        if (destination == end) {
            errno = ERANGE;
            return destination;
        }
        const int high = hex_digit_value(*text++);
        if (high < 0)
            return nullptr;
        int byte = high;
        // A digit directly before ":" or the end stands alone as the low half: "1:2f" gives the
        // bytes 0x01 and 0x2f.
        if (*text != SEPARATOR && *text != '\0') {
            const int low = hex_digit_value(*text++);
            if (low < 0)
                return nullptr;
            byte = high << 4 | low;
        }
        *destination++ = static_cast<char>(byte);
        if (*text == SEPARATOR)
            ++text;
    }
    errno = 0;
    return destination;
}

std::string format_size_human(std::uint64_t size, std::uint64_t block_size,
                              std::uint64_t display_unit) {
    char text[COLUMN_TEXT_SIZE];
    if (size == 0)
        return "0";
    std::uint64_t value = block_size > 1 ? size * block_size : size;
    if (display_unit) {
        // Adding half a unit first rounds to nearest: 1536 bytes in units of 1024 is (1536 + 512)
        // / 1024 = 2.
        format_plain(text, sizeof text, "%llu", (value + display_unit / 2) / display_unit);
        return text;
    }
    std::size_t unit = 0;
    unsigned tenth = 0;
    while (value > HUMAN_SCALE_LIMIT && unit + 1 < sizeof HUMAN_UNIT_LETTERS - 1) {
        // Tenths come from the remainder of the latest division only, rounded to nearest. For 1536
        // the remainder is 512, and (5120 + 512) / 1024 gives 5, hence "1.5K".
        tenth = static_cast<unsigned>(((value % HUMAN_SCALE) * TENTHS + HUMAN_HALF) / HUMAN_SCALE);
        value /= HUMAN_SCALE;
        ++unit;
    }
    if (unit == 0) {
        format_plain(text, sizeof text, "%llu", value);
        return text;
    }
    const char letter = HUMAN_UNIT_LETTERS[unit];
    if (block_size == 0) {
        if (tenth >= TENTHS / 2)
            ++value;
        std::snprintf(text, sizeof text, "%llu%c", static_cast<unsigned long long>(value), letter);
        return text;
    }
    // Rounding can give ten tenths, which must carry: 2047 leaves a remainder of 1023, giving 1
    // and 10 tenths, printed as "2.0K".
    if (tenth >= TENTHS) {
        ++value;
        tenth = 0;
    }
    std::snprintf(text, sizeof text, "%llu.%u%c", static_cast<unsigned long long>(value), tenth,
                  letter);
    return text;
}

char* format_number_5_columns(std::uint64_t value, char* buffer, const char* unit_letters) {
    return format_columns(value, buffer, unit_letters, FIVE_COLUMNS);
}

char* format_number_4_columns(std::uint64_t value, char* buffer, const char* unit_letters) {
    return format_columns(value, buffer, unit_letters, FOUR_COLUMNS);
}

// Finds the root one binary digit at a time, taking two bits of the value per step as in long
// division. For 10 (binary 10 10) the first nonzero pair gives root 1 and remainder 1; the next
// makes the remainder 6 against a trial of 5, so the root is 3.
std::uint32_t integer_square_root(std::uint64_t value) {
    constexpr int BIT_PAIRS = 32;
    constexpr int TOP_PAIR_SHIFT = 62;
    std::uint64_t root = 0;
    std::uint64_t remainder = 0;
    for (int pair = 0; pair < BIT_PAIRS; ++pair) {
        remainder = remainder << 2 | value >> TOP_PAIR_SHIFT;
        value <<= 2;
        root <<= 1;
        // With the root so far doubled, appending a 1 bit adds 2 * root + 1 to its square, so the
        // bit is kept only if the remainder covers that amount.
        const std::uint64_t trial = root << 1 | 1;
        if (remainder >= trial) {
            remainder -= trial;
            root |= 1;
        }
    }
    return static_cast<std::uint32_t>(root);
}
