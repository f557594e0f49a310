// awk evaluator: expressions, statements, user functions, output streams,
// getline, and the run of BEGIN, the rules over every record, and END.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "editors/awk/interpreter.h"
#include "lib/base/messages.h"

namespace {

// Walks the syntax tree of an awk program and runs it. awk_run executes the BEGIN actions, then
// reads records and tests the rules on them, and awk_exit runs END, closes the streams and ends
// the process. Statements go through execute, which hands back a flow value for break, next and
// return; expressions go through awk_evaluate, awk_eval_number or awk_eval_condition, which call
// one another by the kind of value wanted. All share awk_state, where the record's fields are
// split on demand, so an assignment in the program pairs awk_lvalue with awk_store_done.
constexpr std::size_t OUTPUT_BUFFER_SIZE = 64 * 1024;
// Below this every integer is exact in a double.
constexpr double EXACT_INTEGER_LIMIT = 9007199254740992.0;

// Leaves a rule from inside a user function: next and nextfile.
struct awk_jump {
    // Either next_record or next_file. call_function throws it to get out through nested
    // expressions, which have no flow to return; awk_run and awk_exit catch it.
    flow kind;
};

// Recursion, of functions or of nested expressions, ends with a message
// before the stack runs out.
void check_stack(const awk_state& state, const awk_node* n) {
    // Checked on entry to execute and to the three evaluators, the functions that recurse with the
    // depth of the program.
    if (state.guard.exhausted()) [[unlikely]]
        awk_syntax_error_at(state.program, n->line, "Recursion too deep");
}

// Whether a node's value is always a number.
bool yields_number(const awk_node* n) {
    switch (n->kind) {
    case node_kind::number:
    case node_kind::arithmetic:
    case node_kind::assign_op:
    case node_kind::pre_increment:
    case node_kind::pre_decrement:
    case node_kind::post_increment:
    case node_kind::post_decrement:
    case node_kind::negate:
    case node_kind::unary_plus:
    case node_kind::logical_not:
    case node_kind::compare:
    case node_kind::match:
    case node_kind::logical_and:
    case node_kind::logical_or:
    case node_kind::in_array:
    case node_kind::regex: return true;
    // False is the cautious answer: the value is then evaluated into a cell, which costs only
    // time. True for a node that can give text would lose that text.
    default: return false;
    }
}

// Reading one of these runs no other expression of the program, so evaluate_compare can hold
// references to two of them at once.
bool is_simple_operand(const awk_node* n) {
    return n->kind == node_kind::global || n->kind == node_kind::local ||
           n->kind == node_kind::number || n->kind == node_kind::string;
}

inline awk_variable& global_cell(awk_state& state, std::uint32_t slot) {
    // NF is only known once the record has been split, and splitting is put off until something
    // asks for it.
    if (slot == VAR_NF) [[unlikely]]
        awk_split_record(state);
    return state.globals[slot];
}

// The cell of a plain operand (variable or constant), read in place.
awk_variable& simple_cell(awk_state& state, awk_node* n) {
    switch (n->kind) {
    case node_kind::global: return global_cell(state, n->index);
    case node_kind::local: return state.frame[n->index];
    default: return n->constant;
    }
}

// Turns a cell into an array at its first use as one and returns the same array from then on.
awk_array& array_of_cell(awk_variable& cell) {
    if (cell.array)
        return *cell.array;
    if (cell.link) {
        // An unset parameter used as an array gets it from the caller's variable, creating it
        // there if need be, so the caller sees what the function stores. The pointer is kept to
        // skip the walk next time.
        awk_array& shared = array_of_cell(*cell.link);
        cell.array = &shared;
        return shared;
    }
    cell.own_array = std::make_unique<awk_array>();
    cell.array = cell.own_array.get();
    return *cell.array;
}

} // namespace

void awk_subscript_key(awk_state& state, const std::vector<awk_node*>& subscripts,
                       std::string& key) {
    awk_variable part;
    for (std::size_t i = 0; i < subscripts.size(); ++i) {
        awk_evaluate(state, subscripts[i], part);
        // a[1,2] gets the key "1", the SUBSEP text and "2" in one string. The first subscript
        // assigns rather than appends, which discards whatever key held.
        if (i == 0)
            key = awk_text(state, part);
        else
            key.append(awk_text(state, awk_global(state, VAR_SUBSEP)))
                .append(awk_text(state, part));
    }
}

