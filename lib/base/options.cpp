// The option parser: the option string and its rules over getopt_long.

#include "lib/base/options.h"

#include <array>
#include <cstring>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/text/numbers.h"

constinit std::uint32_t parsed_option_bits = 0;

namespace {

constexpr int MAX_LONG_OPTIONS = 64;
constexpr char RULES_MARK = '^';
constexpr char RETURN_ON_ERROR_MARK = '!';

enum argument_kind : std::uint8_t { ARGUMENT_PLAIN, ARGUMENT_LIST, ARGUMENT_INTEGER };

struct option_entry {
    int code = 0;
    argument_kind kind = ARGUMENT_PLAIN;
    bool takes_argument = false;
    std::uint32_t on = 0;
    std::uint32_t off = 0;
    std::uint32_t incongruous = 0;
    std::uint32_t required = 0;
    const option_destination* destination = nullptr;
    int* counter = nullptr;
};

struct parser_state {
    std::array<option_entry, OPTION_BITS> entries;
    int entry_count = 0;
    std::span<const option_destination> destinations;
    std::size_t next_destination = 0;
    std::uint32_t initial_bits = 0;
    std::uint32_t at_least_one = 0;
    int min_operands = 0;
    int max_operands = -1;
};

const option_destination* take_destination(parser_state& state) {
    if (state.next_destination >= state.destinations.size())
        fatal_error("option string wants more destinations than given");
    return &state.destinations[state.next_destination++];
}

option_entry* find_entry(parser_state& state, int code) {
    for (int i = 0; i < state.entry_count; ++i) {
        if (state.entries[i].code == code)
            return &state.entries[i];
    }
    return nullptr;
}

option_entry* add_entry(parser_state& state, int code) {
    if (state.entry_count >= OPTION_BITS)
        return nullptr;
    option_entry& entry = state.entries[state.entry_count];
    entry.code = code;
    entry.on = std::uint32_t{1} << state.entry_count;
    ++state.entry_count;
    return &entry;
}

// Reads the letters into entries and writes the getopt string without the
// "*" and "+" markers into getopt_letters.
void read_letters(parser_state& state, const char* letters, char* getopt_letters) {
    if (*letters == '+' || *letters == '-')
        *getopt_letters++ = *letters++;
    while (*letters) {
        const char letter = *letters++;
        *getopt_letters++ = letter;
        option_entry* entry = add_entry(state, static_cast<unsigned char>(letter));
        if (*letters != ':')
            continue;
        *getopt_letters++ = *letters++;
        if (entry) {
            entry->takes_argument = true;
            entry->destination = take_destination(state);
        }
        if (*letters == '*' || *letters == '+') {
            if (entry)
                entry->kind = *letters == '*' ? ARGUMENT_LIST : ARGUMENT_INTEGER;
            ++letters;
        } else if (*letters == ':') {
            *getopt_letters++ = *letters++;
        }
    }
    *getopt_letters = '\0';
}

// Adds the long-only options and fills the getopt_long table.
void read_long_options(parser_state& state, std::span<const long_option> long_options,
                       std::array<option, MAX_LONG_OPTIONS + 1>& table) {
    if (long_options.size() > MAX_LONG_OPTIONS)
        fatal_error("too many long options");
    std::size_t n = 0;
    for (const long_option& spec : long_options) {
        table[n++] = option{spec.name, spec.has_arg, nullptr, spec.code};
        if (find_entry(state, spec.code))
            continue;
        option_entry* entry = add_entry(state, spec.code);
        if (entry && spec.has_arg != no_argument) {
            entry->takes_argument = true;
            entry->destination = take_destination(state);
        }
    }
    table[n] = option{nullptr, 0, nullptr, 0};
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool ends_group(char c) {
    return c == '\0' || c == ':';
}

// The letters after the group's first option: implied, switched off,
// incongruous or required.
const char* read_option_lists(parser_state& state, option_entry& owner, const char* s) {
    enum { IMPLIED, SWITCHED_OFF, INCONGRUOUS, REQUIRED } target = IMPLIED;
    for (; !ends_group(*s); ++s) {
        if (*s == '-') {
            target = target == SWITCHED_OFF ? INCONGRUOUS : SWITCHED_OFF;
            continue;
        }
        if (*s == '?') {
            target = REQUIRED;
            continue;
        }
        const option_entry* other = find_entry(state, static_cast<unsigned char>(*s));
        if (!other)
            continue;
        switch (target) {
        case IMPLIED: owner.on |= other->on; break;
        case SWITCHED_OFF: owner.off |= other->on; break;
        case INCONGRUOUS: owner.incongruous |= other->on; break;
        case REQUIRED: owner.required |= other->on; break;
        }
    }
    return s;
}

const char* read_rule_group(parser_state& state, const char* s) {
    const char c = *s;
    if (c == '?' || c == '-') {
        if (is_digit(s[1])) {
            (c == '?' ? state.max_operands : state.min_operands) = s[1] - '0';
            return s + 2;
        }
        return s + 1;
    }
    if (c == '=') {
        if (s[1] == '\0')
            return s + 1;
        state.min_operands = state.max_operands = s[1] - '0';
        return s + 2;
    }
    option_entry* entry = find_entry(state, static_cast<unsigned char>(c));
    if (!entry)
        fatal_error("NO OPT %c!", c);
    if (s[1] == ':' && s[2] == ':') {
        entry->kind = ARGUMENT_LIST;
        return s + 3;
    }
    if (ends_group(s[1])) {
        state.at_least_one |= entry->on;
        return s + 1;
    }
    if (s[1] == '+' && ends_group(s[2])) {
        entry->kind = ARGUMENT_INTEGER;
        return s + 2;
    }
    if (s[1] == '-' && ends_group(s[2])) {
        state.initial_bits |= entry->on;
        entry->incongruous |= entry->on;
        return s + 2;
    }
    ++s;
    if (*s == c) {
        const option_destination* counter = take_destination(state);
        if (counter->type() != option_destination::INTEGER)
            fatal_error("option counter for %c is not an int", c);
        entry->counter = counter->integer();
        ++s;
    }
    return read_option_lists(state, *entry, s);
}

void read_rules(parser_state& state, const char* rules) {
    while (*rules) {
        if (*rules == ':')
            ++rules;
        else
            rules = read_rule_group(state, rules);
    }
}

// A destination whose type does not fit its option is a fault of the command.
void check_destination_types(const parser_state& state) {
    for (int i = 0; i < state.entry_count; ++i) {
        const option_entry& entry = state.entries[i];
        if (!entry.destination)
            continue;
        const auto wanted = entry.kind == ARGUMENT_LIST      ? option_destination::LIST
                            : entry.kind == ARGUMENT_INTEGER ? option_destination::INTEGER
                                                             : option_destination::TEXT;
        if (entry.destination->type() != wanted)
            fatal_error("option destination %d has the wrong type", i);
    }
    if (state.next_destination != state.destinations.size())
        fatal_error("option string wants fewer destinations than given");
}

void store_argument(const option_entry& entry, const char* argument) {
    const option_destination* destination = entry.destination;
    if (!destination)
        return;
    switch (entry.kind) {
    case ARGUMENT_LIST: destination->list()->push_back(argument); break;
    case ARGUMENT_INTEGER:
        *destination->integer() = text_to_nonnegative_int_or_die(argument);
        break;
    case ARGUMENT_PLAIN:
        if (destination->text())
            *destination->text() = argument;
        break;
    }
}

std::uint32_t apply_masks(std::uint32_t bits, const option_entry& entry) {
    const std::uint32_t both = entry.on & entry.off;
    return ((bits & ~(entry.off & ~entry.on)) | (entry.on & ~entry.off)) ^ both;
}

bool end_checks_pass(const parser_state& state, std::uint32_t bits, int operands) {
    for (int i = 0; i < state.entry_count; ++i) {
        const option_entry& entry = state.entries[i];
        if (entry.required && (entry.on & bits) && !(entry.required & bits))
            return false;
    }
    if (state.at_least_one && !(state.at_least_one & bits))
        return false;
    if (operands < state.min_operands)
        return false;
    return state.max_operands < 0 || operands <= state.max_operands;
}

} // namespace

std::uint32_t parse_options_core(char** argv, const char* option_string,
                                 std::span<const long_option> long_options,
                                 std::span<const option_destination> destinations) {
    parser_state state;
    state.destinations = destinations;

    const char* rules = nullptr;
    if (*option_string == RULES_MARK) {
        ++option_string;
        rules = option_string + std::strlen(option_string) + 1;
    }
    const bool return_on_error = *option_string == RETURN_ON_ERROR_MARK;
    if (return_on_error)
        ++option_string;

    char getopt_letters[2 * OPTION_BITS * 3 + 2];
    if (std::strlen(option_string) >= sizeof getopt_letters)
        fatal_error("option string too long");
    read_letters(state, option_string, getopt_letters);
    std::array<option, MAX_LONG_OPTIONS + 1> long_table;
    read_long_options(state, long_options, long_table);
    if (rules)
        read_rules(state, rules);
    check_destination_types(state);

    int argc = 0;
    while (argv[argc])
        ++argc;
    optind = 0;

    std::uint32_t bits = state.initial_bits;
    bool failed = false;
    for (;;) {
        const int code = getopt_long(argc, argv, getopt_letters, long_table.data(), nullptr);
        if (code == -1)
            break;
        const option_entry* entry = code == '?' ? nullptr : find_entry(state, code);
        if (!entry || (entry->incongruous & bits)) {
            failed = true;
            break;
        }
        if (entry->counter)
            ++*entry->counter;
        if (optarg)
            store_argument(*entry, optarg);
        bits = apply_masks(bits, *entry);
    }

    if (failed || !end_checks_pass(state, bits, argc - optind)) {
        if (return_on_error)
            return OPTIONS_FAILED;
        show_usage_and_exit();
    }
    parsed_option_bits = bits;
    return bits;
}

void add_dash_to_bare_args(char** argv) {
    for (char** arg = argv + 1; *arg; ++arg) {
        if (**arg != '-')
            *arg = strdup_or_die(format_alloc_or_die("-%s", *arg).c_str());
    }
}
