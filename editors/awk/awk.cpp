// awk: the pattern scanning and processing language.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "core/command.h"
#include "editors/awk/interpreter.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/text/encodings.h"

// Registers the command and carries a run from the command line to awk_run. awk_entry parses the
// options into an awk_start, then hands it to run_awk, on a separate large stack if possible and
// on the main stack otherwise. run_awk builds the interpreter state in a fixed order: built-in
// variables and streams, then -F and -v, then the program sources, and last ARGV from the operands
// that are left. Later steps rely on earlier ones, so that options override the defaults and a
// program text taken from the operands stays out of ARGV.
KORVANE_COMMAND("awk", awk_entry, usr_bin, drop,
                "[OPTIONS] [AWK_PROGRAM] [FILE]...\n"
                "\n"
                "Run the awk program over the FILEs (standard input without any)\n"
                "\n"
                "\t-v VAR=VAL\tSet variable before the program starts\n"
                "\t-F SEP\tUse SEP as field separator\n"
                "\t-f FILE\tRead program from FILE (- for standard input)\n"
                "\t-e AWK_PROGRAM\tRun this program text\n"
                "\t-W ARG\tIgnored, with a warning\n"
                "\n"
                "-f and -e may be repeated: the files are read first, then the texts.\n"
                "An operand VAR=VAL among the FILEs is an assignment made when it is reached.");

namespace {

// The leading + ends option parsing at the first operand, so options after the program text are
// left for ARGV. The letters marked * are collected into lists, in the order passed to
// parse_options.
constexpr const char* AWK_OPTIONS = "+F:v:*f:*e:*W:";

enum : unsigned {
    OPT_SEPARATOR = option_bit(AWK_OPTIONS, 'F'),
    OPT_ASSIGN = option_bit(AWK_OPTIONS, 'v'),
    OPT_FILE = option_bit(AWK_OPTIONS, 'f'),
    OPT_TEXT = option_bit(AWK_OPTIONS, 'e'),
    OPT_IGNORED = option_bit(AWK_OPTIONS, 'W'),
};

// Deep recursion in awk programs runs on a stack as large as the memory.
// Where none can be had, it is bounded by this much of the main stack (the
// address sanitizer takes a stack beyond 64 MiB for a broken one).
#ifdef KORVANE_SANITIZED
constexpr std::size_t STACK_ROOM = 56u << 20;
#else
// 100 MiB, used only when run_awk runs on the main stack.
constexpr std::size_t STACK_ROOM = 100u << 20;
#endif
constexpr const char COMMAND_LINE_SOURCE[] = "cmd. line";

struct initial_value {
    special_variable slot;
    const char* text; // none: the number 0
};

// Scalars only: ENVIRON and ARGV are arrays and are filled in by their own code.
constexpr initial_value INITIAL_VALUES[] = {
    {VAR_CONVFMT, "%.6g"}, {VAR_OFMT, "%.6g"},    {VAR_FS, " "},       {VAR_OFS, " "},
    {VAR_ORS, "\n"},       {VAR_RS, "\n"},        {VAR_RT, ""},        {VAR_FILENAME, ""},
    {VAR_SUBSEP, "\x1c"},  {VAR_ARGIND, nullptr}, {VAR_ARGC, nullptr}, {VAR_ERRNO, nullptr},
    {VAR_FNR, nullptr},    {VAR_NR, nullptr},     {VAR_NF, nullptr},   {VAR_IGNORECASE, nullptr},
};

void set_special_variables(awk_state& state) {
    awk_init_program(state.program);
    for (const auto& value : INITIAL_VALUES) {
        awk_variable& cell = awk_global(state, value.slot);
        if (value.text)
            awk_set_string(cell, value.text);
        else
            awk_set_number(cell, 0);
        // Called once the cell holds its value, as any direct store to a special variable here
        // must be followed by this call; run_awk does the same after -F.
        awk_on_special_assign(state, value.slot);
    }
    awk_variable& environment = awk_global(state, VAR_ENVIRON);
    awk_set_number(environment, 0);
    // own_array holds the ownership, while array is the pointer that lookups go through; both must
    // be set.
    environment.own_array = std::make_unique<awk_array>();
    environment.array = environment.own_array.get();
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        // Splits at the first equals sign only: "A=b=c" gives key "A" and value "b=c". An entry
        // without one is skipped.
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        awk_set_user_string(environment.array->get(text.substr(0, equals)),
                            text.substr(equals + 1));
    }
}

void add_standard_streams(awk_state& state) {
    struct standard {
        const char* name;
        std::FILE* file;
        bool output;
    };
    for (const standard& s :
         {standard{"/dev/stdin", stdin, false}, standard{"/dev/stdout", stdout, true},
          standard{"/dev/stderr", stderr, true}}) {
        auto stream = std::make_unique<awk_stream>();
        stream->file = s.file;
        stream->output = s.output;
        stream->standard = true;
        // Only standard input is given a descriptor to read from; the two output streams get -1.
        stream->reader.fd = s.output ? -1 : STDIN_FILENO;
        state.streams.emplace(s.name, std::move(stream));
    }
}

