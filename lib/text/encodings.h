// Text encodings: URL percent escapes, backslash escapes, base64 and hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

// The standard base64 alphabet followed by its pad character.
extern const char BASE64_STANDARD_TABLE[];

// Flags of base64_stream_to_bytes beside the end character in the low byte.
enum : unsigned {
    BASE64_END_CHAR_MASK = 0xFF,
    BASE64_END_OF_INPUT = 0xFF,
    BASE64_STOP_AT_EQUALS_LINE = 0x100,
};

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// Decodes %XX escapes in place. In query mode (strict false) "+" becomes a
// space, a "%" that begins no valid escape stays, and text is returned. In
// strict mode "+" stays, a malformed escape gives null, and an escape that
// decodes to "/" or NUL stops decoding and gives text + 1.
char* decode_percent_escapes(char* text, bool strict);

// The byte of one escape whose backslash cursor has just passed, advancing the
// cursor: "x" and 1..2 hex digits, 1..3 octal digits (none that would pass
// 255), or one of a b e f n r t v and backslash. Anything else, "x" without a
// digit included, gives a backslash and leaves the cursor, so that the
// character is read as itself next.
unsigned char decode_backslash_escape(const char*& cursor);
// Copies source with its NUL, decoding every backslash escape; returns the
// position of the NUL written. destination may be source.
char* copy_decoding_escapes(char* destination, const char* source);

// Writes 4 digits for every 3 bytes, padding a short last group, and a NUL;
// table holds 64 digits and the pad character. destination holds at least
// 4 * ((source.size() + 2) / 3) + 1 bytes. Returns the position of the NUL.
char* bytes_to_base64_with_table(char* destination, std::span<const std::uint8_t> source,
                                 const char* table);
// Decodes standard base64 text at cursor (which advances), skipping other
// characters; "=" closes a group early. Returns where an unfinished last group
// begins, or the end of the text.
const char* base64_text_to_bytes(char*& cursor, const char* text);
// Decodes base64 from input to output until the end character of the flags'
// low byte (BASE64_END_OF_INPUT for the end of the input) or, with
// BASE64_STOP_AT_EQUALS_LINE, a line that is "====". A last unfinished group
// is fatal "truncated base64 input".
void base64_stream_to_bytes(std::FILE* input, std::FILE* output, unsigned flags);

// Pairs of hex digits, optionally separated by ":" (a lone digit before ":"
// or the end is one byte), into at most size bytes. Returns the end of the
// bytes with errno 0, or null with errno EINVAL for a bad digit and ERANGE
// when destination is full.
std::uint8_t* hex_to_bytes(std::uint8_t* destination, const char* text, std::size_t size);
