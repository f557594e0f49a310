// awk parser: tokens to rules, functions and trees.
//
// The parser descends by precedence, lowest first: assignment and ?: (right
// to left), ||, &&, in, ~ and !~, comparison and the getline pipe,
// concatenation, + and -, * / %, unary ! - +, ^ (right to left), postfix,
// then the operands with $ and prefix increments.

#include <cstring>
#include <unordered_set>

#include "editors/awk/lexer.h"
#include "editors/awk/program.h"
#include "lib/base/messages.h"

namespace {

using tok = awk_token_kind;
using token = awk_token;

// Assignment, ++ and --, and the third argument of sub and gsub are accepted only on these kinds:
// a variable, an array element or a field. So x = 1 and $2++ parse, while 1 = x is rejected.
bool is_lvalue(const awk_node* n) {
    switch (n->kind) {
    case node_kind::global:
    case node_kind::local:
    case node_kind::global_element:
    case node_kind::local_element:
    case node_kind::field: return true;
    default: return false;
    }
}

// Parsing contexts of an expression.
enum : unsigned {
    NO_GREATER = 1 << 0, // ">" is a redirection (print lists)
    NO_IN = 1 << 1,      // "in" belongs to a for loop
};

// Recursive descent over one source text. Nodes, functions, globals and rules all go into the
// awk_program passed in, which must outlive the parser. A syntax error does not return, so no
// method unwinds its state or reports failure to its caller.
class parser {
  public:
    parser(awk_program& program, std::string_view text, std::size_t source)
        : program_(program), lex_(text, program, source) {}

    void parse_program_items();
    // Must run before parse_program_items: parse_name needs the collected names to recognise a
    // call that stands before the function's definition.
    void prescan_functions(std::string_view text);

  private:
    // Nodes live in program_.nodes and the tree links them by plain pointer, so that container
    // must keep its elements in place as it grows. The line is that of the next unread token.
    // Callers often parse the operands in the argument list, so for a binary operator it is the
    // token after the right operand.
    awk_node* make(node_kind kind, awk_node* a = nullptr, awk_node* b = nullptr) {
        awk_node& n = program_.nodes.emplace_back();
        n.kind = kind;
        n.a = a;
        n.b = b;
        n.line = lex_.location();
        return &n;
    }
    // Peeks without consuming. The reference from peek() points into the lexer's buffer and is
    // stale after a take(), so callers copy what they need first.
    bool at(tok kind) { return lex_.peek().kind == kind; }
    bool accept(tok kind) {
        if (!at(kind))
            return false;
        lex_.take();
        return true;
    }
    void expect(tok kind) {
        if (!accept(kind))
            lex_.unexpected();
    }
    void skip_newlines() {
        while (at(tok::newline))
            lex_.take();
    }
    void skip_terminators() {
        while (at(tok::newline) || at(tok::semicolon))
            lex_.take();
    }

    // Items.
    void parse_function();
    void parse_rule();
    // Statements.
    awk_node* parse_block();
    awk_node* parse_statement();
    awk_node* parse_simple_statement();
    void end_simple_statement();
    awk_node* parse_if();
    awk_node* parse_while();
    awk_node* parse_do();
    awk_node* parse_for();
    awk_node* parse_print(node_kind kind);
    awk_node* parse_delete();
    awk_node* parse_condition();
    awk_node* loop_body();
    // Expressions.
    void check_depth();
    awk_node* parse_expression(unsigned context = 0);
    awk_node* parse_ternary(unsigned context);
    awk_node* parse_or(unsigned context);
    awk_node* parse_and(unsigned context);
    awk_node* parse_in(unsigned context);
    awk_node* parse_match(unsigned context);
    awk_node* parse_comparison(unsigned context);
    awk_node* parse_concatenation(unsigned context);
    awk_node* parse_additive(unsigned context);
    awk_node* parse_multiplicative(unsigned context);
    awk_node* parse_unary(unsigned context);
    awk_node* parse_power(unsigned context);
    awk_node* parse_postfix(unsigned context);
    awk_node* parse_primary(unsigned context);
    awk_node* parse_parenthesised(unsigned context);
    awk_node* parse_field(unsigned context);
    // Builds the node for $ from an operand that is already parsed; shared by parse_field and
    // parse_getline_target.
    awk_node* field_of(awk_node* operand);
    awk_node* parse_pre_step(unsigned context);
    awk_node* parse_plain_getline(unsigned context);
    awk_node* parse_name();
    awk_node* parse_call(const std::string& name);
    awk_node* parse_builtin();
    awk_node* parse_getline_target();
    awk_node* parse_regex();
    awk_node* parse_grouping();
    bool starts_concatenation();
    awk_node* variable(const std::string& name, bool element);
    std::uint32_t function_slot(const std::string& name);

