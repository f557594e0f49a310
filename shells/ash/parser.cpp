// The lexer and parser of the POSIX shell.

#include "shells/ash/parser.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "shells/ash/aliases.h"
#include "shells/ash/builtins.h"
#include "shells/ash/errors.h"
#include "shells/ash/input.h"

namespace ash {

namespace {

// The order is part of the contract: token_names is indexed by these values, and the values from
// TNOT on run in the same order as shell_keywords. A token added here needs its place in those
// tables too.
enum token : int {
    TEOF,
    TNL,
    TREDIR,
    TWORD,
    TSEMI,
    TBACKGND,
    TAND,
    TOR,
    TPIPE,
    TLP,
    TRP,
    TENDCASE,
    TENDBQUOTE,
    TNOT,
    TCASE,
    TDO,
    TDONE,
    TELIF,
    TELSE,
    TESAC,
    TFI,
    TFOR,
    TFUNCTION,
    TIF,
    TIN,
    TTHEN,
    TUNTIL,
    TWHILE,
    TBEGIN,
    TEND,
};

// One entry per token value, in the enum's order. unexpected() indexes it without a bounds check,
// so a missing entry would shift every later name.
constexpr const char* token_names[] = {
    "end of file", "newline", "redirection", "word",  ";",  "&",   "&&",       "||",
    "|",           "(",       ")",           ";;",    "`",  "!",   "case",     "do",
    "done",        "elif",    "else",        "esac",  "fi", "for", "function", "if",
    "in",          "then",    "until",       "while", "{",  "}",
};

// Sorted in strcmp order, because keyword_index searches it by halves; "do" stands before "done"
// and "elif" before "else". An entry out of order would make some reserved words read as plain
// words.
constexpr const char* shell_keywords[] = {"!",    "case",  "do",    "done",     "elif", "else",
                                          "esac", "fi",    "for",   "function", "if",   "in",
                                          "then", "until", "while", "{",        "}"};
// Turns a keyword's index into its token: "if" is at index 10, and TNOT + 10 is TIF.
constexpr int KEYWORD_BASE = TNOT;

// What the next read_token call has to do beyond plain lexing. The bits last for one call:
// read_token takes them from lx->check and clears the field, so a caller sets them right before
// each read that needs them.
enum : unsigned {
    CHECK_ALIASES = 1,
    CHECK_KEYWORDS = 2,
    CHECK_NEWLINES = 4,
    CHECK_EOF_MARK = 8,
};

// With LIST_TOP a list ends at the first newline outside a nested construct. LIST_NESTED lets a
// closing token come before any command, as in "$()" or an empty case branch. With 0 the list
// spans lines but needs a command before its closing token, so "if then" is an error.
enum : int {
    LIST_TOP = 1,
    LIST_NESTED = 2,
};

// Nine digits give at most 999999999, which fits a 32-bit int, so the conversions guarded by this
// limit cannot overflow.
constexpr int MAX_FD_DIGITS = 9;

// A here-document whose operator has been read but whose body lies after the end of the line. The
// operator creates the record, read_redirection_target fills in the delimiter, and the next
// newline token reads the body.
struct pending_heredoc {
    redirection* redir;
    std::string delimiter;
    bool strip_tabs;
};

// The state shared by the lexing and parsing functions. last_token with pushback gives one token
// of look-ahead, no more. The word_ fields describe the last word read and are overwritten by the
// next one; operators such as "(" leave them alone, which parse_function_definition depends on.
struct lexer {
    arena* memory = nullptr;
    int last_token = TEOF;
    bool pushback = false;
    unsigned check = 0;
    const char* word_text = "";
    bool word_quoted = false;
    substitution* word_substitutions = nullptr;
    redirection* redir = nullptr;
    std::vector<pending_heredoc> heredocs;
    bool interactive = false;
    int backquote_depth = 0;
    bool prompt = false; // a prompt text: a backslash before "$" stays
};

// Created by the first parse and reused by the later ones. The functions below use it without a
// check, so they may run only beneath parse_next_command or parse_prompt_word, which set it up.
constinit lexer* lx = nullptr;

[[noreturn]] void syntax_error(const char* text) {
    g.error_line = input_line();
    raise_error("syntax error: %s", text);
}

// Reports lx->last_token, so it has to be called before another token is read. A negative expected
// leaves out the second half; with "fi" read where TTHEN was wanted the text is: unexpected "fi"
// (expecting "then").
[[noreturn]] void unexpected(int expected) {
    std::string message = "unexpected ";
    auto name = [](int t) {
        std::string s = token_names[t];
        // The first four tokens are described in words and stay bare; the later ones are literal
        // shell text and get quotes.
        return t > TWORD ? "\"" + s + "\"" : s;
    };
    message += name(lx->last_token);
    if (expected >= 0)
        message += " (expecting " + name(expected) + ")";
    syntax_error(message.c_str());
}

// The bytes that end an unquoted word. Newline is missing because read_word_token tests for it
// before it asks here.
bool is_special_base(int c) {
    return c == ' ' || c == '\t' || c == '&' || c == ';' || c == '<' || c == '>' || c == '|' ||
           c == '(' || c == ')';
}

// Characters that a quoted stretch keeps behind CTL_ESCAPE.
bool is_quoted_control(int c) {
    // The range at the end covers the encoding's own marker bytes: one that occurs in the input
    // must not be taken for a marker later.
    return c == '!' || c == '*' || c == '-' || c == ':' || c == '=' || c == '?' || c == '[' ||
           c == ']' || c == '~' || c == '\\' || (c >= CTL_ESCAPE && c <= CTL_QUOTE_MARK);
}

void put_escaped(std::string& out, int c) {
    out += static_cast<char>(CTL_ESCAPE);
    out += static_cast<char>(c);
}

// A byte stored in the given quoting: escaped when it matters to matching.
void put_char(std::string& out, int c, bool quoted) {
    // Marker bytes are escaped even outside quotes, while the pattern characters are escaped just
    // in quoted text. An unquoted "*" therefore stays active and a quoted one becomes CTL_ESCAPE
    // followed by "*".
    if ((c >= CTL_ESCAPE && c <= CTL_QUOTE_MARK) || (quoted && is_quoted_control(c)))
        put_escaped(out, c);
    else
        out += static_cast<char>(c);
}

// A word while it is being encoded. The text holds one CTL_BACKQUOTE for each entry of
// substitutions, in the same order, and that order is the sole link between them, so both must be
// appended together. quoted records that some quoting occurred, which keeps the word from being a
// keyword, an alias or a descriptor number.
struct word_builder {
    std::string text;
    std::vector<node*> substitutions;
    bool quoted = false;
};

node* parse_list(int flags);
int read_token();
void read_dollar(word_builder& w, bool dquoted, bool heredoc, bool arith);
void read_backquote(word_builder& w, bool dquoted);
void read_dquoted(word_builder& w, bool heredoc);

// The reader for places where a line may be continued. Single quotes, here-document lines,
// comments and the byte after a backslash go through read_input_char instead, because there each
// byte is wanted as it stands.
int next_char() {
    return read_input_char_join_lines();
}

// What decode_backslash_escape gives for a letter that names no escape.
constexpr unsigned NOT_AN_ESCAPE = 0x100;

// The byte that a letter after a backslash of $'...' stands for.
unsigned decode_backslash_escape(int c) {
    // Octal digits, "x" and the two quote characters also come back as NOT_AN_ESCAPE;
    // read_squote_escape handles them itself. That value is 0x100, beyond any byte, so it cannot
    // be mistaken for a decoded one.
    switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 'b': return '\b';
    case 't': return '\t';
    case 'f': return '\f';
    case 'a': return '\a';
    case 'v': return '\v';
    case '\\': return '\\';
    default: return NOT_AN_ESCAPE;
    }
}

constexpr int OCTAL_ESCAPE_DIGITS = 3;
constexpr int HEX_ESCAPE_DIGITS = 2;

// The digit's value in the base, or -1.
int digit_value(int d, int base) {
    const int v = (d >= '0' && d <= '9')   ? d - '0'
                  : (d >= 'a' && d <= 'f') ? d - 'a' + 10
                  : (d >= 'A' && d <= 'F') ? d - 'A' + 10
                                           : -1;
    // A digit too large for the base is refused as well: "9" is 9, which is not below 8, so in
    // base 8 it gives -1 and ends the number.
    return v < base ? v : -1;
}

// Up to count more digits of the base, added to value; the first byte that
// is not one is given back. Returns how many were read.
int read_escape_digits(unsigned& value, int base, int count) {
    // For "\x41" the value goes 0, then 0*16+4 = 4, then 4*16+1 = 65. A zero count tells the
    // caller that no digit followed.
    int digits = 0;
    for (; digits < count; ++digits) {
        const int d = read_input_char();
        const int v = digit_value(d, base);
        if (v < 0) {
            unread_input_char(d);
            break;
        }
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(v);
    }
    return digits;
}

// Keeps an unknown escape as it was written: both bytes go into the word, quoted.
void put_backslash_and(word_builder& w, int c) {
    put_char(w.text, '\\', true);
    put_char(w.text, c, true);
}

// The escape after a backslash of $'...'; one that gives a NUL byte is dropped.
void read_squote_escape(word_builder& w) {
    const int c = read_input_char();
    if (c == INPUT_END)
        syntax_error("unterminated quoted string");
    unsigned value = decode_backslash_escape(c);
    if (c >= '0' && c <= '7') {
        value = static_cast<unsigned>(c - '0');
        // The first digit is already in value, so at most two more are read. "\101" goes 1, 8, 65.
        read_escape_digits(value, 8, OCTAL_ESCAPE_DIGITS - 1);
        // Three octal digits can exceed a byte: "\777" is 511 and is cut to 255.
        value &= 0xff;
    } else if (c == 'x') {
        value = 0;
        // "\x" without a hex digit after it stays as the two characters; the byte that was not a
        // digit has been given back and is read next as ordinary text.
        if (read_escape_digits(value, 16, HEX_ESCAPE_DIGITS) == 0) {
            put_backslash_and(w, 'x');
            return;
        }
    } else if (c == '\'' || c == '"') {
        value = static_cast<unsigned>(c);
    } else if (value == NOT_AN_ESCAPE) {
        put_backslash_and(w, c);
        return;
    }
    // The finished word is a NUL-terminated string, so a stored zero byte would cut off everything
    // behind it.
    if (value != 0)
        put_char(w.text, static_cast<int>(value), true);
}

// $'...': backslash escapes decoded, every byte stored escaped.
void read_dollar_squote(word_builder& w) {
    // The marks are written even when nothing stands between the quotes, so that the encoded word
    // still shows that quotes were there.
    w.text += static_cast<char>(CTL_QUOTE_MARK);
    for (;;) {
        const int c = read_input_char();
        if (c == INPUT_END)
            syntax_error("unterminated quoted string");
        if (c == '\'')
            break;
        if (c == '\n')
            count_input_line();
        if (c == '\\')
            read_squote_escape(w);
        else
            put_char(w.text, c, true);
    }
    w.text += static_cast<char>(CTL_QUOTE_MARK);
    w.quoted = true;
}

// Called with the opening quote already consumed. No byte but the closing quote is special, so a
// backslash is stored like any other. The pair of marks makes '' different from no word at all.
void read_squoted(word_builder& w) {
    w.text += static_cast<char>(CTL_QUOTE_MARK);
    for (;;) {
        const int c = read_input_char();
        if (c == INPUT_END)
            syntax_error("unterminated quoted string");
        if (c == '\'')
            break;
        if (c == '\n')
            count_input_line();
        put_char(w.text, c, true);
    }
    w.text += static_cast<char>(CTL_QUOTE_MARK);
    w.quoted = true;
}

// A backslash inside double quotes (or a here-document body).
void read_dq_backslash(word_builder& w, bool heredoc, bool in_brace) {
    // Called with the backslash consumed. It is dropped before a character that it quotes and kept
    // before others: "\$" leaves an escaped "$", while "\n" leaves both an escaped backslash and
    // the "n".
    const int c = read_input_char();
    if (c == INPUT_END) {
        put_escaped(w.text, '\\');
        return;
    }
    // Backslash and newline vanish together; just the line count shows that they were there.
    if (c == '\n') {
        count_input_line();
        return;
    }
    // Which characters the backslash quotes depends on the place. In a here-document a double
    // quote is ordinary text, inside ${...} a "}" has to be escapable or it would end the operand,
    // and in a prompt the backslash before "$" is kept for the later step that handles it.
    const bool special = c == '\\' || c == '`' || (c == '$' && !lx->prompt) ||
                         (c == '"' && !heredoc) || (in_brace && c == '}');
    if (!special)
        put_escaped(w.text, '\\');
    put_escaped(w.text, c);
    w.quoted = true;
}

// The operand of ${name<op>...} up to the matching '}'. pattern: the operand
// is a pattern, which stays one inside double quotes.
void read_brace_operand(word_builder& w, bool dquoted, bool pattern, bool heredoc) {
    // Inside double quotes an ordinary operand is quoted text, but a trimming or replacing pattern
    // keeps its special characters active: in "${x%*}" the "*" must still match.
    const bool quote_chars = dquoted && !pattern;
    for (;;) {
        const int c = next_char();
        if (c == INPUT_END)
            syntax_error("missing '}'");
        // Quotes and nested expansions are consumed whole by the calls below, so the first "}"
        // seen by this loop is the matching one.
        if (c == '}') {
            w.text += static_cast<char>(CTL_END_VAR);
            return;
        }
        // The end of an alias's text carries no character of its own, so the operand simply goes
        // on after it.
        if (c == INPUT_ALIAS_END)
            continue;
        if (c == '\n') {
            count_input_line();
            put_char(w.text, c, quote_chars);
        } else if (c == '\\') {
            // In a pattern a backslash quotes the next byte, inside double
            // quotes too.
            if (dquoted && !pattern)
                read_dq_backslash(w, heredoc, true);
            else {
                const int d = read_input_char();
                if (d == INPUT_END)
                    put_escaped(w.text, '\\');
                else
                    put_escaped(w.text, d);
                w.quoted = true;
            }
        } else if (c == '\'' && (!dquoted || pattern)) {
            // A pattern's own quotes quote it, inside double quotes too.
            read_squoted(w);
        } else if (c == '"') {
            // The opening mark is written here because read_dquoted starts after the quote and
            // writes just the closing one.
            w.text += static_cast<char>(CTL_QUOTE_MARK);
            read_dquoted(w, false);
        } else if (c == '$') {
            read_dollar(w, dquoted, heredoc, false);
        } else if (c == '`') {
            read_backquote(w, dquoted);
        } else {
            put_char(w.text, c, quote_chars);
        }
    }
}

// Reads the body of $(( )) up to the closing "))".
void read_arith(word_builder& w, bool dquoted) {
    // read_dollar comes here as soon as it has seen "$((", with no way back to a command
    // substitution. A subshell at the start of a substitution therefore needs a blank, as in "$(
    // (".
    w.text += static_cast<char>(CTL_ARITH);
    // Counts the open inner parentheses. In "$((1+(2)))" the first ")" brings depth from 1 to 0,
    // and the next two, found at depth 0, close the expression.
    int depth = 0;
    for (;;) {
        const int c = next_char();
        if (c == INPUT_END)
            syntax_error("missing '))'");
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0) {
                const int d = next_char();
                if (d == ')') {
                    w.text += static_cast<char>(CTL_END_ARITH);
                    return;
                }
                // A lone ")" at depth 0 is kept as part of the text, and the byte after it goes
                // back to be looked at on its own.
                unread_input_char(d);
            } else {
                --depth;
            }
        } else if (c == '$') {
            // The arith flag makes a "$" followed by a single quote stay plain text, and lets the
            // operand of a ${...} be read as quoted. The continue matters here and below: what was
            // read is already in the word and must not be stored again.
            read_dollar(w, true, false, true);
            continue;
        } else if (c == '`') {
            read_backquote(w, dquoted);
            continue;
        } else if (c == '\\') {
            const int d = read_input_char();
            if (d != INPUT_END)
                put_escaped(w.text, d);
            continue;
        } else if (c == '\n') {
            count_input_line();
        }
        put_char(w.text, c, false);
    }
}

