// The configuration-file tokenizer.

#include "lib/text/config_tokenizer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/lib/test_files.h"

namespace {

// A tokenizer over text held by the fixture.
struct tokenizer_over {
    // The string is moved into the member before the stream is opened, because fmemopen reads
    // straight from the buffer it is given. That buffer must stay in place and unchanged while the
    // tokenizer is in use.
    explicit tokenizer_over(std::string contents) : text(std::move(contents)) {
        tokenizer.input = unique_stream(fmemopen(text.data(), text.size(), "r"));
    }
    // The tokens of the next accepted line; empty at the end of input.
    std::vector<std::string> read(std::uint32_t flags, const char* delimiters) {
        // Eight slots bound the maximum a test may ask for in its flag word; a larger maximum
        // needs a larger array. The tokens are copied into strings, so a result does not depend on
        // the tokenizer's own storage.
        char* tokens[8];
        const int count = config_tokenizer_read(&tokenizer, tokens, flags, delimiters);
        std::vector<std::string> result;
        for (int i = 0; i < count; ++i)
            result.emplace_back(tokens[i] ? tokens[i] : "(null)");
        return result;
    }
    // Declared before the tokenizer so that it is destroyed after it: the stream never outlives
    // the bytes it reads.
    std::string text;
    config_tokenizer tokenizer;
};

using tokens = std::vector<std::string>;

// One line with its expected tokens. The first character of delimiters is the comment character
// and the rest are separators; with CONFIG_EXTRA_COMMENT_CHAR the first two are comment
// characters, as in ";#=".
struct split_case {
    const char* what;
    const char* line;
    std::uint32_t flags;
    const char* delimiters;
    tokens expected;
};

TEST(ConfigTokenizer, SplitsUnderTheFlagWord) {
    const char* sample = "  a   b c #x\n";
    // The NUL fills the comment character's place and the blank after it is the separator, so "#a
    // b" gives "#a" and "b".
    static constexpr char NO_COMMENT_CHARACTER[] = "\0 ";
    // The first two rows split the same sample. The normal flags trim the leading blanks, take
    // "a", and give the rest up to "#" as "b c". Collapsing alone turns the leading blanks into an
    // empty token, then takes "a" and "b" and drops "c", because the maximum of 3 is reached. A
    // plain number in the flag word, as in CONFIG_NORMAL | 3, sets a maximum without a minimum.
    const split_case cases[] = {
        {"normal: the last token is the rest up to the comment",
         sample,
         CONFIG_NORMAL | config_token_counts(1, 2),
         "# \t",
         {"a", "b c"}},
        {"collapse alone keeps the leading empty token and ignores the rest",
         sample,
         CONFIG_COLLAPSE_DELIMITERS | config_token_counts(0, 3),
         "# \t",
         {"", "a", "b"}},
        {"adjacent separators give an empty token",
         "a,,b\n",
         config_token_counts(0, 3),
         "#,",
         {"a", "", "b"}},
        {"a token never begins with the comment character",
         "a #b c\n",
         CONFIG_COLLAPSE_DELIMITERS | config_token_counts(0, 3),
         "# ",
         {"a"}},
        {"inside a token the comment character is text",
         "a#b c\n",
         CONFIG_COLLAPSE_DELIMITERS | config_token_counts(0, 3),
         "# ",
         {"a#b", "c"}},
        {"comment anywhere ends the line inside a token",
         "a#b c\n",
         CONFIG_COLLAPSE_DELIMITERS | CONFIG_COMMENT_ANYWHERE | config_token_counts(0, 3),
         "# ",
         {"a"}},
        {"no comment character",
         "#a b\n",
         CONFIG_NORMAL | config_token_counts(1, 2),
         NO_COMMENT_CHARACTER,
         {"#a", "b"}},
        {"rest of line keeps inner separators",
         "key = some value  \n",
         CONFIG_NORMAL | config_token_counts(2, 2),
         "# =",
         {"key", "some value"}},
        {"a line ending in a backslash joins the next",
         "a \\\nb\n",
         CONFIG_NORMAL | config_token_counts(1, 3),
         "# ",
         {"a", "b"}},
        {"a backslash at the end of input is dropped",
         "a b\\",
         CONFIG_NORMAL | 3,
         "# ",
         {"a", "b"}},
        {"extra and indented comment lines are skipped",
         "; one\n  # two\na=1\n",
         CONFIG_EXTRA_COMMENT_CHAR | CONFIG_INDENTED_COMMENTS | CONFIG_REST_IN_LAST_TOKEN |
             config_token_counts(2, 2),
         ";#=",
         {"a", "1"}},
        {"empty and comment lines are skipped",
         "\n#c\n\t\nx\n",
         CONFIG_NORMAL | config_token_counts(1, 1),
         "# \t",
         {"x"}},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.what);
        tokenizer_over input(c.line);
        EXPECT_EQ(input.read(c.flags, c.delimiters), c.expected);
        // The second read must find nothing: text dropped from the first line, or comment lines
        // skipped on the way, must not turn up as a further line.
        EXPECT_EQ(input.read(c.flags, c.delimiters), tokens());
    }
}

