// od: dump files in octal, decimal, hexadecimal, floating point or
// characters, one line per type for each block, with its address.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/text/numbers.h"

// Reads the operands as one continuous byte stream and prints it either in fixed-width blocks, one
// line for each output type, or as NUL-terminated printable strings. Options first become
// od_settings: a list of output_spec records with ready printf formats, plus radix, label and line
// width. od_input carries the open file, read buffer, remaining limit and exit status through the
// input functions. The types must be chosen before the width, and the operands taken before the
// limit is checked, since each later step uses the earlier result. Skipping has to finish before
// the buffer is first filled.
KORVANE_COMMAND("od", od_entry, usr_bin, drop,
                "[-abcdfhilovxs] [-t TYPE] [-A RADIX] [-N COUNT] [-j SKIP] [-S MINSTR]\n"
                "\t[-w WIDTH] [FILE]...\n"
                "\tor: od --traditional [FILE] [[+]OFFSET[.][b] [[+]LABEL[.][b]]]\n"
                "\n"
                "Print FILEs (or standard input) unambiguously, octal two-byte words by default\n"
                "\n"
                "\t-A RADIX\tAddresses in d(ecimal), o(ctal), x (hexadecimal) or n(one)\n"
                "\t-t TYPE\tOutput types: a (named characters), c (characters),\n"
                "\t\td, o, u, x [SIZE] (signed, octal, unsigned, hexadecimal integers\n"
                "\t\tof SIZE C, S, I, L or 1, 2, 4, 8 bytes), f [SIZE] (floating point\n"
                "\t\tof F, D, L or 4, 8, 16 bytes); z after a type adds the text\n"
                "\t-a\tSame as -t a\t\t-b\tSame as -t oC\n"
                "\t-c\tSame as -t c\t\t-d\tSame as -t u2\n"
                "\t-f\tSame as -t fF\t\t-h\tSame as -t x2\n"
                "\t-i\tSame as -t d2\t\t-l\tSame as -t d4\n"
                "\t-o\tSame as -t o2\t\t-x\tSame as -t x2\n"
                "\t-s\tSame as -t d2\n"
                "\t-N,--read-bytes COUNT\tDump at most COUNT bytes\n"
                "\t-j,--skip-bytes SKIP\tSkip SKIP bytes first\n"
                "\t\tCOUNT and SKIP take the suffixes b (512), k (1024) and m\n"
                "\t-v,--output-duplicates\tPrint repeated lines too, not \"*\"\n"
                "\t-S,--strings[=N]\tPrint only runs of at least N (3) printable bytes\n"
                "\t\tended by a NUL\n"
                "\t-w,--width[=N]\tN (32) bytes per line\n"
                "\t--traditional\tRead the operands as [FILE] [OFFSET [LABEL]]");

