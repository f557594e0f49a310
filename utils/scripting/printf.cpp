// printf: format the arguments under the control of a format text.
//
// The shells call printf_entry in their own process for their builtin: it
// returns its status and does not change the caller's arguments. Its output
// goes to stdio's buffer, which the caller flushes; a write that failed on the
// way fails the status, and the stream's error flag is left for the caller.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/text/encodings.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("printf", printf_entry, usr_bin, drop,
                "FORMAT [ARG]...\n"
                "\n"
                "Format and print ARG(s) according to FORMAT (a-la C printf)");

namespace {

constexpr int PRINTF_USAGE_STATUS = 2;

constexpr std::string_view FLAG_CHARACTERS = "-+ #";
constexpr std::string_view LENGTH_LETTERS = "hzlL";
constexpr std::string_view CONVERSIONS = "diouxXfeEgGcs";
constexpr std::string_view INTEGER_CONVERSIONS = "diouxX";

// The arguments still to be consumed, and what a run of the format met.
struct printf_state {
    char** argument;
    bool conversion_failed = false;
    bool output_failed = false;
    int output_errno = 0; // of the first failed write
};

void note_output_failure(printf_state& state) {
    if (!state.output_failed)
        state.output_errno = errno;
    state.output_failed = true;
}

// One conversion: its text for the C library's printf (with "ll" for the
// integer conversions), its letter and what its stars took.
struct directive {
    std::string spec;
    char conversion;
    bool width_star = false;
    bool precision_star = false;
    int width = 0;
    int precision = 0;
};

// Why a run of the format ended.
enum class run_end { FORMAT_DONE, STOP_OUTPUT, INVALID_DIRECTIVE };

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_octal_digit(char c) {
    return c >= '0' && c <= '7';
}

bool contains(std::string_view set, char c) {
    return c != '\0' && set.find(c) != std::string_view::npos;
}

const char* next_argument_or_null(printf_state& state) {
    return *state.argument ? *state.argument++ : nullptr;
}

bool printf_signed_converter(const char* text, std::int64_t& value) {
    if (*text == '+')
        ++text;
    value = text_to_i64_checked(text, nullptr, 0);
    return errno == 0;
}

// Negative numbers print as their 64-bit two's complement.
bool printf_unsigned_converter(const char* text, std::uint64_t& value) {
    if (*text == '+')
        ++text;
    value = text_to_u64_checked(text, nullptr, 0);
    if (errno == 0)
        return true;
    value = static_cast<std::uint64_t>(text_to_i64_checked(text, nullptr, 0));
    return errno == 0;
}

// A text without any number, and one with something after it, fail; an
// overflow keeps the infinity that strtod gives, and fails too.
bool printf_double_converter(const char* text, double& value) {
    char* end;
    value = std::strtod(text, &end);
    if (end == text || *end) {
        value = 0;
        return false;
    }
    return errno == 0;
}

// A leading quote stands for the code of the byte after it; otherwise the
// converter reads the text. A failure is reported and gives false.
template <typename Value>
bool printf_convert_argument(const char* text, Value& value,
                             bool (*converter)(const char*, Value&)) {
    if (*text == '"' || *text == '\'') {
        value = static_cast<unsigned char>(text[1]);
        return true;
    }
    errno = 0;
    if (converter(text, value))
        return true;
    report_error("invalid number '%s'", text);
    return false;
}

// The value of a "*": the next argument as a decimal int, 0 when none is
// left or it is no number (which is reported).
int printf_star_argument(printf_state& state) {
    const char* text = next_argument_or_null(state);
    if (!text)
        return 0;
    const std::int32_t value = text_to_i32_checked(text, nullptr, 10);
    if (errno == 0)
        return value;
    report_error("invalid number '%s'", text);
    state.conversion_failed = true;
    return 0;
}

template <typename Value>
int print_value(const directive& d, Value value) {
    const char* spec = d.spec.c_str();
    if (d.width_star && d.precision_star)
        return std::printf(spec, d.width, d.precision, value);
    if (d.width_star)
        return std::printf(spec, d.width, value);
    if (d.precision_star)
        return std::printf(spec, d.precision, value);
    return std::printf(spec, value);
}

// Prints one conversion of the argument text; false when the argument was
// no valid number (0 is printed then).
bool printf_print_directive(const directive& d, const char* text, int& printed) {
    bool converted = true;
    switch (d.conversion) {
    case 'c':
        printed = print_value(d, static_cast<int>(static_cast<unsigned char>(text[0])));
        break;
    case 's': printed = print_value(d, text); break;
    case 'd':
    case 'i': {
        text += std::strspn(text, " \t");
        std::int64_t value = 0;
        converted = printf_convert_argument(text, value, printf_signed_converter);
        printed = print_value(d, static_cast<long long>(converted ? value : 0));
        break;
    }
    case 'o':
    case 'u':
    case 'x':
    case 'X': {
        text += std::strspn(text, " \t");
        std::uint64_t value = 0;
        converted = printf_convert_argument(text, value, printf_unsigned_converter);
        printed = print_value(d, static_cast<unsigned long long>(converted ? value : 0));
        break;
    }
    default: {
        double value = 0;
        converted = printf_convert_argument(text, value, printf_double_converter);
        printed = print_value(d, value);
        break;
    }
    }
    return converted;
}

// Reads a directive whose "%" is at text; cursor ends after its letter.
// False when it is invalid (the letter is missing or not a conversion).
bool read_directive(const char*& cursor, directive& d, printf_state& state) {
    const char* at = cursor + 1;
    d.spec = "%";
    if (contains(FLAG_CHARACTERS, *at))
        d.spec += *at++;
    if (*at == '*') {
        d.width_star = true;
        d.spec += *at++;
        d.width = printf_star_argument(state);
    } else {
        while (is_digit(*at))
            d.spec += *at++;
    }
    if (*at == '.') {
        d.spec += *at++;
        if (*at == '*') {
            d.precision_star = true;
            d.spec += *at++;
            d.precision = printf_star_argument(state);
        } else {
            while (is_digit(*at))
                d.spec += *at++;
        }
    }
    while (contains(LENGTH_LETTERS, *at))
        ++at;
    if (!contains(CONVERSIONS, *at))
        return false;
    d.conversion = *at++;
    if (contains(INTEGER_CONVERSIONS, d.conversion))
        d.spec += "ll";
    d.spec += d.conversion;
    cursor = at;
    return true;
}

void write_byte(printf_state& state, char c) {
    if (std::putchar(static_cast<unsigned char>(c)) == EOF)
        note_output_failure(state);
}

// Writes a %b argument with its escapes; false when "\c" stopped all output.
bool write_escaped_argument(printf_state& state, const char* text) {
    while (*text) {
        const char c = *text++;
        if (c != '\\') {
            write_byte(state, c);
            continue;
        }
        if (*text == 'c')
            return false;
        if (*text == '0' && is_octal_digit(text[1]))
            ++text;
        write_byte(state, static_cast<char>(decode_backslash_escape(text)));
    }
    return true;
}

run_end run_directive(printf_state& state, const char*& cursor) {
    directive d;
    const char* start = cursor;
    if (!read_directive(cursor, d, state)) {
        report_error("%s: invalid format", start);
        return run_end::INVALID_DIRECTIVE;
    }
    const char* text = next_argument_or_null(state);
    int printed = 0;
    if (!printf_print_directive(d, text ? text : "", printed))
        state.conversion_failed = true;
    if (printed < 0)
        note_output_failure(state);
    return run_end::FORMAT_DONE;
}

// One run of the format over the arguments from state.argument on.
run_end run_format(printf_state& state, const char* format) {
    for (const char* cursor = format; *cursor;) {
        const char c = *cursor;
        if (c == '\\') {
            ++cursor;
            if (*cursor == 'c')
                return run_end::STOP_OUTPUT;
            write_byte(state, static_cast<char>(decode_backslash_escape(cursor)));
        } else if (c != '%') {
            write_byte(state, c);
            ++cursor;
        } else if (cursor[1] == '%') {
            write_byte(state, '%');
            cursor += 2;
        } else if (cursor[1] == 'b') {
            cursor += 2;
            const char* text = next_argument_or_null(state);
            if (text && !write_escaped_argument(state, text))
                return run_end::STOP_OUTPUT;
        } else {
            const run_end end = run_directive(state, cursor);
            if (end != run_end::FORMAT_DONE)
                return end;
        }
    }
    return run_end::FORMAT_DONE;
}

} // namespace

