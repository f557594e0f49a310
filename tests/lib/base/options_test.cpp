// The option parser.

#include "lib/base/options.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/files/paths.h"
#include "tests/lib/test_files.h"

namespace {

// A mutable, null-terminated argument vector.
struct arguments {
    // The strings are stored in full before a pointer is taken. Adding to the vector can move
    // them, and a short string keeps its characters inside the object, so earlier pointers would
    // dangle.
    arguments(std::initializer_list<const char*> words) {
        for (const char* word : words)
            storage.emplace_back(word);
        for (std::string& word : storage)
            pointers.push_back(word.data());
        pointers.push_back(nullptr);
    }
    char** argv() { return pointers.data(); }
    std::vector<std::string> storage;
    // Points into storage, so a copy of this struct would still refer to the strings of the
    // original.
    std::vector<char*> pointers;
};

// Bits follow the position of the letters in the option string: the first letter has bit 0, the
// second bit 1, and so on.
enum : std::uint32_t { BIT_A = 1 << 0, BIT_B = 1 << 1, BIT_C = 1 << 2 };

// The bits of one parse; getopt's own complaints
// about unknown options are kept off the test's output.
std::uint32_t bits_of(std::initializer_list<const char*> words, const char* option_string) {
    arguments args(words);
    stderr_capture quiet;
    return parse_options(args.argv(), option_string);
}

TEST(ParseOptions, LettersArgumentsAndOperands) {
    arguments args{"x", "-a", "-b", "foo", "bar"};
    const char* b_argument = nullptr;
    EXPECT_EQ(parse_options(args.argv(), "ab:c", &b_argument), BIT_A | BIT_B);
    EXPECT_STREQ(b_argument, "foo");
    // Index of the first operand, "bar": "foo" at 3 was used up as the argument of -b.
    EXPECT_EQ(optind, 4);
    EXPECT_EQ(parsed_option_bits, BIT_A | BIT_B);

    // An option given twice keeps the last argument, and the argument may be attached to its
    // letter.
    arguments repeated{"x", "-b", "one", "-a", "-btwo"};
    EXPECT_EQ(parse_options(repeated.argv(), "ab:", &b_argument), BIT_A | BIT_B);
    EXPECT_STREQ(b_argument, "two");
}

TEST(ParseOptions, ListsIntegersAndOptionalArguments) {
    arguments args{"x", "-l", "one", "-n", "42", "-lthree", "-o", "-ovalue"};
    option_list list;
    int number = -1;
    const char* optional = nullptr;
    // The markers after a letter choose how its argument is stored: ":*" adds it to a list, ":+"
    // turns it into an integer, "::" makes it optional. The pointers must follow in the order of
    // the letters, with matching types, as a variable argument list is not checked. An optional
    // argument counts just when attached, so the bare -o does not swallow the next word.
    EXPECT_EQ(parse_options(args.argv(), "l:*n:+o::", &list, &number, &optional), 0b111u);
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()),
              std::vector<std::string>({"one", "three"}));
    EXPECT_EQ(number, 42);
    EXPECT_STREQ(optional, "value");

    arguments by_rules{"x", "-l", "a", "-l", "b", "-n", "7"};
    option_list rule_list;
    int rule_number = 0;
    // The leading '^' announces a second string after the null character, which holds rules. Here
    // "l::" makes l a list and "n+" makes n an integer, the same as the markers above.
    EXPECT_EQ(parse_options(by_rules.argv(), "^l:n:\0l::n+", &rule_list, &rule_number), 0b11u);
    EXPECT_EQ(std::vector<std::string>(rule_list.begin(), rule_list.end()),
              std::vector<std::string>({"a", "b"}));
    EXPECT_EQ(rule_number, 7);
}

TEST(ParseOptionsDeathTest, AnIntegerArgumentMustBeANumber) {
    // "-3" is taken as the argument of -n although it looks like an option, and is then refused,
    // since a sign is not accepted.
    arguments args{"x", "-n", "-3"};
    int number = 0;
    EXPECT_EXIT(parse_options(args.argv(), "n:+", &number), testing::ExitedWithCode(1),
                "^korvane: invalid number '-3'\n$");
}

struct rule_case {
    const char* what;
    // An initializer_list does not own its words. The array behind it lives as long as the row it
    // was written in, and copying the row does not copy the words.
    std::initializer_list<const char*> words;
    std::uint32_t expected;
};