namespace {

// The order of the letters that take arguments matters: od_entry passes its result pointers in
// this same order, A, N, j, t, S, w. The argument of -t may recur and is gathered in a list.
constexpr const char* OD_OPTIONS = "A:N:abcdfhij:lot:*vxsS:w::";

enum : std::uint32_t {
    OPT_RADIX = option_bit(OD_OPTIONS, 'A'),
    OPT_READ_BYTES = option_bit(OD_OPTIONS, 'N'),
    OPT_NAMED = option_bit(OD_OPTIONS, 'a'),
    OPT_OCTAL_BYTES = option_bit(OD_OPTIONS, 'b'),
    OPT_CHARACTERS = option_bit(OD_OPTIONS, 'c'),
    OPT_UNSIGNED_SHORTS = option_bit(OD_OPTIONS, 'd'),
    OPT_FLOATS = option_bit(OD_OPTIONS, 'f'),
    OPT_HEX_SHORTS = option_bit(OD_OPTIONS, 'h'),
    OPT_SIGNED_SHORTS = option_bit(OD_OPTIONS, 'i'),
    OPT_SKIP = option_bit(OD_OPTIONS, 'j'),
    OPT_SIGNED_LONGS = option_bit(OD_OPTIONS, 'l'),
    OPT_OCTAL_SHORTS = option_bit(OD_OPTIONS, 'o'),
    OPT_TYPES = option_bit(OD_OPTIONS, 't'),
    OPT_ALL_BLOCKS = option_bit(OD_OPTIONS, 'v'),
    OPT_HEX_SHORTS_X = option_bit(OD_OPTIONS, 'x'),
    OPT_SIGNED_SHORTS_S = option_bit(OD_OPTIONS, 's'),
    OPT_STRINGS = option_bit(OD_OPTIONS, 'S'),
    OPT_WIDTH = option_bit(OD_OPTIONS, 'w'),
};

// Lies above the ASCII range, so it can't clash with a short option letter.
constexpr int TRADITIONAL_CODE = 128;
constexpr long_option OD_LONG_OPTIONS[] = {
    {"skip-bytes", required_argument, 'j'},  {"address-radix", required_argument, 'A'},
    {"read-bytes", required_argument, 'N'},  {"format", required_argument, 't'},
    {"output-duplicates", no_argument, 'v'}, {"strings", optional_argument, 'S'},
    {"width", optional_argument, 'w'},       {"traditional", no_argument, TRADITIONAL_CODE},
};

enum : std::uint32_t {
    OPT_TRADITIONAL = option_bit(OD_OPTIONS, OD_LONG_OPTIONS, TRADITIONAL_CODE),
};

// The type options, in the fixed order in which they add their types.
struct type_option {
    std::uint32_t bit;
    const char* type;
};
constexpr type_option TYPES_BEFORE_T[] = {
    {OPT_NAMED, "a"},          {OPT_OCTAL_BYTES, "oC"},
    {OPT_CHARACTERS, "c"},     {OPT_UNSIGNED_SHORTS, "u2"},
    {OPT_FLOATS, "fF"},        {OPT_HEX_SHORTS, "x2"},
    {OPT_SIGNED_SHORTS, "d2"}, {OPT_SIGNED_LONGS, "d4"},
    {OPT_OCTAL_SHORTS, "o2"},
};
// These are kept apart because their types are added after the strings of -t, although -x and -h
// stand for the same type.
constexpr type_option TYPES_AFTER_T[] = {{OPT_HEX_SHORTS_X, "x2"}, {OPT_SIGNED_SHORTS_S, "d2"}};

// The first four values index the rows of INTEGER_WIDTHS and the letters in integer_spec, so their
// order must match both.
enum class conversion : std::uint8_t {
    SIGNED,
    UNSIGNED,
    OCTAL,
    HEX,
    FLOATING,
    NAMED_CHARACTER,
    CHARACTER
};

struct output_spec {
    conversion kind;
    std::size_t size;
    // A printf format with a leading space; left empty for the two character kinds, which have
    // their own print functions.
    std::string format;
    bool trailer;
    // Columns of one element without its leading space, needed to fill the gap before the trailer
    // on a short line.
    int field_width;
};

// The widest value of each type fits exactly: -128 takes 4 columns, 65535 takes 5, and a 4-byte
// octal number, 37777777777, takes 11.
constexpr int INTEGER_WIDTHS[4][4] = {
    // 1, 2, 4, 8 bytes
    {4, 6, 11, 20}, // d
    {3, 5, 10, 20}, // u
    {3, 6, 11, 22}, // o
    {2, 4, 8, 16},  // x
};
constexpr int FLOAT_WIDTH = 15;
constexpr int FLOAT_PRECISION = 7;
constexpr int DOUBLE_WIDTH = 23;
constexpr int DOUBLE_PRECISION = 15;
constexpr int CHARACTER_WIDTH = 3;
constexpr std::size_t DEFAULT_MIN_STRING = 3;
constexpr std::size_t MIN_STRING_BUFFER = 100;
constexpr std::size_t DEFAULT_LINE_BYTES = 16;
constexpr unsigned DEFAULT_WIDTH_OPTION = 32;
constexpr std::size_t READ_BUFFER = 64 * 1024;
constexpr unsigned char ASCII_MASK = 0x7F;
constexpr unsigned char DELETE = 0x7F;

// Indexed by byte value from 0 to 32, with the space as the last entry; names of two letters carry
// a blank to fill three columns.
constexpr const char* CONTROL_NAMES[] = {
    "nul", "soh", "stx", "etx", "eot", "enq", "ack", "bel", " bs", " ht", " nl",
    " vt", " ff", " cr", " so", " si", "dle", "dc1", "dc2", "dc3", "dc4", "nak",
    "syn", "etb", "can", " em", "sub", "esc", " fs", " gs", " rs", " us", " sp",
};

// Any size other than 1, 2 or 4 gives the last column, so callers must pass one of the four
// supported integer sizes.
int size_index(std::size_t size) {
    return size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
}

// ---- Type strings. --------------------------------------------------------

[[noreturn]] void unsupported_size(const char* text, unsigned size, const char* what) {
    fatal_error("invalid type string '%s'; %u-byte %s type is not supported", text, size, what);
}

// The size after an integer or floating type letter; letters map through
// names, decimal counts must be in allowed.
std::size_t read_type_size(const char*& at, const char* text, const char* names,
                           const std::size_t* name_sizes, std::initializer_list<unsigned> allowed,
                           std::size_t fallback, const char* what) {
    // The test for the end of the text is needed because strchr would match the terminating NUL of
    // names. A letter's position in names selects its size, so both arrays must run in parallel.
    if (*at && std::strchr(names, *at))
        return name_sizes[std::strchr(names, *at++) - names];
    // With neither letter nor digit the fallback applies and nothing is consumed: in "xz" the z is
    // left for the caller to read as the trailer mark.
    if (*at < '0' || *at > '9')
        return fallback;
    unsigned size = 0;
    while (*at >= '0' && *at <= '9') {
        size = size * 10 + static_cast<unsigned>(*at++ - '0');
        // Stopping here keeps a long run of digits from overflowing size; no supported size comes
        // near this bound.
        if (size > 1000)
            unsupported_size(text, size, what);
    }
    for (const unsigned ok : allowed) {
        if (size == ok)
            return size;
    }
    unsupported_size(text, size, what);
}

// Builds the format once for the whole dump. Hexadecimal of 2 bytes gives " %04x", signed of 4
// bytes " %11d" and unsigned of 8 bytes " %20lu". The l has to agree with the unsigned long that
// print_integer passes for 8-byte elements.
output_spec integer_spec(conversion kind, std::size_t size) {
    static constexpr const char* LETTERS = "duox";
    const int row = static_cast<int>(kind);
    const int width = INTEGER_WIDTHS[row][size_index(size)];
    const bool zero_filled = kind == conversion::OCTAL || kind == conversion::HEX;
    std::string format = zero_filled ? " %0" : " %";
    format += std::to_string(width);
    if (size == 8)
        format += 'l';
    format += LETTERS[row];
    return {kind, size, format, false, width};
}

// Size 4 gives " %15.7e", size 8 " %23.15e" and size 16 " %23.15Le". The L must be present exactly
// when print_floating passes a long double.
output_spec floating_spec(std::size_t size) {
    char format[32];
    if (size == 4)
        std::snprintf(format, sizeof format, " %%%d.%de", FLOAT_WIDTH, FLOAT_PRECISION);
    else
        std::snprintf(format, sizeof format, " %%%d.%d%se", DOUBLE_WIDTH, DOUBLE_PRECISION,
                      size == 16 ? "L" : "");
    return {conversion::FLOATING, size, format, false, size == 4 ? FLOAT_WIDTH : DOUBLE_WIDTH};
}

// Types may follow one another without a separator, each as a letter, an optional size and an
// optional z. "x2zc" adds a 2-byte hexadecimal type with a trailer and then a character type. A
// size is read only after d, u, o, x and f, so a digit after a or c is an invalid character.
void add_type_string(std::vector<output_spec>& specs, const char* text) {
    static constexpr std::size_t INTEGER_NAME_SIZES[] = {1, 2, 4, 8};
    static constexpr std::size_t FLOAT_NAME_SIZES[] = {4, 8, 16};
    for (const char* at = text; *at;) {
        const char letter = *at++;
        output_spec spec;
        switch (letter) {
        case 'a': spec = {conversion::NAMED_CHARACTER, 1, {}, false, CHARACTER_WIDTH}; break;
        case 'c': spec = {conversion::CHARACTER, 1, {}, false, CHARACTER_WIDTH}; break;
        case 'd':
        case 'u':
        case 'o':
        case 'x': {
            const conversion kind = letter == 'd'   ? conversion::SIGNED
                                    : letter == 'u' ? conversion::UNSIGNED
                                    : letter == 'o' ? conversion::OCTAL
                                                    : conversion::HEX;
            spec = integer_spec(kind, read_type_size(at, text, "CSIL", INTEGER_NAME_SIZES,
                                                     {1, 2, 4, 8}, 4, "integral"));
            break;
        }
        case 'f':
            spec = floating_spec(
                read_type_size(at, text, "FDL", FLOAT_NAME_SIZES, {4, 8, 16}, 8, "floating point"));
            break;
        default: fatal_error("invalid character '%c' in type string '%s'", letter, text);
        }
        if (*at == 'z') {
            spec.trailer = true;
            ++at;
        }
        specs.push_back(std::move(spec));
    }
}

// ---- Input: the files as one stream. --------------------------------------

struct od_input {
    std::vector<const char*> names;
    std::size_t next_name = 0;
    input_fd current;
    const char* name = nullptr;
    bool has_limit = false;
    // Bytes still allowed by -N; meaningful only while has_limit is set.
    std::uint64_t left = 0;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(READ_BUFFER);
    // Bytes from start up to end in buffer are read but not yet used; when the two are equal the
    // buffer is empty.
    std::size_t start = 0;
    std::size_t end = 0;
    // Stays set after the file is closed, so an input that was skipped entirely can be told from
    // one that never opened.
    bool opened_any = false;
    int status = EXIT_SUCCESS;
};

void close_current(od_input& input) {
    if (input.current && !input.current.close())
        report_errno("%s", input.name);
}

// Opens the next input that can be opened; false when none is left.
bool open_next(od_input& input) {
    close_current(input);
    while (input.next_name < input.names.size()) {
        const char* name = input.names[input.next_name++];
        const int fd = open_input_path_or_warn(name);
        if (fd < 0) {
            // A file that can't be opened affects the exit status but doesn't end the dump; the
            // search goes on with the next name.
            input.status = EXIT_FAILURE;
            continue;
        }
        input.opened_any = true;
        input.current.reset(fd);
        input.name = fd == STDIN_FILENO ? STANDARD_INPUT_LABEL : name;
        return true;
    }
    return false;
}

// Refills the buffer from the current input and the ones after it; false at
// the end of all input (or of the -N limit).
bool fill(od_input& input) {
    if (input.has_limit && input.left == 0)
        return false;
    while (input.current || open_next(input)) {
        // The request is capped by the limit, so no more bytes are taken from a pipe or terminal
        // than -N allows.
        std::size_t want = input.buffer.size();
        if (input.has_limit && input.left < want)
            want = static_cast<std::size_t>(input.left);
        const ssize_t got = read_retry(input.current.get(), input.buffer.data(), want);
        if (got > 0) {
            input.start = 0;
            input.end = static_cast<std::size_t>(got);
            if (input.has_limit)
                input.left -= static_cast<std::uint64_t>(got);
            return true;
        }
        if (got < 0) {
            report_error("%s: read error", input.name);
            input.status = EXIT_FAILURE;
        }
        // Reached at end of file and after a read error alike. Closing the file makes the loop
        // condition move on to the next name.
        close_current(input);
    }
    return false;
}

// Up to length bytes into block; the count.
std::size_t read_bytes(od_input& input, unsigned char* block, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        if (input.start == input.end && !fill(input))
            break;
        const std::size_t take = std::min(length - done, input.end - input.start);
        std::memcpy(block + done, input.buffer.data() + input.start, take);
        input.start += take;
        done += take;
    }
    return done;
}

