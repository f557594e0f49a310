// Text encodings: URL percent escapes, backslash escapes, base64 and hex.

#include "lib/text/encodings.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/base/messages.h"

constinit const char BASE64_STANDARD_TABLE[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

namespace {

constexpr int NOT_A_DIGIT = -1;
constexpr int HEX_ESCAPE_DIGITS = 2;
constexpr int OCTAL_ESCAPE_DIGITS = 3;
constexpr unsigned BYTE_MAX = 255;
constexpr int BASE64_BITS = 6;
constexpr std::uint32_t BASE64_DIGIT_MASK = 0x3F;
constexpr int BASE64_PIECE = 64;
constexpr char BASE64_PAD = '=';

int base64_digit_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return NOT_A_DIGIT;
}

struct simple_escape {
    char letter;
    unsigned char value;
};

constexpr simple_escape SIMPLE_ESCAPES[] = {{'a', 7},  {'b', 8}, {'e', 27}, {'f', 12},   {'n', 10},
                                            {'r', 13}, {'t', 9}, {'v', 11}, {'\\', '\\'}};

} // namespace

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return NOT_A_DIGIT;
}

char* decode_percent_escapes(char* text, bool strict) {
    char* out = text;
    for (const char* in = text; *in; ++in) {
        if (*in == '+' && !strict) {
            *out++ = ' ';
            continue;
        }
        if (*in != '%') {
            *out++ = *in;
            continue;
        }
        const int high = hex_digit_value(in[1]);
        const int low = high == NOT_A_DIGIT ? NOT_A_DIGIT : hex_digit_value(in[2]);
        if (low == NOT_A_DIGIT) {
            if (strict)
                return nullptr;
            *out++ = *in;
            continue;
        }
        const char value = static_cast<char>(high << 4 | low);
        if (strict && (value == '/' || value == '\0')) {
            *out = '\0';
            return text + 1;
        }
        *out++ = value;
        in += 2;
    }
    *out = '\0';
    return text;
}

unsigned char decode_backslash_escape(const char*& cursor) {
    const char* at = cursor;
    if (*at == 'x') {
        unsigned value = 0;
        int digits = 0;
        for (int digit;
             digits < HEX_ESCAPE_DIGITS && (digit = hex_digit_value(at[1 + digits])) != NOT_A_DIGIT;
             ++digits)
            value = value << 4 | digit;
        if (digits == 0)
            return '\\';
        cursor = at + 1 + digits;
        return static_cast<unsigned char>(value);
    }
    if (*at >= '0' && *at <= '7') {
        unsigned value = 0;
        for (int digits = 0; digits < OCTAL_ESCAPE_DIGITS && *at >= '0' && *at <= '7'; ++digits) {
            const unsigned next = value * 8 + (*at - '0');
            if (next > BYTE_MAX)
                break;
            value = next;
            ++at;
        }
        cursor = at;
        return static_cast<unsigned char>(value);
    }
    for (const auto& e : SIMPLE_ESCAPES) {
        if (*at == e.letter) {
            cursor = at + 1;
            return e.value;
        }
    }
    return '\\';
}

char* copy_decoding_escapes(char* destination, const char* source) {
    while (*source) {
        const char c = *source++;
        *destination++ = c == '\\' ? static_cast<char>(decode_backslash_escape(source)) : c;
    }
    *destination = '\0';
    return destination;
}

char* bytes_to_base64_with_table(char* destination, std::span<const std::uint8_t> source,
                                 const char* table) {
    std::size_t i = 0;
    for (; i + 3 <= source.size(); i += 3) {
        const std::uint32_t group = source[i] << 16 | source[i + 1] << 8 | source[i + 2];
        for (int shift = 18; shift >= 0; shift -= BASE64_BITS)
            *destination++ = table[(group >> shift) & BASE64_DIGIT_MASK];
    }
    const std::size_t left = source.size() - i;
    if (left) {
        std::uint32_t group = source[i] << 16;
        if (left == 2)
            group |= source[i + 1] << 8;
        for (int shift = 18; shift >= 0; shift -= BASE64_BITS)
            *destination++ = table[(group >> shift) & BASE64_DIGIT_MASK];
        const char pad = table[BASE64_PIECE];
        destination[-1] = pad;
        if (left == 1)
            destination[-2] = pad;
    }
    *destination = '\0';
    return destination;
}

