// expr: evaluate an expression of integers and strings, one token per
// argument, print its value and tell by the status whether it is null.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <string>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/text/regex_compile.h"

// Evaluates the expression while parsing it, by recursive descent and without building a tree. The
// functions call each other from the loosest binding operator to the tightest, parse_or down to
// primary, and share one cursor that moves over the arguments. Each level folds its operators from
// left to right, so 10 - 4 - 3 is 3. Operands start as strings and become integers only where an
// operator needs numbers. Both sides of an operator are evaluated even when the left one decides,
// so an error on the right still ends the command.
KORVANE_COMMAND("expr", expr_entry, usr_bin, drop,
                "EXPRESSION\n"
                "\n"
                "Print the value of EXPRESSION to stdout\n"
                "\n"
                "EXPRESSION may be:\n"
                "\tARG1 | ARG2\tARG1 if it is neither null nor 0, otherwise ARG2\n"
                "\tARG1 & ARG2\tARG1 if neither argument is null or 0, otherwise 0\n"
                "\tARG1 < ARG2\t1 if ARG1 is less than ARG2, else 0. Similarly:\n"
                "\tARG1 <= ARG2\n"
                "\tARG1 = ARG2\n"
                "\tARG1 != ARG2\n"
                "\tARG1 >= ARG2\n"
                "\tARG1 > ARG2\n"
                "\tARG1 + ARG2\tSum of ARG1 and ARG2. Similarly:\n"
                "\tARG1 - ARG2\n"
                "\tARG1 * ARG2\n"
                "\tARG1 / ARG2\n"
                "\tARG1 % ARG2\n"
                "\tSTRING : REGEXP\t\tAnchored pattern match of REGEXP in STRING\n"
                "\tmatch STRING REGEXP\tSame as STRING : REGEXP\n"
                "\tsubstr STRING POS LEN\tSubstring of STRING, POS counts from 1\n"
                "\tindex STRING CHARS\tIndex in STRING where any CHARS is found, or 0\n"
                "\tlength STRING\t\tLength of STRING\n"
                "\tquote TOKEN\t\tInterpret TOKEN as a string, even if\n"
                "\t\t\t\tit is a keyword like 'match' or an\n"
                "\t\t\t\toperator like '/'\n"
                "\t(EXPRESSION)\t\tValue of EXPRESSION\n"
                "\n"
                "Beware that many operators need to be escaped or quoted for shells.\n"
                "Comparisons are arithmetic if both ARGs are numbers, else\n"
                "lexicographical. Pattern matches return the string matched between\n"
                "\\( and \\) or null; if \\( and \\) are not used, they return the number\n"
                "of characters matched or 0.");

