// The calculator's bytecode executor: the results stack, calls and returns,
// and the instructions of bc and dc.

#include <algorithm>
#include <array>
#include <cstring>
#include <stdio_ext.h>
#include <utility>

#include "editors/calc/program.h"
#include "lib/base/messages.h"

namespace {

// Calls nested deeper than this end with a message rather than exhausting
// memory.
constexpr std::size_t MAX_FRAMES = 1u << 18;
constexpr std::size_t MAX_ARRAY_INDEX = 2147483647;
constexpr std::uint64_t MAX_SCALE = 4294967295u;

using binary_operation = number_status (*)(const calc_number&, const calc_number&, calc_number&,
                                           std::size_t);

// Indexed by the distance from OP_POWER and also from OP_ASSIGN_POWER, so both opcode groups must
// keep this order: power, multiply, divide, modulus, plus, minus.
constexpr binary_operation BINARY_OPERATIONS[] = {number_pow, number_mul, number_div,
                                                  number_mod, number_add, number_sub};

int too_few(calc_program& p) {
    return calc_error(p, "stack has too few elements");
}

int wrong_type(calc_program& p) {
    return calc_error(p, "variable is wrong type");
}

int bad_assignment(calc_program& p) {
    return calc_error(p, "bad assignment: left side must be variable or array element");
}

// An interrupted calculation gives 1 without a message, because the line reader reports the
// interrupt when it next runs.
int report_status(calc_program& p, number_status status) {
    if (status == number_status::ok)
        return 0;
    if (status == number_status::interrupted)
        return 1;
    return calc_error(p, "%s", number_status_text(status));
}

calc_result temp_result(calc_number n) {
    calc_result r;
    r.kind = result_kind::temp;
    r.number = std::move(n);
    return r;
}

// An owner of NO_STRING means that index refers to the program's string table; otherwise it refers
// to the strings of the function with that number.
calc_result string_result(std::size_t owner, std::size_t index) {
    calc_result r;
    r.kind = result_kind::str;
    r.owner = owner;
    r.index = index;
    return r;
}

// Creates the element when it does not exist, for reads as well as writes, and raises the length
// to cover it: touching index 5 of an empty array makes its length 6. The reference holds only
// until the array grows again.
calc_number& element(calc_program& p, std::size_t slot, std::size_t index) {
    calc_array& a = array_top(p, slot);
    a.length = std::max(a.length, index + 1);
    // Large indexes go to a separate container, so one far element does not force the dense vector
    // to be filled up to it.
    if (index >= DENSE_ELEMENTS)
        return a.far_elements[index];
    if (a.elements.size() <= index)
        a.elements.resize(index + 1);
    return a.elements[index];
}

// The text of a string result, or of a variable holding one; null for a
// result that holds no string.
const std::string* result_string(calc_program& p, const calc_result& r) {
    if (r.kind == result_kind::str)
        return r.owner == NO_STRING ? &p.strings[r.index] : &p.functions[r.owner].strings[r.index];
    if (r.kind == result_kind::var) {
        const calc_value& v = variable_top(p, r.slot);
        if (v.string != NO_STRING)
            return &p.strings[v.string];
    }
    return nullptr;
}

// Gives an index only for strings in the program's table. A string owned by a function gives
// NO_STRING, the same answer as a number, so callers that care must look at the kind as well.
std::size_t result_string_index(calc_program& p, const calc_result& r) {
    if (r.kind == result_kind::str && r.owner == NO_STRING)
        return r.index;
    if (r.kind == result_kind::var)
        return variable_top(p, r.slot).string;
    return NO_STRING;
}

// The number a result stands for; null, after reporting it, when it stands
// for none. A constant is converted here, under the ibase now in force.
calc_number* fetch(calc_program& p, calc_result& r) {
    switch (r.kind) {
    case result_kind::temp:
    case result_kind::void_result:
    case result_kind::ibase:
    case result_kind::obase:
    case result_kind::scale: return &r.number;
    case result_kind::var: {
        calc_value& v = variable_top(p, r.slot);
        // A register holding a string has no number to offer, so this leaves the switch for the
        // type error at the end.
        if (v.string != NO_STRING)
            break;
        return &v.number;
    }
    case result_kind::array_elem: return &element(p, r.slot, r.index);
    case result_kind::last: return &p.last;
    case result_kind::one: return &p.one;
    case result_kind::constant: {
        calc_number n;
        if (calc_constant_value(p, p.functions[r.owner], r.index, n))
            return nullptr;
        // The result itself becomes a number, so fetching it a second time neither converts again
        // nor sees a later change of ibase.
        r.kind = result_kind::temp;
        r.number = std::move(n);
        return &r.number;
    }
    case result_kind::array:
    case result_kind::str: break;
    }
    wrong_type(p);
    return nullptr;
}

// The two operands of a binary instruction, fetched so that neither pointer
// is left dangling by the other's fetch (an array can grow under it).
bool fetch_two(calc_program& p, calc_number*& left, calc_number*& right) {
    const std::size_t n = p.results.size();
    if (n < 2) {
        too_few(p);
        return false;
    }
    left = fetch(p, p.results[n - 2]);
    if (!left)
        return false;
    right = fetch(p, p.results[n - 1]);
    if (!right)
        return false;
    // The second fetch finds the left side already converted, or its element already present, so
    // it moves nothing and the right pointer stays good.
    left = fetch(p, p.results[n - 2]);
    return left != nullptr;
}

calc_number* fetch_top(calc_program& p) {
    if (p.results.empty()) {
        too_few(p);
        return nullptr;
    }
    return fetch(p, p.results.back());
}

// The caller must have made sure that count results exist. The new result comes in by value, so it
// can be built from the ones being removed.
void replace_top(calc_program& p, std::size_t count, calc_result r) {
    p.results.resize(p.results.size() - count);
    p.results.push_back(std::move(r));
}

calc_number boolean(bool value) {
    calc_number n;
    if (value)
        number_set_one(n);
    return n;
}

// The operands are pointers into the stack, registers or arrays, so the result goes into a
// separate number and the operands are removed only after the operation has succeeded.
int exec_binary(calc_program& p, std::uint8_t op) {
    calc_number *left, *right;
    if (!fetch_two(p, left, right))
        return 1;
    calc_number out;
    if (int status =
            report_status(p, BINARY_OPERATIONS[op - OP_POWER](*left, *right, out, p.scale)))
        return status;
    replace_top(p, 2, temp_result(std::move(out)));
    return 0;
}

// Leaves 1 or 0 in place of two numbers. The logical operators work here on operands that have
// both been evaluated, so they do not cut evaluation short.
int exec_relation(calc_program& p, std::uint8_t op) {
    calc_number *left, *right;
    if (!fetch_two(p, left, right))
        return 1;
    const int c = number_compare(*left, *right);
    bool value = false;
    switch (op) {
    case OP_REL_EQ: value = c == 0; break;
    case OP_REL_LE: value = c <= 0; break;
    case OP_REL_GE: value = c >= 0; break;
    case OP_REL_NE: value = c != 0; break;
    case OP_REL_LT: value = c < 0; break;
    case OP_REL_GT: value = c > 0; break;
    case OP_BOOL_OR: value = !number_is_zero(*left) || !number_is_zero(*right); break;
    case OP_BOOL_AND: value = !number_is_zero(*left) && !number_is_zero(*right); break;
    }
    replace_top(p, 2, temp_result(boolean(value)));
    return 0;
}

// These kinds name a place. The others are plain values or whole arrays, which no assignment can
// write to.
bool assignable(result_kind kind) {
    return kind == result_kind::var || kind == result_kind::array_elem ||
           kind == result_kind::ibase || kind == result_kind::obase || kind == result_kind::scale ||
           kind == result_kind::last;
}

int set_register(calc_program& p, result_kind kind, const calc_number& value) {
    std::uint64_t v;
    if (int status = report_status(p, number_to_ulong(value, v)))
        return status;
    switch (kind) {
    case result_kind::ibase:
        if (v < 2 || v > 36)
            return calc_error(p, "bad ibase; must be [2,16]");
        p.ibase = v;
        break;
    case result_kind::obase:
        if (v < 2 || v > 999)
            return calc_error(p, "bad obase; must be [2,999]");
        p.obase = v;
        break;
    // Only scale can arrive here: assignable admits six kinds, and exec_assign handles variables,
    // array elements and last by itself.
    default:
        if (v > MAX_SCALE)
            return calc_error(p, "bad scale; must be [0,4294967295]");
        p.scale = v;
        break;
    }
    return 0;
}

// dc: a string stored into a register.
int assign_string(calc_program& p, std::uint8_t op, std::size_t string) {
    calc_result& left = p.results[p.results.size() - 2];
    // Strings go into plain registers only, and only by plain assignment; an array element or a
    // setting as the target is a type error.
    if (left.kind != result_kind::var || op != OP_ASSIGN)
        return wrong_type(p);
    calc_value& v = variable_top(p, left.slot);
    v.string = string;
    // The old number is cleared so that the register holds the string alone.
    number_set_zero(v.number, 0);
    replace_top(p, 2, string_result(NO_STRING, string));
    return 0;
}

// The target lies below the value on the stack, and both give way to the value that was assigned.
// dc pushes them the other way round, which is why emit_store swaps first.
int exec_assign(calc_program& p, std::uint8_t op) {
    const std::size_t n = p.results.size();
    if (n < 2)
        return too_few(p);
    calc_result& left = p.results[n - 2];
    if (!assignable(left.kind))
        return bad_assignment(p);
    if (p.is_dc) {
        const std::size_t string = result_string_index(p, p.results[n - 1]);
        if (string != NO_STRING)
            return assign_string(p, op, string);
        if (p.results[n - 1].kind == result_kind::str)
            return wrong_type(p);
    }
    calc_number value;
    if (op == OP_ASSIGN) {
        calc_number* right = fetch(p, p.results[n - 1]);
        if (!right)
            return 1;
        // Copied, not pointed to: writing the target below can resize the very array that holds
        // the right side.
        value = *right;
    } else {
        calc_number *l, *r;
        if (left.kind == result_kind::var && variable_top(p, left.slot).string != NO_STRING)
            return wrong_type(p);
        if (!fetch_two(p, l, r))
            return 1;
        // The compound opcodes run in the same order as the binary ones, so OP_ASSIGN_PLUS picks
        // the function that OP_PLUS picks.
        if (int status =
                report_status(p, BINARY_OPERATIONS[op - OP_ASSIGN_POWER](*l, *r, value, p.scale)))
            return status;
    }
    switch (left.kind) {
    case result_kind::var: {
        calc_value& v = variable_top(p, left.slot);
        v.number = value;
        // fetch looks at the string first, so a leftover string index would hide the number just
        // stored.
        v.string = NO_STRING;
        break;
    }
    case result_kind::array_elem: element(p, left.slot, left.index) = value; break;
    case result_kind::last: p.last = value; break;
    default:
        if (int status = set_register(p, left.kind, value))
            return status;
        break;
    }
    replace_top(p, 2, temp_result(std::move(value)));
    return 0;
}

// Handled as an assignment of plus or minus one. For a postfix x++ with x at 5, old keeps 5, the
// assignment stores 6 and leaves 6 on the stack, and that result is then overwritten with 5.
int exec_increment(calc_program& p, std::uint8_t op) {
    if (p.results.empty())
        return too_few(p);
    if (!assignable(p.results.back().kind))
        return bad_assignment(p);
    const bool post = op == OP_INC_POST || op == OP_DEC_POST;
    calc_number old;
    if (post) {
        calc_number* n = fetch(p, p.results.back());
        if (!n)
            return 1;
        // The pointer may lead to the variable itself, which the assignment is about to change, so
        // the old value needs its own copy.
        old = *n;
    }
    calc_result one;
    one.kind = result_kind::one;
    p.results.push_back(one);
    const bool up = op == OP_INC_PRE || op == OP_INC_POST;
    if (int status = exec_assign(p, up ? OP_ASSIGN_PLUS : OP_ASSIGN_MINUS))
        return status;
    if (post)
        p.results.back().number = std::move(old);
    return 0;
}

int exec_unary(calc_program& p, std::uint8_t op) {
    if (p.results.empty())
        return too_few(p);
    calc_result& top = p.results.back();
    calc_number out;
    // Arrays and dc strings are measured before the general fetch, which would reject them as the
    // wrong type.
    if (op == OP_LENGTH && top.kind == result_kind::array) {
        number_from_ulong(out, array_top(p, top.slot).length);
        replace_top(p, 1, temp_result(std::move(out)));
        return 0;
    }
    if (op == OP_LENGTH && p.is_dc) {
        if (const std::string* text = result_string(p, top)) {
            number_from_ulong(out, text->size());
            replace_top(p, 1, temp_result(std::move(out)));
            return 0;
        }
    }
    calc_number* n = fetch(p, top);
    if (!n)
        return 1;
    switch (op) {
    case OP_NEG:
        out = *n;
        // Zero is kept free of a sign, so negating it leaves plain zero.
        out.negative = !out.negative && !number_is_zero(out);
        break;
    case OP_BOOL_NOT: out = boolean(number_is_zero(*n)); break;
    case OP_SCALE_FUNC: number_from_ulong(out, n->scale); break;
    case OP_LENGTH: number_from_ulong(out, number_digit_count(*n)); break;
    case OP_SQRT:
        if (int status = report_status(p, number_sqrt(*n, out, p.scale)))
            return status;
        break;
    }
    replace_top(p, 1, temp_result(std::move(out)));
    return 0;
}

// Takes an array index off the stack. The limit is tested before element can be asked to make room
// for it, and the index is popped only when it is usable.
int fetch_index(calc_program& p, std::size_t& index) {
    calc_number* n = fetch_top(p);
    if (!n)
        return 1;
    std::uint64_t value;
    if (int status = report_status(p, number_to_ulong(*n, value)))
        return status;
    if (value > MAX_ARRAY_INDEX)
        return calc_error(p, "array too long; must be [1,2147483647]");
    index = value;
    p.results.pop_back();
    return 0;
}

int exec_array_element(calc_program& p, std::size_t slot, bool copy) {
    std::size_t index = 0;
    if (int status = fetch_index(p, index))
        return status;
    calc_result r;
    if (copy) {
        // The value is copied for a plain read. The other branch pushes a reference by slot and
        // index, which a following assignment can write to and which stays meaningful when the
        // array moves in memory.
        r = temp_result(element(p, slot, index));
    } else {
        r.kind = result_kind::array_elem;
        r.slot = slot;
        r.index = index;
    }
    p.results.push_back(std::move(r));
    return 0;
}

// The result carries the value at this moment together with its kind, so it can be read like a
// number or used as the target of an assignment.
void push_register(calc_program& p, result_kind kind, std::size_t value) {
    calc_result r;
    r.kind = kind;
    number_from_ulong(r.number, value);
    p.results.push_back(std::move(r));
}

int print_string(calc_program& p, const std::string& text, bool newline) {
    if (p.is_dc && text.empty()) {
        std::putchar('\0');
        ++p.column;
    } else {
        calc_print_escaped(p, text);
    }
    if (newline) {
        std::putchar('\n');
        p.column = 0;
    }
    return 0;
}

// OP_PRINT ends the line and keeps the value on the stack, while OP_PRINT_POP does neither.
// OP_PRINT_STR removes its operand in any case and prints nothing when that is not a string.
int exec_print(calc_program& p, std::uint8_t op) {
    if (p.results.empty())
        return too_few(p);
    calc_result& top = p.results.back();
    if (op == OP_PRINT_STR) {
        if (const std::string* text = result_string(p, top))
            calc_print_plain(p, *text);
        p.results.pop_back();
        return 0;
    }
    const bool newline = op == OP_PRINT;
    // The result of a void function prints nothing, but it still has to leave the stack in the
    // popping form.
    if (top.kind == result_kind::void_result) {
        if (!newline)
            p.results.pop_back();
        return 0;
    }
    if (const std::string* text = result_string(p, top)) {
        print_string(p, *text, newline);
    } else {
        calc_number* n = fetch(p, top);
        if (!n)
            return 1;
        calc_print_number(p, *n, newline);
        // Only bc keeps the last printed number; strings leave it unchanged.
        if (!p.is_dc)
            p.last = *n;
    }
    if (!newline)
        p.results.pop_back();
    return 0;
}

// Counts the main program as one level and adds the tail calls each frame stands for. The main
// frame plus a macro that replaced three others gives 2 frames but a depth of 5.
std::size_t frame_depth(const calc_program& p) {
    std::size_t depth = 0;
    for (const calc_frame& f : p.frames)
        depth += 1 + f.elided;
    return depth;
}

// Drops count frames, the dropped tail calls counted.
void drop_frames(calc_program& p, std::size_t count) {
    while (count > 0 && p.frames.size() > 1) {
        calc_frame& top = p.frames.back();
        if (top.elided > 0) {
            --top.elided;
        } else {
            calc_pop_frame(p);
        }
        --count;
    }
}

// Adding a frame can move the whole vector, so references to frames taken before this call must
// not be used after it.
int push_frame(calc_program& p, std::size_t function) {
    if (p.frames.size() >= MAX_FRAMES)
        return calc_error(p, "recursion too deep");
    p.frames.push_back({function, 0, 0});
    return 0;
}

// Holds one argument between its evaluation and its binding. Only the member that suits the
// parameter's kind is filled in.
struct bound_argument {
    calc_value value;
    calc_array array;
};

// The final place an array slot stands for, references followed.
std::pair<std::size_t, std::size_t> array_place(calc_program& p, std::size_t slot) {
    // Called for its side effect: it creates the bottom array when the slot has none, so that the
    // size minus one below cannot wrap round.
    array_top(p, slot);
    std::size_t depth = p.arrays[slot].size() - 1;
    while (p.arrays[slot][depth].is_reference) {
        const calc_array& a = p.arrays[slot][depth];
        slot = a.target_slot;
        depth = a.target_depth;
    }
    return {slot, depth};
}

// Every argument is fetched before any parameter is bound, so that an
// argument naming a parameter reads the caller's value.
int exec_call(calc_program& p, std::size_t count, std::size_t function) {
    if (!p.functions[function].compiled)
        return calc_error(p, "undefined function");
    const std::size_t params = p.functions[function].param_count;
    if (count != params)
        return calc_error(p, "function has %zu parameters, but called with %zu", params, count);
    if (p.results.size() < count)
        return too_few(p);
    std::vector<bound_argument> bound(count);
    const std::size_t base = p.results.size() - count;
    for (std::size_t i = 0; i < count; ++i) {
        const calc_param& param = p.functions[function].autos[i];
        calc_result& arg = p.results[base + i];
        const bool is_array = arg.kind == result_kind::array;
        // Holds for both array kinds: an array must meet an array or reference parameter, and
        // anything else must meet a plain variable.
        if (is_array != (param.kind != param_kind::variable))
            return wrong_type(p);
        if (param.kind == param_kind::variable) {
            if (arg.kind == result_kind::var && variable_top(p, arg.slot).string != NO_STRING) {
                bound[i].value = variable_top(p, arg.slot);
                continue;
            }
            calc_number* n = fetch(p, arg);
            if (!n)
                return 1;
            bound[i].value.number = *n;
        } else if (param.kind == param_kind::array) {
            // Passing by value copies the contents of the array at the end of any references, so
            // the callee's changes stay its own.
            const calc_array& source = array_top(p, arg.slot);
            bound[i].array.elements = source.elements;
            bound[i].array.far_elements = source.far_elements;
            bound[i].array.length = source.length;
        } else {
            auto [slot, depth] = array_place(p, arg.slot);
            // A reference is kept as slot and depth, not as a pointer. It therefore survives
            // growth of the array stacks, and it still means the caller's array when the parameter
            // has the same name: the new entry lands at depth 1 while the reference points to
            // depth 0.
            bound[i].array.is_reference = true;
            bound[i].array.target_slot = slot;
            bound[i].array.target_depth = depth;
        }
    }
    // From here to the end of the loop nothing may fail. calc_pop_frame removes one entry for each
    // of the function's autos, so a frame without all of its entries would take away the caller's.
    if (int status = push_frame(p, function))
        return status;
    p.results.resize(base);
    const calc_function& f = p.functions[function];
    for (std::size_t i = 0; i < f.autos.size(); ++i) {
        const calc_param& param = f.autos[i];
        if (param.kind == param_kind::variable) {
            // The parameters come first among the autos, and the ones past count are locals that
            // start with a fresh value. A function with 2 parameters and 3 locals binds entries 0
            // and 1 and creates 2 to 4.
            p.variables[param.slot].push_back(i < count ? std::move(bound[i].value) : calc_value{});
        } else if (i < count) {
            p.arrays[param.slot].push_back(std::move(bound[i].array));
        } else {
            p.arrays[param.slot].emplace_back();
        }
    }
    return 0;
}

// The return value is copied before the frame goes, since it may sit in one of the function's own
// variables, and it is pushed after the arguments have already been dropped by the call.
int exec_return(calc_program& p, bool with_value) {
    calc_result r;
    if (with_value) {
        calc_number* n = fetch_top(p);
        if (!n)
            return 1;
        r = temp_result(*n);
        p.results.pop_back();
    } else if (p.functions[p.frames.back().function].is_void) {
        r.kind = result_kind::void_result;
    }
    calc_pop_frame(p);
    p.results.push_back(std::move(r));
    return 0;
}

// A free function slot for the code of read() or ?: the read function,
// or another one while that is running.
std::size_t read_slot(calc_program& p) {
    auto in_use = [&](std::size_t f) {
        return std::any_of(p.frames.begin(), p.frames.end(),
                           [f](const calc_frame& frame) { return frame.function == f; });
    };
    // A line being run may itself ask for another line. Writing that into the same function would
    // overwrite code that a frame is still executing.
    if (!in_use(READ_FUNCTION))
        return READ_FUNCTION;
    // Starts behind the main and read functions and reuses an idle spare from earlier nested
    // reads, so the table grows only with the nesting depth.
    for (std::size_t f = 2; f < p.functions.size(); ++f) {
        if (p.functions[f].name == "1" && !in_use(f))
            return f;
    }
    p.functions.emplace_back();
    p.functions.back().name = "1";
    return p.functions.size() - 1;
}

int exec_read(calc_program& p) {
    std::string line;
    // The end of input counts as an empty line, which in dc runs nothing and returns.
    if (!calc_read_line(p, line))
        line.clear();
    const std::size_t slot = read_slot(p);
    calc_function& f = p.functions[slot];
    f.code.clear();
    f.labels.clear();
    f.constants.clear();
    f.constant_values.clear();
    f.constant_bases.clear();
    f.strings.clear();
    int status;
    if (p.is_dc) {
        status = dc_compile_all(p, f, line);
        // Ends the frame that is pushed below, so execution goes on after the ? command.
        emit_byte(f, OP_POP_EXEC);
    } else {
        // bc's parser may be in the middle of its own text, so its source, function and token
        // state are set aside for the nested compile and put back whatever the status.
        calc_source saved_source = std::move(p.source);
        const std::size_t saved_function = p.parser.function;
        const int saved_token = p.parser.token, saved_previous = p.parser.previous;
        std::string saved_text = std::move(p.parser.token_text);
        p.source = {};
        p.source.text = line;
        p.parser.function = slot;
        status = bc_compile_read(p);
        p.source = std::move(saved_source);
        p.parser.function = saved_function;
        p.parser.token = saved_token;
        p.parser.previous = saved_previous;
        p.parser.token_text = std::move(saved_text);
    }
    p.functions[slot].compiled = status == 0; // compiling may have added functions
    if (status)
        return status;
    return push_frame(p, slot);
}

// dc: the function that runs a string, compiled when first needed.
int string_function(calc_program& p, std::size_t string, std::size_t& function) {
    // The leading byte keeps these names apart from other functions. Without it, string 1 would
    // get the key "1" and run the read function's code.
    const std::string key = "\x01" + std::to_string(string);
    auto found = p.function_names.find(key);
    if (found == p.function_names.end()) {
        p.functions.emplace_back();
        p.functions.back().name = key;
        found = p.function_names.emplace(key, p.functions.size() - 1).first;
    }
    function = found->second;
    calc_function& f = p.functions[function];
    if (f.compiled)
        return 0;
    const std::string text = p.strings[string];
    // Compiled aside and moved into place at the end, so a text that fails to compile leaves the
    // slot marked as not compiled and a later run tries again.
    calc_function code;
    code.name = key;
    if (int status = dc_compile_all(p, code, text))
        return status;
    emit_byte(code, OP_POP_EXEC);
    code.compiled = true;
    p.functions[function] = std::move(code);
    return 0;
}

// Runs a string as a macro. A macro whose last command this is ends here,
// and its frame gives way to the new one, so that loops written as tail
// calls run in constant memory; the frames it stood for are still counted.
int run_string(calc_program& p, std::size_t string) {
    std::size_t function;
    if (int status = string_function(p, string, function))
        return status;
    std::size_t elided = 0;
    // The main frame is never replaced, because finish_unit expects it at the bottom when the unit
    // ends.
    if (p.frames.size() > 1) {
        const calc_frame& top = p.frames.back();
        const calc_function& current = p.functions[top.function];
        // The position already lies behind the operands of the running instruction, so this looks
        // at the command that would come next.
        if (top.position < current.code.size() && current.code[top.position] == OP_POP_EXEC) {
            // The new frame stands for the one it replaces and for all that one had replaced: if
            // the old count is 2, the new one is 3.
            elided = top.elided + 1;
            p.frames.pop_back();
        }
    }
    if (int status = push_frame(p, function))
        return status;
    p.frames.back().elided = elided;
    return 0;
}

int exec_execute(calc_program& p) {
    if (p.results.empty())
        return too_few(p);
    const std::size_t string = result_string_index(p, p.results.back());
    // A number is left on the stack and nothing runs.
    if (string == NO_STRING)
        return 0;
    p.results.pop_back();
    return run_string(p, string);
}

int exec_condition(calc_program& p, std::size_t then_slot, std::size_t else_slot) {
    calc_number* n = fetch_top(p);
    if (!n)
        return 1;
    // The pointer may lead into the result that is popped next, so the answer is taken first.
    const bool truth = !number_is_zero(*n);
    p.results.pop_back();
    std::size_t chosen;
    // Undoes the plus one added by compile_condition; an else_slot of 0 means there is nothing to
    // run otherwise.
    if (truth)
        chosen = then_slot - 1;
    else if (else_slot)
        chosen = else_slot - 1;
    else
        return 0;
    // The register is looked up when the condition runs, not when it is compiled, so the macro may
    // be stored after the condition is written. A register without a string is an error only when
    // it is chosen.
    const std::size_t string = variable_top(p, chosen).string;
    if (string == NO_STRING)
        return wrong_type(p);
    return run_string(p, string);
}

int exec_modexp(calc_program& p) {
    const std::size_t n = p.results.size();
    if (n < 3)
        return too_few(p);
    calc_number* values[3];
    for (int i = 0; i < 3; ++i) {
        values[i] = fetch(p, p.results[n - 3 + i]);
        if (!values[i])
            return 1;
    }
    // Works on copies, since the loop below changes the base and the exponent.
    calc_number base = *values[0], exponent = *values[1], modulus = *values[2];
    for (const calc_number* v : {&base, &exponent, &modulus}) {
        if (number_has_fraction(*v))
            return calc_error(p, "not an integer");
    }
    if (number_is_zero(modulus))
        return calc_error(p, "divide by zero");
    if (exponent.negative)
        return calc_error(p, "negative number");
    // The fractions are known to be zero by now, so cutting the scale changes no value: 5.00
    // becomes 5.
    for (calc_number* v : {&base, &exponent, &modulus})
        number_rescale(*v, 0);
    calc_number result, q, two;
    number_set_one(result);
    number_from_ulong(two, 2);
    if (int status = report_status(p, number_mod(base, modulus, base, 0)))
        return status;
    // Squares and multiplies by the exponent's binary digits, lowest first, reducing at each step
    // so the numbers stay near the modulus in size. For 3^5 mod 7 the result goes 1, 3, 3, 5 while
    // the base goes 3, 2, 4, 2.
    while (!number_is_zero(exponent)) {
        calc_number bit;
        if (int status = report_status(p, number_divmod(exponent, two, q, bit, 0)))
            return status;
        exponent = q;
        if (!number_is_zero(bit)) {
            if (int status = report_status(p, number_mul(result, base, result, 0)))
                return status;
            if (int status = report_status(p, number_mod(result, modulus, result, 0)))
                return status;
        }
        if (int status = report_status(p, number_mul(base, base, base, 0)))
            return status;
        if (int status = report_status(p, number_mod(base, modulus, base, 0)))
            return status;
    }
    replace_top(p, 3, temp_result(std::move(result)));
    return 0;
}

// The quotient is pushed first, which leaves the remainder on top. With scale 0, "17 5 ~" leaves 3
// and above it 2.
int exec_divmod(calc_program& p) {
    calc_number *left, *right;
    if (!fetch_two(p, left, right))
        return 1;
    calc_number quotient, remainder;
    if (int status = report_status(p, number_divmod(*left, *right, quotient, remainder, p.scale)))
        return status;
    p.results.resize(p.results.size() - 2);
    p.results.push_back(temp_result(std::move(quotient)));
    p.results.push_back(temp_result(std::move(remainder)));
    return 0;
}

// Keeps one string for each byte value, so a loop that uses the a command does not fill the table
// with copies. The cache stores the index plus one, and 0 means that the string has not been made
// yet.
std::size_t single_char_string(calc_program& p, unsigned char c) {
    if (!p.single_char_strings[c]) {
        p.strings.emplace_back(1, static_cast<char>(c));
        p.single_char_strings[c] = p.strings.size();
    }
    return p.single_char_strings[c] - 1;
}

int exec_asciify(calc_program& p) {
    if (p.results.empty())
        return too_few(p);
    unsigned char c;
    if (const std::string* text = result_string(p, p.results.back())) {
        if (text->empty())
            return replace_top(p, 1, string_result(NO_STRING, single_char_string(p, 0))), 0;
        c = static_cast<unsigned char>((*text)[0]);
    } else {
        calc_number* n = fetch(p, p.results.back());
        if (!n)
            return 1;
        calc_number integer, fraction;
        number_split_point(*n, integer, fraction);
        // Takes the lowest base-256 digit of the whole part: 321 gives 65, the letter A.
        c = static_cast<unsigned char>(number_div_small(integer, 256));
    }
    replace_top(p, 1, string_result(NO_STRING, single_char_string(p, c)));
    return 0;
}

int exec_print_stream(calc_program& p) {
    if (p.results.empty())
        return too_few(p);
    if (const std::string* text = result_string(p, p.results.back())) {
        std::fwrite(text->data(), 1, text->size(), stdout);
        return 0;
    }
    calc_number* n = fetch(p, p.results.back());
    if (!n)
        return 1;
    calc_number integer, fraction;
    number_split_point(*n, integer, fraction);
    std::string bytes;
    // The digits come out lowest first and are reversed afterwards: 16706 gives 66 and then 65,
    // written as AB. Testing at the end makes a zero write one zero byte.
    do {
        bytes.push_back(static_cast<char>(number_div_small(integer, 256)));
    } while (!number_is_zero(integer));
    std::reverse(bytes.begin(), bytes.end());
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
}

int exec_print_stack(calc_program& p) {
    // Goes from the top of the stack down, without removing anything.
    for (std::size_t i = p.results.size(); i-- > 0;) {
        calc_result& r = p.results[i];
        if (const std::string* text = result_string(p, r)) {
            print_string(p, *text, true);
            continue;
        }
        calc_number* n = fetch(p, r);
        if (!n)
            return 1;
        calc_print_number(p, *n, true);
    }
    return 0;
}

// Loading with pop takes only what lies above the register's bottom value, so a register that S
// has not pushed onto gives an error and never ends up empty.
int exec_load(calc_program& p, std::size_t slot, bool pop) {
    if (pop && p.variables[slot].size() < 2) {
        variable_top(p, slot);
        if (p.variables[slot].size() < 2)
            return too_few(p);
    }
    calc_value v = variable_top(p, slot);
    if (pop)
        p.variables[slot].pop_back();
    // Registers store strings as indexes into the program's table, so a loaded string needs no
    // copy of its text.
    p.results.push_back(v.string != NO_STRING ? string_result(NO_STRING, v.string)
                                              : temp_result(std::move(v.number)));
    return 0;
}

int exec_push_to_var(calc_program& p, std::size_t slot) {
    if (p.results.empty())
        return too_few(p);
    calc_value v;
    v.string = result_string_index(p, p.results.back());
    if (v.string == NO_STRING) {
        if (p.results.back().kind == result_kind::str)
            return wrong_type(p);
        calc_number* n = fetch(p, p.results.back());
        if (!n)
            return 1;
        v.number = *n;
    }
    p.results.pop_back();
    // Creates the bottom value first when the register is new. S then leaves two entries, and the
    // matching L can remove the upper one.
    variable_top(p, slot);
    p.variables[slot].push_back(std::move(v));
    return 0;
}

// Levels count the main program and replaced tail calls. A macro started from the main program is
// at depth 2, so q ends the whole program there, as does 2Q, while 3Q is an error.
int exec_quit(calc_program& p, bool counted) {
    std::size_t count = 2;
    if (counted) {
        calc_number* n = fetch_top(p);
        if (!n)
            return 1;
        std::uint64_t value;
        if (int status = report_status(p, number_to_ulong(*n, value)))
            return status;
        p.results.pop_back();
        const std::size_t depth = frame_depth(p);
        if (value > depth)
            return too_few(p);
        if (value == depth) {
            // exit is reached only after the output has been flushed and checked, so a failed
            // write still gets reported.
            calc_check_output(p);
            std::exit(0);
        }
        count = value;
    } else if (frame_depth(p) <= 2) {
        calc_check_output(p);
        std::exit(0);
    }
    drop_frames(p, count);
    return 0;
}

int exec_stack_op(calc_program& p, std::uint8_t op) {
    const std::size_t n = p.results.size();
    switch (op) {
    case OP_CLEAR_STACK: p.results.clear(); return 0;
    case OP_STACK_LEN: {
        calc_number count;
        number_from_ulong(count, n);
        p.results.push_back(temp_result(std::move(count)));
        return 0;
    }
    case OP_DUPLICATE:
        if (n < 1)
            return too_few(p);
        p.results.push_back(p.results.back());
        return 0;
    case OP_SWAP:
        if (n < 2)
            return too_few(p);
        std::swap(p.results[n - 1], p.results[n - 2]);
        return 0;
    case OP_POP:
        if (n < 1)
            return too_few(p);
        p.results.pop_back();
        return 0;
    }
    return 0;
}

int exec_push(calc_program& p, std::uint8_t op, std::size_t operand) {
    calc_result r;
    switch (op) {
    case OP_NUM:
        // dc keeps results from one unit to the next, but finish_unit clears the main function's
        // constants, so the number has to be converted now. bc can hold on to the owner and index
        // and leave the conversion to fetch.
        if (p.is_dc) {
            calc_number n;
            if (int status =
                    calc_constant_value(p, p.functions[p.frames.back().function], operand, n))
                return status;
            r = temp_result(std::move(n));
        } else {
            r.kind = result_kind::constant;
            r.owner = p.frames.back().function;
            r.index = operand;
        }
        break;
    case OP_VAR:
        r.kind = result_kind::var;
        r.slot = operand;
        break;
    case OP_ARRAY:
        r.kind = result_kind::array;
        r.slot = operand;
        break;
    // In dc the operand counts in the program's string table, where compile_string put the text;
    // in bc it counts in the running function's own strings.
    case OP_STR: r = string_result(p.is_dc ? NO_STRING : p.frames.back().function, operand); break;
    }
    p.results.push_back(std::move(r));
    return 0;
}

// Must agree with what the compilers emit: an opcode missing here would have its operand bytes run
// as instructions. OP_CALL and OP_EXEC_COND are left out because they carry two operands, which
// exec_single reads itself.
bool takes_operand(std::uint8_t op) {
    switch (op) {
    case OP_NUM:
    case OP_VAR:
    case OP_ARRAY_ELEM:
    case OP_ARRAY:
    case OP_STR:
    case OP_JUMP:
    case OP_JUMP_ZERO:
    case OP_LOAD:
    case OP_PUSH_VAR:
    case OP_PUSH_TO_VAR:
    case OP_ARRAY_VALUE: return true;
    default: return false;
    }
}

// The operand is an index into the function's labels, not a code position, so a jump can be
// emitted before its target is known.
int jump(calc_program& p, std::size_t label) {
    calc_frame& frame = p.frames.back();
    frame.position = p.functions[frame.function].labels[label];
    return 0;
}

int exec_jump_zero(calc_program& p, std::size_t label) {
    calc_number* n = fetch_top(p);
    if (!n)
        return 1;
    const bool zero = number_is_zero(*n);
    p.results.pop_back();
    return zero ? jump(p, label) : 0;
}

int exec_push_last(calc_program& p) {
    calc_result r;
    r.kind = result_kind::last;
    p.results.push_back(std::move(r));
    return 0;
}

// The instructions that one handler serves, told apart by the opcode.
enum class op_family : std::uint8_t {
    SINGLE,
    INCREMENT,
    UNARY,
    RELATION,
    BINARY,
    ASSIGN,
    PUSH,
    PRINT,
    STACK,
};

// Relies on OP_ARRAY_VALUE being the highest opcode. A higher one would bypass the family table
// and go straight to exec_single.
constexpr std::size_t OPCODE_COUNT = OP_ARRAY_VALUE + 1;

// Opcodes not listed keep the zero value, which is SINGLE, so that family has to stay first in the
// enum. The table is built while compiling, where an index beyond its end is an error.
constexpr std::array<op_family, OPCODE_COUNT> OP_FAMILIES = [] {
    std::array<op_family, OPCODE_COUNT> families{};
    const auto set = [&](op_family family, std::initializer_list<calc_opcode> ops) {
        for (const calc_opcode op : ops)
            families[op] = family;
    };
    set(op_family::INCREMENT, {OP_INC_PRE, OP_DEC_PRE, OP_INC_POST, OP_DEC_POST});
    set(op_family::UNARY, {OP_NEG, OP_BOOL_NOT, OP_SCALE_FUNC, OP_LENGTH, OP_SQRT});
    set(op_family::RELATION, {OP_REL_EQ, OP_REL_LE, OP_REL_GE, OP_REL_NE, OP_REL_LT, OP_REL_GT,
                              OP_BOOL_OR, OP_BOOL_AND});
    set(op_family::BINARY, {OP_POWER, OP_MULTIPLY, OP_DIVIDE, OP_MODULUS, OP_PLUS, OP_MINUS});
    set(op_family::ASSIGN, {OP_ASSIGN_POWER, OP_ASSIGN_MULTIPLY, OP_ASSIGN_DIVIDE,
                            OP_ASSIGN_MODULUS, OP_ASSIGN_PLUS, OP_ASSIGN_MINUS, OP_ASSIGN});
    set(op_family::PUSH, {OP_NUM, OP_VAR, OP_ARRAY, OP_STR});
    set(op_family::PRINT, {OP_PRINT, OP_PRINT_POP, OP_PRINT_STR});
    set(op_family::STACK, {OP_POP, OP_CLEAR_STACK, OP_STACK_LEN, OP_DUPLICATE, OP_SWAP});
    return families;
}();

// The instructions with a handler of their own.
int exec_single(calc_program& p, std::uint8_t op, std::size_t operand) {
    // These references stay good only until a handler pushes or pops a frame or adds a function,
    // so further operands are read before the handler is called.
    calc_frame& frame = p.frames.back();
    const std::vector<std::uint8_t>& code = p.functions[frame.function].code;
    switch (op) {
    case OP_ARRAY_ELEM: return exec_array_element(p, operand, false);
    case OP_ARRAY_VALUE: return exec_array_element(p, operand, true);
    case OP_IBASE: return push_register(p, result_kind::ibase, p.ibase), 0;
    case OP_OBASE: return push_register(p, result_kind::obase, p.obase), 0;
    case OP_SCALE: return push_register(p, result_kind::scale, p.scale), 0;
    case OP_LAST: return exec_push_last(p);
    case OP_READ: return exec_read(p);
    case OP_HALT: calc_check_output(p); std::exit(0);
    case OP_JUMP: return jump(p, operand);
    case OP_JUMP_ZERO: return exec_jump_zero(p, operand);
    case OP_CALL: {
        // The argument count comes before the function number in the code, and each read moves the
        // frame's position past its operand.
        const std::size_t count = read_index(code, frame.position);
        const std::size_t function = read_index(code, frame.position);
        return exec_call(p, count, function);
    }
    case OP_RET0:
    case OP_RET:
        if (p.is_dc) {
            calc_pop_frame(p);
            return 0;
        }
        return exec_return(p, op == OP_RET);
    // Ends a macro or a line read by ?, and the frame below goes on from its saved position.
    case OP_POP_EXEC: calc_pop_frame(p); return 0;
    case OP_MODEXP: return exec_modexp(p);
    case OP_DIVMOD: return exec_divmod(p);
    case OP_EXECUTE: return exec_execute(p);
    case OP_EXEC_COND: {
        const std::size_t then_slot = read_index(code, frame.position);
        const std::size_t else_slot = read_index(code, frame.position);
        return exec_condition(p, then_slot, else_slot);
    }
    case OP_ASCIIFY: return exec_asciify(p);
    case OP_PRINT_STREAM: return exec_print_stream(p);
    case OP_PRINT_STACK: return exec_print_stack(p);
    case OP_LOAD: return exec_load(p, operand, false);
    case OP_PUSH_VAR: return exec_load(p, operand, true);
    case OP_PUSH_TO_VAR: return exec_push_to_var(p, operand);
    case OP_QUIT: return exec_quit(p, false);
    case OP_NQUIT: return exec_quit(p, true);
    }
    return 0;
}

// Reads the operand first, so the frame's position points to the next instruction before a handler
// can jump, call or look ahead.
int exec_instruction(calc_program& p, std::uint8_t op) {
    std::size_t operand = 0;
    if (takes_operand(op)) {
        calc_frame& frame = p.frames.back();
        operand = read_index(p.functions[frame.function].code, frame.position);
    }
    switch (op < OPCODE_COUNT ? OP_FAMILIES[op] : op_family::SINGLE) {
    case op_family::INCREMENT: return exec_increment(p, op);
    case op_family::UNARY: return exec_unary(p, op);
    case op_family::RELATION: return exec_relation(p, op);
    case op_family::BINARY: return exec_binary(p, op);
    case op_family::ASSIGN: return exec_assign(p, op);
    case op_family::PUSH: return exec_push(p, op, operand);
    case op_family::PRINT: return exec_print(p, op);
    case op_family::STACK: return exec_stack_op(p, op);
    case op_family::SINGLE: break;
    }
    return exec_single(p, op, operand);
}

} // namespace