// What a nested parse would overwrite. The arena, the interactive flag and the prompt flag are not
// included, so a caller that changes one of those restores it itself.
struct saved_lexer {
    int last_token;
    bool pushback;
    unsigned check;
    const char* word_text;
    bool word_quoted;
    substitution* word_substitutions;
    redirection* redir;
    std::vector<pending_heredoc> heredocs;
};

saved_lexer save_lexer() {
    // The pending here-documents are moved out rather than copied, so a newline inside a nested
    // command reads the bodies of that command's own documents and not those of the command around
    // it.
    saved_lexer s{lx->last_token,  lx->pushback,           lx->check, lx->word_text,
                  lx->word_quoted, lx->word_substitutions, lx->redir, std::move(lx->heredocs)};
    lx->heredocs.clear();
    lx->pushback = false;
    lx->check = 0;
    return s;
}

// Puts back everything save_lexer took, including a token that was pushed back. Each saved state
// is good for one restore, because the here-documents are moved out of it.
void restore_lexer(saved_lexer& s) {
    lx->last_token = s.last_token;
    lx->pushback = s.pushback;
    lx->check = s.check;
    lx->word_text = s.word_text;
    lx->word_quoted = s.word_quoted;
    lx->word_substitutions = s.word_substitutions;
    lx->redir = s.redir;
    lx->heredocs = std::move(s.heredocs);
}