namespace {

awk_variable& element(awk_array& array, std::string_view key) {
    // get makes the element if it is missing, so just reading a[k] adds k, as awk prescribes;
    // evaluate_in uses find to avoid that.
    return array.get(key);
}

awk_variable& element_of(awk_state& state, awk_node* n) {
    if (n->list.size() == 1) {
        if (awk_variable* cell = awk_peek_cell(state, n->list[0])) {
            // The key is read in place: the array lookup evaluates nothing.
            const std::string& key = awk_text(state, *cell);
            return element(awk_array_of(state, n), key);
        }
    }
    std::string key;
    awk_subscript_key(state, n->list, key);
    return element(awk_array_of(state, n), key);
}

bool is_integral(double number) {
    // NaN fails the first comparison and infinity the second. Values that pass also fit a 64-bit
    // integer.
    return number == std::trunc(number) && std::fabs(number) < 9.2e18;
}

// Orders by bytes with ASCII capitals lowered, so "ABC" equals "abc"; when one text is the start
// of the other, the shorter comes first.
int compare_folded(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned, so that bytes from 128 up sort after ASCII rather than before it.
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y += 'a' - 'A';
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool relation_holds(char op, int sign_or_unordered, bool unordered) {
    // With NaN on either side no ordering holds, so only "!=" is true.
    if (unordered)
        return op == '!';
    // The sign is negative when the left side is less, as with string::compare. 'L' is "<=", and
    // an op not listed here counts as ">=".
    switch (op) {
    case '<': return sign_or_unordered < 0;
    case 'L': return sign_or_unordered <= 0;
    case '!': return sign_or_unordered != 0;
    case '=': return sign_or_unordered == 0;
    case '>': return sign_or_unordered > 0;
    default: return sign_or_unordered >= 0;
    }
}

bool compare_numbers(char op, double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return relation_holds(op, 0, true);
    return relation_holds(op, a < b ? -1 : a > b ? 1 : 0, false);
}

bool compare_cells(awk_state& state, char op, awk_variable& left, awk_variable& right) {
    // Compared as numbers only if both sides count as numeric; one plain string makes it a text
    // comparison, in which "10" comes before "9".
    if (awk_is_numeric(left) && awk_is_numeric(right))
        return compare_numbers(op, left.number, right.number);
    const std::string& a = awk_text(state, left);
    const std::string& b = awk_text(state, right);
    const int order = state.ignore_case ? compare_folded(a, b) : a.compare(b);
    return relation_holds(op, order, false);
}

// Takes the cheapest route the operand kinds allow: cells read in place, two plain doubles, or
// temporary cells for the rest. All routes have to give the same answer.
bool evaluate_compare(awk_state& state, awk_node* n) {
    if (is_simple_operand(n->a) && is_simple_operand(n->b))
        return compare_cells(state, n->op, simple_cell(state, n->a), simple_cell(state, n->b));
    const bool left_number = yields_number(n->a);
    if (left_number && yields_number(n->b)) {
        // The left side goes first in its own statement, so side effects in the operands happen in
        // program order.
        const double a = awk_eval_number(state, n->a);
        return compare_numbers(n->op, a, awk_eval_number(state, n->b));
    }
    awk_variable left, right;
    if (left_number)
        awk_set_number(left, awk_eval_number(state, n->a));
    else
        awk_evaluate(state, n->a, left);
    if (yields_number(n->b))
        awk_set_number(right, awk_eval_number(state, n->b));
    else
        awk_evaluate(state, n->b, right);
    return compare_cells(state, n->op, left, right);
}

bool evaluate_match(awk_state& state, awk_node* n) {
    awk_variable subject;
    awk_evaluate(state, n->a, subject);
    // Called for its effect: it makes subject.text valid even when the subject is a number.
    awk_text(state, subject);
    // Fetched after the subject is evaluated, because that evaluation could use other dynamic
    // regexes and push this one out of the cache.
    const pattern_matcher& regex = awk_as_regex(state, n->b);
    const bool matched = regex.match(subject.text).has_value();
    return n->op == '~' ? matched : !matched;
}

bool evaluate_in(awk_state& state, awk_node* n) {
    std::string key;
    awk_subscript_key(state, n->list, key);
    awk_array& array = awk_array_of(state, n->a);
    return array.find(key) != nullptr;
}

double arithmetic(awk_state& state, awk_node* n, char op, double a, double b) {
    switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    case '/':
        if (b == 0)
            awk_syntax_error_at(state.program, n->line, "Division by zero");
        return a / b;
    case '%':
        if (b == 0)
            awk_syntax_error_at(state.program, n->line, "Division by zero");
        // Exact integers take the integer remainder, 7 % 3 giving 1; fractions, large values and
        // negative left sides go to fmod, whose result has the sign of the left side.
        if (a == std::trunc(a) && b == std::trunc(b) && std::fabs(a) < EXACT_INTEGER_LIMIT &&
            std::fabs(b) < EXACT_INTEGER_LIMIT && a >= 0)
            return static_cast<double>(static_cast<std::int64_t>(a) % static_cast<std::int64_t>(b));
        return std::fmod(a, b);
    default: return std::pow(a, b);
    }
}

void call_function(awk_state& state, awk_node* n, awk_variable& result);
void run_getline(awk_state& state, awk_node* n, awk_variable& result);

// An assignment; result, when given, receives the value stored.
void evaluate_assign(awk_state& state, awk_node* n, awk_variable* result) {
    if (yields_number(n->b)) {
        // The right side runs before the target cell is looked up, since it may add array elements
        // or change fields and so disturb the cell.
        const double value = awk_eval_number(state, n->b);
        const awk_target target = awk_lvalue(state, n->a);
        awk_set_number(*target.cell, value);
        awk_store_done(state, target);
        if (result)
            awk_set_number(*result, value);
        return;
    }
    awk_variable value;
    awk_evaluate(state, n->b, value);
    const awk_target target = awk_lvalue(state, n->a);
    awk_copy_variable(*target.cell, value);
    awk_store_done(state, target);
    // The result comes from value rather than from the target, which awk_store_done may have
    // changed in its follow-up.
    if (result)
        awk_copy_variable(*result, value);
}

double evaluate_assign_op(awk_state& state, awk_node* n) {
    // The right side comes first, then the target is looked up once for both reading and writing,
    // so a[i++] += 2 raises i a single time.
    const double right = awk_eval_number(state, n->b);
    const awk_target target = awk_lvalue(state, n->a);
    const double value = arithmetic(state, n, n->op, awk_to_number(*target.cell), right);
    awk_set_number(*target.cell, value);
    awk_store_done(state, target);
    return value;
}

// ++ and --: the new value for the prefix forms, the old one for postfix.
double evaluate_increment(awk_state& state, awk_node* n) {
    const awk_target target = awk_lvalue(state, n->a);
    // The old value is taken as a number, so x++ on an x holding "abc" gives 0 and leaves 1.
    const double old = awk_to_number(*target.cell);
    const bool up = n->kind == node_kind::pre_increment || n->kind == node_kind::post_increment;
    const double value = old + (up ? 1 : -1);
    awk_set_number(*target.cell, value);
    awk_store_done(state, target);
    const bool prefix = n->kind == node_kind::pre_increment || n->kind == node_kind::pre_decrement;
    return prefix ? value : old;
}

void evaluate_concatenate(awk_state& state, awk_node* n, awk_variable& result) {
    awk_evaluate(state, n->a, result);
    awk_text(state, result);
    awk_variable right;
    awk_evaluate(state, n->b, right);
    result.text += awk_text(state, right);
    // Drops the number marks that came with the left operand; otherwise 1 joined with 2 would
    // still pass for the number 1 rather than the text "12".
    result.flags = CELL_ASSIGNED;
}

// A parenthesised expression, or a list joined by SUBSEP.
void evaluate_group(awk_state& state, awk_node* n, awk_variable& result) {
    if (n->list.size() == 1) {
        awk_evaluate(state, n->list[0], result);
        return;
    }
    std::string key;
    awk_subscript_key(state, n->list, key);
    awk_set_string(result, key);
}

// An expression statement: run for its effect alone.
void evaluate_for_effect(awk_state& state, awk_node* n) {
    // Assignments and increments skip filling a result cell that nobody reads; other expressions
    // are evaluated into a throwaway one.
    switch (n->kind) {
    case node_kind::assign: evaluate_assign(state, n, nullptr); return;
    case node_kind::assign_op: evaluate_assign_op(state, n); return;
    case node_kind::pre_increment:
    case node_kind::post_increment:
    case node_kind::pre_decrement:
    case node_kind::post_decrement: evaluate_increment(state, n); return;
    default: {
        awk_variable ignored;
        awk_evaluate(state, n, ignored);
        return;
    }
    }
}

// ---- Output. -------------------------------------------------------------

[[noreturn]] void fatal_write_error(const std::string& name) {
    // A stream can be in a failed state with no errno set, so EIO stands in to give the message a
    // reason.
    if (errno == 0)
        errno = EIO;
    fatal_errno("write error on '%s'", name.c_str());
}

void set_output_buffer(std::FILE* file) {
    // setvbuf has to come before the first read or write on the stream; with a null buffer stdio
    // allocates its own.
    setvbuf(file, nullptr, _IOFBF, OUTPUT_BUFFER_SIZE);
}

std::FILE* output_stream(awk_state& state, awk_node* n, std::string& name) {
    if (n->redirect == redirection::none) {
        name = "standard output";
        return stdout;
    }
    awk_eval_text(state, n->a, name);
    // A stream stays open under its name until closed, so a second print > "f" goes on writing and
    // doesn't truncate the file again.
    if (awk_stream* open = awk_find_stream(state, name)) {
        if (open->output)
            return open->file;
        // The name is already open for reading, and one name can't serve both directions.
        errno = EBADF;
        fatal_errno("can't open '%s'", name.c_str());
    }
    auto stream = std::make_unique<awk_stream>();
    stream->output = true;
    if (n->redirect == redirection::pipe) {
        // Flushes earlier output so that it isn't overtaken by what the command prints.
        awk_flush_all(state);
        stream->file = popen(name.c_str(), "w");
        if (!stream->file)
            fatal_errno_text("popen");
        stream->pipe = true;
    } else {
        stream->file = std::fopen(name.c_str(), n->redirect == redirection::append ? "a" : "w");
        if (!stream->file)
            fatal_errno("can't open '%s'", name.c_str());
    }
    set_output_buffer(stream->file);
    // Taken now because the next line moves ownership of the stream to the map.
    std::FILE* file = stream->file;
    state.streams.emplace(name, std::move(stream));
    return file;
}

void write_output(std::FILE* file, std::string_view text, const std::string& name) {
    errno = 0;
    fwrite_unlocked(text.data(), 1, text.size(), file);
    // The error flag is sticky, so this also catches an earlier write that failed when the buffer
    // was emptied.
    if (ferror_unlocked(file))
        fatal_write_error(name);
}

void append_print_value(awk_state& state, awk_variable& value, std::string& line) {
    if (value.flags & CELL_NUMBER) {
        // Letter 0 marks an OFMT that can't be used. Whole numbers are let through, so the error
        // waits for a number that needs the format.
        if (state.ofmt.letter == 0 && !is_integral(value.number))
            awk_syntax_error(state, "Invalid format specifier");
        awk_format_number(line, value.number, state.ofmt);
        return;
    }
    line += value.text;
}

// The line is made before the destination is looked up, so that nothing
// evaluated for it can close the stream written to.
void run_print(awk_state& state, awk_node* n) {
    std::string line;
    if (n->kind == node_kind::printf) {
        awk_printf(state, n->list, line);
    } else {
        if (n->list.empty()) {
            line = awk_record(state).text;
        } else {
            awk_variable value;
            for (std::size_t i = 0; i < n->list.size(); ++i) {
                if (i > 0)
                    line += awk_text(state, awk_global(state, VAR_OFS));
                awk_evaluate(state, n->list[i], value);
                append_print_value(state, value, line);
            }
        }
        // Only print ends its line with ORS; printf writes just what its format says.
        line += awk_text(state, awk_global(state, VAR_ORS));
    }
    std::string name;
    std::FILE* file = output_stream(state, n, name);
    write_output(file, line, name);
    // On a terminal the text shows at once; other output waits in the buffer.
    if (file == stdout && state.stdout_is_terminal)
        std::fflush(stdout);
}

// ---- Statements. ---------------------------------------------------------

flow execute(awk_state& state, awk_node* n);

flow execute_loop_body(awk_state& state, awk_node* body, bool& stop) {
    const flow f = execute(state, body);
    stop = false;
    // break ends here: the loop stops but the statements after it go on, hence flow::normal.
    if (f == flow::break_loop) {
        stop = true;
        return flow::normal;
    }
    if (f == flow::continue_loop || f == flow::normal)
        return flow::normal;
    // next, nextfile and return must leave the loop and also reach the caller.
    stop = true;
    return f;
}

flow execute_for_in(awk_state& state, awk_node* n) {
    awk_array& array = awk_array_of(state, n->b);
    // The keys are copied first, so the body may add or delete elements without upsetting the
    // walk; a key deleted meanwhile is still visited.
    std::vector<std::string> keys;
    keys.reserve(array.size());
    array.for_each_key([&](const std::string& key) { keys.push_back(key); });
    for (const std::string& key : keys) {
        // Goes through the ordinary store path, so the loop variable may also be a field, an
        // element or a special variable.
        awk_store_user_text(state, n->a, key);
        bool stop;
        const flow f = execute_loop_body(state, n->c, stop);
        if (stop)
            return f;
    }
    return flow::normal;
}

// while, do and for: the condition is tested first except for do; the
// step of for runs after the body and after continue.
flow execute_loop(awk_state& state, awk_node* n) {
    const bool test_first = n->kind != node_kind::do_loop;
    if (n->kind == node_kind::for_loop && n->d)
        execute(state, n->d);
    for (bool first = true;; first = false) {
        // A missing condition counts as true, so for (;;) runs until something in the body stops
        // it. A do loop skips the test on its first pass.
        if ((test_first || !first) && n->a && !awk_eval_condition(state, n->a))
            return flow::normal;
        bool stop;
        const flow f = execute_loop_body(state, n->b, stop);
        if (stop)
            return f;
        if (n->kind == node_kind::for_loop && n->c)
            execute(state, n->c);
    }
}

[[noreturn]] void execute_exit(awk_state& state, awk_node* n) {
    // A bare exit keeps the code set earlier: exit 3 in a rule followed by exit in END still ends
    // with 3.
    int code = state.exit_code;
    if (n->a)
        code = static_cast<int>(awk_to_integer(awk_eval_number(state, n->a)));
    awk_exit(state, code);
}

flow execute_return(awk_state& state, awk_node* n) {
    if (n->a) {
        awk_evaluate(state, n->a, state.return_value);
    } else {
        // A bare return gives an unset value; without this the caller would receive what an
        // earlier return left here.
        awk_clear_variable(state.return_value);
        state.return_value.flags = 0;
    }
    return flow::return_value;
}

flow execute(awk_state& state, awk_node* n) {
    check_stack(state, n);
    // Kept for messages: awk_syntax_error reports this line for errors raised where no node is at
    // hand.
    state.location = n->line;
    switch (n->kind) {
    case node_kind::block:
        for (awk_node* statement : n->list) {
            const flow f = execute(state, statement);
            // A break, next or return skips the rest of the block and is passed up unchanged.
            if (f != flow::normal)
                return f;
        }
        return flow::normal;
    case node_kind::expression_statement: evaluate_for_effect(state, n->a); return flow::normal;
    case node_kind::print:
    case node_kind::printf: run_print(state, n); return flow::normal;
    case node_kind::if_else:
        if (awk_eval_condition(state, n->a))
            return execute(state, n->b);
        return n->c ? execute(state, n->c) : flow::normal;
    case node_kind::while_loop:
    case node_kind::do_loop:
    case node_kind::for_loop: return execute_loop(state, n);
    case node_kind::for_in: return execute_for_in(state, n);
    case node_kind::break_loop: return flow::break_loop;
    case node_kind::continue_loop: return flow::continue_loop;
    case node_kind::next_record: return flow::next_record;
    case node_kind::next_file: return flow::next_file;
    // No return follows, because execute_exit ends the process and so can't fall into the next
    // case.
    case node_kind::exit_program: execute_exit(state, n);
    case node_kind::return_value: return execute_return(state, n);
    case node_kind::delete_element: {
        std::string key;
        awk_subscript_key(state, n->list, key);
        awk_array_of(state, n->a).erase(key);
        return flow::normal;
    }
    case node_kind::delete_array: awk_array_of(state, n->a).clear(); return flow::normal;
    default: evaluate_for_effect(state, n); return flow::normal;
    }
}

// ---- Functions. ----------------------------------------------------------

void call_function(awk_state& state, awk_node* n, awk_variable& result) {
    awk_function& function = state.program.functions[n->index];
    if (!function.defined)
        awk_syntax_error_at(state.program, n->line, "Call to undefined function");
    const std::size_t count = function.parameters.size();
    // The cells start unset. Parameters without an argument stay so, which is how awk functions
    // get local variables.
    auto frame = std::make_unique<awk_variable[]>(count ? count : 1);
    for (std::size_t i = 0; i < count && i < n->list.size(); ++i) {
        awk_node* argument = n->list[i];
        if (argument->kind == node_kind::global || argument->kind == node_kind::local) {
            awk_variable& variable = argument->kind == node_kind::global
                                         ? global_cell(state, argument->index)
                                         : state.frame[argument->index];
            // Arrays are shared with the caller, while scalars are copied so that the function
            // can't change the original.
            if (variable.array) {
                frame[i].array = variable.array;
            } else {
                awk_copy_variable(frame[i], variable);
                // The variable may be unset and turn out to be an array inside the function; the
                // link lets array_of_cell create it in the caller.
                frame[i].link = &variable;
            }
        } else {
            awk_evaluate(state, argument, frame[i]);
        }
    }
    awk_variable* const saved_frame = state.frame;
    const std::uint32_t saved_location = state.location;
    // Switched only after the arguments are evaluated, since they may name the caller's own
    // locals.
    state.frame = frame.get();
    const flow f = execute(state, function.body);
    state.frame = saved_frame;
    state.location = saved_location;
    // A flow value can't pass up through the expression that holds the call, so next and nextfile
    // turn into an exception here.
    if (f == flow::next_record || f == flow::next_file)
        throw awk_jump{f};
    if (f == flow::return_value) {
        awk_copy_variable(result, state.return_value);
        // Carries an unset return value over as unset, so the caller can still use it as either 0
        // or empty text.
        if (!(state.return_value.flags & CELL_ASSIGNED))
            result.flags &= ~CELL_ASSIGNED;
    } else {
        // The body ended without a return, so the call gives an unset value too.
        result.text.clear();
        result.number = 0;
        result.flags = 0;
    }
}

// ---- getline. ------------------------------------------------------------

void count_record(awk_state& state) {
    for (const std::uint32_t slot : {VAR_NR, VAR_FNR}) {
        awk_variable& counter = state.globals[slot];
        // Adds to whatever the variables hold, so a program that assigns NR goes on counting from
        // its own value.
        awk_set_number(counter, awk_to_number(counter) + 1);
    }
}

// Reads the next record of the main input, opening files as needed.
int read_main_record(awk_state& state, std::string& text) {
    for (;;) {
        if (!state.main_open) {
            if (!awk_next_input_file(state))
                return 0;
            // FNR counts within a file, so it restarts with each one opened; NR is left alone.
            awk_set_number(awk_global(state, VAR_FNR), 0);
        }
        // A record and an error both go back to the caller; 0 means only that this file has ended,
        // and the loop tries the next.
        const int got = awk_read_record(state, state.main_input, text);
        if (got != 0)
            return got;
        awk_close_main_input(state);
    }
}

awk_stream* input_stream(awk_state& state, awk_node* n, bool command) {
    std::string name;
    awk_eval_text(state, command ? n->a : n->b, name);
    // An open stream is used again, so repeated getline calls go on to the next record. A name
    // open for output gives null.
    if (awk_stream* open = awk_find_stream(state, name))
        return open->output ? nullptr : open;
    auto stream = std::make_unique<awk_stream>();
    if (command) {
        awk_flush_all(state);
        stream->file = popen(name.c_str(), "r");
        if (!stream->file)
            return nullptr;
        stream->pipe = true;
        // Records are read through the descriptor; the FILE is kept because pclose needs it.
        stream->reader.fd = fileno(stream->file);
    } else {
        // Close on exec keeps the descriptor out of commands started later.
        stream->reader.fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (stream->reader.fd < 0)
            return nullptr;
    }
    awk_stream* raw = stream.get();
    state.streams.emplace(name, std::move(stream));
    return raw;
}

void run_getline(awk_state& state, awk_node* n, awk_variable& result) {
    std::string text;
    int got;
    awk_node* target = n->kind == node_kind::getline_command ? n->b : n->a;
    if (n->kind == node_kind::getline_main) {
        // In END, once the main input is closed, getline reports the end at once instead of
        // looking for another file.
        got = state.exiting && !state.main_open ? 0 : read_main_record(state, text);
        if (got > 0)
            count_record(state);
    } else {
        awk_stream* stream = input_stream(state, n, n->kind == node_kind::getline_command);
        if (!stream) {
            awk_set_number(awk_global(state, VAR_ERRNO), errno);
            awk_set_number(result, -1);
            return;
        }
        got = awk_read_record(state, stream->reader, text);
    }
    // At the end of input or on an error the target and the record keep their old values.
    if (got > 0) {
        if (target)
            awk_store_user_text(state, target, text);
        else
            awk_set_record(state, text);
    }
    awk_set_number(result, got);
}

void close_all_streams(awk_state& state) {
    for (auto& [name, stream] : state.streams) {
        if (stream->standard) {
            // Standard output is checked last, by the caller.
            if (stream->output && stream->file != stdout && std::fflush(stream->file) != 0) {
                report_errno("write error on '%s'", name.c_str());
                // Remembered so that awk_exit can turn a successful exit code into a failure.
                state.output_failed = true;
            }
            continue;
        }
        if (stream->pipe) {
            pclose(stream->file);
            continue;
        }
        if (stream->output) {
            errno = 0;
            // Notes errors from earlier writes while the stream still exists, since fclose
            // destroys it. fclose then runs whether or not there were any.
            const bool failed = std::ferror(stream->file) || std::fflush(stream->file) != 0;
            if (std::fclose(stream->file) != 0 || failed) {
                if (errno == 0)
                    errno = EIO;
                report_errno("write error on '%s'", name.c_str());
                state.output_failed = true;
            }
        } else if (stream->reader.fd >= 0) {
            close(stream->reader.fd);
        }
    }
    state.streams.clear();
}

} // namespace