    awk_program& program_;
    awk_lexer lex_;
    // Set only while a function's body is being parsed. It makes names resolve to parameters first
    // and allows return; null in rules and in BEGIN and END actions.
    awk_function* function_ = nullptr;
    // Number of loops around the current statement; break and continue are refused at 0. Only
    // loop_body changes it.
    int loop_depth_ = 0;
    // Names known to be functions. They decide whether a name, blanks and then "(" is a call or a
    // concatenation.
    std::unordered_set<std::string> function_names_;
};

// A plain text search, done before any token is read. In "function add(a)" the word is found at 0,
// the blank at 8 is skipped, the name runs from 9 up to 12, and "add" is stored.
void parser::prescan_functions(std::string_view text) {
    for (const char* word : {"function", "func"}) {
        const std::size_t length = std::strlen(word);
        for (std::size_t at = text.find(word); at != std::string_view::npos;
             at = text.find(word, at + 1)) {
            // A match in the middle of a longer name, such as myfunction, is not the keyword.
            if (at > 0 && awk_is_name_char(text[at - 1]))
                continue;
            std::size_t i = at + length;
            // A blank must follow the word. This also stops the "func" pass from taking the start
            // of "function" for the short keyword, since a "t" comes next there.
            if (i >= text.size() || (text[i] != ' ' && text[i] != '\t'))
                continue;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
                ++i;
            const std::size_t first = i;
            while (i < text.size() && awk_is_name_char(text[i]))
                ++i;
            // An empty name, or one that begins with a character no name can start with, is not
            // recorded.
            if (i > first && awk_is_name_start(text[first]))
                function_names_.emplace(text.substr(first, i - first));
        }
    }
    // Functions that earlier sources added to the same program count too, so a later source can
    // call them with blanks before the parenthesis.
    for (const auto& f : program_.functions)
        function_names_.insert(f.name);
}

// Finds the function's slot or creates one. A call may come first: it then creates an entry that
// is not yet defined, and parse_function later fills that same entry, so the index stored in the
// call node stays right.
std::uint32_t parser::function_slot(const std::string& name) {
    const auto found = program_.function_index.find(name);
    if (found != program_.function_index.end())
        return found->second;
    const auto slot = static_cast<std::uint32_t>(program_.functions.size());
    program_.functions.emplace_back().name = name;
    program_.function_index.emplace(name, slot);
    return slot;
}

// Resolves a name to a node. With element set, the node stands for one array element and the
// caller adds the subscripts to its list; otherwise it stands for the whole variable or array.
awk_node* parser::variable(const std::string& name, bool element) {
    if (function_) {
        // Parameters hide globals of the same name. The index is the parameter's position: in
        // function f(a, b), b becomes local 1.
        const auto& params = function_->parameters;
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (params[i] == name) {
                awk_node* n = make(element ? node_kind::local_element : node_kind::local);
                n->index = static_cast<std::uint32_t>(i);
                return n;
            }
        }
    }
    awk_node* n = make(element ? node_kind::global_element : node_kind::global);
    // The first mention of an unknown name creates its global slot; awk has no declarations.
    n->index = awk_global_slot(program_, name);
    return n;
}

void parser::parse_program_items() {
    for (;;) {
        skip_terminators();
        switch (lex_.peek().kind) {
        case tok::end: return;
        case tok::kw_begin:
        case tok::kw_end: {
            const bool begin = lex_.take().kind == tok::kw_begin;
            // The brace of BEGIN and END may stand on a later line here, unlike the brace of an
            // ordinary rule.
            skip_newlines();
            if (!at(tok::lbrace))
                lex_.unexpected();
            // Several BEGIN or END blocks are allowed and are kept in the order they are read,
            // across sources as well.
            awk_node* action = parse_block();
            (begin ? program_.begin_actions : program_.end_actions).push_back(action);
            break;
        }
        case tok::kw_function: parse_function(); break;
        default: parse_rule(); break;
        }
    }
}