bool read_one_byte(od_input& input, unsigned char& byte) {
    return read_bytes(input, &byte, 1) == 1;
}

// Skips count bytes: a regular file no longer than what is left is passed
// over whole, else the skip seeks or reads.
void skip_input(od_input& input, std::uint64_t count) {
    while (count > 0) {
        // Needing another file when none is left is fatal, while a skip that ends exactly at the
        // end of the input is accepted.
        if (!input.current && !open_next(input))
            fatal_error_text("can't skip past end of combined input");
        struct stat status;
        if (fstat(input.current.get(), &status) == 0 && S_ISREG(status.st_mode)) {
            const auto size = static_cast<std::uint64_t>(status.st_size);
            // Standard input may already stand part-way through a regular file, so what is left is
            // measured from the current position rather than from the start.
            const off_t at = lseek(input.current.get(), 0, SEEK_CUR);
            const std::uint64_t left = at >= 0 && static_cast<std::uint64_t>(at) <= size
                                           ? size - static_cast<std::uint64_t>(at)
                                           : 0;
            if (at >= 0 && left <= count) {
                count -= left;
                close_current(input);
                continue;
            }
            if (at >= 0 && lseek(input.current.get(), static_cast<off_t>(count), SEEK_CUR) >= 0)
                return;
        }
        // Pipes and other inputs that are not regular files come here, as does a regular file
        // whose seek failed. The bytes are read in small pieces and dropped.
        unsigned char discard[1024];
        const ssize_t got =
            read_retry(input.current.get(), discard,
                       static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof discard)));
        if (got <= 0) {
            if (got < 0) {
                report_error("%s: read error", input.name);
                input.status = EXIT_FAILURE;
            }
            close_current(input);
            continue;
        }
        count -= static_cast<std::uint64_t>(got);
    }
}

