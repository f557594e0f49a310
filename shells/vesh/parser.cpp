// The second shell's lexer and recursive-descent parser.

#include "shells/vesh/parser.h"

#include <cstring>

#include "lib/base/messages.h"
#include "shells/vesh/input.h"
#include "shells/vesh/shell_state.h"

namespace {

enum class token_type : unsigned char {
    word,
    newline,
    semicolon,
    double_semicolon,
    ampersand,
    and_if,
    pipe,
    or_if,
    open_paren,
    close_paren,
    redirect,
    end,
};

// The type decides which member counts: word for a word, redirect for a redirection; the other
// types need neither.
struct token {
    token_type type = token_type::end;
    vesh_word word;
    vesh_redirect redirect;
};

// How the bytes of an embedded text (a here-document body, an arithmetic
// expression) are read: as inside double quotes, but '"' is an ordinary byte.
enum class embedded_mode : unsigned char { heredoc, arithmetic };

// The state of one parse. failed is set at the first error and never cleared, and the parsing
// loops test it to unwind. lookahead holds at most one token that has been read but not taken.
// pending_heredocs shares its bodies with the redirections in the tree, so filling a body later
// also fills it there.
struct parser {
    explicit parser(input_source& input) : source(input) {}
    input_source& source;
    bool failed = false;
    std::optional<token> lookahead;
    std::vector<std::shared_ptr<heredoc_body>> pending_heredocs;
};

// "{" and "}" are reserved too, but reserved_word tests for them separately.
constexpr const char* RESERVED_WORDS[] = {"!",     "if",    "then", "elif", "else", "fi",   "for",
                                          "while", "until", "in",   "do",   "done", "case", "esac"};

// Reports "syntax error" followed by format with detail in place of its %s.
void syntax_error(parser& p, const char* format, const char* detail) {
    // Only the first error is reported; callers further up may call this again while they unwind,
    // without a second message.
    if (p.failed)
        return;
    p.failed = true;
    const std::string_view pattern(format);
    // The format must contain "%s", as the text after it is found by skipping two bytes. The
    // format " at '%s'" with the detail "fi" gives "syntax error at 'fi'".
    const std::size_t at = pattern.find("%s");
    std::string message = "syntax error";
    message += pattern.substr(0, at);
    message += detail;
    message += pattern.substr(at + 2);
    report_error_text(message.c_str());
}

bool is_name_start(int c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_name_char(int c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_blank(int c) {
    return c == ' ' || c == '\t';
}
bool ends_word(int c) {
    return c < 0 || std::strchr(" \t\n;&|()<>", c) != nullptr;
}

// Adds to the last part when it is a literal with the same quoting, otherwise starts a new one:
// a"b"c becomes three parts, while abc stays one. Empty text still makes a part when there is none
// to join, which is how "" remains visible as an empty quoted piece.
void append_literal(vesh_word& word, std::string_view text, bool quoted) {
    if (!word.parts.empty() && word.parts.back().kind == word_part::LITERAL &&
        word.parts.back().quoted == quoted) {
        word.parts.back().text += text;
        return;
    }
    word_part part;
    part.quoted = quoted;
    part.text = text;
    word.parts.push_back(std::move(part));
}

void append_literal_char(vesh_word& word, char c, bool quoted) {
    append_literal(word, std::string_view(&c, 1), quoted);
}

// Takes a byte and records it in word.source, the spelling that command_text prints. Bytes that
// should not show there are taken with source_next instead.
int take(parser& p, vesh_word& word) {
    const int c = source_next(p.source);
    if (c >= 0)
        word.source += static_cast<char>(c);
    return c;
}

// Drops the backslash-newline pairs at the reading position, which join
// lines everywhere outside single quotes: also inside operators and names.
void skip_joined_lines(parser& p) {
    while (source_peek(p.source) == '\\') {
        source_next(p.source);
        if (source_peek(p.source) != '\n') {
            // The peek may have loaded a new buffer since the backslash was taken;
            // source_push_back copes with that by inserting it in front.
            source_push_back(p.source, '\\');
            return;
        }
        source_next(p.source);
    }
}

// The next byte after any joined lines, without taking it.
int peek_joined(parser& p) {
    skip_joined_lines(p);
    return source_peek(p.source);
}

// Words, expansions and lists contain one another: a word may hold $( ), which holds a list of
// commands made of words again. Hence these declarations ahead of the definitions.
void read_dollar(parser& p, vesh_word& word, bool quoted);
void read_backquote(parser& p, vesh_word& word, bool quoted);
bool parse_list(parser& p, vesh_list& list, bool top);
vesh_word parse_embedded_word(std::string_view text, embedded_mode mode, parser& outer);

// A backslash in an operand of ${ }: inside double quotes it keeps its
// meaning only before the bytes it quotes there.
void read_operand_escape(parser& p, vesh_word& outer, vesh_word& word, bool quoted) {
    const int n = take(p, outer);
    if (n == '\n')
        return;
    // The closing brace is in the set, so "${x:-a\}b}" has the operand a}b. Outside double quotes
    // a backslash quotes whatever byte follows it.
    if (n >= 0 && (!quoted || std::strchr("$`\"\\}", n))) {
        append_literal_char(word, static_cast<char>(n), true);
        return;
    }
    // The backslash stays as an ordinary byte. At the end of the input it stands alone, and
    // read_brace_operand then reports the missing brace.
    append_literal_char(word, '\\', quoted);
    if (n >= 0)
        append_literal_char(word, static_cast<char>(n), quoted);
}

// After the opening quote; false after reporting an unterminated quote.
bool read_operand_single_quotes(parser& p, vesh_word& outer, vesh_word& word) {
    std::string text;
    int n;
    while ((n = take(p, outer)) >= 0 && n != '\'')
        text += static_cast<char>(n);
    if (n < 0) {
        syntax_error(p, ": unterminated %s", "'");
        return false;
    }
    append_literal(word, text, true);
    return true;
}

// After the opening quote; false after reporting an unterminated quote.
bool read_operand_double_quotes(parser& p, vesh_word& outer, vesh_word& word) {
    // Keeps an empty quoted part for "", so the operand in ${x:-""} differs from the one in
    // ${x:-}.
    append_literal(word, "", true);
    int n;
    while ((n = source_peek(p.source)) >= 0 && n != '"') {
        take(p, outer);
        if (n == '$')
            read_dollar(p, word, true);
        else if (n == '`')
            read_backquote(p, word, true);
        else if (n == '\\') {
            const int e = take(p, outer);
            if (e >= 0 && std::strchr("$`\"\\", e))
                append_literal_char(word, static_cast<char>(e), true);
            else if (e >= 0 && e != '\n') {
                // Before other bytes the backslash is kept, so "\n" stays two bytes; a backslash
                // and a line break vanish together.
                append_literal_char(word, '\\', true);
                append_literal_char(word, static_cast<char>(e), true);
            }
        } else
            append_literal_char(word, static_cast<char>(n), true);
    }
    // The loop stops in front of the closing quote or at the end of the input; this takes the
    // quote or finds that there is none.
    if (take(p, outer) < 0) {
        syntax_error(p, ": unterminated %s", "\"");
        return false;
    }
    return true;
}

// Reads a word of an operator inside ${ }: up to an unquoted byte of stops or
// the closing brace, with nested expansions and quotes.
vesh_word read_brace_operand(parser& p, vesh_word& outer, const char* stops, bool quoted) {
    vesh_word word;
    word.has_quoting = true;
    for (;;) {
        const int c = source_peek(p.source);
        if (c < 0) {
            syntax_error(p, ": unterminated %s", "${name}");
            return word;
        }
        // The ending byte is only peeked at, so the caller can see whether a stop byte or the
        // brace ended the operand. Quoted text is consumed as a whole further down, which is why
        // ${x:-'}'} does not end at the first brace.
        if (c == '}' || std::strchr(stops, c))
            return word;
        take(p, outer);
        if (c == '\\') {
            // The escape, quote and expansion readers expect their opening byte to be taken
            // already, which is done just above.
            read_operand_escape(p, outer, word, quoted);
        } else if (c == '\'' && !quoted) {
            if (!read_operand_single_quotes(p, outer, word))
                return word;
        } else if (c == '"') {
            if (!read_operand_double_quotes(p, outer, word))
                return word;
        } else if (c == '$')
            read_dollar(p, word, quoted);
        else if (c == '`')
            read_backquote(p, word, quoted);
        else
            append_literal_char(word, static_cast<char>(c), quoted);
        // The expansion readers return nothing, so an error inside them is seen only through this
        // flag.
        if (p.failed)
            return word;
    }
}

// Drops backslash-newline pairs at the reading position; false when a
// backslash is followed by anything else (it has been taken).
bool join_lines(parser& p, vesh_word& word) {
    // Unlike skip_joined_lines, it records the pairs in the word's source and does not give back a
    // backslash that joins nothing. A false result therefore has to end in an error, as it does in
    // the callers.
    while (source_peek(p.source) == '\\') {
        take(p, word);
        if (source_peek(p.source) != '\n')
            return false;
        take(p, word);
    }
    return true;
}

// The name after "${", or "#" for a length; false after reporting the error.
bool read_parameter_name(parser& p, vesh_word& word, word_part& part) {
    if (!join_lines(p, word))
        return syntax_error(p, ": %s", "bad substitution"), false;
    int c = source_peek(p.source);
    if (c == '#') {
        take(p, word);
        c = source_peek(p.source);
        // ${#} and ${#:-word} are $#; otherwise '#' asks for a length.
        if (c == '}' || c == ':') {
            part.text = "#";
            return true;
        }
        // With this operator set, read_brace_parameter reads no further operator, so only the
        // closing brace may follow the name.
        part.op = parameter_op::length;
    }
    if (is_name_start(c)) {
        while (is_name_char(source_peek(p.source))) {
            part.text += static_cast<char>(take(p, word));
            if (!join_lines(p, word))
                return syntax_error(p, ": %s", "bad substitution"), false;
        }
    } else if (is_digit(c)) {
        // Takes all the digits, so ${10} is parameter 10, while read_dollar takes one digit and
        // reads $10 as $1 followed by a 0.
        while (is_digit(source_peek(p.source)))
            part.text += static_cast<char>(take(p, word));
    } else if (c >= 0 && std::strchr("!#$*-?@", c)) {
        part.text = static_cast<char>(take(p, word));
    } else {
        if (c < 0)
            return syntax_error(p, ": unterminated %s", "${name}"), false;
        return syntax_error(p, ": %s", "bad substitution"), false;
    }
    return true;
}

// ${name:offset} and ${name:offset:length}.
void read_substring_operands(parser& p, vesh_word& word, word_part& part) {
    part.op = parameter_op::substring;
    // The operands are read as if inside double quotes. The first one ends at ':' or the brace,
    // the second only at the brace: ${x:1:2} gives "1" and "2".
    part.operands.push_back(read_brace_operand(p, word, ":", true));
    if (source_peek(p.source) == ':') {
        take(p, word);
        part.operands.push_back(read_brace_operand(p, word, "", true));
        part.has_second_operand = true;
    }
}

// ${name/pattern/string}, with "//" for every match.
void read_replacement_operands(parser& p, vesh_word& word, word_part& part, bool quoted) {
    // The pattern is read as unquoted even when the whole expansion stands in double quotes, so
    // quotes inside it still mark what is literal. The replacement text follows the quoting of its
    // surroundings.
    part.operands.push_back(read_brace_operand(p, word, "/", false));
    if (source_peek(p.source) == '/') {
        take(p, word);
        part.has_second_operand = true;
    }
    // Runs without a second slash too: for ${x/a} the reading position is at the brace and an
    // empty word is added. There are two operands either way, and has_second_operand tells whether
    // a replacement was written.
    part.operands.push_back(read_brace_operand(p, word, "", quoted));
}

// The caller has made sure that c is one of - = + ?, so the last case stands for '?'.
constexpr parameter_op value_test_op(int c) {
    return c == '-'   ? parameter_op::use_default
           : c == '=' ? parameter_op::assign
           : c == '+' ? parameter_op::use_other
                      : parameter_op::error_unset;
}

// The operator `c` after the name and its operands; false after reporting the error.
bool read_parameter_operator(parser& p, vesh_word& word, word_part& part, int c, bool quoted) {
    take(p, word);
    const int n = source_peek(p.source);
    auto doubled = [&](parameter_op once, parameter_op twice) {
        if (n == c) {
            take(p, word);
            return twice;
        }
        return once;
    };
    switch (c) {
    case ':':
        // A colon followed by one of these four bytes belongs to a test of the value; any other
        // byte starts an offset. So ${x:-1} means the default 1, and ${x: -1}, with the blank, the
        // offset -1.
        if (n < 0 || !std::strchr("-=+?", n)) {
            read_substring_operands(p, word, part);
            return true;
        }
        part.colon = true;
        take(p, word);
        // From here ":-" goes the same way as "-"; only the colon flag keeps them apart.
        c = n;
        break;
    case '#':
        part.op = doubled(parameter_op::trim_prefix, parameter_op::trim_prefix_longest);
        // Patterns for trimming are read as unquoted whatever surrounds the expansion, as in
        // read_replacement_operands.
        part.operands.push_back(read_brace_operand(p, word, "", false));
        return true;
    case '%':
        part.op = doubled(parameter_op::trim_suffix, parameter_op::trim_suffix_longest);
        part.operands.push_back(read_brace_operand(p, word, "", false));
        return true;
    case '/':
        part.op = doubled(parameter_op::replace_first, parameter_op::replace_all);
        read_replacement_operands(p, word, part, quoted);
        return true;
    default:
        if (!std::strchr("-=+?", c))
            return syntax_error(p, ": %s", "bad substitution"), false;
        break;
    }
    part.op = value_test_op(c);
    part.operands.push_back(read_brace_operand(p, word, "", quoted));
    return true;
}

// Called with "${" taken. The part is added to the word only after the closing brace has been
// found, so an error leaves no half-read parameter behind.
void read_brace_parameter(parser& p, vesh_word& word, bool quoted) {
    word_part part;
    part.kind = word_part::PARAMETER;
    part.quoted = quoted;
    if (!read_parameter_name(p, word, part))
        return;
    if (!join_lines(p, word))
        return syntax_error(p, ": %s", "bad substitution");
    const int c = source_peek(p.source);
    if (c < 0)
        return syntax_error(p, ": unterminated %s", "${name}");
    // Only a plain name may be followed by an operator. For a length, as in ${#x:-y}, this is
    // skipped and the check for the brace below reports the error.
    if (part.op == parameter_op::plain && c != '}' &&
        !read_parameter_operator(p, word, part, c, quoted))
        return;
    if (p.failed)
        return;
    if (take(p, word) != '}')
        return syntax_error(p, ": unterminated %s", "${name}");
    word.parts.push_back(std::move(part));
}

// Collects the text up to the matching "))" and then parses it as an embedded word. depth counts
// open parentheses: in $((1+(2*3))) the first ')' brings it from 1 to 0 and is kept as text, and
// the next one, at depth 0 with another ')' behind it, ends the expression.
void read_arithmetic(parser& p, vesh_word& word, bool quoted) {
    std::string text;
    int depth = 0;
    for (;;) {
        const int c = take(p, word);
        if (c < 0)
            return syntax_error(p, ": unterminated %s", "$((");
        if (c == '\\' && source_peek(p.source) == '\n') {
            take(p, word); // a joined line
            continue;
        }
        if (c == '(')
            ++depth;
        else if (c == ')') {
            if (depth == 0 && source_peek(p.source) == ')') {
                take(p, word);
                break;
            }
            --depth;
        }
        text += static_cast<char>(c);
    }
    word_part part;
    part.kind = word_part::ARITHMETIC;
    part.quoted = quoted;
    // The text gets a parser of its own, so $ and backquotes in it are expanded as usual; an error
    // there sets failed in p.
    part.operands.push_back(parse_embedded_word(text, embedded_mode::arithmetic, p));
    word.parts.push_back(std::move(part));
}

// $( ... ): the list is parsed at once; the word's text shows it as "...".
void read_command_substitution(parser& p, vesh_word& word, bool quoted) {
    auto list = std::make_shared<vesh_list>();
    // Here-documents opened inside take their bodies from the first line
    // break inside; those the outer line opened wait for the line's end.
    auto outer_heredocs = std::move(p.pending_heredocs);
    p.pending_heredocs.clear();
    // Runs inside next_token, while the outer peek is still waiting for its token. The lookahead
    // is empty at this point, so the inner list can use the same parser and source.
    parse_list(p, *list, false);
    // Bodies are read in the order of their operators. In cat <<A $(cat <<B) the inner one is
    // still open at the ')', so it is queued behind A and both bodies follow the line.
    outer_heredocs.insert(outer_heredocs.end(), p.pending_heredocs.begin(),
                          p.pending_heredocs.end());
    p.pending_heredocs = std::move(outer_heredocs);
    if (p.failed)
        return;
    // parse_list leaves the token that stopped it in the lookahead; only ')' closes the
    // substitution.
    if (!p.lookahead || p.lookahead->type != token_type::close_paren) {
        const bool at_end = p.lookahead && p.lookahead->type == token_type::end;
        return syntax_error(p, ": unexpected %s", at_end ? "EOF" : "token in $(...)");
    }
    // The parenthesis must not stay in the lookahead, where it would pass for the token after the
    // word. The source now stands right behind it, so the rest of the word can be read on.
    p.lookahead.reset();
    word.source += "...)";
    word_part part;
    part.kind = word_part::COMMAND;
    part.quoted = quoted;
    part.commands = std::move(list);
    word.parts.push_back(std::move(part));
}

// Called with the '$' taken. Joined lines are dropped before each decision, so a '$' at the end of
// one line still belongs to the name on the next.
void read_dollar(parser& p, vesh_word& word, bool quoted) {
    const int c = peek_joined(p);
    if (c == '{') {
        take(p, word);
        return read_brace_parameter(p, word, quoted);
    }
    if (c == '(') {
        take(p, word);
        // "$((" is read as arithmetic without trying anything else; a subshell at the start of a
        // substitution needs a blank, as in $( (a) ).
        if (peek_joined(p) == '(') {
            take(p, word);
            return read_arithmetic(p, word, quoted);
        }
        return read_command_substitution(p, word, quoted);
    }
    word_part part;
    part.kind = word_part::PARAMETER;
    part.quoted = quoted;
    if (is_name_start(c)) {
        while (is_name_char(peek_joined(p)))
            part.text += static_cast<char>(take(p, word));
    } else if (c >= 0 && (is_digit(c) || std::strchr("!#$*-?@", c))) {
        // Exactly one byte: a digit or one of the special parameters.
        part.text = static_cast<char>(take(p, word));
    } else
        return append_literal_char(word, '$', quoted);
    word.parts.push_back(std::move(part));
}

// The text is first collected with one level of backslashes removed and then parsed on its own.
// For nesting, an inner \` becomes a plain backquote here and opens a substitution in the second
// parse.
void read_backquote(parser& p, vesh_word& word, bool quoted) {
    std::string text;
    for (;;) {
        int c = take(p, word);
        if (c < 0)
            return syntax_error(p, ": unterminated %s", "`");
        if (c == '`')
            break;
        if (c == '\\') {
            const int n = source_peek(p.source);
            // Before other bytes the backslash stays in the text, for the second parse to
            // interpret. Inside double quotes \" also loses its backslash at this level.
            if (n == '$' || n == '`' || n == '\\' || (quoted && n == '"'))
                c = take(p, word);
        }
        text += static_cast<char>(c);
    }
    // parse_text works on a separate source, so here-documents opened inside the backquotes must
    // also end inside them.
    auto list = parse_text(text);
    if (!list) {
        // The error has been reported by the inner parser; setting the flag directly avoids a
        // second message.
        p.failed = true;
        return;
    }
    word_part part;
    part.kind = word_part::COMMAND;
    part.quoted = quoted;
    part.commands = std::make_shared<vesh_list>(std::move(*list));
    word.parts.push_back(std::move(part));
}

void read_double_quoted(parser& p, vesh_word& word) {
    // Ensures a part even for "". Without it next_token would take the word for one made only of
    // joined lines and drop it.
    append_literal(word, "", true);
    for (;;) {
        const int c = take(p, word);
        if (c < 0)
            return syntax_error(p, ": unterminated %s", "\"");
        if (c == '"')
            return;
        if (c == '$')
            read_dollar(p, word, true);
        else if (c == '`')
            read_backquote(p, word, true);
        else if (c == '\\') {
            const int n = take(p, word);
            if (n == '\n')
                continue;
            // Only these bytes lose their backslash inside double quotes; before any other byte it
            // is kept, so "\a" stays two bytes.
            if (n >= 0 && std::strchr("$`\"\\", n))
                append_literal_char(word, static_cast<char>(n), true);
            else {
                append_literal_char(word, '\\', true);
                if (n >= 0)
                    append_literal_char(word, static_cast<char>(n), true);
            }
        } else
            append_literal_char(word, static_cast<char>(c), true);
        if (p.failed)
            return;
    }
}

// Reads the rest of a word whose first byte has not been taken yet.
vesh_word read_word(parser& p) {
    vesh_word word;
    // The end is checked between pieces only. Blanks and operators inside quotes or expansions are
    // consumed by the readers below, so a" "b is one word.
    while (!ends_word(source_peek(p.source)) && !p.failed) {
        const int c = take(p, word);
        switch (c) {
        case '\\': {
            const int n = take(p, word);
            if (n == '\n') {
                // take has recorded the backslash and the line break; both are removed, so that
                // the source text shows the word in one piece.
                word.source.resize(word.source.size() - 2);
                continue;
            }
            word.has_quoting = true;
            // A backslash as the last byte of the input has nothing to quote and stands for
            // itself.
            if (n < 0)
                append_literal_char(word, '\\', false);
            else
                append_literal_char(word, static_cast<char>(n), true);
            break;
        }
        case '\'': {
            word.has_quoting = true;
            std::string text;
            int n;
            while ((n = take(p, word)) >= 0 && n != '\'')
                text += static_cast<char>(n);
            if (n < 0)
                syntax_error(p, ": unterminated %s", "'");
            // An empty '' also adds a part, which keeps the word alive as an empty argument.
            append_literal(word, text, true);
            break;
        }
        case '"':
            word.has_quoting = true;
            read_double_quoted(p, word);
            break;
        case '$': read_dollar(p, word, false); break;
        case '`': read_backquote(p, word, false); break;
        default: append_literal_char(word, static_cast<char>(c), false);
        }
    }
    return word;
}

// The literal text of an unquoted word made of plain bytes only.
std::optional<std::string> plain_text(const vesh_word& word) {
    if (word.has_quoting || word.parts.size() != 1 || word.parts[0].kind != word_part::LITERAL)
        return std::nullopt;
    return word.parts[0].text;
}

bool is_all_digits(const std::string& text) {
    // At most four digits, so the value given to atoi is never above 9999; a longer number before
    // '<' or '>' remains an ordinary word.
    if (text.empty() || text.size() > 4)
        return false;
    for (const char c : text)
        if (!is_digit(c))
            return false;
    return true;
}

// The delimiter of a here-document with its quoting removed.
std::string delimiter_text(const vesh_word& word) {
    std::string text;
    // Parameters are not expanded in a delimiter but written back with their '$': after <<$X the
    // body ends at a line reading $X.
    for (const auto& part : word.parts)
        text += part.kind == word_part::LITERAL ? part.text : "$" + part.text;
    return text;
}

void skip_blanks(parser& p) {
    while (is_blank(source_peek(p.source)))
        source_next(p.source);
}

bool read_redirect_target(parser& p, token& t) {
    skip_blanks(p);
    // Stops before an empty target is read, as in "> ;" or '>' at the end of the line.
    if (ends_word(source_peek(p.source))) {
        syntax_error(p, ": %s", "invalid redirect");
        return false;
    }
    t.redirect.target = read_word(p);
    return !p.failed;
}

// Reads what follows ">&" or "<&": a descriptor number or '-' to close, so 2>&1 gives fd 2 and
// source_fd 1. Anything else, including an expansion such as >&$x, is an error.
void read_duplication(parser& p, token& t) {
    skip_blanks(p);
    vesh_word word = read_word(p);
    const auto text = plain_text(word);
    if (text && *text == "-")
        t.redirect.source_fd = REDIRECT_CLOSE;
    else if (text && is_all_digits(*text))
        t.redirect.source_fd = std::atoi(text->c_str());
    else if (!p.failed) {
        // Reported directly, because syntax_error would put "syntax error" in front of the
        // message.
        p.failed = true;
        report_error_text("ambiguous redirect");
    }
}

// Called with '<' or '>' next in the source. fd is the number written directly before the
// operator, or -1 when there was none and the operator's own default applies.
void read_redirect(parser& p, token& t, int fd) {
    t.type = token_type::redirect;
    const int c = source_next(p.source);
    const int n = peek_joined(p);
    auto& r = t.redirect;
    if (c == '<') {
        r.fd = fd >= 0 ? fd : 0;
        if (n == '<') {
            source_next(p.source);
            r.type = redirect_type::heredoc;
            r.heredoc = std::make_shared<heredoc_body>();
            if (peek_joined(p) == '-') {
                source_next(p.source);
                r.heredoc->strip_tabs = true;
            }
            if (!read_redirect_target(p, t))
                return;
            r.heredoc->quoted = r.target.has_quoting;
            r.heredoc->delimiter = delimiter_text(r.target);
            // The body comes only after the end of the line, so the operator leaves an empty body
            // here and read_heredoc_bodies fills it through the shared pointer.
            p.pending_heredocs.push_back(r.heredoc);
            return;
        }
        if (n == '>') {
            source_next(p.source);
            r.type = redirect_type::read_write;
            r.fd = fd >= 0 ? fd : 1;
        } else if (n == '&') {
            source_next(p.source);
            return read_duplication(p, t);
        }
    } else {
        r.fd = fd >= 0 ? fd : 1;
        r.type = redirect_type::output;
        if (n == '>') {
            source_next(p.source);
            r.type = redirect_type::append;
        } else if (n == '|')
            source_next(p.source);
        else if (n == '&') {
            source_next(p.source);
            return read_duplication(p, t);
        }
    }
    read_redirect_target(p, t);
}

// Runs when the lexer takes the newline that ends a line with "<<" operators, and reads one body
// for each of them in the order in which they were written.
void read_heredoc_bodies(parser& p) {
    auto pending = std::move(p.pending_heredocs);
    p.pending_heredocs.clear();
    for (auto& heredoc : pending) {
        std::string body;
        for (;;) {
            std::string line;
            int c;
            while ((c = source_next(p.source)) >= 0 && c != '\n')
                line += static_cast<char>(c);
            // The input is over and no delimiter can follow. A last line without a line break goes
            // on, since it may still be the delimiter.
            if (c < 0 && line.empty())
                return syntax_error(p, ": unterminated %s", "here document");
            std::size_t start = 0;
            // With "<<-" the tabs are removed before the comparison, so the delimiter line may be
            // indented by tabs as well.
            if (heredoc->strip_tabs)
                while (start < line.size() && line[start] == '\t')
                    ++start;
            std::string_view content(line.data() + start, line.size() - start);
            if (content == heredoc->delimiter)
                break;
            body += content;
            body += '\n';
            // This last line was not the delimiter, and there are no more.
            if (c < 0)
                return syntax_error(p, ": unterminated %s", "here document");
        }
        // A quoted delimiter makes the body one quoted literal, with no expansion; otherwise $,
        // backquotes and backslashes are interpreted as in an embedded text.
        if (heredoc->quoted)
            append_literal(heredoc->body, body, true);
        else
            heredoc->body = parse_embedded_word(body, embedded_mode::heredoc, p);
    }
}

token next_token(parser& p) {
    token t;
    skip_blanks(p);
    // A comment can begin only where a token could: in a#b the '#' is taken by read_word. The line
    // break is left in place, so it still becomes a token and ends the command.
    if (source_peek(p.source) == '#') {
        int c;
        while ((c = source_peek(p.source)) >= 0 && c != '\n')
            source_next(p.source);
    }
    const int c = source_peek(p.source);
    if (c < 0) {
        t.type = token_type::end;
        return t;
    }
    // Tests the second byte of a two-byte operator after dropping joined lines, so '&' at the end
    // of a joined line and '&' at the start of the next one form "&&".
    auto take_if = [&](int expected) {
        if (peek_joined(p) != expected)
            return false;
        source_next(p.source);
        return true;
    };
    switch (c) {
    case '\n':
        source_next(p.source);
        t.type = token_type::newline;
        // Bodies are read together with the newline token. Even a mere peek at the newline
        // therefore moves the source past them, and the next token comes from the line after the
        // last delimiter.
        if (!p.pending_heredocs.empty())
            read_heredoc_bodies(p);
        return t;
    case ';':
        source_next(p.source);
        t.type = take_if(';') ? token_type::double_semicolon : token_type::semicolon;
        return t;
    case '&':
        source_next(p.source);
        t.type = take_if('&') ? token_type::and_if : token_type::ampersand;
        return t;
    case '|':
        source_next(p.source);
        t.type = take_if('|') ? token_type::or_if : token_type::pipe;
        return t;
    case '(':
        source_next(p.source);
        t.type = token_type::open_paren;
        return t;
    case ')':
        source_next(p.source);
        t.type = token_type::close_paren;
        return t;
    case '<':
    case '>': read_redirect(p, t, -1); return t;
    default: break;
    }
    t.type = token_type::word;
    t.word = read_word(p);
    // Any quotes, even empty ones, leave a part, so a word with no parts consisted of joined lines
    // and the search for a token starts anew.
    if (t.word.parts.empty() && !p.failed)
        return next_token(p); // only joined lines
    const auto text = plain_text(t.word);
    const int n = source_peek(p.source);
    // The number must touch the operator: 2>f redirects descriptor 2, while in "2 >f" the 2 is an
    // argument. No blanks may be skipped before this peek.
    if (text && is_all_digits(*text) && (n == '<' || n == '>'))
        read_redirect(p, t, std::atoi(text->c_str()));
    return t;
}

// The reference points into the lookahead and is valid until the token is taken, so callers must
// be done with it before take_token.
token& peek(parser& p) {
    if (!p.lookahead)
        p.lookahead = next_token(p);
    return *p.lookahead;
}

token take_token(parser& p) {
    token t = std::move(peek(p));
    p.lookahead.reset();
    return t;
}

// The reserved word that an unquoted word is, or null.
const char* reserved_word(const token& t) {
    // Being reserved is judged from the spelling alone; whether the word stands where it counts as
    // reserved is up to the caller. That lets parse_simple accept "echo if".
    if (t.type != token_type::word)
        return nullptr;
    const auto text = plain_text(t.word);
    if (!text)
        return nullptr;
    // The result points to a constant string and not into the token, so parse_command can still
    // use it after taking the token.
    for (const char* word : RESERVED_WORDS)
        if (*text == word)
            return word;
    if (*text == "{" || *text == "}")
        return *text == "{" ? "{" : "}";
    return nullptr;
}

bool is_word(const token& t, const char* word) {
    const char* reserved = reserved_word(t);
    return reserved && std::strcmp(reserved, word) == 0;
}

void skip_newlines(parser& p) {
    // Without the test of failed, the loop would go on reading tokens after an error, for example
    // in a here-document that a newline brought in.
    while (!p.failed && peek(p).type == token_type::newline)
        take_token(p);
}

const char* token_name(const token& t) {
    switch (t.type) {
    case token_type::end: return "EOF";
    case token_type::newline: return "newline";
    case token_type::semicolon: return ";";
    case token_type::double_semicolon: return ";;";
    case token_type::ampersand: return "&";
    case token_type::and_if: return "&&";
    case token_type::pipe: return "|";
    case token_type::or_if: return "||";
    case token_type::open_paren: return "(";
    case token_type::close_paren: return ")";
    case token_type::redirect: return "redirection";
    case token_type::word: break;
    }
    return "word";
}

// Names the token that is next, by its text if it is reserved, otherwise by its type. If peeking
// itself fails, that error has been reported and this one is suppressed.
void unexpected(parser& p) {
    token& t = peek(p);
    if (const char* reserved = reserved_word(t))
        return syntax_error(p, " at '%s'", reserved);
    syntax_error(p, ": unexpected %s", token_name(t));
}

bool expect_word(parser& p, const char* word) {
    if (p.failed)
        return false;
    if (!is_word(peek(p), word)) {
        unexpected(p);
        return false;
    }
    take_token(p);
    return true;
}

std::unique_ptr<vesh_command> parse_command(parser& p);

// An empty list is allowed here, which parse_case needs for an item such as "a) ;;".
std::unique_ptr<vesh_list> parse_body(parser& p) {
    auto list = std::make_unique<vesh_list>();
    parse_list(p, *list, false);
    return list;
}

// A list inside a compound command must hold at least one command.
std::unique_ptr<vesh_list> parse_nonempty_body(parser& p) {
    auto list = parse_body(p);
    // An empty list means that a closing token came first, so "if then" is reported as an error at
    // 'then'.
    if (!p.failed && list->pipelines.empty())
        unexpected(p);
    return list;
}

// Fills two parallel lists: bodies[i] belongs to conditions[i]. An else adds one more body without
// a condition, so if/elif/else gives two conditions and three bodies.
void parse_if(parser& p, vesh_command& command) {
    command.kind = vesh_command::IF;
    for (;;) {
        command.conditions.push_back(parse_nonempty_body(p));
        if (!expect_word(p, "then"))
            return;
        command.bodies.push_back(parse_nonempty_body(p));
        if (p.failed)
            return;
        if (is_word(peek(p), "elif")) {
            take_token(p);
            continue;
        }
        if (is_word(peek(p), "else")) {
            take_token(p);
            command.bodies.push_back(parse_nonempty_body(p));
        }
        expect_word(p, "fi");
        return;
    }
}

// Both kinds of loop have one condition list and one body; only the kind records whether the
// condition is to be true or false.
void parse_loop(parser& p, vesh_command& command, vesh_command::kind_t kind) {
    command.kind = kind;
    command.conditions.push_back(parse_nonempty_body(p));
    if (!expect_word(p, "do"))
        return;
    command.bodies.push_back(parse_nonempty_body(p));
    expect_word(p, "done");
}

void parse_for(parser& p, vesh_command& command) {
    command.kind = vesh_command::FOR;
    token name = take_token(p);
    const auto text = name.type == token_type::word ? plain_text(name.word) : std::nullopt;
    if (!text || !is_valid_name(*text))
        return syntax_error(p, ": %s", "not a valid identifier in for");
    command.name = *text;
    // Accepts "for x; do" as well as a line break after the name.
    if (peek(p).type == token_type::semicolon)
        take_token(p);
    skip_newlines(p);
    if (is_word(peek(p), "in")) {
        take_token(p);
        // Tells "for x in; do", with an empty list of words, from "for x; do", with no list at
        // all.
        command.for_has_in = true;
        // Reserved words are taken as plain words here, so "for x in do done; do" is valid. This
        // is why a separator has to end the list.
        while (!p.failed && peek(p).type == token_type::word)
            command.words.push_back(take_token(p).word);
        if (p.failed)
            return;
        const token_type after = peek(p).type;
        if (after != token_type::semicolon && after != token_type::newline)
            return syntax_error(p, ": %s", "malformed for");
        take_token(p);
        skip_newlines(p);
    }
    if (!is_word(peek(p), "do"))
        return syntax_error(p, ": %s", "malformed for");
    take_token(p);
    command.bodies.push_back(parse_nonempty_body(p));
    expect_word(p, "done");
}

void parse_case(parser& p, vesh_command& command) {
    command.kind = vesh_command::CASE;
    token subject = take_token(p);
    if (subject.type != token_type::word)
        return syntax_error(p, ": unexpected %s", token_name(subject));
    command.subject = std::move(subject.word);
    skip_newlines(p);
    if (!expect_word(p, "in"))
        return;
    skip_newlines(p);
    // Each round reads one item: its patterns, its body and the ";;" behind it. An "esac" in place
    // of a pattern ends the command.
    while (!p.failed && !is_word(peek(p), "esac")) {
        case_item item;
        // The opening parenthesis before the patterns is optional. After it even "esac" is a
        // pattern, because the loop's test has already been passed.
        if (peek(p).type == token_type::open_paren)
            take_token(p);
        for (;;) {
            token pattern = take_token(p);
            if (pattern.type != token_type::word)
                return syntax_error(p, ": unexpected %s", token_name(pattern));
            item.patterns.push_back(std::move(pattern.word));
            if (peek(p).type != token_type::pipe)
                break;
            take_token(p);
        }
        if (p.failed)
            return;
        if (peek(p).type != token_type::close_paren)
            return unexpected(p);
        take_token(p);
        item.body = parse_body(p);
        command.items.push_back(std::move(item));
        if (p.failed)
            return;
        if (peek(p).type == token_type::double_semicolon) {
            take_token(p);
            // Only the last item may leave out its ";;", and then "esac" must follow directly.
            skip_newlines(p);
        } else if (!is_word(peek(p), "esac"))
            return unexpected(p);
    }
    expect_word(p, "esac");
}

void parse_redirects(parser& p, vesh_command& command) {
    while (!p.failed && peek(p).type == token_type::redirect)
        command.redirects.push_back(std::move(take_token(p).redirect));
}

// NAME=value before the command name.
bool is_assignment(const vesh_word& word) {
    if (word.parts.empty() || word.parts[0].kind != word_part::LITERAL || word.parts[0].quoted)
        return false;
    const std::string& text = word.parts[0].text;
    const std::size_t equals = text.find('=');
    return equals != std::string::npos && equals > 0 &&
           is_valid_name(std::string_view(text).substr(0, equals));
}

void parse_simple(parser& p, vesh_command& command) {
    command.kind = vesh_command::SIMPLE;
    for (;;) {
        token& t = peek(p);
        if (p.failed)
            return;
        if (t.type == token_type::redirect) {
            command.redirects.push_back(std::move(take_token(p).redirect));
        } else if (t.type == token_type::word) {
            vesh_word word = take_token(p).word;
            // Assignments count only before the first word of the command: in "A=1 env B=2" the
            // B=2 is an argument.
            if (command.words.empty() && is_assignment(word)) {
                std::string& first = word.parts[0].text;
                const std::size_t equals = first.find('=');
                command.assignment_names.push_back(first.substr(0, equals));
                // Leaves the value in the word, possibly as an empty first part; its source still
                // holds the whole NAME=value, which command_text relies on.
                first.erase(0, equals + 1);
                command.assignments.push_back(std::move(word));
                continue;
            }
            if (command.words.empty()) {
                const auto text = plain_text(word);
                // Decided by the plain spelling of the command's first word, so a quoted or
                // expanded name does not count.
                command.assignment_like = text && (*text == "[[" || *text == "local" ||
                                                   *text == "export" || *text == "readonly");
            }
            command.words.push_back(std::move(word));
            // A '(' right after the first and only word, with no assignment or redirection before
            // it, starts a function definition. Later it ends the loop and is left for the caller,
            // which reports it.
            if (command.words.size() == 1 && command.assignments.empty() &&
                command.redirects.empty() && peek(p).type == token_type::open_paren) {
                take_token(p);
                if (peek(p).type != token_type::close_paren)
                    return unexpected(p);
                take_token(p);
                skip_newlines(p);
                const auto name = plain_text(command.words[0]);
                if (!name)
                    return syntax_error(p, ": %s", "bad function name");
                auto body = parse_command(p);
                if (p.failed || !body)
                    return;
                // The body must be a compound command such as { } or ( ). Redirections written
                // after it have been read by parse_command and belong to the body.
                if (body->kind == vesh_command::SIMPLE)
                    return syntax_error(p, ": %s", "function body");
                command.kind = vesh_command::FUNCTION_DEFINITION;
                command.name = *name;
                command.words.clear();
                command.function_body = std::move(body);
                return;
            }
        } else
            return;
    }
}

std::unique_ptr<vesh_command> parse_command(parser& p) {
    auto command = std::make_unique<vesh_command>();
    // The first token has been peeked already, so this is the line on which it ends; for a word
    // with quoted line breaks that is its last line. The line break after the word is not taken
    // yet and so is not counted.
    command->line = p.source.line;
    token& t = peek(p);
    const char* reserved = reserved_word(t);
    if (t.type == token_type::open_paren) {
        take_token(p);
        command->kind = vesh_command::SUBSHELL;
        command->bodies.push_back(parse_nonempty_body(p));
        if (!p.failed && peek(p).type != token_type::close_paren)
            unexpected(p);
        else if (!p.failed)
            take_token(p);
    } else if (reserved && std::strcmp(reserved, "{") == 0) {
        take_token(p);
        command->kind = vesh_command::BRACE_GROUP;
        command->bodies.push_back(parse_nonempty_body(p));
        expect_word(p, "}");
    } else if (reserved && std::strcmp(reserved, "if") == 0) {
        take_token(p);
        parse_if(p, *command);
    } else if (reserved &&
               (std::strcmp(reserved, "while") == 0 || std::strcmp(reserved, "until") == 0)) {
        take_token(p);
        parse_loop(p, *command, reserved[0] == 'w' ? vesh_command::WHILE : vesh_command::UNTIL);
    } else if (reserved && std::strcmp(reserved, "for") == 0) {
        take_token(p);
        parse_for(p, *command);
    } else if (reserved && std::strcmp(reserved, "case") == 0) {
        take_token(p);
        parse_case(p, *command);
    } else if (reserved && std::strcmp(reserved, "!") != 0) {
        unexpected(p);
        return nullptr;
    } else {
        parse_simple(p, *command);
        if (!p.failed && command->words.empty() && command->assignments.empty() &&
            command->redirects.empty() && command->kind == vesh_command::SIMPLE) {
            unexpected(p);
            return nullptr;
        }
        // Returned directly, since parse_simple collects redirections wherever they stand among
        // the words. The compound commands go on to read those that follow their closing word.
        return command;
    }
    parse_redirects(p, *command);
    return command;
}

bool parse_pipeline(parser& p, vesh_pipeline& pipeline) {
    if (is_word(peek(p), "!")) {
        take_token(p);
        pipeline.negated = true;
        if (is_word(peek(p), "!")) {
            syntax_error(p, ": %s", "! ! command");
            return false;
        }
    }
    for (;;) {
        auto command = parse_command(p);
        if (p.failed || !command)
            return false;
        pipeline.commands.push_back(std::move(command));
        if (peek(p).type != token_type::pipe)
            return true;
        take_token(p);
        // A pipe at the end of a line continues the pipeline on the next one.
        skip_newlines(p);
    }
}

// Whether the next token closes the list being parsed.
bool ends_list(parser& p) {
    token& t = peek(p);
    if (t.type == token_type::end || t.type == token_type::double_semicolon ||
        t.type == token_type::close_paren)
        return true;
    const char* reserved = reserved_word(t);
    if (!reserved)
        return false;
    for (const char* word : {"then", "elif", "else", "fi", "do", "done", "esac", "}"})
        if (std::strcmp(reserved, word) == 0)
            return true;
    return false;
}

// Parses pipelines up to the end of the list; at the top, up to the newline
// that ends the command line.
bool parse_list(parser& p, vesh_list& list, bool top) {
    for (;;) {
        // Inside a compound command newlines are mere separators. At the top they end the command
        // line and must stay visible to the test below.
        if (!top)
            skip_newlines(p);
        if (p.failed)
            return false;
        if (top && peek(p).type == token_type::newline) {
            take_token(p);
            return true;
        }
        if (ends_list(p))
            return true;
        vesh_pipeline pipeline;
        if (!parse_pipeline(p, pipeline))
            return false;
        const token_type after = peek(p).type;
        bool line_ends = false;
        switch (after) {
        case token_type::ampersand:
            pipeline.follow = follow_op::background;
            take_token(p);
            break;
        case token_type::and_if:
        case token_type::or_if:
            pipeline.follow =
                after == token_type::and_if ? follow_op::and_then : follow_op::or_else;
            take_token(p);
            skip_newlines(p);
            // "&&" and "||" need a right-hand side, so "a && )" or the end of the input after the
            // operator is an error. A line break after the operator is fine.
            if (!p.failed && ends_list(p)) {
                unexpected(p);
                return false;
            }
            break;
        case token_type::semicolon: take_token(p); break;
        case token_type::newline:
            // Inside a compound command the newline is left for the skip at the start of the next
            // round.
            if (top) {
                take_token(p);
                line_ends = true;
            }
            break;
        default:
            // A pipeline with no separator behind it must be the last of its list; "(a) b" fails
            // here with an unexpected word.
            if (!ends_list(p)) {
                unexpected(p);
                return false;
            }
        }
        list.pipelines.push_back(std::move(pipeline));
        if (line_ends)
            return true;
    }
}

// An embedded text parsed as a word whose every part counts as quoted.
vesh_word parse_embedded_word(std::string_view text, embedded_mode mode, parser& outer) {
    input_source source = string_source(text);
    parser p(source);
    vesh_word word;
    // Gives even an empty text one part, so an empty here-document body is an empty quoted
    // literal.
    append_literal(word, "", true);
    for (;;) {
        const int c = take(p, word);
        if (c < 0)
            break;
        if (c == '$')
            read_dollar(p, word, true);
        else if (c == '`')
            read_backquote(p, word, true);
        else if (c == '\\') {
            const int n = take(p, word);
            // For arithmetic there is nothing to join here, as read_arithmetic has removed these
            // pairs while collecting the text.
            if (n == '\n' && mode == embedded_mode::heredoc)
                continue;
            // The double quote is not in this set, since it needs no escape in such a text: \"
            // keeps its backslash.
            if (n >= 0 && std::strchr("$`\\", n))
                append_literal_char(word, static_cast<char>(n), true);
            else {
                append_literal_char(word, '\\', true);
                if (n >= 0)
                    append_literal_char(word, static_cast<char>(n), true);
            }
        } else
            append_literal_char(word, static_cast<char>(c), true);
        if (p.failed)
            break;
    }
    if (p.failed)
        outer.failed = true;
    return word;
}

// Skips the rest of a faulty line, so that the next command line starts at a line of its own. If
// the lookahead is already the newline, the line is used up and reading on would swallow the next
// one.
void discard_line(parser& p) {
    p.pending_heredocs.clear();
    if (p.lookahead &&
        (p.lookahead->type == token_type::newline || p.lookahead->type == token_type::end))
        return;
    int c;
    while ((c = source_next(p.source)) >= 0 && c != '\n') {
    }
}

} // namespace

// Parses one command line, continuing over as many input lines as open constructs need. The parser
// lives for this call only; the source carries the position to the next call. On an error the list
// may already hold the pipelines read before it, so it must not be run.
parse_result parse_command_line(input_source& source, vesh_list& list) {
    parser p(source);
    // The first line of a new command gets PS1; read_terminal_line sets the flag again once it has
    // chosen that prompt.
    source.continuation = false;
    token& first = peek(p);
    if (p.failed) {
        discard_line(p);
        return parse_result::error;
    }
    if (first.type == token_type::end)
        return parse_result::end;
    if (first.type == token_type::newline) {
        take_token(p);
        return p.failed ? parse_result::error : parse_result::empty;
    }
    parse_list(p, list, true);
    // The list can also stop at a closing token that belongs to nothing, as in "a; fi", which is
    // an error at the top.
    if (!p.failed && p.lookahead && p.lookahead->type != token_type::end) {
        unexpected(p);
    }
    if (p.failed) {
        discard_line(p);
        return parse_result::error;
    }
    // Bodies are read at a newline, so any still pending here mean that the input ended on the
    // line of the "<<" itself.
    if (!p.pending_heredocs.empty()) {
        syntax_error(p, ": unterminated %s", "here document");
        return parse_result::error;
    }
    return parse_result::command;
}

// Parses line after line until the end and joins the pipelines into one list. An empty text gives
// an empty list; an error in any line gives nothing at all, even if earlier lines were correct.
std::optional<vesh_list> parse_text(std::string_view text) {
    input_source source = string_source(text);
    vesh_list all;
    for (;;) {
        vesh_list line;
        switch (parse_command_line(source, line)) {
        case parse_result::end: return all;
        case parse_result::error: return std::nullopt;
        case parse_result::empty: break;
        case parse_result::command:
            for (auto& pipeline : line.pipelines)
                all.pipelines.push_back(std::move(pipeline));
        }
    }
}

// Joins the recorded spelling of assignments and words with single blanks. Redirections are not
// included, and a compound command, which has no assignments, gives at most the words of a for
// list.
std::string command_text(const vesh_command& command) {
    std::string text;
    for (const auto& word : command.assignments) {
        if (!text.empty())
            text += ' ';
        text += word.source;
    }
    for (const auto& word : command.words) {
        if (!text.empty())
            text += ' ';
        text += word.source;
    }
    return text;
}
