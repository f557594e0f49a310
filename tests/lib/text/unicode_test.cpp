/*
 * Tests the path from UTF-8 bytes to code points, on to column widths, and finally to text fit for
 * display. A table of encodings is run in both directions, and a second one fixes how many bytes a
 * failed decode consumes. The width tests use values on both sides of class borders. The printable
 * copy rests on both: a character that fails to decode or does not take exactly one column becomes
 * a question mark.
 */
#include "lib/text/unicode.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct encoding_case {
    code_point value;
    const char* bytes;
};

// Standard UTF-8 up to 0x10FFFF, then the 5- and 6-byte forms of the original
// definition (values up to 0x7FFFFFFF).
constexpr encoding_case ENCODINGS[] = {
    {0x41, "A"},
    {0x7F, "\x7F"},
    {0x80, "\xC2\x80"},
    {0xE9, "\xC3\xA9"},
    {0x7FF, "\xDF\xBF"},
    {0x800, "\xE0\xA0\x80"},
    {0x4E2D, "\xE4\xB8\xAD"},
    {0xFFFF, "\xEF\xBF\xBF"},
    {0x10000, "\xF0\x90\x80\x80"},
    {0x1F600, "\xF0\x9F\x98\x80"},
    {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
    {0x200000, "\xF8\x88\x80\x80\x80"},
    {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
    {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
    {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
};

TEST(Utf8, EncodesAndDecodesEveryLength) {
    for (const auto& c : ENCODINGS) {
        char buffer[UTF8_MAX_BYTES];
        const int length = utf8_encode_code_point(buffer, c.value);
        // The encoder's length is used because buffer has no room for a NUL after a six-byte form.
        EXPECT_EQ(std::string(buffer, length), c.bytes) << std::hex << c.value;

        code_point decoded = 0;
        const char* next = utf8_decode_code_point(decoded, c.bytes);
        EXPECT_EQ(decoded, c.value);
        EXPECT_EQ(next, c.bytes + length);
    }
}

struct decoding_case {
    const char* what;
    const char* text;
    code_point value;
    int consumed;
};

// A failed sequence consumes the bytes up to the one that broke it, so that byte is decoded next.
// An overlong form is refused when it yields ASCII: C1 81 is 0x41, while E0 82 80 is 0x80 and
// passes.
TEST(Utf8, DecodingRejectsOnlyWhatItMust) {
    const decoding_case cases[] = {
        {"stray continuation byte", "\x80z", INVALID_CODE_POINT, 1},
        {"0xFE cannot lead", "\xFEz", INVALID_CODE_POINT, 1},
        {"0xFF cannot lead", "\xFFz", INVALID_CODE_POINT, 1},
        {"missing continuation is not consumed", "\xC3(", INVALID_CODE_POINT, 1},
        {"second continuation missing", "\xE4\xB8z", INVALID_CODE_POINT, 2},
        {"sequence cut by the NUL", "\xE4\xB8", INVALID_CODE_POINT, 2},
        {"two-byte form of ASCII", "\xC1\x81", INVALID_CODE_POINT, 2},
        {"three-byte form of ASCII", "\xE0\x81\x81", INVALID_CODE_POINT, 3},
        {"overlong three-byte form of 0x80 is accepted", "\xE0\x82\x80", 0x80, 3},
        {"encoded surrogate is accepted", "\xED\xA0\x80", 0xD800, 3},
        {"NUL", "", 0, 1},
    };
    for (const auto& c : cases) {
        // Starts at 1 so that the NUL case shows that 0 was really stored.
        code_point value = 1;
        const char* next = utf8_decode_code_point(value, c.text);
        EXPECT_EQ(value, c.value) << c.what;
        EXPECT_EQ(next - c.text, c.consumed) << c.what;
    }
}

TEST(Utf8, BoundedDecodingTreatsTheEndAsNul) {
    // The literal still holds the third byte behind the view, so reading past the view's end would
    // decode a full character and fail the test.
    const std::string_view cut("\xE4\xB8\xAD", 2);
    std::size_t position = 0;
    EXPECT_EQ(utf8_decode_at(cut, position), INVALID_CODE_POINT);
    EXPECT_EQ(position, 2u);
}

TEST(Utf8, WideStringConversion) {
    code_point out[8] = {};
    EXPECT_EQ(utf8_to_wide_string(out, "a\xC3\xA9\xE4\xB8\xAD", 8), 3);
    EXPECT_EQ(out[0], 0x61u);
    EXPECT_EQ(out[1], 0xE9u);
    EXPECT_EQ(out[2], 0x4E2Du);
    EXPECT_EQ(out[3], 0u);
    // With no destination the characters are just counted, still up to the limit. A bad byte makes
    // the whole conversion -1.
    EXPECT_EQ(utf8_to_wide_string(nullptr, "abc", 2), 2);
    EXPECT_EQ(utf8_to_wide_string(nullptr, "a\x80", 8), -1);

    const code_point values[] = {0x61, 0xE9, 0x4E2D, 0};
    char text[16];
    // The size and the result are in bytes, and the result leaves out the NUL: 1 + 2 + 3 = 6.
    EXPECT_EQ(wide_string_to_utf8(text, values, sizeof text), 6u);
    EXPECT_STREQ(text, "a\xC3\xA9\xE4\xB8\xAD");
    // Room for "a", the two bytes of U+00E9 and the NUL, not for the ideograph.
    EXPECT_EQ(wide_string_to_utf8(text, values, 5), 3u);
    EXPECT_STREQ(text, "a\xC3\xA9");
}

struct width_case {
    code_point value;
    int width;
};

TEST(DisplayWidth, FollowsTheClassesAndRanges) {
    // -1 marks values that are not printable, such as control characters and surrogates. 0x303F is
    // one column wide although values around it, such as 0x2329 and 0x4E2D, take two.
    const width_case cases[] = {
        {0, 0},       {0x1F, -1},    {0x7F, -1},   {0x85, -1},    {'a', 1},      {0xAD, 1},
        {0x300, 0},   {0x36F, 0},    {0x5BF, 0},   {0x483, 0},    {0x200B, 0},   {0xFEFF, 0},
        {0xFFFB, 0},  {0x1100, 2},   {0x115F, 2},  {0x1160, 1},   {0x2329, 2},   {0x4E2D, 2},
        {0x303F, 1},  {0xAC00, 2},   {0xD7A3, 2},  {0xD800, -1},  {0xE000, -1},  {0xFDD0, -1},
        {0xFFFE, -1}, {0x1FFFF, -1}, {0xFF01, 2},  {0xFFE6, 2},   {0x10A01, 0},  {0x1D242, 0},
        {0x10000, 1}, {0x20000, 2},  {0x2FFFD, 2}, {0x30000, -1}, {0xE0001, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(char_display_width(c.value), c.width) << std::hex << c.value;
}

TEST(DisplayWidth, RangeSearchChecksBothEnds) {
    // Both ends belong to a range, so 30 to 30 holds one value and its neighbours 29 and 31 fall
    // outside.
    const code_point_range ranges[] = {{10, 20}, {30, 30}, {40, 50}};
    for (code_point inside : {10u, 15u, 20u, 30u, 40u, 50u})
        EXPECT_TRUE(code_point_in_ranges(inside, ranges)) << inside;
    for (code_point outside : {0u, 9u, 21u, 29u, 31u, 39u, 51u, 0xFFFFFFFFu})
        EXPECT_FALSE(code_point_in_ranges(outside, ranges)) << outside;
}

struct copy_case {
    const char* what;
    const char* text;
    int max_columns;
    bool pad;
    const char* copy;
    int columns;
};

TEST(PrintableCopy, ReplacesWhatIsNotOneColumn) {
    const copy_case cases[] = {
        {"combining acute is not shown", "e\xCC\x81", NO_COLUMN_LIMIT, false, "e?", 2},
        {"wide ideograph", "\xE4\xB8\xAD!", NO_COLUMN_LIMIT, false, "?!", 2},
        {"narrow symbol kept", "\xE3\x80\xBF", NO_COLUMN_LIMIT, false, "\xE3\x80\xBF", 1},
        {"failed sequence keeps the next byte", "\xC3(", NO_COLUMN_LIMIT, false, "?(", 2},
        {"one ? per bad byte", "\x80\x80", NO_COLUMN_LIMIT, false, "??", 2},
        {"control characters", "a\tb\n", NO_COLUMN_LIMIT, false, "a?b?", 4},
        {"overlong form written canonically", "\xE0\x83\xA9", NO_COLUMN_LIMIT, false, "\xC3\xA9",
         1},
        {"padded", "ab", 5, true, "ab   ", 5},
        {"cut", "abcdef", 3, true, "abc", 3},
        {"cut between multibyte characters", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, false,
         "\xC3\xA9\xC3\xA9", 2},
        {"empty", "", NO_COLUMN_LIMIT, false, "", 0},
    };
    for (const auto& c : cases) {
        // Preset to -1 so that a count left unwritten is noticed, even for the empty text.
        text_width_stats stats{-1, -1, -1};
        EXPECT_EQ(printable_copy_limited(&stats, c.text, c.max_columns, c.pad), c.copy) << c.what;
        EXPECT_EQ(stats.columns, c.columns) << c.what;
        // Characters equal columns because what is copied takes one column each; bytes can be
        // more, as two for U+00E9.
        EXPECT_EQ(stats.characters, c.columns) << c.what;
        EXPECT_EQ(stats.bytes, static_cast<int>(std::string(c.copy).size())) << c.what;
    }
    EXPECT_EQ(printable_copy_padded("ab", 5), "ab   ");
    // The statistics are optional, and a NUL inside the view ends the copy.
    EXPECT_EQ(printable_copy_limited(nullptr, std::string_view("a\0b", 3), 9, false), "a");
}

TEST(PrintableCopy, CountsAndWidths) {
    EXPECT_EQ(utf8_char_count("a\xC3\xA9\xE4\xB8\xAD"), 3u);
    // The broken lead byte counts as one character and the parenthesis after it as another, 2 + 1
    // + 1 = 4.
    EXPECT_EQ(utf8_char_count("ab\xC3("), 4u);
    EXPECT_EQ(text_display_width("a\xC3\xA9\xE4\xB8\xAD"), 3);
    // Here a NUL does not end the text and takes one column, although char_display_width gives 0
    // for it.
    EXPECT_EQ(text_display_width(std::string_view("a\0b\0", 4)), 4);
}

} // namespace
