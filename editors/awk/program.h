// The parsed awk program: expression and statement trees, the rules, the
// user functions and the names of the global variables. The parser builds it
// from one or more program texts; the evaluator only reads it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "editors/awk/value.h"
#include "lib/base/stack_guard.h"
#include "lib/text/pattern_matcher.h"

enum class node_kind : std::uint8_t {
    // Operands.
    number,
    string,
    regex, // matches $0 unless an operator takes it as a regex
    global,
    local,
    global_element,
    local_element,
    field,
    group, // a parenthesised expression or list
    // Operators.
    assign,
    assign_op, // op: + - * / % ^
    pre_increment,
    pre_decrement,
    post_increment,
    post_decrement,
    arithmetic, // op: + - * / % ^
    negate,
    unary_plus,
    logical_not,
    concatenate,
    compare, // op: < L(<=) ! (!=) = (==) > G (>=)
    match,   // op: ~ or !
    logical_and,
    logical_or,
    conditional,
    in_array,
    call,
    builtin,
    getline_main,
    getline_file,
    getline_command,
    // Statements.
    block,
    expression_statement,
    print,
    printf,
    if_else,
    while_loop,
    do_loop,
    for_loop,
    for_in,
    break_loop,
    continue_loop,
    next_record,
    next_file,
    exit_program,
    return_value,
    delete_element,
    delete_array,
};

enum class builtin_id : std::uint8_t {
    and_bits,
    compl_bits,
    lshift,
    or_bits,
    rshift,
    xor_bits,
    close,
    system,
    fflush,
    atan2,
    cos,
    exp,
    int_part,
    log,
    rand,
    sin,
    sqrt,
    srand,
    gensub,
    gsub,
    index,
    match,
    split,
    sprintf,
    sub,
    substr,
    systime,
    strftime,
    mktime,
    tolower,
    toupper,
    length,
};

// Output redirections of print and printf.
enum class redirection : std::uint8_t { none, truncate, append, pipe };

// A regex literal: the exact form made when parsed, the case-folding one
// when IGNORECASE first needs it.
struct awk_regex {
    std::string text;
    std::unique_ptr<pattern_matcher> exact;
    std::unique_ptr<pattern_matcher> folded;
};

struct awk_node {
    node_kind kind;
    char op = 0;
    redirection redirect = redirection::none;
    std::uint32_t line = 0;
    // Operands and parts: left/right, condition/body/else, init/step.
    awk_node* a = nullptr;
    awk_node* b = nullptr;
    awk_node* c = nullptr;
    awk_node* d = nullptr;
    // Arguments, subscripts, print lists and block statements.
    std::vector<awk_node*> list;
    // Variable slot, parameter index, function index or builtin.
    std::uint32_t index = 0;
    awk_variable constant;
    awk_regex* regex = nullptr;
};

struct awk_function {
    std::string name;
    std::vector<std::string> parameters;
    awk_node* body = nullptr;
    bool defined = false;
};

struct awk_rule {
    awk_node* pattern = nullptr;
    awk_node* range_end = nullptr; // the second pattern of a range
    awk_node* action = nullptr;    // none: print the record
    std::uint32_t line = 0;
    bool range_active = false;
};

struct awk_program {
    std::deque<awk_node> nodes;
    std::deque<awk_regex> regexes;
    std::vector<awk_node*> begin_actions;
    std::vector<awk_rule> rules;
    std::vector<awk_node*> end_actions;
    std::deque<awk_function> functions;
    std::unordered_map<std::string, std::uint32_t, text_hash, std::equal_to<>> function_index;
    std::unordered_map<std::string, std::uint32_t, text_hash, std::equal_to<>> global_index;
    std::vector<std::string> global_names;
    // The names of the program texts; a node's line holds the index of its
    // text in its top bits (see awk_location).
    std::vector<std::string> sources;
    // Bounds the parser's recursion; set by the applet.
    const stack_guard* guard = nullptr;
};

// The special variables, the first global slots in this order.
enum special_variable : std::uint32_t {
    VAR_CONVFMT,
    VAR_OFMT,
    VAR_FS,
    VAR_OFS,
    VAR_ORS,
    VAR_RS,
    VAR_RT,
    VAR_FILENAME,
    VAR_SUBSEP,
    VAR_ARGIND,
    VAR_ARGC,
    VAR_ARGV,
    VAR_ERRNO,
    VAR_FNR,
    VAR_NR,
    VAR_NF,
    VAR_IGNORECASE,
    VAR_ENVIRON,
    VAR_RSTART,
    VAR_RLENGTH,
    SPECIAL_VARIABLE_COUNT,
};

// A source location: the text's index and the line within it.
inline constexpr unsigned LOCATION_LINE_BITS = 24;
inline std::uint32_t awk_location(std::size_t source, std::uint32_t line) {
    return static_cast<std::uint32_t>(source) << LOCATION_LINE_BITS | line;
}

// Registers the special variables; done once before any text is parsed.
void awk_init_program(awk_program& program);

// The slot of a global variable, made on first mention.
std::uint32_t awk_global_slot(awk_program& program, std::string_view name);

// Whether name is a keyword or a built-in function's name.
bool awk_is_reserved_word(std::string_view name);

// Parses one program text, appending its rules and functions to program;
// errors are fatal "SOURCE:LINE: MESSAGE". source_name labels messages.
void awk_parse_program(awk_program& program, std::string_view text, const char* source_name);

// Fatal "SOURCE:LINE: MESSAGE" at the line of a node (0: no location).
[[noreturn]] void awk_syntax_error_at(const awk_program& program, std::uint32_t line,
                                      const char* message);