// $( ... ): the list is parsed straight from the input.
void read_command_substitution(word_builder& w) {
    // No text is collected first: the nested parser reads from the same input, so quotes, comments
    // and case patterns that contain ")" are understood properly. The list leaves the closing ")"
    // pushed back for the read_token below.
    saved_lexer saved = save_lexer();
    node* tree = parse_list(LIST_NESTED);
    if (read_token() != TRP)
        unexpected(TRP);
    restore_lexer(saved);
    // The tree is null for an empty "$()". It is still pushed, since each CTL_BACKQUOTE must have
    // its entry.
    w.substitutions.push_back(tree);
    w.text += static_cast<char>(CTL_BACKQUOTE);
}

// Works in two passes: the text up to the closing backquote is collected with one level of
// backslashes removed, then parsed as an input of its own. This is what makes nesting work: an
// inner \`date\` becomes `date` in the body and is read as a substitution by the second pass.
void read_backquote(word_builder& w, bool dquoted) {
    std::string body;
    for (;;) {
        int c = read_input_char();
        if (c == INPUT_END)
            syntax_error("EOF in backquote substitution");
        if (c == '`')
            break;
        if (c == '\\') {
            c = read_input_char();
            if (c == INPUT_END)
                syntax_error("EOF in backquote substitution");
            // The backslash goes away before these characters and stays before others. A double
            // quote counts just inside double quotes.
            if (!(c == '\\' || c == '`' || c == '$' || (dquoted && c == '"')))
                body += '\\';
        }
        if (c == '\n')
            count_input_line();
        body += static_cast<char>(c);
    }
    saved_lexer saved = save_lexer();
    push_input_string(std::move(body));
    const bool was_interactive = lx->interactive;
    lx->interactive = false;
    node* tree;
    try {
        tree = parse_list(LIST_NESTED);
        // The list also stops at tokens such as ")" or "done", which have no opening here, so
        // anything but the end of the body is an error.
        if (read_token() != TEOF)
            unexpected(-1);
    } catch (...) {
        // The body must be taken off the input stack on the error path too, or the next command
        // would be read from what is left of it.
        pop_input_source();
        lx->interactive = was_interactive;
        throw;
    }
    pop_input_source();
    lx->interactive = was_interactive;
    restore_lexer(saved);
    w.substitutions.push_back(tree);
    w.text += static_cast<char>(CTL_BACKQUOTE);
}

bool is_special_parameter(int c) {
    return c == '!' || c == '#' || c == '$' || c == '*' || c == '-' || c == '?' || c == '@' ||
           (c >= '0' && c <= '9');
}

// After "${#", with c the next character: whether it is the length
// operator and not the parameter "#" itself. When it is, c becomes the first
// character of the name.
bool read_length_mark(int& c) {
    // "${#x}" is a length because a name follows. For a special character one more byte decides:
    // "${##}" is the length of $#, while "${##a}" trims "a" from $#. "${#}" fails both tests and
    // is the parameter itself.
    const int d = next_char();
    if (is_name_start(d) || (d >= '0' && d <= '9')) {
        c = d;
        return true;
    }
    if (is_special_parameter(d) || d == '@') {
        const int e = next_char();
        unread_input_char(e);
        if (e == '}') {
            c = d;
            return true;
        }
    }
    // On failure c is still "#", which read_parameter_name then takes as the parameter's own name.
    unread_input_char(d);
    return false;
}

// The parameter's name from c on into the word: a name, digits (one
// without braces) or a special parameter; c becomes the character after it.
// False when c begins none of them.
bool read_parameter_name(word_builder& w, int& c, bool brace) {
    // Without braces a positional parameter has one digit: "$12" is $1 followed by the text "2",
    // while "${12}" is the twelfth. The look-ahead left in c has been consumed from the input, so
    // the caller must use it or give it back.
    if (is_name_start(c)) {
        while (is_name_char(c)) {
            w.text += static_cast<char>(c);
            c = next_char();
        }
    } else if (c >= '0' && c <= '9') {
        w.text += static_cast<char>(c);
        c = next_char();
        while (brace && c >= '0' && c <= '9') {
            w.text += static_cast<char>(c);
            c = next_char();
        }
    } else if (is_special_parameter(c) || c == '@') {
        w.text += static_cast<char>(c);
        c = next_char();
    } else {
        return false;
    }
    return true;
}

// The operator after a name in braces, c its first character: the subtype
// with its colon bit, VSBAD for one that only expansion can report; pattern is
// set for the trimming and replacing operators, whose operand is a pattern.
unsigned char read_operator(int c, bool& pattern) {
    // The colon is remembered first, because its meaning depends on what follows: "${x:-a}" is
    // VSMINUS with VAR_COLON, but "${x:2}" has no operator character after the colon and becomes a
    // substring.
    unsigned char colon = 0;
    if (c == ':') {
        colon = VAR_COLON;
        c = next_char();
    }
    switch (c) {
    case '-': return VSMINUS | colon;
    case '+': return VSPLUS | colon;
    case '?': return VSQUESTION | colon;
    case '=': return VSASSIGN | colon;
    default: break;
    }
    if (colon) {
        // The byte belongs to the operand, as the "2" in "${x:2}" does, so it goes back for
        // read_brace_operand.
        unread_input_char(c);
        return VSSUBSTR;
    }
    if (c == '%' || c == '#') {
        // A doubled operator character selects the longest match: "${x%%a}" gives VSTRIMRIGHTMAX
        // and "${x%a}" gives VSTRIMRIGHT.
        const int d = next_char();
        const bool max = d == c;
        if (!max)
            unread_input_char(d);
        pattern = true;
        return c == '%' ? (max ? VSTRIMRIGHTMAX : VSTRIMRIGHT) : (max ? VSTRIMLEFTMAX : VSTRIMLEFT);
    }
    if (c == '/') {
        const int d = next_char();
        if (d != '/')
            unread_input_char(d);
        pattern = true;
        return d == '/' ? VSREPLACEALL : VSREPLACE;
    }
    // The unknown character is given back so that the operand reader runs over it up to the "}",
    // which leaves the input in step although the expansion is bad.
    unread_input_char(c);
    return VSBAD;
}