void awk_syntax_error(const awk_state& state, const char* message) {
    awk_syntax_error_at(state.program, state.location, message);
}

const std::string& awk_text(awk_state& state, awk_variable& cell) {
    // A number needs CONVFMT only when it has a fraction and no text cached yet, so an unusable
    // format is reported no sooner than that.
    if ((cell.flags & (CELL_NUMBER | CELL_TEXT_CACHED)) == CELL_NUMBER &&
        state.convfmt.letter == 0 && !is_integral(cell.number))
        awk_syntax_error(state, "Invalid format specifier");
    return awk_to_string(cell, state.convfmt);
}

awk_array& awk_array_of(awk_state& state, awk_node* n) {
    switch (n->kind) {
    case node_kind::local:
    case node_kind::local_element: return array_of_cell(state.frame[n->index]);
    default: return array_of_cell(awk_global(state, n->index));
    }
}

// Gives the value's own cell to save a copy, or null when the node must be evaluated. Use the
// pointer before evaluating anything else, which could change or move the cell.
awk_variable* awk_peek_cell(awk_state& state, awk_node* n) {
    switch (n->kind) {
    case node_kind::global:
    case node_kind::local:
    case node_kind::number:
    case node_kind::string: return &simple_cell(state, n);
    case node_kind::field: return &awk_field(state, awk_eval_number(state, n->a), false);
    default: return nullptr;
    }
}

