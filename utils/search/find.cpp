// find: walk directory trees and evaluate an expression on every file.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fnmatch.h>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "lib/files/directory_walk.h"
#include "lib/files/paths.h"
#include "lib/files/permissions.h"
#include "lib/io/io.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"
#include "lib/text/pattern_matcher.h"
#include "lib/text/strings.h"

// Parses the expression once into a tree, then walks the start paths and evaluates that tree on
// the files it reaches. The tree is a list of alternatives, each a chain of terms that must all
// hold, and a group is a term with a tree of its own. One state object carries the walk's
// settings, the tree and the exit status through parsing, evaluation and the walker's callbacks.
// Parsing has to finish before the walk, since words anywhere in the expression can change its
// flags, depth limits and default printing. Batched commands gather paths on the way and run their
// remainder just before the exit.
KORVANE_COMMAND("find", find_entry, usr_bin, drop,
                "[-HLP] [PATH]... [OPTIONS] [ACTIONS]\n"
                "\n"
                "Search for files and perform actions on them.\n"
                "First failed action stops processing of current file.\n"
                "Defaults: PATH is current directory, action is '-print'\n"
                "\n"
                "\t-L,-follow\tFollow symlinks\n"
                "\t-H\t\t...on command line only\n"
                "\t-P\t\tDon't follow symlinks (default)\n"
                "\t-xdev\t\tDon't descend directories on other filesystems\n"
                "\t-maxdepth N\tDescend at most N levels. -maxdepth 0 applies\n"
                "\t\t\tactions to command line arguments only\n"
                "\t-mindepth N\tDon't act on first N levels\n"
                "\t-depth\t\tAct on directory *after* traversing it\n"
                "\n"
                "Actions:\n"
                "\t( ACTIONS )\tGroup actions for -o / -a\n"
                "\t! ACT\t\tInvert ACT's success/failure\n"
                "\tACT1 [-a] ACT2\tIf ACT1 fails, stop, else do ACT2\n"
                "\tACT1 -o ACT2\tIf ACT1 succeeds, stop, else do ACT2\n"
                "\t\t\tNote: -a has higher priority than -o\n"
                "\t-name PATTERN\tMatch file name (w/o directory name) to PATTERN\n"
                "\t-iname PATTERN\tCase insensitive -name\n"
                "\t-path PATTERN\tMatch path to PATTERN\n"
                "\t-wholename PATTERN  Same as -path\n"
                "\t-ipath PATTERN\tCase insensitive -path\n"
                "\t-regex PATTERN\tMatch path to regex PATTERN\n"
                "\t-type X\t\tFile type is X (one of: f,d,l,b,c,s,p)\n"
                "\t-executable\tFile is executable\n"
                "\t-perm MASK\tAt least one mask bit (+MASK), all bits (-MASK),\n"
                "\t\t\tor exactly MASK bits are set in file's mode\n"
                "\t-mtime DAYS\tmtime is greater than (+N), less than (-N),\n"
                "\t\t\tor exactly N days in the past\n"
                "\t-mmin MINS\tmtime is greater than (+N), less than (-N),\n"
                "\t\t\tor exactly N minutes in the past\n"
                "\t-newer FILE\tmtime is more recent than FILE's\n"
                "\t-inum N\t\tFile has inode number N\n"
                "\t-user NAME/ID\tFile is owned by given user\n"
                "\t-group NAME/ID\tFile is owned by given group\n"
                "\t-size N[bck]\tFile size is N (c:bytes,k:kbytes,b:512 bytes(def.))\n"
                "\t\t\t+/-N: file size is bigger/smaller than N\n"
                "\t-links N\tNumber of links is greater than (+N), less than (-N),\n"
                "\t\t\tor exactly N\n"
                "\t-prune\t\tIf file is a directory, don't descend into it\n"
                "\t-empty\t\tMatch empty file/directory\n"
                "If none of the following actions is specified, -print is assumed\n"
                "\t-print\t\tPrint file name\n"
                "\t-print0\t\tPrint file name, NUL terminated\n"
                "\t-exec CMD ARG ;\tRun CMD with all instances of {} replaced by\n"
                "\t\t\tfile name. Fails if CMD exits with nonzero\n"
                "\t-exec CMD ARG + Run CMD with {} replaced by list of file names\n"
                "\t-delete\t\tDelete current file/directory. Turns on -depth option\n"
                "\t-quit\t\tExit");

