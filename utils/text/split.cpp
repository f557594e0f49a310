// split: cut an input into files of a given number of lines or bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("split", split_entry, usr_bin, drop,
                "[OPTIONS] [INPUT [PREFIX]]\n"
                "\n"
                "\t-b N[k|m|g]\tSplit by N (kilo|mega|giga)bytes\n"
                "\t-l N\t\tSplit by N lines\n"
                "\t-a N\t\tUse N letters as suffix");

namespace {

constexpr const char* SPLIT_OPTIONS = "^l:b:a:+\0?2";

enum : unsigned {
    OPT_LINES = option_bit(SPLIT_OPTIONS, 'l'),
    OPT_BYTES = option_bit(SPLIT_OPTIONS, 'b')
};

constexpr std::uint64_t DEFAULT_LINES = 1000;
constexpr int DEFAULT_SUFFIX_LENGTH = 2;
constexpr std::size_t MAX_NAME = 255;
constexpr std::size_t READ_BLOCK = 64 * 1024;
constexpr const char DEFAULT_PREFIX[] = "x";

constexpr number_suffix SPLIT_SIZE_SUFFIXES[] = {
    {"b", 512}, {"k", 1024}, {"m", 1048576}, {"g", 1073741824}, {"", 0},
};

struct split_state {
    std::string name;
    std::size_t suffix_start;
    bool names_left = true;
    unique_fd output;
    std::uint64_t allowance = 0;
};

// Moves the name on: the last letter below 'z' goes up and the letters
// after it become 'a'; after all 'z' there is no next name.
void advance_name(split_state& state) {
    for (std::size_t i = state.name.size(); i-- > state.suffix_start;) {
        if (state.name[i] != 'z') {
            ++state.name[i];
            return;
        }
        state.name[i] = 'a';
    }
    state.names_left = false;
}

void start_next_file(split_state& state, std::uint64_t per_file) {
    if (!state.names_left)
        fatal_error_text("suffixes exhausted");
    state.output.reset();
    state.output = open_path_or_die(state.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    advance_name(state);
    state.allowance = per_file;
}

void split_piece(split_state& state, const char* data, std::size_t length, std::uint64_t per_file,
                 bool by_lines) {
    while (length > 0) {
        if (state.allowance == 0)
            start_next_file(state, per_file);
        std::size_t take = length;
        if (by_lines) {
            const void* newline = std::memchr(data, '\n', length);
            if (newline) {
                take = static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1;
                --state.allowance;
            }
        } else {
            take = state.allowance < length ? static_cast<std::size_t>(state.allowance) : length;
            state.allowance -= take;
        }
        write_all_or_die(state.output.get(), data, take);
        data += take;
        length -= take;
    }
}

} // namespace

int split_entry(int argc, char** argv) {
    const char* lines_text = nullptr;
    const char* bytes_text = nullptr;
    int suffix_length = DEFAULT_SUFFIX_LENGTH;
    const unsigned options =
        parse_options(argv, SPLIT_OPTIONS, &lines_text, &bytes_text, &suffix_length);
    const bool by_lines = !(options & OPT_BYTES);
    std::uint64_t per_file = DEFAULT_LINES;
    // A size of 0 could only make empty files until the names run out.
    if (options & OPT_BYTES)
        per_file = text_to_u64_or_die(bytes_text, 1, INT64_MAX, SPLIT_SIZE_SUFFIXES);
    else if (options & OPT_LINES)
        per_file = text_to_u64_or_die(lines_text, 1, INT64_MAX);

    const char* input_name = STANDARD_INPUT_LABEL;
    if (argc > optind) {
        input_name = argv[optind];
        if (std::strcmp(input_name, "-") != 0)
            relocate_fd(open_input_path_or_die(input_name), STDIN_FILENO);
    }
    const char* prefix = argc > optind + 1 ? argv[optind + 1] : DEFAULT_PREFIX;
    if (static_cast<std::size_t>(suffix_length) + std::strlen(prefix) > MAX_NAME)
        fatal_error_text("suffix too long");
    split_state state;
    state.name = prefix;
    state.suffix_start = state.name.size();
    state.name.append(static_cast<std::size_t>(suffix_length), 'a');

    static char block[READ_BLOCK];
    for (;;) {
        const ssize_t got = read_retry(STDIN_FILENO, block, sizeof block);
        if (got == 0)
            break;
        if (got < 0)
            fatal_errno("%s", input_name);
        split_piece(state, block, static_cast<std::size_t>(got), per_file, by_lines);
    }
    if (state.output && close(state.output.release()) != 0)
        fatal_errno_text("close failed");
    return EXIT_SUCCESS;
}
