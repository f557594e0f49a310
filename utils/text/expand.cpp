// expand and unexpand: convert tabs to spaces and spaces to tabs.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/text/numbers.h"
#include "lib/text/unicode.h"

KORVANE_COMMAND("expand", expand_entry, usr_bin, drop,
                "[-i] [-t N] [FILE]...\n"
                "\n"
                "Convert tabs to spaces, writing to stdout\n"
                "\n"
                "\t-i\tDon't convert tabs after non blanks\n"
                "\t-t\tTabstops every N chars");
KORVANE_COMMAND("unexpand", expand_entry, usr_bin, drop,
                "[-fa][-t N] [FILE]...\n"
                "\n"
                "Convert spaces to tabs, writing to stdout\n"
                "\n"
                "\t-a\tConvert all blanks\n"
                "\t-f\tConvert only leading blanks\n"
                "\t-t N\tTabstops every N chars");

namespace {

constexpr const char* EXPAND_OPTIONS = "it:";
constexpr const char* UNEXPAND_OPTIONS = "^ft:a\0ta:f-a";

enum : unsigned {
    OPT_EXPAND_INITIAL = option_bit(EXPAND_OPTIONS, 'i'),
    OPT_UNEXPAND_FIRST_ONLY = option_bit(UNEXPAND_OPTIONS, 'f'),
    OPT_UNEXPAND_ALL = option_bit(UNEXPAND_OPTIONS, 'a'),
};

constexpr const char DEFAULT_TAB_SIZE[] = "8";

constexpr long_option EXPAND_LONG_OPTIONS[] = {
    {"initial", no_argument, 'i'},
    {"tabs", required_argument, 't'},
};
constexpr long_option UNEXPAND_LONG_OPTIONS[] = {
    {"first-only", no_argument, 'f'},
    {"tabs", required_argument, 't'},
    {"all", no_argument, 'a'},
};

void put_text(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void put_spaces(std::uint64_t count) {
    for (; count > 0; --count)
        std::putchar(' ');
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Each tab becomes the spaces up to the next multiple of the tab size.
void expand_line(std::string_view line, std::uint64_t tab_size, bool initial_only) {
    std::uint64_t column = 0;
    std::size_t piece = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (initial_only && !is_blank(line[i]))
            break;
        if (line[i] != '\t')
            continue;
        const std::string_view text = line.substr(piece, i - piece);
        column += text_display_width(text);
        put_text(text);
        const std::uint64_t pad = tab_size - column % tab_size;
        put_spaces(pad);
        column += pad;
        piece = i + 1;
    }
    put_text(line.substr(piece));
}

// Writes the blanks from column `from` to column `to` as a tab for each tab
// stop passed and the spaces after the last one.
void put_blanks_as_tabs(std::uint64_t from, std::uint64_t to, std::uint64_t tab_size) {
    std::uint64_t at = from;
    for (std::uint64_t stop = (from / tab_size + 1) * tab_size; stop <= to; stop += tab_size) {
        std::putchar('\t');
        at = stop;
    }
    put_spaces(to - at);
}

// Blanks before the first word of the line become tabs, and so do those
// after that word when the line begins with it; with all, every run of
// blanks does. The column is the true one, so that expanding the output
// gives the layout of the input.
void unexpand_line(std::string_view line, std::uint64_t tab_size, bool all) {
    std::uint64_t column = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        const std::uint64_t blanks_from = column;
        for (; i < line.size() && is_blank(line[i]); ++i)
            column = line[i] == '\t' ? (column / tab_size + 1) * tab_size : column + 1;
        put_blanks_as_tabs(blanks_from, column, tab_size);
        if (i == line.size())
            return;
        if (!all && i > 0) {
            put_text(line.substr(i));
            return;
        }
        std::size_t word_end = i;
        while (word_end < line.size() && !is_blank(line[word_end]))
            ++word_end;
        const std::string_view word = line.substr(i, word_end - i);
        put_text(word);
        column += text_display_width(word);
        i = word_end;
    }
}

} // namespace

int expand_entry(int, char** argv) {
    const bool expanding = current_applet_name[0] == 'e';
    const char* tab_text = DEFAULT_TAB_SIZE;
    unsigned options = 0;
    if (expanding)
        options = parse_options_long(argv, EXPAND_OPTIONS, EXPAND_LONG_OPTIONS, &tab_text);
    else
        options = parse_options_long(argv, UNEXPAND_OPTIONS, UNEXPAND_LONG_OPTIONS, &tab_text);
    const std::uint64_t tab_size = text_to_u64_or_die(tab_text, 1, UINT32_MAX);

    const std::span<char* const> files = operands_or_stdin(argv);
    bool all_read = true;
    for (const char* name : files) {
        auto input = line_reader::open_or_warn(name);
        if (!input) {
            all_read = false;
            continue;
        }
        while (auto line = input->next()) {
            if (expanding)
                expand_line(*line, tab_size, options & OPT_EXPAND_INITIAL);
            else
                unexpand_line(*line, tab_size, options & OPT_UNEXPAND_ALL);
            if (input->ended_with_delimiter())
                std::putchar('\n');
        }
        all_read &= input->finish();
    }
    exit_after_flushing_stdout(all_read ? EXIT_SUCCESS : EXIT_FAILURE);
}
