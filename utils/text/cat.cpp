// cat: copy files to standard output.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/text/numbered_lines.h"
#include "lib/text/visible_text.h"

// Copies files to standard output by one of three routes chosen from the options: a plain copy, a
// numbered copy, or the visible mode, which can number lines as well. The visible mode works out
// the text of each byte value beforehand, then moves runs of unchanged bytes in one piece and
// treats the rest byte by byte. Its output buffer, line number and line position live in one state
// object that passes from file to file.
KORVANE_COMMAND("cat", cat_entry, bin, drop,
                "[-nbvteAu] [FILE]...\n"
                "\n"
                "Print FILEs to standard output\n"
                "\n"
                "\t-n\tNumber output lines\n"
                "\t-b\tNumber nonempty lines\n"
                "\t-v\tShow nonprinting characters as ^x or M-x\n"
                "\t-t\t...and tabs as ^I\n"
                "\t-e\t...and end lines with $\n"
                "\t-A\tSame as -vte\n"
                "\t-u\tAccepted, without effect");

namespace {

constexpr const char* CAT_OPTIONS = "^etvAnbu\0Aetv";

enum : unsigned {
    OPT_SHOW_ENDS = option_bit(CAT_OPTIONS, 'e'),
    OPT_SHOW_TABS = option_bit(CAT_OPTIONS, 't'),
    OPT_SHOW_NONPRINTING = option_bit(CAT_OPTIONS, 'v'),
    // The code below does not test this bit; -A works through the e, t and v bits that the option
    // string ties to it.
    OPT_SHOW_ALL = option_bit(CAT_OPTIONS, 'A'),
    OPT_NUMBER = option_bit(CAT_OPTIONS, 'n'),
    OPT_NUMBER_NONBLANK = option_bit(CAT_OPTIONS, 'b'),
    OPT_UNBUFFERED = option_bit(CAT_OPTIONS, 'u'),
};

constexpr int NUMBER_WIDTH = 6;
constexpr std::size_t VISIBLE_BLOCK = 64 * 1024;
constexpr std::size_t VISIBLE_OUTPUT_BLOCK = 64 * 1024;
constexpr int BYTE_VALUES = 256;
// A run of bytes shown as themselves, at most one block, fits the output.
static_assert(VISIBLE_BLOCK <= VISIBLE_OUTPUT_BLOCK);

// -e and -t are the flags of visible_char_text.
static_assert(unsigned{OPT_SHOW_ENDS} == VISIBLE_SHOW_ENDS &&
              unsigned{OPT_SHOW_TABS} == VISIBLE_SHOW_TABS);

// Numbering across all files of the visible mode.
struct visible_state {
    unsigned options;
    unsigned line_number;
    // Kept across files: when one file ends without a newline, the next continues the same line
    // and gets no number of its own there.
    bool at_line_start;
    // The text of every byte, worked out once.
    char texts[BYTE_VALUES][VISIBLE_CHAR_TEXT_SIZE];
    unsigned char lengths[BYTE_VALUES];
    bool shown_as_itself[BYTE_VALUES]; // newline excepted
    char output[VISIBLE_OUTPUT_BLOCK];
    std::size_t used;
    unsigned char input[VISIBLE_BLOCK];
};

void flush_visible_output(visible_state& state) {
    std::fwrite(state.output, 1, state.used, stdout);
    state.used = 0;
}

void append_visible(visible_state& state, const char* text, std::size_t length) {
    // Flushing empties the buffer but does not enlarge it, so length must never exceed
    // VISIBLE_OUTPUT_BLOCK. Runs from the input keep to this because they lie within one input
    // block.
    if (state.used + length > sizeof state.output)
        flush_visible_output(state);
    std::memcpy(state.output + state.used, text, length);
    state.used += length;
}

void show_visible_byte(visible_state& state, unsigned char c) {
    // The number is written when the first byte of a line arrives, not after the previous newline,
    // so no stray number follows the last line. With -b a newline at the start of a line means an
    // empty line, which gets none, even if -n is given too.
    if (state.at_line_start && (state.options & (OPT_NUMBER | OPT_NUMBER_NONBLANK)) &&
        !(c == '\n' && (state.options & OPT_NUMBER_NONBLANK))) {
        char number[32];
        const int length =
            std::snprintf(number, sizeof number, "%*u  ", NUMBER_WIDTH, ++state.line_number);
        append_visible(state, number, length);
    }
    // The copy below takes the whole fixed-size slot, whatever the length of the text, so the room
    // is checked for the slot. Only the real length is then counted, and the next text overwrites
    // the surplus.
    if (state.used + VISIBLE_CHAR_TEXT_SIZE > sizeof state.output)
        flush_visible_output(state);
    std::memcpy(state.output + state.used, state.texts[c], VISIBLE_CHAR_TEXT_SIZE);
    state.used += state.lengths[c];
    state.at_line_start = c == '\n';
}

// Returns false when the file could not be opened or read, after reporting it.
bool show_file_visibly(visible_state& state, const char* name) {
    const command_input input(name);
    if (!input)
        return false;
    const int fd = input.fd();
    unsigned char* const block = state.input;
    for (;;) {
        const ssize_t length = read_retry(fd, block, VISIBLE_BLOCK);
        if (length == 0)
            return true;
        if (length < 0) {
            report_errno("%s", input.label());
            return false;
        }
        const bool numbering = state.options & (OPT_NUMBER | OPT_NUMBER_NONBLANK);
        for (ssize_t i = 0; i < length;) {
            // A byte takes the slow way if its text differs from itself, if it is a newline, or if
            // a number is due before it. With -vn, "abc\n" sends "a" through show_visible_byte for
            // the number, "bc" as a run, and the newline by itself.
            if (!state.shown_as_itself[block[i]] || (numbering && state.at_line_start)) {
                show_visible_byte(state, block[i++]);
                continue;
            }
            ssize_t end = i + 1;
            while (end < length && state.shown_as_itself[block[end]])
                ++end;
            append_visible(state, reinterpret_cast<const char*>(block + i),
                           static_cast<std::size_t>(end - i));
            // A run holds no newline, so the line has surely begun and not ended.
            state.at_line_start = false;
            i = end;
        }
    }
}

int show_files_visibly(unsigned options, std::span<char* const> files) {
    // The line number starts at 0 because it is raised before printing. The object holds both 64
    // KiB blocks and sits on the stack.
    visible_state state{options, 0, true, {}, {}, {}, {}, 0, {}};
    for (int c = 0; c < BYTE_VALUES; ++c) {
        visible_char_text(static_cast<unsigned char>(c), state.texts[c],
                          options & (VISIBLE_SHOW_ENDS | VISIBLE_SHOW_TABS));
        state.lengths[c] = static_cast<unsigned char>(std::strlen(state.texts[c]));
        // The newline is kept out even when its text is a plain newline, because show_visible_byte
        // must see it to set at_line_start.
        state.shown_as_itself[c] = c != '\n' && state.lengths[c] == 1 && state.texts[c][0] == c;
    }
    bool all_read = true;
    for (const char* name : files)
        all_read &= show_file_visibly(state, name);
    // Output stays in the buffer between files, so without this last flush the tail would be lost.
    flush_visible_output(state);
    return all_read ? EXIT_SUCCESS : EXIT_FAILURE;
}

int number_files(unsigned options, std::span<char* const> files) {
    // This looks at -b alone, so -b prevails when -n is given with it.
    const bool nonblank = options & OPT_NUMBER_NONBLANK;
    numbering_settings settings{NUMBER_WIDTH, 1, 1, "\t", "\n", false, !nonblank, nonblank};
    int status = EXIT_SUCCESS;
    for (const char* name : files)
        status |= print_file_numbered(settings, name);
    return status;
}

} // namespace

int cat_entry(int, char** argv) {
    const unsigned options = parse_options(argv, CAT_OPTIONS);
    const std::span<char* const> files = operands_or_stdin(argv);
    // The visible mode must be tested first: it does its own numbering, while number_files is not
    // told about -v, -e or -t.
    if (options & (OPT_SHOW_ENDS | OPT_SHOW_TABS | OPT_SHOW_NONPRINTING))
        return show_files_visibly(options, files);
    if (options & (OPT_NUMBER | OPT_NUMBER_NONBLANK))
        return number_files(options, files);
    return copy_files_to_stdout(files);
}
