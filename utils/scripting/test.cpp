// test, [ and [[: evaluate a conditional expression given as arguments.
//
// The shells call test_entry in their own process for their builtins, so a
// syntax error never ends the process: it is thrown as a test_syntax_failure
// and caught in test_entry, which returns 2. Nothing outlives a call, and the
// caller's argument vector is left as it was.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/devices/system_query.h"
#include "lib/files/paths.h"

// Turns an argument vector into an exit status: 0 for true, 1 for false and 2 for a malformed
// expression. A required closing bracket is checked and removed first. Short expressions are then
// matched against fixed forms, and the rest goes to a recursive descent parser that evaluates
// while it reads. The parsing functions share one state with the words and a cursor, and leave the
// cursor after what they consumed. One table maps words to operators for both the fixed forms and
// the grammar.
KORVANE_COMMAND("test", test_entry, usr_bin, drop,
                "EXPRESSION ]\n"
                "\n"
                "Check file types, compare values etc. Return a 0/1 exit code\n"
                "depending on logical value of EXPRESSION");

KORVANE_COMMAND("[", test_entry, usr_bin, drop,
                "EXPRESSION ]\n"
                "\n"
                "Check file types, compare values etc. Return a 0/1 exit code\n"
                "depending on logical value of EXPRESSION");

KORVANE_COMMAND("[[", test_entry, usr_bin, drop,
                "EXPRESSION ]]\n"
                "\n"
                "Check file types, compare values etc. Return a 0/1 exit code\n"
                "depending on logical value of EXPRESSION");

// test_entry without naming itself: a shell's builtin reports under the
// shell's name.
int test_builtin_entry(int argc, char** argv);

