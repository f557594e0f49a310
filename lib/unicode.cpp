// UTF-8 conversion, display widths and printable copies of text.

#include "lib/unicode.h"

#include <algorithm>
#include <array>

namespace {

// Converts between UTF-8 and code points, finds display widths in sorted range tables, and builds
// copies of text fit for display. The copying functions share one loop that decodes a character,
// asks for its width and substitutes "?" unless that width is 1; column counts come from the same
// loop, so they agree with what is shown. Nothing is remembered between calls.
struct code_range {
    std::uint32_t first;
    std::uint32_t last;
};

// Zero-width (combining and format) code points, sorted.
constexpr code_range ZERO_WIDTH_RANGES[] = {
    {0x0300, 0x036F},   {0x0483, 0x0486},   {0x0488, 0x0489},   {0x0591, 0x05BD},
    {0x05BF, 0x05BF},   {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},
    {0x0600, 0x0603},   {0x0610, 0x0615},   {0x064B, 0x065E},   {0x0670, 0x0670},
    {0x06D6, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x200B, 0x200F},
    {0x202A, 0x202E},   {0x2060, 0x2063},   {0x206A, 0x206F},   {0x20D0, 0x20EF},
    {0x302A, 0x302F},   {0x3099, 0x309A},   {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE23},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x10A01, 0x10A03},
    {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A3F},
    {0x1D167, 0x1D169}, {0x1D173, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD},
    {0x1D242, 0x1D244},
};

// Double-width blocks below 0x10000 that are not in the CJK span below.
constexpr code_range WIDE_RANGES[] = {
    {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
};

// Needs a table that is sorted and free of overlaps. The search finds the first range that does
// not end before the code point, and its start then decides: for 0x0487 that is 0x0488-0x0489,
// which starts too late, so the answer is false.
template <std::size_t N>
bool in_ranges(std::uint32_t code_point, const code_range (&table)[N]) {
    if (code_point < table[0].first || code_point > table[N - 1].last)
        return false;
    const code_range* found = std::lower_bound(
        table, table + N, code_point,
        [](const code_range& range, std::uint32_t value) { return range.last < value; });
    return found != table + N && found->first <= code_point;
}

constexpr std::uint32_t CONTINUATION_MASK = 0xC0;
constexpr std::uint32_t CONTINUATION_BITS = 0x80;

bool is_continuation(unsigned char byte) {
    return (byte & CONTINUATION_MASK) == CONTINUATION_BITS;
}

// The number of bytes a lead byte announces, 0 when it cannot lead.
int sequence_length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead < 0xC0 || lead >= 0xFE)
        return 0;
    int length = 2;
    // Each further leading 1 bit adds a byte: 0xE2 is 11100010, so bit 0x20 counts, 0x10 stops the
    // loop and the length is 3.
    for (unsigned char bit = 0x20; lead & bit; bit >>= 1)
        ++length;
    return length;
}

} // namespace

int utf8_encode_code_point(char* buffer, std::uint32_t code_point) {
    if (code_point < 0x80) {
        buffer[0] = static_cast<char>(code_point);
        return 1;
    }
    int length = 2;
    // Two bytes hold 11 bits and each extra byte adds 5, so the limits run 0x800, 0x10000 and so
    // on. 0x20AC passes only the first and takes three bytes, E2 82 AC.
    for (std::uint32_t limit = 0x800; length < UTF8_MAX_BYTES && code_point >= limit; limit <<= 5)
        ++length;
    for (int i = length - 1; i > 0; --i) {
        buffer[i] = static_cast<char>(CONTINUATION_BITS | (code_point & 0x3F));
        code_point >>= 6;
    }
    // Yields as many leading 1 bits as there are bytes: length 3 gives 0xE0.
    const unsigned lead_bits = (0xFF00u >> length) & 0xFF;
    buffer[0] = static_cast<char>(lead_bits | code_point);
    return length;
}

