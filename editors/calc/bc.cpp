// bc: the arbitrary-precision calculator language.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/command.h"
#include "editors/calc/math_library.h"
#include "editors/calc/program.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

// Registers the bc command and runs it: options and files from the environment and the command
// line are merged into one argument list, parsed, and handed to the calculator engine. bc_entry
// sets up the program and its stack guard, starts the engine, then stores the options and runs the
// files. The argument list points into strings owned by bc_entry, which must stay alive and
// unchanged until the run is over.
KORVANE_COMMAND("bc", bc_entry, usr_bin, drop,
                "[-sqlwiv] [FILE]...\n"
                "\n"
                "Arbitrary precision calculator\n"
                "\n"
                "\t-i, --interactive\tInteractive (standard input is always read)\n"
                "\t-l, --mathlib\tLoad the standard math library\n"
                "\t-q, --quiet\tQuiet: no banner on a terminal\n"
                "\t-s, --standard\tPOSIX only: extensions are errors\n"
                "\t-w, --warn\tWarn about extensions\n"
                "\t-v, --version\tShow the version and exit\n"
                "\n"
                "BC_ENV_ARGS holds more options and files, taken first.\n"
                "BC_LINE_LENGTH sets the width of the output lines.");

namespace {

constexpr long_option BC_LONG_OPTIONS[] = {
    {"warn", no_argument, 'w'},  {"version", no_argument, 'v'}, {"standard", no_argument, 's'},
    {"quiet", no_argument, 'q'}, {"mathlib", no_argument, 'l'}, {"interactive", no_argument, 'i'},
};

// The words of BC_ENV_ARGS go between the program name and the command
// line's own arguments.
std::vector<char*> arguments_with_environment(char** argv, std::vector<std::string>& words) {
    if (const char* text = std::getenv("BC_ENV_ARGS")) {
        const char* blanks = " \t\n\r\v\f";
        // Words are split at blanks alone; quotes have no special meaning, so an argument cannot
        // contain a space.
        for (const char* c = text + std::strspn(text, blanks); *c; c += std::strspn(c, blanks)) {
            const std::size_t length = std::strcspn(c, blanks);
            words.emplace_back(c, length);
            c += length;
        }
    }
    std::vector<char*> out{argv[0]};
    // Pointers are taken only after the last word is stored, because growing the vector would move
    // the strings and leave earlier pointers dangling.
    for (std::string& word : words)
        out.push_back(word.data());
    for (char** arg = argv + 1; *arg; ++arg)
        out.push_back(*arg);
    out.push_back(nullptr);
    return out;
}

void print_banner() {
    std::printf("%s 1.32.0\n", current_applet_name);
}

} // namespace

int bc_entry(int, char** argv) {
    std::vector<std::string> words;
    std::vector<char*> args = arguments_with_environment(argv, words);
    std::uint32_t options = parse_options_long(args.data(), "wvsqli", BC_LONG_OPTIONS);
    // Being set is enough, even to an empty value.
    if (std::getenv("POSIXLY_CORRECT"))
        options |= CALC_STANDARD;
    if (options & CALC_VERSION) {
        print_banner();
        return EXIT_SUCCESS;
    }
    // optind is where option parsing stopped, and the end is pulled in by one to leave out the
    // closing null pointer.
    std::vector<const char*> files(args.begin() + optind, args.end() - 1);

    auto program = std::make_unique<calc_program>();
    // The program keeps only a pointer to the guard, so the guard has to live in this frame until
    // calc_run returns.
    stack_guard guard(CALC_STACK_ROOM);
    program->guard = &guard;
    calc_start(*program, false, "BC_LINE_LENGTH");
    program->options = options;
    if (program->interactive && !(options & CALC_QUIET))
        print_banner();
    return calc_run(*program, files, true,
                    options & CALC_MATHLIB ? std::string_view(CALC_MATH_LIBRARY) : "");
}