int printf_entry(int, char** argv) {
    // The applet itself, not a shell's builtin, is named with a "p".
    const bool is_applet = current_applet_name[0] == 'p';
    const applet_name_scope name("printf");
    if (fcntl(STDOUT_FILENO, F_GETFL) < 0)
        return EXIT_FAILURE;

    char** arg = argv + 1;
    if (*arg && std::strcmp(*arg, "--") == 0)
        ++arg;
    const char* format = *arg;
    if (!format) {
        if (is_applet)
            show_usage_and_exit();
        report_error_text("usage: printf FORMAT [ARGUMENT...]");
        return PRINTF_USAGE_STATUS;
    }

    printf_state state{arg + 1};
    run_end end;
    for (;;) {
        char** pass_start = state.argument;
        end = run_format(state, format);
        if (end != run_end::FORMAT_DONE || !*state.argument || state.argument == pass_start)
            break;
    }
    // A shell calls this in its own process: what stays in the buffer would
    // fail later, unreported, and the error flag would fail its next command.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || state.output_failed) {
        if (errno == 0)
            errno = state.output_errno;
        report_errno_text("standard output");
        state.output_failed = true;
    }
    std::clearerr(stdout);
    const bool failed =
        end == run_end::INVALID_DIRECTIVE || state.conversion_failed || state.output_failed;
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