void emit_byte(calc_function& f, std::uint8_t byte) {
    f.code.push_back(byte);
}

// Values up to 247 take one byte. For larger ones the first byte is 247 plus the number of bytes
// that follow, lowest first: 1000 becomes 249, 232, 3. Eight bytes give 255, the most a byte can
// hold.
void emit_index(calc_function& f, std::size_t index) {
    if (index <= 247) {
        f.code.push_back(static_cast<std::uint8_t>(index));
        return;
    }
    std::uint8_t bytes[8];
    unsigned n = 0;
    for (std::size_t v = index; v; v >>= 8)
        bytes[n++] = static_cast<std::uint8_t>(v);
    f.code.push_back(static_cast<std::uint8_t>(247 + n));
    f.code.insert(f.code.end(), bytes, bytes + n);
}

void emit_op_index(calc_function& f, calc_opcode op, std::size_t index) {
    emit_byte(f, op);
    emit_index(f, index);
}

// The inverse of emit_index, leaving position behind the operand. For 249, 232, 3 it reads two
// bytes and returns 232 + 3 * 256 = 1000.
std::size_t read_index(const std::vector<std::uint8_t>& code, std::size_t& position) {
    const std::uint8_t first = code[position++];
    if (first <= 247)
        return first;
    std::size_t value = 0;
    for (unsigned i = 0; i < first - 247u; ++i)
        value |= std::size_t{code[position++]} << (8 * i);
    return value;
}

