// rev: reverse the characters of every line.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/text/unicode.h"

// Reads each operand line by line, decodes a line into code points and writes them encoded again
// in the opposite order. One rev_buffers serves all lines of all files, so print_reversed must
// empty each part before it fills it. A file that fails makes the final status a failure but does
// not keep the later files from being read.
KORVANE_COMMAND("rev", rev_entry, bin, drop,
                "[FILE]...\n"
                "\n"
                "Reverse lines of FILE");

namespace {

struct rev_buffers {
    std::vector<code_point> characters;
    std::string reversed;
};

// The line's characters backwards, or the line as it is when it is not
// valid UTF-8.
void print_reversed(std::string_view line, rev_buffers& buffers) {
    buffers.characters.clear();
    for (std::size_t position = 0; position < line.size();) {
        const code_point c = utf8_decode_at(line, position);
        // Nothing of the line has been written yet, so it comes out either wholly reversed or
        // wholly unchanged.
        if (c == INVALID_CODE_POINT) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            return;
        }
        buffers.characters.push_back(c);
    }
    buffers.reversed.clear();
    char encoded[UTF8_MAX_BYTES];
    // Each character is encoded as a unit, so its own bytes keep their order: 61 C3 A9 becomes C3
    // A9 61.
    for (auto it = buffers.characters.rbegin(); it != buffers.characters.rend(); ++it)
        buffers.reversed.append(encoded, utf8_encode_code_point(encoded, *it));
    std::fwrite(buffers.reversed.data(), 1, buffers.reversed.size(), stdout);
}

bool reverse_file(const char* path, rev_buffers& buffers) {
    auto input = line_reader::open_or_warn(path);
    if (!input)
        return false;
    while (auto line = input->next()) {
        print_reversed(*line, buffers);
        // A last line that had no newline is written without one.
        if (input->ended_with_delimiter())
            std::putchar('\n');
    }
    return input->finish();
}

} // namespace

int rev_entry(int, char** argv) {
    rev_buffers buffers;
    bool all_read = true;
    if (!argv[1])
        all_read = reverse_file("-", buffers);
    for (char** operand = argv + 1; *operand; ++operand)
        all_read &= reverse_file(*operand, buffers);
    exit_after_flushing_stdout(all_read ? EXIT_SUCCESS : EXIT_FAILURE);
}