void awk_eval_text(awk_state& state, awk_node* node, std::string& text) {
    awk_variable value;
    awk_evaluate(state, node, value);
    text = awk_text(state, value);
}

const pattern_matcher& awk_as_regex(awk_state& state, awk_node* node) {
    if (node->kind == node_kind::regex) {
        awk_regex& regex = *node->regex;
        if (!state.ignore_case)
            return *regex.exact;
        // The case-blind version is compiled at first need and kept beside the exact one, so a
        // program may switch ignore_case back and forth without compiling again.
        if (!regex.folded)
            regex.folded = std::make_unique<pattern_matcher>(regex.text, PATTERN_EXTENDED |
                                                                             PATTERN_IGNORE_CASE);
        return *regex.folded;
    }
    awk_variable value;
    awk_evaluate(state, node, value);
    // Makes value.text valid when the operand is a number, since that text is the pattern.
    awk_text(state, value);
    return awk_regex_for_text(state, value.text);
}

// Finds the cell to write and notes what kind it is. Callers write to it at once and then pass the
// target to awk_store_done, which brings dependent state up to date.
awk_target awk_lvalue(awk_state& state, awk_node* n) {
    switch (n->kind) {
    case node_kind::global: {
        const bool special = n->index < SPECIAL_VARIABLE_COUNT;
        // A record whose fields changed is joined with the separator it had then.
        if (n->index == VAR_OFS)
            awk_record(state);
        return {&global_cell(state, n->index), special ? awk_target::special : awk_target::plain,
                n->index};
    }
    case node_kind::local: return {&state.frame[n->index], awk_target::plain, 0};
    case node_kind::global_element:
    case node_kind::local_element: return {&element_of(state, n), awk_target::plain, 0};
    default: {
        const double index = awk_eval_number(state, n->a);
        awk_variable& cell = awk_field(state, index, true);
        // $0 and a numbered field need different follow-up, and the cell's address shows which one
        // the index meant.
        return {&cell, &cell == &state.record ? awk_target::record : awk_target::field, 0};
    }
    }
}

