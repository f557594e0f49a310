// The calculator's program state, shared by bc and dc: compiled functions,
// the results and call stacks, variables and arrays kept as stacks per name,
// the registers, the input being read and the lexer's place in it.
//
// Code is a byte string of instructions; operands follow an instruction as
// indexes: a value up to 247 is one byte, a larger one a byte 247 + n and
// then its n significant bytes, least significant first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "editors/calc/number.h"
#include "lib/base/stack_guard.h"
#include "lib/terminal/line_editor.h"

enum calc_opcode : std::uint8_t {
    OP_INC_PRE,
    OP_DEC_PRE,
    OP_INC_POST,
    OP_DEC_POST,
    OP_NEG,
    OP_REL_EQ,
    OP_REL_LE,
    OP_REL_GE,
    OP_REL_NE,
    OP_REL_LT,
    OP_REL_GT,
    OP_POWER,
    OP_MULTIPLY,
    OP_DIVIDE,
    OP_MODULUS,
    OP_PLUS,
    OP_MINUS,
    OP_BOOL_NOT,
    OP_BOOL_OR,
    OP_BOOL_AND,
    OP_ASSIGN_POWER,
    OP_ASSIGN_MULTIPLY,
    OP_ASSIGN_DIVIDE,
    OP_ASSIGN_MODULUS,
    OP_ASSIGN_PLUS,
    OP_ASSIGN_MINUS,
    OP_ASSIGN,
    OP_NUM,        // constant
    OP_VAR,        // variable slot
    OP_ARRAY_ELEM, // array slot
    OP_ARRAY,      // array slot
    OP_SCALE_FUNC,
    OP_IBASE,
    OP_OBASE,
    OP_SCALE,
    OP_LAST,
    OP_LENGTH,
    OP_READ,
    OP_SQRT,
    OP_PRINT,
    OP_PRINT_POP,
    OP_STR, // string
    OP_PRINT_STR,
    OP_HALT,
    OP_JUMP,      // label
    OP_JUMP_ZERO, // label
    OP_CALL,      // argument count, function
    OP_RET0,
    OP_RET,
    OP_POP,
    // dc only from here on.
    OP_POP_EXEC,
    OP_MODEXP,
    OP_DIVMOD,
    OP_EXECUTE,
    OP_EXEC_COND, // then register + 1, else register + 1 or 0
    OP_ASCIIFY,
    OP_PRINT_STREAM,
    OP_PRINT_STACK,
    OP_CLEAR_STACK,
    OP_STACK_LEN,
    OP_DUPLICATE,
    OP_SWAP,
    OP_LOAD,        // register
    OP_PUSH_VAR,    // register
    OP_PUSH_TO_VAR, // register
    OP_QUIT,
    OP_NQUIT,
    OP_ARRAY_VALUE, // register: pops an index, pushes a copy of the element
};

inline constexpr std::size_t NO_STRING = SIZE_MAX;

// A value held by a variable: a number, or in dc a string.
struct calc_value {
    calc_number number;
    std::size_t string = NO_STRING;
};

// An array, or, on the stack of an array-reference parameter, the place of
// the caller's array: its slot and its depth on that slot's stack. The
// elements up to DENSE_ELEMENTS are kept in a row, those beyond by index, so
// that a large index costs no memory for the elements below it; an element
// never stored is zero.
inline constexpr std::size_t DENSE_ELEMENTS = 1u << 16;

struct calc_array {
    std::vector<calc_number> elements;
    std::unordered_map<std::size_t, calc_number> far_elements;
    std::size_t length = 1;
    bool is_reference = false;
    std::size_t target_slot = 0;
    std::size_t target_depth = 0;
};

enum class result_kind : std::uint8_t {
    temp,
    void_result,
    var,
    array_elem,
    array,
    str,
    ibase,
    obase,
    scale,
    last,
    constant,
    one,
};

// One entry of the results stack. var and array use slot; array_elem slot
// and index; str and constant owner (a function, or NO_STRING for dc's
// program-wide strings) and index; temp, ibase, obase and scale the number.
struct calc_result {
    result_kind kind = result_kind::temp;
    calc_number number;
    std::size_t slot = 0;
    std::size_t index = 0;
    std::size_t owner = 0;
};

enum class param_kind : std::uint8_t { variable, array, array_reference };

struct calc_param {
    std::string name;
    param_kind kind;
    std::size_t slot; // in the variables or the arrays
};

struct calc_function {
    std::string name;
    std::vector<std::uint8_t> code;
    std::vector<std::size_t> labels;
    std::vector<calc_param> autos; // the parameters first
    std::vector<std::string> constants;
    // Each constant's value and the ibase it was converted under (0 before
    // its first use): a constant is converted again only when ibase changed.
    std::vector<calc_number> constant_values;
    std::vector<std::size_t> constant_bases;
    std::vector<std::string> strings;
    std::size_t param_count = 0;
    bool is_void = false;
    bool compiled = false; // dc: a string's code is made when first run
};

struct calc_frame {
    std::size_t function;
    std::size_t position;
    // dc: macros that ended in this one's call and were dropped for it,
    // still counted by q and Q.
    std::size_t elided = 0;
};

// The C stack the parser's recursion may take (the address sanitizer's
// frames are larger).
#ifdef KORVANE_SANITIZED
inline constexpr std::size_t CALC_STACK_ROOM = 56u << 20;
#else
inline constexpr std::size_t CALC_STACK_ROOM = 64u << 20;
#endif

inline constexpr std::size_t MAIN_FUNCTION = 0;
inline constexpr std::size_t READ_FUNCTION = 1;