TEST(ParseOptions, Rules) {
    constexpr std::uint32_t FAILED = OPTIONS_FAILED;
    // In "ab:ca" the option -c implies a, and a implies b through the group before it, so the
    // result is 0b111. In "a-:b-a" a starts out set: -a fails while it is set, but after -b has
    // cleared it -a is allowed and both bits result. "a--b" is one-sided: -a after -b fails, -b
    // after -a passes. "-1:?2" bounds the operands to one or two.
    const struct {
        // '!' makes a failed parse return OPTIONS_FAILED, so that the failing rows do not end the
        // test program.
        const char* option_string;
        rule_case row;
    } cases[] = {
        {"^!ab\0a--b", {"incongruous: b then a", {"x", "-b", "-a"}, FAILED}},
        {"^!ab\0a--b", {"only a carries the mask", {"x", "-a", "-b"}, BIT_A | BIT_B}},
        {"^!ab\0ab", {"a implies b", {"x", "-a"}, BIT_A | BIT_B}},
        {"^!abc\0ab:ca", {"implication through an earlier group", {"x", "-c"}, 0b111}},
        {"^!ab\0b-a", {"b switches a off", {"x", "-a", "-b"}, BIT_B}},
        {"^!ab\0a?b", {"a requires b", {"x", "-a"}, FAILED}},
        {"^!ab\0a?b", {"the requirement met", {"x", "-a", "-b"}, BIT_A | BIT_B}},
        {"^!ab\0a:b", {"at least one given", {"x"}, FAILED}},
        {"^!ab\0a:b", {"one of them is enough", {"x", "-b"}, BIT_B}},
        {"^!ab\0a-:b-a", {"a is set at the start", {"x"}, BIT_A}},
        {"^!ab\0a-:b-a", {"a again while set", {"x", "-a"}, FAILED}},
        {"^!ab\0a-:b-a", {"a again after b cleared it", {"x", "-b", "-a"}, BIT_A | BIT_B}},
        {"^!a\0=1", {"exactly one operand: none", {"x"}, FAILED}},
        {"^!a\0=1", {"exactly one operand: one", {"x", "p"}, 0}},
        {"^!a\0=1", {"exactly one operand: two", {"x", "p", "q"}, FAILED}},
        {"^!a\0-1:?2", {"at least one, at most two", {"x", "p", "q", "r"}, FAILED}},
        {"^!a\0-1:?2", {"within the bounds", {"x", "-a", "p", "q"}, BIT_A}},
        {"!ab", {"an unknown option", {"x", "-z"}, FAILED}},
        {"!+ab", {"+ stops at the first operand", {"x", "-a", "op", "-b"}, BIT_A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.what);
        EXPECT_EQ(bits_of(c.row.words, c.option_string), c.row.expected);
    }
    // -b is the last word and lacks its argument, which fails in the same way as an unknown
    // letter.
    arguments missing{"x", "-b"};
    const char* argument = nullptr;
    stderr_capture quiet;
    EXPECT_EQ(parse_options(missing.argv(), "!ab:", &argument), OPTIONS_FAILED);
}

TEST(ParseOptions, ReturnOnErrorLeavesTheLastBits) {
    EXPECT_EQ(bits_of({"x", "-b"}, "ab"), BIT_B);
    EXPECT_EQ(bits_of({"x", "-q"}, "!ab"), OPTIONS_FAILED);
    // The failed parse returns its error but leaves the global at the earlier value, so a caller
    // must look at the result and not just at parsed_option_bits.
    EXPECT_EQ(parsed_option_bits, BIT_B);
}

TEST(ParseOptionsDeathTest, ErrorsWithoutReturnShowTheUsage) {
    arguments args{"x", "-z"};
    // The empty pattern matches any output, so just the exit status is checked, not the wording of
    // the usage text.
    EXPECT_EXIT(parse_options(args.argv(), "ab"), testing::ExitedWithCode(1), "");
    arguments operands{"x", "p"};
    EXPECT_EXIT(parse_options(operands.argv(), "^a\0=0"), testing::ExitedWithCode(1), "");
    // The rule names z, which the option string does not contain. That is an error in the caller's
    // strings and gets its own message.
    EXPECT_EXIT(parse_options(operands.argv(), "^a\0z"), testing::ExitedWithCode(1),
                "^korvane: NO OPT z!\n$");
}

TEST(ParseOptions, CountersComeAfterTheArgumentPointers) {
    arguments args{"x", "-v", "-o", "file", "-vq", "-v"};
    const char* output = nullptr;
    int verbosity = 0;
    // The rule "vv" counts how often -v is given: once alone, once in "-vq" and once more, so 3.
    // The bit for v is set as usual, and the counter's pointer comes after the one for the
    // argument of -o.
    EXPECT_EQ(parse_options(args.argv(), "^o:vq\0vv", &output, &verbosity), 0b111u);
    EXPECT_EQ(verbosity, 3);
    EXPECT_STREQ(output, "file");
}

TEST(ParseOptions, LongOptions) {
    // Codes that match no letter of the option string, so these options take the bits after a and
    // b: name gets bit 2 and quiet bit 3. Their argument pointers come after those of the letters.
    constexpr std::uint8_t NAME_CODE = 128;
    constexpr std::uint8_t QUIET_CODE = 129;
    const long_option longs[] = {
        {"all", no_argument, 'a'},
        {"name", required_argument, NAME_CODE},
        {"quiet", no_argument, QUIET_CODE},
    };
    arguments args{"x", "--all", "--name=zed", "-b", "B", "--quiet", "operand"};
    const char* b_argument = nullptr;
    const char* name = nullptr;
    EXPECT_EQ(parse_options_long(args.argv(), "ab:", longs, &b_argument, &name),
              BIT_A | BIT_B | BIT_C | 1u << 3);
    EXPECT_STREQ(b_argument, "B");
    EXPECT_STREQ(name, "zed");
    EXPECT_EQ(optind, 6);
}

// Each letter's named bit is the one the parser sets for it, past every
// marker an option string may hold.
TEST(OptionBit, NamesTheBitTheParserSets) {
    // The same sign has two meanings by place: '+' at the front stops at the first operand, '+'
    // after "n:" asks for an integer. Neither takes a bit, so l, n, o, p and q have bits 0 to 4.
    static constexpr char OPTIONS[] = "^!+l:*n:+o::pq:\0?0";
    struct row {
        std::uint32_t bit;
        std::initializer_list<const char*> words;
    };
    const row rows[] = {
        {option_bit(OPTIONS, 'l'), {"x", "-l1"}}, {option_bit(OPTIONS, 'n'), {"x", "-n2"}},
        {option_bit(OPTIONS, 'o'), {"x", "-o"}},  {option_bit(OPTIONS, 'p'), {"x", "-p"}},
        {option_bit(OPTIONS, 'q'), {"x", "-q4"}},
    };
    std::uint32_t all = 0;
    for (const row& r : rows) {
        arguments args(r.words);
        option_list list;
        int number = 0;
        const char* optional = nullptr;
        const char* text = nullptr;
        const std::uint32_t bits =
            parse_options(args.argv(), OPTIONS, &list, &number, &optional, &text);
        EXPECT_EQ(bits, r.bit);
        // No two letters may share a bit, and the final sum 0b11111 shows that there is no gap
        // either.
        EXPECT_EQ(all & r.bit, 0u);
        all |= r.bit;
    }
    EXPECT_EQ(all, 0b11111u);
}

// A long-only option takes the next bit after the letters, in the order of the
// table; a long name for a letter and a second name for the same code take none.
TEST(OptionBit, LongOnlyOptionsFollowTheLetters) {
    static constexpr char OPTIONS[] = "ab:";
    // FIRST gets bit 2. "all" maps to the letter a and "again" repeats FIRST, so neither uses a
    // bit, and SECOND follows with bit 3.
    enum : std::uint8_t { FIRST = 128, SECOND };
    static constexpr long_option LONGS[] = {
        {"first", no_argument, FIRST},
        {"all", no_argument, 'a'},
        {"again", no_argument, FIRST},
        {"second", required_argument, SECOND},
    };
    // Checked at compile time: adding a long option table must not shift the bit of a letter.
    static_assert(option_bit(OPTIONS, LONGS, 'a') == option_bit(OPTIONS, 'a'));
    arguments args{"x", "--again", "--second=s"};
    const char* b_argument = nullptr;
    const char* second = nullptr;
    EXPECT_EQ(parse_options_long(args.argv(), OPTIONS, LONGS, &b_argument, &second),
              option_bit(OPTIONS, LONGS, FIRST) | option_bit(OPTIONS, LONGS, SECOND));
    EXPECT_EQ(option_bit(OPTIONS, LONGS, SECOND), 1u << 3);
    EXPECT_STREQ(second, "s");
}

TEST(ParseOptions, ASecondCallStartsAfresh) {
    arguments first{"x", "-a", "p"};
    EXPECT_EQ(parse_options(first.argv(), "ab"), BIT_A);
    EXPECT_EQ(optind, 2);
    // The first parse left optind at 2. Starting from there would skip "-b", so the parser has to
    // reset its position on each call.
    arguments second{"y", "-b", "-a", "q", "r"};
    EXPECT_EQ(parse_options(second.argv(), "ab"), BIT_A | BIT_B);
    EXPECT_EQ(optind, 3);
}

TEST(OptionWords, DashesAndSingleArguments) {
    arguments args{"top", "bn1", "-d", "x"};
    // Each word after the first that lacks a dash is replaced by a newly allocated one, even "x"
    // after -d.
    add_dash_to_bare_args(args.argv());
    EXPECT_STREQ(args.argv()[1], "-bn1");
    EXPECT_STREQ(args.argv()[2], "-d");
    EXPECT_STREQ(args.argv()[3], "-x");
    // Just the two replaced words are freed. "-d" still points into the strings of args, which
    // free must not be given.
    std::free(args.argv()[1]);
    std::free(args.argv()[3]);

    // A leading "--" is skipped and does not count as the argument, while a lone "-" is an
    // argument in its own right.
    arguments one{"cmd", "--", "only"};
    EXPECT_STREQ(single_argument_or_usage(one.argv() + 1), "only");
    arguments dash{"cmd", "-"};
    EXPECT_STREQ(single_argument_or_usage(dash.argv() + 1), "-");
}

TEST(OptionWordsDeathTest, NotExactlyOneArgumentShowsTheUsage) {
    arguments none{"cmd"};
    EXPECT_EXIT(single_argument_or_usage(none.argv() + 1), testing::ExitedWithCode(1), "");
    arguments two{"cmd", "a", "b"};
    EXPECT_EXIT(single_argument_or_usage(two.argv() + 1), testing::ExitedWithCode(1), "");
}

} // namespace