namespace {

// Term results: true, false, and true with a request not to descend.
enum : int { TERM_FALSE = 0, TERM_TRUE = 1, TERM_PRUNE = 2, TERM_TRUE_PRUNE = 3 };

// Both sets pair the following of links with WALK_DANGLING_AS_FILE, so -H, -L and -follow ask the
// walker to treat broken links alike.
enum : unsigned {
    FIND_WALK_FOLLOW_TOP = WALK_FOLLOW_TOP_LINK | WALK_DANGLING_AS_FILE,
    FIND_WALK_FOLLOW_ALL = WALK_FOLLOW_LINKS | WALK_DANGLING_AS_FILE,
};

constexpr int SECONDS_PER_DAY = 86400;
constexpr int SECONDS_PER_MINUTE = 60;
// Added to the length of each collected path, so a path of 11 bytes counts as 20 towards the batch
// limit.
constexpr std::size_t EXEC_ENTRY_OVERHEAD = 9;
// Taken off the argument space limit, so that a batch is run before its paths use up the whole of
// it.
constexpr long EXEC_SPACE_RESERVE = 2048;
// The largest 32-bit int, so that the depth comparisons need no special case for a walk without a
// limit.
constexpr int NO_DEPTH_LIMIT = 2147483647;
constexpr mode_t PERMISSION_BITS = 07777;
constexpr std::size_t OUTPUT_BUFFER_SIZE = 64 * 1024;

// The words of the expression, in the order whose position decides whether
// a word takes an argument.
enum class word_kind : std::uint8_t {
    // The value of a kind is also its index in WORD_NAMES. A new word that takes an argument
    // belongs after NAME, because the parser decides that by comparing with NAME.
    FOLLOW,
    XDEV,
    DEPTH,
    AND,
    OR,
    NOT,
    AND_LONG,
    OR_LONG,
    NOT_LONG,
    PRINT,
    PRINT0,
    PRUNE,
    QUIT,
    DELETE,
    EMPTY,
    EXEC,
    EXECUTABLE,
    OPEN_GROUP,
    // From here on the word needs an argument.
    NAME,
    INAME,
    PATH,
    WHOLENAME,
    IPATH,
    REGEX,
    TYPE,
    PERM,
    MTIME,
    MMIN,
    NEWER,
    INUM,
    USER,
    GROUP,
    SIZE,
    LINKS,
    MINDEPTH,
    MAXDEPTH,
};

// Has to keep the order of word_kind, because look_up_word casts the index it finds. The assertion
// below checks the number of names and not their order, so two swapped names would still compile
// and select each other's test.
constexpr const char* WORD_NAMES[] = {
    "-follow",     "-xdev",  "-depth",    "-a",        "-o",     "!",          "-and",   "-or",
    "-not",        "-print", "-print0",   "-prune",    "-quit",  "-delete",    "-empty", "-exec",
    "-executable", "(",      "-name",     "-iname",    "-path",  "-wholename", "-ipath", "-regex",
    "-type",       "-perm",  "-mtime",    "-mmin",     "-newer", "-inum",      "-user",  "-group",
    "-size",       "-links", "-mindepth", "-maxdepth",
};
static_assert(std::size(WORD_NAMES) == static_cast<std::size_t>(word_kind::MAXDEPTH) + 1);

struct expression;

// The command of -exec: its words, the "{}" count of each, and for the "+"
// form the paths collected for the next run.
struct exec_command {
    // Pointers into the argument vector, in the order given.
    std::vector<const char*> words;
    // Parallel to words: entry i belongs to word i.
    std::vector<std::size_t> brace_counts;
    bool batch = false;
    std::vector<std::string> collected;
    // The lengths of the collected paths plus the overhead of each; it has to be reset together
    // with the list.
    std::size_t collected_length = 0;
};

// One test or action. The kind decides which of the other fields are filled, and those that do not
// apply keep their defaults. The owning pointers make a term movable but not copyable.
struct find_term {
    word_kind kind = word_kind::PRINT;
    bool invert = false;
    char compare = 0; // '+', '-' or another byte for "exactly"
    // A count, an inode number, an owner's ID or a size already converted to bytes, depending on
    // the kind.
    std::uint64_t number = 0;
    std::int64_t time = 0;
    // The file type bits for -type, or the permission bits for -perm.
    mode_t mode = 0;
    const char* pattern = nullptr;
    int match_flags = 0;
    std::unique_ptr<pattern_matcher> regex;
    std::unique_ptr<expression> group;
    std::unique_ptr<exec_command> exec;
};

// A list of AND chains joined by OR.
struct expression {
    // Tried in order until one holds. The parser creates one chain at the start, and an empty
    // chain holds, so an empty expression matches every file it is evaluated on.
    std::vector<std::vector<find_term>> chains;
};

struct find_state {
    // Filled only for -xdev, with the devices of the start paths.
    std::vector<dev_t> start_devices;
    int min_depth = 0;
    int max_depth = NO_DEPTH_LIMIT;
    expression root;
    // Cleared by -print, -print0, -exec and -delete, also inside a group, since groups are parsed
    // with the same state. -prune and -quit leave it set.
    bool print_by_default = true;
    bool xdev = false;
    int status = EXIT_SUCCESS;
    unsigned walk_flags = WALK_RECURSE;
    // The collected length at which a "+" batch is run.
    std::size_t exec_space_limit = 0;
    // Standard output's buffer; find leaves through quit_find, never
    // returning, so it lasts to the final flush.
    char output_buffer[OUTPUT_BUFFER_SIZE];
};

// ---- Parsing ---------------------------------------------------------------

[[noreturn]] void fatal_needs_argument(const char* word) {
    fatal_error("%s requires an argument", word);
}

std::optional<word_kind> look_up_word(const char* word) {
    for (std::size_t i = 0; i < std::size(WORD_NAMES); ++i) {
        if (std::strcmp(word, WORD_NAMES[i]) == 0)
            return static_cast<word_kind>(i);
    }
    return std::nullopt;
}

// The comparison character of a numeric argument, which is skipped.
const char* take_compare(find_term& term, const char* argument) {
    // The first byte is stored even when it is a digit: "7" leaves compare as '7', which the
    // comparisons take to mean "exactly", and the text is returned whole.
    term.compare = argument[0];
    return argument[0] == '+' || argument[0] == '-' ? argument + 1 : argument;
}

constinit const number_suffix SIZE_SUFFIXES[] = {
    {"c", 1}, {"w", 2}, {"b", 512}, {"k", 1024}, {"", 0}};
constexpr std::uint64_t DEFAULT_SIZE_UNIT = 512;

// The result is in bytes: "+2k" gives compare '+' and 2048, and a bare "3" gives 3 * 512 = 1536.
void parse_size(find_term& term, const char* argument) {
    const char* digits = take_compare(term, argument);
    const std::size_t length = std::strlen(digits);
    // The length is tested first because an argument such as "+" leaves no digits, and there would
    // be no last byte to look at.
    const bool suffixed = length > 0 && std::strchr("cwbk", digits[length - 1]);
    term.number = suffixed ? text_to_u64_or_die(digits, 0, UINT64_MAX, SIZE_SUFFIXES)
                           : text_to_u64_or_die(digits, 0, UINT64_MAX / DEFAULT_SIZE_UNIT) *
                                 DEFAULT_SIZE_UNIT;
}

void parse_type(find_term& term, const char* argument) {
    static constexpr struct {
        char letter;
        mode_t type;
    } TYPES[] = {{'b', S_IFBLK}, {'c', S_IFCHR}, {'d', S_IFDIR}, {'p', S_IFIFO},
                 {'f', S_IFREG}, {'l', S_IFLNK}, {'s', S_IFSOCK}};
    // Just one letter is accepted; an empty or longer argument goes to the error below.
    if (argument[0] && !argument[1]) {
        for (const auto& type : TYPES) {
            if (type.letter == argument[0]) {
                term.mode = type.type;
                return;
            }
        }
    }
    fatal_error("invalid argument '%s' to '%s'", argument, "-type");
}

void parse_perm(find_term& term, const char* argument) {
    // The sign is kept for match_perm and is not part of the mode. "-022" stores '-' and the mask
    // 022, and an argument without a sign stores its first byte, which means an exact comparison.
    term.compare = argument[0];
    const char* text = argument;
    if (*text == '/' || *text == '+' || *text == '-')
        ++text;
    const long mode = parse_mode_text(text, 0);
    // Tested while the value is still signed, before the cast to mode_t would turn -1 into a mask.
    if (mode == -1)
        fatal_error("invalid mode '%s'", text);
    term.mode = static_cast<mode_t>(mode);
}

// This wrapper and the next give both lookups the same signature, so that either can be passed to
// id_from_number_or_name.
std::uint32_t uid_lookup(const char* name) {
    return uid_of_user_name_or_die(name);
}
std::uint32_t gid_lookup(const char* name) {
    return gid_of_group_name_or_die(name);
}

// -exec's words up to ";" or "+"; returns the index after the terminator.
int parse_exec(find_state& state, find_term& term, char** words, int count, int at) {
    auto command = std::make_unique<exec_command>();
    // at is the first word after -exec. For "-exec rm {} ;" at index 0 it is 1, the search stops
    // at 3 and the function returns 4.
    int end = at;
    while (end < count && std::strcmp(words[end], ";") != 0 && std::strcmp(words[end], "+") != 0)
        ++end;
    // Either the terminator is missing or no command stands before it. Later code can therefore
    // rely on at least one word in the command.
    if (end == count || end == at)
        fatal_needs_argument("-exec");
    command->batch = words[end][0] == '+';
    std::size_t braces = 0;
    for (int i = at; i < end; ++i) {
        command->words.push_back(words[i]);
        command->brace_counts.push_back(count_substring(words[i], "{}"));
        braces += command->brace_counts.back();
    }
    // run_batch turns the word with "{}" into one argument per path and substitutes once in it, so
    // the batch form needs exactly one occurrence in the whole command.
    if (command->batch && braces != 1)
        fatal_error_text("only one '{}' allowed for -exec +");
    state.print_by_default = false;
    term.exec = std::move(command);
    return end + 1;
}

expression parse_expression(find_state& state, char** words, int count);

int matching_parenthesis(char** words, int count, int open) {
    // Counting begins with the opening word itself, so level is 1 after the first step and returns
    // to 0 at its partner. In "( a ( b ) c )" with open at 0 the inner pair goes to 2 and back,
    // and the result is 6.
    int level = 0;
    for (int i = open; i < count; ++i) {
        if (std::strcmp(words[i], "(") == 0)
            ++level;
        else if (std::strcmp(words[i], ")") == 0 && --level == 0)
            return i;
    }
    fatal_error_text("unpaired '('");
}

// Fills a term that takes an argument.
void parse_argument_term(find_state& state, find_term& term, const char* argument) {
    switch (term.kind) {
    case word_kind::NAME:
    case word_kind::INAME:
    case word_kind::PATH:
    case word_kind::WHOLENAME:
    case word_kind::IPATH:
        term.pattern = argument;
        // The case-insensitive words differ from their plain forms in this flag alone; evaluation
        // treats them alike.
        term.match_flags =
            term.kind == word_kind::INAME || term.kind == word_kind::IPATH ? FNM_CASEFOLD : 0;
        break;
    // Built once here and reused for each path that the term tests.
    case word_kind::REGEX: term.regex = std::make_unique<pattern_matcher>(argument, 0); break;
    case word_kind::TYPE: parse_type(term, argument); break;
    case word_kind::PERM: parse_perm(term, argument); break;
    case word_kind::MTIME:
    case word_kind::MMIN:
    case word_kind::LINKS: term.number = text_to_u32_or_die(take_compare(term, argument)); break;
    case word_kind::SIZE: parse_size(term, argument); break;
    case word_kind::NEWER: {
        struct stat reference;
        // The reference time is read once, before the walk starts, so changes to that file during
        // the walk have no effect. stat follows a link to its target.
        if (stat(argument, &reference) != 0)
            fatal_errno("can't stat '%s'", argument);
        term.time = reference.st_mtime;
        break;
    }
    case word_kind::INUM: term.number = text_to_u64_or_die(argument); break;
    case word_kind::USER: term.number = id_from_number_or_name(argument, uid_lookup); break;
    case word_kind::GROUP: term.number = id_from_number_or_name(argument, gid_lookup); break;
    // The depth limits go into the shared state and not into the term, so they hold for the whole
    // walk wherever they stand in the expression.
    case word_kind::MINDEPTH: state.min_depth = text_to_nonnegative_int_or_die(argument); break;
    case word_kind::MAXDEPTH: state.max_depth = text_to_nonnegative_int_or_die(argument); break;
    default: break;
    }
}

// Words that only set the walk and make no term.
bool is_setting(word_kind kind) {
    return kind == word_kind::FOLLOW || kind == word_kind::XDEV || kind == word_kind::DEPTH ||
           kind == word_kind::MINDEPTH || kind == word_kind::MAXDEPTH;
}

// Called for every word that got a term and does nothing for most. The depth limits are absent
// because parse_argument_term has stored them already.
void apply_setting(find_state& state, word_kind kind) {
    if (kind == word_kind::FOLLOW)
        state.walk_flags |= FIND_WALK_FOLLOW_ALL;
    else if (kind == word_kind::XDEV)
        state.xdev = true;
    else if (kind == word_kind::DEPTH)
        state.walk_flags |= WALK_DIRECTORY_AFTER;
}

// Reads the words in one pass. Adjacent terms join the current chain, -o opens a new one, and a
// group is parsed by a recursive call on the words between its parentheses.
expression parse_expression(find_state& state, char** words, int count) {
    expression parsed;
    // The first chain has to exist before any term arrives, because terms are appended to the last
    // one.
    parsed.chains.emplace_back();
    bool invert = false;
    for (int at = 0; at < count;) {
        const char* word = words[at++];
        const auto kind = look_up_word(word);
        if (!kind) {
            report_error("unrecognized: %s", word);
            show_usage_and_exit();
        }
        // Standing next to each other already joins two terms, so an explicit -a adds nothing.
        if (*kind == word_kind::AND || *kind == word_kind::AND_LONG)
            continue;
        if (*kind == word_kind::OR || *kind == word_kind::OR_LONG) {
            parsed.chains.emplace_back();
            continue;
        }
        if (*kind == word_kind::NOT || *kind == word_kind::NOT_LONG) {
            // The inversion waits for the next term, and a second "!" cancels the first.
            invert = !invert;
            continue;
        }
        find_term term;
        term.kind = *kind;
        if (*kind >= word_kind::NAME) {
            if (at == count)
                fatal_needs_argument(word);
            parse_argument_term(state, term, words[at++]);
        } else if (*kind == word_kind::OPEN_GROUP) {
            // at has already moved past the "(", hence the - 1. For "( -name x )" at index 0, at
            // is 1 and close is 3, so two words are parsed and reading goes on at 4.
            const int close = matching_parenthesis(words, count, at - 1);
            term.group =
                std::make_unique<expression>(parse_expression(state, words + at, close - at));
            at = close + 1;
        } else if (*kind == word_kind::EXEC) {
            at = parse_exec(state, term, words, count, at);
        } else if (*kind == word_kind::DELETE) {
            // A directory can be removed only when it is empty, so its contents have to be visited
            // before it.
            state.walk_flags |= WALK_DIRECTORY_AFTER;
            state.print_by_default = false;
        } else if (*kind == word_kind::PRINT || *kind == word_kind::PRINT0) {
            state.print_by_default = false;
        }
        apply_setting(state, *kind);
        // Settings have done their work on the state and get no place in the chain.
        if (is_setting(*kind))
            continue;
        term.invert = invert;
        invert = false;
        parsed.chains.back().push_back(std::move(term));
    }
    return parsed;
}

// ---- Evaluation ------------------------------------------------------------

bool compare_number(char compare, std::uint64_t value, std::uint64_t wanted) {
    if (compare == '+')
        return value > wanted;
    if (compare == '-')
        return value < wanted;
    return value == wanted;
}

// An age counts as N units from N full units up to one second less than N + 1. For -mtime 1 that
// is 86400 to 172799 seconds; +1 needs at least 172800, and -1 needs less than 86400.
bool compare_age(const find_term& term, std::int64_t modified, std::int64_t unit) {
    const std::int64_t age = static_cast<std::int64_t>(std::time(nullptr)) - modified;
    const std::int64_t low = static_cast<std::int64_t>(term.number) * unit;
    if (term.compare == '+')
        return age > low + unit - 1;
    if (term.compare == '-')
        return age < low;
    return age >= low && age <= low + unit - 1;
}

bool match_last_component(const find_term& term, const char* path) {
    std::string_view name(path);
    // Trailing slashes are dropped but the first byte is kept: "a/b//" gives "b", and "///" is
    // reduced to "/", which is matched as a name of its own.
    while (name.size() > 1 && name.back() == '/')
        name.remove_suffix(1);
    if (name == "/")
        return fnmatch(term.pattern, "/", term.match_flags) == 0;
    const std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    // fnmatch needs a terminated string, and the view may end before the path does.
    const std::string component(name);
    return fnmatch(term.pattern, component.c_str(), term.match_flags) == 0;
}

// With the mask 022 and a file of mode 0620, '+' matches because one bit is shared, while '-'
// fails because 002 is missing. The exact form ignores the file type but not the set-ID and sticky
// bits, so 755 does not match 04755.
bool match_perm(const find_term& term, mode_t mode) {
    if (term.compare == '+' || term.compare == '/')
        return (mode & term.mode) != 0;
    if (term.compare == '-')
        return (mode & term.mode) == term.mode;
    return (mode & PERMISSION_BITS) == term.mode;
}

// Regular files are judged by their size and directories by their entries; other types are not
// empty. A directory that cannot be opened is reported and counts as not empty.
bool is_empty_file(const char* path, const struct stat& status) {
    if (S_ISREG(status.st_mode))
        return status.st_size == 0;
    if (!S_ISDIR(status.st_mode))
        return false;
    DIR* directory = opendir(path);
    if (!directory) {
        report_errno_text(path);
        return false;
    }
    bool empty = true;
    // "." and ".." do not count as contents, and the first other entry settles the answer.
    while (const dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(directory);
    return empty;
}

bool delete_file(find_state& state, const char* path, const struct stat& status) {
    const bool directory = S_ISDIR(status.st_mode);
    // rmdir refuses ".", so the usual start directory is left in place without an error.
    if (directory && std::strcmp(path, ".") == 0)
        return true;
    // A failed removal is reported and makes the exit status 1, but the term still counts as true,
    // so the terms after it run.
    if ((directory ? rmdir(path) : unlink(path)) != 0) {
        report_errno_text(path);
        state.status = EXIT_FAILURE;
    }
    return true;
}

// Paths printed so far appear before what the command writes.
bool run_command_words(std::vector<char*>& argv) {
    // The program launcher needs a null at the end of the list. It is added to the caller's
    // vector, so each run needs a newly built one.
    argv.push_back(nullptr);
    std::fflush(stdout);
    const int result = launch_program_and_wait(argv.data());
    // A negative result means that the command could not be run and is reported here; a nonzero
    // status from the command just makes the term false.
    if (result < 0)
        report_errno_text(argv[0]);
    return result == 0;
}

bool exec_for_file(const exec_command& command, const char* path) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < command.words.size(); ++i) {
        const std::string_view word = command.words[i];
        words.push_back(command.brace_counts[i]
                            ? replace_all_substrings(word, command.brace_counts[i], "{}", path)
                            : std::string(word));
    }
    // The pointers are taken only after words is complete, because a vector that grows moves its
    // strings and would leave earlier pointers dangling.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    return run_command_words(argv);
}

