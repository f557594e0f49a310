// getopt: parse a command line for a shell script and print it in a normal
// form, quoted for the shell: the options first, then " --" and the operands.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

// Runs up to two parses with the C library's option machinery: one for the command's own options,
// one for the caller's parameters. getopt_entry chooses between the old calling form, with the
// option string first and unquoted output, and the new one, and collects the result in a
// getopt_request and an argument vector. print_arguments then parses that vector and builds the
// whole output line before printing it. Both parses share the global optind, so it has to be reset
// between them. A parse error changes the exit status but does not suppress the output.
KORVANE_COMMAND("getopt", getopt_entry, bin, drop,
                "[OPTIONS] [--] OPTSTRING PARAMS\n"
                "\n"
                "Parse PARAMS as OPTSTRING (and -l) describe, and print them\n"
                "in a normal form, quoted for the shell\n"
                "\n"
                "\t-a,--alternative\t\tAllow long options starting with single -\n"
                "\t-l,--longoptions LOPT[,...]\tLong options to recognize\n"
                "\t-n,--name PROGNAME\t\tThe name under which errors are reported\n"
                "\t-o,--options OPTSTRING\t\tShort options to recognize\n"
                "\t-q,--quiet\t\t\tNo error messages on unrecognized options\n"
                "\t-Q,--quiet-output\t\tNo normal output\n"
                "\t-s,--shell SHELL\t\tSet shell quoting conventions\n"
                "\t-T,--test\t\t\tVersion test (exits with 4)\n"
                "\t-u,--unquoted\t\t\tDon't quote output\n"
                "\n"
                "Example:\n"
                "\n"
                "O=`getopt -l bb: -- ab:c:: \"$@\"` || exit 1\n"
                "eval set -- \"$O\"\n"
                "while true; do\n"
                "\tcase \"$1\" in\n"
                "\t-a)\techo A; shift;;\n"
                "\t-b|--bb) echo \"B:'$2'\"; shift 2;;\n"
                "\t-c)\tcase \"$2\" in\n"
                "\t\t\"\")\techo C; shift 2;;\n"
                "\t\t*)\techo \"C:'$2'\"; shift 2;;\n"
                "\t\tesac;;\n"
                "\t--)\tshift; break;;\n"
                "\t*)\techo Error; exit 1;;\n"
                "\tesac\n"
                "done");

namespace {

// The leading "+" stops the parse at the first operand, so options that follow it are left for the
// caller's parse.
constexpr const char* GETOPT_OPTIONS = "+o:n:qQs:Tual:*";

enum : unsigned {
    OPT_OPTIONS = option_bit(GETOPT_OPTIONS, 'o'),
    OPT_NAME = option_bit(GETOPT_OPTIONS, 'n'),
    OPT_QUIET = option_bit(GETOPT_OPTIONS, 'q'),
    OPT_QUIET_OUTPUT = option_bit(GETOPT_OPTIONS, 'Q'),
    OPT_SHELL = option_bit(GETOPT_OPTIONS, 's'),
    OPT_TEST = option_bit(GETOPT_OPTIONS, 'T'),
    OPT_UNQUOTED = option_bit(GETOPT_OPTIONS, 'u'),
    OPT_ALTERNATIVE = option_bit(GETOPT_OPTIONS, 'a'),
};

constexpr long_option GETOPT_LONG_OPTIONS[] = {
    {"options", required_argument, 'o'}, {"longoptions", required_argument, 'l'},
    {"quiet", no_argument, 'q'},         {"quiet-output", no_argument, 'Q'},
    {"shell", required_argument, 's'},   {"test", no_argument, 'T'},
    {"unquoted", no_argument, 'u'},      {"alternative", no_argument, 'a'},
    {"name", required_argument, 'n'},
};

// What the parser stores for every long option of the caller's, and what
// it returns when it has stored it.
constexpr int LONG_OPTION_MARKER = 2;
// getopt_long returns 0 when an entry has a flag pointer, as every named entry of the table has.
constexpr int LONG_OPTION_STORED = 0;
// What it returns for an operand when the short options begin with "-".
constexpr int NON_OPTION = 1;
constexpr int TEST_STATUS = 4;
constexpr const char* LONG_NAME_SEPARATORS = ", \t\n";

enum class quoting : std::uint8_t { NONE, SHELL, CSH };

// short_options only borrows a string. long_names and long_options run in parallel: entry i of one
// belongs to entry i of the other.
struct getopt_request {
    quoting style = quoting::SHELL;
    bool quiet = false;
    bool quiet_output = false;
    bool alternative = false;
    const char* short_options = "";
    std::vector<std::string> long_names;
    std::vector<option> long_options;
};

std::string quote(const getopt_request& request, std::string_view text) {
    if (request.style == quoting::NONE)
        return std::string(text);
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so this closes them, adds an escaped
            // quote and opens them again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else if (request.style == quoting::CSH && c == '!') {
            // csh expands '!' even inside single quotes, so it is escaped outside them.
            quoted += "'\\!'";
        } else if (request.style == quoting::CSH && c == '\n') {
            quoted += "\\n";
        } else if (request.style == quoting::CSH && std::strchr(" \t\v\f\r", c)) {
            quoted += "'\\";
            quoted += c;
            quoted += '\'';
        } else {
            quoted += c;
        }
    }
    return quoted += '\'';
}