void parser::parse_function() {
    lex_.take();
    const token name = lex_.take();
    if (name.kind != tok::name)
        lex_.fail("Unexpected token", name.line);
    // This reference is held while the body is parsed, and calls in the body may add functions
    // through function_slot. The container must therefore keep references valid when it grows.
    awk_function& f = program_.functions[function_slot(name.text)];
    // An entry may already exist because of an earlier call; only a second definition is an error.
    if (f.defined)
        lex_.fail("Unexpected token", name.line);
    function_names_.insert(name.text);
    // Marked before the body is parsed, and its slot already exists, so a recursive call inside
    // the body finds this same entry.
    f.defined = true;
    expect(tok::lparen);
    std::vector<std::string> parameters;
    skip_newlines();
    while (!accept(tok::rparen)) {
        const token param = lex_.take();
        if (param.kind != tok::name)
            lex_.fail("Unexpected token", param.line);
        parameters.push_back(param.text);
        skip_newlines();
        if (!at(tok::rparen)) {
            expect(tok::comma);
            skip_newlines();
        }
    }
    // The parameters must be in place before function_ is set and the body parsed, because
    // variable() looks them up there.
    f.parameters = std::move(parameters);
    function_ = &f;
    skip_newlines();
    if (!at(tok::lbrace))
        lex_.unexpected();
    f.body = parse_block();
    // Without this reset, later rules would resolve names to this function's parameters and would
    // accept return.
    function_ = nullptr;
}

// Handles the forms pattern, pattern { }, { } and first, last with or without an action. A rule
// with neither pattern nor brace cannot arise, since the pattern is parsed whenever no brace comes
// first.
void parser::parse_rule() {
    awk_rule rule;
    rule.line = lex_.location();
    if (!at(tok::lbrace)) {
        rule.pattern = parse_expression();
        if (accept(tok::comma)) {
            skip_newlines();
            rule.range_end = parse_expression();
        }
    }
    // The brace must be on the pattern's line. A pattern, a newline and then a block are two
    // rules: one with no action and one with no pattern.
    if (at(tok::lbrace))
        rule.action = parse_block();
    else if (!at(tok::newline) && !at(tok::semicolon) && !at(tok::end))
        lex_.unexpected();
    program_.rules.push_back(rule);
}

// Blank lines and stray semicolons between statements are dropped. Reaching the end of the text
// before the closing brace is an error, so the loop cannot run on past the input.
awk_node* parser::parse_block() {
    expect(tok::lbrace);
    awk_node* block = make(node_kind::block);
    for (;;) {
        skip_terminators();
        if (accept(tok::rbrace))
            return block;
        if (at(tok::end))
            lex_.unexpected();
        block->list.push_back(parse_statement());
    }
}

awk_node* parser::parse_condition() {
    expect(tok::lparen);
    awk_node* condition = parse_expression();
    expect(tok::rparen);
    return condition;
}

// Loop bodies go through here so that break and continue are accepted in them. A condition, or the
// first and last parts of a for, is parsed outside this count.
awk_node* parser::loop_body() {
    ++loop_depth_;
    awk_node* body = parse_statement();
    --loop_depth_;
    return body;
}

awk_node* parser::parse_statement() {
    // Nested blocks, ifs and loops recurse through this method, so the depth is checked on entry.
    check_depth();
    skip_newlines();
    switch (lex_.peek().kind) {
    case tok::lbrace: return parse_block();
    case tok::kw_if: return parse_if();
    case tok::kw_while: return parse_while();
    case tok::kw_do: return parse_do();
    case tok::kw_for: return parse_for();
    // A lone semicolon is an empty statement, held as a block with an empty list.
    case tok::semicolon: lex_.take(); return make(node_kind::block);
    default: {
        awk_node* statement = parse_simple_statement();
        // Only simple statements need a terminator. Compound ones end with their own brace or with
        // the statement nested in them.
        end_simple_statement();
        return statement;
    }
    }
}

// A semicolon or newline is consumed, but a closing brace or the end of input is only seen:
// parse_block still needs the brace to close its block.
void parser::end_simple_statement() {
    if (accept(tok::semicolon) || accept(tok::newline) || at(tok::rbrace) || at(tok::end))
        return;
    lex_.unexpected();
}

awk_node* parser::parse_if() {
    lex_.take();
    awk_node* n = make(node_kind::if_else, parse_condition());
    skip_newlines();
    n->b = at(tok::semicolon) ? (lex_.take(), make(node_kind::block)) : parse_statement();
    // The first branch has normally consumed one terminator already; this skips the rest, so that
    // else may follow on a later line. When no else comes, nothing is lost, as statements are free
    // to be separated by any number of terminators. In nested ifs the else goes to the innermost
    // one.
    skip_terminators();
    if (accept(tok::kw_else)) {
        skip_newlines();
        n->c = parse_statement();
    }
    return n;
}

awk_node* parser::parse_while() {
    lex_.take();
    awk_node* n = make(node_kind::while_loop, parse_condition());
    if (accept(tok::semicolon)) {
        n->b = make(node_kind::block);
        return n;
    }
    skip_newlines();
    n->b = loop_body();
    return n;
}

// The body goes in b and the condition in a, as in a while loop, though they are read in the
// opposite order. Terminators between the body and while are optional, so both "do x++; while (x <
// 5)" and a braced body on its own lines parse.
awk_node* parser::parse_do() {
    lex_.take();
    skip_newlines();
    awk_node* n = make(node_kind::do_loop);
    n->b = loop_body();
    skip_terminators();
    expect(tok::kw_while);
    n->a = parse_condition();
    end_simple_statement();
    return n;
}