// ---- Output. --------------------------------------------------------------

struct od_settings {
    std::vector<output_spec> specs;
    char radix = 'o';
    int address_digits = 7;
    bool has_label = false;
    // Label minus skip, modulo 2^64. Adding it to an address gives the labelled address even when
    // the label is smaller than the skip.
    std::uint64_t label_delta = 0;
    std::size_t width = 0;
    // Least common multiple of the element sizes. The line width is a multiple of it, so a full
    // line holds whole elements of every type.
    std::size_t element_lcm = 1;
    bool all_blocks = false;
};

// A radix other than d or x prints in octal. This includes n, which gets here just for a label.
void print_number(const od_settings& settings, std::uint64_t value) {
    const char* format = settings.radix == 'd'   ? "%0*llu"
                         : settings.radix == 'x' ? "%0*llx"
                                                 : "%0*llo";
    std::printf(format, settings.address_digits, static_cast<unsigned long long>(value));
}

// The address, then the character after it (none when after is NUL).
void print_address(const od_settings& settings, std::uint64_t address, char after) {
    if (settings.radix == 'n' && !settings.has_label)
        return;
    if (settings.radix != 'n')
        print_number(settings, address);
    if (settings.has_label) {
        std::fputs(settings.radix != 'n' ? " (" : "(", stdout);
        print_number(settings, address + settings.label_delta);
        std::putchar(')');
    }
    if (after)
        std::putchar(after);
}

