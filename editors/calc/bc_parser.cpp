// bc's lexer and its compiler from program text to bytecode: one statement
// or function definition at a time, expressions by shunting operators.

#include <cstring>

#include "editors/calc/program.h"

namespace {

// Token kinds. An operator's instruction is its token less 3.
enum : int {
    // The numbers matter: operators become opcodes by arithmetic, while several runs of tokens are
    // tested as ranges or indexed from their first member. Inserting or reordering a token means
    // checking every such use.
    T_EOF = 0,
    // What lex_operator returns when no form matches. lex_significant turns it into a reported
    // error, so the parser is not handed this value.
    T_INVALID = 1,
    T_NEWLINE = 2,
    T_STRING = 4,
    T_NAME = 5,
    T_NUMBER = 6,
    // From here to T_ASSIGN each value goes through emit_operator, which subtracts 3: T_PLUS is 18
    // and so emits opcode 15. The matching calc_opcode entries must keep this same order.
    T_NEG = 7,
    // T_EQ to T_GT must stay contiguous, because precedence and parse_binary_operator recognise a
    // comparison by that range.
    T_EQ = 8,
    T_LE,
    T_GE,
    T_NE,
    T_LT,
    T_GT,
    T_POW = 14,
    T_MUL,
    T_DIV,
    T_MOD,
    T_PLUS,
    T_MINUS,
    T_NOT = 20,
    T_OR,
    T_AND,
    // T_ASSIGN_POW to T_ASSIGN must stay contiguous for is_assignment's range test.
    T_ASSIGN_POW = 23,
    T_ASSIGN_MUL,
    T_ASSIGN_DIV,
    T_ASSIGN_MOD,
    T_ASSIGN_PLUS,
    T_ASSIGN_MINUS,
    T_ASSIGN = 29,
    T_INC = 30,
    T_DEC,
    // T_LPAREN to T_RBRACE follow the order of the characters in SINGLES, since lex_significant
    // adds the character's index there to T_LPAREN.
    T_LPAREN = 32,
    T_RPAREN,
    T_LBRACKET,
    T_COMMA,
    T_RBRACKET,
    T_LBRACE = 37,
    T_SEMICOLON,
    T_RBRACE = 39,
    // From here on the order is that of KEYWORDS, since lex_word returns T_AUTO plus the index of
    // the word it matched.
    T_AUTO = 40,
    T_BREAK,
    T_CONTINUE,
    T_DEFINE,
    T_ELSE,
    T_FOR,
    T_HALT,
    T_IBASE,
    T_OBASE,
    T_IF,
    T_LAST,
    T_LENGTH,
    T_LIMITS,
    T_PRINT,
    T_QUIT,
    T_READ,
    T_RETURN,
    T_SCALE,
    T_SQRT,
    T_WHILE,
};

// Indexed in step with the tokens from T_AUTO on and with the bits of POSIX_KEYWORDS, so a new
// word has to be added to all three at the same place.
constexpr const char* KEYWORDS[] = {
    "auto", "break",  "continue", "define", "else", "for",  "halt",   "ibase", "obase", "if",
    "last", "length", "limits",   "print",  "quit", "read", "return", "scale", "sqrt",  "while"};
// Bit i is set when KEYWORDS[i] needs no diagnostic. The clear bits are 2, 4, 6, 10, 12, 13 and
// 15: continue, else, halt, last, limits, print and read.
constexpr std::uint32_t POSIX_KEYWORDS = 0xf4bab;

// Ends in a space because the formats that use it place the offending construct directly after the
// "%s".
constexpr char NOT_ALLOWED[] = "POSIX does not allow ";

constexpr char LIMITS_TEXT[] = "BC_BASE_MAX     = 999\n"
                               "BC_DIM_MAX      = 2147483647\n"
                               "BC_SCALE_MAX    = 4294967295\n"
                               "BC_STRING_MAX   = 4294967294\n"
                               "MAX Exponent    = 999999999\n"
                               "Number of vars  = 999999999\n";

// Expression flags.
enum : unsigned {
    // The expression is the test of an if, while or for, where one comparison passes without a
    // diagnostic.
    EXPR_CONDITION = 1 << 0,
    // The expression is a whole statement: its value is printed unless it is a plain assignment,
    // then popped. Without this flag the value stays on the stack for the caller's own instruction
    // to consume.
    EXPR_PRINT = 1 << 1,
    // Lets parse_name accept `name[]`, which stands for the whole array rather than one element.
    EXPR_ARRAY_ARGUMENT = 1 << 2,
    // Makes parse_name reject `name(`, for the target of a prefix ++ or --, which has to be
    // something that can be stored to.
    EXPR_NO_CALL = 1 << 3,
};

// ---- Lexer -------------------------------------------------------------

int peek_char(calc_program& p, std::size_t ahead = 0) {
    const calc_source& s = p.source;
    // The cast keeps bytes above 127 positive; with a signed char, byte 255 would otherwise look
    // like the -1 that marks the end of the buffer.
    return s.position + ahead < s.text.size()
               ? static_cast<unsigned char>(s.text[s.position + ahead])
               : -1;
}

// The next character inside a token that may run over lines; -1 at the end
// of all input.
int peek_more(calc_program& p) {
    // More input is requested only once the buffered text is used up, so strings, comments and
    // continued numbers can span several reads.
    if (p.source.position >= p.source.text.size() && !calc_read_more(p, true))
        return -1;
    return peek_char(p);
}

// These three tests use fixed ASCII ranges, so they do not depend on the locale, and they are
// false for the -1 that peek_char gives at the end.
bool is_lower(int c) {
    return c >= 'a' && c <= 'z';
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_upper(int c) {
    return c >= 'A' && c <= 'Z';
}

// The text from `from` up to, but not including, the next newline, used to quote source in
// messages. The view points into the source text, so it has to be used before that text changes.
std::string_view rest_of_line(const calc_program& p, std::size_t from) {
    const std::string& text = p.source.text;
    // substr throws for a start beyond the end, so a position past the text is pulled back and
    // yields an empty view.
    from = std::min(from, text.size());
    const std::size_t end = text.find('\n', from);
    return std::string_view(text).substr(from, end == std::string::npos ? end : end - from);
}

// Reads a keyword or a name at a lowercase letter. Keywords are tried first, and whatever matches
// none of them is collected as a name in token_text.
int lex_word(calc_program& p) {
    calc_source& s = p.source;
    for (std::size_t i = 0; i < std::size(KEYWORDS); ++i) {
        const std::size_t length = std::strlen(KEYWORDS[i]);
        if (s.text.compare(s.position, length, KEYWORDS[i]) != 0)
            continue;
        // A keyword counts only when the word stops there: `if(` gives T_IF, but `iffy` and `if_1`
        // go on to be read as names.
        const int next = peek_char(p, length);
        if (is_lower(next) || is_upper(next) || is_digit(next) || next == '_')
            continue;
        s.position += length;
        if (!(POSIX_KEYWORDS >> i & 1)) {
            if (calc_posix_diagnostic(p, "%sthe '%.8s' keyword", NOT_ALLOWED, KEYWORDS[i]))
                return -1;
        }
        return T_AUTO + static_cast<int>(i);
    }
    const std::size_t start = s.position;
    while (is_lower(peek_char(p)) || is_digit(peek_char(p)) || peek_char(p) == '_')
        ++s.position;
    p.parser.token_text.assign(s.text, start, s.position - start);
    // A longer name is still accepted when the diagnostic returns 0; a nonzero result is what
    // stops the lexer here and at the other diagnostics.
    if (s.position - start > 1) {
        const std::string_view rest = rest_of_line(p, start);
        if (calc_posix_diagnostic(p, "POSIX only allows one character names; this is bad: '%.*s'",
                                  static_cast<int>(rest.size()), rest.data()))
            return -1;
    }
    return T_NAME;
}

// Collects the number as text without converting it. Uppercase letters count as digits, and a
// second point ends the token: `1.2.3` gives `1.2` and then `.3`.
int lex_number(calc_program& p) {
    calc_source& s = p.source;
    std::string& text = p.parser.token_text;
    text.clear();
    bool point = false;
    while (true) {
        const int c = peek_char(p);
        if (is_digit(c) || is_upper(c)) {
            text.push_back(static_cast<char>(c));
            ++s.position;
        } else if (c == '.' && !point) {
            point = true;
            text.push_back('.');
            ++s.position;
        } else if (c == '\\' && peek_char(p, 1) == '\n') {
            // A backslash before a newline joins the lines, so both characters are dropped from
            // the digits while the line counter still advances.
            s.position += 2;
            ++s.line;
            // The next line may not have been read yet. If input ends here, the digits gathered so
            // far still form the number.
            if (peek_more(p) < 0)
                break;
        } else {
            break;
        }
    }
    return T_NUMBER;
}

// Copies everything between the quotes unchanged: backslashes are not interpreted, and newlines
// are kept and counted.
int lex_string(calc_program& p) {
    calc_source& s = p.source;
    std::string& text = p.parser.token_text;
    text.clear();
    ++s.position;
    while (true) {
        const int c = peek_more(p);
        // The comma operator discards calc_error's result, because lexer functions that return a
        // token signal failure with a negative value.
        if (c < 0)
            return calc_error(p, "unterminated string"), -1;
        ++s.position;
        if (c == '"')
            return T_STRING;
        if (c == '\n')
            ++s.line;
        text.push_back(static_cast<char>(c));
    }
}

int skip_comment(calc_program& p) {
    calc_source& s = p.source;
    s.position += 2;
    while (true) {
        const int c = peek_more(p);
        if (c < 0)
            return calc_error(p, "unterminated comment");
        ++s.position;
        if (c == '\n')
            ++s.line;
        else if (c == '*' && peek_more(p) == '/') {
            ++s.position;
            return 0;
        }
    }
}

int boolean_diagnostic(calc_program& p, const char* op) {
    return calc_posix_diagnostic(p, "%s%s %s", NOT_ALLOWED, "boolean operators; this is bad:", op);
}

// An operator of one character, or of two when the second is '=' (or the
// character doubled for ++ and --).
int lex_operator(calc_program& p, int c) {
    struct form {
        char first;
        int alone, with_equal, doubled;
    };
    // `doubled` is 0 for characters with no doubled form; as 0 is also T_EOF, the lookup below
    // must test it before using it.
    static constexpr form FORMS[] = {
        {'=', T_ASSIGN, T_EQ, 0},
        {'<', T_LT, T_LE, 0},
        {'>', T_GT, T_GE, 0},
        {'^', T_POW, T_ASSIGN_POW, 0},
        {'*', T_MUL, T_ASSIGN_MUL, 0},
        {'/', T_DIV, T_ASSIGN_DIV, 0},
        {'%', T_MOD, T_ASSIGN_MOD, 0},
        {'+', T_PLUS, T_ASSIGN_PLUS, T_INC},
        {'-', T_MINUS, T_ASSIGN_MINUS, T_DEC},
        {'!', T_NOT, T_NE, 0},
    };
    for (const form& f : FORMS) {
        if (f.first != c)
            continue;
        const int next = peek_char(p, 1);
        int token = f.alone;
        std::size_t length = 1;
        // The longer form wins: `<=` is one token, while `<<` is read as two separate T_LT tokens.
        if (next == '=') {
            token = f.with_equal;
            length = 2;
        } else if (f.doubled && next == c) {
            token = f.doubled;
            length = 2;
        }
        p.source.position += length;
        // Only a lone `!` is a boolean operator here; `!=` has already become T_NE.
        if (token == T_NOT && boolean_diagnostic(p, "!"))
            return -1;
        return token;
    }
    return T_INVALID;
}

int bad_character(calc_program& p, int c) {
    // Kept apart because a NUL printed through %c would cut the message short for anything that
    // treats it as a C string.
    if (c == 0)
        return calc_error(p, "NUL character");
    return calc_error(p, "bad character '%c'", c);
}

// NONE means nothing was consumed and a token starts here, SKIPPED that the position moved on, and
// FAILED that an error was already reported.
enum class filler { NONE, SKIPPED, FAILED };

// Passes over a blank, an escaped newline or a comment at `c`.
filler skip_filler(calc_program& p, int c) {
    calc_source& s = p.source;
    switch (c) {
    case ' ':
    case '\t':
    case '\v':
    case '\f':
    case '\r': ++s.position; return filler::SKIPPED;
    case '\\':
        if (peek_char(p, 1) != '\n')
            return filler::NONE;
        s.position += 2;
        return filler::SKIPPED;
    case '#':
        if (calc_posix_diagnostic(p, "%s%s", NOT_ALLOWED, "'#' script comments"))
            return filler::FAILED;
        // Stops in front of the newline, which then comes out as T_NEWLINE and ends the statement
        // that the comment follows.
        while (s.position < s.text.size() && s.text[s.position] != '\n')
            ++s.position;
        return filler::SKIPPED;
    case '/':
        if (peek_char(p, 1) != '*')
            return filler::NONE;
        return skip_comment(p) ? filler::FAILED : filler::SKIPPED;
    default: return filler::NONE;
    }
}

// The token that starts with `c`, which is no filler; -1 after an error was reported.
int lex_significant(calc_program& p, int c) {
    calc_source& s = p.source;
    switch (c) {
    case '\n':
        ++s.position;
        ++s.line;
        return T_NEWLINE;
    case '"': return lex_string(p);
    case '&':
    case '|':
        // A single & or | has no meaning in the language, so only the doubled form gets past this
        // test.
        if (peek_char(p, 1) != c)
            return bad_character(p, c), -1;
        s.position += 2;
        if (boolean_diagnostic(p, c == '&' ? "&&" : "||"))
            return -1;
        return c == '&' ? T_AND : T_OR;
    case '(':
    case ')':
    case '[':
    case ',':
    case ']':
    case '{':
    case ';':
    case '}': {
        static constexpr char SINGLES[] = "()[,]{;}";
        ++s.position;
        // Example: `,` is at index 3 of SINGLES, and 32 + 3 is 35, which is T_COMMA.
        return T_LPAREN + static_cast<int>(std::strchr(SINGLES, c) - SINGLES);
    }
    case '.':
        // A point followed by a digit begins a number such as `.5`; any other point is shorthand
        // for `last`.
        if (is_digit(peek_char(p, 1)))
            return lex_number(p);
        ++s.position;
        if (calc_posix_diagnostic(p, "%s%s", NOT_ALLOWED, "'.' as 'last'"))
            return -1;
        return T_LAST;
    default: break;
    }
    if (is_lower(c))
        return lex_word(p);
    if (is_digit(c) || is_upper(c))
        return lex_number(p);
    const int token = lex_operator(p, c);
    if (token != T_INVALID)
        return token;
    return bad_character(p, c), -1;
}

// One token; -1 after an error was reported.
int lex_token(calc_program& p) {
    calc_source& s = p.source;
    while (true) {
        // With no_refill set, the end of the buffer is the end of input and no more is requested;
        // bc_compile_read relies on this.
        if (s.position >= s.text.size() && (s.no_refill || !calc_read_more(p, false)))
            return T_EOF;
        // Recorded again after each piece of filler, so that token_error quotes from the token
        // itself and not from the blanks or comments before it.
        s.token_start = s.position;
        s.token_known = true;
        s.token_line = s.line;
        const int c = peek_char(p);
        switch (skip_filler(p, c)) {
        case filler::SKIPPED: continue;
        case filler::FAILED: return -1;
        case filler::NONE: return lex_significant(p, c);
        }
    }
}

// ---- Parser ------------------------------------------------------------

calc_function& current(calc_program& p) {
    return p.parser.definition ? *p.parser.definition : p.functions[p.parser.function];
}

void emit(calc_program& p, std::uint8_t byte) {
    emit_byte(current(p), byte);
}

void emit_with(calc_program& p, calc_opcode op, std::size_t index) {
    emit_op_index(current(p), op, index);
}

// Jumps carry an index into the function's label table, not an address, so a forward jump can be
// emitted before its target is known. With `here` false the entry holds SIZE_MAX until set_label
// fills it.
std::size_t new_label(calc_program& p, bool here) {
    calc_function& f = current(p);
    f.labels.push_back(here ? f.code.size() : SIZE_MAX);
    return f.labels.size() - 1;
}

// Binds the label to the next instruction to be emitted, so where this is called relative to the
// emits around it decides where the jump lands.
void set_label(calc_program& p, std::size_t label) {
    calc_function& f = current(p);
    f.labels[label] = f.code.size();
}

// Advances by one token and turns the lexer's negative result into the parser's convention of
// nonzero for failure. On failure the current token is left as it was.
int next(calc_program& p) {
    p.parser.previous = p.parser.token;
    const int token = lex_token(p);
    if (token < 0)
        return 1;
    p.parser.token = token;
    return 0;
}

int token_error(calc_program& p, const char* message) {
    // Until a token has been started there is no source position to quote, so the message goes out
    // alone.
    if (!p.source.token_known)
        return calc_error(p, "%s", message);
    const std::string_view rest = rest_of_line(p, p.source.token_start);
    return calc_error(p, "%s at '%.*s'", message, static_cast<int>(rest.size()), rest.data());
}

int bad_expression(calc_program& p) {
    return token_error(p, "bad expression");
}
int bad_token(calc_program& p) {
    return token_error(p, "bad token");
}
int bad_assignment(calc_program& p) {
    return token_error(p, "bad assignment: left side must be variable or array element");
}

// Checks that the current token is `token` and moves past it; a mismatch is an error and consumes
// nothing.
int expect(calc_program& p, int token) {
    if (p.parser.token != token)
        return bad_token(p);
    return next(p);
}

// Tested on entry to parse_expression and parse_statement, through which all nesting recurses, so
// deeply nested input ends in an error rather than a stack overflow. Without a guard there is no
// limit.
bool nesting_too_deep(calc_program& p) {
    return p.guard && p.guard->exhausted();
}

// A lower number binds tighter. Negation outranks power, so `-2^2` is (-2)^2. Assignments fall to
// 5, ahead of comparisons at 6, so `a = b < c` compares the assigned value with c. && and || share
// level 7.
int precedence(int token) {
    switch (token) {
    case T_NEG:
    case T_NOT: return 1;
    case T_POW: return 2;
    case T_MUL:
    case T_DIV:
    case T_MOD: return 3;
    case T_PLUS:
    case T_MINUS: return 4;
    case T_OR:
    case T_AND: return 7;
    default: return token >= T_EQ && token <= T_GT ? 6 : 5;
    }
}

// Decides between operators of equal level: `8-4-2` is (8-4)-2 = 2, while power groups to the
// right, so `2^3^2` is 2^9 = 512. Assignments group to the right as well, which makes `a = b = 1`
// work.
bool left_associative(int token) {
    const int level = precedence(token);
    return level == 3 || level == 4 || level == 6 || level == 7;
}

bool is_assignment(int token) {
    return token >= T_ASSIGN_POW && token <= T_ASSIGN;
}

int parse_expression(calc_program& p, unsigned flags);

// The state of one parse_expression call. Subscripts and arguments are parsed by calls of their
// own, so their operators and counts do not mix with these.
struct expression {
    // Operators still waiting for their right operand, along with T_LPAREN markers, which stop the
    // popping at each open parenthesis.
    std::vector<int> operators;
    // How many values the code emitted so far leaves on the run-time stack for this expression. It
    // must come to exactly 1 at the end.
    int operands = 0;
    // True when the last thing read completes a value. It tells subtraction from negation and
    // postfix ++ from prefix, and decides whether an unexpected token ends the expression.
    bool after_operand = false;
    // Whether the operand just read is a variable, array element or register. Any operator, or a
    // closing parenthesis, clears it, so `(a) = 1` is rejected.
    bool assignable = false;
    // Token of the last operator emitted, not the last one read; parse_expression uses it to
    // recognise a statement that is an assignment.
    int last_emitted = -1;
    int comparisons = 0;
    std::size_t open = 0;
};

// Emits one operator in postfix order, after its operands. A binary operator turns two values into
// one and a unary one leaves the count alone. `1+` is caught here: T_PLUS needs 2 operands and
// finds 1.
int emit_operator(calc_program& p, expression& e, int token) {
    const int needed = token == T_NEG || token == T_NOT ? 1 : 2;
    if (e.operands < needed)
        return bad_expression(p);
    e.operands -= needed - 1;
    e.last_emitted = token;
    emit(p, static_cast<std::uint8_t>(token - 3));
    return 0;
}

// Emits the stacked operators that bind before `token`, then stacks it. For `1+2*3` the plus stays
// stacked when `*` arrives (4 is not below 3), so the product is emitted first; for `1*2+3` the
// product is emitted at once.
int push_operator(calc_program& p, expression& e, int token) {
    while (!e.operators.empty() && e.operators.back() != T_LPAREN) {
        const int top = e.operators.back();
        const bool binds = precedence(top) < precedence(token) ||
                           (precedence(top) == precedence(token) && left_associative(token));
        if (!binds)
            break;
        e.operators.pop_back();
        if (int status = emit_operator(p, e, top))
            return status;
    }
    e.operators.push_back(token);
    e.after_operand = false;
    e.assignable = false;
    return 0;
}

void operand(expression& e, bool assignable) {
    ++e.operands;
    e.after_operand = true;
    e.assignable = assignable;
}

// name, name[index], name[] (as an argument) or name(arguments).
int parse_name(calc_program& p, expression& e, unsigned flags) {
    // Copied because reading on overwrites token_text, for instance with the names inside a
    // subscript or an argument list.
    const std::string name = p.parser.token_text;
    if (int status = next(p))
        return status;
    if (p.parser.token == T_LBRACKET) {
        if (int status = next(p))
            return status;
        if (p.parser.token == T_RBRACKET) {
            if (!(flags & EXPR_ARRAY_ARGUMENT))
                return bad_expression(p);
            emit_with(p, OP_ARRAY, array_slot(p, name));
            operand(e, false);
            return next(p);
        }
        if (int status = parse_expression(p, 0))
            return status;
        if (p.parser.token != T_RBRACKET)
            return bad_expression(p);
        // The subscript's code comes first, so its value is already on the stack when this
        // instruction runs.
        emit_with(p, OP_ARRAY_ELEM, array_slot(p, name));
        operand(e, true);
        return next(p);
    }
    // Arguments are compiled from left to right, each leaving one value; then come OP_CALL, the
    // argument count and the function's slot. `f(1,2)` gives two OP_NUM, then OP_CALL with 2 and
    // the slot.
    if (p.parser.token == T_LPAREN) {
        if (flags & EXPR_NO_CALL)
            return bad_token(p);
        if (int status = next(p))
            return status;
        std::size_t count = 0;
        while (p.parser.token != T_RPAREN) {
            if (int status = parse_expression(p, EXPR_ARRAY_ARGUMENT))
                return status;
            ++count;
            if (p.parser.token == T_COMMA) {
                if (int status = next(p))
                    return status;
            } else if (p.parser.token != T_RPAREN) {
                return bad_token(p);
            }
        }
        const std::size_t function = function_slot(p, name);
        emit_with(p, OP_CALL, count);
        emit_index(current(p), function);
        operand(e, false);
        return next(p);
    }
    emit_with(p, OP_VAR, variable_slot(p, name));
    operand(e, true);
    return 0;
}

// A builtin taking one parenthesised argument: length, sqrt, scale.
int parse_builtin(calc_program& p, expression& e, calc_opcode op) {
    if (p.parser.token != T_LPAREN)
        return bad_token(p);
    if (int status = next(p))
        return status;
    // A bare `name[]` is not accepted as the argument of scale().
    if (int status = parse_expression(p, op == OP_SCALE_FUNC ? 0u : unsigned{EXPR_ARRAY_ARGUMENT}))
        return status;
    if (p.parser.token != T_RPAREN)
        return bad_token(p);
    emit(p, op);
    operand(e, false);
    return next(p);
}

// Entered with the register's own keyword still current. The result is assignable, so `ibase = 16`
// and `last++` parse like variables.
int parse_register(calc_program& p, expression& e, int token) {
    static constexpr calc_opcode OPS[] = {OP_IBASE, OP_OBASE, OP_LAST};
    emit(p, OPS[token == T_IBASE ? 0 : token == T_OBASE ? 1 : 2]);
    operand(e, true);
    return next(p);
}

// The operand after a prefix ++ or --.
int parse_increment_target(calc_program& p, expression& e) {
    switch (p.parser.token) {
    case T_NAME: return parse_name(p, e, EXPR_NO_CALL);
    case T_IBASE:
    case T_OBASE:
    case T_LAST: return parse_register(p, e, p.parser.token);
    case T_SCALE:
        if (int status = next(p))
            return status;
        // `scale(` is the builtin, whose result is a value and not a register, so it cannot be
        // incremented.
        if (p.parser.token == T_LPAREN)
            return bad_token(p);
        emit(p, OP_SCALE);
        operand(e, true);
        return 0;
    default: return bad_token(p);
    }
}

int parse_increment(calc_program& p, expression& e, int token) {
    const bool up = token == T_INC;
    // Directly after an operand the token is postfix and applies to the code just emitted;
    // elsewhere it is prefix and its target has to be read first.
    if (e.after_operand) {
        if (!e.assignable)
            return bad_assignment(p);
        emit(p, up ? OP_INC_POST : OP_DEC_POST);
        // The result is a plain value, so `a++ ++` and `++a = 1` both fail as bad assignments.
        // Recording the token also means that `a++` as a statement is printed.
        e.assignable = false;
        e.last_emitted = token;
        return next(p);
    }
    if (int status = next(p))
        return status;
    if (int status = parse_increment_target(p, e))
        return status;
    // Emitted straight after its target and not stacked, so it binds tighter than all the
    // operators that go through push_operator.
    emit(p, up ? OP_INC_PRE : OP_DEC_PRE);
    e.assignable = false;
    e.last_emitted = token;
    return 0;
}

// Emits what is stacked since the matching parenthesis. Only called while `open` is above 0, which
// guarantees a T_LPAREN on the stack and keeps back() valid in the loop. `()` and `(a+)` fail the
// first test.
int parse_close(calc_program& p, expression& e) {
    if (!e.after_operand)
        return bad_expression(p);
    while (e.operators.back() != T_LPAREN) {
        const int top = e.operators.back();
        e.operators.pop_back();
        if (int status = emit_operator(p, e, top))
            return status;
    }
    e.operators.pop_back();
    --e.open;
    e.after_operand = true;
    e.assignable = false;
    return next(p);
}

// A minus after an operand subtracts; before one it negates.
int parse_minus(calc_program& p, expression& e) {
    if (!e.after_operand) {
        // Pushed without popping anything: a prefix operator has no left operand, and what is
        // stacked still waits for its right one. In `2^-1` the negation is therefore emitted
        // before the power.
        e.operators.push_back(T_NEG);
        return next(p);
    }
    if (int status = push_operator(p, e, T_MINUS))
        return status;
    return next(p);
}

int parse_binary_operator(calc_program& p, expression& e, int token) {
    if (!e.after_operand)
        return bad_expression(p);
    if (token >= T_EQ && token <= T_GT)
        ++e.comparisons;
    if (int status = push_operator(p, e, token))
        return status;
    return next(p);
}

int parse_assignment(calc_program& p, expression& e, int token) {
    // Looks only at the operand just read, so `3 = a` and `a++ = 1` stop here.
    if (!e.after_operand || !e.assignable)
        return bad_assignment(p);
    if (int status = push_operator(p, e, token))
        return status;
    return next(p);
}

// The operators and parentheses; `handled` is false for a token that is none
// of them where it stands.
int parse_operator(calc_program& p, expression& e, int token, bool& handled) {
    handled = true;
    switch (token) {
    case T_INC:
    case T_DEC: return parse_increment(p, e, token);
    case T_MINUS: return parse_minus(p, e);
    case T_NOT:
        // After an operand `!` continues nothing, so it is left unhandled and ends the expression;
        // the same goes for an opening parenthesis below.
        if (e.after_operand)
            break;
        e.operators.push_back(T_NOT);
        return next(p);
    case T_POW:
    case T_MUL:
    case T_DIV:
    case T_MOD:
    case T_PLUS:
    case T_EQ:
    case T_LE:
    case T_GE:
    case T_NE:
    case T_LT:
    case T_GT:
    case T_OR:
    case T_AND: return parse_binary_operator(p, e, token);
    case T_ASSIGN_POW:
    case T_ASSIGN_MUL:
    case T_ASSIGN_DIV:
    case T_ASSIGN_MOD:
    case T_ASSIGN_PLUS:
    case T_ASSIGN_MINUS:
    case T_ASSIGN: return parse_assignment(p, e, token);
    case T_LPAREN:
        if (e.after_operand)
            break;
        e.operators.push_back(T_LPAREN);
        ++e.open;
        return next(p);
    case T_RPAREN:
        // A parenthesis this expression did not open belongs to the caller, such as the end of an
        // argument list or of an if condition, so it is left unread.
        if (e.open == 0)
            break;
        return parse_close(p, e);
    default: break;
    }
    handled = false;
    return 0;
}

// The digits are stored as text, one constants entry for each occurrence in the source.
int parse_number(calc_program& p, expression& e) {
    calc_function& f = current(p);
    f.constants.push_back(p.parser.token_text);
    emit_with(p, OP_NUM, f.constants.size() - 1);
    operand(e, false);
    return next(p);
}

// "scale" alone is the register, "scale(" the builtin.
int parse_scale(calc_program& p, expression& e) {
    if (int status = next(p))
        return status;
    if (p.parser.token == T_LPAREN)
        return parse_builtin(p, e, OP_SCALE_FUNC);
    emit(p, OP_SCALE);
    operand(e, true);
    return 0;
}

int parse_read(calc_program& p, expression& e) {
    if (int status = next(p))
        return status;
    if (p.parser.token != T_LPAREN)
        return bad_token(p);
    if (int status = next(p))
        return status;
    if (p.parser.token != T_RPAREN)
        return bad_token(p);
    emit(p, OP_READ);
    operand(e, false);
    return next(p);
}

// An operand where one is expected; sets done at a token that is none.
int parse_operand(calc_program& p, expression& e, int token, unsigned flags, bool& done) {
    switch (token) {
    case T_NUMBER: return parse_number(p, e);
    case T_NAME: return parse_name(p, e, flags);
    case T_IBASE:
    case T_OBASE:
    case T_LAST: return parse_register(p, e, token);
    case T_SCALE: return parse_scale(p, e);
    case T_LENGTH:
    case T_SQRT:
        if (int status = next(p))
            return status;
        return parse_builtin(p, e, token == T_LENGTH ? OP_LENGTH : OP_SQRT);
    case T_READ: return parse_read(p, e);
    // Not an error yet: the missing operand shows up in parse_expression, when a stacked operator
    // or the final count comes up short.
    default: done = true; return 0;
    }
}

// One step of an expression; sets done at a token that cannot continue it.
int parse_expression_step(calc_program& p, expression& e, unsigned flags, bool& done) {
    // Operators are tried first, since only parse_operator can tell whether a minus, ++ or
    // parenthesis fits at this place. A token it declines ends the expression after an operand and
    // must itself be an operand otherwise.
    const int token = p.parser.token;
    bool handled;
    const int status = parse_operator(p, e, token, handled);
    if (handled)
        return status;
    if (e.after_operand) {
        done = true;
        return 0;
    }
    return parse_operand(p, e, token, flags, done);
}

// Compiles one expression into code that leaves a single value, and stops at the first token that
// cannot continue it, leaving that token for the caller to judge.
int parse_expression(calc_program& p, unsigned flags) {
    if (nesting_too_deep(p))
        return calc_error(p, "nesting too deep");
    expression e;
    const bool starts_with_paren = p.parser.token == T_LPAREN;
    // Whether the parentheses that open the expression also close it.
    bool closed_first = false, wholly = starts_with_paren;
    for (bool done = false; !done;) {
        if (int status = parse_expression_step(p, e, flags, done))
            return status;
        if (done)
            break;
        // `(a)+1` closes its first parenthesis and then takes another step, which clears `wholly`;
        // `(a+1)` closes on its last step and keeps it.
        if (closed_first)
            wholly = false;
        else if (starts_with_paren && e.open == 0)
            closed_first = true;
    }
    while (!e.operators.empty()) {
        const int top = e.operators.back();
        e.operators.pop_back();
        // A parenthesis still stacked at the end was never closed.
        if (top == T_LPAREN)
            return bad_expression(p);
        if (int status = emit_operator(p, e, top))
            return status;
    }
    if (e.operands != 1)
        return bad_expression(p);
    // Set last because expressions nested inside this one have written the same field.
    // parse_return reads it right after its call.
    p.parser.wholly_parenthesized = wholly;
    if (flags & EXPR_CONDITION) {
        if (e.comparisons > 1 &&
            calc_posix_diagnostic(p, "POSIX requires %s",
                                  "exactly one comparison operator per condition"))
            return 1;
    } else if (e.comparisons > 0 &&
               calc_posix_diagnostic(p, "%s%s", NOT_ALLOWED,
                                     "comparison operators outside if or loops")) {
        return 1;
    }
    if (flags & EXPR_PRINT) {
        // `a = 3` ends with the assignment and stays silent, `(a = 3)` prints because of its
        // parenthesis, and `a = 3 < 4` prints because the comparison is emitted last. Either way
        // the value is popped, so a statement leaves the stack as it found it.
        if (!(is_assignment(e.last_emitted) && !starts_with_paren))
            emit(p, OP_PRINT);
        emit(p, OP_POP);
    }
    return 0;
}

int parse_statement(calc_program& p, bool auto_allowed);

// These tokens are left unread by the statement parsers, so the enclosing block or bc_compile_unit
// can check for them.
bool ends_statement(int token) {
    return token == T_NEWLINE || token == T_SEMICOLON || token == T_EOF;
}

// The body of if, else, while and for: it may begin on the next line.
int parse_body(calc_program& p, const char* keyword) {
    if (p.parser.token == T_NEWLINE) {
        if (int status = next(p))
            return status;
        if (p.parser.token == T_NEWLINE)
            return calc_error(p, "no statement after '%s'", keyword);
    }
    return parse_statement(p, false);
}

// Adds a parameter or auto variable to `f` and resolves its slot. A variable and an array may
// share a name, so `f(a, a[])` is allowed, but `a[]` and `*a[]` clash because both are arrays.
int add_auto(calc_program& p, calc_function& f, const std::string& name, param_kind kind) {
    const bool is_array = kind != param_kind::variable;
    for (const calc_param& other : f.autos) {
        if (other.name == name && (other.kind != param_kind::variable) == is_array)
            return calc_error(p, "duplicate function parameter or auto name");
    }
    const std::size_t slot = is_array ? array_slot(p, name) : variable_slot(p, name);
    f.autos.push_back({name, kind, slot});
    return 0;
}

// Reads `auto a, b[]` together with the newline or semicolon that has to end it. Reached only at
// the top of a function body, so current(p) is the function being defined.
int parse_auto_list(calc_program& p) {
    if (int status = next(p))
        return status;
    while (true) {
        if (p.parser.token != T_NAME)
            return calc_error(p, "bad 'auto' syntax");
        const std::string name = p.parser.token_text;
        if (int status = next(p))
            return status;
        param_kind kind = param_kind::variable;
        if (p.parser.token == T_LBRACKET) {
            if (int status = next(p))
                return status;
            if (p.parser.token != T_RBRACKET)
                return calc_error(p, "bad 'auto' syntax");
            kind = param_kind::array;
            if (int status = next(p))
                return status;
        }
        if (int status = add_auto(p, current(p), name, kind))
            return status;
        if (p.parser.token == T_COMMA) {
            if (int status = next(p))
                return status;
            continue;
        }
        if (p.parser.token == T_NEWLINE || p.parser.token == T_SEMICOLON)
            return next(p);
        return calc_error(p, "bad 'auto' syntax");
    }
}

// Entered on the opening brace and returns past the closing one. `auto` is accepted only ahead of
// the first statement and only when parse_define allows it; anywhere else parse_statement rejects
// the token.
int parse_block(calc_program& p, bool auto_allowed) {
    if (int status = next(p))
        return status;
    while (p.parser.token == T_NEWLINE) {
        if (int status = next(p))
            return status;
    }
    if (auto_allowed && p.parser.token == T_AUTO) {
        if (int status = parse_auto_list(p))
            return status;
    }
    while (true) {
        while (p.parser.token == T_NEWLINE || p.parser.token == T_SEMICOLON) {
            if (int status = next(p))
                return status;
        }
        if (p.parser.token == T_RBRACE)
            return next(p);
        // Without this test parse_statement would accept the end of input as an empty statement
        // and the block would have no proper end.
        if (p.parser.token == T_EOF)
            return calc_error(p, "bad statement terminator");
        if (int status = parse_statement(p, false))
            return status;
        // Statements must be separated: `{ a b }` fails here, while the last one may be followed
        // directly by the closing brace.
        const int token = p.parser.token;
        if (token != T_NEWLINE && token != T_SEMICOLON && token != T_RBRACE)
            return calc_error(p, "bad statement terminator");
    }
}

int parse_if(calc_program& p) {
    if (int status = next(p))
        return status;
    if (int status = expect(p, T_LPAREN))
        return status;
    if (int status = parse_expression(p, EXPR_CONDITION))
        return status;
    if (int status = expect(p, T_RPAREN))
        return status;
    const std::size_t skip = new_label(p, false);
    emit_with(p, OP_JUMP_ZERO, skip);
    if (int status = parse_body(p, "if"))
        return status;
    // Only an `else` that directly follows the body is taken, as in `if (a) { b } else c`; after a
    // newline or semicolon the if is already complete.
    if (p.parser.token != T_ELSE) {
        set_label(p, skip);
        return 0;
    }
    const std::size_t end = new_label(p, false);
    emit_with(p, OP_JUMP, end);
    // Has to follow the emit of OP_JUMP: a zero condition then lands on the else branch and not on
    // the jump that skips it.
    set_label(p, skip);
    if (int status = next(p))
        return status;
    if (int status = parse_body(p, "else"))
        return status;
    set_label(p, end);
    return 0;
}

// Makes these labels the innermost targets while the body is parsed: `condition` for continue,
// `exit` for break. They are popped even on failure, so the two stacks stay level with the loop
// nesting.
int parse_loop_body(calc_program& p, std::size_t condition, std::size_t exit, const char* keyword) {
    p.parser.condition_labels.push_back(condition);
    p.parser.exit_labels.push_back(exit);
    const int status = parse_body(p, keyword);
    p.parser.condition_labels.pop_back();
    p.parser.exit_labels.pop_back();
    return status;
}

int parse_while(calc_program& p) {
    // Bound before the condition's code is emitted, so that the jump at the end of the body tests
    // it again on each round.
    const std::size_t condition = new_label(p, true);
    const std::size_t exit = new_label(p, false);
    if (int status = next(p))
        return status;
    if (int status = expect(p, T_LPAREN))
        return status;
    if (int status = parse_expression(p, EXPR_CONDITION))
        return status;
    if (int status = expect(p, T_RPAREN))
        return status;
    emit_with(p, OP_JUMP_ZERO, exit);
    if (int status = parse_loop_body(p, condition, exit, "while"))
        return status;
    emit_with(p, OP_JUMP, condition);
    set_label(p, exit);
    return 0;
}

int empty_for_part(calc_program& p, const char* part) {
    return calc_posix_diagnostic(p, "%san empty %s expression in 'for()'", NOT_ALLOWED, part);
}

// The update is written before the body but runs after it, and code is emitted in reading order,
// so jumps fix the sequence: condition, zero to exit, jump to body; update, jump to condition;
// body, jump to update; exit.
int parse_for(calc_program& p) {
    if (int status = next(p))
        return status;
    if (int status = expect(p, T_LPAREN))
        return status;
    if (p.parser.token != T_SEMICOLON) {
        if (int status = parse_expression(p, 0))
            return status;
        // The init and update expressions run only for their effect, so their values are popped;
        // otherwise the update would leave one more value on the stack each round.
        emit(p, OP_POP);
    } else if (int status = empty_for_part(p, "init")) {
        return status;
    }
    if (int status = expect(p, T_SEMICOLON))
        return status;
    const std::size_t condition = new_label(p, true);
    if (p.parser.token != T_SEMICOLON) {
        if (int status = parse_expression(p, EXPR_CONDITION))
            return status;
    } else {
        if (int status = empty_for_part(p, "condition"))
            return status;
        calc_function& f = current(p);
        // An empty condition is compiled as the constant 1, which OP_JUMP_ZERO never takes, so the
        // loop runs until something else leaves it.
        f.constants.push_back("1");
        emit_with(p, OP_NUM, f.constants.size() - 1);
    }
    if (int status = expect(p, T_SEMICOLON))
        return status;
    const std::size_t exit = new_label(p, false);
    const std::size_t body = new_label(p, false);
    emit_with(p, OP_JUMP_ZERO, exit);
    emit_with(p, OP_JUMP, body);
    const std::size_t update = new_label(p, true);
    if (p.parser.token != T_RPAREN) {
        if (int status = parse_expression(p, 0))
            return status;
        emit(p, OP_POP);
    } else if (int status = empty_for_part(p, "update")) {
        return status;
    }
    if (int status = expect(p, T_RPAREN))
        return status;
    emit_with(p, OP_JUMP, condition);
    set_label(p, body);
    // `continue` gets the update label and not the condition, so the update still runs before the
    // next test.
    if (int status = parse_loop_body(p, update, exit, "for"))
        return status;
    emit_with(p, OP_JUMP, update);
    set_label(p, exit);
    return 0;
}

int parse_print(calc_program& p) {
    while (true) {
        // Steps over the `print` keyword on the first round and over a comma on later ones.
        if (int status = next(p))
            return status;
        if (p.parser.token == T_STRING) {
            calc_function& f = current(p);
            f.strings.push_back(p.parser.token_text);
            emit_with(p, OP_STR, f.strings.size() - 1);
            if (int status = next(p))
                return status;
        } else if (int status = parse_expression(p, 0)) {
            return status;
        }
        // Prints and removes each item before the next one is evaluated, so items appear in order
        // even when a later one has output of its own.
        emit(p, OP_PRINT_POP);
        if (p.parser.token != T_COMMA)
            return 0;
    }
}

int parse_return(calc_program& p) {
    if (!p.parser.definition)
        return calc_error(p, "'return' not in a function");
    if (int status = next(p))
        return status;
    const int token = p.parser.token;
    // A bare return may also stand right before the closing brace, as in `{ return }`.
    if (ends_statement(token) || token == T_RBRACE) {
        emit(p, OP_RET0);
        return 0;
    }
    if (int status = parse_expression(p, 0))
        return status;
    if (!p.parser.wholly_parenthesized &&
        calc_posix_diagnostic(p, "POSIX requires %s", "parentheses around return expressions"))
        return 1;
    emit(p, OP_RET);
    return 0;
}

// `labels` is empty outside any loop, which makes a stray break or continue a bad token. Its last
// entry belongs to the innermost loop.
int parse_jump(calc_program& p, const std::vector<std::size_t>& labels) {
    if (labels.empty())
        return bad_token(p);
    emit_with(p, OP_JUMP, labels.back());
    return next(p);
}

// Compiles one statement and leaves the token after it unread; an empty statement emits nothing.
// Callers check that a terminator follows.
int parse_statement(calc_program& p, bool auto_allowed) {
    if (nesting_too_deep(p))
        return calc_error(p, "nesting too deep");
    switch (p.parser.token) {
    case T_NEWLINE:
    case T_SEMICOLON:
    case T_EOF: return 0;
    case T_LBRACE: return parse_block(p, auto_allowed);
    case T_STRING: {
        calc_function& f = current(p);
        f.strings.push_back(p.parser.token_text);
        emit_with(p, OP_STR, f.strings.size() - 1);
        emit(p, OP_PRINT_STR);
        return next(p);
    }
    case T_NAME:
    case T_NUMBER:
    case T_MINUS:
    case T_NOT:
    case T_INC:
    case T_DEC:
    case T_LPAREN:
    case T_IBASE:
    case T_OBASE:
    case T_LAST:
    case T_LENGTH:
    case T_READ:
    case T_SCALE:
    case T_SQRT: return parse_expression(p, EXPR_PRINT);
    case T_BREAK: return parse_jump(p, p.parser.exit_labels);
    case T_CONTINUE: return parse_jump(p, p.parser.condition_labels);
    case T_FOR: return parse_for(p);
    // Compiled to an instruction, so it takes effect only if execution reaches it, unlike `quit`
    // below.
    case T_HALT: emit(p, OP_HALT); return next(p);
    case T_IF: return parse_if(p);
    case T_LIMITS:
        // Printed while parsing and not compiled, so inside a function body the text appears once,
        // at its definition, and not on calls.
        std::fputs(LIMITS_TEXT, stdout);
        calc_check_output(p);
        return next(p);
    case T_PRINT: return parse_print(p);
    // Ends the program as soon as the word is parsed, so `if (0) quit` exits too. Output is
    // checked first because control does not come back.
    case T_QUIT: calc_check_output(p); std::exit(0);
    case T_RETURN: return parse_return(p);
    case T_WHILE: return parse_while(p);
    default: return bad_token(p);
    }
}

int bad_definition(calc_program& p) {
    return calc_error(p, "bad function definition");
}

// Reads up to and past the closing parenthesis. Parameters enter f.autos ahead of the auto
// variables, so the first param_count entries are the parameters.
int parse_parameters(calc_program& p, calc_function& f) {
    while (p.parser.token != T_RPAREN) {
        bool reference = false;
        // The lexer has no separate token for a reference mark; a star in front of a parameter
        // arrives as T_MUL. Only arrays may carry it.
        if (p.parser.token == T_MUL) {
            reference = true;
            if (calc_posix_diagnostic(p, "%s%s", NOT_ALLOWED, "references"))
                return 1;
            if (int status = next(p))
                return status;
        }
        if (p.parser.token != T_NAME)
            return bad_definition(p);
        const std::string name = p.parser.token_text;
        if (int status = next(p))
            return status;
        param_kind kind = param_kind::variable;
        if (p.parser.token == T_LBRACKET) {
            if (int status = next(p))
                return status;
            if (p.parser.token != T_RBRACKET)
                return bad_definition(p);
            kind = reference ? param_kind::array_reference : param_kind::array;
            if (int status = next(p))
                return status;
        } else if (reference) {
            return calc_error(p, "vars can't be references");
        }
        if (int status = add_auto(p, f, name, kind))
            return status;
        ++f.param_count;
        if (p.parser.token == T_COMMA) {
            if (int status = next(p))
                return status;
        } else if (p.parser.token != T_RPAREN) {
            return bad_definition(p);
        }
    }
    return next(p);
}

// Compiles a function into a separate object and installs it only when the whole body has parsed,
// so an earlier function of that name stays in place if an error occurs.
int parse_define(calc_program& p) {
    if (int status = next(p))
        return status;
    if (p.parser.token != T_NAME)
        return bad_definition(p);
    std::string name = p.parser.token_text;
    if (int status = next(p))
        return status;
    bool is_void = false;
    // `void` is not a keyword: it is a modifier only when another name follows, so `define
    // void(x)` defines a function called void.
    if (name == "void" && p.parser.token == T_NAME) {
        is_void = true;
        name = p.parser.token_text;
        if (int status = next(p))
            return status;
    }
    const std::size_t slot = function_slot(p, name);
    p.parser.definition = std::make_unique<calc_function>();
    calc_function& f = *p.parser.definition;
    f.name = name;
    f.is_void = is_void;
    if (p.parser.token != T_LPAREN)
        return bad_definition(p);
    if (int status = next(p))
        return status;
    if (int status = parse_parameters(p, f))
        return status;
    if (p.parser.token != T_LBRACE) {
        if (calc_posix_diagnostic(p, "POSIX requires %s",
                                  "the left brace be on the same line as the function header"))
            return 1;
        // The brace may be on the next line, but only one newline is skipped; a blank line in
        // between is an error.
        if (p.parser.token == T_NEWLINE) {
            if (int status = next(p))
                return status;
        }
        if (p.parser.token != T_LBRACE)
            return calc_error(p, "function { body } expected");
    }
    if (int status = parse_block(p, true))
        return status;
    // Emitted after every body, so that execution running off the end still returns.
    emit(p, OP_RET0);
    f.compiled = true;
    // Once the object is moved and the definition reset, `f` no longer refers to anything, and
    // current() goes back to the function selected by parser.function.
    p.functions[slot] = std::move(*p.parser.definition);
    p.parser.definition.reset();
    return 0;
}

} // namespace

// Gives callers a way to load the first token: bc_compile_unit starts from the current token and
// does not read one itself.
int bc_lex_next(calc_program& p) {
    return next(p);
}

// Compiles one definition or statement and stops on its terminator without reading past it.
// Definitions are recognised only here, so they cannot be nested in blocks or loops.
int bc_compile_unit(calc_program& p) {
    int status;
    if (p.parser.token == T_DEFINE)
        status = parse_define(p);
    else
        status = parse_statement(p, false);
    if (status)
        return status;
    if (!ends_statement(p.parser.token))
        return calc_error(p, "bad statement terminator");
    return 0;
}

// Discards what an aborted parse leaves behind. A leftover definition would keep receiving emitted
// code, and leftover labels would let `break` be accepted outside a loop.
void bc_clear_parser(calc_program& p) {
    p.parser.definition.reset();
    p.parser.exit_labels.clear();
    p.parser.condition_labels.clear();
    p.parser.token = T_EOF;
}

// Compiles the source text as a single expression that returns its value. A newline or the end of
// the text must follow; the code goes to the current function.
int bc_compile_read(calc_program& p) {
    // Makes the lexer report T_EOF at the end of the text and not ask for more input. It is still
    // set on return.
    p.source.no_refill = true;
    p.parser.token = T_EOF;
    if (int status = next(p))
        return status;
    if (int status = parse_expression(p, 0))
        return status;
    if (p.parser.token != T_NEWLINE && p.parser.token != T_EOF)
        return calc_error(p, "bad read() expression");
    emit(p, OP_RET);
    return 0;
}
