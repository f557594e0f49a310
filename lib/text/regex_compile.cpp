// Compiling POSIX regular expressions with a readable failure.

#include "lib/text/regex_compile.h"

#include "lib/base/messages.h"

// Turns a regcomp failure into readable text, which compile_regex_or_die passes on to fatal_error.
std::optional<std::string> compile_regex_error_text(regex_t& compiled, const char* pattern,
                                                    int flags) {
    const int error = regcomp(&compiled, pattern, flags);
    if (error == 0)
        return std::nullopt;
    // With size 0, regerror only reports the room needed, NUL included; the second call fills it
    // and pop_back drops that NUL.
    std::string text(regerror(error, &compiled, nullptr, 0), '\0');
    regerror(error, &compiled, text.data(), text.size());
    text.pop_back();
    return text;
}

void compile_regex_or_die(regex_t& compiled, const char* pattern, int flags) {
    if (auto error = compile_regex_error_text(compiled, pattern, flags))
        fatal_error("bad regex '%s': %s", pattern, error->c_str());
}
