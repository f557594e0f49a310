/*
 * Exercises the string helpers on short literals, mostly at their edges: empty text, no match, and
 * a buffer too small. Searches return pointers into their argument, so results are compared with
 * an offset from the same pointer. The in-place helpers need writable arrays, which is why those
 * tests declare char arrays instead of literals.
 */
#include "lib/text/strings.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(Strings, PrefixSuffixAndLastChar) {
    const char* text = "abcd";
    EXPECT_EQ(match_prefix(text, "ab"), text + 2);
    EXPECT_EQ(match_prefix(text, "abcde"), nullptr);
    EXPECT_EQ(match_suffix("abc", "abcd"), nullptr);
    EXPECT_EQ(match_suffix(text, ""), text + 4);
    EXPECT_EQ(match_suffix(text, "cd"), text + 2);
    EXPECT_EQ(ends_with_char(text, 'd'), text + 3);
    EXPECT_EQ(ends_with_char(text, 'c'), nullptr);
    EXPECT_EQ(ends_with_char("", 'c'), nullptr);
    EXPECT_EQ(ends_with_char(nullptr, 'c'), nullptr);
    EXPECT_STREQ(strip_dev_prefix("/dev/sda1"), "sda1");
    EXPECT_STREQ(strip_dev_prefix("/devx/sda1"), "/devx/sda1");
}

TEST(Strings, BlanksTrimmingAndIdentifiers) {
    EXPECT_STREQ(skip_blanks(" \t\v\r\nx y"), "x y");
    EXPECT_STREQ(skip_to_blank("ab\fc"), "\fc");
    EXPECT_STREQ(skip_to_blank("abc"), "");

    char text[] = " \t  two words \r\n";
    char* end = trim_whitespace_in_place(text);
    EXPECT_STREQ(text, "two words");
    EXPECT_EQ(end, text + std::strlen("two words"));
    char blanks[] = " \t ";
    EXPECT_EQ(trim_whitespace_in_place(blanks), blanks);
    EXPECT_STREQ(blanks, "");

    char upper[] = "MiXeD-09";
    EXPECT_STREQ(lowercase_in_place(upper), "mixed-09");

    std::string line = "x\n\n";
    drop_trailing_newline(line);
    EXPECT_EQ(line, "x\n");

    const char* name = "_a9b=1";
    EXPECT_EQ(end_of_identifier(name), name + 4);
    const char* digit = "9ab";
    EXPECT_EQ(end_of_identifier(digit), digit);
}

TEST(Strings, SubstringsCountReplaceAndFindLast) {
    EXPECT_EQ(count_substring("ababab", "abab"), 1u);
    // Counting does not overlap, so aaaa holds aa twice. An empty needle is counted at each
    // position including the end, 3 + 1 = 4.
    EXPECT_EQ(count_substring("aaaa", "aa"), 2u);
    EXPECT_EQ(count_substring("abc", ""), 4u);
    const char* text = "ababab";
    // The last match may overlap an earlier one: abab is found at 2, though counting saw it once.
    EXPECT_EQ(find_last_substring(text, "abab"), text + 2);
    EXPECT_EQ(find_last_substring(text, "x"), nullptr);
    EXPECT_EQ(find_last_substring(text, ""), text + 6);
    EXPECT_EQ(replace_all_substrings("a.b..c", count_substring("a.b..c", "."), ".", "::"),
              "a::b::::c");
    EXPECT_EQ(replace_all_substrings("aaa", 1, "aa", "b"), "ba");
}

TEST(Strings, BoundedAndOverlappingCopies) {
    // Size 0 must leave the buffer untouched, and size 4 keeps three characters and the NUL.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    copy_string_bounded(buffer, "abcdef", 0);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_STREQ(copy_string_bounded(buffer, "abcdef", sizeof buffer), "abc");
    char shared[] = "..payload";
    copy_string_overlapping(shared, shared + 2);
    EXPECT_STREQ(shared, "payload");
}

// The written NUL after lock and the literal's own one form an empty entry that ends the list.
constexpr char COMMANDS[] = "list\0load\0lock\0";

TEST(PackedList, IndexByNameAndPrefix) {
    EXPECT_EQ(packed_list_index(COMMANDS, "load"), 1);
    EXPECT_EQ(packed_list_index(COMMANDS, "lo"), -1);
    // Both load and lock begin with lo, so the prefix is ambiguous and gives -1, the same as no
    // match.
    EXPECT_EQ(packed_list_index_by_prefix(COMMANDS, "lo"), -1);
    EXPECT_EQ(packed_list_index_by_prefix(COMMANDS, "li"), 0);
    EXPECT_EQ(packed_list_index_by_prefix(COMMANDS, "load"), 1);
    EXPECT_EQ(packed_list_index_by_prefix(COMMANDS, ""), -1);
    EXPECT_EQ(packed_list_index_by_prefix(COMMANDS, "x"), -1);
    // The second prefix match ends the search before the exact entry.
    EXPECT_EQ(packed_list_index_by_prefix("abc\0abd\0ab\0", "ab"), -1);
    EXPECT_STREQ(packed_list_item(COMMANDS, 2), "lock");
}

TEST(Strings, RingKeepsFourTexts) {
    const char* first = keep_in_string_ring("first");
    const char* kept[3];
    for (int i = 0; i < 3; ++i)
        kept[i] = keep_in_string_ring("text " + std::to_string(i));
    EXPECT_STREQ(first, "first");
    EXPECT_STREQ(kept[0], "text 0");
    EXPECT_STREQ(kept[2], "text 2");
    // The fifth text takes the first text's slot; the others stay.
    keep_in_string_ring("fifth");
    EXPECT_STREQ(kept[0], "text 0");
    EXPECT_STREQ(kept[2], "text 2");
}

TEST(Strings, SortingCountingAndGrowing) {
    const char* names[] = {"pear", "apple", "fig"};
    sort_string_array(names);
    EXPECT_STREQ(names[0], "apple");
    EXPECT_STREQ(names[2], "pear");

    const char* argv[] = {"a", "b", nullptr};
    EXPECT_EQ(count_pointer_array(argv), 2u);

    std::vector<int> array;
    // A shift of 2 means blocks of 4, with one spare element at the end: index 0 needs 4 + 1 = 5,
    // index 3 still fits, and index 4 needs 8 + 1 = 9. Old elements are kept and new ones are
    // zero.
    grow_array_in_blocks(array, 2, 0);
    EXPECT_EQ(array.size(), 5u);
    array[0] = 7;
    grow_array_in_blocks(array, 2, 3);
    EXPECT_EQ(array.size(), 5u);
    grow_array_in_blocks(array, 2, 4);
    ASSERT_EQ(array.size(), 9u);
    EXPECT_EQ(array[0], 7);
    EXPECT_EQ(array[8], 0);

    char secret[] = "hunter2";
    wipe_string(secret);
    // Eight bytes cover the seven characters and the NUL.
    EXPECT_EQ(std::memcmp(secret, "\0\0\0\0\0\0\0", 8), 0);
}

} // namespace