void awk_store_done(awk_state& state, const awk_target& target) {
    switch (target.kind) {
    case awk_target::plain: return;
    case awk_target::special: awk_on_special_assign(state, target.slot); return;
    case awk_target::record: {
        // Copied, so that awk_set_record isn't handed a reference into the very cell it replaces.
        const std::string text = awk_text(state, state.record);
        awk_set_record(state, text);
        return;
    }
    case awk_target::field: awk_field_stored(state); return;
    }
}

void awk_store_user_text(awk_state& state, awk_node* node, std::string_view text) {
    // text may be a view of something that evaluating the target changes, so it is copied first.
    const std::string copy(text);
    const awk_target target = awk_lvalue(state, node);
    awk_set_user_string(*target.cell, copy);
    awk_store_done(state, target);
}

void awk_evaluate(awk_state& state, awk_node* n, awk_variable& result) {
    check_stack(state, n);
    switch (n->kind) {
    case node_kind::number:
    case node_kind::string: awk_copy_variable(result, n->constant); return;
    case node_kind::global: awk_copy_variable(result, global_cell(state, n->index)); return;
    case node_kind::local: awk_copy_variable(result, state.frame[n->index]); return;
    case node_kind::global_element:
    case node_kind::local_element: awk_copy_variable(result, element_of(state, n)); return;
    case node_kind::field:
        awk_copy_variable(result, awk_field(state, awk_eval_number(state, n->a), false));
        return;
    case node_kind::group: evaluate_group(state, n, result); return;
    case node_kind::assign: evaluate_assign(state, n, &result); return;
    case node_kind::assign_op: awk_set_number(result, evaluate_assign_op(state, n)); return;
    case node_kind::pre_increment:
    case node_kind::pre_decrement:
    case node_kind::post_increment:
    case node_kind::post_decrement: awk_set_number(result, evaluate_increment(state, n)); return;
    case node_kind::concatenate: evaluate_concatenate(state, n, result); return;
    case node_kind::conditional:
        // Just the chosen branch is evaluated, so side effects in the other don't happen.
        awk_evaluate(state, awk_eval_condition(state, n->a) ? n->b : n->c, result);
        return;
    case node_kind::call: call_function(state, n, result); return;
    case node_kind::builtin: awk_builtin(state, n, result); return;
    case node_kind::getline_main:
    case node_kind::getline_file:
    case node_kind::getline_command: run_getline(state, n, result); return;
    // The kinds left give numbers and go to awk_eval_number, whose own default comes back here. A
    // new node kind must be handled in one of the two, or they call each other until check_stack
    // stops them.
    default: awk_set_number(result, awk_eval_number(state, n)); return;
    }
}

