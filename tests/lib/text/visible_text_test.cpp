#include "lib/text/visible_text.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string visible(unsigned char c, unsigned flags) {
    char buffer[VISIBLE_CHAR_TEXT_SIZE];
    return visible_char_text(c, buffer, flags);
}

TEST(VisibleText, CharTextForms) {
    EXPECT_EQ(visible('a', 0), "a");
    EXPECT_EQ(visible('\t', 0), "\t");
    EXPECT_EQ(visible('\t', VISIBLE_SHOW_TABS), "^I");
    EXPECT_EQ(visible('\n', 0), "\n");
    EXPECT_EQ(visible('\n', VISIBLE_SHOW_ENDS), "$\n");
    EXPECT_EQ(visible(1, 0), "^A");
    EXPECT_EQ(visible(0x7F, 0), "^?");
    EXPECT_EQ(visible(0x80, 0), "M-^@");
    EXPECT_EQ(visible(0x89, 0), "M-^I");
    EXPECT_EQ(visible(0xC1, 0), "M-A");
    EXPECT_EQ(visible(0xFF, 0), "M-^?");
}

template <typename Writer>
std::string captured(Writer write) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    write(out);
    std::fclose(out);
    std::string result(data, size);
    std::free(data);
    return result;
}

TEST(VisibleText, PutVisibleChar) {
    const auto shown = [](int value) {
        return captured([value](std::FILE* out) { put_visible_char(value, out); });
    };
    EXPECT_EQ(shown('x'), "x");
    EXPECT_EQ(shown(3), "^C");
    EXPECT_EQ(shown(0x7F), "^?");
    EXPECT_EQ(shown(0xC1 + VISIBLE_META), "M-A");
    EXPECT_EQ(shown(0x81 + VISIBLE_META), "M-^A");
    EXPECT_EQ(shown(static_cast<signed char>(0xFF)), "M-^?");
    EXPECT_EQ(shown(155), "^{");
    EXPECT_EQ(shown(0xE9), "\xE9");
}

TEST(VisibleText, PrintableCopyOnlyCopiesWhenNeeded) {
    text_width_stats stats{};
    const char* plain = "plain text";
    EXPECT_EQ(printable_copy_with_width(&stats, plain), plain);
    EXPECT_EQ(stats.bytes, 10);
    EXPECT_EQ(stats.columns, 10);
    EXPECT_STREQ(printable_copy_with_width(&stats, "t\xC3\xA9\x01"), "t\xC3\xA9?");
    EXPECT_EQ(stats.bytes, 4);
    EXPECT_EQ(stats.columns, 3);
    EXPECT_STREQ(printable_copy("a\tb"), "a?b");
}

TEST(VisibleText, SetFlagNames) {
    constexpr unsigned masks[] = {1, 2, 12};
    constexpr char names[] = "one\0two\0pair\0";
    unsigned left = 0;
    EXPECT_EQ(captured([&](std::FILE* out) {
                  std::FILE* saved = stdout;
                  stdout = out;
                  left = print_set_flag_names(masks, names, 1 | 8 | 16, ",");
                  stdout = saved;
              }),
              "one,pair");
    EXPECT_EQ(left, 16u);
    EXPECT_EQ(captured([&](std::FILE* out) {
                  std::FILE* saved = stdout;
                  stdout = out;
                  left = print_set_flag_names(masks, names, 3, nullptr);
                  stdout = saved;
              }),
              "onetwo");
    EXPECT_EQ(left, 0u);
}

} // namespace
