// comm: compare two sorted files line by line, in three columns.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"

KORVANE_COMMAND("comm", comm_entry, usr_bin, drop,
                "[-123] FILE1 FILE2\n"
                "\n"
                "Compare FILE1 with FILE2\n"
                "\n"
                "\t-1\tSuppress lines unique to FILE1\n"
                "\t-2\tSuppress lines unique to FILE2\n"
                "\t-3\tSuppress lines common to both files");

namespace {

constexpr const char* COMM_OPTIONS = "^123\0=2";

enum : unsigned {
    OPT_NO_FIRST = option_bit(COMM_OPTIONS, '1'),
    OPT_NO_SECOND = option_bit(COMM_OPTIONS, '2'),
    OPT_NO_COMMON = option_bit(COMM_OPTIONS, '3'),
};

enum column : unsigned { FIRST_ONLY, SECOND_ONLY, COMMON };

// A column is left out by the option of its number.
static_assert(OPT_NO_FIRST == 1u << FIRST_ONLY && OPT_NO_SECOND == 1u << SECOND_ONLY &&
              OPT_NO_COMMON == 1u << COMMON);

line_reader open_or_die(const char* name) {
    auto input = line_reader::open_or_warn(name);
    if (!input)
        fatal_exit();
    return std::move(*input);
}

void print_in_column(unsigned options, column which, std::string_view line) {
    if (options & (1u << which))
        return;
    if (which >= SECOND_ONLY && !(options & OPT_NO_FIRST))
        std::putchar('\t');
    if (which == COMMON && !(options & OPT_NO_SECOND))
        std::putchar('\t');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::putchar('\n');
}

// Byte order, as strcmp gives it for texts without NUL.
int compare_lines(std::string_view a, std::string_view b) {
    const int by_bytes = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (by_bytes != 0)
        return by_bytes;
    return a.size() < b.size() ? -1 : a.size() > b.size();
}

// The next line; a read error ends the command, so that it is never taken
// for the end of the file.
std::optional<std::string_view> next_line(line_reader& input) {
    auto line = input.next();
    if (!line && !input.finish())
        exit_after_flushing_stdout(EXIT_FAILURE);
    return line;
}

} // namespace

int comm_entry(int, char** argv) {
    const unsigned options = parse_options(argv, COMM_OPTIONS);
    line_reader first = open_or_die(argv[optind]);
    line_reader second = open_or_die(argv[optind + 1]);

    // The reader hands out a view valid until its next call, so the line of
    // the first file that waits is kept in a copy.
    std::optional<std::string_view> line1 = next_line(first);
    std::string held1;
    if (line1)
        held1.assign(*line1);
    std::optional<std::string_view> line2 = next_line(second);
    while (line1 && line2) {
        const int order = compare_lines(held1, *line2);
        if (order > 0) {
            print_in_column(options, SECOND_ONLY, *line2);
            line2 = next_line(second);
            continue;
        }
        print_in_column(options, order == 0 ? COMMON : FIRST_ONLY, held1);
        if (order == 0)
            line2 = next_line(second);
        line1 = next_line(first);
        if (line1)
            held1.assign(*line1);
    }
    if (line1) {
        print_in_column(options, FIRST_ONLY, held1);
        while ((line1 = next_line(first)))
            print_in_column(options, FIRST_ONLY, *line1);
    }
    for (; line2; line2 = next_line(second))
        print_in_column(options, SECOND_ONLY, *line2);
    exit_after_flushing_stdout(EXIT_SUCCESS);
}
