// The awk lexer: keywords, built-in names and symbols, strings and regexes
// with their escapes, numbers, and newlines that do not end a statement.

#include "editors/awk/lexer.h"

#include <algorithm>
#include <cstring>

#include "lib/text/encodings.h"

namespace {

using tok = awk_token_kind;

struct keyword {
    const char* word;
    tok kind;
};

// scan_word looks these up before the built-ins and compares the whole word, case included:
// "index" is not taken for "in", and "Begin" stays a plain name. The spellings "function" and
// "func" give the same token.
constexpr keyword KEYWORDS[] = {
    {"BEGIN", tok::kw_begin},
    {"END", tok::kw_end},
    {"function", tok::kw_function},
    {"func", tok::kw_function},
    {"if", tok::kw_if},
    {"else", tok::kw_else},
    {"while", tok::kw_while},
    {"for", tok::kw_for},
    {"do", tok::kw_do},
    {"break", tok::kw_break},
    {"continue", tok::kw_continue},
    {"next", tok::kw_next},
    {"nextfile", tok::kw_nextfile},
    {"exit", tok::kw_exit},
    {"return", tok::kw_return},
    {"delete", tok::kw_delete},
    {"print", tok::kw_print},
    {"printf", tok::kw_printf},
    {"getline", tok::kw_getline},
    {"in", tok::kw_in},
};

struct builtin_name {
    const char* word;
    builtin_id id;
};

// Each entry carries its own id, so lookup by word does not depend on the order here.
// BUILTIN_MINIMUM has no such ids and is read by position alone.
constexpr builtin_name BUILTINS[] = {
    {"and", builtin_id::and_bits},    {"compl", builtin_id::compl_bits},
    {"lshift", builtin_id::lshift},   {"or", builtin_id::or_bits},
    {"rshift", builtin_id::rshift},   {"xor", builtin_id::xor_bits},
    {"close", builtin_id::close},     {"system", builtin_id::system},
    {"fflush", builtin_id::fflush},   {"atan2", builtin_id::atan2},
    {"cos", builtin_id::cos},         {"exp", builtin_id::exp},
    {"int", builtin_id::int_part},    {"log", builtin_id::log},
    {"rand", builtin_id::rand},       {"sin", builtin_id::sin},
    {"sqrt", builtin_id::sqrt},       {"srand", builtin_id::srand},
    {"gensub", builtin_id::gensub},   {"gsub", builtin_id::gsub},
    {"index", builtin_id::index},     {"match", builtin_id::match},
    {"split", builtin_id::split},     {"sprintf", builtin_id::sprintf},
    {"sub", builtin_id::sub},         {"substr", builtin_id::substr},
    {"systime", builtin_id::systime}, {"strftime", builtin_id::strftime},
    {"mktime", builtin_id::mktime},   {"tolower", builtin_id::tolower},
    {"toupper", builtin_id::toupper}, {"length", builtin_id::length},
};

// The fewest arguments each built-in takes, in the order of builtin_id.
constexpr std::uint8_t BUILTIN_MINIMUM[] = {
    2, 1, 2, 2, 2, 2,          // bits
    1, 1, 0,                   // close system fflush
    2, 1, 1, 1, 1, 0, 1, 1, 0, // arithmetic
    3, 2, 2, 2, 2, 1, 2, 2,    // gensub gsub index match split sprintf sub substr
    0, 0, 1, 1, 1, 0,          // systime strftime mktime tolower toupper length
};
// The minimums are single bytes, so the left side is their count. This catches a built-in added to
// one table only, but not two entries in the wrong order.
static_assert(sizeof BUILTIN_MINIMUM == sizeof BUILTINS / sizeof BUILTINS[0]);

struct symbol {
    const char* text;
    tok kind;
};

// Longer symbols first.
constexpr symbol SYMBOLS[] = {
    {"**=", tok::power_assign},
    {"&&", tok::logical_and},
    {"||", tok::logical_or},
    {"==", tok::equal},
    {"!=", tok::not_equal},
    {"<=", tok::less_equal},
    {">=", tok::greater_equal},
    {">>", tok::append},
    {"++", tok::increment},
    {"--", tok::decrement},
    {"+=", tok::add_assign},
    {"-=", tok::subtract_assign},
    {"*=", tok::multiply_assign},
    {"/=", tok::divide_assign},
    {"%=", tok::modulo_assign},
    {"^=", tok::power_assign},
    {"**", tok::caret},
    {"!~", tok::no_match},
    {"{", tok::lbrace},
    {"}", tok::rbrace},
    {"(", tok::lparen},
    {")", tok::rparen},
    {"[", tok::lbracket},
    {"]", tok::rbracket},
    {";", tok::semicolon},
    {",", tok::comma},
    {"+", tok::plus},
    {"-", tok::minus},
    {"*", tok::star},
    {"/", tok::slash},
    {"%", tok::percent},
    {"^", tok::caret},
    {"!", tok::logical_not},
    {">", tok::greater},
    {"<", tok::less},
    {"|", tok::pipe},
    {"?", tok::question},
    {":", tok::colon},
    {"~", tok::tilde},
    {"$", tok::dollar},
    {"=", tok::assign},
};

// Tokens after which a newline does not end the statement.
bool continues_over_newline(tok kind) {
    // With "a = 1 +" at the end of a line, previous_ is plus and scan drops the newline, so the
    // operand may stand on the next line. A closing parenthesis is not listed: the newline after
    // "if (x)" comes out as a token and is left to the parser.
    switch (kind) {
    case tok::comma:
    case tok::lbrace:
    case tok::logical_and:
    case tok::logical_or:
    case tok::kw_do:
    case tok::kw_else:
    case tok::plus:
    case tok::minus:
    case tok::star:
    case tok::slash:
    case tok::percent:
    case tok::caret:
    case tok::equal:
    case tok::not_equal:
    case tok::less_equal:
    case tok::greater_equal:
    case tok::less:
    case tok::greater:
    case tok::tilde:
    case tok::no_match:
    case tok::question:
    case tok::colon:
    case tok::assign:
    case tok::add_assign:
    case tok::subtract_assign:
    case tok::multiply_assign:
    case tok::divide_assign:
    case tok::modulo_assign:
    case tok::power_assign:
    case tok::pipe:
    case tok::append:
    case tok::kw_in:
    // These two already end a statement or a block. The parser gets no newline token after them,
    // so "}" must do as a terminator by itself: in "BEGIN { }" followed by a line "END { }", END
    // comes directly after the brace.
    case tok::semicolon:
    case tok::rbrace: return true;
    default: return false;
    }
}

} // namespace

