// cut: print selected bytes, characters or fields of each line.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/text/numbers.h"

// Prints chosen parts of each input line, selected by byte position or by delimited field. The
// list operand is first turned into sorted, disjoint ranges of 0-based positions, and the line
// loop depends on that order to stop early. Each file is then read line by line, with the ranges
// applied to bytes, to fields, or to whole lines when the delimiter is a newline. A file that
// fails makes the exit status a failure but does not stop the others.
KORVANE_COMMAND("cut", cut_entry, usr_bin, drop,
                "[OPTIONS] [FILE]...\n"
                "\n"
                "Print selected fields from FILEs to stdout\n"
                "\n"
                "\t-b LIST\tOutput only bytes from LIST\n"
                "\t-c LIST\tOutput only characters from LIST\n"
                "\t-d SEP\tField delimiter for input (default -f TAB)\n"
                "\t-s\tOutput only lines containing delimiter\n"
                "\t-f LIST\tPrint only these fields (-d is single char)\n"
                "\t-n\tIgnored");

namespace {

constexpr const char* CUT_OPTIONS = "^b:c:f:d:sn\0b--bcf:c--bcf:f--bcf";

enum : unsigned {
    OPT_BYTES = option_bit(CUT_OPTIONS, 'b'),
    OPT_CHARACTERS = option_bit(CUT_OPTIONS, 'c'),
    OPT_FIELDS = option_bit(CUT_OPTIONS, 'f'),
    OPT_DELIMITER = option_bit(CUT_OPTIONS, 'd'),
    OPT_SUPPRESS = option_bit(CUT_OPTIONS, 's'),
};

// Marks a range without an end. parse_position accepts numbers up to one less, so a typed position
// cannot be mistaken for it.
constexpr std::size_t TO_END = static_cast<std::size_t>(-1);
constexpr const char ONLY_FIELDS[] = " only when operating on fields";

// A selected span of 0-based positions, both ends included.
struct position_range {
    std::size_t first;
    std::size_t last;
};

struct cut_state {
    std::vector<position_range> ranges; // sorted, disjoint, ascending
    // When false, the ranges count bytes, for -b and -c alike.
    bool fields;
    bool suppress;
    char delimiter;
};

std::size_t parse_position(std::string_view text) {
    const std::string copy(text);
    return static_cast<std::size_t>(text_to_u64_or_die(copy.c_str(), 0, TO_END - 1));
}

// Turns 1-based text into a 0-based range: "3" gives {2, 2}, "3-5" gives {2, 4}, "-4" gives {0,
// 3}, "3-" gives {2, TO_END} and "5-2" gives {4, 4}. A start of 0 counts as 1, which keeps the
// subtraction from wrapping.
position_range parse_range(std::string_view piece) {
    const std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
        const std::size_t at = parse_position(piece);
        const std::size_t first = at == 0 ? 0 : at - 1;
        return {first, first};
    }
    const std::string_view start = piece.substr(0, dash), end = piece.substr(dash + 1);
    const std::size_t from = start.empty() ? 1 : parse_position(start);
    // Zero stands for an open end here, so a typed "3-0" reaches the end of the line just as "3-"
    // does.
    const std::size_t to = end.empty() ? 0 : parse_position(end);
    const std::size_t first = from == 0 ? 0 : from - 1;
    // The start is always taken, so an end before it selects the start alone.
    const std::size_t last = to == 0 ? TO_END : std::max(first, to - 1);
    return {first, last};
}

// Each position is printed once and in ascending order, so overlapping
// ranges merge.
std::vector<position_range> parse_list(std::string_view list) {
    std::vector<position_range> ranges;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view piece = list.substr(0, comma);
        // Empty pieces are skipped, so "1,,3" is the same as "1,3"; a list of nothing but commas
        // ends in the error below.
        if (!piece.empty())
            ranges.push_back(parse_range(piece));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (ranges.empty())
        fatal_error_text("missing list of positions");
    std::sort(ranges.begin(), ranges.end(),
              [](const position_range& a, const position_range& b) { return a.first < b.first; });
    std::vector<position_range> merged;
    for (const position_range& range : ranges) {
        // Ranges that touch are joined as well as those that overlap: "2-4,3-6,7" becomes the
        // single range {1, 6}. Once a range runs to TO_END, the later ones start inside it and are
        // dropped. The test against TO_END matters because adding 1 to it wraps to 0.
        if (!merged.empty() && range.first <= merged.back().last + 1 &&
            merged.back().last != TO_END)
            merged.back().last = std::max(merged.back().last, range.last);
        else if (merged.empty() || merged.back().last != TO_END)
            merged.push_back(range);
    }
    return merged;
}

