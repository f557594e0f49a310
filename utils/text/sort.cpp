// sort: sort the lines of files by keys, check their order, or drop lines
// whose keys repeat.
//
// All input is read into memory first. Each line's keys are extracted and
// parsed once. The order is a list of stages: the keys, then the input
// position (-s) or the whole line. Every stage gives each line a 64-bit
// number whose order is the stage's order (a number's or month's rank, or
// eight bytes of a text); the lines are radix sorted by it, and each run of
// lines that tie goes on to the next eight bytes or the next stage, so that
// the texts themselves are compared only where numbers cannot decide.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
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

KORVANE_COMMAND("sort", sort_entry, usr_bin, drop,
                "[-nrugMVcmszbdfi] [-o FILE] [-k START[,END]]... [-t CHAR] [FILE]...\n"
                "\n"
                "Sort lines of text\n"
                "\n"
                "\t-o FILE\tWrite the result to FILE, which may be one of the inputs\n"
                "\t-c\tOnly check that the input is sorted (status 1 when not)\n"
                "\t-k START[,END]\tSort by the key from START to END (or the end of the line);\n"
                "\t\teach is FIELD[.CHAR] counted from 1, followed by any of the\n"
                "\t\tletters bdfgiMnr, which then apply to this key alone;\n"
                "\t\tkeys are compared in the order given\n"
                "\t-t CHAR\tFields are separated by CHAR (default: runs of blanks,\n"
                "\t\twhich belong to the field after them)\n"
                "\t-n\tCompare as numbers (leading blanks skipped)\n"
                "\t-g\tCompare as floating-point numbers, with infinities and NaN\n"
                "\t-M\tCompare as month names (JAN < ... < DEC)\n"
                "\t-V\tCompare as version numbers\n"
                "\t-b\tIgnore leading and trailing blanks\n"
                "\t-d\tDictionary order: only blanks and alphanumerics count\n"
                "\t-f\tFold lower case to upper case\n"
                "\t-i\tIgnore bytes that are not printable\n"
                "\t-r\tReverse the order\n"
                "\t-u\tPrint only the first of the lines whose keys are equal\n"
                "\t-s\tStable: lines whose keys are equal keep their input order\n"
                "\t-z\tLines end with NUL, not newline\n"
                "\t-m\tAccepted; the input is always sorted whole\n"
                "\t-S SIZE\tAccepted and ignored\n"
                "\t-T DIR\tAccepted and ignored");