namespace {

// Status 1 already means that the result is null or 0, so errors need a status of their own.
constexpr std::uint8_t EXPR_ERROR_STATUS = 2;
// Slot 0 holds the whole match and slot 1 the first group; later groups do not affect the result.
constexpr std::size_t MATCH_SLOTS = 2;

// is_integer tells which of the other two fields counts. The field not in use may be stale:
// to_string leaves the old number in integer. Check the flag, or convert, before reading either.
struct expr_value {
    bool is_integer;
    std::int64_t integer;
    std::string text;
};

expr_value integer_value(std::int64_t n) {
    return {true, n, {}};
}

expr_value string_value(std::string text) {
    return {false, 0, std::move(text)};
}

// The whole text as a base-10 integer (blanks and a sign may lead).
bool parse_integer(const std::string& text, std::int64_t& n) {
    if (text.empty())
        return false;
    char* end;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Three ways to fail: out of range (errno), no digits at all, or something after the digits.
    // So " 7" gives 7, while "12x" and "9223372036854775808" remain strings.
    if (errno || end == text.c_str() || *end)
        return false;
    n = value;
    return true;
}

// Turns a string that is wholly an integer into that integer.
bool to_integer(expr_value& v) {
    if (!v.is_integer && parse_integer(v.text, v.integer)) {
        v.is_integer = true;
        v.text.clear();
    }
    return v.is_integer;
}

void to_string(expr_value& v) {
    if (v.is_integer) {
        v.text = std::to_string(v.integer);
        v.is_integer = false;
    }
}

bool is_null(const expr_value& v) {
    // An operand that no operator has converted is still text here, so the text "0" has to count
    // as well as the integer 0.
    return v.is_integer ? v.integer == 0 : v.text.empty() || v.text == "0";
}

// The cursor of the parse: every argument is one token.
struct expr_state {
    // Points into argv, whose closing null pointer marks the end of the expression.
    char** token;
};

bool next_is(const expr_state& state, const char* word) {
    // The null test comes first, so the operator loops simply stop at the end of the arguments.
    return *state.token && std::strcmp(*state.token, word) == 0;
}

[[noreturn]] void syntax_error() {
    fatal_error_text("syntax error");
}

// Declared early because a parenthesis in primary starts again at the loosest level.
expr_value parse_or(expr_state& state);

// Arithmetic wraps in 64 bits; the most negative number divided by -1 gives
// itself (remainder 0) instead of trapping.
std::int64_t arithmetic(char op, std::int64_t a, std::int64_t b) {
    // Signed overflow is undefined in C++, unsigned is not. 9223372036854775807 + 1 therefore
    // comes out as -9223372036854775808.
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    switch (op) {
    case '+': return static_cast<std::int64_t>(ua + ub);
    case '-': return static_cast<std::int64_t>(ua - ub);
    case '*': return static_cast<std::int64_t>(ua * ub);
    default: break;
    }
    // Only '/' and '%' get this far.
    if (b == 0)
        fatal_error_text("division by zero");
    if (b == -1)
        return op == '/' ? static_cast<std::int64_t>(0 - ua) : 0;
    return op == '/' ? a / b : a % b;
}

expr_value arithmetic_value(char op, expr_value a, expr_value b) {
    if (!to_integer(a) || !to_integer(b))
        fatal_error_text("non-numeric argument");
    return integer_value(arithmetic(op, a.integer, b.integer));
}

// STRING : PATTERN, anchored at the start of the string.
expr_value match_value(expr_value subject, expr_value pattern) {
    to_string(subject);
    to_string(pattern);
    if (pattern.text[0] == '^')
        report_error("warning: '%s': using '^' as the first character\n"
                     "of a basic regular expression is not portable; it is ignored",
                     pattern.text.c_str());
    regex_t compiled;
    compile_regex_or_die(compiled, pattern.text.c_str(), 0);
    regmatch_t slots[MATCH_SLOTS];
    // regexec searches the whole string, so the anchoring is done by requiring the match to start
    // at 0. It reports the leftmost match, so one at the start cannot be hidden by a later one.
    // For "abc" : "b" the match starts at 1 and counts as none.
    const bool matched =
        regexec(&compiled, subject.text.c_str(), MATCH_SLOTS, slots, 0) == 0 && slots[0].rm_so == 0;
    // Read before regfree, after which the compiled pattern must not be used.
    const bool has_group = compiled.re_nsub > 0;
    regfree(&compiled);
    // A failed match keeps the type of a successful one: a string if the pattern has a group,
    // otherwise a count.
    if (!matched)
        return has_group ? string_value("") : integer_value(0);
    // For "abc123" : "[a-z]*\([0-9]*\)" slot 1 runs from 3 to 6, which gives "123".
    if (has_group && slots[1].rm_so >= 0)
        return string_value(subject.text.substr(slots[1].rm_so, slots[1].rm_eo - slots[1].rm_so));
    // The match starts at 0, so its end is also its length, in bytes.
    return integer_value(slots[0].rm_eo);
}

expr_value primary(expr_state& state);

expr_value length_value(expr_value v) {
    // An integer is measured by its decimal text: length ( 10 + 5 ) is 2.
    to_string(v);
    return integer_value(static_cast<std::int64_t>(v.text.size()));
}

expr_value index_value(expr_value s, expr_value chars) {
    to_string(s);
    to_string(chars);
    // strcspn counts the bytes before the first one found in chars, or the whole length if there
    // is none. For "hello" and "lo" it gives 2, so the result is 3.
    const std::size_t at = std::strcspn(s.text.c_str(), chars.text.c_str());
    return integer_value(at < s.text.size() ? static_cast<std::int64_t>(at) + 1 : 0);
}

expr_value substr_value(expr_value s, expr_value position, expr_value length) {
    to_string(s);
    const auto size = static_cast<std::int64_t>(s.text.size());
    // The conversions stand before the range tests because those read the integer fields. A
    // position past the end must be caught here, since std::string::substr throws for a start
    // beyond the size. A length that is too long is cut at the end of the string.
    if (!to_integer(position) || !to_integer(length) || position.integer < 1 ||
        position.integer > size || length.integer < 1)
        return string_value("");
    // "hello" with position 2 and length 3 becomes substr(1, 3), "ell".
    return string_value(s.text.substr(position.integer - 1, length.integer));
}

// Called with the keyword already consumed. Its operands are primaries, so length abc + 1 is 3 +
// 1. The last case, substr, is reached by exclusion: a word added to is_keyword needs its own
// branch here.
expr_value keyword_value(expr_state& state, const char* word) {
    if (std::strcmp(word, "quote") == 0) {
        if (!*state.token)
            syntax_error();
        // Takes the token without looking at it, so even ")" or "match" becomes a plain string.
        return string_value(*state.token++);
    }
    if (std::strcmp(word, "length") == 0)
        return length_value(primary(state));
    if (std::strcmp(word, "match") == 0) {
        // Read into a local first: C++ leaves the order of evaluating function arguments open, and
        // both calls move the cursor.
        expr_value s = primary(state);
        return match_value(std::move(s), primary(state));
    }
    if (std::strcmp(word, "index") == 0) {
        expr_value s = primary(state);
        return index_value(std::move(s), primary(state));
    }
    expr_value s = primary(state);
    expr_value position = primary(state);
    return substr_value(std::move(s), std::move(position), primary(state));
}

bool is_keyword(const char* word) {
    for (const char* keyword : {"quote", "length", "match", "index", "substr"}) {
        if (std::strcmp(word, keyword) == 0)
            return true;
    }
    return false;
}

expr_value primary(expr_state& state) {
    const char* word = *state.token;
    // An operand is required here, so both a missing one, as in "1 +", and an empty pair of
    // parentheses end in a syntax error.
    if (!word || std::strcmp(word, ")") == 0)
        syntax_error();
    ++state.token;
    if (is_keyword(word))
        return keyword_value(state, word);
    if (std::strcmp(word, "(") == 0) {
        expr_value v = parse_or(state);
        if (!next_is(state, ")"))
            syntax_error();
        ++state.token;
        return v;
    }
    // Operators are not special where an operand is expected: in "+ = +" both plus signs are
    // strings and the result is 1.
    return string_value(word);
}

expr_value parse_match(expr_state& state) {
    expr_value left = primary(state);
    while (next_is(state, ":")) {
        ++state.token;
        left = match_value(std::move(left), primary(state));
    }
    return left;
}

expr_value parse_product(expr_state& state) {
    expr_value left = parse_match(state);
    while (next_is(state, "*") || next_is(state, "/") || next_is(state, "%")) {
        // Each of these operators is a single character, so the first one identifies it while the
        // cursor moves on.
        const char op = (*state.token++)[0];
        left = arithmetic_value(op, std::move(left), parse_match(state));
    }
    return left;
}

expr_value parse_sum(expr_state& state) {
    expr_value left = parse_product(state);
    while (next_is(state, "+") || next_is(state, "-")) {
        const char op = (*state.token++)[0];
        left = arithmetic_value(op, std::move(left), parse_product(state));
    }
    return left;
}

enum class comparison { LESS, LESS_EQUAL, EQUAL, NOT_EQUAL, GREATER_EQUAL, GREATER, NONE };

comparison comparison_at(const expr_state& state) {
    struct row {
        const char* word;
        comparison kind;
    };
    static constexpr row table[] = {
        {"<", comparison::LESS},       {"<=", comparison::LESS_EQUAL},
        {"=", comparison::EQUAL},      {"==", comparison::EQUAL},
        {"!=", comparison::NOT_EQUAL}, {">=", comparison::GREATER_EQUAL},
        {">", comparison::GREATER},
    };
    for (const row& r : table) {
        // Whole tokens are compared, so "<" does not match "<=" and the order of the table is
        // free.
        if (next_is(state, r.word))
            return r.kind;
    }
    return comparison::NONE;
}

expr_value compare_values(comparison kind, expr_value a, expr_value b) {
    int order;
    // Both conversions are tried before choosing. 10 and 9 compare as numbers, so 10 is greater;
    // 10 and 9a compare as text, so 10 is less.
    const bool a_is_integer = to_integer(a);
    const bool b_is_integer = to_integer(b);
    if (a_is_integer && b_is_integer) {
        order = a.integer < b.integer ? -1 : a.integer > b.integer;
    } else {
        to_string(a);
        to_string(b);
        order = std::strcmp(a.text.c_str(), b.text.c_str());
    }
    switch (kind) {
    case comparison::LESS: return integer_value(order < 0);
    case comparison::LESS_EQUAL: return integer_value(order <= 0);
    case comparison::EQUAL: return integer_value(order == 0);
    case comparison::NOT_EQUAL: return integer_value(order != 0);
    case comparison::GREATER_EQUAL: return integer_value(order >= 0);
    default: return integer_value(order > 0);
    }
}

expr_value parse_comparison(expr_state& state) {
    expr_value left = parse_sum(state);
    // Comparisons chain from the left: 3 > 2 > 1 becomes 1 > 1, which is 0.
    for (comparison kind; (kind = comparison_at(state)) != comparison::NONE;) {
        ++state.token;
        left = compare_values(kind, std::move(left), parse_sum(state));
    }
    return left;
}

expr_value parse_and(expr_state& state) {
    expr_value left = parse_comparison(state);
    while (next_is(state, "&")) {
        ++state.token;
        // Parsed whatever left holds, as the cursor must pass these tokens. If neither side is
        // null, left stays as the result: 5 & 7 is 5.
        expr_value right = parse_comparison(state);
        if (is_null(left) || is_null(right))
            left = integer_value(0);
    }
    return left;
}

expr_value parse_or(expr_state& state) {
    expr_value left = parse_and(state);
    while (next_is(state, "|")) {
        ++state.token;
        expr_value right = parse_and(state);
        if (is_null(left))
            left = std::move(right);
    }
    return left;
}

} // namespace

int expr_entry(int, char** argv) {
    // Set before anything can fail, so that the fatal calls below, including those deep in the
    // parser, end with this status.
    fatal_exit_code = EXPR_ERROR_STATUS;
    if (!argv[1])
        fatal_error_text("too few arguments");
    expr_state state{argv + 1};
    const expr_value result = parse_or(state);
    // parse_or stops at the first token it cannot use; in "1 2" that is the 2, and in "1 )" the
    // parenthesis.
    if (*state.token)
        syntax_error();
    if (result.is_integer)
        std::printf("%lld\n", static_cast<long long>(result.integer));
    else
        std::printf("%s\n", result.text.c_str());
    // A lost result is an error, not the answer 1 would give.
    errno = 0;
    // Flushing here makes a failed write show up while the status can still be chosen.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fatal_errno_text("standard output");
    return is_null(result) ? EXIT_FAILURE : EXIT_SUCCESS;
}
