// Visible forms of characters, printable copies and flag names.

#include "lib/text/visible_text.h"

#include <cstring>
#include <string>

#include "lib/text/strings.h"

namespace {

// Makes control and high bytes visible in caret and "M-" notation, either straight to a stream or
// into a caller's small buffer, and yields whole strings in printable form. Plain ASCII strings
// come back untouched, while others pass through the Unicode copier into the string ring. The flag
// printer is independent of the rest and walks a mask list and a packed name list in parallel.
constexpr int META_BITS = 0x180;
constexpr int LOW_SEVEN_BITS = 0x7F;
constexpr unsigned char HIGH_BIT = 0x80;
constexpr unsigned char CONTROL_TOGGLE = 0x40;
constexpr int FIRST_PRINTABLE = 0x20;
constexpr int DELETE = 0x7F;
// A lone control sequence introducer would drive a terminal; it is shown instead.
constexpr int LONE_CSI = 155;

// Where char is signed, high bytes are negative and fail the first test; where it is unsigned,
// they fail the second.
bool is_printable_ascii(char c) {
    return c >= FIRST_PRINTABLE && c < DELETE;
}

} // namespace

void put_visible_char(int value, std::FILE* stream) {
    // Bit 7 alone is not enough: 0xE9 is written raw, while 0xE9 + 0x100 = 0x1E9 gives "M-i".
    if ((value & META_BITS) == META_BITS) {
        std::fputs("M-", stream);
        value &= LOW_SEVEN_BITS;
    }
    if (value == LONE_CSI) {
        std::fputs("^{", stream);
    } else if (value >= 0 && value < FIRST_PRINTABLE) {
        std::putc('^', stream);
        std::putc(value + '@', stream);
    } else if (value == DELETE) {
        std::fputs("^?", stream);
    } else {
        std::putc(value & 0xFF, stream);
    }
}

char* visible_char_text(unsigned char c, char* buffer, unsigned flags) {
    char* out = buffer;
    if (c == '\t' && (flags & VISIBLE_SHOW_TABS)) {
        *out++ = '^';
        c = 'I';
    } else if (c == '\n') {
        if (flags & VISIBLE_SHOW_ENDS)
            *out++ = '$';
    } else if (c != '\t') {
        if (c & HIGH_BIT) {
            *out++ = 'M';
            *out++ = '-';
            c &= LOW_SEVEN_BITS;
        }
        if (c < FIRST_PRINTABLE || c == DELETE) {
            *out++ = '^';
            // One XOR serves both cases: 0x01 becomes 'A' and 0x7F becomes '?'.
            c ^= CONTROL_TOGGLE;
        }
    }
    *out++ = static_cast<char>(c);
    *out = '\0';
    return buffer;
}

const char* printable_copy_with_width(text_width_stats* stats, const char* text) {
    const char* c = text;
    while (is_printable_ascii(*c))
        ++c;
    if (*c == '\0') {
        if (stats) {
            const int length = static_cast<int>(c - text);
            *stats = {length, length, length};
        }
        // The caller's own pointer is returned here, so the result lives only as long as text
        // does.
        return text;
    }
    return keep_in_string_ring(printable_copy_unicode(stats, text));
}

const char* printable_copy(const char* text) {
    return printable_copy_with_width(nullptr, text);
}

unsigned print_set_flag_names(std::span<const unsigned> masks, const char* names, unsigned flags,
                              const char* separator) {
    bool first = true;
    for (const unsigned mask : masks) {
        if (flags & mask) {
            std::printf("%s%s", first || !separator ? "" : separator, names);
            first = false;
            flags &= ~mask;
        }
        // Advances for unprinted names too, which keeps names in step with masks; the list needs
        // one NUL-terminated entry per mask.
        names += std::strlen(names) + 1;
    }
    return flags;
}