double awk_eval_number(awk_state& state, awk_node* n) {
    check_stack(state, n);
    switch (n->kind) {
    case node_kind::number: return n->constant.number;
    case node_kind::global: return awk_to_number(global_cell(state, n->index));
    case node_kind::local: return awk_to_number(state.frame[n->index]);
    case node_kind::arithmetic: {
        // Separate statements fix the order, left before right, which matters when both sides have
        // side effects.
        const double a = awk_eval_number(state, n->a);
        const double b = awk_eval_number(state, n->b);
        return arithmetic(state, n, n->op, a, b);
    }
    case node_kind::assign_op: return evaluate_assign_op(state, n);
    case node_kind::pre_increment:
    case node_kind::pre_decrement:
    case node_kind::post_increment:
    case node_kind::post_decrement: return evaluate_increment(state, n);
    case node_kind::negate: return -awk_eval_number(state, n->a);
    case node_kind::unary_plus: return awk_eval_number(state, n->a);
    case node_kind::logical_not:
    case node_kind::compare:
    case node_kind::match:
    case node_kind::logical_and:
    case node_kind::logical_or:
    case node_kind::in_array:
    case node_kind::regex: return awk_eval_condition(state, n) ? 1 : 0;
    case node_kind::field:
        return awk_to_number(awk_field(state, awk_eval_number(state, n->a), false));
    default: {
        awk_variable value;
        awk_evaluate(state, n, value);
        return awk_to_number(value);
    }
    }
}

