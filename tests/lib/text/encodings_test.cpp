/*
 * Checks the percent, backslash, base64 and hex codecs through small wrappers that turn their
 * pointer results into strings. The codecs report in different ways: by a returned pointer, by a
 * cursor moved through a reference, or by errno. The wrappers own the buffers and size them for
 * the longest possible result, since most of the calls take no output size.
 */
#include "lib/text/encodings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Decodes in place and reduces the returned pointer to a number: 0 for null, 1 for the start of
// the buffer, 2 for any other position. The result goes through c_str() because decoding shortens
// the text but not the string's own length.
std::string decode_percent(const char* text, bool strict, int& outcome) {
    std::string buffer = text;
    char* result = decode_percent_escapes(buffer.data(), strict);
    outcome = !result ? 0 : result == buffer.data() ? 1 : 2;
    return buffer.c_str();
}

TEST(PercentEscapes, QueryAndStrictModes) {
    int outcome;
    // Without strict mode "+" becomes a blank and a malformed escape stays as it is. Strict mode
    // keeps "+" and answers a malformed escape with null.
    EXPECT_EQ(decode_percent("a+b%zz%41%6a", false, outcome), "a b%zzAj");
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(decode_percent("trailing%4", false, outcome), "trailing%4");
    EXPECT_EQ(decode_percent("a+b%20c", true, outcome), "a+b c");
    EXPECT_EQ(outcome, 1);
    decode_percent("a%zz", true, outcome);
    EXPECT_EQ(outcome, 0);
    // An escape that decodes to a slash or a NUL is well formed, yet strict mode marks it with a
    // different pointer so that the caller can tell it apart.
    decode_percent("a%2Fb", true, outcome);
    EXPECT_EQ(outcome, 2);
    decode_percent("a%00b", true, outcome);
    EXPECT_EQ(outcome, 2);
}

// An escape never decodes to more bytes than it was written with, so the input length plus one is
// enough. Using the end pointer keeps decoded NUL bytes in the result.
std::string decode_escapes(const char* text) {
    std::vector<char> buffer(std::strlen(text) + 1);
    char* end = copy_decoding_escapes(buffer.data(), text);
    return std::string(buffer.data(), end);
}

