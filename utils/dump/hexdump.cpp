// hexdump and hd: print files through formats of the dump format engine, or
// turn a canonical dump back into bytes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/text/dump_format.h"
#include "lib/text/numbers.h"

// Both command names share one entry point, which collects dump formats in a dump_state and hands
// it to the dump engine with the file operands. Formats add up in the order in which the options
// are met, and a default pair is used only if none was added. With -R the collected formats are
// ignored: each input line is parsed as canonical dump text and its bytes are written to standard
// output.
KORVANE_COMMAND("hexdump", hd_entry, usr_bin, drop,
                "[-bcdoxCvR] [-e FORMAT] [-f FORMAT_FILE] [-n LENGTH] [-s OFFSET] [FILE]...\n"
                "\n"
                "Print FILEs (or standard input) in a chosen format, 16-bit hexadecimal\n"
                "words by default\n"
                "\n"
                "\t-b\tOne-byte octal\n"
                "\t-c\tOne-byte characters\n"
                "\t-d\tTwo-byte unsigned decimal\n"
                "\t-o\tTwo-byte octal\n"
                "\t-x\tTwo-byte hexadecimal\n"
                "\t-C\tCanonical hexadecimal and characters\n"
                "\t-e FORMAT\tA format: units of [COUNT][/BYTES] \"TEXT\"\n"
                "\t-f FILE\tThe formats of FILE, one a line ('#' starts a comment)\n"
                "\t-n LENGTH\tDump at most LENGTH bytes\n"
                "\t-s OFFSET\tSkip OFFSET bytes first (suffixes b, k, m)\n"
                "\t-v\tPrint repeated lines too, not \"*\"\n"
                "\t-R\tTurn the output of -Cv back into bytes");

KORVANE_COMMAND("hd", hd_entry, usr_bin, drop,
                "[-bcdoxCvR] [-e FORMAT] [-f FORMAT_FILE] [-n LENGTH] [-s OFFSET] [FILE]...\n"
                "\n"
                "hexdump -C: canonical hexadecimal and characters\n"
                "\n"
                "\t-b, -c, -d, -o, -x\tAdd a format of one-byte octal, one-byte\n"
                "\t\tcharacters, two-byte decimal, octal or hexadecimal\n"
                "\t-e FORMAT\tAdd a format: units of [COUNT][/BYTES] \"TEXT\"\n"
                "\t-f FILE\tAdd the formats of FILE, one a line\n"
                "\t-n LENGTH\tDump at most LENGTH bytes\n"
                "\t-s OFFSET\tSkip OFFSET bytes first (suffixes b, k, m)\n"
                "\t-v\tPrint repeated lines too, not \"*\"\n"
                "\t-R\tTurn the output of -Cv back into bytes");

