// The dump format engine.

#include "lib/text/dump_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <sys/stat.h>

#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/text/encodings.h"
#include "lib/text/strings.h"

namespace {

// Output is gathered here and leaves through flush_dump_output, so anything written directly to
// the stream must be preceded by a flush to keep its place.
constexpr std::size_t OUTPUT_BUFFER_SIZE = 64 * 1024;
// Room kept free in the output buffer before a conversion is formatted.
constexpr std::size_t CONVERSION_ROOM = 512;
constexpr int DECIMAL_BASE = 10;
// Bytes from this one up to, but not including, DELETE are shown as themselves.
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char DELETE = 0x7F;
constexpr unsigned char FIRST_HIGH_BYTE = 0x80;
constexpr char STANDARD_INPUT_NAME[] = "stdin";

// Indexed by byte value, so the 32 names must stay in order; print_control_name handles DEL on its
// own.
constexpr const char* CONTROL_NAMES[] = {
    "nul", "soh", "stx", "etx", "eot", "enq", "ack", "bel", "bs",  "ht",  "lf",
    "vt",  "ff",  "cr",  "so",  "si",  "dle", "dc1", "dc2", "dc3", "dc4", "nak",
    "syn", "etb", "can", "em",  "sub", "esc", "fs",  "gs",  "rs",  "us",
};

struct escaped_char {
    unsigned char byte;
    const char* text;
};

constexpr escaped_char ESCAPED_CHARS[] = {{'\0', "\\0"}, {'\a', "\\a"}, {'\b', "\\b"},
                                          {'\f', "\\f"}, {'\n', "\\n"}, {'\r', "\\r"},
                                          {'\t', "\\t"}, {'\v', "\\v"}};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Advances the caller's pointer past the digits; with no digit it returns 0 and leaves the pointer
// alone.
int parse_decimal(const char*& text) {
    int value = 0;
    while (is_digit(*text))
        value = value * DECIMAL_BASE + (*text++ - '0');
    return value;
}

[[noreturn]] void bad_format(const char* text) {
    fatal_error("bad format {%s}", text);
}

// One unit of the format text whole at offset at; returns the offset after it.
std::size_t parse_format_unit(const char* whole, std::size_t at, dump_format_unit& unit) {
    const char* text = whole + at;
    unit.flags = 0;
    unit.repetitions = 1;
    unit.byte_count = 0;
    if (is_digit(*text)) {
        unit.repetitions = parse_decimal(text);
        // Remembers that the count was written out, even when it is 1; fit_format_to_block then
        // leaves the repetitions alone.
        unit.flags |= DUMP_UNIT_COUNTED;
        if (!is_blank_char(*text) && *text != '/' && *text != '"')
            bad_format(whole);
        text = skip_blanks(text);
    }
    if (*text == '/') {
        text = skip_blanks(text + 1);
        if (!is_digit(*text))
            bad_format(whole);
        unit.byte_count = parse_decimal(text);
        if (!is_blank_char(*text) && *text != '"')
            bad_format(whole);
        text = skip_blanks(text);
    }
    if (*text != '"')
        bad_format(whole);
    // The first quote ends the text, since escapes are decoded afterwards; a backslash does not
    // protect a quote.
    const char* close = std::strchr(text + 1, '"');
    if (!close)
        bad_format(whole);
    std::string raw(text + 1, close);
    // Sized for the undecoded text and its terminator, then cut down to the end that the decoder
    // returns.
    unit.text.assign(raw.size() + 1, '\0');
    char* end = copy_decoding_escapes(unit.text.data(), raw.c_str());
    unit.text.resize(end - unit.text.data());
    return close + 1 - whole;
}

bool count_allowed(int count, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), count) != allowed.end();
}

// The byte count of a conversion: the unit's when it gives one (which must be
// allowed), else the default.
int conversion_byte_count(int unit_count, std::initializer_list<int> allowed, int fallback,
                          std::string_view conversion) {
    if (unit_count == 0)
        return fallback;
    if (!count_allowed(unit_count, allowed))
        fatal_error("bad byte count for conversion character %.*s",
                    static_cast<int>(conversion.size()), conversion.data());
    return unit_count;
}