// Called after the "$". A parameter is encoded as CTL_VAR, a subtype byte, the name and "=". Where
// an operand can follow, the operand and CTL_END_VAR come next: "${x:-a}" is CTL_VAR, VSMINUS with
// the colon bit, "x", "=", "a", CTL_END_VAR. A plain "$x" or a length has no end mark.
void read_dollar(word_builder& w, bool dquoted, bool heredoc, bool arith) {
    // Expansions nest without limit in the input, and each level comes back through this function,
    // so the depth is checked here.
    check_stack_depth();
    int c = next_char();
    if (c == '(') {
        const int d = next_char();
        if (d == '(') {
            read_arith(w, dquoted);
            return;
        }
        unread_input_char(d);
        read_command_substitution(w);
        return;
    }
    // In the other contexts a single quote has no such meaning, so "$'" falls through to the
    // branch that stores a literal "$".
    if (c == '\'' && !dquoted && !heredoc && !arith) {
        read_dollar_squote(w);
        return;
    }
    const bool brace = c == '{';
    if (brace)
        c = next_char();
    else if (!(c == '_' || is_name_start(c) || is_special_parameter(c))) {
        // Nothing that names a parameter follows, so the "$" is ordinary text and the next byte is
        // read again by the caller.
        w.text += '$';
        unread_input_char(c);
        return;
    }
    w.text += static_cast<char>(CTL_VAR);
    // The subtype is known only after the name has been read, so a byte is reserved and filled in
    // later. An index is kept because appending may move the string's buffer.
    const std::size_t subtype_at = w.text.size();
    w.text += static_cast<char>(VSNORMAL);
    unsigned char subtype = brace && c == '#' && read_length_mark(c) ? VSLENGTH : VSNORMAL;
    bool bad = !read_parameter_name(w, c, brace) && brace;
    if (!brace) {
        // Without braces the name ends at the first byte that cannot belong to it; in "$x.txt" the
        // "." goes back into the input.
        unread_input_char(c);
        w.text += '=';
        return;
    }
    bool pattern = false;
    if (bad) {
        subtype = VSBAD; // found at expansion time
    } else if (subtype == VSLENGTH) {
        // A length takes no operator, so "${#x-a}" is marked bad instead of being read as a
        // default value.
        if (c != '}')
            bad = true, subtype = VSBAD;
    } else if (c == '}') {
        subtype = VSNORMAL;
    } else {
        subtype = read_operator(c, pattern);
    }
    w.text[subtype_at] = static_cast<char>(subtype);
    w.text += '=';
    if (subtype == VSNORMAL || (subtype == VSLENGTH && !bad))
        return;
    // In "${}" the closing brace is already consumed as the look-ahead. Reading an operand now
    // would run on to some later "}".
    if (bad && c == '}') {
        w.text += static_cast<char>(CTL_END_VAR);
        return;
    }
    read_brace_operand(w, dquoted || arith, pattern, heredoc);
}

// Called with the opening mark already written; it adds the closing one. In here-document mode,
// which prompts use as well, the text ends with its input source, a double quote is ordinary, and
// neither the mark nor the quoted flag is set.
void read_dquoted(word_builder& w, bool heredoc) {
    for (;;) {
        const int c = next_char();
        if (c == INPUT_END) {
            if (heredoc)
                return;
            syntax_error("unterminated quoted string");
        }
        if (c == '"' && !heredoc)
            break;
        if (c == INPUT_ALIAS_END)
            continue;
        if (c == '\n')
            count_input_line();
        if (c == '\\')
            read_dq_backslash(w, heredoc, false);
        else if (c == '$')
            read_dollar(w, true, heredoc, false);
        else if (c == '`')
            read_backquote(w, true);
        else
            put_char(w.text, c, true);
    }
    w.text += static_cast<char>(CTL_QUOTE_MARK);
    w.quoted = true;
}

// Moves the builder's contents into the parse's arena, so the word lives as long as the tree.
word* finish_word(word_builder& w) {
    word* result = lx->memory->make<word>();
    result->text = lx->memory->copy(w.text);
    // link points at the pointer that the next element has to fill. This appends in input order
    // without a special case for the first element, and the other lists in the parser are built
    // the same way.
    substitution** link = &result->substitutions;
    for (node* tree : w.substitutions) {
        auto* s = lx->memory->make<substitution>();
        s->tree = tree;
        *link = s;
        link = &s->next;
    }
    return result;
}

// Called after the operator's first byte, with fd -1 when no number stood before it: ">" then
// means descriptor 1 and "<" means 0. Only the operator is read here; the target word is left to
// read_redirection_target, which finds the node in lx->redir.
int read_redirection_operator(int c, int fd) {
    auto* r = lx->memory->make<redirection>();
    int d;
    if (c == '&') { // &>
        r->kind = REDIR_TO_BOTH;
        r->fd = 1;
    } else if (c == '>') {
        r->fd = fd < 0 ? 1 : fd;
        d = next_char();
        if (d == '>')
            r->kind = REDIR_APPEND;
        else if (d == '|')
            r->kind = REDIR_CLOBBER;
        else if (d == '&')
            r->kind = REDIR_DUP_OUT;
        else {
            r->kind = REDIR_TO;
            unread_input_char(d);
        }
    } else {
        r->fd = fd < 0 ? 0 : fd;
        d = next_char();
        if (d == '<') {
            // Every here-document starts out as quoted, and read_redirection_target changes the
            // kind once it sees a delimiter without quotes.
            r->kind = REDIR_HEREDOC_QUOTED;
            const int e = next_char();
            const bool strip = e == '-';
            if (!strip)
                unread_input_char(e);
            lx->heredocs.push_back({r, std::string(), strip});
        } else if (d == '&') {
            r->kind = REDIR_DUP_IN;
        } else if (d == '>') {
            r->kind = REDIR_FROM_TO;
        } else {
            r->kind = REDIR_FROM;
            unread_input_char(d);
        }
    }
    lx->redir = r;
    return TREDIR;
}

// Reads a word that starts with c in base context; returns TWORD or TREDIR.
int read_word_token(int c) {
    word_builder w;
    // Taken once at the start: while a here-document delimiter is read, "$" and the backquote are
    // plain characters and nothing is expanded.
    bool eof_mark = lx->check & CHECK_EOF_MARK;
    for (;; c = next_char()) {
        if (c == INPUT_END)
            break;
        if (c == INPUT_ALIAS_END)
            break;
        if (c == '\n') {
            // The newline must come as a token of its own, since that token is what reads the
            // pending here-documents.
            unread_input_char(c);
            break;
        }
        if (is_special_base(c)) {
            // Digits directly before "<" or ">" are a descriptor number, not a word: "2>f"
            // redirects descriptor 2, but in "a2>f" the word "a2" ends first. An empty text passes
            // too and gives -1. More than nine digits, or quoted ones, stay a word.
            const bool digits = !w.quoted && w.text.size() <= MAX_FD_DIGITS &&
                                std::all_of(w.text.begin(), w.text.end(),
                                            [](char ch) { return ch >= '0' && ch <= '9'; });
            if ((c == '<' || c == '>') && digits && w.substitutions.empty()) {
                const int fd = w.text.empty() ? -1 : std::stoi(w.text);
                return read_redirection_operator(c, fd);
            }
            unread_input_char(c);
            break;
        }
        switch (c) {
        case '\\': {
            const int d = read_input_char();
            if (d == INPUT_END)
                put_escaped(w.text, '\\');
            else
                put_escaped(w.text, d);
            w.quoted = true;
            break;
        }
        case '\'': read_squoted(w); break;
        case '"':
            w.text += static_cast<char>(CTL_QUOTE_MARK);
            read_dquoted(w, false);
            break;
        case '$':
            if (eof_mark)
                w.text += '$';
            else
                read_dollar(w, false, false, false);
            break;
        case '`':
            if (eof_mark)
                w.text += '`';
            else
                read_backquote(w, false);
            break;
        default: put_char(w.text, c, false);
        }
    }
    word* result = finish_word(w);
    // The result is handed to the parser through these fields, so it has to pick them up before
    // the next word is read.
    lx->word_text = result->text;
    lx->word_quoted = w.quoted;
    lx->word_substitutions = result->substitutions;
    return TWORD;
}

// The quoting of a here-document delimiter removed.
std::string delimiter_text(const char* encoded) {
    // The delimiter is compared with raw input lines, so the encoding has to go: 'EOF' loses its
    // two marks and E\OF its CTL_ESCAPE, and both become EOF.
    std::string out;
    for (const char* p = encoded; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == CTL_QUOTE_MARK)
            continue;
        if (c == CTL_ESCAPE && p[1]) {
            out += *++p;
            continue;
        }
        out += *p;
    }
    return out;
}