template <typename T>
T element_at(const unsigned char* block, std::size_t offset) {
    // Copied because the block offset need not suit the alignment of T, and reading through a cast
    // pointer would break the aliasing rules.
    T value;
    std::memcpy(&value, block + offset, sizeof value);
    return value;
}

// Elements of 1 and 2 bytes are widened to int here, so the sign has to be settled first: the byte
// 0xFF becomes -1 for d and 255 for u. For 4 and 8 bytes the conversion letter in the format
// decides how the same bits are read.
void print_integer(const output_spec& spec, const unsigned char* at) {
    const bool is_signed = spec.kind == conversion::SIGNED;
    switch (spec.size) {
    case 1:
        std::printf(spec.format.c_str(), is_signed ? static_cast<int>(static_cast<signed char>(*at))
                                                   : static_cast<int>(*at));
        break;
    case 2: {
        const auto value = element_at<std::uint16_t>(at, 0);
        std::printf(spec.format.c_str(), is_signed
                                             ? static_cast<int>(static_cast<std::int16_t>(value))
                                             : static_cast<int>(value));
        break;
    }
    case 4: std::printf(spec.format.c_str(), element_at<std::uint32_t>(at, 0)); break;
    default: std::printf(spec.format.c_str(), element_at<unsigned long>(at, 0)); break;
    }
}

void print_floating(const output_spec& spec, const unsigned char* at) {
    if (spec.size == 4)
        std::printf(spec.format.c_str(), static_cast<double>(element_at<float>(at, 0)));
    else if (spec.size == 8)
        std::printf(spec.format.c_str(), element_at<double>(at, 0));
    else
        std::printf(spec.format.c_str(), element_at<long double>(at, 0));
}

void print_named_character(unsigned char byte) {
    // The top bit is dropped, so 0x8A prints as 0x0A, " nl". The mask also keeps the index within
    // CONTROL_NAMES.
    byte &= ASCII_MASK;
    if (byte == DELETE)
        std::fputs(" del", stdout);
    else if (byte <= ' ')
        std::printf(" %s", CONTROL_NAMES[byte]);
    else
        std::printf("   %c", byte);
}

void print_character(unsigned char byte) {
    // Indexed by the byte itself: position 0 holds the digit for NUL, and positions 7 to 13 hold
    // the letters of the escapes from bell to carriage return. The NULs between are never printed,
    // because the condition below excludes bytes 1 to 6.
    static constexpr char ESCAPES[] = "0\0\0\0\0\0\0abtnvfr";
    if (byte >= ' ' && byte <= '~')
        std::printf("   %c", byte);
    else if (byte == 0 || (byte >= '\a' && byte <= '\r'))
        std::printf("  \\%c", ESCAPES[byte]);
    else
        std::printf(" %03o", byte);
}