const char* base64_text_to_bytes(char*& cursor, const char* text) {
    const char* group_start = text;
    std::uint32_t group = 0;
    int gathered = 0;
    for (; *text; ++text) {
        if (*text == BASE64_PAD) {
            // "=" closes the group: 2 digits give 1 byte, 3 give 2.
            if (gathered >= 2) {
                group <<= BASE64_BITS * (4 - gathered);
                *cursor++ = static_cast<char>(group >> 16);
                if (gathered == 3)
                    *cursor++ = static_cast<char>(group >> 8);
            }
            gathered = 0;
            group = 0;
            group_start = text + 1;
            continue;
        }
        const int digit = base64_digit_value(*text);
        if (digit == NOT_A_DIGIT)
            continue;
        if (gathered == 0)
            group_start = text;
        group = group << BASE64_BITS | digit;
        if (++gathered == 4) {
            *cursor++ = static_cast<char>(group >> 16);
            *cursor++ = static_cast<char>(group >> 8);
            *cursor++ = static_cast<char>(group);
            gathered = 0;
            group = 0;
        }
    }
    return gathered ? group_start : text;
}

namespace {

constexpr std::size_t BASE64_OUTPUT_BUFFER = 64 * 1024;
constexpr char BASE64_END_LINE[] = "====";
constexpr int BASE64_END_LINE_LENGTH = 4;

// The value of every byte as a base64 digit, NOT_A_DIGIT for the others.
constexpr std::array<signed char, 256> BASE64_DIGIT_VALUES = [] {
    std::array<signed char, 256> values{};
    values.fill(NOT_A_DIGIT);
    for (int digit = 0; digit < BASE64_PIECE; ++digit)
        values[static_cast<unsigned char>(BASE64_STANDARD_TABLE[digit])] =
            static_cast<signed char>(digit);
    return values;
}();

} // namespace

namespace {

// The output of both decoders: digits gathered into groups of four, whose
// bytes are written out when the buffer is nearly full.
struct base64_group_decoder {
    char bytes[BASE64_OUTPUT_BUFFER];
    std::size_t used = 0;
    std::uint32_t group = 0;
    int gathered = 0;

    void flush_if_full(std::FILE* output) {
        if (used > sizeof bytes - 3) {
            fwrite_unlocked(bytes, 1, used, output);
            used = 0;
        }
    }

    // "=" closes the group: 2 digits give 1 byte, 3 give 2.
    void close_group() {
        if (gathered >= 2) {
            group <<= BASE64_BITS * (4 - gathered);
            bytes[used++] = static_cast<char>(group >> 16);
            if (gathered == 3)
                bytes[used++] = static_cast<char>(group >> 8);
        }
        gathered = 0;
        group = 0;
    }

    void add_digit(int digit) {
        group = group << BASE64_BITS | static_cast<std::uint32_t>(digit);
        if (++gathered == 4) {
            bytes[used++] = static_cast<char>(group >> 16);
            bytes[used++] = static_cast<char>(group >> 8);
            bytes[used++] = static_cast<char>(group);
            gathered = 0;
            group = 0;
        }
    }

