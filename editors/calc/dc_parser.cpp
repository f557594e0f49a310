// dc's lexer and compiler: one command at a time into bytecode.

#include "editors/calc/program.h"

namespace {

// Turns dc text into bytecode one command at a time: blanks and comments are skipped, the next
// byte selects number, string, condition or letter, and the instructions are appended to the
// calc_function passed in. The reading place is kept in p.source, which is refilled from the input
// when it runs out, unless no_refill is set. The driver compiles single commands with
// dc_compile_command and runs them at once, while macros and lines read by ? go through
// dc_compile_all, which works on a temporary source. After a zero status, p.parser.token tells a
// command from the end of the text.
constexpr int END_OF_TEXT = 0;
// The driver's loop takes a token of 0 for the end of the text, so this value must stay nonzero.
constexpr int COMMAND = 1;

// Commands that compile to one instruction.
struct simple_command {
    char letter;
    calc_opcode op;
};

// compile_letter searches this table before its own switch, so a letter listed here never reaches
// the switch. Letters that need a register or a store sequence belong there instead.
constexpr simple_command SIMPLE_COMMANDS[] = {
    {'^', OP_POWER},      {'*', OP_MULTIPLY},    {'/', OP_DIVIDE},      {'%', OP_MODULUS},
    {'+', OP_PLUS},       {'-', OP_MINUS},       {'N', OP_BOOL_NOT},    {'I', OP_IBASE},
    {'O', OP_OBASE},      {'K', OP_SCALE},       {'z', OP_STACK_LEN},   {'d', OP_DUPLICATE},
    {'r', OP_SWAP},       {'R', OP_POP},         {'a', OP_ASCIIFY},     {'P', OP_PRINT_STREAM},
    {'n', OP_PRINT},      {'p', OP_PRINT},       {'Q', OP_NQUIT},       {'q', OP_QUIT},
    {'X', OP_SCALE_FUNC}, {'f', OP_PRINT_STACK}, {'c', OP_CLEAR_STACK}, {'x', OP_EXECUTE},
    {'v', OP_SQRT},       {'Z', OP_LENGTH},      {'|', OP_MODEXP},      {'~', OP_DIVMOD},
    {'G', OP_REL_EQ},     {'(', OP_REL_GT},      {'{', OP_REL_GE},      {'?', OP_READ},
};

// Looks at a byte without consuming it or refilling the source. The cast to unsigned char keeps a
// byte of 0xFF apart from the -1 that means the end of the text.
int peek(calc_program& p, std::size_t ahead = 0) {
    const calc_source& s = p.source;
    return s.position + ahead < s.text.size()
               ? static_cast<unsigned char>(s.text[s.position + ahead])
               : -1;
}

// Capital A to F are digits whatever ibase is; the value is worked out only when the number is
// executed.
bool is_number_char(int c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Capitals are left out, so with extended names "l totalR" loads the register total and then runs
// the command R.
bool is_word_char(int c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

int bad_token(calc_program& p) {
    return calc_error(p, "bad token");
}

// The register named after a command: one byte, or with extended names a
// word after blanks.
int read_register(calc_program& p, std::string& name) {
    calc_source& s = p.source;
    name.clear();
    // Without a blank the name is one byte even when extended names are on: "sab" stores into a
    // and leaves b as the next command. The names "a" and " a" lead to the same register.
    if ((p.options & CALC_EXTENDED_REGISTERS) && (peek(p) == ' ' || peek(p) == '\t')) {
        while (peek(p) == ' ' || peek(p) == '\t')
            ++s.position;
        while (is_word_char(peek(p)))
            name.push_back(static_cast<char>(s.text[s.position++]));
        return name.empty() ? bad_token(p) : 0;
    }
    if (peek(p) < 0)
        return bad_token(p);
    name.push_back(s.text[s.position++]);
    // A newline can itself be a register name. It is consumed here, where skip_space won't see it,
    // so the line count has to be kept up here.
    if (name[0] == '\n')
        ++s.line;
    return 0;
}

// The register gets its slot while compiling, so the bytecode carries a slot number and not a
// name. When the name is bad, nothing has been emitted yet.
int emit_register(calc_program& p, calc_function& f, calc_opcode op, bool array) {
    std::string name;
    if (int status = read_register(p, name))
        return status;
    emit_op_index(f, op, array ? array_slot(p, name) : variable_slot(p, name));
    return 0;
}

// Pops the top into a register, a register element or a setting.
void emit_store(calc_function& f) {
    emit_byte(f, OP_SWAP);
    emit_byte(f, OP_ASSIGN);
    emit_byte(f, OP_POP);
}

// Collects the digits as text, because their value depends on the ibase in force when OP_NUM runs.
// A second point ends the number, so "1.2.3" gives 1.2 and then .3 as two commands.
int compile_number(calc_program& p, calc_function& f) {
    calc_source& s = p.source;
    std::string text;
    bool point = false;
    while (true) {
        const int c = peek(p);
        if (is_number_char(c)) {
            text.push_back(static_cast<char>(c));
        } else if (c == '.' && !point) {
            point = true;
            text.push_back('.');
        } else {
            break;
        }
        ++s.position;
    }
    f.constants.push_back(std::move(text));
    emit_op_index(f, OP_NUM, f.constants.size() - 1);
    return 0;
}

// Reads up to the bracket that matches the opening one. Inner brackets stay in the text and the
// outer pair is dropped: "[a[b]c]" yields a[b]c.
int compile_string(calc_program& p, calc_function& f) {
    calc_source& s = p.source;
    ++s.position;
    std::string text;
    for (unsigned depth = 1;;) {
        // Refilling appends here, since the string may span several input lines. A macro's text
        // has no_refill set, so its strings must close within that text.
        if (s.position >= s.text.size() && (s.no_refill || !calc_read_more(p, true)))
            return calc_error(p, "unterminated string");
        const char c = s.text[s.position++];
        if (c == '[') {
            ++depth;
        } else if (c == ']' && --depth == 0) {
            break;
        } else if (c == '\n') {
            ++s.line;
        }
        text.push_back(c);
    }
    // dc strings go into the program's own table, not the function's, because a string on the
    // stack or in a register outlives the code that pushed it.
    p.strings.push_back(std::move(text));
    emit_op_index(f, OP_STR, p.strings.size() - 1);
    return 0;
}

// A conditional: the comparison, then the register to run, and the one to
// run otherwise when an e command follows.
int compile_condition(calc_program& p, calc_function& f, calc_opcode relation) {
    std::string name;
    if (int status = read_register(p, name))
        return status;
    // The slot is looked up now because name is reused for the register after e.
    const std::size_t then_slot = variable_slot(p, name);
    std::size_t else_slot = 0;
    // The blanks are only looked over, not consumed, so the source position stays right behind the
    // register name when no e follows.
    std::size_t look = p.source.position;
    while (look < p.source.text.size() &&
           (p.source.text[look] == ' ' || p.source.text[look] == '\t'))
        ++look;
    if (look < p.source.text.size() && p.source.text[look] == 'e') {
        p.source.position = look + 1;
        if (int status = read_register(p, name))
            return status;
        else_slot = variable_slot(p, name) + 1;
    }
    emit_byte(f, relation);
    emit_byte(f, OP_EXEC_COND);
    // Both slots are stored plus one, which leaves 0 to mean that there is no register to run
    // otherwise. With slots 4 and 7 the operands are 5 and 8.
    emit_index(f, then_slot + 1);
    emit_index(f, else_slot);
    return 0;
}

// Each negated comparison becomes its opposite relation: < compiles to OP_REL_GT, so !< compiles
// to OP_REL_LE. A ! before anything else is an error.
int compile_bang(calc_program& p, calc_function& f) {
    const int next = peek(p, 1);
    calc_opcode relation;
    if (next == '=')
        relation = OP_REL_NE;
    else if (next == '<')
        relation = OP_REL_LE;
    else if (next == '>')
        relation = OP_REL_GE;
    else
        return calc_error(p, "bad character '%c'", '!');
    p.source.position += 2;
    return compile_condition(p, f, relation);
}

int compile_letter(calc_program& p, calc_function& f, char c) {
    for (const simple_command& command : SIMPLE_COMMANDS) {
        if (command.letter == c) {
            ++p.source.position;
            emit_byte(f, command.op);
            return 0;
        }
    }
    ++p.source.position;
    switch (c) {
    case '=': return compile_condition(p, f, OP_REL_EQ);
    // dc compares the top with the value below it, while the relation opcodes take the lower value
    // as the left operand, so the direction turns round. For "3 5 >R" the executor tests 3 < 5 and
    // runs R.
    case '<': return compile_condition(p, f, OP_REL_GT);
    case '>': return compile_condition(p, f, OP_REL_LT);
    case 's':
        if (int status = emit_register(p, f, OP_VAR, false))
            return status;
        emit_store(f);
        return 0;
    case 'S': return emit_register(p, f, OP_PUSH_TO_VAR, false);
    case 'l': return emit_register(p, f, OP_LOAD, false);
    case 'L': return emit_register(p, f, OP_PUSH_VAR, false);
    case ';': return emit_register(p, f, OP_ARRAY_VALUE, true);
    case ':':
        if (int status = emit_register(p, f, OP_ARRAY_ELEM, true))
            return status;
        emit_store(f);
        return 0;
    case 'i':
    case 'o':
    case 'k':
        // The same opcodes serve I, O and K: what they push holds the current value and can also
        // be assigned to, which emit_store makes use of here.
        emit_byte(f, c == 'i' ? OP_IBASE : c == 'o' ? OP_OBASE : OP_SCALE);
        emit_store(f);
        return 0;
    // compile_condition consumes an e that follows its register on the same line, so an e seen
    // here belongs to no condition.
    case 'e': return bad_token(p);
    default: return calc_error(p, "bad character '%c'", c);
    }
}

// Skips blanks, comments and newlines; false at the end of the text.
bool skip_space(calc_program& p) {
    calc_source& s = p.source;
    while (true) {
        if (s.position >= s.text.size() && (s.no_refill || !calc_read_more(p, false)))
            return false;
        const char c = s.text[s.position];
        if (c == '\n') {
            ++s.line;
        } else if (c == '#') {
            // Stops in front of the newline so that the next round of the loop counts the line.
            while (s.position < s.text.size() && s.text[s.position] != '\n')
                ++s.position;
            continue;
        } else if (c != ' ' && c != '\t' && c != '\v' && c != '\f' && c != '\r') {
            return true;
        }
        ++s.position;
    }
}

} // namespace

int dc_compile_command(calc_program& p, calc_function& f) {
    if (!skip_space(p)) {
        p.parser.token = END_OF_TEXT;
        return 0;
    }
    p.parser.token = COMMAND;
    calc_source& s = p.source;
    s.token_start = s.position;
    s.token_known = true;
    // Error reports quote token_line, so a string that runs over several lines is reported at the
    // line where it starts.
    s.token_line = s.line;
    const int c = peek(p);
    if (is_number_char(c) || (c == '.' && peek(p, 1) >= '0' && peek(p, 1) <= '9'))
        return compile_number(p, f);
    switch (c) {
    case '_':
        ++s.position;
        // The underscore is a sign, not an operator, so a number must follow directly. "_5"
        // compiles to the constant 5 and OP_NEG.
        if (!is_number_char(peek(p)) && !(peek(p) == '.' && peek(p, 1) >= '0' && peek(p, 1) <= '9'))
            return bad_token(p);
        compile_number(p, f);
        emit_byte(f, OP_NEG);
        return 0;
    case '[': return compile_string(p, f);
    case '!': return compile_bang(p, f);
    default: return compile_letter(p, f, static_cast<char>(c));
    }
}

// Compiles a whole text while another source may be half read. The outer source and token are put
// aside and restored on failure too, so the caller goes on reading where it stopped.
int dc_compile_all(calc_program& p, calc_function& f, std::string_view text) {
    calc_source saved = std::move(p.source);
    const int saved_token = p.parser.token;
    p.source = {};
    p.source.text.assign(text);
    // Keeps the end of the text from pulling in lines of the outer input.
    p.source.no_refill = true;
    p.source.line = saved.line;
    int status = 0;
    do {
        status = dc_compile_command(p, f);
    } while (status == 0 && p.parser.token != END_OF_TEXT);
    p.source = std::move(saved);
    p.parser.token = saved_token;
    return status;
}