awk_node* parser::parse_for() {
    lex_.take();
    expect(tok::lparen);
    // Two tokens of look-ahead tell "for (k in a)" from the three-part form before anything is
    // consumed. Here a is the loop variable, b the array and c the body.
    if (lex_.peek().kind == tok::name && lex_.peek(1).kind == tok::kw_in) {
        const token name = lex_.take();
        lex_.take();
        const token array = lex_.take();
        if (array.kind != tok::name)
            lex_.fail("Unexpected token", array.line);
        expect(tok::rparen);
        awk_node* n =
            make(node_kind::for_in, variable(name.text, false), variable(array.text, false));
        skip_newlines();
        n->c = loop_body();
        return n;
    }
    // The three-part form uses the children differently: d is the first part, a the condition, c
    // the step and b the body. An omitted condition, as in for (;;), leaves a null.
    awk_node* n = make(node_kind::for_loop);
    if (!at(tok::semicolon))
        n->d = parse_simple_statement();
    expect(tok::semicolon);
    skip_newlines();
    if (!at(tok::semicolon))
        n->a = parse_expression();
    expect(tok::semicolon);
    skip_newlines();
    if (!at(tok::rparen))
        n->c = parse_simple_statement();
    expect(tok::rparen);
    if (accept(tok::semicolon)) {
        n->b = make(node_kind::block);
        return n;
    }
    skip_newlines();
    n->b = loop_body();
    return n;
}

awk_node* parser::parse_simple_statement() {
    const token& t = lex_.peek();
    switch (t.kind) {
    case tok::kw_print: return parse_print(node_kind::print);
    case tok::kw_printf: return parse_print(node_kind::printf);
    case tok::kw_delete: return parse_delete();
    case tok::kw_next:
    case tok::kw_nextfile:
        return make(lex_.take().kind == tok::kw_next ? node_kind::next_record
                                                     : node_kind::next_file);
    case tok::kw_break:
    case tok::kw_continue: {
        // The check comes before the take, so that the error is reported at the break or continue
        // itself.
        if (loop_depth_ == 0)
            lex_.unexpected();
        return make(lex_.take().kind == tok::kw_break ? node_kind::break_loop
                                                      : node_kind::continue_loop);
    }
    case tok::kw_exit:
    case tok::kw_return: {
        // Copied now because t refers to the lexer's buffer, and the take below removes that
        // token.
        const bool is_exit = t.kind == tok::kw_exit;
        if (!is_exit && !function_)
            lex_.unexpected();
        lex_.take();
        awk_node* n = make(is_exit ? node_kind::exit_program : node_kind::return_value);
        // A value is optional; when the statement ends here, a stays null.
        if (!at(tok::semicolon) && !at(tok::newline) && !at(tok::rbrace) && !at(tok::end))
            n->a = parse_expression();
        return n;
    }
    default: break;
    }
    return make(node_kind::expression_statement, parse_expression());
}

// The printed values go in list and the target of a redirection in a. An empty list is allowed for
// print but not for printf, which needs a format.
awk_node* parser::parse_print(node_kind kind) {
    lex_.take();
    awk_node* n = make(kind);
    const auto ends_list = [&] {
        const tok k = lex_.peek().kind;
        return k == tok::semicolon || k == tok::newline || k == tok::rbrace || k == tok::end ||
               k == tok::greater || k == tok::append || k == tok::pipe;
    };
    if (!ends_list()) {
        for (;;) {
            // NO_GREATER leaves ">" to the redirection below: print a, b > "f" prints two values
            // to f. It also makes a lone parenthesised value come back as a group.
            n->list.push_back(parse_expression(NO_GREATER));
            if (!accept(tok::comma))
                break;
            skip_newlines();
        }
    }
    // Parentheses around the whole list are removed, so print (a, b) > "f" has the same list, a
    // and b, as print a, b > "f". In print (a)(b) the single item is a concatenation, not a group,
    // and stays as it is.
    if (n->list.size() == 1 && n->list[0]->kind == node_kind::group) {
        const std::vector<awk_node*> inner = n->list[0]->list;
        n->list = inner;
    }
    if (kind == node_kind::printf && n->list.empty())
        lex_.fail("Too few arguments", lex_.peek().line);
    if (accept(tok::greater))
        n->redirect = redirection::truncate;
    else if (accept(tok::append))
        n->redirect = redirection::append;
    else if (accept(tok::pipe))
        n->redirect = redirection::pipe;
    if (n->redirect != redirection::none)
        n->a = parse_concatenation(NO_GREATER);
    return n;
}