// One line of a here-document body with its newline (none at the end of
// the input); in an unquoted one a backslash-newline joins the next line.
// ended: the line had its newline.
std::string read_heredoc_line(bool quoted, bool strip_tabs, bool& ended, bool& at_end) {
    std::string line;
    ended = false;
    int c = read_input_char();
    // Tabs are stripped once per returned line, so a line joined on by a backslash keeps its own
    // leading tabs.
    if (strip_tabs)
        while (c == '\t')
            c = read_input_char();
    // Tested before the loop, so it means that nothing was left to read. A last line that lacks
    // its newline still comes back as text, with ended false.
    at_end = c == INPUT_END;
    while (c != INPUT_END) {
        if (c == '\\' && !quoted) {
            const int d = read_input_char();
            if (d == '\n') { // joined line
                count_input_line();
                c = read_input_char();
                continue;
            }
            // An escaped backslash escapes nothing after it.
            line += '\\';
            // Both backslashes stay in the line, because heredoc_document decodes the body later.
            // Taking them as a pair stops the second from joining the next line.
            if (d == '\\') {
                line += '\\';
                c = read_input_char();
            } else {
                // The byte after the backslash goes through the loop again, so the end of the
                // input is noticed there.
                c = d;
            }
            continue;
        }
        line += static_cast<char>(c);
        if (c == '\n') {
            ended = true;
            count_input_line();
            break;
        }
        c = read_input_char();
    }
    return line;
}

// The body up to the delimiter line (or the end of the input).
std::string read_heredoc_body(const pending_heredoc& doc, bool quoted) {
    std::string body;
    for (;;) {
        bool ended, at_end;
        const std::string line = read_heredoc_line(quoted, doc.strip_tabs, ended, at_end);
        if (at_end)
            break;
        // The newline is left out of the comparison: "EOF" with its newline has size 4 and is
        // compared over 3 bytes. The whole line must match, so a trailing blank keeps it part of
        // the body.
        const std::size_t content = ended ? line.size() - 1 : line.size();
        if (content == doc.delimiter.size() && line.compare(0, content, doc.delimiter) == 0)
            break;
        body += line;
        if (!ended)
            break;
    }
    return body;
}

// The body as a word: literal when the delimiter was quoted, else read as
// inside double quotes (parameters, substitutions, backslashes).
word* heredoc_document(std::string body, bool quoted) {
    word_builder w;
    if (quoted) {
        // Nothing is expanded in a quoted document, but bytes equal to the markers still have to
        // be escaped, which put_char does without the quoted flag.
        for (char ch : body)
            put_char(w.text, static_cast<unsigned char>(ch), false);
        return finish_word(w);
    }
    // This runs in the middle of reading a newline token, so the parser's token state is set aside
    // while the body is lexed as an input of its own.
    saved_lexer saved = save_lexer();
    push_input_string(std::move(body));
    try {
        read_dquoted(w, true);
    } catch (...) {
        pop_input_source();
        throw;
    }
    pop_input_source();
    restore_lexer(saved);
    return finish_word(w);
}

void read_heredoc_bodies() {
    std::vector<pending_heredoc> docs = std::move(lx->heredocs);
    lx->heredocs.clear();
    // The bodies follow the line in the order of the operators: after "cat <<A <<B" the text for A
    // comes first.
    for (pending_heredoc& doc : docs) {
        const bool quoted = doc.redir->kind == REDIR_HEREDOC_QUOTED;
        doc.redir->document = heredoc_document(read_heredoc_body(doc, quoted), quoted);
    }
}

// Reads one token without looking at keywords, aliases or pushback; read_token adds those. "<" and
// ">" have no case of their own: they reach read_word_token, which finds no text before them and
// turns them into a redirection.
int read_token_raw() {
    int c;
    for (;;) {
        c = next_char();
        if (c == ' ' || c == '\t' || c == INPUT_ALIAS_END)
            continue;
        // A comment can begin just where a token would, so "a#b" remains one word. The newline
        // that ends it stays in c and becomes the TNL token below.
        if (c == '#') {
            while (c != '\n' && c != INPUT_END)
                c = read_input_char();
        }
        break;
    }
    switch (c) {
    case INPUT_END: return TEOF;
    case '\n':
        count_input_line();
        // The bodies start right after this newline, so they must be read before the token is
        // returned and anything else looks at the input.
        if (!lx->heredocs.empty())
            read_heredoc_bodies();
        return TNL;
    case '(': return TLP;
    case ')': return TRP;
    case '&': {
        const int d = next_char();
        if (d == '&')
            return TAND;
        if (d == '>')
            return read_redirection_operator('&', -1);
        unread_input_char(d);
        return TBACKGND;
    }
    case '|': {
        const int d = next_char();
        if (d == '|')
            return TOR;
        unread_input_char(d);
        return TPIPE;
    }
    case ';': {
        const int d = next_char();
        if (d == ';')
            return TENDCASE;
        unread_input_char(d);
        return TSEMI;
    }
    default: return read_word_token(c);
    }
}

// The parser's way to the next token. A word may turn into a keyword or be replaced by alias text,
// depending on the bits in lx->check, and the result is kept in last_token for pushback and error
// messages.
int read_token() {
    unsigned check = lx->check;
    lx->check = 0;
    if (lx->pushback) {
        lx->pushback = false;
        if (check & CHECK_NEWLINES)
            while (lx->last_token == TNL)
                lx->last_token = read_token_raw();
        // A pushed-back word can still become a keyword under the new bits: in "function f { ...;
        // }" the "{" is first read as a word and turns into TBEGIN here. Aliases are not looked up
        // again, so a caller that peeks must ask for them at the first read.
        if (lx->last_token == TWORD && (check & CHECK_KEYWORDS) && !lx->word_quoted) {
            const int k = keyword_index(lx->word_text);
            if (k >= 0)
                lx->last_token = KEYWORD_BASE + k;
        }
        return lx->last_token;
    }
    for (;;) {
        take_alias_blank_end();
        // Just the delimiter bit matters to the raw lexer. It is cleared again after the read so
        // that it does not reach a later word.
        lx->check = check & CHECK_EOF_MARK;
        int t = read_token_raw();
        lx->check = 0;
        if (check & CHECK_NEWLINES)
            while (t == TNL) {
                lx->check = check & CHECK_EOF_MARK;
                t = read_token_raw();
                lx->check = 0;
            }
        // The word after an alias whose text ends in a blank is one too.
        if (take_alias_blank_end())
            check |= CHECK_ALIASES;
        if (t == TWORD && !lx->word_quoted) {
            // Keywords are tried before aliases, so an alias cannot replace a reserved word where
            // one is accepted.
            if (check & CHECK_KEYWORDS) {
                const int k = keyword_index(lx->word_text);
                if (k >= 0) {
                    t = KEYWORD_BASE + k;
                    lx->last_token = t;
                    return t;
                }
            }
            if (check & CHECK_ALIASES) {
                alias_record* a = find_alias(lx->word_text);
                // An alias whose text is still being read is not expanded again; otherwise "ls"
                // defined as "ls -l" would never end. After a push the loop reads the first token
                // of the new text, which may itself be an alias.
                if (a && !a->in_use) {
                    push_alias_text(a);
                    continue;
                }
            }
        }
        lx->last_token = t;
        return t;
    }
}

// Sets the single look-ahead slot, so the next read_token returns this token again. Any bits in
// lx->check are used up by the peek.
int peek_token() {
    const int t = read_token();
    lx->pushback = true;
    return t;
}

// The tokens that close some construct and cannot begin a command. The list does not check which
// construct is open; the caller's expect() does that and reports a wrong one.
bool ends_nested_list(int t) {
    return t == TEOF || t == TRP || t == TENDCASE || t == TDO || t == TDONE || t == TELIF ||
           t == TELSE || t == TESAC || t == TFI || t == TTHEN || t == TEND;
}

// The line is where the lexer stands now, which may be past the start of the command. Callers that
// need the start note input_line() earlier and overwrite the field.
node* make_node(node_kind kind) {
    node* n = lx->memory->make<node>();
    n->kind = kind;
    n->line = input_line();
    return n;
}

node* binary(node_kind kind, node* left, node* right) {
    node* n = make_node(kind);
    n->left = left;
    n->right = right;
    return n;
}