namespace {

// Returns the slot already held by the name, or records next for a new one. The caller recognises
// a new name by getting back the size of its table, so names and table must grow together.
std::size_t slot_of(std::unordered_map<std::string, std::size_t>& names, std::string_view name,
                    std::size_t next) {
    return names.try_emplace(std::string(name), next).first->second;
}

} // namespace

std::size_t variable_slot(calc_program& p, std::string_view name) {
    const std::size_t slot = slot_of(p.variable_names, name, p.variables.size());
    if (slot == p.variables.size())
        p.variables.emplace_back();
    return slot;
}

std::size_t array_slot(calc_program& p, std::string_view name) {
    const std::size_t slot = slot_of(p.array_names, name, p.arrays.size());
    if (slot == p.arrays.size())
        p.arrays.emplace_back();
    return slot;
}

std::size_t function_slot(calc_program& p, std::string_view name) {
    const std::size_t slot = slot_of(p.function_names, name, p.functions.size());
    if (slot == p.functions.size()) {
        p.functions.emplace_back();
        p.functions.back().name = std::string(name);
    }
    return slot;
}

// A register's stack may be empty until it is first used, and this gives it a default value. The
// reference is lost when something is pushed onto the same register.
calc_value& variable_top(calc_program& p, std::size_t slot) {
    std::vector<calc_value>& stack = p.variables[slot];
    if (stack.empty())
        stack.emplace_back();
    return stack.back();
}