awk_node* parser::parse_delete() {
    lex_.take();
    const token name = lex_.take();
    if (name.kind == tok::end || name.kind == tok::newline || name.kind == tok::semicolon ||
        name.kind == tok::rbrace)
        lex_.fail("Too few arguments", name.line);
    if (name.kind != tok::name)
        lex_.fail("Not an array", name.line);
    // Without a subscript the entire array is named. With one, the list holds the keys, so delete
    // a[1, 2] has two entries in it.
    if (!accept(tok::lbracket))
        return make(node_kind::delete_array, variable(name.text, false));
    awk_node* n = make(node_kind::delete_element, variable(name.text, false));
    for (;;) {
        n->list.push_back(parse_expression());
        if (!accept(tok::comma))
            break;
        skip_newlines();
    }
    expect(tok::rbracket);
    return n;
}

// Does nothing when the program has no guard. Every cycle of recursion in the parser passes
// through parse_statement, parse_expression, parse_unary or parse_primary, and each of these calls
// it; a new recursive path must do so as well.
void parser::check_depth() {
    if (program_.guard && program_.guard->exhausted())
        lex_.fail("Nesting too deep", lex_.peek().line);
}

// Assignment is recognised after its left side has been parsed as an ordinary expression, which
// must then prove to be an lvalue. The right side recurses, so a = b = 1 groups as a = (b = 1).
// For a compound assignment op holds the arithmetic operator; for a plain one it is 0.
awk_node* parser::parse_expression(unsigned context) {
    check_depth();
    awk_node* left = parse_ternary(context);
    node_kind kind = node_kind::assign;
    char op = 0;
    switch (lex_.peek().kind) {
    case tok::assign: break;
    case tok::add_assign: op = '+'; break;
    case tok::subtract_assign: op = '-'; break;
    case tok::multiply_assign: op = '*'; break;
    case tok::divide_assign: op = '/'; break;
    case tok::modulo_assign: op = '%'; break;
    case tok::power_assign: op = '^'; break;
    default: return left;
    }
    if (!is_lvalue(left))
        lex_.unexpected();
    lex_.take();
    if (op)
        kind = node_kind::assign_op;
    awk_node* n = make(kind, left, parse_expression(context & ~NO_IN));
    n->op = op;
    return n;
}

awk_node* parser::parse_ternary(unsigned context) {
    awk_node* condition = parse_or(context);
    if (!accept(tok::question))
        return condition;
    awk_node* n = make(node_kind::conditional, condition);
    // Both branches are full expressions and so may hold assignments: x ? y : z = 1 assigns to z
    // only when x is false. Nested conditionals group to the right for the same reason.
    n->b = parse_expression(context);
    expect(tok::colon);
    n->c = parse_expression(context);
    return n;
}

awk_node* parser::parse_or(unsigned context) {
    awk_node* left = parse_and(context);
    while (accept(tok::logical_or))
        left = make(node_kind::logical_or, left, parse_and(context));
    return left;
}

awk_node* parser::parse_and(unsigned context) {
    awk_node* left = parse_in(context);
    while (accept(tok::logical_and))
        left = make(node_kind::logical_and, left, parse_in(context));
    return left;
}

awk_node* parser::parse_in(unsigned context) {
    awk_node* left = parse_match(context);
    // The right side must be a bare array name. Chaining groups to the left: k in a in b looks up
    // the result of k in a as a key of b.
    while (!(context & NO_IN) && accept(tok::kw_in)) {
        const token array = lex_.take();
        if (array.kind != tok::name)
            lex_.fail("Unexpected token", array.line);
        awk_node* n = make(node_kind::in_array, variable(array.text, false));
        // The keys of (i, j) in a are taken out of the group, so list holds i and j; a plain k in
        // a gives a list of one.
        if (left->kind == node_kind::group)
            n->list = left->list;
        else
            n->list.push_back(left);
        left = n;
    }
    return left;
}

awk_node* parser::parse_match(unsigned context) {
    awk_node* left = parse_comparison(context);
    while (at(tok::tilde) || at(tok::no_match)) {
        // The node keeps '~' for a match and '!' for the negated form.
        const char op = lex_.take().kind == tok::tilde ? '~' : '!';
        left = make(node_kind::match, left, parse_comparison(context));
        left->op = op;
    }
    return left;
}

