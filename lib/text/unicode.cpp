// UTF-8 conversion, display widths and printable copies of text.

#include "lib/text/unicode.h"

#include <cstring>

namespace {

// Decodes and encodes UTF-8 by bit arithmetic, measures code points and builds copies fit for a
// column grid. Both public decoders rely on decode_sequence, which consumes at least one byte, so
// loops over a text end even on invalid input. An invalid sequence travels as INVALID_CODE_POINT,
// a value above the 31 bits a sequence can carry, and char_display_width rejects it like other
// undisplayable values. printable_copy_limited joins decoding, width test and re-encoding;
// text_display_width takes its column count from that copy.
constexpr code_point FIRST_ZERO_WIDTH_CANDIDATE = 0x300;
constexpr code_point LAST_NARROW_BELOW_HANGUL = 0x10FF;
constexpr code_point FIRST_SUPPLEMENTARY = 0x10000;
constexpr code_point FIRST_WIDE_SUPPLEMENTARY = 0x20000;
constexpr code_point ASCII_DELETE = 0x7F;
constexpr code_point FIRST_PRINTABLE_ASCII = 0x20;
constexpr code_point FIRST_C1_CONTROL = 0x80;
constexpr code_point LAST_C1_CONTROL = 0x9F;
constexpr code_point FIRST_MULTIBYTE = 0x80;
// Ignores the plane and the lowest bit, so the last two code points of every plane, such as
// U+1FFFE and U+1FFFF, compare equal to it.
constexpr code_point NONCHARACTER_PLANE_MASK = 0xFFFE;

// Surrogates and the private use area, and the block of non-characters.
constexpr code_point_range NOT_SHOWN_IN_BMP[] = {{0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}};

constexpr unsigned char CONTINUATION_TAG = 0x80;
constexpr unsigned char CONTINUATION_VALUE_MASK = 0x3F;
constexpr int CONTINUATION_BITS = 6;
constexpr char REPLACEMENT = '?';

// The length of the sequence a lead byte starts: 1 for ASCII, 0 for a byte
// that cannot lead.
int sequence_length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead < 0xC0)
        return 0;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF8)
        return 4;
    if (lead < 0xFC)
        return 5;
    if (lead < 0xFE)
        return 6;
    return 0;
}

// Decodes one sequence from [text, end); returns the bytes consumed, at least 1.
std::size_t decode_sequence(const unsigned char* text, const unsigned char* end, code_point& out) {
    const int length = sequence_length(text[0]);
    if (length == 1) {
        out = text[0];
        return 1;
    }
    if (length == 0) {
        out = INVALID_CODE_POINT;
        return 1;
    }
    // The lead byte keeps 6 - length value bits.
    code_point value = text[0] & ((1u << (CONTINUATION_BITS + 1 - length)) - 1);
    for (int i = 1; i < length; ++i) {
        // Returns before the offending byte, so it is decoded afresh as the next lead: for E2
        // followed by "A" one byte is consumed, and "A" is still seen.
        if (text + i >= end || !is_utf8_continuation(text[i])) {
            out = INVALID_CODE_POINT;
            return i;
        }
        value = value << CONTINUATION_BITS | (text[i] & CONTINUATION_VALUE_MASK);
    }
    // A multibyte form of an ASCII value is refused after all its bytes are consumed: C1 81 yields
    // 0x41, so both bytes go as one invalid sequence.
    out = value < FIRST_MULTIBYTE ? INVALID_CODE_POINT : value;
    return length;
}

} // namespace

int utf8_encode_code_point(char* buffer, code_point value) {
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    if (value < FIRST_MULTIBYTE) {
        out[0] = static_cast<unsigned char>(value);
        return 1;
    }
    // Bytes needed: each continuation adds 6 bits; the lead keeps 6 - length.
    int length = 2;
    // A sequence of n bytes holds 6 * (n - 1) + 7 - n bits: 11 for two, 16 for three. 0x20AC needs
    // 14 bits, so the loop stops at three.
    while (length < UTF8_MAX_BYTES &&
           value >> (CONTINUATION_BITS * (length - 1) + (CONTINUATION_BITS + 1 - length)) != 0)
        ++length;
    for (int i = length - 1; i > 0; --i) {
        out[i] = static_cast<unsigned char>(CONTINUATION_TAG | (value & CONTINUATION_VALUE_MASK));
        value >>= CONTINUATION_BITS;
    }
    // The shift leaves as many leading one bits in the low byte as the sequence has bytes: 0xE0
    // for three. With the 2 that remains of 0x20AC, the lead becomes E2.
    const unsigned lead_tag = (0xFF00u >> length) & 0xFF;
    out[0] = static_cast<unsigned char>(lead_tag | value);
    return length;
}

const char* utf8_decode_code_point(code_point& out, const char* text) {
    const auto* start = reinterpret_cast<const unsigned char*>(text);
    if (*start == 0) {
        out = 0;
        return text + 1;
    }
    const std::size_t used = decode_sequence(start, start + strnlen(text, UTF8_MAX_BYTES), out);
    return text + used;
}

