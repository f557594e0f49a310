// Text encodings shared by the commands that must spell them the same way.

#include "lib/encodings.h"

#include <cstring>

namespace {

constexpr unsigned char MAX_BYTE = 255;
constexpr int MAX_HEX_DIGITS = 2;
constexpr int MAX_OCTAL_DIGITS = 3;

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr char ESCAPE_LETTERS[] = "abefnrtv\\";
constexpr unsigned char ESCAPE_VALUES[] = {7, 8, 27, 12, 10, 13, 9, 11, 92};

} // namespace

unsigned char decode_backslash_escape(const char*& cursor) {
    const char* at = cursor;
    if (*at == 'x') {
        unsigned value = 0;
        int digits = 0;
        for (; digits < MAX_HEX_DIGITS && hex_digit_value(at[1 + digits]) >= 0; ++digits)
            value = value * 16 + hex_digit_value(at[1 + digits]);
        if (digits == 0)
            return '\\';
        cursor = at + 1 + digits;
        return static_cast<unsigned char>(value);
    }
    if (*at >= '0' && *at <= '7') {
        unsigned value = 0;
        int digits = 0;
        for (; digits < MAX_OCTAL_DIGITS && at[digits] >= '0' && at[digits] <= '7'; ++digits) {
            const unsigned next = value * 8 + (at[digits] - '0');
            if (next > MAX_BYTE)
                break;
            value = next;
        }
        cursor = at + digits;
        return static_cast<unsigned char>(value);
    }
    const char* letter = *at ? std::strchr(ESCAPE_LETTERS, *at) : nullptr;
    if (!letter)
        return '\\';
    cursor = at + 1;
    return ESCAPE_VALUES[letter - ESCAPE_LETTERS];
}
