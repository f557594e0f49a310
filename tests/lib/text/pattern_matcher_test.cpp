/*
 * Checks that the shortcuts of pattern_matcher do not change what a pattern matches. The literal
 * that required_regex_literal extracts is tested by itself, and then match is compared with a
 * plain regexec over a grid of patterns and texts. The remaining tests cover byte offsets,
 * candidate search in a block of lines, groups found from a starting offset, and the exit on a bad
 * pattern.
 */
#include "lib/text/pattern_matcher.h"

#include <gtest/gtest.h>
#include <regex.h>
#include <string>

namespace {

struct literal_row {
    const char* pattern;
    bool extended;
    const char* literal;
};

// The result is the longest run of characters that a match must contain, and the first one on a
// tie, as with a and c in ab*c. A repeat operator removes the character before it from the run:
// abc* leaves ab. Alternation at the top level leaves nothing, but inside a group it costs just
// the group.
TEST(PatternMatcher, RequiredLiteralOfRegularExpressions) {
    static constexpr literal_row ROWS[] = {
        {"hello", false, "hello"},
        {"ab*c", false, "a"}, // b is optional, so a and c are apart
        {"abc*", false, "ab"},
        {"x[abc]yyy", false, "yyy"},
        {"[]x]zz", false, "zz"}, // ']' first in the bracket
        {"a.bcd", false, "bcd"},
        {"\\.conf", false, ".conf"},
        {"^start$", false, "start"},
        {"a\\{2\\}bb", false, "bb"},  // the interval text is no literal
        {"\\(abc\\)de", false, "de"}, // a group may repeat or be optional
        {"ab\\|cd", false, ""},       // alternation: nothing is required
        {"a+b?c", false, "a+b?c"},    // plain in basic syntax
        {"foo|bar", false, "foo|bar"},
        {"foo|bar", true, ""},
        {"(a|b)cde", true, "cde"},
        {"word[0-9]+ stone", true, " stone"},
        {"ab+c", true, "a"},
        {"ab{2,3}cd", true, "cd"},
        {"\\w+xyz", true, "xyz"},
        {"", false, ""},
    };
    for (const auto& row : ROWS)
        EXPECT_EQ(required_regex_literal(row.pattern, row.extended), row.literal) << row.pattern;
}

// Whatever the prefilter skips, the result equals a plain regexec.
TEST(PatternMatcher, AgreesWithTheRegexEngine) {
    static constexpr const char* PATTERNS[] = {
        "ab*c",     "x[abc]y", "^foo", "bar$",         "\\(ab\\)*c",
        "a\\{2\\}", "fo\\|ba", "a.c",  "[[:digit:]]9",
    };
    static constexpr const char* EXTENDED[] = {"ab+c", "(fo|ba)r", "o{2}", "^(a|b)+$", "x?yz"};
    static constexpr const char* TEXTS[] = {
        "",    "ac",  "abbc", "xay", "foo",  "a foo", "bar", "barn", "ababc", "c",   "aa",  "fo",
        "abc", "a-c", "19",   "x9",  "foor", "bar",   "oo",  "abab", "yz",    "xyz", "ABC",
    };
    // ASSERT_EQ returns from the lambda alone, so a pattern that fails to compile does not stop
    // the others. REG_NOSUB is enough because the comparison needs no offsets.
    auto check = [](const char* pattern, int flags) {
        regex_t plain;
        ASSERT_EQ(regcomp(&plain, pattern, flags | REG_NOSUB), 0);
        const pattern_matcher matcher(pattern,
                                      flags & REG_EXTENDED ? unsigned{PATTERN_EXTENDED} : 0u);
        for (const char* text : TEXTS) {
            EXPECT_EQ(matcher.match(text).has_value(), regexec(&plain, text, 0, nullptr, 0) == 0)
                << pattern << " on " << text;
        }
        regfree(&plain);
    };
    for (const char* pattern : PATTERNS)
        check(pattern, 0);
    for (const char* pattern : EXTENDED)
        check(pattern, REG_EXTENDED);
}

TEST(PatternMatcher, OffsetsLineStartAndNulBytes) {
    const pattern_matcher regex("b+", PATTERN_EXTENDED);
    // The explicit length keeps the bytes after the first NUL. The match is found at bytes 2 to 5,
    // end exclusive, and a view of the first two bytes must not see the b that follows it in
    // memory.
    const std::string text("a\0bbb\0c", 7);
    const auto span = regex.match(text);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->start, 2u);
    EXPECT_EQ(span->end, 5u);
    EXPECT_FALSE(regex.match(std::string_view(text).substr(0, 2)));