TEST(ConfigTokenizer, CountsPhysicalLinesAndKeepsACopy) {
    tokenizer_over input("first \\\n  continued\n  second line\n");
    const std::uint32_t flags = CONFIG_NORMAL | CONFIG_KEEP_LINE_COPY | config_token_counts(1, 1);
    // Joining removes the backslash and the newline but keeps the indentation of the next line:
    // one blank before the backslash and two after it make three.
    EXPECT_EQ(input.read(flags, "# "), tokens({"first   continued"}));
    // Two physical lines made up this one logical line, so the count is 2 here and 3 after the
    // next read.
    EXPECT_EQ(input.tokenizer.line_number, 2);
    EXPECT_EQ(input.tokenizer.kept_line, "first   continued");
    EXPECT_EQ(input.read(flags, "# "), tokens({"second line"}));
    EXPECT_EQ(input.tokenizer.line_number, 3);
    EXPECT_EQ(input.tokenizer.kept_line, "second line");
}

TEST(ConfigTokenizer, ShortLinesAreReportedAndSkipped) {
    tokenizer_over input("one\ntwo three\n");
    stderr_capture capture;
    EXPECT_EQ(input.read(CONFIG_NORMAL | config_token_counts(2, 2), "# "),
              tokens({"two", "three"}));
    EXPECT_EQ(capture.text(), "korvane: bad line 1: 1 tokens found, 2 needed\n");
}

TEST(ConfigTokenizerDeathTest, ShortLinesCanBeFatal) {
    // The exit happens at "x", so the lines after it are never reached. The anchors in the pattern
    // require this message to be all that the child writes to standard error.
    tokenizer_over input("x\n\\\n\ny z\n");
    EXPECT_EXIT(
        input.read(CONFIG_NORMAL | CONFIG_FEWER_TOKENS_FATAL | config_token_counts(2, 3), "# "),
        testing::ExitedWithCode(1), "^korvane: bad line 1: 1 tokens found, 2 needed\n$");
}

TEST(ConfigTokenizer, EndOfInputStaysTheEnd) {
    tokenizer_over input("");
    char* slots[2];
    // Reading again after the end gives 0 again, and so does a null tokenizer, so a caller may
    // loop on the result without a separate check for either.
    EXPECT_EQ(config_tokenizer_read(&input.tokenizer, slots, CONFIG_NORMAL | 2, "# "), 0);
    EXPECT_EQ(config_tokenizer_read(&input.tokenizer, slots, CONFIG_NORMAL | 2, "# "), 0);
    EXPECT_EQ(config_tokenizer_read(nullptr, slots, CONFIG_NORMAL | 2, "# "), 0);
}

TEST(ConfigTokenizer, OpensFilesAndStandardInput) {
    temp_file file("alpha beta\n");
    auto tokenizer = config_tokenizer_open(file.path());
    ASSERT_TRUE(tokenizer);
    char* slots[2];
    EXPECT_EQ(config_tokenizer_read(tokenizer.get(), slots, CONFIG_NORMAL | 2, "# "), 2);
    EXPECT_STREQ(slots[1], "beta");

    // "-" selects the standard input stream itself, not a file of that name.
    EXPECT_EQ(config_tokenizer_open("-")->input.get(), stdin);
    stderr_capture capture;
    // A file that cannot be opened is reported on standard error and gives an empty pointer; the
    // process goes on.
    EXPECT_FALSE(config_tokenizer_open("/nonexistent/conf"));
    EXPECT_EQ(capture.text(), "korvane: /nonexistent/conf: No such file or directory\n");
}

} // namespace
