// Visible forms of control and high characters, printable copies of texts,
// and the names of set flag bits.
#pragma once

#include <cstdio>
#include <span>

#include "lib/text/unicode.h"

// Flags of visible_char_text.
enum : unsigned {
    VISIBLE_SHOW_ENDS = 1 << 0,
    VISIBLE_SHOW_TABS = 1 << 1,
};

// What put_visible_char callers add to a byte to have its high bit shown as "M-".
inline constexpr int VISIBLE_META = 0x100;
// The longest visible form with its NUL: "M-^X", "$\n".
inline constexpr int VISIBLE_CHAR_TEXT_SIZE = 5;

// Writes one character in visible form: when bits 7 and 8 of value are both
// set (a byte plus VISIBLE_META, or a sign-extended char) "M-" and the low 7
// bits; then "^" and c + 64 for a control character, "^?" for DEL, "^{" for a
// lone 155; anything else as it is.
void put_visible_char(int value, std::FILE* stream);

// Writes the visible form of byte c and a NUL into buffer and returns it: a tab
// as "^I" with VISIBLE_SHOW_TABS, a newline as "$\n" with VISIBLE_SHOW_ENDS,
// a high byte as "M-" and the low 7 bits, then a control character or DEL as
// "^" and c XOR 64.
char* visible_char_text(unsigned char c, char* buffer, unsigned flags);

// text itself when every character is printable ASCII (its length then goes
// to the three fields of stats), else its printable copy kept in the string
// ring.
const char* printable_copy_with_width(text_width_stats* stats, const char* text);
const char* printable_copy(const char* text);

// For each mask in order that has a bit in flags, prints its name from the
// packed list (separator before every name but the first; none for null) and
// clears its bits; returns the bits that no name covered.
unsigned print_set_flag_names(std::span<const unsigned> masks, const char* names, unsigned flags,
                              const char* separator);
