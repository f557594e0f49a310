// The member-name sanitiser and the covering rule of the name patterns.

#include "archive/archive_reader.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "archive/member_filters.h"

namespace {

TEST(strip_unsafe_prefix, keeps_only_what_stays_below) {
    const struct {
        const char* name;
        const char* safe;
    } rows[] = {
        {"plain/name", "plain/name"},
        {"/etc/passwd", "etc/passwd"},
        {"///x", "x"},
        {"../../x", "x"},
        {"a/../../b", "b"},
        {"..//x", "x"},
        {"/../x", "x"},
        {"a/b/../c/../d", "d"},
        {"..", ""},
        {"./..", ""},
        {"a/..", ""},
        {"a/../..", ""},
        {"...", "..."},
        {"a..b/c", "a..b/c"},
        {".", "."},
    };
    for (const auto& row : rows)
        EXPECT_EQ(strip_unsafe_prefix(row.name), row.safe) << row.name;
}

TEST(name_pattern_list, covers_whole_components) {
    name_pattern_list patterns;
    patterns.add("usr/bin");
    patterns.add("etc");
    patterns.add("*.txt");
    patterns.add("lib/*/x");
    EXPECT_EQ(patterns.find_covering("usr/bin"), 0u);
    EXPECT_EQ(patterns.find_covering("usr/bin/ls"), 0u);
    EXPECT_EQ(patterns.find_covering("usr/binx"), name_pattern_list::NONE);
    EXPECT_EQ(patterns.find_covering("etc/passwd"), 1u);
    EXPECT_EQ(patterns.find_covering("./etc/passwd"), name_pattern_list::NONE);
    EXPECT_EQ(patterns.find_covering("notes.txt"), 2u);
    EXPECT_EQ(patterns.find_covering("doc/notes.txt"), name_pattern_list::NONE);
    EXPECT_EQ(patterns.find_covering("lib/a/x/y"), 3u);
    EXPECT_EQ(patterns.find_whole("etc"), 1u);
    EXPECT_EQ(patterns.find_whole("etc/passwd"), name_pattern_list::NONE);
}

TEST(name_pattern_list, marks_every_covering_pattern) {
    name_pattern_list patterns;
    patterns.add("dir");
    patterns.add("dir/a");
    patterns.add("d*");
    patterns.add("dir");
    patterns.add("other");
    std::vector<bool> found(patterns.size());
    EXPECT_TRUE(patterns.mark_covering("dir/a/b", found));
    EXPECT_EQ(found, (std::vector<bool>{true, true, true, true, false}));
}

} // namespace
