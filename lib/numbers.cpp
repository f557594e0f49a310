// Checked number parsing and number formatting.

#include "lib/numbers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lib/messages.h"

int text_to_nonnegative_int_or_die(const char* text) {
    if (*text < '0' || *text > '9')
        fatal_error("invalid number '%s'", text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end)
        fatal_error("invalid number '%s'", text);
    if (errno == ERANGE || value > INT_MAX)
        fatal_error("number %s is not in %llu..%llu range", text, 0ULL,
                    static_cast<unsigned long long>(INT_MAX));
    return static_cast<int>(value);
}

#include <cctype>
#include <cstdio>
#include <cstring>

constinit const number_suffix duration_suffix_table[] = {
    {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"", 0}};

namespace {

constexpr std::size_t DECIMAL_TEXT_SIZE = 12;
constinit char decimal_text_buffer[DECIMAL_TEXT_SIZE];

bool is_blank_or_sign(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == '+' || c == '-';
}

bool is_digit_or_letter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// The shared tail of the errno-only parsers.
std::uint64_t finish_number_parse(std::uint64_t value, const char* end) {
    if (*end == '\0')
        return value;
    if (is_digit_or_letter(*end) || errno) {
        errno = ERANGE;
        return UINT64_MAX;
    }
    errno = EINVAL;
    return value;
}

} // namespace

std::uint64_t text_to_u64_base_range_suffixes_or_die(const char* text, int base,
                                                     std::uint64_t lower, std::uint64_t upper,
                                                     const number_suffix* suffixes) {
    if (is_blank_or_sign(*text))
        fatal_error("invalid number '%s'", text);
    const int saved_errno = errno;
    errno = 0;
    char* end = nullptr;
    std::uint64_t value = std::strtoull(text, &end, base);
    if (errno || end == text)
        fatal_error("invalid number '%s'", text);
    errno = saved_errno;
    if (*end && suffixes) {
        for (; suffixes->multiplier; ++suffixes) {
            if (std::strcmp(end, suffixes->suffix) != 0)
                continue;
            if (__builtin_mul_overflow(value, suffixes->multiplier, &value))
                fatal_error("number %s is not in %llu..%llu range", text,
                            static_cast<unsigned long long>(lower),
                            static_cast<unsigned long long>(upper));
            end += std::strlen(end);
            break;
        }
    }
    if (*end)
        fatal_error("invalid number '%s'", text);
    if (value < lower || value > upper)
        fatal_error("number %s is not in %llu..%llu range", text,
                    static_cast<unsigned long long>(lower), static_cast<unsigned long long>(upper));
    return value;
}

std::uint64_t text_to_u64_range_or_die(const char* text, std::uint64_t lower, std::uint64_t upper) {
    return text_to_u64_base_range_suffixes_or_die(text, 10, lower, upper, nullptr);
}

std::uint64_t text_to_u64_suffixes_or_die(const char* text, const number_suffix* suffixes) {
    return text_to_u64_base_range_suffixes_or_die(text, 10, 0, UINT64_MAX, suffixes);
}

std::uint64_t text_to_u64_checked(const char* text, char** end, int base) {
    char* stop = nullptr;
    if (!is_digit_or_letter(*text)) {
        errno = ERANGE;
        return UINT64_MAX;
    }
    errno = 0;
    const std::uint64_t value = std::strtoull(text, &stop, base);
    if (end)
        *end = stop;
    return finish_number_parse(value, stop);
}

std::int64_t text_to_i64_checked(const char* text, char** end, int base) {
    char* stop = nullptr;
    const char* digits = *text == '-' ? text + 1 : text;
    if (!is_digit_or_letter(*digits)) {
        errno = ERANGE;
        return -1;
    }
    errno = 0;
    const std::int64_t value = std::strtoll(text, &stop, base);
    if (end)
        *end = stop;
    return static_cast<std::int64_t>(finish_number_parse(static_cast<std::uint64_t>(value), stop));
}

std::uint32_t text_to_u32_checked(const char* text, char** end, int base) {
    std::uint64_t value = text_to_u64_checked(text, end, base);
    if (value > UINT32_MAX) {
        errno = ERANGE;
        value = UINT32_MAX;
    }
    return static_cast<std::uint32_t>(value);
}

const char* signed_to_static_text(std::int32_t value) {
    std::snprintf(decimal_text_buffer, sizeof decimal_text_buffer, "%d", value);
    return decimal_text_buffer;
}
namespace {

constexpr std::uint64_t MAX_PLAIN_5 = 99999;
constexpr std::uint64_t MAX_TENTHS_BEFORE_SHIFT_5 = 102399999;
constexpr std::uint64_t MAX_TENTHS_WITH_POINT_5 = 999;
constexpr int KILO_SHIFT = 10;

} // namespace

char* format_number_5_columns(std::uint64_t value, char* buffer, const char* unit_letters) {
    char text[24];
    if (value <= MAX_PLAIN_5) {
        std::snprintf(text, sizeof text, "%5u", static_cast<unsigned>(value));
    } else {
        int shifts = 0;
        std::uint64_t tenths;
        if (value > UINT64_MAX / 10) {
            tenths = (value >> KILO_SHIFT) * 10;
            shifts = 1;
        } else {
            tenths = value * 10;
        }
        for (;;) {
            const std::uint64_t before = tenths;
            tenths >>= KILO_SHIFT;
            ++shifts;
            if (before <= MAX_TENTHS_BEFORE_SHIFT_5)
                break;
        }
        const char unit = unit_letters[shifts];
        if (tenths <= MAX_TENTHS_WITH_POINT_5)
            std::snprintf(text, sizeof text, "%2u.%u%c", static_cast<unsigned>(tenths / 10),
                          static_cast<unsigned>(tenths % 10), unit);
        else
            std::snprintf(text, sizeof text, "%4u%c", static_cast<unsigned>(tenths / 10), unit);
    }
    for (int i = 0; i < 5; ++i)
        buffer[i] = text[i];
    return buffer + 5;
}