node* parse_and_or();
node* parse_pipeline();
node* parse_command();

// Leaves lx->check to the caller. After parse_list the closing keyword is normally already
// recognized and pushed back, so no bits are needed.
void expect(int t) {
    if (read_token() != t)
        unexpected(t);
}

// Reads the word after an operator. The node comes from lx->redir, so this must run before another
// operator is read.
void read_redirection_target() {
    redirection* r = lx->redir;
    const bool heredoc = r->kind == REDIR_HEREDOC_QUOTED;
    if (heredoc)
        lx->check = CHECK_EOF_MARK;
    // The pending record was pushed by the operator; its delimiter is set here.
    if (read_token() != TWORD)
        unexpected(-1);
    word* target = lx->memory->make<word>();
    target->text = lx->word_text;
    target->substitutions = lx->word_substitutions;
    if (heredoc) {
        // Quotes anywhere in the delimiter keep the body literal; without them the kind changes,
        // and the body will be expanded.
        if (!lx->word_quoted)
            r->kind = REDIR_HEREDOC;
        for (auto it = lx->heredocs.rbegin(); it != lx->heredocs.rend(); ++it)
            if (it->redir == r) {
                it->delimiter = delimiter_text(target->text);
                break;
            }
        return;
    }
    // ">&-" stores -1 and "2>&1" stores 1 in target_fd, both without a target word. Anything else,
    // such as ">&$fd", is kept as a word, since its value is not known while parsing.
    if (r->kind == REDIR_DUP_OUT || r->kind == REDIR_DUP_IN) {
        const char* text = target->text;
        if (!lx->word_quoted && text[0] == '-' && !text[1]) {
            r->target_fd = -1;
            return;
        }
        if (!lx->word_quoted && *text && std::strlen(text) <= MAX_FD_DIGITS &&
            std::all_of(text, text + std::strlen(text),
                        [](char ch) { return ch >= '0' && ch <= '9'; })) {
            r->target_fd = std::atoi(text);
            return;
        }
    }
    r->target = target;
}

// Before a command of a list: whether the list ends here (result becomes
// PARSE_EOF at the end of the input before any command of the top level).
bool list_ends_here(int flags, bool nested, bool any, node*& result) {
    // At the top level newlines are not skipped, because one ends the command: a blank line gives
    // a null result. Elsewhere they are skipped before each command.
    lx->check =
        CHECK_ALIASES | CHECK_KEYWORDS | ((flags & LIST_TOP) ? 0U : unsigned{CHECK_NEWLINES});
    const int t = peek_token();
    if (t == TNL && (flags & LIST_TOP)) {
        read_token();
        return true;
    }
    if (t == TEOF) {
        // When commands were read before the end of the input, they are returned first and the
        // next call reports PARSE_EOF.
        if ((flags & LIST_TOP) && !any)
            result = PARSE_EOF;
        return true;
    }
    // A closing token in a list that still needs a command is not accepted here; parse_command
    // then reports it as unexpected.
    return nested && ends_nested_list(t);
}

// A pipe carries the background flag itself, and a redirected command is converted in place,
// keeping its left child and redirections. Other commands get a new node around them.
node* make_background(node* n) {
    if (n->kind == NODE_PIPE) {
        n->background = true;
        return n;
    }
    if (n->kind == NODE_REDIRECTED) {
        n->kind = NODE_BACKGROUND;
        return n;
    }
    node* b = make_node(NODE_BACKGROUND);
    b->left = n;
    return b;
}

// At the top level, after ";" or "&": whether the line ends there. The next
// command's first word is read as one (an alias).
bool top_line_ends() {
    // The bits asked for here are those of a command's first word. The word is pushed back, and a
    // pushed-back word gets no alias lookup later.
    lx->check = CHECK_ALIASES | CHECK_KEYWORDS;
    const int after = peek_token();
    if (after == TNL) {
        read_token();
        return true;
    }
    return after == TEOF;
}

// After a command of a list and the token that followed it: whether the
// list ends.
bool list_ends_after(int next, int flags) {
    const bool top = flags & LIST_TOP;
    if (next == TSEMI || next == TBACKGND)
        return top && top_line_ends();
    if (next == TNL || next == TEOF) {
        if (top)
            return true;
        // The newline or end of input is left for list_ends_here, which skips the one and ends the
        // list at the other.
        lx->pushback = true;
        return false;
    }
    lx->pushback = true;
    // At the top level nothing is open that this token could close, as with a stray ")".
    if (top)
        unexpected(-1);
    return true;
}

// Builds a chain that leans left: "a; b; c" becomes a sequence of (a, b) and c. A "&" applies to
// the whole and-or list before it, so "a && b &" runs both in the background, but not what came
// earlier.
node* parse_list(int flags) {
    node* result = nullptr;
    bool nested = flags & LIST_NESTED;
    bool any = false;
    while (!list_ends_here(flags, nested, any, result)) {
        node* n = parse_and_or();
        any = true;
        const int next = read_token();
        if (next == TBACKGND)
            n = make_background(n);
        result = result ? binary(NODE_SEQUENCE, result, n) : n;
        // One command has been read, so from now on a closing token may end the list.
        if (!(flags & LIST_TOP))
            nested = true;
        if (list_ends_after(next, flags))
            break;
    }
    return result;
}

// "&&" and "||" have the same rank and group from the left: "a && b || c" is an OR whose left side
// is the AND.
node* parse_and_or() {
    node* left = parse_pipeline();
    for (;;) {
        const int t = read_token();
        if (t != TAND && t != TOR) {
            lx->pushback = true;
            return left;
        }
        lx->check = CHECK_ALIASES | CHECK_KEYWORDS | CHECK_NEWLINES;
        node* right = parse_pipeline();
        left = binary(t == TAND ? NODE_AND : NODE_OR, left, right);
    }
}

node* parse_pipeline() {
    // Newlines the caller skips (after "&&" and "||") are skipped here too.
    lx->check = CHECK_ALIASES | CHECK_KEYWORDS | (lx->check & CHECK_NEWLINES);
    bool negate = false;
    if (read_token() == TNOT) {
        negate = true;
        lx->check = CHECK_ALIASES | CHECK_KEYWORDS;
    } else {
        // The token was read with the alias and keyword bits, so parse_command can take it back
        // without setting them again.
        lx->pushback = true;
    }
    node* first = parse_command();
    node* result = first;
    // A single command is returned as it is; a pipe node exists just when there are at least two.
    if (peek_token() == TPIPE) {
        node* pipe = make_node(NODE_PIPE);
        pipe_cell** link = &pipe->commands;
        auto add = [&](node* cmd) {
            auto* cell = lx->memory->make<pipe_cell>();
            cell->command = cmd;
            *link = cell;
            link = &cell->next;
        };
        add(first);
        while (read_token() == TPIPE) {
            lx->check = CHECK_ALIASES | CHECK_KEYWORDS | CHECK_NEWLINES;
            add(parse_command());
        }
        lx->pushback = true;
        result = pipe;
    }
    // The "!" covers the whole pipeline: "! a | b" is a NOT over the pipe, not over a.
    if (negate) {
        node* n = make_node(NODE_NOT);
        n->left = result;
        result = n;
    }
    return result;
}

// The redirections after a compound command; the word after them may be a
// reserved word ("fi" in "if { true; } then ... fi").
redirection* parse_trailing_redirections() {
    redirection* head = nullptr;
    redirection** link = &head;
    for (;;) {
        // Keywords are recognized so that a "}" or "fi" right after the redirections is pushed
        // back as the closing token that the enclosing list expects.
        lx->check = CHECK_KEYWORDS;
        if (read_token() != TREDIR)
            break;
        redirection* r = lx->redir;
        read_redirection_target();
        *link = r;
        link = &r->next;
    }
    lx->pushback = true;
    return head;
}

node* parse_simple_command(int first_token);

// The body may start on a later line and may be any command. Redirections written after it belong
// to the body, because parse_command takes them there.
node* parse_function_body() {
    lx->check = CHECK_ALIASES | CHECK_KEYWORDS | CHECK_NEWLINES;
    return parse_command();
}

