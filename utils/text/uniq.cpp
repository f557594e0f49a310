// uniq: print the lines of a sorted input with adjacent repeats folded.

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/io/unique_fd.h"

// Folds runs of neighbouring equal lines while holding just one line in memory, the first of the
// current run, together with a count. A run is printed when a different line arrives or the input
// ends. Equal lines that are not neighbours stay separate, hence the need for sorted input.
// Operands are moved onto standard input and output first, so the rest of the code deals with
// those two alone.
KORVANE_COMMAND("uniq", uniq_entry, usr_bin, drop,
                "[-cdui] [-f,s,w N] [INPUT [OUTPUT]]\n"
                "\n"
                "Discard duplicate lines\n"
                "\n"
                "\t-c\tPrefix lines by the number of occurrences\n"
                "\t-d\tOnly print duplicate lines\n"
                "\t-u\tOnly print unique lines\n"
                "\t-i\tIgnore case\n"
                "\t-f N\tSkip first N fields\n"
                "\t-s N\tSkip first N chars (after any skipped fields)\n"
                "\t-w N\tCompare N characters in line");

namespace {

// The value options f, s and w come in the same order as the three pointers passed to
// parse_options.
constexpr const char* UNIQ_OPTIONS = "cduf:+s:+w:+i";

enum : unsigned {
    OPT_COUNT = option_bit(UNIQ_OPTIONS, 'c'),
    OPT_REPEATED_ONLY = option_bit(UNIQ_OPTIONS, 'd'),
    OPT_SINGLE_ONLY = option_bit(UNIQ_OPTIONS, 'u'),
    OPT_IGNORE_CASE = option_bit(UNIQ_OPTIONS, 'i'),
};

constexpr std::size_t MAX_OPERANDS = 2;

struct uniq_settings {
    unsigned options;
    int skip_fields;
    int skip_chars;
    // Without -w this limit is in effect the whole line.
    int max_chars = INT_MAX;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The part of the line that is compared.
std::string_view comparison_part(const uniq_settings& settings, std::string_view line) {
    std::size_t at = 0;
    for (int field = 0; field < settings.skip_fields; ++field) {
        while (at < line.size() && is_blank(line[at]))
            ++at;
        while (at < line.size() && !is_blank(line[at]))
            ++at;
    }
    at = std::min(line.size(), at + static_cast<std::size_t>(settings.skip_chars));
    line.remove_prefix(at);
    return line.substr(0, static_cast<std::size_t>(settings.max_chars));
}

bool same_part(const uniq_settings& settings, std::string_view a, std::string_view b) {
    // Sizes are compared first, and the loop below relies on it when it indexes both parts with
    // one counter.
    if (a.size() != b.size())
        return false;
    if (!(settings.options & OPT_IGNORE_CASE))
        return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void print_group(const uniq_settings& settings, std::string_view line, unsigned long count) {
    // -d suppresses runs of one and -u suppresses longer runs, so the two together print nothing.
    // The whole first line is printed, including parts left out of the comparison.
    if (count == 1 ? (settings.options & OPT_REPEATED_ONLY) : (settings.options & OPT_SINGLE_ONLY))
        return;
    if (settings.options & OPT_COUNT)
        std::printf("%7lu ", count);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::putchar('\n');
}

// Must run before anything is read or printed. The input is opened first, so a missing input ends
// the program before the output file is truncated.
void open_operands(char** operands, std::size_t count) {
    if (count > MAX_OPERANDS)
        show_usage_and_exit();
    if (count >= 1 && std::string_view(operands[0]) != "-")
        relocate_fd(open_path_or_die(operands[0], O_RDONLY).release(), STDIN_FILENO);
    if (count == 2 && std::string_view(operands[1]) != "-")
        relocate_fd(open_path_or_die(operands[1], O_WRONLY | O_CREAT | O_TRUNC).release(),
                    STDOUT_FILENO);
}

} // namespace

int uniq_entry(int argc, char** argv) {
    uniq_settings settings{};
    settings.options = parse_options(argv, UNIQ_OPTIONS, &settings.skip_fields,
                                     &settings.skip_chars, &settings.max_chars);
    open_operands(argv + optind, argc - optind);
    const char* name = argc > optind ? argv[optind] : STANDARD_INPUT_LABEL;
    line_reader input(STDIN_FILENO, name);

    std::string group_line;
    unsigned long count = 0;
    while (auto line = input.next()) {
        // The count tells whether a run exists at all. Without that test an empty first line would
        // match the still empty group_line and be taken for a repeat.
        if (count > 0 && same_part(settings, comparison_part(settings, group_line),
                                   comparison_part(settings, *line))) {
            ++count;
            continue;
        }
        if (count > 0)
            print_group(settings, group_line, count);
        // Copied, because the run's first line is still needed after further lines have been read.
        // Later members of the run are compared with this line and not with one another.
        group_line.assign(line->data(), line->size());
        count = 1;
    }
    // The last run has no following line to push it out. It is printed even if reading stopped on
    // an error, which then decides the exit status.
    if (count > 0)
        print_group(settings, group_line, count);
    if (!input.finish())
        exit_after_flushing_stdout(EXIT_FAILURE);
    exit_after_flushing_stdout(EXIT_SUCCESS);
}