// Plain ASCII ranges, independent of the locale. A byte above 127 is no name character, and
// outside strings, regexes and comments it ends up in scan_symbol, which rejects it.
bool awk_is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool awk_is_name_char(char c) {
    return awk_is_name_start(c) || (c >= '0' && c <= '9');
}

std::uint8_t awk_builtin_minimum(builtin_id id) {
    return BUILTIN_MINIMUM[static_cast<std::size_t>(id)];
}

// Stops in front of a newline instead of skipping it, because scan has to decide whether that
// newline ends the statement.
void awk_lexer::skip_blanks() {
    for (;;) {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r'))
            ++at_;
        // A backslash right before the line end joins two lines, with either LF or CR LF: 2 or 3
        // characters are skipped. The line is still counted so that later tokens report the right
        // one, and the loop goes on with the blanks that open the next line.
        if (at_ + 1 < text_.size() && text_[at_] == '\\' &&
            (text_[at_ + 1] == '\n' ||
             (text_[at_ + 1] == '\r' && at_ + 2 < text_.size() && text_[at_ + 2] == '\n'))) {
            at_ += text_[at_ + 1] == '\n' ? 2 : 3;
            ++line_;
            continue;
        }
        // A comment runs up to its newline but leaves it in place, so "x = 1 # note" still ends
        // its statement. A backslash at the end of a comment does not continue it, since only the
        // newline is looked for.
        if (at_ < text_.size() && text_[at_] == '#') {
            while (at_ < text_.size() && text_[at_] != '\n')
                ++at_;
        }
        return;
    }
}