// Leaves "%" with the width and precision, for printing blanks through an s conversion in place of
// a value: "%-04" becomes "%4".
std::string without_leading_flags(std::string_view head) {
    std::size_t first = 1;
    while (first < head.size() && std::strchr(" -0+#", head[first]))
        ++first;
    return "%" + std::string(head.substr(first));
}

// Parses the conversion whose "%" is at text[at]; fills unit (but its tail)
// and returns the position after the conversion. Marks the unit as the end
// unit for "_A".
std::size_t parse_conversion(const std::string& text, std::size_t at, dump_format_unit& unit,
                             dump_print_unit& print) {
    const char* start = text.c_str() + at;
    const char* p = start + 1;
    // Read before any count is derived; it stays 0 for all conversions of a unit that gave none.
    const int unit_count = unit.byte_count;
    int precision = 0;
    // With a byte count from the unit, the precision is skipped as plain text and affects printing
    // alone. Without one, the scan stops at the point so that the precision can be read as the
    // byte count for s.
    const char* skipped = unit_count ? ".#-+ 0123456789" : "#-+ 0123456789";
    while (*p && std::strchr(skipped, *p))
        ++p;
    if (!unit_count && *p == '.') {
        ++p;
        precision = parse_decimal(p);
    }
    // The head runs up to the conversion letter, precision included, but without an l: emit adds
    // the length modifier that fits the value it passes.
    print.head.assign(start, p);
    print.blank_head = without_leading_flags(print.head);
    print.cut_tail = false;
    if (*p == 'l' && p[1] && std::strchr("diouxX", p[1]))
        ++p;
    const char c = *p;
    print.conversion = c;
    switch (c) {
    case 'c':
        print.kind = DUMP_CHAR;
        print.byte_count = conversion_byte_count(unit_count, {1}, 1, "c");
        return p + 1 - text.c_str();
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        print.kind = c == 'd' || c == 'i' ? DUMP_SIGNED : DUMP_UNSIGNED;
        print.byte_count = conversion_byte_count(unit_count, {4, 2, 1}, 4, {p, 1});
        return p + 1 - text.c_str();
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
        print.kind = DUMP_FLOAT;
        print.byte_count = conversion_byte_count(unit_count, {8, 4}, 8, {p, 1});
        return p + 1 - text.c_str();
    case 's':
        print.kind = DUMP_STRING;
        // "%.3s" consumes 3 bytes, while a unit count of 5 with the same text consumes 5 and
        // prints at most 3.
        print.byte_count = unit_count ? unit_count : precision;
        if (print.byte_count == 0)
            fatal_error_text("%s needs precision or byte count");
        return p + 1 - text.c_str();
    case '_': break;
    default: fatal_error("bad conversion character %%%s", start + 1);
    }
    const char kind = p[1];
    if (kind == 'c' || kind == 'p' || kind == 'u') {
        print.kind = kind == 'c'   ? DUMP_ESCAPED_CHAR
                     : kind == 'p' ? DUMP_PRINTABLE
                                   : DUMP_CONTROL_NAME;
        // The letter given to printf in place of the two-letter conversion: one character for _p,
        // a string for _c and _u.
        print.conversion = kind == 'p' ? 'c' : 's';
        print.byte_count = conversion_byte_count(unit_count, {1}, 1, {p, 2});
        return p + 2 - text.c_str();
    }
    if ((kind == 'a' || kind == 'A') && p[2] && std::strchr("dox", p[2])) {
        print.kind = DUMP_ADDRESS;
        print.conversion = p[2];
        // An address consumes no input, and the empty list makes a byte count in its unit fatal.
        print.byte_count = conversion_byte_count(unit_count, {}, 0, {p, 3});
        if (kind == 'A')
            unit.flags |= DUMP_UNIT_END_ONLY;
        return p + 3 - text.c_str();
    }
    fatal_error("bad conversion character %%%s", start + 1);
}

