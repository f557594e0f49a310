// The reader of line-oriented configuration files.

#include "lib/text/config_tokenizer.h"

#include <cstring>

#include "lib/base/messages.h"
#include "lib/io/io.h"

namespace {

// What one read takes from its delimiter text and flag word.
struct split_rules {
    // NUL means that there is no such character; is_comment and the splitting code test for that
    // before comparing.
    char comment = '\0';
    char extra_comment = '\0';
    // Points into the caller's delimiter text, which has to outlive the read.
    const char* separators = "";
    std::uint32_t flags = 0;
    std::size_t most = 0;
    int fewest = 0;
};

// With "# \t" the comment character is '#' and the separators are space and tab. With the
// extra-comment flag, ";#=" gives ';' as the extra one, '#' as the main one and '=' as separator.
// A count word of 0x0204 means at most 4 tokens and at least 2.
split_rules rules_of(std::uint32_t flags, const char* delimiters, std::size_t room) {
    split_rules rules;
    rules.flags = flags;
    if ((flags & CONFIG_EXTRA_COMMENT_CHAR) && delimiters[0]) {
        rules.extra_comment = *delimiters++;
    }
    rules.comment = delimiters[0];
    // Steps over the comment character even when it is NUL, so the text must hold that NUL
    // explicitly and a second terminator after the separators.
    rules.separators = delimiters + 1;
    rules.most = flags & CONFIG_MAX_TOKENS_MASK;
    // Keeps the clearing loop and split_line inside the caller's array.
    if (rules.most > room)
        rules.most = room;
    rules.fewest = static_cast<int>((flags & CONFIG_MIN_TOKENS_MASK) >> CONFIG_MIN_TOKENS_SHIFT);
    return rules;
}

bool has(const split_rules& rules, std::uint32_t flag) {
    return (rules.flags & flag) != 0;
}

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The test of c keeps the end of the line from matching a comment character that is unset, and so
// NUL.
bool is_comment(const split_rules& rules, char c) {
    return c && (c == rules.comment || c == rules.extra_comment);
}

// One physical line into out, its newline removed; false at the end of
// input (or a read error) before any byte.
bool read_physical_line(std::FILE* stream, std::string& out) {
    out.clear();
    int c;
    // The unlocked form takes no stream lock, so a tokenizer must not be read from two threads at
    // once.
    while ((c = getc_unlocked(stream)) != EOF) {
        if (c == '\n')
            return true;
        out.push_back(static_cast<char>(c));
    }
    // A last line without a newline still counts as a line.
    return !out.empty();
}

// The next logical line into the tokenizer's line buffer.
bool read_logical_line(config_tokenizer& tokenizer) {
    if (!read_physical_line(tokenizer.input.get(), tokenizer.line))
        return false;
    ++tokenizer.line_number;
    // The joined text is tested again, so a chain of continuation lines is followed to its end. A
    // backslash on the last line of the input is dropped and the line is used as it is.
    while (!tokenizer.line.empty() && tokenizer.line.back() == '\\') {
        tokenizer.line.pop_back();
        if (!read_physical_line(tokenizer.input.get(), tokenizer.continuation))
            break;
        ++tokenizer.line_number;
        tokenizer.line += tokenizer.continuation;
    }
    return true;
}

// Moves a local pointer, so indentation that was skipped here is still in the line that gets
// split.
bool is_comment_line(const split_rules& rules, const char* at) {
    if (has(rules, CONFIG_INDENTED_COMMENTS)) {
        while (is_blank(*at))
            ++at;
    }
    return is_comment(rules, *at);
}

// Where a token that begins at `at` stops.
char* token_stop(const split_rules& rules, char* at, bool rest_of_line) {
    // The main comment character alone can end a token; the extra one matters just for whole
    // comment lines.
    const bool comment_ends = has(rules, CONFIG_COMMENT_ANYWHERE) && rules.comment;
    if (rest_of_line) {
        char* stop = comment_ends ? std::strchr(at, rules.comment) : nullptr;
        return stop ? stop : at + std::strlen(at);
    }
    for (; *at; ++at) {
        if (std::strchr(rules.separators, *at) || (comment_ends && *at == rules.comment))
            break;
    }
    return at;
}

// Splits the line from `at` on and returns the number of tokens.
int split_line(const split_rules& rules, char* at, std::span<char*> tokens) {
    std::size_t count = 0;
    // A comment character where a token would begin ends the line, with or without
    // CONFIG_COMMENT_ANYWHERE. A separator at the end of the line adds no empty token, because at
    // then stands on the NUL.
    while (*at && !(rules.comment && *at == rules.comment) && count < rules.most) {
        tokens[count++] = at;
        const bool rest_of_line = count == rules.most && has(rules, CONFIG_REST_IN_LAST_TOKEN);
        char* stop = token_stop(rules, at, rest_of_line);
        if (rest_of_line) {
            char* cut = stop;
            if (has(rules, CONFIG_TRIM_LINE)) {
                while (cut > at && std::strchr(rules.separators, cut[-1]))
                    --cut;
            }
            *cut = '\0';
            break;
        }
        if (*stop == '\0')
            break;
        // Has to be checked before the NUL overwrites the character that ended the token.
        const bool at_comment = has(rules, CONFIG_COMMENT_ANYWHERE) && *stop == rules.comment;
        *stop = '\0';
        if (at_comment)
            break;
        at = stop + 1;
        if (has(rules, CONFIG_COLLAPSE_DELIMITERS))
            at += std::strspn(at, rules.separators);
    }
    return static_cast<int>(count);
}

} // namespace

std::unique_ptr<config_tokenizer> config_tokenizer_open_with(const char* path,
                                                             unique_stream (*open)(const char*)) {
    unique_stream input = open(path);
    if (!input)
        return nullptr;
    auto tokenizer = std::make_unique<config_tokenizer>();
    tokenizer->input = std::move(input);
    return tokenizer;
}

std::unique_ptr<config_tokenizer> config_tokenizer_open(const char* path) {
    return config_tokenizer_open_with(path, open_input_stream_or_warn);
}

int config_tokenizer_read(config_tokenizer* tokenizer, std::span<char*> tokens, std::uint32_t flags,
                          const char* delimiters) {
    if (!tokenizer)
        return 0;
    const split_rules rules = rules_of(flags, delimiters, tokens.size());
    for (;;) {
        // Repeated for each line, so pointers from a rejected line do not survive, and at the end
        // of input the entries are null.
        for (std::size_t i = 0; i < rules.most; ++i)
            tokens[i] = nullptr;
        if (!read_logical_line(*tokenizer))
            return 0;
        char* at = tokenizer->line.data();
        if (has(rules, CONFIG_TRIM_LINE))
            at += std::strspn(at, rules.separators);
        if (*at == '\0' || is_comment_line(rules, at))
            continue;
        // Copied before split_line, which writes NULs into the buffer.
        if (has(rules, CONFIG_KEEP_LINE_COPY))
            tokenizer->kept_line = std::string(at);
        const int count = split_line(rules, at, tokens);
        if (count >= rules.fewest)
            return count;
        // For a joined line the number is that of its last physical line.
        report_error("bad line %u: %d tokens found, %d needed",
                     static_cast<unsigned>(tokenizer->line_number), count, rules.fewest);
        if (has(rules, CONFIG_FEWER_TOKENS_FATAL))
            fatal_exit();
    }
}