    const pattern_matcher anchored("^x", 0);
    EXPECT_TRUE(anchored.match("xy"));
    EXPECT_FALSE(anchored.match("xy", MATCH_NOT_LINE_START));
}

TEST(PatternMatcher, FixedStringsAndCase) {
    const pattern_matcher fixed("a.c", PATTERN_FIXED);
    EXPECT_FALSE(fixed.match("abc"));
    const auto span = fixed.match("xxa.c");
    ASSERT_TRUE(span);
    EXPECT_EQ(span->start, 2u);

    const pattern_matcher folded("HeLLo", PATTERN_FIXED | PATTERN_IGNORE_CASE);
    const std::string_view block = "say hello\nHELLO there\nhelp";
    // The result is an offset in the whole block, and the block's size means no candidate.
    // Searching from 5 passes the first hello and finds HELLO at 10.
    EXPECT_EQ(folded.find_candidate(block, 0), 4u);
    EXPECT_EQ(folded.find_candidate(block, 5), 10u);
    EXPECT_EQ(folded.find_candidate(block, 11), block.size());
    const pattern_matcher regex_folded("wor[l]d", PATTERN_IGNORE_CASE);
    EXPECT_TRUE(regex_folded.match("a WORLD"));

    const pattern_matcher empty("", PATTERN_FIXED);
    EXPECT_TRUE(empty.match(""));
    EXPECT_EQ(empty.find_candidate("abc", 1), 1u);
}

// Searching on from an offset: plain patterns (found without the engine) and
// regular expressions give the same groups, and the byte before the offset
// is context, so an anchor does not match there.
TEST(PatternMatcher, GroupsFromAnOffset) {
    regmatch_t groups[3];
    const pattern_matcher plain("ab", 0);
    // Offsets count from the start of the text, not from the search offset: from 2, the next ab is
    // at 3. Unused groups are set to -1.
    ASSERT_TRUE(plain.match_groups("xabab", 2, groups));
    EXPECT_EQ(groups[0].rm_so, 3);
    EXPECT_EQ(groups[0].rm_eo, 5);
    EXPECT_EQ(groups[1].rm_so, -1);
    EXPECT_FALSE(plain.match_groups("xabab", 4, groups));

    const pattern_matcher folded("AB", PATTERN_IGNORE_CASE);
    ASSERT_TRUE(folded.match_groups("xxaB", 1, groups));
    EXPECT_EQ(groups[0].rm_so, 2);

    const pattern_matcher grouped("\\(a\\)\\(b*\\)", 0);
    ASSERT_TRUE(grouped.match_groups("cabbab", 1, groups));
    EXPECT_EQ(groups[0].rm_so, 1);
    EXPECT_EQ(groups[0].rm_eo, 4);
    EXPECT_EQ(groups[2].rm_so, 2);
    EXPECT_EQ(groups[2].rm_eo, 4);

    const pattern_matcher anchored("^a", 0);
    EXPECT_TRUE(anchored.match_groups("aa", 0, groups));
    EXPECT_FALSE(anchored.match_groups("aa", 1, groups, MATCH_NOT_LINE_START));
    const pattern_matcher word("\\<b", 0);
    // The a before the offset is a word character, so no word starts at 1; in "a b" one starts at
    // 2.
    EXPECT_FALSE(word.match_groups("ab", 1, groups, MATCH_NOT_LINE_START));
    EXPECT_TRUE(word.match_groups("a b", 1, groups, MATCH_NOT_LINE_START));
}

TEST(PatternMatcher, BadPatternIsFatal) {
    EXPECT_EXIT(pattern_matcher("a(", PATTERN_EXTENDED), ::testing::ExitedWithCode(1),
                "bad regex 'a\\(': ");
}

} // namespace