// Runs the "+" command on the collected paths and forgets them.
bool run_batch(exec_command& command) {
    // The replaced texts are all built before the second loop takes pointers to them, since growth
    // would move them. That loop meets the words in the same order, so next walks through replaced
    // in step. "cp {} " with the paths a and b gives the arguments cp, a and b.
    std::vector<std::string> replaced;
    for (std::size_t i = 0; i < command.words.size(); ++i) {
        if (!command.brace_counts[i])
            continue;
        for (const std::string& path : command.collected)
            replaced.push_back(replace_all_substrings(command.words[i], 1, "{}", path));
    }
    std::vector<char*> argv;
    std::size_t next = 0;
    for (std::size_t i = 0; i < command.words.size(); ++i) {
        if (!command.brace_counts[i]) {
            argv.push_back(const_cast<char*>(command.words[i]));
            continue;
        }
        for (std::size_t n = 0; n < command.collected.size(); ++n)
            argv.push_back(replaced[next++].data());
    }
    // The paths can be forgotten before the run, because argv points into replaced and the
    // original words and not into collected.
    command.collected.clear();
    command.collected_length = 0;
    return run_command_words(argv);
}

// While paths are merely gathered the term is true, whatever the command will later return. Its
// real result appears only for the path that fills the batch, which is part of that run.
bool exec_in_batch(find_state& state, find_term& term, const char* path) {
    exec_command& command = *term.exec;
    command.collected.emplace_back(path);
    command.collected_length += std::strlen(path) + EXEC_ENTRY_OVERHEAD;
    if (command.collected_length < state.exec_space_limit)
        return true;
    const bool success = run_batch(command);
    // The two are equal when the term is false after its inversion: a failed plain command, or a
    // successful one behind "!".
    if (success == term.invert)
        state.status = EXIT_FAILURE;
    return success;
}

