// The reader of line-oriented configuration files.
//
// Each read takes the next logical line (a backslash before the newline
// joins the next physical line), skips empty and comment lines, splits the
// line into tokens under a flag word and checks the token count. The tokens
// point into the tokenizer's line buffer, which is overwritten by the next
// read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lib/io/unique_fd.h"

// The flag word: the most tokens in bits 0-7, the fewest in bits 8-15, and
// these modes.
enum : std::uint32_t {
    CONFIG_MAX_TOKENS_MASK = 0xff,
    CONFIG_MIN_TOKENS_SHIFT = 8,
    CONFIG_MIN_TOKENS_MASK = 0xff00,
    // A run of separators after a token is skipped; without it two adjacent
    // separators give an empty token.
    CONFIG_COLLAPSE_DELIMITERS = 0x10000,
    // Separators at the start of the line are skipped, and a rest-of-line
    // last token loses its trailing separators.
    CONFIG_TRIM_LINE = 0x20000,
    // The last token is the whole rest of the line; without it the rest
    // after the last token is ignored.
    CONFIG_REST_IN_LAST_TOKEN = 0x40000,
    // A line with too few tokens ends the applet after the message.
    CONFIG_FEWER_TOKENS_FATAL = 0x100000,
    // A copy of the line from its first token on is kept in kept_line.
    CONFIG_KEEP_LINE_COPY = 0x200000,
    // The comment character ends the line wherever it stands.
    CONFIG_COMMENT_ANYWHERE = 0x400000,
    // The delimiter text begins with a second comment character.
    CONFIG_EXTRA_COMMENT_CHAR = 0x800000,
    // A line whose first non-blank character is a comment character is a
    // comment line.
    CONFIG_INDENTED_COMMENTS = 0x1000000,
    // What most files want: collapse, trim, rest in the last token, comments
    // anywhere.
    CONFIG_NORMAL = CONFIG_COLLAPSE_DELIMITERS | CONFIG_TRIM_LINE | CONFIG_REST_IN_LAST_TOKEN |
                    CONFIG_COMMENT_ANYWHERE,
};

// The token counts of a flag word.
constexpr std::uint32_t config_token_counts(std::uint32_t fewest, std::uint32_t most) {
    return fewest << CONFIG_MIN_TOKENS_SHIFT | most;
}

struct config_tokenizer {
    unique_stream input;
    // The line of the last read made with CONFIG_KEEP_LINE_COPY.
    std::optional<std::string> kept_line;
    std::string line;
    std::string continuation;
    // Physical lines read so far, continuation lines included.
    int line_number = 0;
};

// Opens path ("-" is standard input) with open_input_stream_or_warn; null
// after the report.
std::unique_ptr<config_tokenizer> config_tokenizer_open(const char* path);
// The same with the caller's opening routine; null when it gives no stream.
std::unique_ptr<config_tokenizer> config_tokenizer_open_with(const char* path,
                                                             unique_stream (*open)(const char*));

// Splits the next accepted line into tokens (the first `most` entries are
// cleared first; the array must have room for them) and returns their
// number, or 0 at the end of input and for a null tokenizer. The delimiter
// text's first character is the comment character (NUL for none), the rest
// are separators; with CONFIG_EXTRA_COMMENT_CHAR a second comment character
// comes first. A line with too few tokens is reported as "bad line %u: %d
// tokens found, %d needed" and skipped, or fatal on request.
int config_tokenizer_read(config_tokenizer* tokenizer, std::span<char*> tokens, std::uint32_t flags,
                          const char* delimiters);
