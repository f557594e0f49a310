// xargs: run a command with arguments read from standard input.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"

// Builds command lines from the words on standard input and runs them in rounds. xargs_entry turns
// the options into limits held in one xargs_state; run_rounds then repeats reading, building argv
// and running until the input gives no more arguments or a result stops it. The readers share
// input and pending: a word cut off by the size limit stays in pending and opens the next round.
// With a parallel limit of 1 each round waits for its program; otherwise children are counted in
// running, and a last run_command call with the limit at 0 waits for those left.
KORVANE_COMMAND("xargs", xargs_entry, usr_bin, drop,
                "[OPTIONS] [PROG ARGS]\n"
                "\n"
                "Run PROG on every item given by stdin\n"
                "\n"
                "\t-0\tNUL terminated input\n"
                "\t-a FILE\tRead from FILE instead of stdin\n"
                "\t-r\tDon't run command if input is empty\n"
                "\t-t\tPrint the command on stderr before execution\n"
                "\t-p\tAsk user whether to run each command\n"
                "\t-e[STR]\tSTR stops input processing\n"
                "\t-E STR\tSTR stops input processing\n"
                "\t-I STR\tReplace STR within PROG ARGS with input line\n"
                "\t-i[STR]\tSame as -I, STR defaults to {}\n"
                "\t-n N\tPass no more than N args to PROG\n"
                "\t-s N\tPass command line of no more than N bytes\n"
                "\t-P N\tRun up to N PROGs in parallel\n"
                "\t-x\tExit if size is exceeded");

namespace {

constexpr const char* XARGS_OPTIONS = "+trn:s:e::E:px0I:i::P:+a:";

enum : unsigned {
    OPT_TRACE = option_bit(XARGS_OPTIONS, 't'),
    OPT_NO_RUN_IF_EMPTY = option_bit(XARGS_OPTIONS, 'r'),
    OPT_MAX_ARGS = option_bit(XARGS_OPTIONS, 'n'),
    OPT_MAX_SIZE = option_bit(XARGS_OPTIONS, 's'),
    OPT_EOF_OPTIONAL = option_bit(XARGS_OPTIONS, 'e'),
    OPT_EOF = option_bit(XARGS_OPTIONS, 'E'),
    OPT_PROMPT = option_bit(XARGS_OPTIONS, 'p'),
    OPT_EXIT_ON_SIZE = option_bit(XARGS_OPTIONS, 'x'),
    OPT_NUL = option_bit(XARGS_OPTIONS, '0'),
    OPT_REPLACE = option_bit(XARGS_OPTIONS, 'I'),
    OPT_REPLACE_OPTIONAL = option_bit(XARGS_OPTIONS, 'i'),
    OPT_PARALLEL = option_bit(XARGS_OPTIONS, 'P'),
    OPT_ARG_FILE = option_bit(XARGS_OPTIONS, 'a'),
};

// Replaces a -P value of 0 or less, which leaves a limit of 0 free to mean the final wait in
// run_command.
constexpr int DEFAULT_PARALLEL = 100;
// Without -s the budget is at most 32768 - 2048 = 30720 bytes, the command's own words included.
constexpr long SIZE_CAP = 32768;
constexpr long SIZE_RESERVE = 2048;
constexpr std::size_t INPUT_BLOCK = 64 * 1024;

// 123 is remembered while the run goes on; each of the next four statuses ends it.
constexpr int STATUS_COMMAND_FAILED = 123;
constexpr int STATUS_COMMAND_255 = 124;
constexpr int STATUS_COMMAND_KILLED = 125;
constexpr int STATUS_CANNOT_RUN = 126;
constexpr int STATUS_NOT_FOUND = 127;
constexpr int EXIT_STATUS_ABORT = 255;

// ESCAPED lasts for one byte, which is taken as it is. QUOTED lasts until the next quote of the
// same kind, and a backslash inside quotes is plain text.
enum class quote_state : std::uint8_t { NORMAL, QUOTED, ESCAPED };

// Standard input, read in blocks; a read error is fatal, never taken for
// the end of the input.
struct input_bytes {
    char block[INPUT_BLOCK];
    std::size_t start = 0;
    std::size_t end = 0;
    bool at_end = false;

