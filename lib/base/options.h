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
// instead of printing the usage. Letter i owns bit 1 << i of the result.
//
// The destinations follow the string, type-checked: a `const char**` for each
// letter with an argument (a `std::vector<const char*>*` for a list, an
// `int*` for an integer), in the order of the letters; then one for each
// long-only option that takes an argument; then an `int*` for each counter, in
// the order of the rules text.
#pragma once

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