    // One byte of text: a digit, the pad, or anything else, which is passed over.
    void take(unsigned char c) {
        if (c == BASE64_PAD) {
            close_group();
            return;
        }
        const int digit = BASE64_DIGIT_VALUES[c];
        if (digit != NOT_A_DIGIT)
            add_digit(digit);
    }
};

// Decodes a whole block read from an input that is decoded to its end:
// groups of four digits in a row take one step, anything else the one
// byte at a time rules of base64_stream_to_bytes without the end line.
struct base64_block_decoder : base64_group_decoder {
    void decode(const unsigned char* text, std::size_t length, std::FILE* output) {
        std::size_t at = 0;
        while (at < length) {
            if (gathered == 0) {
                for (; at + 4 <= length; at += 4) {
                    const int a = BASE64_DIGIT_VALUES[text[at]];
                    const int b = BASE64_DIGIT_VALUES[text[at + 1]];
                    const int c = BASE64_DIGIT_VALUES[text[at + 2]];
                    const int d = BASE64_DIGIT_VALUES[text[at + 3]];
                    if ((a | b | c | d) < 0)
                        break;
                    const auto value = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
                    bytes[used++] = static_cast<char>(value >> 16);
                    bytes[used++] = static_cast<char>(value >> 8);
                    bytes[used++] = static_cast<char>(value);
                    flush_if_full(output);
                }
                if (at == length)
                    return;
            }
            take(text[at++]);
            flush_if_full(output);
        }
    }
};

constexpr std::size_t BASE64_INPUT_BLOCK = 64 * 1024;

// Nothing after the text is read by the caller, so whole blocks may be.
inline void decode_base64_blocks(std::FILE* input, std::FILE* output) {
    auto decoder = std::make_unique<base64_block_decoder>();
    auto text = std::make_unique<unsigned char[]>(BASE64_INPUT_BLOCK);
    for (;;) {
        const std::size_t got = fread_unlocked(text.get(), 1, BASE64_INPUT_BLOCK, input);
        decoder->decode(text.get(), got, output);
        if (got < BASE64_INPUT_BLOCK)
            break;
    }
    fwrite_unlocked(decoder->bytes, 1, decoder->used, output);
    if (decoder->gathered)
        fatal_error_text("truncated base64 input");
}

// Decodes a character at a time, for a text whose end the caller reads on from.
struct base64_char_decoder : base64_group_decoder {
    // The word since the last blank, as far as the "====" line needs it, and
    // whether that blank was a newline.
    char word[BASE64_END_LINE_LENGTH + 1];
    int word_length = 0;
    bool word_at_line_start = true;

    // A blank ends the word; true when the word was the "====" line that
    // ends the text.
    bool blank_ends_text(int c, unsigned flags) {
        if ((flags & BASE64_STOP_AT_EQUALS_LINE) && c == '\n' && word_at_line_start &&
            word_length == BASE64_END_LINE_LENGTH &&
            std::memcmp(word, BASE64_END_LINE, BASE64_END_LINE_LENGTH) == 0)
            return true;
        word_at_line_start = c == '\n';
        word_length = 0;
        return false;
    }

    void remember(int c) {
        if (word_length <= BASE64_END_LINE_LENGTH)
            word[word_length++] = static_cast<char>(c);
    }
};

inline void decode_base64_characters(std::FILE* input, std::FILE* output, unsigned flags) {
    const int end_char = static_cast<signed char>(flags & BASE64_END_CHAR_MASK);
    base64_char_decoder decoder;
    for (;;) {
        const int c = getc_unlocked(input);
        if (c == EOF || c == end_char)
            break;
        if (c <= ' ') {
            if (decoder.blank_ends_text(c, flags)) {
                fwrite_unlocked(decoder.bytes, 1, decoder.used, output);
                return;
            }
            continue;
        }
        decoder.remember(c);
        decoder.take(static_cast<unsigned char>(c));
        decoder.flush_if_full(output);
    }
    fwrite_unlocked(decoder.bytes, 1, decoder.used, output);
    if (decoder.gathered)
        fatal_error_text("truncated base64 input");
}

} // namespace

void base64_stream_to_bytes(std::FILE* input, std::FILE* output, unsigned flags) {
    if (flags == BASE64_END_OF_INPUT)
        decode_base64_blocks(input, output);
    else
        decode_base64_characters(input, output, flags);
}

std::uint8_t* hex_to_bytes(std::uint8_t* destination, const char* text, std::size_t size) {
    std::uint8_t* const end = destination + size;
    while (*text) {
        const int high = hex_digit_value(*text);
        if (high == NOT_A_DIGIT) {
            errno = EINVAL;
            return nullptr;
        }
        ++text;
        int value = high;
        if (*text && *text != ':') {
            const int low = hex_digit_value(*text);
            if (low == NOT_A_DIGIT) {
                errno = EINVAL;
                return nullptr;
            }
            value = high << 4 | low;
            ++text;
        }
        if (destination == end) {
            errno = ERANGE;
            return nullptr;
        }
        *destination++ = static_cast<std::uint8_t>(value);
        if (*text == ':')
            ++text;
    }
    errno = 0;
    return destination;
}