namespace {

constexpr char OPTION_LETTERS[] = "bcdoxCe:f:n:s:vR";
// A letter's position here is its index in OPTION_FORMATS, so the two lists must keep the same
// order.
constexpr char OPTION_FORMAT_LETTERS[] = "bcdox";
constexpr const char* OPTION_FORMATS[] = {
    "\"%07.7_ax \"16/1 \"%03o \"\"\n\"",   "\"%07.7_ax \"16/1 \"%3_c \"\"\n\"",
    "\"%07.7_ax \"8/2 \"  %05u \"\"\n\"",  "\"%07.7_ax \"8/2 \" %06o \"\"\n\"",
    "\"%07.7_ax \"8/2 \"   %04x \"\"\n\"",
};
constexpr char END_ADDRESS_FORMAT[] = "\"%07.7_Ax\n\"";
// The final address, then the line address with two groups of 8 bytes, then the same 16 bytes as
// characters. The last two formats must cover equal byte counts for the text column to match the
// numbers.
constexpr const char* CANONICAL_FORMATS[] = {
    "\"%08.8_Ax\n\"",
    "\"%08.8_ax  \"8/1 \"%02x \"\"  \"8/1 \"%02x \"",
    "\"  |\"16/1 \"%_p\"\"|\n\"",
};
constexpr const char* DEFAULT_FORMATS[] = {"\"%07.7_Ax\n\"", "\"%07.7_ax \"8/2 \"%04x \"\"\n\""};
// The largest signed 64-bit value, so the parsed skip stays non-negative when it is cast to
// std::int64_t.
constexpr std::uint64_t LARGEST_SKIP = 0x7FFFFFFFFFFFFFFF;

void add_canonical_formats(dump_state& state) {
    for (const char* format : CANONICAL_FORMATS)
        add_dump_format_text(state, format);
}

// Every line of the file that has text and is no comment is a format.
void add_format_file(dump_state& state, const char* path) {
    unique_stream file = open_stream_read_or_die(path);
    while (std::optional<std::string> line = read_line_alloc_no_newline(file.get())) {
        // Leading blanks are skipped, so an indented '#' also starts a comment; a '#' later in the
        // line stays part of the format.
        const std::size_t start = line->find_first_not_of(" \t");
        if (start == std::string::npos || (*line)[start] == '#')
            continue;
        add_dump_format_text(state, line->c_str() + start);
    }
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex_digit accepts. The first test works because the digits come
// before both letter ranges in ASCII; 'c' gives 2 + 10 = 12.
unsigned hex_value(char c) {
    if (c <= '9')
        return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(c >= 'a' ? c - 'a' : c - 'A') + 10;
}

// One line of a canonical dump: the offset, then the bytes as hexadecimal
// numbers up to the first text that is neither a blank nor a digit.
void unhex_line(std::string_view line, std::string& bytes) {
    // The offset is skipped without being used, so bytes are placed by line order alone. A "*"
    // line yields nothing, which is why the dump must have been made with -v, and a closing line
    // with just an address yields nothing either.
    std::size_t at = 0;
    while (at < line.size() && is_hex_digit(line[at]))
        ++at;
    for (;;) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        if (at == line.size() || !is_hex_digit(line[at]))
            return;
        // A number may have any count of digits, but its low 8 bits alone are kept. From "00000000
        // 48 69  |Hi|" the loop takes 0x48 and 0x69, then stops at the bar, so the text column is
        // never read as data.
        unsigned value = 0;
        while (at < line.size() && is_hex_digit(line[at]))
            value = value << 4 | hex_value(line[at++]);
        bytes += static_cast<char>(static_cast<unsigned char>(value));
    }
}

int reverse_dump(char** argv) {
    std::string bytes;
    for (const char* name : operands_or_stdin(argv)) {
        unique_stream input = open_input_stream_or_die(name);
        while (std::optional<std::string> line = read_line_alloc_no_newline(input.get())) {
            bytes.clear();
            unhex_line(*line, bytes);
            std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        }
    }
    return EXIT_SUCCESS;
}

} // namespace

int hd_entry(int argc, char** argv) {
    dump_state state;
    // The length of the name tells "hd" from "hexdump". The canonical formats go in before the
    // options are read, so formats from options come after them.
    if (std::strlen(current_applet_name) == 2)
        add_canonical_formats(state);
    bool reverse = false;
    // Zero makes glibc's getopt start afresh, including its internal position within an argument.
    optind = 0;
    for (int option; (option = getopt(argc, argv, OPTION_LETTERS)) != -1;) {
        // strchr also finds the terminating NUL, so a zero option is ruled out before the pointer
        // is used as an index.
        if (const char* letter = std::strchr(OPTION_FORMAT_LETTERS, option); letter && option) {
            // Each of these letters brings its own closing-address format along with its line
            // format: -x, for instance, adds two formats.
            add_dump_format_text(state, END_ADDRESS_FORMAT);
            add_dump_format_text(state, OPTION_FORMATS[letter - OPTION_FORMAT_LETTERS]);
            continue;
        }
        switch (option) {
        case 'C': add_canonical_formats(state); break;
        case 'e': add_dump_format_text(state, optarg); break;
        case 'f': add_format_file(state, optarg); break;
        case 'n': state.length_limit = text_to_nonnegative_int_or_die(optarg); break;
        case 's':
            state.skip = static_cast<std::int64_t>(
                text_to_u64_or_die(optarg, 0, LARGEST_SKIP, block_kilo_mega_suffixes, 0));
            break;
        case 'v': state.duplicate_mode = DUMP_EVERY_BLOCK; break;
        case 'R': reverse = true; break;
        default: show_usage_and_exit();
        }
    }
    if (reverse)
        return reverse_dump(argv);
    const std::span<char* const> operands(argv + optind, static_cast<std::size_t>(argc - optind));
    // Tested after all options are read, so one explicit format is enough to suppress the default
    // 16-bit hexadecimal words. For hd the list is already filled.
    if (state.formats.empty()) {
        for (const char* format : DEFAULT_FORMATS)
            add_dump_format_text(state, format);
    }
    return dump_all_files(state, operands);
}