// The word the lexer has just read, in the parse's memory.
word* token_word() {
    // Call it before anything else is read: the next word replaces the lexer's fields, though not
    // the text they pointed to.
    word* w = lx->memory->make<word>();
    w->text = lx->word_text;
    w->substitutions = lx->word_substitutions;
    return w;
}

// "if" read: the conditions, the branches and any elif and else up to "fi".
node* parse_if() {
    // Each elif becomes an IF node in the third child of the one before, and an else list goes
    // into the last third. "if a; then b; elif c; then d; else e; fi" gives IF(a, b, IF(c, d, e)),
    // closed by a single "fi".
    node* n = make_node(NODE_IF);
    node* current = n;
    current->left = parse_list(0);
    expect(TTHEN);
    current->right = parse_list(0);
    for (;;) {
        lx->check = CHECK_KEYWORDS;
        const int k = read_token();
        if (k == TELIF) {
            node* e = make_node(NODE_IF);
            current->third = e;
            current = e;
            current->left = parse_list(0);
            expect(TTHEN);
            current->right = parse_list(0);
            continue;
        }
        if (k == TELSE) {
            current->third = parse_list(0);
            expect(TFI);
        } else if (k != TFI) {
            unexpected(TFI);
        }
        return n;
    }
}

// "for" read: the variable, the words (without "in", "$@") and the body.
node* parse_for(int line) {
    node* n = make_node(NODE_FOR);
    n->line = line;
    if (read_token() != TWORD || lx->word_quoted || !is_valid_name(lx->word_text))
        syntax_error("bad for loop variable");
    n->name = lx->word_text;
    lx->check = CHECK_KEYWORDS | CHECK_NEWLINES;
    int k = read_token();
    if (k == TIN) {
        word** link = &n->words;
        // No bits are set for these reads, so reserved words are plain words here; the list ends
        // just at a newline or ";". "for x in; do" leaves the list empty, which differs from
        // leaving out "in".
        for (;;) {
            k = read_token();
            if (k != TWORD)
                break;
            word* w = token_word();
            *link = w;
            link = &w->next;
        }
        if (k != TNL && k != TSEMI)
            unexpected(-1);
    } else {
        // The same bytes that the lexer produces for "$@" in double quotes. The array is static
        // because the word keeps a pointer to it after this function returns.
        static constexpr char all_parameters[] = {static_cast<char>(CTL_QUOTE_MARK),
                                                  static_cast<char>(CTL_VAR),
                                                  static_cast<char>(VSNORMAL),
                                                  '@',
                                                  '=',
                                                  static_cast<char>(CTL_QUOTE_MARK),
                                                  0};
        word* w = lx->memory->make<word>();
        w->text = all_parameters;
        n->words = w;
        // The ";" in "for x; do" is used up; in "for x do" the token is already the "do" and goes
        // back.
        if (k != TSEMI)
            lx->pushback = true;
    }
    lx->check = CHECK_KEYWORDS | CHECK_NEWLINES;
    if (read_token() != TDO)
        unexpected(TDO);
    n->right = parse_list(0);
    expect(TDONE);
    return n;
}

// One "pattern | pattern) list ;;" of a case, first its token k; the next
// token is left for the caller.
case_item* parse_case_item(int k) {
    if (k == TLP)
        k = read_token();
    // A reserved word is a pattern like any other ("case if in if) ...").
    if (k >= KEYWORD_BASE && k != TESAC)
        k = TWORD;
    auto* item = lx->memory->make<case_item>();
    word** link = &item->patterns;
    for (;;) {
        if (k != TWORD)
            unexpected(TWORD);
        word* p = token_word();
        *link = p;
        link = &p->next;
        k = read_token();
        if (k == TPIPE) {
            k = read_token();
            continue;
        }
        if (k != TRP)
            unexpected(TRP);
        break;
    }
    // An empty branch is allowed. The list stops at ";;" or "esac" and leaves that token pushed
    // back.
    item->body = parse_list(LIST_NESTED);
    return item;
}

// "case" read: the subject, "in" and the items up to "esac".
node* parse_case(int line) {
    node* n = make_node(NODE_CASE);
    n->line = line;
    if (read_token() != TWORD)
        unexpected(TWORD);
    n->words = token_word();
    lx->check = CHECK_KEYWORDS | CHECK_NEWLINES;
    if (read_token() != TIN)
        unexpected(TIN);
    case_item** link = &n->items;
    for (;;) {
        lx->check = CHECK_KEYWORDS | CHECK_NEWLINES;
        const int k = read_token();
        if (k == TESAC)
            break;
        case_item* item = parse_case_item(k);
        *link = item;
        link = &item->next;
        lx->check = CHECK_KEYWORDS | CHECK_NEWLINES;
        const int after = read_token();
        // The last item may go without its ";;".
        if (after == TESAC)
            break;
        if (after != TENDCASE)
            unexpected(TESAC);
    }
    return n;
}

// "function" read: the name, an optional "()" and the body.
node* parse_function_keyword(int line) {
    if (read_token() != TWORD)
        unexpected(TWORD);
    // Reading on may replace lx->word_text, so the pointer is kept here; the text itself lies in
    // the arena and stays valid.
    const char* name = lx->word_text;
    if (lx->word_quoted || !is_valid_name(name) || is_special_builtin_name(name))
        syntax_error("bad function name");
    if (read_token() == TLP)
        expect(TRP);
    else
        lx->pushback = true;
    node* n = make_node(NODE_FUNCTION_DEF);
    n->line = line;
    n->name = name;
    n->left = parse_function_body();
    return n;
}

// Parses one command of any kind. The caller sets lx->check beforehand or has already pushed back
// a token that was read with the right bits.
node* parse_command() {
    check_stack_depth();
    // Noted before the first token, so that a command spread over several lines is given the line
    // where it starts.
    const int line = input_line();
    const int t = read_token();
    node* n = nullptr;
    switch (t) {
    case TLP: {
        n = make_node(NODE_SUBSHELL);
        n->line = line;
        n->left = parse_list(0);
        expect(TRP);
        n->redirections = parse_trailing_redirections();
        return n;
    }
    case TBEGIN:
        // Braces get no node of their own; the list's tree stands for the group, and redirections
        // after it are put in a node around it below.
        n = parse_list(0);
        expect(TEND);
        break;
    case TIF: n = parse_if(); break;
    case TWHILE:
    case TUNTIL:
        n = make_node(t == TWHILE ? NODE_WHILE : NODE_UNTIL);
        n->left = parse_list(0);
        expect(TDO);
        n->right = parse_list(0);
        expect(TDONE);
        break;
    case TFOR: n = parse_for(line); break;
    case TCASE: n = parse_case(line); break;
    // Returns directly, since the function's body has already taken any redirections that follow
    // it.
    case TFUNCTION: return parse_function_keyword(line);
    case TWORD:
    case TREDIR: return parse_simple_command(t);
    default: unexpected(-1);
    }
    // Redirections after a compound command.
    redirection* redirs = parse_trailing_redirections();
    if (redirs) {
        node* r = make_node(NODE_REDIRECTED);
        r->line = line;
        r->left = n;
        r->redirections = redirs;
        n = r;
    }
    return n;
}

// Where the next word, assignment and redirection of a simple command go.
struct command_tails {
    node* n;
    word** args;
    word** assignments;
    redirection** redirections;
    bool seen_word = false;
    bool in_test = false; // between [[ and ]], where && and || are -a and -o
};

void append_word(word**& tail, word* w) {
    *tail = w;
    tail = &w->next;
}

void append_redirection(command_tails& c) {
    redirection* r = lx->redir;
    read_redirection_target();
    *c.redirections = r;
    c.redirections = &r->next;
}

// Inside [[ ]] the operators become ordinary arguments of the command, so they do not split it
// into two. The text is a string literal and needs no arena copy.
void append_test_connective(command_tails& c, int t) {
    word* w = lx->memory->make<word>();
    w->text = t == TAND ? "-a" : "-o";
    append_word(c.args, w);
}