TEST(BackslashEscapes, Forms) {
    struct row {
        const char* text;
        const char* decoded;
    };
    // Octal takes up to three digits while the value fits a byte: \400 would be 256, so only \40,
    // a blank, is used and "0" remains. \1234 stops after three digits, giving "S" and "4".
    const row rows[] = {
        {"\\q", "\\q"},
        {"\\x41\\x4a2", "AJ2"},
        {"\\x", "\\x"},
        {"\\xg", "\\xg"},
        {"\\400", " 0"},
        {"\\101", "A"},
        {"\\1234", "S4"},
        {"\\a\\b\\e\\f", "\a\b\x1b\f"},
        {"\\n\\r\\t\\v\\\\", "\n\r\t\v\\"},
        {"end\\", "end\\"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(decode_escapes(r.text),
                  std::string(r.decoded, r.decoded + std::strlen(r.decoded)))
            << r.text;
    // An octal NUL is a byte of its own.
    EXPECT_EQ(decode_escapes("a\\0b"), std::string("a\0b", 3));
    // The cursor starts after the backslash and stops at the first character that is not part of
    // the escape.
    const char* cursor = "7x";
    EXPECT_EQ(decode_backslash_escape(cursor), 7);
    EXPECT_STREQ(cursor, "x");
}

std::string to_base64(std::string_view bytes, const char* table = BASE64_STANDARD_TABLE) {
    // Four characters for every started group of three bytes, plus the NUL: four bytes need 4 * 2
    // + 1 = 9.
    std::vector<char> out(4 * ((bytes.size() + 2) / 3) + 1);
    bytes_to_base64_with_table(
        out.data(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, table);
    return out.data();
}

// The vectors of RFC 4648.
TEST(Base64, EncodesTheStandardVectors) {
    EXPECT_EQ(to_base64(""), "");
    EXPECT_EQ(to_base64("f"), "Zg==");
    EXPECT_EQ(to_base64("fo"), "Zm8=");
    EXPECT_EQ(to_base64("foo"), "Zm9v");
    EXPECT_EQ(to_base64("foob"), "Zm9vYg==");
    EXPECT_EQ(to_base64("fooba"), "Zm9vYmE=");
    EXPECT_EQ(to_base64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(to_base64("\xff\xfe\xfd"), "//79");
    // The 65th character of a table is the padding, here "~" instead of "=".
    EXPECT_EQ(to_base64("ab", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_~"),
              "om8~");
}

TEST(Base64, DecodesTextAndReportsTheUnfinishedGroup) {
    char bytes[32];
    char* cursor = bytes;
    // The newline and "!" are skipped, and decoding goes on after the padding of the first text.
    const char* text = "Zm9v\nYmE=Zg==!";
    const char* rest = base64_text_to_bytes(cursor, text);
    EXPECT_EQ(std::string(bytes, cursor), "foobaf");
    EXPECT_EQ(rest, text + std::strlen(text));

    cursor = bytes;
    const char* partial = "Zm9vYm";
    rest = base64_text_to_bytes(cursor, partial);
    EXPECT_EQ(std::string(bytes, cursor), "foo");
    // The returned pointer marks the start of the unfinished group, so a caller can put more input
    // behind it.
    EXPECT_STREQ(rest, "Ym");

    cursor = bytes;
    base64_text_to_bytes(cursor, "Z=Zm8=");
    EXPECT_EQ(std::string(bytes, cursor), "fo");
}

std::string decode_stream(const std::string& input, unsigned flags) {
    std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    base64_stream_to_bytes(in, out, flags);
    std::fclose(in);
    std::fclose(out);
    std::string result(data, size);
    std::free(data);
    return result;
}

TEST(Base64, DecodesStreams) {
    // 100 digits are 25 groups, hence 75 bytes, all zero because "A" is the digit 0.
    const std::string long_line(100, 'A');
    EXPECT_EQ(decode_stream(long_line + "\n", BASE64_END_OF_INPUT), std::string(75, '\0'));
    EXPECT_EQ(decode_stream("Zm9v\nYmFy\n", BASE64_END_OF_INPUT), "foobar");
    EXPECT_EQ(decode_stream("Zm9v\n====\nYmFy\n", BASE64_END_OF_INPUT | BASE64_STOP_AT_EQUALS_LINE),
              "foo");
    // A plain character in the flag word ends the data where it appears, here at the boundary
    // line.
    EXPECT_EQ(decode_stream("Zm9vYmFy\n--boundary\n", '-'), "foobar");
    // A group split across lines is carried over.
    EXPECT_EQ(decode_stream("Zm9vY\nmFy\n", BASE64_END_OF_INPUT), "foobar");
    // Only the digits of an unfinished group are carried, however much
    // skipped text lies between them.
    EXPECT_EQ(decode_stream("Zm9vY" + std::string(1000, '*') + "mFy\n", BASE64_END_OF_INPUT),
              "foobar");
}

TEST(Base64DeathTest, TruncatedStreamIsFatal) {
    EXPECT_EXIT(decode_stream("Zm9vYW", BASE64_END_OF_INPUT), ::testing::ExitedWithCode(1),
                "truncated base64 input");
}

TEST(Hex, PairsAndSeparators) {
    std::uint8_t bytes[4];
    // A colon may end a byte after one digit, so "B" alone is 0x0B, while "ff10" needs no
    // separator.
    std::uint8_t* end = hex_to_bytes(bytes, "0a:B:ff10", sizeof bytes);
    ASSERT_EQ(end, bytes + 4);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0x0B);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(bytes[3], 0x10);
    EXPECT_EQ(hex_to_bytes(bytes, "0g", sizeof bytes), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // The last argument is the room in bytes. A fifth byte gives null with ERANGE, which tells
    // excess input from the malformed digits above, reported as EINVAL.
    EXPECT_EQ(hex_to_bytes(bytes, "0102030405", sizeof bytes), nullptr);
    EXPECT_EQ(errno, ERANGE);
}

} // namespace