void print_spec_line(const od_settings& settings, const output_spec& spec,
                     const unsigned char* block, std::size_t length) {
    // Only whole elements are printed; dump_blocks pads the last block so that its length is a
    // multiple of every element size.
    for (std::size_t offset = 0; offset + spec.size <= length; offset += spec.size) {
        const unsigned char* at = block + offset;
        switch (spec.kind) {
        case conversion::NAMED_CHARACTER: print_named_character(*at); break;
        case conversion::CHARACTER: print_character(*at); break;
        case conversion::FLOATING: print_floating(spec, at); break;
        default: print_integer(spec, at); break;
        }
    }
    if (spec.trailer) {
        // Fills the place of the absent elements so that the text column lines up with full lines.
        // For x2z with a width of 16 and a length of 10, 3 elements are missing, each 4 + 1
        // columns wide, which makes 15 spaces.
        const std::size_t missing = (settings.width - length) / spec.size;
        std::printf("%*s  >", static_cast<int>((spec.field_width + 1) * missing), "");
        for (std::size_t i = 0; i < length; ++i)
            std::putchar(block[i] >= ' ' && block[i] <= '~' ? block[i] : '.');
        std::putchar('<');
    }
    std::putchar('\n');
}

struct block_writer {
    // Until the first block is written the previous buffer holds no input, so it must not be
    // compared.
    bool written_before = false;
    bool in_repeat = false;
};

void write_block(const od_settings& settings, block_writer& writer, std::uint64_t address,
                 const unsigned char* previous, const unsigned char* current, std::size_t length) {
    // A repeated block is dropped before any type is printed, so one "*" stands for all the lines
    // of the whole run. The caller still advances the address, and the next block that differs
    // shows its true position.
    if (!settings.all_blocks && writer.written_before && length == settings.width &&
        std::memcmp(previous, current, length) == 0) {
        if (!writer.in_repeat)
            std::puts("*");
        writer.in_repeat = true;
        return;
    }
    writer.written_before = true;
    writer.in_repeat = false;
    bool first = true;
    for (const output_spec& spec : settings.specs) {
        // The address appears once for each block; the lines of further types are indented by the
        // address width instead, or not at all with radix n.
        if (first)
            print_address(settings, address, '\0');
        else if (settings.radix != 'n')
            std::printf("%*s", settings.address_digits, "");
        first = false;
        print_spec_line(settings, spec, current, length);
    }
}

void dump_blocks(const od_settings& settings, od_input& input, std::uint64_t address) {
    // The two buffers take turns, so the block before the current one stays intact for the repeat
    // test without being copied.
    std::vector<unsigned char> buffers[2] = {std::vector<unsigned char>(settings.width),
                                             std::vector<unsigned char>(settings.width)};
    block_writer writer;
    int current = 0;
    for (;;) {
        unsigned char* block = buffers[current].data();
        const std::size_t got = read_bytes(input, block, settings.width);
        if (got == settings.width) {
            write_block(settings, writer, address, buffers[1 - current].data(), block, got);
            address += got;
            current = 1 - current;
            continue;
        }
        if (got > 0) {
            // Rounds a short last block up to whole elements and fills it with zeros. Since width
            // is a multiple of element_lcm, the padding stays inside the buffer.
            const std::size_t padded =
                (got + settings.element_lcm - 1) / settings.element_lcm * settings.element_lcm;
            std::memset(block + got, 0, padded - got);
            write_block(settings, writer, address, buffers[1 - current].data(), block, padded);
            // Advances by the bytes really read, not the padded length. For 17 bytes in lines of
            // 16 with 2-byte elements, the last block is padded to 2 bytes but the closing address
            // is 17, octal 0000021.
            address += got;
        }
        break;
    }
    if (settings.radix != 'n' || settings.has_label)
        print_address(settings, address, '\n');
}

// -S: runs of printable bytes ended by a NUL, at least min_length long.
void dump_strings(const od_settings& settings, od_input& input, std::uint64_t address,
                  std::size_t min_length) {
    std::string run;
    run.reserve(std::max(MIN_STRING_BUFFER, min_length));
    unsigned char byte;
    std::uint64_t run_start = address;
    while (read_one_byte(input, byte)) {
        ++address;
        if (byte >= ' ' && byte <= '~') {
            // The address has already moved past this byte, hence the minus one. For the bytes
            // "ab", NUL, "hello", NUL and a minimum of 3, the first run is dropped and "hello" is
            // printed at address 3.
            if (run.empty())
                run_start = address - 1;
            run += static_cast<char>(byte);
            continue;
        }
        if (byte == 0 && run.size() >= min_length) {
            print_address(settings, run_start, ' ');
            std::fwrite(run.data(), 1, run.size(), stdout);
            std::putchar('\n');
        }
        // Any unprintable byte ends the run, but only NUL can cause it to be printed. A run that
        // is still open when the input ends is dropped.
        run.clear();
    }
}