// name ( ) body, after the name: a function definition.
node* parse_function_definition(const node* n, const word* name) {
    // Takes the "(" that take_command_word peeked at.
    read_token();
    if (read_token() != TRP)
        unexpected(TRP);
    // lx->word_quoted still describes the name, because the parentheses read since then do not
    // touch the word fields.
    if (lx->word_quoted || !is_valid_name(name->text) || is_special_builtin_name(name->text))
        syntax_error("bad function name");
    node* f = make_node(NODE_FUNCTION_DEF);
    f->line = n->line;
    f->name = name->text;
    f->left = parse_function_body();
    return f;
}

// Takes the word just read; returns the function definition that it starts,
// if any.
node* take_command_word(command_tails& c) {
    word* w = lx->memory->make<word>();
    w->text = lx->word_text;
    w->substitutions = lx->word_substitutions;
    // Before the command word "a=1" is an assignment; after it, it is an argument, as in "cmd
    // a=1". The test sees the encoded text, so a quoted name starts with a mark and does not
    // qualify.
    if (!c.seen_word && is_assignment_word(w->text)) {
        append_word(c.assignments, w);
        return nullptr;
    }
    if (!lx->word_quoted) {
        if (std::strcmp(w->text, "[[") == 0)
            c.in_test = true;
        else if (std::strcmp(w->text, "]]") == 0)
            c.in_test = false;
    }
    const bool first = !c.seen_word;
    c.seen_word = true;
    append_word(c.args, w);
    // A function name must be the first thing in the command. The word is already stored in w,
    // because the peek may overwrite the lexer's word fields.
    if (first && !c.n->assignments && !c.n->redirections && peek_token() == TLP)
        return parse_function_definition(c.n, w);
    return nullptr;
}

node* parse_simple_command(int t) {
    node* n = make_node(NODE_COMMAND);
    command_tails c{n, &n->words, &n->assignments, &n->redirections, false, false};
    // Until the command word, each word may be an alias: after assignments
    // and redirections too.
    for (;; lx->check = c.seen_word ? 0U : unsigned{CHECK_ALIASES}, t = read_token()) {
        if (t == TREDIR) {
            append_redirection(c);
        } else if (c.in_test && (t == TAND || t == TOR)) {
            append_test_connective(c, t);
        } else if (t == TWORD) {
            if (node* f = take_command_word(c))
                return f;
        } else {
            lx->pushback = true;
            break;
        }
    }
    // A "(" after a command's words cannot start a definition any more, so it is reported here.
    if (t == TLP && n->words)
        unexpected(-1);
    return n;
}

// --- copies of function bodies ---

struct copier {
    arena& memory;
    const char* text(const char* s) { return s ? memory.copy(s) : nullptr; }
    word* words(const word* w) {
        word* head = nullptr;
        word** link = &head;
        for (; w; w = w->next) {
            word* c = memory.make<word>();
            c->text = text(w->text);
            substitution** slink = &c->substitutions;
            for (const substitution* s = w->substitutions; s; s = s->next) {
                auto* cs = memory.make<substitution>();
                cs->tree = tree(s->tree);
                *slink = cs;
                slink = &cs->next;
            }
            *link = c;
            link = &c->next;
        }
        return head;
    }
    redirection* redirs(const redirection* r) {
        redirection* head = nullptr;
        redirection** link = &head;
        for (; r; r = r->next) {
            auto* c = memory.make<redirection>();
            *c = *r;
            // The assignment above copied the pointers too, and they still lead into the old
            // arena. Each one has to be replaced here, so a pointer added to the structure needs a
            // line of its own.
            c->next = nullptr;
            c->target = words(r->target);
            c->document = words(r->document);
            *link = c;
            link = &c->next;
        }
        return head;
    }
    node* tree(const node* n) {
        if (!n)
            return nullptr;
        node* c = memory.make<node>();
        *c = *n;
        // Plain fields such as kind, line and the background flag come from the structure copy;
        // each pointer is then replaced by a deep copy. A new pointer member that is left out
        // would dangle once the source arena is released.
        c->left = tree(n->left);
        c->right = tree(n->right);
        c->third = tree(n->third);
        c->words = words(n->words);
        c->assignments = words(n->assignments);
        c->redirections = redirs(n->redirections);
        c->name = text(n->name);
        pipe_cell** plink = &c->commands;
        *plink = nullptr;
        for (const pipe_cell* p = n->commands; p; p = p->next) {
            auto* cell = memory.make<pipe_cell>();
            cell->command = tree(p->command);
            *plink = cell;
            plink = &cell->next;
        }
        case_item** ilink = &c->items;
        *ilink = nullptr;
        // The items are built from scratch, not by a structure copy, so a field added to case_item
        // has to be copied here by hand.
        for (const case_item* i = n->items; i; i = i->next) {
            auto* item = memory.make<case_item>();
            item->patterns = words(i->patterns);
            item->body = tree(i->body);
            *ilink = item;
            ilink = &item->next;
        }
        return c;
    }
};

} // namespace

// Compares with ASCII letters, not with isalpha, so the answer does not depend on the locale.
bool is_name_start(unsigned char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_name_char(unsigned char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

bool is_valid_name(const char* text) {
    // An empty string fails here, since its NUL byte cannot start a name.
    if (!is_name_start(static_cast<unsigned char>(*text)))
        return false;
    for (++text; *text; ++text)
        if (!is_name_char(static_cast<unsigned char>(*text)))
            return false;
    return true;
}

bool is_assignment_word(const char* text) {
    if (!is_name_start(static_cast<unsigned char>(*text)))
        return false;
    const char* p = text + 1;
    while (is_name_char(static_cast<unsigned char>(*p)))
        ++p;
    // True for "a=1" and "a=". Any marker byte ends the scan of the name, so "a$x=1" in its
    // encoded form is not an assignment.
    return *p == '=';
}

int keyword_index(const char* text) {
    // Gives an index into shell_keywords, from 0 for "!" to 16 for "}", or -1. Callers add
    // KEYWORD_BASE to get the token.
    const auto* end = std::end(shell_keywords);
    const auto* it =
        std::lower_bound(std::begin(shell_keywords), end, text,
                         [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    if (it != end && std::strcmp(*it, text) == 0)
        return static_cast<int>(it - std::begin(shell_keywords));
    return -1;
}

// Parses one top-level line's worth of commands, or more lines where a construct is still open.
// The tree lives in memory, so the arena must outlast it. The result is null for a blank line and
// PARSE_EOF when the input has ended.
node* parse_next_command(arena& memory, bool interactive) {
    if (!lx)
        lx = new lexer;
    lx->memory = &memory;
    // An earlier parse that ended in an exception may have left a token, bits or here-documents
    // behind, so they are cleared before each command.
    lx->pushback = false;
    lx->check = 0;
    lx->heredocs.clear();
    lx->interactive = interactive;
    if (interactive)
        set_next_prompt(PROMPT_PRIMARY);
    node* n = parse_list(LIST_TOP);
    // Documents are still pending when the line ended at the end of the input and not at a
    // newline; their nodes get a document here all the same.
    if (!lx->heredocs.empty())
        read_heredoc_bodies();
    if (interactive)
        set_next_prompt(PROMPT_NONE);
    return n;
}

word* parse_prompt_word(arena& memory) {
    if (!lx)
        lx = new lexer;
    // A prompt may be wanted while a command is half parsed, so the arena and the token state are
    // put back on both ways out. The prompt's text must already be the current input, and it is
    // read to its end.
    arena* saved_memory = lx->memory;
    saved_lexer saved = save_lexer();
    lx->memory = &memory;
    lx->prompt = true;
    word_builder w;
    try {
        read_dquoted(w, true);
    } catch (...) {
        lx->memory = saved_memory;
        lx->prompt = false;
        restore_lexer(saved);
        throw;
    }
    lx->prompt = false;
    // Must come before the old arena is put back, because finish_word allocates from lx->memory.
    word* result = finish_word(w);
    lx->memory = saved_memory;
    restore_lexer(saved);
    return result;
}

// The returned object owns both the arena and the tree inside it, so whoever holds the pointer
// keeps the whole body valid, even if the name is given another definition meanwhile.
std::shared_ptr<function_body> copy_function_body(const node* tree, int line) {
    auto body = std::make_shared<function_body>();
    copier c{body->memory};
    body->tree = c.tree(tree);
    body->line = line;
    return body;
}

} // namespace ash