// Splits the text into print units: literal text before the first conversion, then each conversion
// with the text that follows it as its tail. A tail ends before the next percent sign, so it holds
// none, and emit can append it to a printf format. Print units are appended, so compiling a unit
// twice would double them.
void compile_dump_unit(dump_format_unit& unit) {
    const std::string& text = unit.text;
    std::size_t percent = text.find('%');
    // Also true when there is no percent sign; the whole text then becomes one literal.
    if (percent != 0) {
        dump_print_unit literal{DUMP_LITERAL, 0, "", "", '\0', text.substr(0, percent), 0, false};
        unit.print_units.push_back(std::move(literal));
    }
    int conversions = 0;
    while (percent != std::string::npos) {
        dump_print_unit print{};
        const std::size_t after = parse_conversion(text, percent, unit, print);
        percent = text.find('%', after);
        print.tail = text.substr(after, percent == std::string::npos ? percent : percent - after);
        unit.print_units.push_back(std::move(print));
        ++conversions;
    }
    // One byte count cannot say how to divide the bytes among several conversions.
    if (unit.byte_count && conversions > 1)
        fatal_error_text("byte count with multiple conversion characters");
    // Done after the loop, since parse_conversion takes a nonzero count as given by the user.
    // "%04x%c" adds up to 4 + 1 = 5 bytes.
    if (unit.byte_count == 0) {
        for (const auto& print : unit.print_units)
            unit.byte_count += print.byte_count;
    }
}

// The number of input bytes that one pass over the format covers: 8/2 contributes 16. The counts
// must have been filled in by compile_dump_unit.
int dump_format_block_size(const dump_format& format) {
    int size = 0;
    for (const auto& unit : format.units)
        size += unit.repetitions * unit.byte_count;
    return size;
}

// Grows the last unit to fill the block, and marks the one white-space
// character ending the format that the last repetition of a repeated unit
// leaves out.
void fit_format_to_block(dump_format& format, int block_size) {
    if (format.units.empty())
        return;
    dump_format_unit& last = format.units.back();
    // With a block of 16 bytes and a lone uncounted unit of 2, repetitions become 1 + (16 - 2) / 2
    // = 8. The division rounds down, so a unit of 3 gets 5 repetitions and covers 15 bytes.
    if (format.byte_count < block_size && !(last.flags & DUMP_UNIT_COUNTED) && last.byte_count)
        last.repetitions += (block_size - format.byte_count) / last.byte_count;
    for (auto& unit : format.units) {
        if (unit.repetitions <= 1 || unit.print_units.empty())
            continue;
        dump_print_unit& print = unit.print_units.back();
        const std::size_t size = print.tail.size();
        // With 8/1 "%02x " this drops the blank after the eighth value and keeps the seven between
        // them.
        print.cut_tail = size > 0 && is_blank_char(print.tail[size - 1]);
        print.tail_kept = print.cut_tail ? size - 1 : size;
    }
}

// All state of one run. The inputs are read as one continuous stream: offset runs on across files,
// and a block may begin in one and end in the next.
struct dump_reader {
    dump_state& state;
    std::span<char* const> names;
    std::size_t next_name = 0;
    unique_stream input;
    const char* input_name = nullptr;
    // Tells an empty name list that has yet to use standard input from one that has already done
    // so.
    bool input_started = false;
    bool at_end = false;
    int status = 0;
    std::int64_t offset = 0;
    int block_size = 0;
    // The block being filled and the one before it, swapped after each full block so that no bytes
    // need copying. Both keep the full block size.
    std::vector<unsigned char> current;
    std::vector<unsigned char> saved;
    std::int64_t block_address = 0;
    bool have_saved = false;
    // Where the data ends inside a partial last block; meaningful when end_address_set is true.
    std::int64_t end_address = 0;
    bool end_address_set = false;
    std::string format_text;
    char output[OUTPUT_BUFFER_SIZE];
    std::size_t used = 0;
};