// Handles comparisons and command | getline in one left-to-right loop. In "date" | getline > 0 the
// getline node becomes the left operand of the comparison. The two-character operators are stored
// as single letters: L for <=, G for >=, ! for != and = for ==.
awk_node* parser::parse_comparison(unsigned context) {
    awk_node* left = parse_concatenation(context);
    for (;;) {
        char op = 0;
        switch (lex_.peek().kind) {
        case tok::pipe:
            // A pipe not followed by getline belongs to a print statement and is left unread for
            // parse_print.
            if (lex_.peek(1).kind != tok::kw_getline)
                return left;
            lex_.take();
            lex_.take();
            // The command is in a and the target in b, which is null when no target is given.
            left = make(node_kind::getline_command, left, parse_getline_target());
            continue;
        case tok::less: op = '<'; break;
        case tok::less_equal: op = 'L'; break;
        case tok::not_equal: op = '!'; break;
        case tok::equal: op = '='; break;
        case tok::greater:
            if (context & NO_GREATER)
                return left;
            op = '>';
            break;
        case tok::greater_equal: op = 'G'; break;
        default: return left;
        }
        lex_.take();
        left = make(node_kind::compare, left, parse_concatenation(context));
        left->op = op;
    }
}

// Whether the next token begins an operand that is joined to the one before.
// A sign after an operand subtracts or adds; "!" there can only begin one.
bool parser::starts_concatenation() {
    switch (lex_.peek().kind) {
    case tok::logical_not:
    case tok::number:
    case tok::string:
    case tok::name:
    case tok::builtin:
    case tok::dollar:
    case tok::lparen:
    case tok::increment:
    case tok::decrement: return true;
    default: return false;
    }
}

awk_node* parser::parse_concatenation(unsigned context) {
    awk_node* left = parse_additive(context);
    // Operands are additive expressions, so "a" 1 + 2 joins "a" with 3. In 1 " " -1 the minus
    // subtracts from " ", giving 1 joined with -1, that is "1-1".
    while (starts_concatenation())
        left = make(node_kind::concatenate, left, parse_additive(context));
    return left;
}

awk_node* parser::parse_additive(unsigned context) {
    awk_node* left = parse_multiplicative(context);
    // The loop groups to the left: 7 - 2 - 1 is (7 - 2) - 1, which is 4.
    while (at(tok::plus) || at(tok::minus)) {
        const char op = lex_.take().kind == tok::plus ? '+' : '-';
        left = make(node_kind::arithmetic, left, parse_multiplicative(context));
        left->op = op;
    }
    return left;
}

awk_node* parser::parse_multiplicative(unsigned context) {
    awk_node* left = parse_unary(context);
    for (;;) {
        char op;
        switch (lex_.peek().kind) {
        case tok::star: op = '*'; break;
        // A slash after a complete operand is division. Where an operand is due, parse_primary
        // takes the same token as the start of a regex.
        case tok::slash: op = '/'; break;
        case tok::percent: op = '%'; break;
        default: return left;
        }
        lex_.take();
        left = make(node_kind::arithmetic, left, parse_unary(context));
        left->op = op;
    }
}

awk_node* parser::parse_unary(unsigned context) {
    check_depth();
    switch (lex_.peek().kind) {
    // The operand of a sign or "!" includes a power but no lower operator: -2^2 is -(2^2), which
    // is -4, and !x ~ y is (!x) ~ y.
    case tok::logical_not: lex_.take(); return make(node_kind::logical_not, parse_unary(context));
    case tok::minus: lex_.take(); return make(node_kind::negate, parse_unary(context));
    case tok::plus: lex_.take(); return make(node_kind::unary_plus, parse_unary(context));
    default: return parse_power(context);
    }
}

awk_node* parser::parse_power(unsigned context) {
    awk_node* base = parse_postfix(context);
    if (!accept(tok::caret))
        return base;
    // Right to left: the exponent is itself a power, and may carry a sign.
    awk_node* n = make(node_kind::arithmetic, base, parse_unary(context));
    n->op = '^';
    return n;
}

awk_node* parser::parse_postfix(unsigned context) {
    awk_node* operand = parse_primary(context);
    // After something that is not an lvalue, ++ is left unread and starts the next operand: 1 ++x
    // joins 1 with the incremented x. After a variable it binds backwards, so a ++b is (a++)
    // joined with b.
    if (is_lvalue(operand) && (at(tok::increment) || at(tok::decrement))) {
        const bool up = lex_.take().kind == tok::increment;
        return make(up ? node_kind::post_increment : node_kind::post_decrement, operand);
    }
    return operand;
}

awk_node* parser::parse_regex() {
    // Read before take_regex, while the slash is still the next token. Afterwards make() would
    // record the line of whatever follows the regex, which is why the node's line is overwritten
    // below.
    const std::uint32_t line = lex_.location();
    // The node keeps a pointer to this entry, so program_.regexes must not move its elements when
    // it grows.
    awk_regex& regex = program_.regexes.emplace_back();
    regex.text = lex_.take_regex();
    regex.exact = std::make_unique<pattern_matcher>(regex.text, PATTERN_EXTENDED);
    awk_node* n = make(node_kind::regex);
    n->line = line;
    n->regex = &regex;
    return n;
}