// first is the index in argv of the first operand after the program text, if that was an operand.
// For "awk PROG a b", first is 2 and argc 4, so ARGV[1] is "a", ARGV[2] is "b" and ARGC is 3,
// since ARGV[0] counts too.
void set_arguments(awk_state& state, int argc, char** argv, int first) {
    awk_variable& arguments = awk_global(state, VAR_ARGV);
    arguments.own_array = std::make_unique<awk_array>();
    arguments.array = arguments.own_array.get();
    awk_set_user_string(arguments.array->get("0"), "awk");
    int count = 1;
    for (int i = first; i < argc; ++i, ++count)
        awk_set_user_string(arguments.array->get(std::to_string(count)), argv[i]);
    awk_set_number(awk_global(state, VAR_ARGC), count);
}

std::string read_program_file(const char* name) {
    // Only a lone "-" means standard input; a longer name starting with a dash is read as a file.
    if (name[0] == '-' && name[1] == '\0') {
        auto text = read_fd_alloc(STDIN_FILENO);
        if (!text)
            fatal_errno("can't read '%s'", STANDARD_INPUT_LABEL);
        return std::move(*text);
    }
    return read_file_alloc_or_die(name);
}

// The command line, parsed on the main stack and run on the large one.
struct awk_start {
    int argc = 0;
    char** argv = nullptr;
    std::uint32_t options = 0;
    const char* separator = nullptr;
    const char* ignored = nullptr;
    option_list assignments, files, texts;
    // Tells run_awk which stack it is on, and so which limit the guard gets.
    bool own_stack = false;
};

// Never returns, so the state is not destroyed on the way out, and start may live in the caller's
// frame.
[[noreturn]] void run_awk(awk_start& start) {
    auto state = start.own_stack ? std::make_unique<awk_state>(memory_sized_stack_room(),
                                                               stack_guard::OWN_STACK)
                                 : std::make_unique<awk_state>(STACK_ROOM);
    // Set before any parsing, so the parser has the same guard as the running program.
    state->program.guard = &state->guard;
    state->stdout_is_terminal = isatty(STDOUT_FILENO);
    // A full 64 KiB buffer when output is not a terminal. setvbuf has to come before the first
    // output on the stream.
    if (!state->stdout_is_terminal)
        setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
    set_special_variables(*state);
    add_standard_streams(*state);
    if (start.options & OPT_IGNORED)
        report_error_text("warning: option -W is ignored");
    if (start.options & OPT_SEPARATOR) {
        std::string decoded(start.separator);
        // Decodes within the string's own buffer, then cuts it to the new length: a backslash and
        // a t are 2 characters that become one tab, so the size drops from 2 to 1. Without the
        // resize the leftover bytes would be part of FS.
        copy_decoding_escapes(decoded.data(), decoded.c_str());
        decoded.resize(std::strlen(decoded.c_str()));
        awk_set_string(awk_global(*state, VAR_FS), decoded);
        awk_on_special_assign(*state, VAR_FS);
    }
    for (const char* assignment : start.assignments) {
        // Not a mere test: this call is the only use made of the -v text, so it also carries out
        // the assignment. A text that is no assignment ends in the usage screen.
        if (!awk_is_assignment(*state, assignment))
            show_usage_and_exit();
    }
    // optind is where option parsing stopped. It moves on by one only if the program text itself
    // is an operand, so with -f or -e the first operand is already data.
    int first_operand = optind;
    for (const char* file : start.files)
        awk_parse_program(state->program, read_program_file(file), file);
    for (const char* text : start.texts)
        awk_parse_program(state->program, text, COMMAND_LINE_SOURCE);
    if (start.files.empty() && start.texts.empty()) {
        if (first_operand >= start.argc)
            show_usage_and_exit();
        awk_parse_program(state->program, start.argv[first_operand++], COMMAND_LINE_SOURCE);
    }
    // Runs after every source is parsed and before ARGV is filled.
    awk_fix_globals(*state);
    set_arguments(*state, start.argc, start.argv, first_operand);
    awk_run(*state);
}

void run_awk_on_own_stack(void* start) {
    run_awk(*static_cast<awk_start*>(start));
}

} // namespace

int awk_entry(int argc, char** argv) {
    awk_start start;
    start.argc = argc;
    start.argv = argv;
    start.options = parse_options(argv, AWK_OPTIONS, &start.separator, &start.assignments,
                                  &start.files, &start.texts, &start.ignored);
    // Must be set before the switch, because run_awk reads it on the new stack.
    start.own_stack = true;
    run_on_own_stack(memory_sized_stack_room(), run_awk_on_own_stack, &start);
    // Reached only if the large stack could not be had, as run_awk does not return; the same
    // parsed options are then run on the main stack under the fixed limit.
    start.own_stack = false;
    run_awk(start);
}