// Starts on the opening quote and leaves at_ after the closing one, with the decoded text in
// t.text. fail has to leave the function, since the line after it reads text_[at_].
void awk_lexer::scan_string(awk_token& t) {
    ++at_;
    for (;;) {
        if (at_ >= text_.size() || text_[at_] == '\n')
            fail("Unexpected end of string", line_);
        const char c = text_[at_++];
        if (c == '"')
            return;
        if (c != '\\' || at_ >= text_.size()) {
            t.text += c;
            continue;
        }
        if (text_[at_] == '\n') {
            ++at_;
            ++line_;
            continue;
        }
        // The text is not NUL-terminated: decode from a short copy.
        char window[8] = {};
        // At most 7 bytes are copied, so the zeroed window always keeps a NUL at its end. Near the
        // end of the program fewer are taken: with 2 characters left, room is 2.
        const std::size_t room = std::min<std::size_t>(sizeof window - 1, text_.size() - at_);
        std::memcpy(window, text_.data() + at_, room);
        const char* cursor = window;
        const unsigned char decoded = decode_backslash_escape(cursor);
        // The decoder did not move, so this is no escape it knows: the backslash is lost and the
        // character after it is kept. Otherwise at_ advances by as much as the decoder used up.
        if (cursor == window) {
            t.text += text_[at_++];
        } else {
            t.text += static_cast<char>(decoded);
            at_ += cursor - window;
        }
    }
}

// Rescans from a slash token as a regex, since only the parser can tell a division from a regex.
// Starting one character after the token's start also suits a "/=" token: for "/=x/" the regex is
// "=x".
std::string awk_lexer::take_regex() {
    const awk_token slash = take();
    // Tokens scanned ahead have read the regex as program text, so they are discarded, and the
    // position and line go back to those of the slash.
    buffered_.clear();
    at_ = slash.start + 1;
    line_ = slash.line;
    std::string regex;
    bool in_bracket = false;
    for (;;) {
        if (at_ >= text_.size() || text_[at_] == '\n')
            fail("Unexpected end of string", line_);
        const char c = text_[at_++];
        if (c == '/' && !in_bracket)
            break;
        // Inside brackets a slash does not end the regex. A "]" directly after "[" or "[^" is a
        // member of the set, not its end, so it is copied here before the test below can see it:
        // "/[]/]/" gives "[]/]".
        if (c == '[' && !in_bracket) {
            in_bracket = true;
            regex += c;
            if (at_ < text_.size() && text_[at_] == '^')
                regex += text_[at_++];
            if (at_ < text_.size() && text_[at_] == ']')
                regex += text_[at_++];
            continue;
        }
        if (c == ']' && in_bracket)
            in_bracket = false;
        if (c != '\\' || at_ >= text_.size()) {
            regex += c;
            continue;
        }
        if (text_[at_] == '\n') {
            ++at_;
            ++line_;
            continue;
        }
        // Both backslashes are kept, as the pattern compiler needs the pair to mean one literal
        // backslash. A single one would escape whatever follows it.
        if (text_[at_] == '\\') {
            regex += "\\\\";
            ++at_;
            continue;
        }
        char window[8] = {};
        const std::size_t room = std::min<std::size_t>(sizeof window - 1, text_.size() - at_);
        std::memcpy(window, text_.data() + at_, room);
        const char* cursor = window;
        const unsigned char decoded = decode_backslash_escape(cursor);
        // Unlike in scan_string, the backslash stays when the decoder does not move, because it
        // may have a meaning in the pattern. The character after it is consumed here too, so an
        // escaped "/" or "]" ends neither the regex nor the bracket.
        if (cursor == window) {
            regex += '\\';
            regex += text_[at_++];
        } else {
            regex += static_cast<char>(decoded);
            at_ += cursor - window;
        }
    }
    // The slash token may have left previous_ as an operator that continues over a newline.
    // Counting the regex as a string lets a newline after it end the statement.
    previous_ = tok::string;
    return regex;
}