awk_node* parser::parse_grouping() {
    lex_.take();
    skip_newlines();
    if (at(tok::rparen))
        lex_.fail("Empty sequence", lex_.peek().line);
    // The context is not passed on: inside parentheses ">" compares again, so print (a > b) prints
    // a comparison while print a > b redirects.
    awk_node* first = parse_expression();
    if (!at(tok::comma)) {
        skip_newlines();
        expect(tok::rparen);
        awk_node* n = make(node_kind::group);
        n->list.push_back(first);
        // A single parenthesised expression is its own value; a group node
        // is kept only where a print list needs to tell it apart.
        return first->kind == node_kind::group ? first : n;
    }
    awk_node* n = make(node_kind::group);
    n->list.push_back(first);
    while (accept(tok::comma)) {
        skip_newlines();
        n->list.push_back(parse_expression());
    }
    skip_newlines();
    expect(tok::rparen);
    return n;
}

// A lone parenthesised expression is an ordinary operand, except as a print
// list or the keys of "in".
awk_node* parser::parse_parenthesised(unsigned context) {
    awk_node* group = parse_grouping();
    if (group->kind == node_kind::group && group->list.size() == 1 && !(context & NO_GREATER))
        return group->list[0];
    return group;
}

awk_node* parser::field_of(awk_node* operand) {
    // In a print list parse_primary returns (1) as a group of one, and $(1) must have the value
    // itself as its operand.
    if (operand->kind == node_kind::group && operand->list.size() == 1)
        operand = operand->list[0];
    return make(node_kind::field, operand);
}

// The operand is a primary only, so $NF-1 is ($NF)-1 and $i++ increments the field, not i.
// Reaching a computed field takes parentheses, as in $(NF-1); $++i and $-x are handled here.
awk_node* parser::parse_field(unsigned context) {
    lex_.take();
    awk_node* operand;
    if (at(tok::increment) || at(tok::decrement)) {
        operand = parse_pre_step(context);
    } else if (at(tok::minus)) {
        lex_.take();
        operand = make(node_kind::negate, parse_primary(context));
    } else {
        operand = parse_primary(context);
    }
    return field_of(operand);
}

awk_node* parser::parse_pre_step(unsigned context) {
    const bool up = lex_.take().kind == tok::increment;
    awk_node* operand = parse_primary(context);
    if (!is_lvalue(operand))
        lex_.unexpected();
    return make(up ? node_kind::pre_increment : node_kind::pre_decrement, operand);
}

awk_node* parser::parse_plain_getline(unsigned context) {
    lex_.take();
    // The optional target is in a. If "<" follows, the node becomes the file form with the file
    // name in b.
    awk_node* n = make(node_kind::getline_main, parse_getline_target());
    if (accept(tok::less)) {
        n->kind = node_kind::getline_file;
        // The name is a concatenation, so getline x < "a" "b" reads from ab. In getline x < f > 0
        // the ">" is left for parse_comparison.
        n->b = parse_concatenation(context | NO_GREATER);
    }
    return n;
}

awk_node* parser::parse_primary(unsigned context) {
    check_depth();
    const token& t = lex_.peek();
    switch (t.kind) {
    case tok::number: {
        awk_node* n = make(node_kind::number);
        awk_set_number(n->constant, lex_.take().number);
        return n;
    }
    case tok::string: {
        awk_node* n = make(node_kind::string);
        awk_set_string(n->constant, lex_.take().text);
        return n;
    }
    case tok::slash:
    // A regex that begins with "=" arrives as the "/=" token, so both tokens lead here.
    case tok::divide_assign: return parse_regex();
    case tok::lparen: return parse_parenthesised(context);
    case tok::dollar: return parse_field(context);
    case tok::increment:
    case tok::decrement: return parse_pre_step(context);
    case tok::logical_not:
    case tok::minus:
    // Signs and "!" are normally consumed by parse_unary; they get this far from callers that ask
    // for a primary directly, as in $!x or $+1.
    case tok::plus: return parse_unary(context);
    case tok::name: return parse_name();
    case tok::builtin: return parse_builtin();
    case tok::kw_getline: return parse_plain_getline(context);
    default: lex_.unexpected();
    }
}

// Returns null when the next token cannot be a target, which leaves the choice of default to the
// evaluation of the getline node. A name directly followed by "(" is a call and so not a target.
awk_node* parser::parse_getline_target() {
    const token& t = lex_.peek();
    if (t.kind == tok::dollar) {
        lex_.take();
        return field_of(parse_primary(0));
    }
    if (t.kind == tok::name && !t.call)
        return parse_name();
    return nullptr;
}

