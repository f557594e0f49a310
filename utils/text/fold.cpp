// fold: wrap input lines to a given width.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/text/numbers.h"

// Input is wrapped byte by byte: fold_byte gathers each line in a shared fold_state, and the held
// text goes to stdout when a newline arrives or the next character would pass the width. The same
// state is used for all operands, so a file that ends without a newline runs on into the next one.
// Whatever is still held after the last file is written by fold_entry without an added newline.
KORVANE_COMMAND("fold", fold_entry, usr_bin, drop,
                "[-bs] [-w WIDTH] [FILE]...\n"
                "\n"
                "Wrap input lines in FILEs (or stdin), writing to stdout\n"
                "\n"
                "\t-b\tCount bytes rather than columns\n"
                "\t-s\tBreak at spaces\n"
                "\t-w\tUse WIDTH columns instead of 80");

namespace {

constexpr const char* FOLD_OPTIONS = "bsw:";

enum : unsigned {
    OPT_BYTES = option_bit(FOLD_OPTIONS, 'b'),
    OPT_SPACES = option_bit(FOLD_OPTIONS, 's'),
};

constexpr const char DEFAULT_WIDTH[] = "80";
constexpr unsigned MAX_WIDTH = 10000;
constexpr unsigned TAB_WIDTH = 8;
constexpr std::size_t READ_BLOCK = 64 * 1024;

// Between calls, column is the position reached after the text in line, so whatever changes one
// must change the other. The text in line has not been written yet.
struct fold_state {
    unsigned width;
    bool bytes;
    bool at_spaces;
    std::string line;
    unsigned column = 0;
};

// Gives the column after c. A tab moves to the next multiple of 8: from column 3 to (3 / 8 + 1) *
// 8 = 8, and from 8 to 16. Backspace stops at 0 so that the unsigned value can't wrap. UTF-8
// continuation bytes (10xxxxxx) add nothing, so a multibyte character counts once, at its lead
// byte.
unsigned advance_column(const fold_state& state, unsigned column, unsigned char c) {
    if (state.bytes)
        return column + 1;
    switch (c) {
    case '\b': return column > 0 ? column - 1 : 0;
    case '\t': return (column / TAB_WIDTH + 1) * TAB_WIDTH;
    case '\r': return 0;
    default: return (c & 0xC0) == 0x80 ? column : column + 1;
    }
}

unsigned column_of(const fold_state& state, const std::string& text) {
    unsigned column = 0;
    for (const char c : text)
        column = advance_column(state, column, static_cast<unsigned char>(c));
    return column;
}

void put_text(const char* data, std::size_t length) {
    std::fwrite(data, 1, length, stdout);
}

// Ends the current output line before the character that does not fit.
void break_line(fold_state& state) {
    if (state.at_spaces) {
        // The blank stays on the line being ended. With "ab cd" held, "ab " is written and "cd"
        // starts the next line at column 2. Without a blank, the whole held text is written
        // instead.
        const std::size_t blank = state.line.find_last_of(" \t");
        if (blank != std::string::npos) {
            put_text(state.line.data(), blank + 1);
            std::putchar('\n');
            state.line.erase(0, blank + 1);
            // The rest is measured afresh from column 0, since multibyte characters and backspaces
            // make its byte count unfit as a column.
            state.column = column_of(state, state.line);
            return;
        }
    }
    put_text(state.line.data(), state.line.size());
    std::putchar('\n');
    state.line.clear();
    state.column = 0;
}

void fold_byte(fold_state& state, unsigned char c) {
    if (c == '\n') {
        put_text(state.line.data(), state.line.size());
        std::putchar('\n');
        state.line.clear();
        state.column = 0;
        return;
    }
    // The character is measured again after each break, because a tab's reach depends on where it
    // starts. An empty line takes any character, even a tab to column 8 at width 4. As each break
    // removes at least one byte, the loop must end.
    for (;;) {
        const unsigned next = advance_column(state, state.column, c);
        if (next <= state.width || state.line.empty()) {
            state.column = next;
            state.line += static_cast<char>(c);
            return;
        }
        break_line(state);
    }
}

bool fold_file(fold_state& state, const char* name) {
    const command_input input(name);
    if (!input)
        return false;
    const int fd = input.fd();
    static unsigned char block[READ_BLOCK];
    for (;;) {
        const ssize_t got = read_retry(fd, block, sizeof block);
        if (got == 0)
            return true;
        if (got < 0) {
            report_errno_text(fd == STDIN_FILENO ? STANDARD_INPUT_LABEL : name);
            return false;
        }
        for (ssize_t i = 0; i < got; ++i)
            fold_byte(state, block[i]);
    }
}

// "-N" with a digit after the dash means "-w N"; "--" ends the rewriting.
void rewrite_width_arguments(int argc, char** argv, std::vector<std::string>& storage) {
    // Room for every argument is taken up front: a reallocation could move the strings and leave
    // the pointers put into argv dangling. The caller keeps storage alive for as long as argv is
    // used. "-72" becomes "-w72".
    storage.reserve(argc);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            return;
        if (argv[i][0] == '-' && argv[i][1] >= '0' && argv[i][1] <= '9') {
            storage.push_back(std::string("-w") + (argv[i] + 1));
            argv[i] = storage.back().data();
        }
    }
}

} // namespace

int fold_entry(int argc, char** argv) {
    std::vector<std::string> rewritten;
    rewrite_width_arguments(argc, argv, rewritten);
    const char* width_text = DEFAULT_WIDTH;
    const unsigned options = parse_options(argv, FOLD_OPTIONS, &width_text);
    fold_state state{static_cast<unsigned>(text_to_u32_or_die(width_text, 1, MAX_WIDTH)),
                     (options & OPT_BYTES) != 0,
                     (options & OPT_SPACES) != 0,
                     {}};

    const std::span<char* const> files = operands_or_stdin(argv);
    bool all_read = true;
    // With &= each file is still folded after an earlier one failed; only the exit status
    // remembers the failure.
    for (const char* name : files)
        all_read &= fold_file(state, name);
    put_text(state.line.data(), state.line.size());
    exit_after_flushing_stdout(all_read ? EXIT_SUCCESS : EXIT_FAILURE);
}