// Adds the names of a list such as "name,other:,opt::" to the table.
void add_long_options(getopt_request& request, const char* list) {
    std::string_view rest = list;
    while (!rest.empty()) {
        // Skips any run of separators, so "a,,b" gives two names and a trailing comma adds none.
        const std::size_t start = rest.find_first_not_of(LONG_NAME_SEPARATORS);
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        // The last name has no separator after it; the search then returns npos, which min turns
        // into the rest of the list.
        const std::size_t end = std::min(rest.find_first_of(LONG_NAME_SEPARATORS), rest.size());
        std::string name(rest.substr(0, end));
        rest.remove_prefix(end);
        int has_arg = no_argument;
        // The longer suffix is tested first, because a name ending in "::" also ends in ":".
        if (name.ends_with("::")) {
            has_arg = optional_argument;
            name.resize(name.size() - 2);
        } else if (name.ends_with(":")) {
            has_arg = required_argument;
            name.pop_back();
        }
        // Reached by an entry made of colons alone, such as ":".
        if (name.empty())
            fatal_error_text("empty long option specified");
        request.long_names.push_back(std::move(name));
        // The name stays null for now: a later push_back may move the strings of long_names and
        // leave a pointer to their text dangling.
        request.long_options.push_back({nullptr, has_arg, nullptr, LONG_OPTION_MARKER});
    }
}

// The table for the parser, its names filled in once all are collected.
// Each entry stores its marker in a slot of its own, so that no two entries
// look alike to the parser: an abbreviation of several names is then
// reported as ambiguous instead of taken for the first of them.
std::vector<option> long_option_table(getopt_request& request, std::vector<int>& slots) {
    std::vector<option> table = request.long_options;
    // Sized before any address is taken. The table points into both slots and request.long_names,
    // so neither may change while it is in use.
    slots.assign(table.size(), 0);
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i].name = request.long_names[i].c_str();
        table[i].flag = &slots[i];
    }
    // getopt_long finds the end of the table by this all-zero entry.
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

bool takes_argument(const char* short_options, int letter) {
    // True for "c:" and "c::" alike, so an optional argument that was left out is still printed,
    // as an empty one.
    const char* found = std::strchr(short_options, letter);
    return found && found[1] == ':';
}

