// shuf: print lines, or a range of numbers, in random order.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"

// Gathers a number range or a list of lines and writes it in random order, up to the -n limit.
// Lines are views into the input text or argv, shuffled as a whole and then printed from the
// front; a range is never built as a list but drawn number by number. The generator must be seeded
// before either path draws from it. Both paths share one report of lost output at the end.
KORVANE_COMMAND("shuf", shuf_entry, usr_bin, drop,
                "[-n NUM] [-o FILE] [-z] [FILE | -e [ARG...] | -i L-H]\n"
                "\n"
                "Randomly permute lines\n"
                "\n"
                "\t-e\tTreat ARGs as lines\n"
                "\t-i L-H\tTreat numbers L-H as lines\n"
                "\t-n NUM\tOutput at most NUM lines\n"
                "\t-o FILE\tWrite to FILE, not standard output\n"
                "\t-z\tEnd lines with zero byte, not newline");

namespace {

constexpr const char* SHUF_OPTIONS = "^ei:n:o:z\0e--i:i--e";

enum : unsigned {
    OPT_ARGUMENTS = option_bit(SHUF_OPTIONS, 'e'),
    OPT_RANGE = option_bit(SHUF_OPTIONS, 'i'),
    OPT_COUNT = option_bit(SHUF_OPTIONS, 'n'),
    OPT_OUTPUT = option_bit(SHUF_OPTIONS, 'o'),
    OPT_ZERO = option_bit(SHUF_OPTIONS, 'z'),
};

// Both ends belong to the range, so low may equal high.
struct number_range {
    std::uint64_t low;
    std::uint64_t high;
};

// A random number of 64 bits from the C library's generator, which gives 31
// at a time.
std::uint64_t random_u64() {
    constexpr int RANDOM_BITS = 31;
    const auto part = [] { return static_cast<std::uint64_t>(random()); };
    // The second part reaches bits 31 to 61, and the third gives only its two lowest bits, to 62
    // and 63.
    return part() ^ (part() << RANDOM_BITS) ^ (part() << (2 * RANDOM_BITS));
}

number_range read_range_or_die(const char* text) {
    const char* dash = std::strchr(text, '-');
    if (!dash)
        fatal_error("bad range '%s'", text);
    const std::string low_text(text, dash);
    const std::uint64_t low = text_to_u64_checked(low_text.c_str(), nullptr, 10);
    // The verdict on the lower number is kept here because parsing the upper one can change errno.
    // "3-7" gives 3 and 7; "-7" leaves low_text empty and is refused.
    const bool low_bad = errno != 0 || low_text.empty();
    const std::uint64_t high = text_to_u64_checked(dash + 1, nullptr, 10);
    if (low_bad || errno != 0 || dash[1] == '\0' || low > high)
        fatal_error("bad range '%s'", text);
    return {low, high};
}

// The lines of text: each ends at a newline, which is dropped; a last line
// without one counts too.
std::vector<std::string_view> split_lines(std::string_view text) {
    // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a"; empty text gives no lines. The views
    // point into the caller's text, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

void shuffle_lines(std::vector<std::string_view>& lines) {
    // Here i runs from the last index down to 1, and each line trades places with one at 0 to i,
    // itself included. Lists of no or one line skip the loop.
    for (std::size_t i = lines.size(); i-- > 1;)
        std::swap(lines[i], lines[random_u64() % (i + 1)]);
}

// False when the output was lost.
bool print_lines(const std::vector<std::string_view>& lines, std::uint64_t count, char end) {
    for (std::size_t i = 0; i < lines.size() && i < count && !std::ferror(stdout); ++i) {
        std::fwrite(lines[i].data(), 1, lines[i].size(), stdout);
        std::putchar(end);
    }
    return !std::ferror(stdout);
}

// The first count numbers of a random permutation of the range, drawn one at
// a time; only the positions displaced so far are kept, so a wide range
// costs no memory of its own. False when the output was lost.
bool print_shuffled_range(number_range range, std::uint64_t count, char end) {
    // This is one less than how many numbers there are, so even the full 64-bit range fits.
    const std::uint64_t span = range.high - range.low;
    std::unordered_map<std::uint64_t, std::uint64_t> displaced;
    // A position missing from the map still holds its own number.
    const auto at = [&](std::uint64_t position) {
        const auto found = displaced.find(position);
        return found == displaced.end() ? position : found->second;
    };
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t left = span - i;
        // With left at UINT64_MAX, left + 1 would wrap to 0 and the remainder would be undefined.
        const std::uint64_t pick =
            i + (left == UINT64_MAX ? random_u64() : random_u64() % (left + 1));
        const std::uint64_t chosen = at(pick);
        // The number at i moves to the picked position. For 5-8, a first pick of 2 prints 7 and
        // puts 0 there; a second pick of 2 prints 5 and puts 1 there.
        displaced[pick] = at(i);
        // Later picks lie above i, so its entry will not be read again.
        displaced.erase(i);
        std::printf("%llu%c", static_cast<unsigned long long>(range.low + chosen), end);
        // Stopping at span ends the permutation; without it a larger count would make span - i
        // wrap around.
        if (std::ferror(stdout) || i == span)
            break;
    }
    return !std::ferror(stdout);
}

} // namespace

int shuf_entry(int, char** argv) {
    const char* range_text = nullptr;
    const char* count_text = nullptr;
    const char* output_path = nullptr;
    const unsigned options =
        parse_options(argv, SHUF_OPTIONS, &range_text, &count_text, &output_path);
    argv += optind;
    const char end = options & OPT_ZERO ? '\0' : '\n';
    std::uint64_t count = UINT64_MAX;
    if (options & OPT_COUNT)
        count = text_to_u64_or_die(count_text);

    // Declared outside the branches because lines may point into it until printing is done.
    std::string input;
    std::vector<std::string_view> lines;
    number_range range{};
    if (options & OPT_RANGE) {
        if (*argv)
            show_usage_and_exit();
        range = read_range_or_die(range_text);
    } else if (options & OPT_ARGUMENTS) {
        for (; *argv; ++argv)
            lines.emplace_back(*argv);
    } else {
        if (argv[0] && argv[1])
            show_usage_and_exit();
        const int fd = open_input_path_or_die(argv[0] ? argv[0] : "-");
        auto text = read_fd_alloc(fd);
        if (!text)
            fatal_errno("read error");
        if (fd != STDIN_FILENO)
            close(fd);
        // The text must be in its final place before it is split: moving a short string can change
        // where its bytes lie and leave the views dangling.
        input = std::move(*text);
        lines = split_lines(input);
    }

    srandom(static_cast<unsigned>(monotonic_microseconds()));
    if (options & OPT_OUTPUT) {
        // Opening truncates the file, so it waits until the input is in memory; that lets -o name
        // the input file itself.
        unique_fd output = open_path_or_die(output_path, O_WRONLY | O_CREAT | O_TRUNC);
        dup2_or_die(output.get(), STDOUT_FILENO);
    }
    bool written = true;
    if (options & OPT_RANGE) {
        if (count > 0)
            written = print_shuffled_range(range, count, end);
    } else {
        shuffle_lines(lines);
        written = print_lines(lines, count, end);
    }
    // Buffered output may fail only when flushed, so the flush counts as part of writing.
    if (!written || std::fflush(stdout) != 0) {
        report_errno_text("standard output");
        std::clearerr(stdout);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
