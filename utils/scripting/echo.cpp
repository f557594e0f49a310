// echo: print the arguments, separated by blanks, ending in a newline.
//
// The shells call echo_entry in their own process for their builtin, so it
// keeps no state, never exits and writes its whole text in one go straight
// to descriptor 1, past stdio's buffer.

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/text/encodings.h"

KORVANE_COMMAND("echo", echo_entry, bin, drop,
                "[-neE] [ARG]...\n"
                "\n"
                "Print the specified ARGs to stdout\n"
                "\n"
                "\t-n\tNo trailing newline\n"
                "\t-e\tInterpret backslash escapes (\\t=tab etc)\n"
                "\t-E\tDon't interpret backslash escapes (default)");

namespace {

struct echo_options {
    bool newline = true;
    bool escapes = false;
};

// Whether the argument is "-" followed only by the letters n, e and E (at
// least one of them).
bool is_option_word(const char* arg) {
    if (arg[0] != '-' || arg[1] == '\0')
        return false;
    for (const char* c = arg + 1; *c; ++c) {
        if (*c != 'n' && *c != 'e' && *c != 'E')
            return false;
    }
    return true;
}

// Moves argv past the option words and returns what they asked for. -E does
// not undo an earlier -e.
echo_options read_options(char**& arg) {
    echo_options options;
    for (; *arg && is_option_word(*arg); ++arg) {
        for (const char* c = *arg + 1; *c; ++c) {
            if (*c == 'n')
                options.newline = false;
            else if (*c == 'e')
                options.escapes = true;
        }
    }
    return options;
}

bool is_octal_digit(char c) {
    return c >= '0' && c <= '7';
}

// Appends text with its escapes decoded; false when "\c" asked to stop all
// output there.
bool append_decoded(std::string& out, const char* text) {
    while (*text) {
        const char c = *text++;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (*text == 'c')
            return false;
        // "\0NNN": the 0 only introduces up to three octal digits.
        if (*text == '0' && is_octal_digit(text[1]))
            ++text;
        out += static_cast<char>(decode_backslash_escape(text));
    }
    return true;
}

} // namespace

int echo_entry(int, char** argv) {
    const applet_name_scope name("echo");
    char** arg = argv + 1;
    echo_options options = read_options(arg);

    std::string out;
    for (char** first = arg; *arg; ++arg) {
        if (arg != first)
            out += ' ';
        if (!options.escapes) {
            out += *arg;
        } else if (!append_decoded(out, *arg)) {
            options.newline = false;
            break;
        }
    }
    if (options.newline)
        out += '\n';

    errno = 0;
    const ssize_t written = write_all(STDOUT_FILENO, out.data(), out.size());
    if (written == static_cast<ssize_t>(out.size()))
        return EXIT_SUCCESS;
    if (errno)
        report_errno_text("write error");
    else
        report_error_text("write error");
    return EXIT_FAILURE;
}