calc_array& array_top(calc_program& p, std::size_t slot) {
    std::vector<calc_array>* stack = &p.arrays[slot];
    if (stack->empty())
        stack->emplace_back();
    calc_array* a = &stack->back();
    // An array parameter may refer to another reference, so the chain is followed to the array
    // that holds the elements.
    while (a->is_reference)
        a = &p.arrays[a->target_slot][a->target_depth];
    return *a;
}

void calc_init_program(calc_program& p, bool is_dc) {
    p.is_dc = is_dc;
    number_set_one(p.one);
    // The order matters: these two calls create the first two functions, whose places the fixed
    // numbers for the main program and for read rely on.
    function_slot(p, "");
    function_slot(p, "1");
    p.functions[MAIN_FUNCTION].compiled = true;
    p.frames.push_back({MAIN_FUNCTION, 0, 0});
}

void calc_pop_frame(calc_program& p) {
    const calc_frame frame = p.frames.back();
    p.frames.pop_back();
    // Macros have no parameters or locals of their own, so in dc only the frame goes.
    if (p.is_dc)
        return;
    for (const calc_param& param : p.functions[frame.function].autos) {
        if (param.kind == param_kind::variable)
            p.variables[param.slot].pop_back();
        else
            p.arrays[param.slot].pop_back();
    }
}