awk_node* parser::parse_name() {
    const token name = lex_.take();
    // A name touching "(" is always a call. With blanks between, f (1) is a call only if f is a
    // known function; otherwise it is the variable f joined with 1.
    if (name.call || (name.blank_paren && function_names_.count(name.text)))
        return parse_call(name.text);
    if (!accept(tok::lbracket))
        return variable(name.text, false);
    awk_node* n = variable(name.text, true);
    for (;;) {
        n->list.push_back(parse_expression());
        if (!accept(tok::comma))
            break;
        skip_newlines();
    }
    expect(tok::rbracket);
    return n;
}

awk_node* parser::parse_call(const std::string& name) {
    awk_node* n = make(node_kind::call);
    // The function need not be defined yet; its slot is created here if necessary.
    n->index = function_slot(name);
    expect(tok::lparen);
    skip_newlines();
    while (!accept(tok::rparen)) {
        n->list.push_back(parse_expression());
        skip_newlines();
        if (!at(tok::rparen)) {
            expect(tok::comma);
            skip_newlines();
        }
    }
    return n;
}

awk_node* parser::parse_builtin() {
    const token name = lex_.take();
    awk_node* n = make(node_kind::builtin);
    n->index = static_cast<std::uint32_t>(name.builtin);
    // length is the one built-in that may stand without parentheses; its list is then empty.
    if (name.builtin == builtin_id::length && !at(tok::lparen))
        return n;
    expect(tok::lparen);
    skip_newlines();
    while (!accept(tok::rparen)) {
        n->list.push_back(parse_expression());
        skip_newlines();
        if (!at(tok::rparen)) {
            expect(tok::comma);
            skip_newlines();
        }
    }
    // This check must stay ahead of the switch: the split case reads list[1] with no size test of
    // its own and relies on the minimum for split being at least 2.
    if (n->list.size() < awk_builtin_minimum(name.builtin))
        lex_.fail("Too few arguments", name.line);
    switch (name.builtin) {
    case builtin_id::split:
        // split fills an array, so the second argument must be a bare name; split(s, a[1]) is
        // refused.
        if (n->list[1]->kind != node_kind::global && n->list[1]->kind != node_kind::local)
            lex_.fail("Not an array", name.line);
        break;
    case builtin_id::sub:
    case builtin_id::gsub:
        // The third argument is optional and receives the result of the substitution, so it must
        // be assignable.
        if (n->list.size() > 2 && !is_lvalue(n->list[2]))
            lex_.fail("Unexpected token", name.line);
        break;
    default: break;
    }
    return n;
}

} // namespace

// Must run on a program with no globals yet, so that the special variables get the first slots in
// the order of this table: CONVFMT 0, OFMT 1, FS 2, up to RLENGTH 19. The assertion checks the
// number of names, not their order.
void awk_init_program(awk_program& program) {
    static constexpr const char* NAMES[] = {
        "CONVFMT",  "OFMT",   "FS",         "OFS",     "ORS",    "RS",      "RT",
        "FILENAME", "SUBSEP", "ARGIND",     "ARGC",    "ARGV",   "ERRNO",   "FNR",
        "NR",       "NF",     "IGNORECASE", "ENVIRON", "RSTART", "RLENGTH",
    };
    static_assert(sizeof NAMES / sizeof NAMES[0] == SPECIAL_VARIABLE_COUNT);
    for (const char* name : NAMES)
        awk_global_slot(program, name);
}

std::uint32_t awk_global_slot(awk_program& program, std::string_view name) {
    const auto found = program.global_index.find(name);
    if (found != program.global_index.end())
        return found->second;
    // The new slot is the old size of global_names, so the names and the index must always grow
    // together.
    const auto slot = static_cast<std::uint32_t>(program.global_names.size());
    program.global_names.emplace_back(name);
    program.global_index.emplace(std::string(name), slot);
    return slot;
}

// May be called several times on one program; rules, functions and globals accumulate. The
// source's name is added before parsing starts, because an error message looks it up by the index
// taken here.
void awk_parse_program(awk_program& program, std::string_view text, const char* source_name) {
    const std::size_t source = program.sources.size();
    program.sources.emplace_back(source_name);
    parser p(program, text, source);
    p.prescan_functions(text);
    p.parse_program_items();
}

void awk_syntax_error_at(const awk_program& program, std::uint32_t location, const char* message) {
    const std::size_t source = location >> LOCATION_LINE_BITS;
    const unsigned line = location & ((1u << LOCATION_LINE_BITS) - 1);
    const char* name = source < program.sources.size() ? program.sources[source].c_str() : "";
    fatal_error("%s:%u: %s", name, line, message);
}
