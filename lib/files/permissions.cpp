// File mode texts.

#include "lib/files/permissions.h"

#include <sys/stat.h>

namespace {

constexpr long BAD_MODE = -1;
constexpr mode_t ALL_MODE_BITS = 07777;
constexpr int OCTAL_BASE = 8;

constexpr mode_t WHO_ALL = 07777;
constexpr mode_t WHO_USER = 04700;
constexpr mode_t WHO_GROUP = 02070;
constexpr mode_t WHO_OTHER = 00007;

constexpr mode_t READ_ALL = 0444;
constexpr mode_t WRITE_ALL = 0222;
constexpr mode_t EXECUTE_ALL = 0111;
constexpr mode_t SET_IDS = 06000;
constexpr mode_t STICKY = 01000;

constexpr int USER_SHIFT = 6;
constexpr int GROUP_SHIFT = 3;
constexpr mode_t READ_BIT = 4;
constexpr mode_t WRITE_BIT = 2;
constexpr mode_t EXECUTE_BIT = 1;

constexpr int TYPE_SHIFT = 12;
constexpr mode_t TYPE_INDEX_MASK = 017;
constexpr char TYPE_LETTERS[] = "?pc?d?b?-?l?s???";

long parse_octal_mode(const char* text) {
    long value = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '7')
            return BAD_MODE;
        value = value * OCTAL_BASE + (*text - '0');
        if (value > static_cast<long>(ALL_MODE_BITS))
            return BAD_MODE;
    }
    return value;
}

mode_t who_bits(char c) {
    switch (c) {
    case 'a': return WHO_ALL;
    case 'u': return WHO_USER;
    case 'g': return WHO_GROUP;
    case 'o': return WHO_OTHER;
    default: return 0;
    }
}

// One class's rwx bits of mode spread to all three classes.
mode_t copied_class_bits(char letter, mode_t mode) {
    const int shift = letter == 'u' ? USER_SHIFT : letter == 'g' ? GROUP_SHIFT : 0;
    const mode_t bits = (mode >> shift) & 7;
    return (bits & READ_BIT ? READ_ALL : 0) | (bits & WRITE_BIT ? WRITE_ALL : 0) |
           (bits & EXECUTE_BIT ? EXECUTE_ALL : 0);
}

// The bits a permission letter gives; false for another letter.
bool permission_letter_bits(char letter, mode_t mode, mode_t& bits) {
    switch (letter) {
    case 'r': bits |= READ_ALL; return true;
    case 'w': bits |= WRITE_ALL; return true;
    case 'x': bits |= EXECUTE_ALL; return true;
    case 'X':
        if (S_ISDIR(mode) || (mode & EXECUTE_ALL))
            bits |= EXECUTE_ALL;
        return true;
    case 's': bits |= SET_IDS; return true;
    case 't': bits |= STICKY; return true;
    default: return false;
    }
}

mode_t process_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Applies one action at text (an operator and what follows) to mode; returns
// the position after it, or null when it is malformed.
const char* apply_action(const char* text, mode_t who, mode_t& mode, bool umask_limits) {
    const char op = *text++;
    // Copy letters and X read the mode as it was before this action.
    const mode_t before = mode;
    mode_t bits = 0;
    if (*text == 'u' || *text == 'g' || *text == 'o') {
        bits = copied_class_bits(*text++, before);
    } else {
        while (permission_letter_bits(*text, before, bits))
            ++text;
    }
    const mode_t limit = who            ? who
                         : umask_limits ? ~process_umask() & ALL_MODE_BITS
                                        : ALL_MODE_BITS;
    bits &= limit;
    if (op == '-') {
        mode &= ~bits;
    } else if (op == '+') {
        mode |= bits;
    } else {
        mode = (mode & ~(who ? who : WHO_ALL)) | bits;
    }
    return text;
}

bool is_operator(char c) {
    return c == '+' || c == '-' || c == '=';
}

} // namespace

long parse_mode_text(const char* text, mode_t mode, bool umask_limits) {
    if (*text >= '0' && *text <= '7')
        return parse_octal_mode(text);
    while (*text) {
        if (*text == ',') {
            ++text;
            continue;
        }
        mode_t who = 0;
        for (mode_t bits; (bits = who_bits(*text)) != 0; ++text)
            who |= bits;
        if (!is_operator(*text))
            return BAD_MODE;
        while (is_operator(*text))
            text = apply_action(text, who, mode, umask_limits);
        if (*text && *text != ',')
            return BAD_MODE;
    }
    return mode;
}

std::string mode_to_text(mode_t mode) {
    std::string text(10, '-');
    text[0] = TYPE_LETTERS[(mode >> TYPE_SHIFT) & TYPE_INDEX_MASK];
    constexpr char LETTERS[] = "rwx";
    for (int i = 0; i < 9; ++i) {
        if (mode & (0400 >> i))
            text[1 + i] = LETTERS[i % 3];
    }
    struct special {
        mode_t bit;
        int place;
        char shown;
    };
    constexpr special SPECIALS[] = {{S_ISUID, 3, 's'}, {S_ISGID, 6, 's'}, {S_ISVTX, 9, 't'}};
    for (const auto& s : SPECIALS) {
        if (mode & s.bit)
            text[s.place] = text[s.place] == '-' ? static_cast<char>(s.shown - 'a' + 'A') : s.shown;
    }
    return text;
}