    int next() {
        // The block is refilled only when it is used up. at_end makes the end lasting: a terminal
        // could give more bytes to a read made after its end-of-file.
        if (start == end) {
            if (at_end)
                return EOF;
            const ssize_t got = read_retry(STDIN_FILENO, block, sizeof block);
            if (got < 0)
                fatal_errno_text(STANDARD_INPUT_LABEL);
            if (got == 0) {
                at_end = true;
                return EOF;
            }
            start = 0;
            end = static_cast<std::size_t>(got);
        }
        // Through unsigned char the byte 0xFF comes back as 255 and cannot be taken for EOF, which
        // is negative.
        return static_cast<unsigned char>(block[start++]);
    }
};

// What a run carries from round to round. arguments and used are emptied after each round, while
// pending, quoting and input keep the place reached in the text.
struct xargs_state {
    unsigned options = 0;
    std::vector<std::string> command;    // the command's own words
    std::vector<std::string> arguments;  // this round's arguments
    std::string pending;                 // a word not finished in the last round
    std::string_view replacement = "{}"; // -I/-i
    const char* eof_string = nullptr;
    char line_separator = '\n';
    // What is left for arguments once the command's words are taken off.
    std::size_t size_limit = 0;
    std::size_t count_limit = 0;
    std::size_t used = 0; // bytes of this round's arguments, terminators included
    int parallel_limit = 1;
    int running = 0;
    int status = EXIT_SUCCESS;
    // Set by -r, -I and -i, and by run_rounds after its first round, so that only the first round
    // can run the command without arguments.
    bool no_run_if_empty = false;
    bool input_ended = false;
    // The quoting reader's state within the pending word, which a full
    // buffer can leave unfinished until the next round.
    quote_state quoting = quote_state::NORMAL;
    // The quote character that opened the quoted part; it has a meaning only while quoting is
    // QUOTED.
    char quote = 0;
    input_bytes input;
};

// The size budget of one round: false when the pending word has filled it.
bool has_room(const xargs_state& state) {
    // The strict comparison leaves the byte for the terminator. With a limit of 10, "abcd" brings
    // used to 5; a second word of 4 bytes still has room and ends at 10, while one of 5 bytes
    // stops the round.
    return state.used + state.pending.size() < state.size_limit;
}

// Stores the finished pending word; true when the count limit is reached.
bool finish_word(xargs_state& state) {
    state.used += state.pending.size() + 1;
    state.arguments.push_back(std::move(state.pending));
    // A string that was moved from has no promised content, so it is emptied before the next word
    // is gathered in it.
    state.pending.clear();
    return state.arguments.size() >= state.count_limit;
}

void discard_rest_of_input(xargs_state& state) {
    // Reading on to the end lets a program that writes into the pipe finish instead of failing on
    // a closed one.
    while (state.input.next() != EOF) {
    }
    state.input_ended = true;
}

// Ends a word of the quoting reader; true when the reading ends.
bool complete_quoted_word(xargs_state& state) {
    if (state.quoting == quote_state::QUOTED)
        fatal_error("unmatched %s quote", state.quote == '\'' ? "single" : "double");
    // Only a whole word equal to the string ends the input. The word itself is dropped, and the
    // arguments gathered before it still run. The other two readers do not come through here, so
    // -e and -E have no effect on them.
    if (state.eof_string && state.pending == state.eof_string) {
        state.pending.clear();
        discard_rest_of_input(state);
        return true;
    }
    return finish_word(state);
}

// Bytes 9 to 13 are tab, newline, vertical tab, form feed and carriage return. The test does not
// depend on the locale.
bool is_separating_blank(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

void read_quoted_arguments(xargs_state& state) {
    while (!state.input_ended && has_room(state)) {
        const int c = state.input.next();
        if (c == EOF) {
            state.input_ended = true;
            // The last word needs no blank after it. An open quote is passed on even without text,
            // because complete_quoted_word raises the error for it.
            if (!state.pending.empty() || state.quoting == quote_state::QUOTED)
                complete_quoted_word(state);
            return;
        }
        if (state.quoting == quote_state::ESCAPED) {
            state.pending += static_cast<char>(c);
            state.quoting = quote_state::NORMAL;
        } else if (state.quoting == quote_state::QUOTED) {
            if (c == state.quote)
                state.quoting = quote_state::NORMAL;
            else
                state.pending += static_cast<char>(c);
        } else if (is_separating_blank(c)) {
            // Blanks in a row find pending empty and so add no empty arguments.
            if (!state.pending.empty() && complete_quoted_word(state))
                return;
        } else if (c == '\\') {
            state.quoting = quote_state::ESCAPED;
        } else if (c == '\'' || c == '"') {
            state.quoting = quote_state::QUOTED;
            state.quote = static_cast<char>(c);
        } else {
            state.pending += static_cast<char>(c);
        }
    }
}

// Splits at NUL bytes alone; blanks, quotes and backslashes are plain text here. Empty items are
// kept: a, NUL, NUL, b gives a, an empty argument and b.
void read_nul_arguments(xargs_state& state) {
    while (!state.input_ended && has_room(state)) {
        const int c = state.input.next();
        if (c == EOF) {
            state.input_ended = true;
            if (!state.pending.empty())
                finish_word(state);
            return;
        }
        if (c != '\0') {
            state.pending += static_cast<char>(c);
        } else if (finish_word(state)) {
            return;
        }
    }
}

// One line becomes the replacement text in every template word.
void read_replacement_line(xargs_state& state) {
    state.arguments.clear();
    for (;;) {
        if (state.input_ended || !has_room(state))
            break;
        const int c = state.input.next();
        if (c == EOF) {
            state.input_ended = true;
            // A last line without a terminator is still used, but nothing after the last
            // terminator is not a line. An empty line elsewhere runs the command with an empty
            // replacement.
            if (state.pending.empty())
                return;
            break;
        }
        if (c == state.line_separator || c == '\0')
            break;
        state.pending += static_cast<char>(c);
    }
    // A line that fills the budget stays in pending while arguments is empty, and run_rounds takes
    // that pair for the "argument line too long" error.
    if (!has_room(state))
        return;
    const std::string line = std::move(state.pending);
    state.pending.clear();
    for (const std::string& word : state.command) {
        // With the replacement {} and the line x, the words cp {} {}.bak become cp x x.bak. Words
        // without the replacement are copied unchanged.
        const std::size_t count = count_substring(word, state.replacement);
        state.arguments.push_back(
            count ? replace_all_substrings(word, count, state.replacement, line) : word);
    }
}

// The pointers lead into the strings of state, so the vector is good only until command or
// arguments changes. In replacement mode arguments already holds the whole command line, program
// name first, and command is not put in front again.
std::vector<char*> argument_vector(xargs_state& state) {
    std::vector<char*> argv;
    if (!(state.options & (OPT_REPLACE | OPT_REPLACE_OPTIONAL))) {
        for (std::string& word : state.command)
            argv.push_back(word.data());
    }
    for (std::string& word : state.arguments)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

// -t and -p: the command line on standard error; with -p the answer.
bool show_and_confirm(const xargs_state& state, char* const* argv) {
    for (char* const* word = argv; *word; ++word)
        std::fprintf(stderr, word == argv ? "%s" : " %s", *word);
    if (!(state.options & OPT_PROMPT)) {
        std::fputc('\n', stderr);
        return true;
    }
    std::fputs(" ?...", stderr);
    std::fflush(stderr);
    // The answer is read from the terminal because standard input carries the arguments.
    unique_stream tty(std::fopen("/dev/tty", "r"));
    if (!tty)
        fatal_errno("can't open '%s'", "/dev/tty");
    return ask_yes_from_stream(tty.get());
}

// Takes one wait result into the exit status; false when the run must stop.
bool take_result(xargs_state& state, int result, const char* name) {
    // Death by a signal arrives as WAIT_KILLED_BASE plus the signal number, so it must be sorted
    // out before the test for a positive result below.
    if (result >= WAIT_KILLED_BASE) {
        report_error("'%s' terminated by signal %u", name,
                     static_cast<unsigned>(result - WAIT_KILLED_BASE));
        state.status = STATUS_COMMAND_KILLED;
        return false;
    }
    if (result == EXIT_STATUS_ABORT) {
        report_error("%s: exited with status 255; aborting", name);
        state.status = STATUS_COMMAND_255;
        return false;
    }
    // A later success does not reset this status, so one failed command is enough to make the
    // whole run end with 123.
    if (result > 0)
        state.status = STATUS_COMMAND_FAILED;
    return true;
}

bool report_not_run(xargs_state& state, const char* name) {
    // Saved first, since reporting may change errno and the exit status is chosen by it.
    const int error = errno;
    report_errno_text(name);
    state.status = error == ENOENT ? STATUS_NOT_FOUND : STATUS_CANNOT_RUN;
    return false;
}

// Brings a raw wait status into the form that take_result reads, so that parallel and sequential
// runs are judged by the same rules.
int wait_result_of(int raw) {
    return WIFSIGNALED(raw) ? WAIT_KILLED_BASE + WTERMSIG(raw) : WEXITSTATUS(raw);
}

// Collects finished children (waiting while the limit is reached); false
// when a child's result stops the run.
bool collect_children(xargs_state& state, const char* name) {
    while (state.running > 0) {
        int raw = 0;
        // Blocks only while the limit is reached. With a limit of 2 and 2 children running, the
        // first pass waits for one; after that 1 is left and further passes only poll. With a
        // limit of 0 each pass waits.
        const bool must_wait = state.running >= state.parallel_limit;
        const pid_t pid = waitpid_retry(-1, &raw, must_wait ? 0 : WNOHANG);
        if (pid <= 0)
            break;
        --state.running;
        if (!take_result(state, wait_result_of(raw), name))
            return false;
    }
    return true;
}

// Runs argv; false when the run must stop. A parallel limit of 0 only waits
// for the children still running.
bool run_command(xargs_state& state, char* const* argv) {
    // The final wait passes no argv, so the name for messages then comes from the command's words.
    const char* name = argv ? argv[0] : state.command[0].c_str();
    if (state.parallel_limit == 1) {
        const int result = launch_program_and_wait(argv);
        if (result < 0)
            return report_not_run(state, name);
        return take_result(state, result, name);
    }
    // Finished children are collected before the launch, to free a slot when the limit is reached.
    if (!collect_children(state, name))
        return false;
    if (state.parallel_limit == 0)
        return true;
    if (launch_program(argv) < 0)
        return report_not_run(state, name);
    ++state.running;
    return true;
}

void read_round(xargs_state& state) {
    if (state.options & (OPT_REPLACE | OPT_REPLACE_OPTIONAL))
        read_replacement_line(state);
    else if (state.options & OPT_NUL)
        read_nul_arguments(state);
    else
        read_quoted_arguments(state);
}

void run_rounds(xargs_state& state) {
    for (;;) {
        read_round(state);
        // No argument but text in pending means that a single word filled the whole budget. With
        // nothing pending either, the first round still runs the command once, unless
        // no_run_if_empty is set.
        if (state.arguments.empty()) {
            if (!state.pending.empty())
                fatal_error_text("argument line too long");
            if (state.no_run_if_empty)
                return;
        }
        std::vector<char*> argv = argument_vector(state);
        bool run = true;
        if (state.options & (OPT_TRACE | OPT_PROMPT))
            run = show_and_confirm(state, argv.data());
        // A refused prompt skips this round only, while a false from run_command ends the run.
        if (run && !run_command(state, argv.data()))
            return;
        state.arguments.clear();
        state.used = 0;
        state.no_run_if_empty = true;
    }
}

// Each command word costs its length and a terminator: out of 30720 bytes, echo leaves 30715. The
// sum is signed, so a command larger than the limit shows up as a negative number instead of
// wrapping round.
std::size_t size_limit_of(const xargs_state& state, const char* size_text) {
    long limit = size_text ? static_cast<long>(text_to_u32_or_die(size_text, 1, INT_MAX))
                           : std::min(argument_space_limit(), SIZE_CAP) - SIZE_RESERVE;
    for (const std::string& word : state.command)
        limit -= static_cast<long>(word.size()) + 1;
    if (limit <= 0)
        fatal_error_text("can't fit single argument within argument list size limit");
    return static_cast<std::size_t>(limit);
}

} // namespace

int xargs_entry(int, char** argv) {
    static constexpr long_option LONG_OPTIONS[] = {{"no-run-if-empty", no_argument, 'r'}};
    const char *max_args = nullptr, *max_size = nullptr, *eof_optional = nullptr, *eof = nullptr,
               *replace = nullptr, *replace_optional = nullptr, *arg_file = nullptr;
    int parallel = 1;
    // Static because the struct contains the 64 KiB input block, which would otherwise lie on the
    // stack.
    static xargs_state state;
    // The values are stored in the order in which XARGS_OPTIONS lists the options that take one:
    // n, s, e, E, I, i, P, a. A new option with a value needs the same place in both.
    state.options =
        parse_options_long(argv, XARGS_OPTIONS, LONG_OPTIONS, &max_args, &max_size, &eof_optional,
                           &eof, &replace, &replace_optional, &parallel, &arg_file);
    argv += optind;
    const unsigned options = state.options;
    if (options & OPT_PARALLEL)
        state.parallel_limit = parallel <= 0 ? DEFAULT_PARALLEL : parallel;
    if (options & OPT_ARG_FILE) {
        const unique_fd fd = open_path_or_die(arg_file, O_RDONLY | O_CLOEXEC);
        // The readers use descriptor 0 throughout, so the file is put in its place.
        dup2_or_die(fd.get(), STDIN_FILENO);
    }
    state.eof_string = options & OPT_EOF            ? eof
                       : options & OPT_EOF_OPTIONAL ? eof_optional
                                                    : nullptr;
    // -E wins over -e, and an empty string means no end string at all.
    if (state.eof_string && !*state.eof_string)
        state.eof_string = nullptr;
    if (options & OPT_NUL)
        state.line_separator = '\0';
    if (options & OPT_REPLACE)
        state.replacement = replace;
    else if ((options & OPT_REPLACE_OPTIONAL) && replace_optional)
        state.replacement = replace_optional;
    if (options & (OPT_REPLACE | OPT_REPLACE_OPTIONAL | OPT_NO_RUN_IF_EMPTY))
        state.no_run_if_empty = true;

    if (!*argv)
        state.command.emplace_back("echo");
    for (; *argv; ++argv)
        state.command.emplace_back(*argv);
    state.size_limit = size_limit_of(state, max_size);
    // An argument takes at least one byte of the budget, its terminator, so without -n the count
    // is never reached before the size.
    state.count_limit = max_args ? text_to_u32_or_die(max_args, 1, INT_MAX) : state.size_limit;

    run_rounds(state);
    // The limit of 0 turns this last call into a wait for the children left, ending early if a
    // result stops the run.
    state.parallel_limit = 0;
    run_command(state, nullptr);
    exit_after_flushing_stdout(state.status);
}
