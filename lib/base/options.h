// The option parser.
//
// A command describes its options in one option string: a letter per option,
// ":" after one that takes an argument (":*" collects repeated arguments into
// a list, ":+" reads a non-negative integer, "::" makes it optional), an
// optional leading "+" or "-" for the C library's getopt modes, and after a
// leading "^" a rules text behind the NUL that ends the letters:
//
//     "?N" at most N operands, "-N" at least N, "=N" exactly N;
//     "c" alone: at least one of the options so named must be given;
//     "c::" list argument, "c+" integer argument, "c-" set before parsing and
//     incongruous with itself, "cc" counted;
//     "cLETTERS" c implies LETTERS; after "-" c switches them off, after a
//     second "-" they are incongruous with c; after "?" c requires one of them.
//
// A "!" after the "^" (or first) makes a user error return OPTIONS_FAILED
// instead of printing the usage. Letter i owns bit 1 << i of the result; a
// command names its bits with option_bit, never by position.
//
// The destinations follow the string, type-checked: a `const char**` for each
// letter with an argument (a `std::vector<const char*>*` for a list, an
// `int*` for an integer), in the order of the letters; then one for each
// long-only option that takes an argument; then an `int*` for each counter, in
// the order of the rules text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <getopt.h>
#include <span>
#include <vector>

inline constexpr std::uint32_t OPTIONS_FAILED = ~std::uint32_t{0};
inline constexpr int OPTION_BITS = 32;

// The bits of the last successful parse.
extern std::uint32_t parsed_option_bits;

// A long option: its name, no_argument / required_argument /
// optional_argument, and either the letter it stands for or a code from 128
// on for a long-only option, which takes the next free bit after the letters.
struct long_option {
    const char* name;
    std::uint8_t has_arg;
    std::uint8_t code;
};

using option_list = std::vector<const char*>;

namespace option_string_detail {

// Not constexpr: reaching it in a constant evaluation fails to compile.
[[noreturn]] void letter_not_in_option_string();
[[noreturn]] void more_options_than_bits();

consteval const char* first_letter(const char* option_string) {
    if (*option_string == '^')
        ++option_string;
    if (*option_string == '!')
        ++option_string;
    if (*option_string == '+' || *option_string == '-')
        ++option_string;
    return option_string;
}

// The letter after `s` and its argument markers.
consteval const char* next_letter(const char* s) {
    ++s;
    if (*s != ':')
        return s;
    ++s;
    if (*s == '*' || *s == '+' || *s == ':')
        ++s;
    return s;
}

consteval std::uint32_t bit_at(int position) {
    if (position >= OPTION_BITS)
        more_options_than_bits();
    return std::uint32_t{1} << position;
}

consteval int letter_position(const char* option_string, int code) {
    int position = 0;
    for (const char* s = first_letter(option_string); *s; s = next_letter(s), ++position) {
        if (static_cast<unsigned char>(*s) == code)
            return position;
    }
    return -1;
}

} // namespace option_string_detail

// The bit that `letter` owns in a parse with option_string; a letter that the
// string lacks does not compile:
//
//     constexpr const char* OPTIONS = "ab:c";
//     enum : std::uint32_t { OPT_ALL = option_bit(OPTIONS, 'a'), ... };
//
// (A pointer rather than an array, so that the linker may still merge the
// literal with an equal one.)
consteval std::uint32_t option_bit(const char* option_string, char letter) {
    using namespace option_string_detail;
    const int position = letter_position(option_string, static_cast<unsigned char>(letter));
    if (position < 0)
        letter_not_in_option_string();
    return bit_at(position);
}

// The bit of the long-only option at `index` among those of a long option
// table, for a table that the enum cannot see; option_bit with the table is
// the surer form.
consteval std::uint32_t long_only_option_bit(const char* option_string, int index) {
    using namespace option_string_detail;
    int letters = 0;
    for (const char* s = first_letter(option_string); *s; s = next_letter(s))
        ++letters;
    return bit_at(letters + index);
}

// The bit of the option with `code` in a parse with option_string and
// long_options: a letter's own, or for a long-only option the one it takes
// after the letters. A code that neither names does not compile:
//
//     enum : std::uint32_t { OPT_COLOR = option_bit(OPTIONS, LONG_OPTIONS, CODE_COLOR) };
template <std::size_t N>
consteval std::uint32_t option_bit(const char* option_string, const long_option (&long_options)[N],
                                   int code) {
    using namespace option_string_detail;
    const int position = letter_position(option_string, code);
    if (position >= 0)
        return bit_at(position);
    int long_only = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const int other = long_options[i].code;
        if (letter_position(option_string, other) >= 0)
            continue;
        bool seen = false;
        for (std::size_t j = 0; j < i; ++j)
            seen |= long_options[j].code == other;
        if (seen)
            continue;
        if (other == code)
            return long_only_option_bit(option_string, long_only);
        ++long_only;
    }
    letter_not_in_option_string();
}

// One destination of a parsed argument or counter.
class option_destination {
  public:
    enum kind : std::uint8_t { TEXT, LIST, INTEGER };

    option_destination() : kind_(TEXT), text_(nullptr) {}
    option_destination(const char** text) : kind_(TEXT), text_(text) {}
    option_destination(char** text) : kind_(TEXT), text_(const_cast<const char**>(text)) {}
    option_destination(option_list* list) : kind_(LIST), list_(list) {}
    option_destination(int* integer) : kind_(INTEGER), integer_(integer) {}

    kind type() const { return kind_; }
    const char** text() const { return text_; }
    option_list* list() const { return list_; }
    int* integer() const { return integer_; }

  private:
    kind kind_;
    union {
        const char** text_;
        option_list* list_;
        int* integer_;
    };
};

std::uint32_t parse_options_core(char** argv, const char* option_string,
                                 std::span<const long_option> long_options,
                                 std::span<const option_destination> destinations);

template <typename... Destinations>
std::uint32_t parse_options(char** argv, const char* option_string, Destinations*... destinations) {
    const option_destination table[sizeof...(destinations) + 1] = {
        option_destination(destinations)..., option_destination()};
    return parse_options_core(argv, option_string, {}, std::span(table, sizeof...(destinations)));
}

template <typename... Destinations>
std::uint32_t parse_options_long(char** argv, const char* option_string,
                                 std::span<const long_option> long_options,
                                 Destinations*... destinations) {
    const option_destination table[sizeof...(destinations) + 1] = {
        option_destination(destinations)..., option_destination()};
    return parse_options_core(argv, option_string, long_options,
                              std::span(table, sizeof...(destinations)));
}

// Puts "-" in front of every argument after argv[0] that lacks one.
void add_dash_to_bare_args(char** argv);