// ---- Operands. ------------------------------------------------------------

// An old-style offset: [+]DIGITS, decimal with a ".", hexadecimal after
// "0x", octal otherwise; a "b" multiplies by 512.
bool parse_old_offset(const char* text, std::uint64_t& offset) {
    if (*text == '+')
        ++text;
    if (*text < '0' || *text > '9')
        return false;
    std::string digits = text;
    int base = 8;
    std::uint64_t multiplier = 1;
    if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.erase(0, 2);
    } else {
        // The b is removed before the dot, so "10.b" is accepted and "10b." is not. After 0x no
        // suffix is looked for, because b is a digit there.
        if (!digits.empty() && digits.back() == 'b') {
            multiplier = 512;
            digits.pop_back();
        }
        if (!digits.empty() && digits.back() == '.') {
            base = 10;
            digits.pop_back();
        }
    }
    if (digits.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const std::uint64_t value = std::strtoull(digits.c_str(), &end, base);
    // strtoull stops at a digit outside the base, so "9" without a dot is rejected here. The sign
    // tests catch text such as "0x-5", which strtoull would accept, and the last test prevents the
    // multiplication from overflowing.
    if (*end || errno || digits[0] == '-' || digits[0] == '+' || value > UINT64_MAX / multiplier)
        return false;
    offset = value * multiplier;
    return true;
}

struct traditional_operands {
    const char* file = nullptr;
    std::uint64_t skip = 0;
    bool has_label = false;
    std::uint64_t label = 0;
};

traditional_operands read_traditional_operands(char** operands, int count) {
    traditional_operands result;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    switch (count) {
    case 0: break;
    case 1:
        // An operand that parses as an offset is taken as one even if a file of that name exists;
        // the input is then standard input.
        if (parse_old_offset(operands[0], first))
            result.skip = first;
        else
            result.file = operands[0];
        break;
    case 2:
        // Two offsets mean a skip and a label on standard input. Otherwise the first operand is a
        // file, and the second has to be an offset.
        if (parse_old_offset(operands[0], first) && parse_old_offset(operands[1], second)) {
            result.skip = first;
            result.has_label = true;
            result.label = second;
        } else if (parse_old_offset(operands[1], second)) {
            result.file = operands[0];
            result.skip = second;
        } else {
            fatal_error("invalid second argument '%s'", operands[1]);
        }
        break;
    case 3:
        if (!parse_old_offset(operands[1], first) || !parse_old_offset(operands[2], second))
            fatal_error_text("the last two arguments must be offsets");
        result.file = operands[0];
        result.skip = first;
        result.has_label = true;
        result.label = second;
        break;
    default: fatal_error_text("too many arguments");
    }
    return result;
}

std::uint64_t parse_count(const char* text) {
    return text_to_u64_or_die(text, 0, UINT64_MAX, block_kilo_mega_suffixes, 0);
}

void choose_radix(od_settings& settings, const char* radix) {
    // The length test comes first because strchr would accept an empty argument by matching the
    // terminating NUL.
    if (std::strlen(radix) != 1 || !std::strchr("doxn", radix[0]))
        fatal_error("bad output address radix '%c' (must be [doxn])", radix[0]);
    settings.radix = radix[0];
    settings.address_digits = radix[0] == 'x' ? 6 : 7;
}

// Needs the finished list of types. Types of 1, 2 and 8 bytes give a multiple of 8 and a default
// line of 16 bytes.
void choose_width(od_settings& settings, std::uint32_t options, const char* width_text) {
    for (const output_spec& spec : settings.specs)
        settings.element_lcm = std::lcm(settings.element_lcm, spec.size);
    const std::size_t lcm = settings.element_lcm;
    if (!(options & OPT_WIDTH)) {
        settings.width = lcm < DEFAULT_LINE_BYTES ? DEFAULT_LINE_BYTES / lcm * lcm : lcm;
        return;
    }
    const unsigned width = width_text ? text_to_u32_or_die(width_text) : DEFAULT_WIDTH_OPTION;
    settings.width = width;
    // A width of 0 must not pass: dump_blocks would get 0 bytes, take that for a full block and
    // never end. With 4-byte elements a width of 10 leaves a remainder of 2, so it is replaced by
    // 4 after a warning.
    if (width == 0 || width % lcm != 0) {
        report_error("warning: invalid width %u; using %d instead", width, static_cast<int>(lcm));
        settings.width = lcm;
    }
}