// Option bits of both applets.
enum : std::uint32_t {
    CALC_WARN = 1 << 0,
    CALC_VERSION = 1 << 1,
    CALC_STANDARD = 1 << 2,
    CALC_QUIET = 1 << 3,
    CALC_MATHLIB = 1 << 4,
    CALC_INTERACTIVE = 1 << 5,
    CALC_EXTENDED_REGISTERS = 1 << 6,
};

// The text the lexer works through: a line, a -e text, the library. When it
// is used up, more is asked for from the input stream when there is one.
struct calc_source {
    std::string text;
    std::size_t position = 0;
    std::size_t token_start = 0;
    bool token_known = false;
    unsigned long line = 1;
    unsigned long token_line = 1;
    bool no_refill = false; // a string being compiled, a line of read()
};

// The bc parser's place: the function being compiled, its loops and the
// expression operators waiting to be emitted.
struct calc_parser {
    int token = 0;
    int previous = 0;
    std::string token_text;
    std::size_t function = MAIN_FUNCTION;
    std::unique_ptr<calc_function> definition; // a function being defined
    std::vector<std::size_t> exit_labels;
    std::vector<std::size_t> condition_labels;
    bool in_library = false;           // the built-in library: exempt from POSIX checks
    bool wholly_parenthesized = false; // of the last expression
};

struct calc_program {
    bool is_dc = false;
    std::uint32_t options = 0;
    std::size_t scale = 0, ibase = 10, obase = 10;
    std::vector<calc_result> results;
    std::vector<calc_frame> frames;
    std::vector<calc_function> functions;
    std::unordered_map<std::string, std::size_t> function_names;
    std::vector<std::vector<calc_value>> variables;
    std::unordered_map<std::string, std::size_t> variable_names;
    std::vector<std::vector<calc_array>> arrays;
    std::unordered_map<std::string, std::size_t> array_names;
    std::vector<std::string> strings;          // dc's strings
    std::size_t single_char_strings[256] = {}; // dc: index + 1 of a reused one
    calc_number last, one;
    std::size_t line_length = 69;
    std::size_t column = 0;
    calc_source source;
    calc_parser parser;
    // Input.
    bool interactive = false;
    std::FILE* input = nullptr; // none for -e texts and the library
    const char* input_name = nullptr;
    bool input_ended = false;
    std::unique_ptr<line_editor_context> editor;
    stack_guard* guard = nullptr; // bounds the parser's recursion
    int status = 0;               // of the last unit
};

// Code emitters.
void emit_byte(calc_function& f, std::uint8_t byte);
void emit_index(calc_function& f, std::size_t index);
void emit_op_index(calc_function& f, calc_opcode op, std::size_t index);
std::size_t read_index(const std::vector<std::uint8_t>& code, std::size_t& position);

// Slots of names, created on first mention.
std::size_t variable_slot(calc_program& p, std::string_view name);
std::size_t array_slot(calc_program& p, std::string_view name);
std::size_t function_slot(calc_program& p, std::string_view name);
// The top value of a variable and the array on top of a slot's stack
// (references followed), created as zero on first use.
calc_value& variable_top(calc_program& p, std::size_t slot);
calc_array& array_top(calc_program& p, std::size_t slot);

// executor.cpp
void calc_init_program(calc_program& p, bool is_dc);
int calc_execute(calc_program& p);
void calc_reset_after_error(calc_program& p);
// Drops the top frame, and with it the parameters and autos it bound.
void calc_pop_frame(calc_program& p);

// number_io.cpp
// "bad number string" through calc_error when the numeral is not one.
int calc_parse_number(calc_program& p, std::string_view text, calc_number& n);
// The value of a function's constant under the ibase in force.
int calc_constant_value(calc_program& p, calc_function& f, std::size_t index, calc_number& n);
void calc_print_number(calc_program& p, const calc_number& n, bool newline);
void calc_print_escaped(calc_program& p, std::string_view text);
void calc_print_plain(calc_program& p, std::string_view text);

// driver.cpp
int calc_error(calc_program& p, const char* format, ...) __attribute__((format(printf, 2, 3)));
int calc_posix_diagnostic(calc_program& p, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Reads one more line into the source (appending when append is set);
// false at the end of the input.
bool calc_read_more(calc_program& p, bool append);
// Reads one line of standard input for read() and ?.
bool calc_read_line(calc_program& p, std::string& line);
int calc_process_text(calc_program& p, std::string_view text);
int calc_execute_file(calc_program& p, std::FILE* stream, const char* name);
void calc_check_output(calc_program& p);
// The lines length from the environment variable of that name.
std::size_t calc_line_length(const char* variable);
bool calc_interrupted();

// Sets up the program state for bc or dc; the run is interactive when
// standard input is a terminal.
void calc_start(calc_program& p, bool is_dc, const char* line_length_variable);
// Runs the library text (when not empty), the files and, when asked,
// standard input; returns the status of the last unit.
int calc_run(calc_program& p, const std::vector<const char*>& files, bool read_stdin,
             std::string_view library);

// bc_parser.cpp
int bc_lex_next(calc_program& p);
int bc_compile_unit(calc_program& p);
void bc_clear_parser(calc_program& p);
// Compiles one expression of read() into the read function.
int bc_compile_read(calc_program& p);

// dc_parser.cpp
// Compiles one command into f; at the end of the text the parser's token
// becomes 0 and nothing is compiled.
int dc_compile_command(calc_program& p, calc_function& f);
// Compiles the whole of a text into f (an executed string, or a line of ?).
int dc_compile_all(calc_program& p, calc_function& f, std::string_view text);
