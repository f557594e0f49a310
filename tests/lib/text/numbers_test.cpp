// Checked number parsing and number formatting.

#include "lib/text/numbers.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(CheckedParsers, AcceptValidTexts) {
    EXPECT_EQ(text_to_u32_or_die("4294967295"), 4294967295u);
    EXPECT_EQ(text_to_u64_or_die("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(text_to_i32_or_die("-2147483648"), INT32_MIN);
    EXPECT_EQ(text_to_i32_or_die("+7"), 7);
    EXPECT_EQ(text_to_u64_or_die("2k", 0, UINT64_MAX, block_kilo_mega_suffixes), 2048u);
    EXPECT_EQ(text_to_u64_or_die("3b", 0, UINT64_MAX, block_kilo_mega_suffixes), 1536u);
    EXPECT_EQ(
        text_to_u64_or_die("2kB", 0, UINT64_MAX, block_count_suffixes + BLOCK_COUNT_DECIMAL_ROWS),
        2000u);
    EXPECT_EQ(text_to_u32_or_die("3GiB", 0, UINT32_MAX, binary_and_decimal_size_suffixes),
              3u * 1073741824u);
    EXPECT_EQ(text_to_u64_or_die("2h", 0, UINT64_MAX, duration_suffix_table), 7200u);
    EXPECT_EQ(text_to_u64_or_die("ff", 0, UINT64_MAX, nullptr, 16), 255u);
    // Base 0 takes the base from the prefix, so 010 is octal 8. The range includes its upper
    // bound, and a decimal reading of 10 would be rejected.
    EXPECT_EQ(text_to_u64_or_die("0x10", 0, UINT64_MAX, nullptr, 0), 16u);
    EXPECT_EQ(text_to_u32_or_die("010", 0, 8, nullptr, 0), 8u);
    EXPECT_EQ(text_to_nonnegative_int_or_die("2147483647"), 2147483647);
}

// A successful parse leaves errno alone, so it is first set to an unrelated value. The _checked
// parsers differ: they set it to 0 on success.
TEST(CheckedParsers, LeaveErrnoAsItWas) {
    errno = EBADF;
    EXPECT_EQ(text_to_u32_or_die("12"), 12u);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(text_to_i32_or_die("-12"), -12);
    EXPECT_EQ(errno, EBADF);
}

struct rejected_text {
    const char* what;
    std::function<void()> parse;
    // A regular expression, so a literal plus sign or dot in the message has to be escaped.
    const char* message;
};

// Each parse ends the process with status 1 and exactly this message.
TEST(CheckedParsersDeathTest, RejectWithTheFixedMessages) {
    // A number too large for the type is invalid, as 4294967296 is, while one that parses but
    // misses the range is reported with that range: 5G is 5 * 1073741824 = 5368709120, above
    // 4294967295. With default limits the signed parser drops one minus and checks the magnitude,
    // so -2147483649 is reported as 2147483649, and --5 leaves the invalid text -5.
    const rejected_text cases[] = {
        {"u32 overflow is invalid", [] { text_to_u32_or_die("4294967296"); },
         "invalid number '4294967296'"},
        {"leading blank", [] { text_to_u32_or_die(" 5"); }, "invalid number ' 5'"},
        {"leading plus, unsigned", [] { text_to_u32_or_die("+5"); }, "invalid number '\\+5'"},
        {"minus, unsigned", [] { text_to_u64_or_die("-5"); }, "invalid number '-5'"},
        {"empty", [] { text_to_u64_or_die(""); }, "invalid number ''"},
        {"trailing garbage", [] { text_to_u32_or_die("5x"); }, "invalid number '5x'"},
        {"u64 overflow", [] { text_to_u64_or_die("18446744073709551616"); },
         "invalid number '18446744073709551616'"},
        {"suffix case", [] { text_to_u64_or_die("2K", 0, UINT64_MAX, block_kilo_mega_suffixes); },
         "invalid number '2K'"},
        {"doubled suffix",
         [] { text_to_u64_or_die("2kk", 0, UINT64_MAX, block_kilo_mega_suffixes); },
         "invalid number '2kk'"},
        {"suffix without table", [] { text_to_u64_or_die("2k"); }, "invalid number '2k'"},
        {"suffix overflow",
         [] { text_to_u32_or_die("5G", 0, UINT32_MAX, binary_and_decimal_size_suffixes); },
         "number 5G is not in 0\\.\\.4294967295 range"},
        {"below the signed minimum", [] { text_to_i32_or_die("-2147483649"); },
         "number 2147483649 is not in 0\\.\\.2147483648 range"},
        {"above the signed maximum", [] { text_to_i32_or_die("2147483648"); },
         "number 2147483648 is not in 0\\.\\.2147483647 range"},
        {"doubled minus", [] { text_to_i32_or_die("--5"); }, "invalid number '-5'"},
        {"signed range", [] { text_to_i32_or_die("-5", -3, 3); },
         "number -5 is not in -3\\.\\.3 range"},
        {"unsigned range", [] { text_to_u32_or_die("7", 1, 5); },
         "number 7 is not in 1\\.\\.5 range"},
        {"option integer", [] { text_to_nonnegative_int_or_die("2147483648"); },
         "number 2147483648 is not in 0\\.\\.2147483647 range"},
    };
    for (const rejected_text& c : cases) {
        SCOPED_TRACE(c.what);
        // The parse runs in a child process, so its exit does not end the test run. The anchors
        // rule out further output.
        EXPECT_EXIT(c.parse(), testing::ExitedWithCode(1),
                    std::string("^korvane: ") + c.message + "\n$");
    }
}

// Success sets errno to 0. When a character such as a comma ends the number, the value is still
// returned, with errno EINVAL and end at that character.
TEST(ErrnoParsers, FollowTheRulesForWhatComesAfterTheNumber) {
    char* end = nullptr;
    EXPECT_EQ(text_to_u32_checked("123", &end, 10), 123u);
    EXPECT_EQ(errno, 0);
    EXPECT_STREQ(end, "");

    EXPECT_EQ(text_to_u32_checked("12,13", &end, 10), 12u);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(end, ",13");

    // Outright failures return all bits set with ERANGE. A letter or digit straight after the
    // number is one, so 12a fails where 12,13 gave 12, and 09 fails in base 8. UINT32_MAX is also
    // a legal value, so a caller has to look at errno.
    const struct {
        const char* text;
        int base;
    } all_ones[] = {{"12a", 10}, {"4294967296", 10}, {" 1", 10}, {"+1", 10},
                    {"-1", 10},  {"09", 8},          {"", 10}};
    for (const auto& c : all_ones) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_to_u32_checked(c.text, nullptr, c.base), UINT32_MAX);
        EXPECT_EQ(errno, ERANGE);
    }

    EXPECT_EQ(text_to_u32_checked("0x1f", nullptr, 0), 31u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(text_to_u64_checked("99999999999999999999,", nullptr, 10), UINT64_MAX);
    EXPECT_EQ(errno, ERANGE);
}