void awk_lexer::scan_word(awk_token& t) {
    const std::size_t first = at_;
    while (at_ < text_.size() && awk_is_name_char(text_[at_]))
        ++at_;
    t.text.assign(text_.substr(first, at_ - first));
    for (const auto& k : KEYWORDS) {
        if (t.text == k.word) {
            t.kind = k.kind;
            return;
        }
    }
    for (const auto& b : BUILTINS) {
        if (t.text == b.word) {
            t.kind = tok::builtin;
            t.builtin = b.id;
            return;
        }
    }
    t.kind = tok::name;
    // A parenthesis touching the name marks a call, as in "f(x)". For "f (x)" only blank_paren is
    // set, so the parser can tell the two apart. The search over the blanks uses its own index and
    // leaves at_ at the end of the name.
    if (at_ < text_.size() && text_[at_] == '(') {
        t.call = true;
        return;
    }
    std::size_t after = at_;
    while (after < text_.size() && (text_[after] == ' ' || text_[after] == '\t'))
        ++after;
    t.blank_paren = after < text_.size() && text_[after] == '(';
}

// Needs at_ inside the text, which scan has checked before. A dot counts only with a digit after
// it, and a sign is never part of the number: "-1" is a minus and a number.
inline bool awk_lexer::at_number() const {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    return is_digit(text_[at_]) ||
           (text_[at_] == '.' && at_ + 1 < text_.size() && is_digit(text_[at_ + 1]));
}

inline void awk_lexer::scan_number(awk_token& t) {
    // Numbers are read from a NUL-terminated copy of their run.
    std::size_t stop = at_;
    // The run may take in too much, as awk_parse_number decides where the number ends. A sign
    // joins only after an e: "1e+5" is taken whole, "1+5" gives "1". The first character is a
    // digit or a dot, so text_[stop - 1] is not read before the run has begun.
    while (stop < text_.size() && (awk_is_name_char(text_[stop]) || text_[stop] == '.' ||
                                   ((text_[stop] == '+' || text_[stop] == '-') &&
                                    (text_[stop - 1] == 'e' || text_[stop - 1] == 'E'))))
        ++stop;
    const std::string run(text_.substr(at_, stop - at_));
    const char* end;
    t.number = awk_parse_number(run.c_str(), &end);
    at_ += end - run.c_str();
    t.kind = tok::number;
    // When a number such as "1.2.3" is read up to its second dot, this stops ".3" from becoming a
    // number of its own.
    if (at_ < text_.size() && text_[at_] == '.')
        fail("Unexpected token", line_);
}

inline void awk_lexer::scan_symbol(awk_token& t) {
    // The first match wins, which is why the table's order matters: with "*" ahead of "**=", the
    // longer symbol would never be found. Near the end of the text compare sees a shorter piece,
    // which does not match. A lone "&" has no entry and fails.
    for (const auto& s : SYMBOLS) {
        const std::size_t length = std::strlen(s.text);
        if (text_.compare(at_, length, s.text) == 0) {
            t.kind = s.kind;
            at_ += length;
            return;
        }
    }
    fail("Unexpected token", line_);
}

awk_token awk_lexer::scan() {
    awk_token t;
    for (;;) {
        skip_blanks();
        t.start = at_;
        t.line = line_;
        if (at_ >= text_.size()) {
            t.kind = tok::end;
            break;
        }
        const char c = text_[at_];
        if (c == '\n') {
            ++at_;
            ++line_;
            // A dropped newline does not change previous_, so all the blank lines after a comma
            // vanish, and several newlines in a row give one token. The next pass sets start and
            // line anew for the token that follows.
            if (continues_over_newline(previous_) || previous_ == tok::newline)
                continue;
            t.kind = tok::newline;
        } else if (c == '"') {
            t.kind = tok::string;
            scan_string(t);
        } else if (at_number()) {
            scan_number(t);
        } else if (awk_is_name_start(c)) {
            scan_word(t);
        } else {
            scan_symbol(t);
        }
        break;
    }
    previous_ = t.kind;
    return t;
}

// True for the words scan_word would not return as a plain name. It searches the same two tables,
// so a new keyword or built-in is covered without a change here.
bool awk_is_reserved_word(std::string_view name) {
    for (const auto& k : KEYWORDS) {
        if (name == k.word)
            return true;
    }
    for (const auto& b : BUILTINS) {
        if (name == b.word)
            return true;
    }
    return false;
}
