// The packed usage texts and embedded scripts, and the usage screen's frame.

#include "core/usage.h"

#include <gtest/gtest.h>

#include "core/applet_tables.h"
#include "core/dispatch.h"

namespace {

const std::string BANNER_LINE = std::string(KORVANE_BANNER) + " multi-call binary.\n";

TEST(usage_texts, every_applet_has_its_text_and_they_fill_the_block) {
    std::size_t unpacked = 0;
    for (int applet = 0; applet < APPLET_COUNT; ++applet) {
        const std::optional<std::string> text = applet_usage_text(applet_name_of(applet));
        ASSERT_TRUE(text) << applet_name_of(applet);
        unpacked += text->size() + 1;
    }
    EXPECT_EQ(unpacked, static_cast<std::size_t>(UNPACKED_USAGE_SIZE));
    EXPECT_EQ(applet_usage_text("true"), "\n\nReturn an exit code of TRUE (0)\n");
    EXPECT_FALSE(applet_usage_text("nosuch"));
}

TEST(usage_texts, the_screen_frames_the_text) {
    const struct {
        const char* text;
        const char* after_banner;
    } rows[] = {
        {"[-a] FILE\n\nDo it", "\nUsage: x [-a] FILE\n\nDo it\n"},
        {"\n\nExplain", "\nUsage: x\n\nExplain\n"},
        {"", "\nUsage: x\n"},
        {"\x01", "\nNo help available\n"},
        {"\x01 ignored", "\nNo help available\n"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(format_usage_screen("x", row.text), BANNER_LINE + row.after_banner) << row.text;
}

TEST(embedded_scripts, are_found_by_name_and_unpacked) {
    EXPECT_EQ(find_script_index("mim"), 0);
    EXPECT_EQ(find_script_index("nologin"), 1);
    EXPECT_EQ(find_script_index("cat"), -1);
    EXPECT_EQ(find_script_index("mi"), -1);
    EXPECT_EQ(script_text_by_index(1),
              "cat /etc/nologin.txt 2>/dev/null || echo This account is not available\n"
              "sleep 5\n"
              "exit 1\n");
    const std::optional<std::string> mim = script_text_by_index(0);
    ASSERT_TRUE(mim);
    EXPECT_EQ(mim->rfind("#!/bin/sh\n", 0), 0u);
    EXPECT_FALSE(script_text_by_index(2));
    EXPECT_FALSE(script_text_by_index(-1));
}

} // namespace