namespace {

// Exit statuses, where true is 0. A bool has to go through status_of, since returning it directly
// would swap true and false.
constexpr int TEST_TRUE = 0;
constexpr int TEST_FALSE = 1;
constexpr int TEST_ERROR = 2;

// The kind tells the parser where an operator may stand: a unary one before its operand, a binary
// one as the second of three words. -a and -o have a kind of their own, so "x -a y" does not match
// the fixed three-word form and reaches the grammar.
enum operator_kind : std::uint8_t { UNARY, BINARY, NEGATION, AND_OR, PARENTHESIS, NOT_OPERATOR };

// The operators; the numbers name each test in the evaluators below.
enum operator_number : std::uint8_t {
    END_OF_ARGUMENTS = 0,
    FILE_READABLE = 1,
    FILE_WRITABLE,
    FILE_EXECUTABLE,
    FILE_EXISTS,
    FILE_REGULAR,
    FILE_DIRECTORY,
    FILE_CHARACTER,
    FILE_BLOCK,
    FILE_FIFO,
    FILE_SOCKET,
    FILE_SYMLINK,
    FILE_NOT_EMPTY,
    FD_TERMINAL,
    FILE_SETUID,
    FILE_SETGID,
    FILE_STICKY,
    FILE_NEWER,
    FILE_OLDER,
    FILE_SAME,
    FILE_OWNED_BY_EUID,
    FILE_GROUP_IS_EGID,
    STRING_EMPTY,
    STRING_NOT_EMPTY,
    STRING_EQUAL,
    STRING_DIFFERENT,
    STRING_BEFORE,
    STRING_AFTER,
    INTEGER_EQUAL,
    INTEGER_DIFFERENT,
    INTEGER_GREATER_OR_EQUAL,
    INTEGER_GREATER,
    INTEGER_LESS_OR_EQUAL,
    INTEGER_LESS,
    NOT,
    AND,
    OR,
    OPEN_GROUP,
    CLOSE_GROUP,
    OPERAND,
};

// The word has room for three characters and the terminating null, which operators such as "-eq"
// fill.
struct test_operator {
    char word[4];
    operator_number number;
    operator_kind kind;
};

// Searched from the top by classify. Aliases share a number, "=" with "==" and -h with -L, so one
// case serves both spellings. A new BINARY row also needs a case in the evaluators, because
// binary_test hands unlisted numbers to compare_integers, whose default is "less than".
constexpr test_operator test_operator_table[] = {
    {"-r", FILE_READABLE, UNARY},
    {"-w", FILE_WRITABLE, UNARY},
    {"-x", FILE_EXECUTABLE, UNARY},
    {"-e", FILE_EXISTS, UNARY},
    {"-f", FILE_REGULAR, UNARY},
    {"-d", FILE_DIRECTORY, UNARY},
    {"-c", FILE_CHARACTER, UNARY},
    {"-b", FILE_BLOCK, UNARY},
    {"-p", FILE_FIFO, UNARY},
    {"-u", FILE_SETUID, UNARY},
    {"-g", FILE_SETGID, UNARY},
    {"-k", FILE_STICKY, UNARY},
    {"-s", FILE_NOT_EMPTY, UNARY},
    {"-t", FD_TERMINAL, UNARY},
    {"-z", STRING_EMPTY, UNARY},
    {"-n", STRING_NOT_EMPTY, UNARY},
    {"-h", FILE_SYMLINK, UNARY},
    {"-O", FILE_OWNED_BY_EUID, UNARY},
    {"-G", FILE_GROUP_IS_EGID, UNARY},
    {"-L", FILE_SYMLINK, UNARY},
    {"-S", FILE_SOCKET, UNARY},
    {"=", STRING_EQUAL, BINARY},
    {"==", STRING_EQUAL, BINARY},
    {"!=", STRING_DIFFERENT, BINARY},
    {"<", STRING_BEFORE, BINARY},
    {">", STRING_AFTER, BINARY},
    {"-eq", INTEGER_EQUAL, BINARY},
    {"-ne", INTEGER_DIFFERENT, BINARY},
    {"-ge", INTEGER_GREATER_OR_EQUAL, BINARY},
    {"-gt", INTEGER_GREATER, BINARY},
    {"-le", INTEGER_LESS_OR_EQUAL, BINARY},
    {"-lt", INTEGER_LESS, BINARY},
    {"-nt", FILE_NEWER, BINARY},
    {"-ot", FILE_OLDER, BINARY},
    {"-ef", FILE_SAME, BINARY},
    {"!", NOT, NEGATION},
    {"-a", AND, AND_OR},
    {"-o", OR, AND_OR},
    {"(", OPEN_GROUP, PARENTHESIS},
    {")", CLOSE_GROUP, PARENTHESIS},
};

constexpr test_operator NO_OPERATOR = {"", OPERAND, NOT_OPERATOR};
// Stands for the position after the last word. Its number is none that the grammar looks for, so
// the parsing functions can classify the next word without first testing whether there is one.
constexpr test_operator END_OPERATOR = {"", END_OF_ARGUMENTS, NOT_OPERATOR};

// What test_syntax_error throws back to test_entry.
struct test_syntax_failure {};

// One evaluation: the words of the expression and the cursor into them.
struct test_state {
    explicit test_state(std::span<char* const> expression) : words(expression) {}