// Runs every pending "+" batch, those in groups too; a failure, after the
// term's inversion, makes the exit status 1.
void run_pending_batches(find_state& state, expression& tree) {
    for (auto& chain : tree.chains) {
        for (find_term& term : chain) {
            if (term.group)
                run_pending_batches(state, *term.group);
            if (term.exec && term.exec->batch && !term.exec->collected.empty() &&
                run_batch(*term.exec) == term.invert)
                state.status = EXIT_FAILURE;
        }
    }
}

// Reached after the walk and from -quit, so a search that stops early still runs the batches
// gathered until then.
[[noreturn]] void quit_find(find_state& state) {
    run_pending_batches(state, state.root);
    exit_after_flushing_stdout(state.status);
}

// Declared early because run_term evaluates groups through it.
bool evaluate(find_state& state, expression& tree, const char* path, const struct stat& status,
              bool& prune);

// The result is a set of bits, and the bool results fit in as 0 or 1, which are TERM_FALSE and
// TERM_TRUE. A group can return just a truth value, so a -prune inside it reaches the caller
// through prune.
int run_term(find_state& state, find_term& term, const char* path, const struct stat& status,
             bool& prune) {
    switch (term.kind) {
    case word_kind::PRINT:
        std::fputs(path, stdout);
        std::putc('\n', stdout);
        return TERM_TRUE;
    case word_kind::PRINT0:
        std::fputs(path, stdout);
        std::putc('\0', stdout);
        return TERM_TRUE;
    case word_kind::PRUNE: return TERM_TRUE_PRUNE;
    case word_kind::QUIT: quit_find(state);
    case word_kind::DELETE: return delete_file(state, path, status);
    case word_kind::EMPTY: return is_empty_file(path, status);
    case word_kind::EXEC:
        return term.exec->batch ? exec_in_batch(state, term, path)
                                : exec_for_file(*term.exec, path);
    // access asks the system with the real user and group IDs instead of judging the mode bits.
    case word_kind::EXECUTABLE: return access(path, X_OK) == 0;
    case word_kind::OPEN_GROUP: return evaluate(state, *term.group, path, status, prune);
    case word_kind::NAME:
    case word_kind::INAME: return match_last_component(term, path);
    case word_kind::PATH:
    case word_kind::WHOLENAME:
    case word_kind::IPATH: return fnmatch(term.pattern, path, term.match_flags) == 0;
    case word_kind::REGEX: {
        const auto span = term.regex->match(path);
        // The match has to cover the path from its first byte to its last; one in the middle does
        // not count.
        return span && span->start == 0 && span->end == std::strlen(path);
    }
    case word_kind::TYPE: return (status.st_mode & S_IFMT) == term.mode;
    case word_kind::PERM: return match_perm(term, status.st_mode);
    case word_kind::MTIME: return compare_age(term, status.st_mtime, SECONDS_PER_DAY);
    case word_kind::MMIN: return compare_age(term, status.st_mtime, SECONDS_PER_MINUTE);
    case word_kind::NEWER: return term.time < status.st_mtime;
    case word_kind::INUM: return status.st_ino == term.number;
    case word_kind::USER: return status.st_uid == term.number;
    case word_kind::GROUP: return status.st_gid == term.number;
    case word_kind::SIZE:
        return compare_number(term.compare, static_cast<std::uint64_t>(status.st_size),
                              term.number);
    case word_kind::LINKS: return compare_number(term.compare, status.st_nlink, term.number);
    default: return TERM_TRUE;
    }
}