// Runs until the top frame reaches the end of its code. Macros and read lines end with an
// instruction that pops their frame, so in normal running this is the end of the main program's
// unit.
int calc_execute(calc_program& p) {
    while (true) {
        // Both references are taken anew for each instruction, because the one before may have
        // added frames or functions and moved the tables.
        calc_frame& frame = p.frames.back();
        const calc_function& f = p.functions[frame.function];
        if (frame.position >= f.code.size())
            return 0;
        const std::uint8_t op = f.code[frame.position++];
        const int status = exec_instruction(p, op);
        // Flushes only when the instruction left something in the buffer, so output appears at
        // once and a failed write is noticed, without a flush for each instruction.
        if (__fpending(stdout) != 0 || std::ferror(stdout) || std::ferror(stderr))
            calc_check_output(p);
        // Looking for an interrupt after each instruction lets an endless macro or loop be
        // stopped.
        if (status || calc_interrupted()) {
            calc_reset_after_error(p);
            return 1;
        }
    }
}

void calc_reset_after_error(calc_program& p) {
    // Frames are popped one by one so that bc's parameters and locals leave their stacks with
    // them.
    while (p.frames.size() > 1)
        calc_pop_frame(p);
    p.frames.back().elided = 0;
    p.results.clear();
    // Puts the main program at the end of its code, so nothing of the abandoned unit can run
    // before finish_unit clears it.
    p.frames.back().position = p.functions[MAIN_FUNCTION].code.size();
}