bool awk_eval_condition(awk_state& state, awk_node* n) {
    check_stack(state, n);
    switch (n->kind) {
    case node_kind::compare: return evaluate_compare(state, n);
    case node_kind::match: return evaluate_match(state, n);
    case node_kind::regex: {
        // A bare regex used as a condition is tested against $0.
        awk_variable& record = awk_record(state);
        awk_text(state, record);
        return awk_as_regex(state, n).match(record.text).has_value();
    }
    case node_kind::logical_not: return !awk_eval_condition(state, n->a);
    case node_kind::logical_and:
        return awk_eval_condition(state, n->a) && awk_eval_condition(state, n->b);
    case node_kind::logical_or:
        return awk_eval_condition(state, n->a) || awk_eval_condition(state, n->b);
    case node_kind::in_array: return evaluate_in(state, n);
    case node_kind::number: return n->constant.number != 0;
    case node_kind::global:
    case node_kind::local: return awk_is_true(simple_cell(state, n));
    case node_kind::arithmetic:
    case node_kind::negate:
    case node_kind::unary_plus: {
        const double value = awk_eval_number(state, n);
        // NaN differs from 0 and so counts as true.
        return value != 0;
    }
    default: {
        awk_variable value;
        awk_evaluate(state, n, value);
        return awk_is_true(value);
    }
    }
}

awk_stream* awk_find_stream(awk_state& state, std::string_view name) {
    const auto found = state.streams.find(name);
    return found == state.streams.end() ? nullptr : found->second.get();
}