code_point utf8_decode_at(std::string_view text, std::size_t& position) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    code_point value;
    position += decode_sequence(begin + position, begin + text.size(), value);
    return value;
}

bool code_point_in_ranges(code_point value, std::span<const code_point_range> ranges) {
    // The first and last entries bound the whole table, which must be sorted and without overlaps
    // for this test and the search below.
    if (ranges.empty() || value < ranges.front().first || value > ranges.back().last)
        return false;
    std::size_t low = 0;
    std::size_t high = ranges.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (value > ranges[middle].last)
            low = middle + 1;
        else if (value < ranges[middle].first)
            high = middle;
        else
            return true;
    }
    return false;
}

int utf8_to_wide_string(code_point* out, const char* text, std::size_t max) {
    int count = 0;
    for (std::size_t i = 0; i < max; ++i) {
        code_point value;
        text = utf8_decode_code_point(value, text);
        if (value == INVALID_CODE_POINT)
            return -1;
        // When max is reached before a NUL, out gets no closing 0; on the -1 above, it keeps the
        // values stored so far.
        if (out)
            out[i] = value;
        if (value == 0)
            break;
        ++count;
    }
    return count;
}

std::size_t wide_string_to_utf8(char* out, const code_point* values, std::size_t max_bytes) {
    std::size_t used = 0;
    if (max_bytes == 0)
        return 0;
    for (; *values != 0; ++values) {
        char encoded[UTF8_MAX_BYTES];
        const int length = utf8_encode_code_point(encoded, *values);
        // The 1 reserves the NUL. With max_bytes 4 and two two-byte characters, the first needs 3
        // and fits, the second needs 5, so the result is 2 and no character is split.
        if (used + length + 1 > max_bytes)
            break;
        std::memcpy(out + used, encoded, length);
        used += length;
    }
    out[used] = '\0';
    return used;
}

int char_display_width(code_point value) {
    if (value == 0)
        return 0;
    // INVALID_CODE_POINT falls under the first test, being far above the limit. Value 0 has to be
    // handled earlier, or it would count as a control character.
    if (value > LAST_DISPLAYABLE_CODE_POINT || value < FIRST_PRINTABLE_ASCII ||
        value == ASCII_DELETE || (value >= FIRST_C1_CONTROL && value <= LAST_C1_CONTROL))
        return -1;
    if (value < FIRST_ZERO_WIDTH_CANDIDATE)
        return 1;
    if (code_point_in_ranges(value, zero_width_ranges))
        return 0;
    if (value <= LAST_NARROW_BELOW_HANGUL)
        return 1;
    // Has to precede the wide test, which would otherwise take U+2FFFE for a two-column character.
    if ((value < FIRST_SUPPLEMENTARY && code_point_in_ranges(value, NOT_SHOWN_IN_BMP)) ||
        (value & NONCHARACTER_PLANE_MASK) == NONCHARACTER_PLANE_MASK)
        return -1;
    if (value >= FIRST_WIDE_SUPPLEMENTARY || code_point_in_ranges(value, wide_ranges))
        return 2;
    return 1;
}

std::string printable_copy_limited(text_width_stats* stats, std::string_view text, int max_columns,
                                   bool pad) {
    std::string copy;
    int columns = 0;
    std::size_t position = 0;
    while (position < text.size() && text[position] != '\0' && columns < max_columns) {
        const code_point value = utf8_decode_at(text, position);
        // Wide and zero-width characters also become a single "?", so columns grows by exactly one
        // per decoded sequence.
        if (value == INVALID_CODE_POINT || char_display_width(value) != 1) {
            copy += REPLACEMENT;
        } else {
            char encoded[UTF8_MAX_BYTES];
            copy.append(encoded, utf8_encode_code_point(encoded, value));
        }
        ++columns;
    }
    if (pad && columns < max_columns) {
        copy.append(static_cast<std::size_t>(max_columns - columns), ' ');
        columns = max_columns;
    }
    if (stats) {
        stats->bytes = static_cast<int>(copy.size());
        stats->characters = columns;
        stats->columns = columns;
    }
    return copy;
}

std::string printable_copy_unicode(text_width_stats* stats, std::string_view text) {
    return printable_copy_limited(stats, text, NO_COLUMN_LIMIT, false);
}

std::string printable_copy_padded(std::string_view text, int width) {
    return printable_copy_limited(nullptr, text, width, true);
}

std::size_t utf8_char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t position = 0; position < text.size(); ++count) {
        if (utf8_decode_at(text, position) == INVALID_CODE_POINT)
            return text.size();
    }
    return count;
}

int text_display_width(std::string_view text) {
    // The printable copy ends at a NUL; here one takes a column, as any
    // other control character does, and the text goes on after it.
    int columns = 0;
    for (;;) {
        const std::size_t nul = text.find('\0');
        text_width_stats stats;
        // With no NUL left, nul is npos and substr takes the rest. "a", NUL, "b" adds 1, 1 and 1,
        // giving 3; a final NUL leaves an empty rest that adds 0.
        printable_copy_unicode(&stats, text.substr(0, nul));
        columns += stats.columns;
        if (nul == std::string_view::npos)
            return columns;
        ++columns;
        text.remove_prefix(nul + 1);
    }
}