void flush_dump_output(dump_reader& reader) {
    std::fwrite(reader.output, 1, reader.used, reader.state.output);
    reader.used = 0;
}

void append_output(dump_reader& reader, std::string_view text) {
    // Flushing first keeps the order right also for a text larger than the whole buffer, which is
    // then written directly.
    if (reader.used + text.size() > sizeof reader.output)
        flush_dump_output(reader);
    if (text.size() > sizeof reader.output) {
        std::fwrite(text.data(), 1, text.size(), reader.state.output);
        return;
    }
    std::memcpy(reader.output + reader.used, text.data(), text.size());
    reader.used += text.size();
}

// Formats one value through head, conversion (after the length modifier)
// and the tail, cut when asked.
template <typename Value>
void emit(dump_reader& reader, const dump_print_unit& print, const std::string& head,
          std::string_view modifier, char conversion, bool cut, Value value) {
    std::string& format = reader.format_text;
    format.assign(head).append(modifier).append(1, conversion);
    format.append(print.tail, 0, cut ? print.tail_kept : print.tail.size());
    // Makes a formatting that fits likely on the first try; longer results take the path at the
    // end.
    if (sizeof reader.output - reader.used < CONVERSION_ROOM)
        flush_dump_output(reader);
    const std::size_t room = sizeof reader.output - reader.used;
    const int length = std::snprintf(reader.output + reader.used, room, format.c_str(), value);
    if (length < 0)
        return;
    // used advances by the text without its terminator, so the next output overwrites that NUL.
    if (static_cast<std::size_t>(length) < room) {
        reader.used += length;
        return;
    }
    // The result was cut short. used has not moved, so the partial text is dropped, what came
    // before is flushed, and the value is formatted again straight to the stream.
    flush_dump_output(reader);
    std::fprintf(reader.state.output, format.c_str(), value);
}

// Copies the bytes out in host byte order, which also avoids an unaligned access. Unsigned values
// of 2 and 4 bytes are widened with zeros, so four FF bytes print as ffffffff under x even though
// a 64-bit value is passed. parse_conversion admits 1, 2 and 4 alone, so the default case is 4.
std::int64_t read_integer(const unsigned char* bytes, int count, bool is_signed) {
    switch (count) {
    case 1: return bytes[0];
    case 2: {
        std::uint16_t value;
        std::memcpy(&value, bytes, sizeof value);
        return is_signed ? std::int64_t{static_cast<std::int16_t>(value)} : std::int64_t{value};
    }
    default: {
        std::uint32_t value;
        std::memcpy(&value, bytes, sizeof value);
        return is_signed ? std::int64_t{static_cast<std::int32_t>(value)} : std::int64_t{value};
    }
    }
}