bool evaluate(find_state& state, expression& tree, const char* path, const struct stat& status,
              bool& prune) {
    // In "-name tmp -prune -o -print" a directory tmp satisfies the first chain, so it is pruned
    // and -print is not reached. Other files fail at -name and go on to the second chain. Terms
    // have side effects, so their order and the early stops are part of the result.
    for (auto& chain : tree.chains) {
        bool all_true = true;
        for (find_term& term : chain) {
            const int result = run_term(state, term, path, status, prune);
            // Noted before the inversion is applied: "! -prune" is false but still keeps the walk
            // out of the directory.
            if (result & TERM_PRUNE)
                prune = true;
            if (static_cast<bool>(result & TERM_TRUE) == term.invert) {
                all_true = false;
                break;
            }
        }
        if (all_true)
            return true;
    }
    return false;
}

// ---- Walking ---------------------------------------------------------------

bool on_other_device(const find_state& state, const struct stat& status) {
    // Only directories are checked, since the answer is about entering them. The device of any
    // start path is accepted, not just that of the path being walked.
    if (!state.xdev || !S_ISDIR(status.st_mode))
        return false;
    for (dev_t device : state.start_devices) {
        if (device == status.st_dev)
            return false;
    }
    return true;
}

// Whether the contents of a directory are to be walked, decided before they
// are read in either order of walking.
int may_enter(const char*, const struct stat& status, void* user_data, int depth) {
    const find_state& state = *static_cast<find_state*>(user_data);
    // With a limit of 1, the entries at depth 1 are still visited, but their contents are not.
    if (depth >= state.max_depth || on_other_device(state, status))
        return WALK_SKIP_CONTENTS;
    return WALK_DESCEND;
}