// The output types in the order the options gave them: the letters before -t,
// -t's strings, the letters after; "o2" when none.
void choose_types(od_settings& settings, std::uint32_t options, const option_list& type_strings) {
    // The order comes from the tables, not from the command line: -x -a prints the named
    // characters first and the hexadecimal line after them.
    for (const type_option& type : TYPES_BEFORE_T) {
        if (options & type.bit)
            add_type_string(settings.specs, type.type);
    }
    for (const char* text : type_strings)
        add_type_string(settings.specs, text);
    for (const type_option& type : TYPES_AFTER_T) {
        if (options & type.bit)
            add_type_string(settings.specs, type.type);
    }
    if (settings.specs.empty())
        add_type_string(settings.specs, "o2");
}

// The files to read and, in the traditional form, the offset and label its
// operands give; returns the bytes to skip.
std::uint64_t take_operands(od_settings& settings, od_input& input, std::uint32_t options, int argc,
                            char** argv, std::uint64_t skip) {
    if (options & OPT_TRADITIONAL) {
        const traditional_operands old = read_traditional_operands(argv + optind, argc - optind);
        if (old.file)
            input.names.push_back(old.file);
        // A file or a non-zero offset among the operands replaces the skip given by -j.
        if (old.file || old.skip)
            skip = old.skip;
        if (old.has_label) {
            settings.has_label = true;
            // Uses the final skip, so the first address printed carries the label itself. With a
            // skip of 16 and a label of 0 the difference wraps around, and adding 16 brings it
            // back to 0.
            settings.label_delta = old.label - skip;
        }
    } else {
        for (int i = optind; i < argc; ++i)
            input.names.push_back(argv[i]);
    }
    if (input.names.empty())
        input.names.push_back("-");
    return skip;
}

void set_read_limit(od_input& input, const char* read_limit, std::uint64_t skip) {
    input.has_limit = true;
    input.left = parse_count(read_limit);
    // Written as a subtraction so that the test itself can't overflow; it keeps every address up
    // to skip plus the limit within 64 bits.
    if (input.left > UINT64_MAX - skip)
        fatal_error_text("SKIP + SIZE is too large");
}

// The skip is not counted against -N. False when no input could be opened.
bool skip_uncounted(od_input& input, std::uint64_t skip) {
    const bool has_limit = input.has_limit;
    input.has_limit = false;
    skip_input(input, skip);
    input.has_limit = has_limit;
    // Opens the first input even when nothing was skipped, so a run in which no file opens ends
    // before any address is printed. If the skip used up the input exactly, opened_any still gives
    // true and the closing address appears.
    return input.current || open_next(input) || input.opened_any;
}

} // namespace

int od_entry(int argc, char** argv) {
    const char* radix = nullptr;
    const char* read_limit = nullptr;
    const char* skip_text = nullptr;
    const char* strings_text = nullptr;
    const char* width_text = nullptr;
    option_list type_strings;
    const std::uint32_t options =
        parse_options_long(argv, OD_OPTIONS, OD_LONG_OPTIONS, &radix, &read_limit, &skip_text,
                           &type_strings, &strings_text, &width_text);

    od_settings settings;
    settings.all_blocks = options & OPT_ALL_BLOCKS;
    if (radix)
        choose_radix(settings, radix);
    choose_types(settings, options, type_strings);
    od_input input;
    const std::uint64_t skip =
        take_operands(settings, input, options, argc, argv, skip_text ? parse_count(skip_text) : 0);
    if (read_limit)
        set_read_limit(input, read_limit, skip);
    choose_width(settings, options, width_text);
    if (!skip_uncounted(input, skip))
        return EXIT_FAILURE;

    if (options & OPT_STRINGS) {
        const std::size_t min_length =
            strings_text
                ? text_to_u32_or_die(strings_text, 0, UINT32_MAX, block_kilo_mega_suffixes, 0)
                : DEFAULT_MIN_STRING;
        // Addresses start at the skip, so they give positions in the whole input rather than in
        // the part that is dumped.
        dump_strings(settings, input, skip, min_length);
    } else {
        dump_blocks(settings, input, skip);
    }
    close_current(input);
    // Output is buffered, so a failed write may show up only at this flush; without the check a
    // full disk could go unnoticed in the exit status.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fatal_error_text("write error");
    return input.status;
}
