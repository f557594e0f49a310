// wc: count the lines, words, characters and bytes of files, and the width
// of their longest line.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"

KORVANE_COMMAND("wc", wc_entry, usr_bin, drop,
                "[-lwmcL] [FILE]...\n"
                "\n"
                "Count lines, words, and bytes for FILEs (or stdin)\n"
                "\n"
                "\t-l\tCount newlines\n"
                "\t-w\tCount words\n"
                "\t-m\tCount characters\n"
                "\t-c\tCount bytes\n"
                "\t-L\tPrint longest line length");

namespace {

// Counter i belongs to option bit i.
// A counter is selected by the option at its place in WC_OPTIONS.
constexpr const char* WC_OPTIONS = "lwmcL";
enum counter : unsigned { LINES, WORDS, CHARACTERS, BYTES, LONGEST, COUNTER_COUNT };
static_assert(option_bit(WC_OPTIONS, 'l') == 1u << LINES &&
              option_bit(WC_OPTIONS, 'w') == 1u << WORDS &&
              option_bit(WC_OPTIONS, 'm') == 1u << CHARACTERS &&
              option_bit(WC_OPTIONS, 'c') == 1u << BYTES &&
              option_bit(WC_OPTIONS, 'L') == 1u << LONGEST);
constexpr unsigned DEFAULT_COUNTERS = 1u << LINES | 1u << WORDS | 1u << BYTES;
constexpr unsigned TAB_WIDTH = 8;
constexpr std::size_t READ_BLOCK = 128 * 1024;

// What a byte does to the line position and to words.
enum byte_class : std::uint8_t {
    CLASS_OTHER,    // controls and bytes above 0x7E: only counted
    CLASS_WORD,     // printable, not blank: inside a word, one column
    CLASS_SPACE,    // ends a word, one column
    CLASS_TAB,      // ends a word, to the next multiple of 8
    CLASS_NEWLINE,  // ends a word and a line
    CLASS_RESET,    // form feed, carriage return: end a word, position to 0
    CLASS_VERTICAL, // vertical tab: ends a word, position kept
};

constexpr auto BYTE_CLASSES = [] {
    struct table {
        std::uint8_t of[256];
    } classes{};
    for (unsigned c = 0x21; c <= 0x7E; ++c)
        classes.of[c] = CLASS_WORD;
    classes.of[' '] = CLASS_SPACE;
    classes.of['\t'] = CLASS_TAB;
    classes.of['\n'] = CLASS_NEWLINE;
    classes.of['\f'] = CLASS_RESET;
    classes.of['\r'] = CLASS_RESET;
    classes.of['\v'] = CLASS_VERTICAL;
    return classes;
}();

struct counts {
    std::uint64_t value[COUNTER_COUNT];
};

// The scan state of one file, kept across reads.
struct scan_state {
    counts totals{};
    std::uint64_t position = 0;
    bool in_word = false;
};

void note_line_end(scan_state& state) {
    if (state.position > state.totals.value[LONGEST])
        state.totals.value[LONGEST] = state.position;
}

// Sixteen bytes compared at once; the compiler lowers the vector type to
// what the processor has.
typedef unsigned char byte_vector __attribute__((vector_size(16)));
constexpr std::size_t VECTOR_BYTES = sizeof(byte_vector);
constexpr std::size_t VECTORS_PER_SUM = 255;

// Lines and bytes alone need no look at each byte's class. Each lane counts
// the newlines it saw (a match is -1, so it is subtracted) for up to 255
// vectors before the lanes are summed.
void count_newlines(scan_state& state, const unsigned char* data, std::size_t length) {
    std::uint64_t lines = 0;
    std::size_t i = 0;
    const byte_vector newline = byte_vector{} + static_cast<unsigned char>('\n');
    while (i + VECTOR_BYTES <= length) {
        byte_vector lanes = {};
        for (std::size_t n = 0; n < VECTORS_PER_SUM && i + VECTOR_BYTES <= length;
             ++n, i += VECTOR_BYTES) {
            byte_vector chunk;
            std::memcpy(&chunk, data + i, VECTOR_BYTES);
            lanes -= reinterpret_cast<byte_vector>(chunk == newline);
        }
        for (std::size_t lane = 0; lane < VECTOR_BYTES; ++lane)
            lines += lanes[lane];
    }
    for (; i < length; ++i)
        lines += data[i] == '\n';
    state.totals.value[LINES] += lines;
    state.totals.value[BYTES] += length;
}

void scan_block(scan_state& state, const unsigned char* data, std::size_t length) {
    std::uint64_t lines = 0, words = 0, continuation = 0;
    std::uint64_t position = state.position;
    bool in_word = state.in_word;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        continuation += (c & 0xC0) == 0x80;
        switch (BYTE_CLASSES.of[c]) {
        case CLASS_OTHER: break;
        case CLASS_WORD:
            ++position;
            in_word = true;
            break;
        case CLASS_SPACE:
            ++position;
            words += in_word;
            in_word = false;
            break;
        case CLASS_TAB:
            position = (position / TAB_WIDTH + 1) * TAB_WIDTH;
            words += in_word;
            in_word = false;
            break;
        case CLASS_NEWLINE:
        case CLASS_RESET:
        case CLASS_VERTICAL:
            words += in_word;
            in_word = false;
            state.position = position;
            note_line_end(state);
            if (BYTE_CLASSES.of[c] != CLASS_VERTICAL)
                position = 0;
            lines += c == '\n';
            break;
        }
    }
    state.position = position;
    state.in_word = in_word;
    state.totals.value[LINES] += lines;
    state.totals.value[WORDS] += words;
    state.totals.value[BYTES] += length;
    state.totals.value[CHARACTERS] += length - continuation;
}

