// paste: join corresponding lines of files, or the lines of each file.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/text/encodings.h"

// All inputs are opened before anything is written, and then either paste_serial turns each
// operand into one output line or paste_parallel builds each row from one line of every operand.
// Both fetch lines through next_line, which ends the command on a read error, and both cycle
// through the decoded delimiter list. Operands refer to their readers by pointer, so that several
// "-" operands take turns on one stream.
KORVANE_COMMAND("paste", paste_entry, usr_bin, drop,
                "[-d LIST] [-s] [FILE]...\n"
                "\n"
                "Paste lines from each input with delimiter in between\n"
                "\n"
                "\t-d LIST\tUse delimiters from LIST, not tab\n"
                "\t-s\tSerial: one file at a time");

namespace {

constexpr const char* PASTE_OPTIONS = "d:s";

enum : unsigned { OPT_SERIAL = option_bit(PASTE_OPTIONS, 's') };

constexpr const char DEFAULT_DELIMITERS[] = "\t";

// The delimiters decoded; a NUL among them writes nothing.
std::string decode_delimiters(const char* text) {
    std::string list;
    while (*text) {
        const char c = *text++;
        // A backslash at the very end has nothing to escape and stands for itself. Each round adds
        // one character, so a non-empty text gives a non-empty list.
        list += c == '\\' && *text ? static_cast<char>(decode_backslash_escape(text)) : c;
    }
    return list;
}

// Delimiters are used in a cycle: with ",;" the gaps get a comma, a semicolon, then a comma again.
// The list must not be empty, or the remainder would divide by zero. A NUL still uses up its turn.
void put_delimiter(const std::string& delimiters, std::size_t& next) {
    const char c = delimiters[next];
    next = (next + 1) % delimiters.size();
    if (c != '\0')
        std::putchar(c);
}

void put_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Every "-" operand reads the same standard input.
struct paste_inputs {
    std::vector<line_reader> readers;
    // These point into readers, one for each operand, and a repeated "-" points to the same
    // reader. The vector of readers must therefore not grow beyond its reserved size.
    std::vector<line_reader*> of_operand;
    // Kept by operand and not by reader, so operands that share standard input each find its end
    // for themselves.
    std::vector<bool> ended;
};

// The next line of the operand's input; a read error ends the command, so
// that it is never taken for the end of the file.
std::optional<std::string_view> next_line(line_reader& input) {
    auto line = input.next();
    if (!line && !input.finish())
        exit_after_flushing_stdout(EXIT_FAILURE);
    return line;
}

bool open_inputs(paste_inputs& inputs, std::span<char* const> names) {
    // Without this reserve, a later push_back could move the readers and leave the pointers in
    // of_operand dangling. There are never more readers than names.
    inputs.readers.reserve(names.size());
    line_reader* standard_input = nullptr;
    for (const char* name : names) {
        const bool is_stdin = std::string_view(name) == "-";
        if (is_stdin && standard_input) {
            inputs.of_operand.push_back(standard_input);
            continue;
        }
        auto reader = line_reader::open_or_warn(name);
        if (!reader)
            return false;
        inputs.readers.push_back(std::move(*reader));
        inputs.of_operand.push_back(&inputs.readers.back());
        if (is_stdin)
            standard_input = &inputs.readers.back();
    }
    inputs.ended.assign(names.size(), false);
    return true;
}

void paste_serial(paste_inputs& inputs, const std::string& delimiters) {
    for (line_reader* reader : inputs.of_operand) {
        // Every file starts again at the first delimiter.
        std::size_t next = 0;
        bool any = false;
        while (auto line = next_line(*reader)) {
            if (any)
                put_delimiter(delimiters, next);
            put_line(*line);
            any = true;
        }
        if (any)
            std::putchar('\n');
    }
}

// A file that has ended gives an empty field, so the columns stay in place;
// a round in which no file gave a line ends the output.
void paste_parallel(paste_inputs& inputs, const std::string& delimiters) {
    const std::size_t count = inputs.of_operand.size();
    // The row is held back until all operands have been asked, since only then is it known whether
    // any gave a line. Writing at once would leave a stray row of delimiters at the end. With the
    // lines "1" and "2" in one file and "x" in the other, the rows are "1", tab, "x" and then "2",
    // tab.
    std::string row;
    for (;;) {
        row.clear();
        bool any = false;
        std::size_t next = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!inputs.ended[i]) {
                if (auto line = next_line(*inputs.of_operand[i])) {
                    // The text is copied into the row at once, before another operand can ask the
                    // same reader for its next line.
                    row.append(*line);
                    any = true;
                } else
                    inputs.ended[i] = true;
            }
            // Delimiters go between fields only, so there is none after the last operand. The
            // cycle is that of put_delimiter, but it fills the row instead of stdout.
            if (i + 1 < count) {
                const char c = delimiters[next];
                next = (next + 1) % delimiters.size();
                if (c != '\0')
                    row += c;
            }
        }
        if (!any)
            return;
        row += '\n';
        put_line(row);
    }
}

} // namespace

int paste_entry(int, char** argv) {
    const char* delimiter_text = DEFAULT_DELIMITERS;
    const unsigned options = parse_options(argv, PASTE_OPTIONS, &delimiter_text);
    // An empty list is refused before decoding, because the delimiter cycle divides by the size of
    // the list.
    if (*delimiter_text == '\0')
        fatal_error_text("-d '' is not supported");
    const std::string delimiters = decode_delimiters(delimiter_text);

    const std::span<char* const> names = operands_or_stdin(argv);
    paste_inputs inputs;
    if (!open_inputs(inputs, names))
        exit_after_flushing_stdout(EXIT_FAILURE);
    if (options & OPT_SERIAL)
        paste_serial(inputs, delimiters);
    else
        paste_parallel(inputs, delimiters);
    exit_after_flushing_stdout(EXIT_SUCCESS);
}