void awk_flush_all(awk_state& state) {
    errno = 0;
    if (std::fflush(stdout) != 0 || ferror(stdout))
        fatal_write_error("standard output");
    for (auto& [name, stream] : state.streams) {
        if (stream->output && std::fflush(stream->file) != 0)
            fatal_write_error(name);
    }
}

int awk_flush_stream(awk_state& state, std::string_view name) {
    awk_stream* stream = awk_find_stream(state, name);
    // Unknown names and input streams give -1, which run_fflush takes as a cue to flush
    // everything.
    if (!stream || !stream->output)
        return -1;
    return std::fflush(stream->file) == 0 ? 0 : -1;
}

int awk_close_stream(awk_state& state, std::string_view name) {
    const auto found = state.streams.find(name);
    if (found == state.streams.end())
        return 0;
    awk_stream& stream = *found->second;
    // Standard streams stay open and in the map; closing one just flushes it.
    if (stream.standard)
        return stream.output && std::fflush(stream.file) != 0 ? -1 : 0;
    int result = 0;
    errno = 0;
    if (stream.pipe) {
        result = pclose(stream.file);
    } else if (stream.output) {
        const bool failed = std::ferror(stream.file) || std::fflush(stream.file) != 0;
        if (std::fclose(stream.file) != 0 || failed) {
            if (errno == 0)
                errno = EIO;
            report_errno("write error on '%s'", found->first.c_str());
            state.output_failed = true;
            result = -1;
        }
    } else if (stream.reader.fd >= 0) {
        result = close(stream.reader.fd);
    }
    if (result != 0)
        awk_set_number(awk_global(state, VAR_ERRNO), errno);
    // Comes last, since erasing destroys the stream and the name used above.
    state.streams.erase(found);
    return result;
}

void awk_exit(awk_state& state, int code) {
    state.exit_code = code;
    // An exit inside END arrives here a second time; the flag makes it skip END and go straight to
    // closing.
    if (!state.exiting) {
        state.exiting = true;
        for (awk_node* action : state.program.end_actions) {
            try {
                execute(state, action);
            } catch (const awk_jump&) {
                // A jump thrown two calls deep unwinds the outer call before it restores the
                // frame, which would then point to freed cells. Outside functions there is no
                // frame, so it is reset to null.
                state.frame = nullptr;
            }
        }
    }
    close_all_streams(state);
    errno = 0;
    if (std::fflush(stdout) != 0 || ferror(stdout)) {
        if (errno == 0)
            errno = EIO;
        report_errno_text("standard output");
        state.output_failed = true;
    }
    // A write error turns success into failure but doesn't hide a nonzero code the program chose.
    // The code is cut to eight bits, so 256 becomes 0.
    fatal_exit_code = static_cast<std::uint8_t>(
        state.output_failed && state.exit_code == 0 ? EXIT_FAILURE : state.exit_code);
    fatal_exit();
}

void awk_run(awk_state& state) {
    for (awk_node* action : state.program.begin_actions) {
        try {
            execute(state, action);
        } catch (const awk_jump&) {
            state.frame = nullptr;
        }
    }
    // With nothing but BEGIN there is no use for input, so none is read.
    if (state.program.rules.empty() && state.program.end_actions.empty())
        awk_exit(state, state.exit_code);
    for (;;) {
        // Reads straight into the record's cell to save a copy, so the flags and validity marks
        // have to be set by hand below.
        const int got = read_main_record(state, state.record.text);
        if (got == 0)
            awk_exit(state, state.exit_code);
        if (got < 0) {
            // If no statement has run yet there is no line to report, so that of the first rule is
            // used.
            if (state.location == 0 && !state.program.rules.empty())
                state.location = state.program.rules.front().line;
            awk_syntax_error(state, std::strerror(errno));
        }
        state.record.flags = CELL_USER_INPUT | CELL_ASSIGNED;
        // The fields still belong to the previous record; marking them invalid leaves the split to
        // the first use, if there is one.
        state.fields_valid = false;
        state.record_stale = false;
        count_record(state);
        flow f = flow::normal;
        try {
            for (awk_rule& rule : state.program.rules) {
                state.location = rule.line;
                bool selected = true;
                if (rule.pattern && !rule.range_end) {
                    selected = awk_eval_condition(state, rule.pattern);
                } else if (rule.pattern) {
                    // The start pattern is tested only outside a range; while one is active the
                    // record is selected without it.
                    if (!rule.range_active && !awk_eval_condition(state, rule.pattern)) {
                        selected = false;
                    } else {
                        // Also runs on the record that opened the range, so a range can begin and
                        // end on one record. The record that closes it is still selected.
                        rule.range_active = !awk_eval_condition(state, rule.range_end);
                    }
                }
                if (!selected)
                    continue;
                if (rule.action) {
                    f = execute(state, rule.action);
                } else {
                    // A pattern with no action prints the record, followed by ORS.
                    std::string line = awk_record(state).text;
                    line += awk_text(state, awk_global(state, VAR_ORS));
                    write_output(stdout, line, "standard output");
                }
                if (f == flow::next_record || f == flow::next_file)
                    break;
            }
        } catch (const awk_jump& jump) {
            state.frame = nullptr;
            f = jump.kind;
        }
        // Closing the input makes read_main_record open the next file, which skips the rest of
        // this one.
        if (f == flow::next_file)
            awk_close_main_input(state);
    }
}