// Counts one input; false when it could not be opened (nothing to print) and
// sets read_failed when a read error cut it short.
bool count_input(const char* name, bool lines_only, counts& result, bool& read_failed) {
    const command_input input(name);
    if (!input)
        return false;
    const int fd = input.fd();
    static unsigned char block[READ_BLOCK];
    scan_state state;
    for (;;) {
        const ssize_t got = read_retry(fd, block, sizeof block);
        if (got == 0)
            break;
        if (got < 0) {
            report_errno_text(fd == STDIN_FILENO ? STANDARD_INPUT_LABEL : name);
            read_failed = true;
            break;
        }
        if (lines_only)
            count_newlines(state, block, static_cast<std::size_t>(got));
        else
            scan_block(state, block, static_cast<std::size_t>(got));
    }
    note_line_end(state);
    state.totals.value[WORDS] += state.in_word;
    result = state.totals;
    return true;
}

void print_counts(const counts& values, unsigned selected, bool bare, const char* name) {
    const char* format = bare ? "%llu" : "%9llu";
    for (unsigned i = 0; i < COUNTER_COUNT; ++i) {
        if (!(selected & 1u << i))
            continue;
        std::printf(format, static_cast<unsigned long long>(values.value[i]));
        format = " %9llu";
    }
    if (name)
        std::printf(" %s\n", name);
    else
        std::putchar('\n');
}

} // namespace

int wc_entry(int argc, char** argv) {
    unsigned selected = parse_options(argv, WC_OPTIONS);
    if (selected == 0)
        selected = DEFAULT_COUNTERS;
    const bool named = argc > optind;
    const std::span<char* const> files = operands_or_stdin(argv);
    const bool bare = files.size() == 1 && (selected & (selected - 1)) == 0;

    const bool lines_only = (selected & ~(1u << LINES | 1u << BYTES)) == 0;
    counts totals{};
    bool failed = false;
    for (const char* name : files) {
        counts values{};
        if (!count_input(name, lines_only, values, failed)) {
            failed = true;
            continue;
        }
        print_counts(values, selected, bare, named ? name : nullptr);
        for (unsigned i = 0; i < LONGEST; ++i)
            totals.value[i] += values.value[i];
        if (values.value[LONGEST] > totals.value[LONGEST])
            totals.value[LONGEST] = values.value[LONGEST];
    }
    if (files.size() > 1)
        print_counts(totals, selected, false, "total");
    exit_after_flushing_stdout(failed ? EXIT_FAILURE : EXIT_SUCCESS);
}