    // A view of the caller's pointers, not a copy, so the argument vector has to outlive the
    // state.
    std::span<char* const> words;
    std::size_t cursor = 0;
    // A separate flag, because an empty list is a valid result too and would otherwise be fetched
    // again.
    bool groups_fetched = false;
    std::vector<gid_t> groups;
};

// The reference is to a table row or to one of the constants above, so it stays valid after the
// call. An empty word has to be sorted out before strchr, which would find the terminating null of
// its set and accept it.
const test_operator& classify(const char* word) {
    if (!word)
        return END_OPERATOR;
    // Every operator is one to three bytes and starts with one of these.
    if (!word[0] || !std::strchr("-=!<>()", word[0]) || (word[1] && word[2] && word[3]))
        return NO_OPERATOR;
    for (const test_operator& row : test_operator_table) {
        if (row.word[0] == word[0] && row.word[1] == word[1] && std::strcmp(row.word, word) == 0)
            return row;
    }
    return NO_OPERATOR;
}

// The word at offset from the cursor, or null past the end.
const char* word_at(const test_state& state, std::size_t offset = 0) {
    const std::size_t at = state.cursor + offset;
    return at < state.words.size() ? state.words[at] : nullptr;
}

operator_kind kind_at(const test_state& state, std::size_t offset = 0) {
    return classify(word_at(state, offset)).kind;
}

// An empty operand is left out of the message. Callers rely on the throw: they go on as if the
// checked condition held.
[[noreturn]] void test_syntax_error(const char* operand, const char* message) {
    if (operand && *operand)
        report_error("%s: %s", operand, message);
    else
        report_error_text(message);
    throw test_syntax_failure{};
}

// A signed decimal number with optional white space around it.
long test_parse_integer(const char* text) {
    char* end;
    // errno is cleared because strtol sets it on overflow but does not reset it on success.
    // Trailing white space is skipped by hand, as strtol skips only the leading kind: " 12 " gives
    // 12, while "12x" and an empty text are bad numbers.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno == ERANGE)
        test_syntax_error(text, "out of range");
    const char* rest = end;
    while (*rest == ' ' || (*rest >= '\t' && *rest <= '\r'))
        ++rest;
    if (end == text || *rest)
        test_syntax_error(text, "bad number");
    return value;
}

// The real and effective groups are compared first, so the supplementary list is fetched only when
// they do not settle the question, and at most once per state.
bool is_in_group(test_state& state, gid_t group) {
    if (group == getgid() || group == getegid())
        return true;
    if (!state.groups_fetched) {
        state.groups = get_supplementary_groups();
        state.groups_fetched = true;
    }
    for (gid_t member : state.groups) {
        if (member == group)
            return true;
    }
    return false;
}

// The permission bits for the caller, read from the mode without calling
// access: the owner's, the group's or the others' class.
bool has_access(test_state& state, const struct stat& info, operator_number test) {
    constexpr mode_t ANY_EXECUTE = S_IXUSR | S_IXGRP | S_IXOTH;
    // The bit of the others' class. Shifted left by 3 or 6 it becomes the group's or the owner's
    // bit: 04 for reading turns into 040 or 0400.
    const mode_t other_bit = test == FILE_READABLE   ? S_IROTH
                             : test == FILE_WRITABLE ? S_IWOTH
                                                     : S_IXOTH;
    // Root may read and write whatever the mode says, but may execute a file only if at least one
    // class has its execute bit.
    if (geteuid() == 0)
        return test != FILE_EXECUTABLE || (info.st_mode & ANY_EXECUTE);
    constexpr int OWNER_SHIFT = 6;
    constexpr int GROUP_SHIFT = 3;
    // The first class that fits the caller decides alone. For a file of mode 0077 owned by the
    // caller the answer is false, although the group and others have the bit.
    if (info.st_uid == geteuid())
        return info.st_mode & (other_bit << OWNER_SHIFT);
    if (is_in_group(state, info.st_gid))
        return info.st_mode & (other_bit << GROUP_SHIFT);
    return info.st_mode & other_bit;
}

bool has_file_type(const struct stat& info, mode_t type) {
    return (info.st_mode & S_IFMT) == type;
}

bool unary_test(test_state& state, operator_number test, const char* operand) {
    // These tests come before the common stat because they need no file status, or need that of a
    // link itself.
    switch (test) {
    case STRING_EMPTY: return *operand == '\0';
    case STRING_NOT_EMPTY: return *operand != '\0';
    case FD_TERMINAL: {
        const long fd = test_parse_integer(operand);
        // The range is checked before the cast: 4294967297 would otherwise be narrowed to 1 and
        // ask about standard output.
        return fd >= 0 && fd <= INT_MAX && isatty(static_cast<int>(fd));
    }
    case FILE_SYMLINK: {
        struct stat info;
        // lstat looks at the link itself, where stat would report the file it points to.
        return lstat(operand, &info) == 0 && has_file_type(info, S_IFLNK);
    }
    default: break;
    }
    struct stat info;
    // A file that cannot be examined makes the remaining tests false rather than an error. Since
    // stat follows links, a dangling link does not exist for -e.
    if (stat(operand, &info) != 0)
        return false;
    switch (test) {
    case FILE_EXISTS: return true;
    case FILE_REGULAR: return has_file_type(info, S_IFREG);
    case FILE_DIRECTORY: return has_file_type(info, S_IFDIR);
    case FILE_CHARACTER: return has_file_type(info, S_IFCHR);
    case FILE_BLOCK: return has_file_type(info, S_IFBLK);
    case FILE_FIFO: return has_file_type(info, S_IFIFO);
    case FILE_SOCKET: return has_file_type(info, S_IFSOCK);
    case FILE_SETUID: return info.st_mode & S_ISUID;
    case FILE_SETGID: return info.st_mode & S_ISGID;
    case FILE_STICKY: return info.st_mode & S_ISVTX;
    case FILE_NOT_EMPTY: return info.st_size > 0;
    case FILE_OWNED_BY_EUID: return info.st_uid == geteuid();
    case FILE_GROUP_IS_EGID: return info.st_gid == getegid();
    case FILE_READABLE:
    case FILE_WRITABLE:
    case FILE_EXECUTABLE: return has_access(state, info, test);
    default: return false;
    }
}

bool compare_files(operator_number test, const char* left, const char* right) {
    struct stat a, b;
    // If either file cannot be examined, the result is false for all three tests. Times are
    // compared in whole seconds, so two files modified within the same second are neither newer
    // nor older.
    if (stat(left, &a) != 0 || stat(right, &b) != 0)
        return false;
    switch (test) {
    case FILE_NEWER: return a.st_mtime > b.st_mtime;
    case FILE_OLDER: return a.st_mtime < b.st_mtime;
    default: return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
}

bool compare_integers(operator_number test, const char* left, const char* right) {
    // Both sides are parsed before comparing, and a bad number on either side ends the evaluation
    // with status 2.
    const std::int64_t a = test_parse_integer(left);
    const std::int64_t b = test_parse_integer(right);
    switch (test) {
    case INTEGER_EQUAL: return a == b;
    case INTEGER_DIFFERENT: return a != b;
    case INTEGER_GREATER_OR_EQUAL: return a >= b;
    case INTEGER_GREATER: return a > b;
    case INTEGER_LESS_OR_EQUAL: return a <= b;
    default: return a < b;
    }
}

bool binary_test(const char* left, const char* op, const char* right) {
    // The operator's own word is put in the message, so "x =" is reported as "=: argument
    // expected".
    if (!right)
        test_syntax_error(op, "argument expected");
    const operator_number test = classify(op).number;
    switch (test) {
    case STRING_EQUAL: return std::strcmp(left, right) == 0;
    case STRING_DIFFERENT: return std::strcmp(left, right) != 0;
    case STRING_BEFORE: return std::strcmp(left, right) < 0;
    case STRING_AFTER: return std::strcmp(left, right) > 0;
    case FILE_NEWER:
    case FILE_OLDER:
    case FILE_SAME: return compare_files(test, left, right);
    default: return compare_integers(test, left, right);
    }
}

// Declared early because a parenthesised group starts again at the lowest precedence.
bool parse_or(test_state& state);

bool parse_primary(test_state& state) {
    const char* word = word_at(state);
    if (!word)
        test_syntax_error(nullptr, "argument expected");
    const test_operator& row = classify(word);
    if (row.number == OPEN_GROUP) {
        ++state.cursor;
        const bool result = parse_or(state);
        if (classify(word_at(state)).number != CLOSE_GROUP)
            test_syntax_error(nullptr, "closing paren expected");
        ++state.cursor;
        return result;
    }
    // Tested before the unary form, so in "-f = x -a y" the first word is a string to compare and
    // not a file test.
    if (kind_at(state, 1) == BINARY && word_at(state, 2)) {
        const bool result = binary_test(word, word_at(state, 1), word_at(state, 2));
        state.cursor += 3;
        return result;
    }
    if (row.kind == UNARY) {
        const char* operand = word_at(state, 1);
        // An operator with nothing after it counts as an ordinary nonempty word, which is true.
        if (!operand) {
            ++state.cursor;
            return true;
        }
        state.cursor += 2;
        return unary_test(state, row.number, operand);
    }
    // Reached only when the right-hand word is missing; the null makes binary_test throw, so
    // control does not come back here.
    if (kind_at(state, 1) == BINARY)
        binary_test(word, word_at(state, 1), nullptr);
    ++state.cursor;
    return *word != '\0';
}

// Binds tighter than -a and -o: "! x -a y" negates x alone. Repeated "!" recurse, and each one
// flips the result. A "!" with nothing after it is an ordinary nonempty word and so true.
bool parse_negation(test_state& state) {
    if (classify(word_at(state)).number != NOT)
        return parse_primary(state);
    ++state.cursor;
    if (!word_at(state))
        return true;
    return !parse_negation(state);
}

// The members of a chain of -a (or -o) are all evaluated, so that a syntax
// error anywhere in it is reported.
bool parse_and(test_state& state) {
    const bool left = parse_negation(state);
    if (classify(word_at(state)).number != AND)
        return left;
    ++state.cursor;
    // Stored before the && is applied; calling parse_and inside it would skip the parsing when
    // left is false and leave the cursor before unread words.
    const bool right = parse_and(state);
    return left && right;
}

// Each side is a whole -a chain, so -a has the higher precedence. "x -o y -a ''" is x or (y and
// '') and gives true; strictly from left to right it would give false.
bool parse_or(test_state& state) {
    const bool left = parse_and(state);
    if (classify(word_at(state)).number != OR)
        return left;
    ++state.cursor;
    const bool right = parse_or(state);
    return left || right;
}

int status_of(bool value) {
    return value ? TEST_TRUE : TEST_FALSE;
}

// The whole of the words through the grammar, which must use all of them.
int evaluate_grammar(test_state& state) {
    const bool value = parse_or(state);
    // Words left over mean that the grammar stopped early: for "a b" it takes "a" as true, then
    // "b" is reported and the status is 2.
    if (word_at(state)) {
        report_error("%s: unknown operand", word_at(state));
        return TEST_ERROR;
    }
    return status_of(value);
}

// The fixed forms for few words; the general grammar for the rest.
int evaluate(test_state& state) {
    // Each leading "!" that is stripped flips negated, and the shorter rest is tried against the
    // forms again. "! a = b" has four words, loses the "!" and then fits the three-word form.
    bool negated = false;
    std::span<char* const> rest = state.words;
    for (;;) {
        const std::size_t count = rest.size();
        if (count == 0)
            return status_of(negated);
        if (count == 1)
            return status_of((*rest[0] != '\0') != negated);
        // The middle word decides before a leading "!" or "(" is looked at, so "! = x" compares
        // the string "!" with "x".
        if (count == 3 && classify(rest[1]).kind == BINARY)
            return status_of(binary_test(rest[0], rest[1], rest[2]) != negated);
        if (count == 4 && std::strcmp(rest[0], "(") == 0 && std::strcmp(rest[3], ")") == 0) {
            if (std::strcmp(rest[1], "!") == 0)
                return status_of((*rest[2] == '\0') != negated);
            // The inner state ends before the ")", so the parser cannot take it as an operand: "(
            // x = )" is an error for a missing argument, not a comparison with ")".
            test_state inner{rest.subspan(1, 2)};
            const int status = evaluate_grammar(inner);
            if (status == TEST_ERROR)
                return status;
            return status_of((status == TEST_TRUE) != negated);
        }
        if (std::strcmp(rest[0], "!") != 0)
            break;
        rest = rest.subspan(1);
        negated = !negated;
    }
    // The grammar starts from the full words, including any "!" stripped above, and handles them
    // itself; negated is therefore dropped here.
    return evaluate_grammar(state);
}

// The words between the command name and the closing bracket that a name
// beginning with "[" requires; none after reporting a missing bracket.
std::optional<std::span<char* const>> expression_words(int argc, char** argv) {
    std::span<char* const> words(argv + 1, argc > 0 ? argc - 1 : 0);
    const char* name = base_name_of(argv[0] ? argv[0] : "test");
    if (name[0] != '[')
        return words;
    // A bare "[" needs "]", and a longer name beginning with "[" needs "]]". The bracket has to be
    // the last word and is cut from the view, leaving the caller's vector unchanged.
    const char* bracket = std::strcmp(name, "[") == 0 ? "]" : "]]";
    if (words.empty() || std::strcmp(words.back(), bracket) != 0) {
        report_error_text(bracket[1] ? "missing ]]" : "missing ]");
        return std::nullopt;
    }
    return words.first(words.size() - 1);
}

} // namespace

int test_entry(int argc, char** argv) {
    // The name comes from argv[0] because this one function serves all three commands.
    const applet_name_scope name(base_name_of(argv[0] ? argv[0] : "test"));
    return test_builtin_entry(argc, argv);
}

int test_builtin_entry(int argc, char** argv) {
    const auto words = expression_words(argc, argv);
    if (!words)
        return TEST_ERROR;
    test_state state{*words};
    // A missing bracket has returned before this point, so the handler deals with failures thrown
    // during evaluation.
    try {
        return evaluate(state);
    } catch (const test_syntax_failure&) {
        return TEST_ERROR;
    }
}
