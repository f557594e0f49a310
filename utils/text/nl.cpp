// nl: number the lines of files.

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/command.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/text/numbered_lines.h"

// Option values are gathered into one numbering_settings, and every file is then passed with it to
// print_file_numbered, which does the reading and numbering. The results are combined into the
// exit status.
KORVANE_COMMAND("nl", nl_entry, usr_bin, drop,
                "[OPTIONS] [FILE]...\n"
                "\n"
                "Write FILEs to standard output with line numbers added\n"
                "\n"
                "\t-b STYLE\tWhich lines to number - a: all, t: nonempty, n: none\n"
                "\t-i N\t\tLine number increment\n"
                "\t-s STRING\tUse STRING as line number separator\n"
                "\t-v N\t\tStart from N\n"
                "\t-w N\t\tWidth of line numbers\n"
                "\t-p\t\tAccepted, without effect");

namespace {

constexpr int DEFAULT_WIDTH = 6;
constexpr const char DEFAULT_SEPARATOR[] = "\t";
constexpr const char DEFAULT_STYLE[] = "t";

constexpr long_option NL_LONG_OPTIONS[] = {
    {"body-numbering", required_argument, 'b'},
    {"line-increment", required_argument, 'i'},
    {"no-renumber", no_argument, 'p'},
    {"number-separator", required_argument, 's'},
    {"starting-line-number", required_argument, 'v'},
    {"number-width", required_argument, 'w'},
};

} // namespace

int nl_entry(int, char** argv) {
    int width = DEFAULT_WIDTH;
    int start = 1;
    int increment = 1;
    const char* separator = DEFAULT_SEPARATOR;
    const char* style = DEFAULT_STYLE;
    // The value pointers stand in the order in which the letters with arguments appear in the
    // option string: w, s, v, i, b. Moving a letter means moving its pointer too. The p takes no
    // value and so has no pointer.
    parse_options_long(argv, "pw:+s:v:+i:+b:", NL_LONG_OPTIONS, &width, &separator, &start,
                       &increment, &style);

    // An unnumbered line is indented as far as a numbered one.
    const std::string padding(static_cast<std::size_t>(width) + std::strlen(separator), ' ');
    // Style "n" leaves both flags false, and so does any text other than "a" or "t".
    const bool all = std::strcmp(style, "a") == 0;
    const bool nonempty = std::strcmp(style, "t") == 0;
    // The settings point into padding and separator instead of owning text, so padding must
    // outlive the loop below. With the defaults it is 6 + 1 = 7 spaces.
    numbering_settings settings{width,           start, increment, separator,
                                padding.c_str(), true,  all,       nonempty};

    const std::span<char* const> files = operands_or_stdin(argv);
    int status = EXIT_SUCCESS;
    // OR-ing the results keeps a failure from being cleared by a later file that succeeds.
    for (const char* name : files)
        status |= print_file_numbered(settings, name);
    exit_after_flushing_stdout(status);
}