// Parses the arguments (arguments[0] names the program in messages) and
// prints them in the normal form; false when the parser reported an error.
bool print_arguments(getopt_request& request, std::vector<char*>& arguments) {
    std::vector<int> slots;
    std::vector<option> table = long_option_table(request, slots);
    // Taken before the closing null pointer is added, so that it counts only real arguments.
    const int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    // This silences only the messages; errors are still returned and still make the result false.
    opterr = request.quiet ? 0 : 1;
    // Zero, not one, makes the library start afresh, dropping what it remembers of an earlier
    // parse of another array.
    optind = 0;
    bool clean = true;
    std::string out;
    for (;;) {
        // Set by the parser only when it matches a long option.
        int index = -1;
        const int c =
            request.alternative
                ? getopt_long_only(count, arguments.data(), request.short_options, table.data(),
                                   &index)
                : getopt_long(count, arguments.data(), request.short_options, table.data(), &index);
        if (c == -1)
            break;
        if (c == '?' || c == ':') {
            // The parse goes on, so one run reports every bad option and still prints the good
            // ones.
            clean = false;
            continue;
        }
        if (c == LONG_OPTION_STORED && index >= 0) {
            out += " --";
            // The name comes from the table, so an accepted abbreviation is printed in full:
            // --verb becomes --verbose.
            out += table[static_cast<std::size_t>(index)].name;
            // An optional argument that is missing is printed as an empty word, so with quoting on
            // a script can shift by two in either case.
            if (table[static_cast<std::size_t>(index)].has_arg != no_argument)
                out += " " + quote(request, optarg ? optarg : "");
        } else if (c == NON_OPTION) {
            out += " " + quote(request, optarg);
        } else {
            out += " -";
            out += static_cast<char>(c);
            if (takes_argument(request.short_options, c))
                out += " " + quote(request, optarg ? optarg : "");
        }
    }
    if (!request.quiet_output) {
        // Printed even without operands, since scripts use it to end their option loop. By now the
        // parser has moved the operands it skipped to the end of the vector, so they start at
        // optind.
        out += " --";
        for (int i = optind; i < count; ++i)
            out += " " + quote(request, arguments[static_cast<std::size_t>(i)]);
        out += '\n';
        std::fputs(out.c_str(), stdout);
    }
    return clean;
}

quoting quoting_of_shell(const char* shell) {
    if (std::strcmp(shell, "tcsh") == 0 || std::strcmp(shell, "csh") == 0)
        return quoting::CSH;
    // An unknown shell is reported but does not stop the command; the sh rules are used.
    if (std::strcmp(shell, "bash") != 0 && std::strcmp(shell, "sh") != 0)
        report_error("unknown shell '%s', assuming bash", shell);
    return quoting::SHELL;
}

} // namespace

int getopt_entry(int argc, char** argv) {
    const bool compatible = std::getenv("GETOPT_COMPATIBLE") != nullptr;
    if (argc < 2) {
        if (!compatible)
            fatal_error_text("missing optstring argument");
        std::puts(" --");
        return EXIT_SUCCESS;
    }

    getopt_request request;
    std::vector<char*> arguments{argv[0]};
    // The old form has no options of its own: the first argument is the option string and the rest
    // are parameters. GETOPT_COMPATIBLE forces this form even when that argument starts with '-'.
    if (argv[1][0] != '-' || compatible) {
        request.style = quoting::NONE;
        // A leading '-' or '+' would change how the parser treats operands, so it is dropped here.
        request.short_options = argv[1] + std::strspn(argv[1], "-+");
        arguments.insert(arguments.end(), argv + 2, argv + argc);
        return print_arguments(request, arguments) ? EXIT_SUCCESS : EXIT_FAILURE;
    }

    const char* short_options = nullptr;
    const char* name = nullptr;
    const char* shell = nullptr;
    option_list long_lists;
    // The pointers follow the order of the letters that take an argument in GETOPT_OPTIONS: o, n,
    // s, l.
    const unsigned options = parse_options_long(argv, GETOPT_OPTIONS, GETOPT_LONG_OPTIONS,
                                                &short_options, &name, &shell, &long_lists);
    for (const char* list : long_lists)
        add_long_options(request, list);
    if (options & OPT_SHELL)
        request.style = quoting_of_shell(shell);
    if (options & OPT_TEST)
        return TEST_STATUS;
    // Applied after the shell, so -u wins over -s in whichever order they were given.
    if (options & OPT_UNQUOTED)
        request.style = quoting::NONE;
    request.quiet = options & OPT_QUIET;
    request.quiet_output = options & OPT_QUIET_OUTPUT;
    request.alternative = options & OPT_ALTERNATIVE;

    char** operand = argv + optind;
    // Without -o the first operand is the option string; with it, every operand is a parameter.
    if (!short_options) {
        if (!*operand)
            fatal_error_text("missing optstring argument");
        short_options = *operand++;
    }
    request.short_options = short_options;
    // The parser starts its messages with this entry, which is how -n takes effect.
    arguments[0] = const_cast<char*>(name ? name : argv[0]);
    for (; *operand; ++operand)
        arguments.push_back(*operand);
    return print_arguments(request, arguments) ? EXIT_SUCCESS : EXIT_FAILURE;
}