// Failure gives -1, which is also a legal value, so errno has to decide. The magnitude 2147483648
// is accepted only behind a minus, since INT32_MAX is one less.
TEST(ErrnoParsers, SignedForms) {
    char* end = nullptr;
    EXPECT_EQ(text_to_i32_checked("-5", &end, 10), -5);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(text_to_i32_checked("-2147483648", nullptr, 10), INT32_MIN);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(text_to_i32_checked("-2147483649", nullptr, 10), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(text_to_i32_checked("2147483648", nullptr, 10), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(text_to_i32_checked("7 8", &end, 10), 7);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(end, " 8");
    EXPECT_EQ(text_to_i32_checked("7z", nullptr, 10), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(text_to_i64_checked("-9223372036854775808", nullptr, 10), INT64_MIN);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(text_to_i64_checked("--1", nullptr, 10), -1);
    EXPECT_EQ(errno, ERANGE);
}

// Builds the string from the end pointer that format returns, so no terminating NUL is needed.
// size must not exceed the 16 bytes of buffer.
std::string formatted(char* (*format)(std::uint32_t, char*, std::size_t), std::uint32_t value,
                      std::size_t size) {
    char buffer[16] = {};
    return std::string(buffer, format(value, buffer, size));
}

std::string formatted_signed(std::int32_t value, std::size_t size) {
    char buffer[16] = {};
    return std::string(buffer, format_signed_into(value, buffer, size));
}

// One byte of size is kept back: size 3 cuts 12345 to 12, and 6 is the least that holds it whole.
// A minus sign uses a place too.
TEST(DecimalWriters, KeepToTheirSize) {
    EXPECT_EQ(formatted(format_unsigned_into, 12345, 3), "12");
    EXPECT_EQ(formatted(format_unsigned_into, 12345, 0), "");
    EXPECT_EQ(formatted(format_unsigned_into, 12345, 6), "12345");
    EXPECT_EQ(formatted(format_unsigned_into, 0, 2), "0");
    EXPECT_EQ(formatted_signed(-42, 10), "-42");
    EXPECT_EQ(formatted_signed(-42, 3), "-4");
    EXPECT_EQ(formatted_signed(INT32_MIN, 12), "-2147483648");
    EXPECT_STREQ(signed_to_static_text(INT32_MIN), "-2147483648");
    EXPECT_STREQ(signed_to_static_text(0), "0");
    EXPECT_STREQ(unsigned_to_static_text(4294967295u), "4294967295");
}

TEST(Hexadecimal, BothDirections) {
    const unsigned char bytes[] = {0x00, 0xab, 0xff, 0x10};
    char text[9] = {};
    EXPECT_EQ(bytes_to_hex_lower(text, bytes, sizeof bytes), text + 8);
    EXPECT_STREQ(text, "00abff10");

    char out[8];
    // A colon can end a byte after one digit, so a and d become 0x0a and 0x0d.
    char* end = hex_to_bytes(out, "a:bc:d", sizeof out);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(std::string(out, end), "\x0a\xbc\x0d");
    end = hex_to_bytes(out, "ABcd", sizeof out);
    EXPECT_EQ(std::string(out, end), "\xab\xcd");
    EXPECT_EQ(errno, 0);

    // When room runs out, the two bytes that fit are kept and end stands behind them. Malformed
    // text gives a null pointer instead, even after a good byte as in abx1.
    end = hex_to_bytes(out, "aabbcc", 2);
    EXPECT_EQ(end, out + 2);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(hex_to_bytes(out, "zz", sizeof out), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hex_to_bytes(out, "abx1", sizeof out), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(HumanSizes, ScaleAndRound) {
    // Unit 0 picks the scale and shows tenths: 2047 / 1024 = 1.999 becomes 2.0K. A block_size of 0
    // takes size as bytes and drops the tenths. A nonzero unit gives a bare rounded count, so 1536
    // / 1024 = 1.5 prints 2 and 1535 prints 1.
    const struct {
        std::uint64_t size, block_size, unit;
        const char* text;
    } cases[] = {
        {0, 1, 0, "0"},       {1023, 1, 0, "1023"},    {1536, 1, 0, "1.5K"},
        {1536, 0, 0, "2K"},   {1023, 0, 0, "1023"},    {2047, 1, 0, "2.0K"},
        {1, 1024, 0, "1.0K"}, {1536, 1, 1024, "2"},    {1535, 1, 1024, "1"},
        {3, 1024, 1024, "3"}, {1572864, 1, 0, "1.5M"}, {5ULL << 40, 1, 0, "5.0T"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_size_human(c.size, c.block_size, c.unit), c.text);
    }
}

TEST(ScaledColumns, FitTheirWidth) {
    const char* letters = " kmgtpezy";
    // Scaled values are cut, not rounded: 100000 / 1024 = 97.65 shows as 97.6k. 1048576000 is
    // exactly 1000m, which fills five columns; in four it moves up a unit, and 1000 / 1024 = 0.97
    // shows as 0.9g.
    const struct {
        std::uint64_t value;
        const char* five;
        const char* four;
    } cases[] = {
        {0, "    0", "   0"},         {9999, " 9999", "9999"},       {10000, "10000", "9.7k"},
        {99999, "99999", " 97k"},     {100000, "97.6k", " 97k"},     {123456, " 120k", "120k"},
        {102400000, "97.6m", " 97m"}, {1048576000, "1000m", "0.9g"}, {UINT64_MAX, "15.9e", " 15e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        char buffer[8] = {};
        EXPECT_EQ(format_number_5_columns(c.value, buffer, letters), buffer + 5);
        EXPECT_STREQ(buffer, c.five);
        char narrow[8] = {};
        EXPECT_EQ(format_number_4_columns(c.value, narrow, letters), narrow + 4);
        EXPECT_STREQ(narrow, c.four);
    }
}

TEST(SquareRoot, IsTheFloor) {
    // UINT64_MAX is one below 4294967296 squared, so its root is 4294967295. As a double it would
    // round up to 2^64, whose root does not fit 32 bits.
    const std::uint64_t values[] = {
        0, 1, 2, 3, 4, 15, 16, 17, 1000000000000000000ULL, UINT64_MAX, (1ULL << 62) - 1};
    const std::uint32_t roots[] = {0, 1, 1, 1, 2, 3, 4, 4, 1000000000, 4294967295u, 2147483647};
    for (std::size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(integer_square_root(values[i]), roots[i]) << values[i];
}

} // namespace