bool is_selected(const cut_state& state, std::size_t position) {
    for (const position_range& range : state.ranges) {
        // The ranges ascend, so a position before this one cannot be in a later one.
        if (position < range.first)
            return false;
        if (position <= range.last)
            return true;
    }
    return false;
}

void put_bytes(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void cut_positions(const cut_state& state, std::string_view line) {
    for (const position_range& range : state.ranges) {
        if (range.first >= line.size())
            break;
        // The comparison with the line's size comes first so that TO_END never has 1 added to it,
        // which would give 0.
        const std::size_t stop = range.last >= line.size() ? line.size() : range.last + 1;
        put_bytes(line.substr(range.first, stop - range.first));
    }
    std::putchar('\n');
}

void cut_fields(const cut_state& state, std::string_view line) {
    // A line without the delimiter is printed whole, whatever fields were asked for, unless -s
    // drops it.
    if (line.find(state.delimiter) == std::string_view::npos) {
        if (!state.suppress) {
            put_bytes(line);
            std::putchar('\n');
        }
        return;
    }
    bool first_printed = true;
    std::size_t field = 0, start = 0;
    for (;;) {
        const std::size_t end = line.find(state.delimiter, start);
        if (is_selected(state, field)) {
            // The delimiter goes before each printed field but the first, so fields 2 and 4 of
            // "a:b:c:d" give "b:d". If no selected field exists, the line comes out empty.
            if (!first_printed)
                std::putchar(state.delimiter);
            // For the last field end is npos, and substr cuts the oversized count down to what is
            // left of the line.
            put_bytes(line.substr(start, end - start));
            first_printed = false;
        }
        // Nothing after the last range can be selected, so the rest of the line is not searched.
        // back() is valid because parse_list ends the command rather than return an empty list.
        if (end == std::string_view::npos || field >= state.ranges.back().last)
            break;
        start = end + 1;
        ++field;
    }
    std::putchar('\n');
}

bool cut_file(const cut_state& state, const char* name) {
    auto input = line_reader::open_or_warn(name);
    if (!input)
        return false;
    // Counts lines as fields when the delimiter is a newline, so -f 2 then prints the second line.
    // It starts again at 0 for each file.
    std::size_t number = 0;
    while (auto line = input->next()) {
        if (!state.fields)
            cut_positions(state, *line);
        else if (state.delimiter == '\n') {
            if (is_selected(state, number++)) {
                put_bytes(*line);
                std::putchar('\n');
            }
        } else
            cut_fields(state, *line);
    }
    // next() gives no line at the end of the file and also on a read error; finish() tells the two
    // apart.
    return input->finish();
}

} // namespace

int cut_entry(int, char** argv) {
    const char* bytes_list = nullptr;
    const char* characters_list = nullptr;
    const char* fields_list = nullptr;
    const char* delimiter = "\t";
    const unsigned options =
        parse_options(argv, CUT_OPTIONS, &bytes_list, &characters_list, &fields_list, &delimiter);
    if (!(options & (OPT_BYTES | OPT_CHARACTERS | OPT_FIELDS)))
        fatal_error_text("expected a list of bytes, characters, or fields");
    if (std::strlen(delimiter) > 1)
        fatal_error_text("the delimiter must be a single character");
    cut_state state{{}, (options & OPT_FIELDS) != 0, (options & OPT_SUPPRESS) != 0, delimiter[0]};
    if (!state.fields) {
        if (state.suppress)
            fatal_error("suppressing non-delimited lines makes sense%s", ONLY_FIELDS);
        // This compares the character rather than testing whether -d was given, so an explicit tab
        // is accepted with -b or -c.
        if (state.delimiter != '\t')
            fatal_error("a delimiter may be specified%s", ONLY_FIELDS);
    }
    // The check for a list option above ensures that one of the three pointers is set.
    const char* list = fields_list ? fields_list : bytes_list ? bytes_list : characters_list;
    state.ranges = parse_list(list);

    const std::span<char* const> files = operands_or_stdin(argv);
    bool all_read = true;
    for (const char* name : files)
        all_read &= cut_file(state, name);
    exit_after_flushing_stdout(all_read ? EXIT_SUCCESS : EXIT_FAILURE);
}