namespace {

constexpr const char* SORT_OPTIONS = "^ngMVucszbrdfimS:T:o:k:*t:\0o--o:t--t";

// The option bits double as the flags of a key; the last two are a key's alone.
enum : std::uint32_t {
    SORT_NUMERIC = option_bit(SORT_OPTIONS, 'n'),
    SORT_GENERAL_NUMERIC = option_bit(SORT_OPTIONS, 'g'),
    SORT_MONTH = option_bit(SORT_OPTIONS, 'M'),
    SORT_VERSION = option_bit(SORT_OPTIONS, 'V'),
    SORT_UNIQUE = option_bit(SORT_OPTIONS, 'u'),
    SORT_CHECK = option_bit(SORT_OPTIONS, 'c'),
    SORT_STABLE = option_bit(SORT_OPTIONS, 's'),
    SORT_NUL_LINES = option_bit(SORT_OPTIONS, 'z'),
    SORT_LEADING_BLANKS = option_bit(SORT_OPTIONS, 'b'),
    SORT_REVERSE = option_bit(SORT_OPTIONS, 'r'),
    SORT_DICTIONARY = option_bit(SORT_OPTIONS, 'd'),
    SORT_FOLD_CASE = option_bit(SORT_OPTIONS, 'f'),
    SORT_PRINTABLE_ONLY = option_bit(SORT_OPTIONS, 'i'),
    SORT_SEPARATOR = option_bit(SORT_OPTIONS, 't'),
    SORT_NO_LAST_RESORT = 1u << 30,
    SORT_TRAILING_BLANKS = 1u << 31,
};

constexpr std::uint32_t SORT_TYPE_MASK =
    SORT_NUMERIC | SORT_GENERAL_NUMERIC | SORT_MONTH | SORT_VERSION;
constexpr std::uint32_t SORT_KEY_COPY_FLAGS =
    SORT_DICTIONARY | SORT_FOLD_CASE | SORT_PRINTABLE_ONLY;
constexpr int SORT_FATAL_STATUS = 2;
constexpr std::uint32_t MAX_FIELD_NUMBER = 2147483647;
constexpr const char* SORT_OPTION_LETTERS = "ngMVucszbrdfimSTokt";
constexpr std::size_t READ_BLOCK = 1 << 20;
constexpr std::size_t OUTPUT_BUFFER = 1 << 18;
constexpr std::size_t ARENA_BLOCK = 1 << 20;
constexpr std::size_t PREFIX_BYTES = 8;
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char LAST_PRINTABLE = 0x7E;

enum class key_type : std::uint8_t { TEXT, NUMERIC, GENERAL_NUMERIC, MONTH, VERSION };

// A key definition; a position of 0 is one not given. The flags are the
// key's own, or the global ones when it has none.
struct sort_key {
    std::uint32_t start_field = 1;
    std::uint32_t start_char = 0;
    std::uint32_t end_field = 0;
    std::uint32_t end_char = 0;
    std::uint32_t flags = 0;
    key_type type = key_type::TEXT;
};

// A key of one line, parsed: its text, and for the keys that are not
// texts the number whose order is the key's.
struct key_value {
    const char* text = nullptr;
    std::size_t length = 0;
    std::uint64_t order = 0;
};

struct sort_line {
    const char* text;
    std::size_t length;
};

// What the sort reorders: a line and the number of the stage at hand.
struct sort_ref {
    std::uint64_t order;
    std::size_t line;
};

enum class stage_kind : std::uint8_t { TEXT, ORDERED, VERSION, POSITION, WHOLE_LINE };

struct sort_stage {
    stage_kind kind;
    std::size_t key;
    bool reverse;
};

// The key copies, which live until the end. A text never moves once stored.
class text_arena {
  public:
    char* allocate(std::size_t size) {
        if (size > ARENA_BLOCK / 4) {
            blocks_.push_back(std::make_unique<char[]>(size));
            return blocks_.back().get();
        }
        if (!current_ || left_ < size) {
            blocks_.push_back(std::make_unique<char[]>(ARENA_BLOCK));
            current_ = blocks_.back().get();
            left_ = ARENA_BLOCK;
        }
        char* at = current_;
        current_ += size;
        left_ -= size;
        return at;
    }

