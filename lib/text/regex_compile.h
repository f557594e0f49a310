// Compiling POSIX regular expressions with a readable failure.
#pragma once

#include <optional>
#include <regex.h>
#include <string>

// regcomp; none on success, else the error text.
std::optional<std::string> compile_regex_error_text(regex_t& compiled, const char* pattern,
                                                    int flags);
// The same; a bad pattern is fatal "bad regex 'PATTERN': TEXT".
void compile_regex_or_die(regex_t& compiled, const char* pattern, int flags);