int visit(const char* path, const struct stat& status, void* user_data, int depth) {
    find_state& state = *static_cast<find_state*>(user_data);
    // Above the minimum depth nothing is evaluated or printed, yet the walk has to go on down to
    // reach the deeper files.
    if (depth < state.min_depth)
        return on_other_device(state, status) ? WALK_SKIP_CONTENTS : WALK_DESCEND;
    if (depth > state.max_depth)
        return WALK_SKIP_CONTENTS;
    bool prune = false;
    // The default print happens here, after the whole expression, and only when it is true.
    if (evaluate(state, state.root, path, status, prune) && state.print_by_default)
        std::puts(path);
    if (prune || may_enter(path, status, user_data, depth) == WALK_SKIP_CONTENTS)
        return WALK_SKIP_CONTENTS;
    return WALK_DESCEND;
}

// Whether any term needs more of a file's status than its type.
bool needs_status(const expression& tree) {
    // A new term that reads more of the status than the file type has to be listed here; otherwise
    // the walk may run with WALK_TYPE_ONLY and the term would test fields that were not filled in.
    for (const auto& chain : tree.chains) {
        for (const find_term& term : chain) {
            switch (term.kind) {
            case word_kind::PERM:
            case word_kind::MTIME:
            case word_kind::MMIN:
            case word_kind::NEWER:
            case word_kind::INUM:
            case word_kind::USER:
            case word_kind::GROUP:
            case word_kind::SIZE:
            case word_kind::LINKS:
            case word_kind::EMPTY: return true;
            case word_kind::OPEN_GROUP:
                if (needs_status(*term.group))
                    return true;
                break;
            default: break;
            }
        }
    }
    return false;
}