  private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* current_ = nullptr;
    std::size_t left_ = 0;
};

struct sort_state {
    std::uint32_t options = 0;
    char separator = 0;
    std::vector<sort_key> keys;
    std::vector<std::vector<char>> inputs;
    std::vector<sort_line> lines;
    // keys.size() values for each line, in input order.
    std::vector<key_value> key_values;
    std::vector<sort_stage> stages;
    std::vector<sort_ref> scratch;
    text_arena key_texts;
};

bool is_blank(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_alphanumeric(unsigned char c) {
    return is_digit(static_cast<char>(c)) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ---- Key definitions. -----------------------------------------------------

std::uint32_t parse_field_number(const char*& text) {
    if (!is_digit(*text))
        fatal_error_text("bad field specification");
    std::uint64_t value = 0;
    while (is_digit(*text)) {
        value = value * 10 + static_cast<unsigned>(*text++ - '0');
        if (value > MAX_FIELD_NUMBER)
            fatal_error_text("bad field specification");
    }
    if (value == 0)
        fatal_error_text("bad field specification");
    return static_cast<std::uint32_t>(value);
}

// The letters after a position, up to a comma or the end.
void parse_key_flags(const char*& text, sort_key& key, bool after_comma) {
    for (; *text && *text != ','; ++text) {
        switch (*text) {
        case 'n': key.flags |= SORT_NUMERIC; break;
        case 'g': key.flags |= SORT_GENERAL_NUMERIC; break;
        case 'M': key.flags |= SORT_MONTH; break;
        case 'r': key.flags |= SORT_REVERSE; break;
        case 'd': key.flags |= SORT_DICTIONARY; break;
        case 'f': key.flags |= SORT_FOLD_CASE; break;
        case 'i': key.flags |= SORT_PRINTABLE_ONLY; break;
        case 'b': key.flags |= after_comma ? SORT_TRAILING_BLANKS : SORT_LEADING_BLANKS; break;
        default:
            if (std::strchr(SORT_OPTION_LETTERS, *text))
                fatal_error_text("unknown sort type");
            fatal_error_text("unknown key option");
        }
    }
}

sort_key parse_key_definition(const char* text) {
    sort_key key;
    key.start_field = parse_field_number(text);
    if (*text == '.') {
        ++text;
        key.start_char = parse_field_number(text);
    }
    parse_key_flags(text, key, false);
    if (*text != ',')
        return key;
    ++text;
    if (*text) {
        key.end_field = parse_field_number(text);
        if (*text == '.') {
            ++text;
            key.end_char = parse_field_number(text);
        }
    }
    parse_key_flags(text, key, true);
    if (*text == ',')
        fatal_error_text("unknown key option");
    return key;
}

key_type type_of(std::uint32_t flags) {
    switch (flags & SORT_TYPE_MASK) {
    case 0: return key_type::TEXT;
    case SORT_NUMERIC: return key_type::NUMERIC;
    case SORT_GENERAL_NUMERIC: return key_type::GENERAL_NUMERIC;
    case SORT_MONTH: return key_type::MONTH;
    case SORT_VERSION: return key_type::VERSION;
    }
    fatal_error_text("unknown sort type");
}

void build_keys(sort_state& state, const option_list& definitions) {
    for (const char* definition : definitions)
        state.keys.push_back(parse_key_definition(definition));
    if (state.keys.empty())
        state.keys.emplace_back();
    for (sort_key& key : state.keys) {
        if (key.flags == 0)
            key.flags = state.options;
        key.type = type_of(key.flags);
    }
}

// ---- Reading. -------------------------------------------------------------

// Reads the whole input; a read error is fatal, since sorting what was read
// so far would pass a part for the whole.
std::vector<char> read_input(const char* name) {
    const input_fd owned(open_input_file_or_die(name));
    const int fd = owned.get();
    std::vector<char> text;
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        text.reserve(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (text.size() - used < READ_BLOCK / 2)
            text.resize(std::max(text.capacity(), used + READ_BLOCK));
        const ssize_t got = read_retry(fd, text.data() + used, text.size() - used);
        if (got == 0)
            break;
        if (got < 0)
            fatal_errno("can't read '%s'", name);
        used += static_cast<std::size_t>(got);
    }
    text.resize(used);
    return text;
}

// Splits an input into lines; each delimiter becomes a NUL, and a NUL is
// added after the last line, so that every line ends in one.
void split_lines(sort_state& state, std::vector<char>& text) {
    const char delimiter = (state.options & SORT_NUL_LINES) ? '\0' : '\n';
    const std::size_t length = text.size();
    text.push_back('\0');
    char* at = text.data();
    char* const end = at + length;
    while (at < end) {
        char* stop =
            static_cast<char*>(std::memchr(at, delimiter, static_cast<std::size_t>(end - at)));
        if (!stop)
            stop = end;
        *stop = '\0';
        state.lines.push_back(sort_line{at, static_cast<std::size_t>(stop - at)});
        at = stop + 1;
    }
}

// ---- Keys of a line. ------------------------------------------------------

// Skips count fields from at. With a separator each skip passes the next
// one; without, a run of blanks and then one of other bytes. on_separator
// tells whether the last skip stopped just past a separator.
std::size_t skip_fields(const sort_state& state, std::string_view line, std::size_t at,
                        std::uint32_t count, bool& on_separator) {
    on_separator = false;
    for (std::uint32_t n = 0; n < count; ++n) {
        if (state.options & SORT_SEPARATOR) {
            const std::size_t next = line.find(state.separator, at);
            on_separator = next != std::string_view::npos;
            if (!on_separator)
                return line.size();
            at = next + 1;
        } else {
            if (at == line.size())
                return at;
            while (at < line.size() && is_blank(line[at]))
                ++at;
            while (at < line.size() && !is_blank(line[at]))
                ++at;
        }
    }
    return at;
}

// The bounds of the key in the line.
std::string_view key_text(const sort_state& state, const sort_key& key, std::string_view line) {
    bool on_separator = false;
    std::size_t start = skip_fields(state, line, 0, key.start_field - 1, on_separator);
    if (key.flags & SORT_LEADING_BLANKS) {
        while (start < line.size() && is_blank(line[start]))
            ++start;
    }
    if (key.start_char)
        start = std::min<std::size_t>(line.size(), start + key.start_char - 1);

    std::size_t end = line.size();
    if (key.end_field && key.end_char) {
        end = skip_fields(state, line, 0, key.end_field - 1, on_separator);
        end = std::min<std::size_t>(line.size(), end + key.end_char);
    } else if (key.end_field) {
        end = skip_fields(state, line, 0, key.end_field, on_separator);
        if (on_separator)
            --end;
    }
    if (key.flags & SORT_TRAILING_BLANKS) {
        while (end > start && is_blank(line[end - 1]))
            --end;
    }
    return line.substr(start, end > start ? end - start : 0);
}

// The key with the bytes that -d and -i drop left out and -f's folding
// done, stored with a NUL after it.
std::string_view transformed_copy(sort_state& state, std::uint32_t flags, std::string_view key) {
    char* copy = state.key_texts.allocate(key.size() + 1);
    std::size_t length = 0;
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if ((flags & SORT_DICTIONARY) && !is_blank(byte) && !is_ascii_alphanumeric(byte))
            continue;
        if ((flags & SORT_PRINTABLE_ONLY) && (byte < FIRST_PRINTABLE || byte > LAST_PRINTABLE))
            continue;
        copy[length++] = (flags & SORT_FOLD_CASE) && byte >= 'a' && byte <= 'z'
                             ? static_cast<char>(byte - 'a' + 'A')
                             : c;
    }
    copy[length] = '\0';
    return {copy, length};
}

// Eight bytes of text from offset on as a big-endian number, zero-filled.
std::uint64_t text_prefix(const char* text, std::size_t length, std::size_t offset) {
    std::uint64_t prefix = 0;
    if (offset >= length)
        return 0;
    const std::size_t count = std::min(length - offset, PREFIX_BYTES);
    for (std::size_t i = 0; i < count; ++i)
        prefix |= std::uint64_t{static_cast<unsigned char>(text[offset + i])} << (56 - 8 * i);
    return prefix;
}

// A double as a number of the same order; -0 is 0.
std::uint64_t ordered_bits(double number) {
    if (number == 0)
        number = 0;
    std::uint64_t bits;
    std::memcpy(&bits, &number, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Runs parse on the key as a C string. The input texts are ours to write,
// so a key that does not end its line is ended for the moment in place.
template <typename Parse>
void parse_in_place(std::string_view key, Parse parse) {
    char* end = const_cast<char*>(key.data() + key.size());
    const char saved = *end;
    *end = '\0';
    parse(key.data());
    *end = saved;
}

// Every number maps above these, as -infinity does.
enum : std::uint64_t { ORDER_NOTHING = 0, ORDER_NAN = 1 };

// -n: the longest number at the start, 0 when there is none. A NaN sorts
// before every number, so that the order stays consistent.
std::uint64_t parse_numeric(std::string_view key) {
    std::uint64_t order = 0;
    parse_in_place(key, [&](const char* text) {
        const double number = std::atof(text);
        order = std::isnan(number) ? ORDER_NOTHING : ordered_bits(number);
    });
    return order;
}

// -g: texts without a number first, then NaN, then the numbers in order.
std::uint64_t parse_general_numeric(std::string_view key) {
    std::uint64_t order = 0;
    parse_in_place(key, [&](const char* text) {
        char* end = nullptr;
        const double number = std::strtod(text, &end);
        order = end == text ? ORDER_NOTHING : std::isnan(number) ? ORDER_NAN : ordered_bits(number);
    });
    return order;
}

// -M: a text that is no month name first, then the months in order. The
// blanks that begin a field are no part of its name.
std::uint64_t parse_month(std::string_view key) {
    while (!key.empty() && is_blank(key.front()))
        key.remove_prefix(1);
    std::uint64_t order = 0;
    parse_in_place(key, [&](const char* text) {
        struct tm parsed {};
        if (strptime(text, "%b", &parsed))
            order = static_cast<std::uint64_t>(parsed.tm_mon) + 1;
    });
    return order;
}

key_value parse_key(sort_state& state, const sort_key& key, std::string_view line) {
    std::string_view text = key_text(state, key, line);
    if (key.flags & SORT_KEY_COPY_FLAGS)
        text = transformed_copy(state, key.flags, text);
    key_value value;
    switch (key.type) {
    case key_type::TEXT: break;
    case key_type::NUMERIC: value.order = parse_numeric(text); break;
    case key_type::GENERAL_NUMERIC: value.order = parse_general_numeric(text); break;
    case key_type::MONTH: value.order = parse_month(text); break;
    case key_type::VERSION:
        if (text.data()[text.size()] != '\0')
            text = transformed_copy(state, 0, text);
        break;
    }
    value.text = text.data();
    value.length = text.size();
    return value;
}

void parse_all_keys(sort_state& state) {
    state.key_values.reserve(state.lines.size() * state.keys.size());
    for (const sort_line& line : state.lines) {
        for (const sort_key& key : state.keys)
            state.key_values.push_back(parse_key(state, key, {line.text, line.length}));
    }
}

// ---- Comparing. -----------------------------------------------------------

// The stages that decide the order: the keys, then the input position or
// the whole line, unless options has SORT_NO_LAST_RESORT.
std::vector<sort_stage> order_stages(const sort_state& state, std::uint32_t options) {
    std::vector<sort_stage> stages;
    for (std::size_t k = 0; k < state.keys.size(); ++k) {
        const sort_key& key = state.keys[k];
        const stage_kind kind = key.type == key_type::TEXT      ? stage_kind::TEXT
                                : key.type == key_type::VERSION ? stage_kind::VERSION
                                                                : stage_kind::ORDERED;
        stages.push_back({kind, k, (key.flags & SORT_REVERSE) != 0});
    }
    if (options & SORT_STABLE)
        stages.push_back({stage_kind::POSITION, 0, false});
    else if (!(options & SORT_NO_LAST_RESORT))
        stages.push_back({stage_kind::WHOLE_LINE, 0, (options & SORT_REVERSE) != 0});
    return stages;
}

int compare_bytes(const char* a, std::size_t a_length, const char* b, std::size_t b_length,
                  std::size_t known_equal) {
    const std::size_t common = std::min(a_length, b_length);
    if (common > known_equal) {
        const int order = std::memcmp(a + known_equal, b + known_equal, common - known_equal);
        if (order)
            return order;
    }
    return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

int compare_numbers(std::uint64_t a, std::uint64_t b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

const key_value& value_of(const sort_state& state, std::size_t line, std::size_t key) {
    return state.key_values[line * state.keys.size() + key];
}

// The text a text stage orders by.
std::string_view stage_text(const sort_state& state, const sort_stage& stage, std::size_t line) {
    if (stage.kind == stage_kind::WHOLE_LINE)
        return {state.lines[line].text, state.lines[line].length};
    const key_value& value = value_of(state, line, stage.key);
    return {value.text, value.length};
}

// One stage's order of two lines; known_equal bytes of their texts are
// known to be equal.
int compare_at_stage(const sort_state& state, const sort_stage& stage, std::size_t a, std::size_t b,
                     std::size_t known_equal) {
    int order = 0;
    switch (stage.kind) {
    case stage_kind::TEXT:
    case stage_kind::WHOLE_LINE: {
        const std::string_view x = stage_text(state, stage, a);
        const std::string_view y = stage_text(state, stage, b);
        order = compare_bytes(x.data(), x.size(), y.data(), y.size(),
                              std::min({known_equal, x.size(), y.size()}));
        break;
    }
    case stage_kind::ORDERED:
        order = compare_numbers(value_of(state, a, stage.key).order,
                                value_of(state, b, stage.key).order);
        break;
    case stage_kind::VERSION:
        order = strverscmp(value_of(state, a, stage.key).text, value_of(state, b, stage.key).text);
        break;
    case stage_kind::POSITION: order = compare_numbers(a, b); break;
    }
    return stage.reverse ? -order : order;
}

// The order of two lines by the stages from first on.
int compare_from_stage(const sort_state& state, const std::vector<sort_stage>& stages,
                       std::size_t first, std::size_t a, std::size_t b, std::size_t known_equal) {
    for (std::size_t s = first; s < stages.size(); ++s) {
        const int order = compare_at_stage(state, stages[s], a, b, s == first ? known_equal : 0);
        if (order)
            return order;
    }
    return 0;
}

// ---- Sorting. -------------------------------------------------------------

constexpr std::size_t RADIX_MINIMUM = 256;
constexpr std::size_t RADIX_BUCKETS = 256;
// Text stages go eight bytes deeper by radix at most this far; beyond it
// the texts are compared.
constexpr std::size_t RADIX_TEXT_DEPTH = 64;

// The number of each line in a stage, at offset bytes into a text.
std::uint64_t stage_order(const sort_state& state, const sort_stage& stage, std::size_t line,
                          std::size_t offset) {
    std::uint64_t order = 0;
    switch (stage.kind) {
    case stage_kind::TEXT:
    case stage_kind::WHOLE_LINE: {
        const std::string_view text = stage_text(state, stage, line);
        order = text_prefix(text.data(), text.size(), offset);
        break;
    }
    case stage_kind::ORDERED: order = value_of(state, line, stage.key).order; break;
    case stage_kind::VERSION: break;
    case stage_kind::POSITION: order = line; break;
    }
    return stage.reverse ? ~order : order;
}

std::size_t radix_digit(std::uint64_t order, std::size_t byte) {
    return static_cast<std::size_t>(order >> (8 * byte)) & (RADIX_BUCKETS - 1);
}

// Least significant byte first, passing over the bytes that all share.
void radix_sort(sort_ref* first, sort_ref* last, std::vector<sort_ref>& scratch) {
    const std::size_t count = static_cast<std::size_t>(last - first);
    std::size_t histogram[PREFIX_BYTES][RADIX_BUCKETS] = {};
    for (const sort_ref* ref = first; ref != last; ++ref) {
        for (std::size_t byte = 0; byte < PREFIX_BYTES; ++byte)
            ++histogram[byte][radix_digit(ref->order, byte)];
    }
    scratch.resize(std::max(scratch.size(), count));
    sort_ref* from = first;
    sort_ref* to = scratch.data();
    for (std::size_t byte = 0; byte < PREFIX_BYTES; ++byte) {
        std::size_t* counts = histogram[byte];
        if (counts[radix_digit(first->order, byte)] == count)
            continue;
        std::size_t sum = 0;
        for (std::size_t bucket = 0; bucket < RADIX_BUCKETS; ++bucket)
            sum += std::exchange(counts[bucket], sum);
        for (const sort_ref* ref = from; ref != from + count; ++ref)
            to[counts[radix_digit(ref->order, byte)]++] = *ref;
        std::swap(from, to);
    }
    if (from != first)
        std::copy(from, from + count, first);
}

// How a range of lines goes on: by radix on eight bytes of their texts from
// the offset, by radix on the lengths of texts that the bytes compared so far
// hold whole, or by comparison.
enum class frame_mode : std::uint8_t { BYTES, LENGTHS, COMPARE };

// A range of lines that tie in the stages before stage and in the first
// offset bytes of its text.
struct sort_frame {
    sort_ref* first;
    sort_ref* last;
    std::size_t stage;
    std::size_t offset;
    frame_mode mode;
};

void sort_by_comparison(const sort_state& state, const sort_frame& frame) {
    std::sort(frame.first, frame.last, [&](const sort_ref& a, const sort_ref& b) {
        return compare_from_stage(state, state.stages, frame.stage, a.line, b.line, frame.offset) <
               0;
    });
}

bool is_text_stage(const sort_stage& stage) {
    return stage.kind == stage_kind::TEXT || stage.kind == stage_kind::WHOLE_LINE;
}

// How a run of lines that tie in a frame goes on; false when the run is in
// its order already.
bool next_frame(const sort_state& state, sort_frame& run) {
    const sort_stage& stage = state.stages[run.stage];
    if (!is_text_stage(stage) || run.mode == frame_mode::LENGTHS) {
        run.offset = 0;
        run.mode = frame_mode::BYTES;
        return ++run.stage < state.stages.size();
    }
    // Texts that tie in eight bytes and are all longer go on to the next
    // eight. Texts that those bytes hold whole differ in their lengths alone,
    // the missing bytes having been filled with zeros. A mixture of both
    // needs comparison.
    const std::size_t next = run.offset + PREFIX_BYTES;
    bool all_longer = true;
    bool all_held = true;
    for (const sort_ref* ref = run.first; ref != run.last; ++ref) {
        const std::size_t length = stage_text(state, stage, ref->line).size();
        all_longer &= length >= next;
        all_held &= length <= next;
    }
    if (all_longer)
        run.offset = next;
    else
        run.mode = all_held ? frame_mode::LENGTHS : frame_mode::COMPARE;
    return true;
}

std::uint64_t frame_order(const sort_state& state, const sort_frame& frame, std::size_t line) {
    const sort_stage& stage = state.stages[frame.stage];
    if (frame.mode != frame_mode::LENGTHS)
        return stage_order(state, stage, line, frame.offset);
    const std::uint64_t length = stage_text(state, stage, line).size();
    return stage.reverse ? ~length : length;
}

void sort_lines(sort_state& state, std::vector<sort_ref>& refs) {
    std::vector<sort_frame> pending;
    if (refs.size() > 1 && !state.stages.empty())
        pending.push_back({refs.data(), refs.data() + refs.size(), 0, 0, frame_mode::BYTES});
    while (!pending.empty()) {
        const sort_frame frame = pending.back();
        pending.pop_back();
        const sort_stage& stage = state.stages[frame.stage];
        const auto count = static_cast<std::size_t>(frame.last - frame.first);
        if (frame.mode == frame_mode::COMPARE || stage.kind == stage_kind::VERSION ||
            frame.offset >= RADIX_TEXT_DEPTH || count < RADIX_MINIMUM) {
            sort_by_comparison(state, frame);
            continue;
        }
        for (sort_ref* ref = frame.first; ref != frame.last; ++ref)
            ref->order = frame_order(state, frame, ref->line);
        radix_sort(frame.first, frame.last, state.scratch);
        for (sort_ref* run = frame.first; run != frame.last;) {
            sort_ref* end = run + 1;
            while (end != frame.last && end->order == run->order)
                ++end;
            sort_frame next{run, end, frame.stage, frame.offset, frame.mode};
            if (end - run > 1 && next_frame(state, next))
                pending.push_back(next);
            run = end;
        }
    }
}

// ---- Main flow. -----------------------------------------------------------

// -c: the 0-based index of the first line out of order, on standard error.
int check_order(const sort_state& state) {
    // No input positions take part here: with -s, lines whose keys are
    // equal are in order.
    const std::uint32_t options = (state.options & SORT_STABLE)
                                      ? (state.options & ~SORT_STABLE) | SORT_NO_LAST_RESORT
                                      : state.options;
    const std::vector<sort_stage> stages = order_stages(state, options);
    const int worst_allowed = (state.options & SORT_UNIQUE) ? -1 : 0;
    for (std::size_t i = 1; i < state.lines.size(); ++i) {
        if (compare_from_stage(state, stages, 0, i - 1, i, 0) > worst_allowed) {
            std::fprintf(stderr, "Check line %zu\n", i);
            return EXIT_FAILURE;
        }
    }
    return EXIT_SUCCESS;
}

// -u: keeps the first line of each run whose keys are equal.
void drop_repeated_keys(const sort_state& state, std::vector<sort_ref>& refs) {
    if (refs.empty())
        return;
    const std::vector<sort_stage> key_stages =
        order_stages(state, (state.options & ~SORT_STABLE) | SORT_NO_LAST_RESORT);
    std::size_t kept = 0;
    for (std::size_t i = 1; i < refs.size(); ++i) {
        if (compare_from_stage(state, key_stages, 0, refs[kept].line, refs[i].line, 0) != 0)
            refs[++kept] = refs[i];
    }
    refs.resize(kept + 1);
}

void write_lines(const sort_state& state, const std::vector<sort_ref>& refs) {
    const char delimiter = (state.options & SORT_NUL_LINES) ? '\0' : '\n';
    std::vector<char> buffer(OUTPUT_BUFFER);
    std::size_t used = 0;
    for (const sort_ref& ref : refs) {
        const sort_line& line = state.lines[ref.line];
        if (OUTPUT_BUFFER - used <= line.length) {
            write_all_or_die(STDOUT_FILENO, buffer.data(), used);
            used = 0;
            if (line.length >= OUTPUT_BUFFER) {
                write_all_or_die(STDOUT_FILENO, line.text, line.length);
                buffer[used++] = delimiter;
                continue;
            }
        }
        std::memcpy(buffer.data() + used, line.text, line.length);
        used += line.length;
        buffer[used++] = delimiter;
    }
    write_all_or_die(STDOUT_FILENO, buffer.data(), used);
}

} // namespace

int sort_entry(int, char** argv) {
    fatal_exit_code = SORT_FATAL_STATUS;
    sort_state state;
    const char* output_path = nullptr;
    const char* separator = nullptr;
    const char* ignored = nullptr;
    option_list key_definitions;
    state.options = parse_options(argv, SORT_OPTIONS, &ignored, &ignored, &output_path,
                                  &key_definitions, &separator);
    if (state.options & SORT_LEADING_BLANKS)
        state.options |= SORT_TRAILING_BLANKS;
    if (separator) {
        if (std::strlen(separator) != 1)
            fatal_error_text("bad -t parameter");
        state.separator = separator[0];
    }
    build_keys(state, key_definitions);

    for (const char* name : operands_or_stdin(argv))
        state.inputs.push_back(read_input(name));
    for (std::vector<char>& input : state.inputs)
        split_lines(state, input);
    parse_all_keys(state);

    if (state.options & SORT_CHECK)
        return check_order(state);

    std::vector<sort_ref> refs(state.lines.size());
    for (std::size_t i = 0; i < refs.size(); ++i)
        refs[i].line = i;
    state.stages = order_stages(state, state.options);
    sort_lines(state, refs);
    if (state.options & SORT_UNIQUE)
        drop_repeated_keys(state, refs);

    if (output_path) {
        relocate_fd(open_path_or_die(output_path, O_WRONLY | O_CREAT | O_TRUNC).release(),
                    STDOUT_FILENO);
    }
    write_lines(state, refs);
    return EXIT_SUCCESS;
}
