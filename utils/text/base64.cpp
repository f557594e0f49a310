// base64: encode to or decode from the base64 text form.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/text/encodings.h"

// Turns one input into base64 text on standard output, or back into bytes with -d. Decoding is
// left to the library's stream decoder, while encoding has its own loop: it reads blocks of whole
// lines, encodes full lines through a table of digit pairs, and hands a shorter last line to the
// library for its padding.
KORVANE_COMMAND("base64", base64_entry, bin, drop,
                "[-d] [FILE]\n"
                "\n"
                "Base64 encode or decode FILE (or standard input) to standard output\n"
                "\n"
                "\t-d\tDecode: characters outside the alphabet are passed over");

namespace {

constexpr const char* BASE64_OPTIONS = "^d\0?1";

enum : unsigned { OPT_DECODE = option_bit(BASE64_OPTIONS, 'd') };

// Bytes of one output line.
constexpr std::size_t LINE_BYTES = 57;
// The 57 bytes of a line are 19 groups of three, each giving four digits, so a full line has 76
// digits and needs no padding.
constexpr std::size_t LINE_DIGITS = 76;
constexpr std::size_t LINES_PER_READ = 1024;

constexpr std::size_t GROUP_BYTES = 3;
constexpr unsigned DIGIT_BITS = 6;
constexpr std::size_t DIGIT_MASK = (1 << DIGIT_BITS) - 1;
constexpr unsigned PAIR_BITS = 2 * DIGIT_BITS;
constexpr std::size_t PAIR_COUNT = 1 << PAIR_BITS;

// Every 12-bit value as its two digits, so that a group of three bytes
// takes two lookups.
using digit_pairs = std::array<std::array<char, 2>, PAIR_COUNT>;

digit_pairs make_digit_pairs() {
    digit_pairs pairs;
    for (std::size_t value = 0; value < PAIR_COUNT; ++value)
        pairs[value] = {BASE64_STANDARD_TABLE[value >> DIGIT_BITS],
                        BASE64_STANDARD_TABLE[value & DIGIT_MASK]};
    return pairs;
}

// One full line of LINE_BYTES bytes.
char* encode_full_line(const digit_pairs& pairs, const std::uint8_t* bytes, char* out) {
    for (std::size_t at = 0; at < LINE_BYTES; at += GROUP_BYTES) {
        // The three bytes form a 24-bit number whose upper and lower 12 bits each index the table.
        // For "Man" the group is 0x4D616E, so the lookups are 0x4D6, giving "TW", and 0x16E,
        // giving "Fu".
        const std::uint32_t group = bytes[at] << 16 | bytes[at + 1] << 8 | bytes[at + 2];
        std::memcpy(out, pairs[group >> PAIR_BITS].data(), 2);
        std::memcpy(out + 2, pairs[group & (PAIR_COUNT - 1)].data(), 2);
        out += 4;
    }
    *out++ = '\n';
    return out;
}

void encode(std::FILE* input) {
    // Reading goes to the descriptor and bypasses the stream's buffer, so nothing may be read
    // through the stream before this.
    const int fd = fileno(input);
    const digit_pairs pairs = make_digit_pairs();
    // The size must stay a multiple of LINE_BYTES; otherwise a full block would end inside a line
    // and padding would land in the middle of the output.
    std::vector<std::uint8_t> bytes(LINE_BYTES * LINES_PER_READ);
    std::vector<char> text((LINE_DIGITS + 1) * LINES_PER_READ + 1);
    for (;;) {
        const ssize_t got = read_all(fd, bytes.data(), bytes.size());
        if (got < 0)
            fatal_errno_text("read error");
        if (got == 0)
            return;
        const auto length = static_cast<std::size_t>(got);
        char* out = text.data();
        std::size_t at = 0;
        for (; at + LINE_BYTES <= length; at += LINE_BYTES)
            out = encode_full_line(pairs, bytes.data() + at, out);
        if (at < length) {
            out = bytes_to_base64_with_table(out, std::span(bytes.data() + at, length - at),
                                             BASE64_STANDARD_TABLE);
            *out++ = '\n';
        }
        std::fwrite(text.data(), 1, static_cast<std::size_t>(out - text.data()), stdout);
        // A block that was not filled is taken as the end of the input, which relies on read_all
        // going on after short reads from a pipe.
        if (length < bytes.size())
            return;
    }
}

} // namespace

int base64_entry(int argc, char** argv) {
    const unsigned options = parse_options(argv, BASE64_OPTIONS);
    unique_stream input = open_input_stream_or_die(optind < argc ? argv[optind] : "-");
    if (options & OPT_DECODE) {
        base64_stream_to_bytes(input.get(), stdout, BASE64_END_OF_INPUT);
        // The decoder's result is not used, so a read error is picked up here from the stream's
        // error flag.
        if (std::ferror(input.get()))
            fatal_errno_text("read error");
    } else {
        encode(input.get());
    }
    return EXIT_SUCCESS;
}