// Leading -H, -L and -P; returns the first argument after them.
char** parse_leading_options(find_state& state, char** argv) {
    // Letters can be combined, as in "-HL". A word with any other letter, such as "-print",
    // already belongs to the expression and ends the loop, and so does a lone "-".
    for (; *argv && (*argv)[0] == '-'; ++argv) {
        if (std::strcmp(*argv, "--") == 0)
            return argv + 1;
        const char* letters = *argv + 1;
        if (!*letters || letters[std::strspn(letters, "HLP")] != '\0')
            break;
        for (; *letters; ++letters) {
            if (*letters == 'H')
                state.walk_flags |= FIND_WALK_FOLLOW_TOP;
            else if (*letters == 'L')
                state.walk_flags |= FIND_WALK_FOLLOW_ALL;
        }
    }
    return argv;
}

// Marks the end of the start paths: the words before the first match are paths, and everything
// from there on is parsed as the expression.
bool starts_expression(const char* word) {
    return word[0] == '-' || std::strcmp(word, "!") == 0 || std::strcmp(word, "(") == 0;
}

} // namespace

int find_entry(int, char** argv) {
    find_state state;
    // setvbuf has to come before any other operation on the stream, so this precedes the parsing.
    std::setvbuf(stdout, state.output_buffer, _IOFBF, sizeof state.output_buffer);
    state.exec_space_limit = static_cast<std::size_t>(argument_space_limit() - EXEC_SPACE_RESERVE);

    char** paths = parse_leading_options(state, argv + 1);
    char** words = paths;
    while (*words && !starts_expression(*words))
        ++words;
    int word_count = 0;
    while (words[word_count])
        ++word_count;
    state.root = parse_expression(state, words, word_count);

    // Decided after parsing because it depends on the finished tree. When no term needs more than
    // the type, the walker is told so.
    if (!needs_status(state.root))
        state.walk_flags |= WALK_TYPE_ONLY;
    std::vector<const char*> starts(paths, words);
    if (starts.empty())
        starts.push_back(".");
    if (state.xdev) {
        for (const char* start : starts) {
            struct stat status;
            state.start_devices.push_back(stat(start, &status) == 0 ? status.st_dev : 0);
        }
    }
    for (const char* start : starts) {
        // visit serves as both callbacks, while may_enter is the gate before a directory is read,
        // which is what limits the descent when directories are visited after their contents. A
        // failed start path makes the exit status 1 and the remaining ones are still walked.
        if (!walk_directory_tree_gated(start, state.walk_flags, visit, visit, may_enter, &state, 0))
            state.status = EXIT_FAILURE;
    }
    quit_find(state);
}