// The count is 4 or 8, as parse_conversion admits no other for a floating conversion; the copy
// allows for unaligned bytes.
double read_float(const unsigned char* bytes, int count) {
    if (count == sizeof(float)) {
        float value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    double value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// buffer needs 4 bytes, for three octal digits and the NUL: 0x1B gives "033". The result may point
// into buffer, so it is valid no longer than that is.
const char* escaped_char_text(unsigned char byte, char* buffer) {
    for (const auto& e : ESCAPED_CHARS) {
        if (e.byte == byte)
            return e.text;
    }
    if (byte >= FIRST_PRINTABLE && byte < DELETE) {
        buffer[0] = static_cast<char>(byte);
        buffer[1] = '\0';
    } else {
        std::snprintf(buffer, 4, "%03o", byte);
    }
    return buffer;
}

void print_control_name(dump_reader& reader, const dump_print_unit& print, bool cut,
                        unsigned char byte) {
    // High bytes have no name and are printed in hexadecimal, under the same width and flags as
    // the names.
    if (byte >= FIRST_HIGH_BYTE) {
        emit(reader, print, print.head, "", 'x', cut, static_cast<unsigned>(byte));
        return;
    }
    const char own[2] = {static_cast<char>(byte), '\0'};
    const char* text = byte < FIRST_PRINTABLE ? CONTROL_NAMES[byte] : byte == DELETE ? "del" : own;
    emit(reader, print, print.head, "", 's', cut, text);
}

// bytes may be null for addresses and literals, which do not read it; print_end_unit relies on
// that.
void print_unit(dump_reader& reader, const dump_print_unit& print, bool cut,
                const unsigned char* bytes, std::int64_t address) {
    const char c = print.conversion;
    switch (print.kind) {
    case DUMP_ADDRESS:
        emit(reader, print, print.head, "ll", c, cut, static_cast<long long>(address));
        break;
    case DUMP_LITERAL:
        // Literal text bypasses printf and its format buffer.
        append_output(
            reader,
            std::string_view(print.tail).substr(0, cut ? print.tail_kept : print.tail.size()));
        break;
    // An empty string padded to the width of the conversion keeps the columns aligned, and the
    // tail is still printed: "%04x" leaves 4 blanks.
    case DUMP_BLANK: emit(reader, print, print.blank_head, "", 's', cut, ""); break;
    case DUMP_CHAR: emit(reader, print, print.head, "", 'c', cut, int{bytes[0]}); break;
    case DUMP_PRINTABLE: {
        const bool shown = bytes[0] >= FIRST_PRINTABLE && bytes[0] < DELETE;
        emit(reader, print, print.head, "", 'c', cut, shown ? int{bytes[0]} : '.');
        break;
    }
    case DUMP_SIGNED:
    case DUMP_UNSIGNED:
        emit(reader, print, print.head, "ll", c, cut,
             static_cast<long long>(
                 read_integer(bytes, print.byte_count, print.kind == DUMP_SIGNED)));
        break;
    case DUMP_FLOAT:
        emit(reader, print, print.head, "", c, cut, read_float(bytes, print.byte_count));
        break;
    case DUMP_ESCAPED_CHAR: {
        char buffer[4];
        emit(reader, print, print.head, "", 's', cut, escaped_char_text(bytes[0], buffer));
        break;
    }
    case DUMP_CONTROL_NAME: print_control_name(reader, print, cut, bytes[0]); break;
    case DUMP_STRING: {
        // At most the conversion's own bytes, up to a NUL among them.
        const std::string text(reinterpret_cast<const char*>(bytes),
                               strnlen(reinterpret_cast<const char*>(bytes), print.byte_count));
        emit(reader, print, print.head, "", 's', cut, text.c_str());
        break;
    }
    }
}

// Every format starts again at the beginning of the same block, so several formats show the same
// bytes in different ways. The address and the byte pointer advance together by what each
// conversion consumes.
void print_block(dump_reader& reader) {
    for (auto& format : reader.state.formats) {
        std::int64_t address = reader.block_address;
        const unsigned char* bytes = reader.current.data();
        for (auto& unit : format.units) {
            if (unit.flags & DUMP_UNIT_END_ONLY)
                continue;
            for (int repetition = 0; repetition < unit.repetitions; ++repetition) {
                const bool last = repetition == unit.repetitions - 1;
                for (auto& print : unit.print_units) {
                    // With 18 bytes of input and blocks of 16, the second block ends at 18: a
                    // conversion at 16 prints its value, those from 18 on print blanks. The kind
                    // is overwritten for good, which works because the end address is set for the
                    // last block alone. A conversion that starts before the end but reaches past
                    // it reads the zero fill.
                    if (reader.end_address_set && address >= reader.end_address &&
                        print.kind != DUMP_LITERAL && print.kind != DUMP_ADDRESS)
                        print.kind = DUMP_BLANK;
                    print_unit(reader, print, last && print.cut_tail, bytes, address);
                    address += print.byte_count;
                    bytes += print.byte_count;
                }
            }
        }
    }
}

const char* shown_input_name(const char* name) {
    return std::strcmp(name, "-") == 0 ? STANDARD_INPUT_NAME : name;
}

// Skips what remains of the skip in the input just opened; false when the
// whole input lies inside it.
bool skip_into_input(dump_reader& reader) {
    dump_state& state = reader.state;
    if (state.skip <= 0)
        return true;
    // A regular file no longer than the remaining skip is passed over whole. Skipping 150 over
    // files of 100 and 200 bytes leaves 50 after the first, and the second is then entered at 50
    // with offset 150.
    struct stat info;
    if (fstat(fileno(reader.input.get()), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size <= state.skip) {
        state.skip -= info.st_size;
        reader.offset += info.st_size;
        return false;
    }
    // An input that cannot seek, such as a pipe, ends the program here when a skip is still
    // pending.
    if (fseeko(reader.input.get(), state.skip, SEEK_SET) != 0)
        fatal_errno("%s", reader.input_name);
    reader.offset += state.skip;
    state.skip = 0;
    return true;
}

// Opens the next input that can be opened; false when none is left.
bool open_next_dump_file(dump_reader& reader) {
    for (;;) {
        const char* name;
        // Without names, standard input is used once; input_started makes the next call report the
        // end.
        if (reader.names.empty() && !reader.input_started) {
            name = "-";
        } else if (reader.next_name < reader.names.size()) {
            name = reader.names[reader.next_name++];
        } else {
            return false;
        }
        reader.input_started = true;
        reader.input_name = shown_input_name(name);
        reader.input = open_input_stream_or_warn(name);
        if (!reader.input) {
            // An input that cannot be opened does not stop the dump, but it makes the final result
            // 1.
            reader.status = 1;
            continue;
        }
        if (skip_into_input(reader))
            return true;
        reader.input.reset();
    }
}

// Reads up to want bytes into the current block from the inputs in turn.
std::size_t read_from_inputs(dump_reader& reader, std::size_t want) {
    std::size_t got = 0;
    // Goes on to the next input until the block is full, so a short result means that all inputs
    // are used up.
    while (got < want && !reader.at_end) {
        if (!reader.input && !open_next_dump_file(reader)) {
            reader.at_end = true;
            break;
        }
        std::FILE* stream = reader.input.get();
        const std::size_t length = std::fread(reader.current.data() + got, 1, want - got, stream);
        got += length;
        // fread came up short, so this input is at its end or has failed. After an error the bytes
        // already read are kept and the next input follows.
        if (got < want) {
            if (std::ferror(stream)) {
                report_errno("%s", reader.input_name);
                reader.status = 1;
            }
            // Clears the end-of-file state, so that a later "-" among the names can read standard
            // input again.
            if (stream == stdin)
                clearerr(stdin);
            reader.input.reset();
        }
    }
    return got;
}

std::size_t read_next_block(dump_reader& reader) {
    std::size_t want = reader.block_size;
    // A negative limit means none. With a limit of 20 and blocks of 16, the reads ask for 16 and
    // then 4. Once the limit is 0, no input is opened or read.
    if (reader.state.length_limit >= 0)
        want = std::min<std::int64_t>(want, reader.state.length_limit);
    const std::size_t got = want ? read_from_inputs(reader, want) : 0;
    if (reader.state.length_limit >= 0)
        reader.state.length_limit -= got;
    return got;
}

void print_repeat_mark(dump_reader& reader) {
    // Moving to the run state prints the mark once per run of equal blocks; in the other modes
    // nothing is printed.
    if (reader.state.duplicate_mode == DUMP_WATCHING_REPEATS) {
        append_output(reader, "*\n");
        reader.state.duplicate_mode = DUMP_IN_REPEAT_RUN;
    }
}

bool repeats_saved_block(const dump_reader& reader) {
    const auto mode = reader.state.duplicate_mode;
    // have_saved matters because the saved block starts out as zeros and would otherwise match a
    // first block of zeros.
    return mode != DUMP_EVERY_BLOCK && mode != DUMP_BEFORE_FIRST_BLOCK && reader.have_saved &&
           reader.current == reader.saved;
}

// Blocks A A A B in the watching mode print A, one mark, nothing for the third, and then B, after
// which a new run gets a mark of its own.
void dump_blocks(dump_reader& reader) {
    dump_state& state = reader.state;
    for (;;) {
        const std::size_t got = read_next_block(reader);
        if (got == 0)
            break;
        // Taken before offset moves on, so that it is the address of the first byte of the block.
        reader.block_address = reader.offset;
        reader.offset += got;
        const bool partial = got < static_cast<std::size_t>(reader.block_size);
        // After the swap, current still holds an older block; its stale bytes must not reach the
        // comparison or a conversion that runs past the data.
        if (partial)
            std::fill(reader.current.begin() + got, reader.current.end(), 0);
        if (repeats_saved_block(reader)) {
            if (partial && state.duplicate_mode == DUMP_IN_REPEAT_RUN)
                break;
            print_repeat_mark(reader);
        } else {
            if (partial) {
                // Set before print_block, which uses it to blank the conversions past the data.
                reader.end_address = reader.offset;
                reader.end_address_set = true;
            }
            print_block(reader);
            // Also ends a run of repeats, so that the next equal block is marked again.
            if (state.duplicate_mode != DUMP_EVERY_BLOCK)
                state.duplicate_mode = DUMP_WATCHING_REPEATS;
        }
        if (partial)
            break;
        std::swap(reader.current, reader.saved);
        reader.have_saved = true;
    }
}

// The end unit is the last unit with "_A": one given later replaces one
// before, so that two formats with their own end address print it once.
void print_end_unit(dump_reader& reader) {
    dump_format_unit* end_unit = nullptr;
    for (auto& format : reader.state.formats) {
        for (auto& unit : format.units) {
            if (unit.flags & DUMP_UNIT_END_ONLY)
                end_unit = &unit;
        }
    }
    if (!end_unit)
        return;
    for (auto& print : end_unit->print_units) {
        // Other kinds would need input bytes, and there are none here. The address is the offset
        // after all the data that was read or skipped.
        if (print.kind == DUMP_ADDRESS || print.kind == DUMP_LITERAL)
            print_unit(reader, print, false, nullptr, reader.offset);
    }
}

} // namespace

// Checks the layout of the units at once; the conversions inside the quotes are checked later, in
// dump_all_files. A text of blanks adds a format without units, which prints nothing.
void add_dump_format_text(dump_state& state, const char* text) {
    dump_format format{};
    const std::string_view whole(text);
    std::size_t at = 0;
    while ((at = whole.find_first_not_of(" \t\n\v\f\r", at)) != std::string_view::npos) {
        dump_format_unit unit{};
        at = parse_format_unit(text, at, unit);
        format.units.push_back(std::move(unit));
    }
    state.formats.push_back(std::move(format));
}

// Meant to be run once for a state: it compiles the units in place and uses up the skip, the
// length limit and the repeat mode. The result is 1 when an input could not be opened or read,
// else 0.
int dump_all_files(dump_state& state, std::span<char* const> names) {
    // Allocated on the heap because the reader contains the 64 KiB output buffer.
    auto reader = std::make_unique<dump_reader>(state, names);
    int block_size = 0;
    for (auto& format : state.formats) {
        for (auto& unit : format.units)
            compile_dump_unit(unit);
        format.byte_count = dump_format_block_size(format);
        block_size = std::max(block_size, format.byte_count);
    }
    // A second pass, since the formats can be stretched only when the largest of them is known.
    for (auto& format : state.formats)
        fit_format_to_block(format, block_size);
    reader->block_size = block_size;
    reader->current.assign(block_size, 0);
    reader->saved.assign(block_size, 0);
    // Formats that consume no bytes leave a block size of 0; no input is read then, but the end
    // unit is still printed.
    if (block_size > 0)
        dump_blocks(*reader);
    print_end_unit(*reader);
    // Last step, as output still waiting in the buffer would be lost with the reader.
    flush_dump_output(*reader);
    return reader->status;
}