const char* utf8_decode_code_point(std::uint32_t& out, const char* text) {
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    const int length = sequence_length(*at);
    if (length == 1) {
        out = *at;
        return text + 1;
    }
    if (length == 0) {
        out = INVALID_CODE_POINT;
        return text + 1;
    }
    std::uint32_t value = *at & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        // A NUL is no continuation byte either, so a sequence cut short by the end of the text is
        // never read past its terminator.
        if (!is_continuation(at[i])) {
            out = INVALID_CODE_POINT;
            return text + i;
        }
        value = value << 6 | (at[i] & 0x3F);
    }
    // Without this, the bytes C0 80 would decode to 0 and pass for the end of the text.
    out = value < 0x80 ? INVALID_CODE_POINT : value;
    return text + length;
}

int utf8_to_wide_string(std::uint32_t* out, const char* text, std::size_t max) {
    int count = 0;
    // When max is reached first, no terminating 0 is stored in out.
    while (static_cast<std::size_t>(count) < max) {
        std::uint32_t code_point;
        text = utf8_decode_code_point(code_point, text);
        if (code_point == INVALID_CODE_POINT)
            return -1;
        if (out)
            out[count] = code_point;
        if (code_point == 0)
            break;
        ++count;
    }
    return count;
}

int wide_string_to_utf8(char* out, const std::uint32_t* code_points, std::size_t max_bytes) {
    std::size_t used = 0;
    for (; *code_points; ++code_points) {
        char bytes[UTF8_MAX_BYTES];
        const int length = utf8_encode_code_point(bytes, *code_points);
        // Keeps one byte for the NUL and never splits a character. The test after the loop
        // therefore fails only when max_bytes is 0.
        if (used + length + 1 > max_bytes)
            break;
        std::copy(bytes, bytes + length, out + used);
        used += length;
    }
    if (used < max_bytes)
        out[used] = '\0';
    return static_cast<int>(used);
}

int char_display_width(std::uint32_t c) {
    if (c == 0)
        return 0;
    if (c > 0x2FFFF || c == 0x7F || c < 0x20 || (c >= 0x80 && c <= 0x9F))
        return -1;
    if (c < 0x300)
        return 1;
    // Must come before the CJK test, whose span includes zero-width marks such as 0x302A.
    if (in_ranges(c, ZERO_WIDTH_RANGES))
        return 0;
    if (c <= 0x10FF)
        return 1;
    // The last test matches the final two code points of every plane, such as 0x1FFFF.
    if ((c >= 0xD800 && c <= 0xF8FF) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
        return -1;
    if (c < 0x10000) {
        if (c == 0x2329 || c == 0x232A || (c >= 0x1100 && c <= 0x115F))
            return 2;
        if (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F)
            return 2;
    }
    if (in_ranges(c, WIDE_RANGES))
        return 2;
    return c >= 0x20000 ? 2 : 1;
}

std::string printable_copy_limited(text_width_stats* stats, const char* text, int max_columns,
                                   bool pad) {
    std::string copy;
    int columns = 0;
    while (*text && (max_columns < 0 || columns < max_columns)) {
        std::uint32_t code_point;
        const char* next = utf8_decode_code_point(code_point, text);
        if (code_point == INVALID_CODE_POINT || char_display_width(code_point) != 1) {
            copy += '?';
            text = code_point == INVALID_CODE_POINT ? text + 1 : next;
        } else {
            copy.append(text, next);
            text = next;
        }
        ++columns;
    }
    // A negative limit never pads, since columns is at least 0.
    if (pad && max_columns > columns) {
        copy.append(max_columns - columns, ' ');
        columns = max_columns;
    }
    // bytes measures the copy, not the source; characters equals columns because each character
    // shown takes one column.
    if (stats)
        *stats = {static_cast<int>(copy.size()), columns, columns};
    return copy;
}

std::string printable_copy_unicode(text_width_stats* stats, const char* text) {
    return printable_copy_limited(stats, text, -1, false);
}

std::string printable_copy_padded(const char* text, int width) {
    return printable_copy_limited(nullptr, text, width, true);
}

int utf8_char_count(const char* text) {
    // The largest size_t serves as no limit, and the null output makes this a pure count.
    const int characters = utf8_to_wide_string(nullptr, text, static_cast<std::size_t>(-1));
    return characters < 0 ? static_cast<int>(std::char_traits<char>::length(text)) : characters;
}

int text_display_width(const char* text) {
    text_width_stats stats;
    printable_copy_unicode(&stats, text);
    return stats.columns;
}
