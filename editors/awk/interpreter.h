// The running awk interpreter: its state, and the services its modules
// offer one another (records and fields, streams, evaluation, built-ins).
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "editors/awk/program.h"
#include "lib/base/stack_guard.h"
#include "lib/text/pattern_matcher.h"

// How text is cut into fields or records.
struct awk_splitter {
    enum kind_type : std::uint8_t { blanks, single, each_char, regex } kind = blanks;
    char separator = 0;
    std::string text;
};

// Reads records from a descriptor into a buffer of its own.
struct awk_reader {
    int fd = -1;
    std::vector<char> buffer;
    std::size_t start = 0; // the unread data
    std::size_t end = 0;
    std::size_t scanned = 0; // where the search for a separator resumes
    bool at_end = false;
    bool failed = false;
};

// An entry of the stream table: an output file or pipe, or an input.
struct awk_stream {
    std::FILE* file = nullptr;
    bool pipe = false;
    bool output = false;
    bool standard = false; // the process's own stream: never closed
    bool failed = false;   // a write error was reported
    awk_reader reader;
};

// Control that leaves a statement: loops, rules, functions.
enum class flow : std::uint8_t {
    normal,
    break_loop,
    continue_loop,
    next_record,
    next_file,
    return_value
};

struct awk_state {
    awk_program program;
    // The program's variables, by slot. The vector is sized once the program
    // is parsed and never moves after; variables first named later (by an
    // operand assignment) go to late_globals.
    std::vector<awk_variable> globals;
    std::deque<awk_variable> late_globals;
    bool globals_fixed = false;
    stack_guard guard;

    // The record and its fields ($1 is fields[0]); field_count is NF.
    awk_variable record;
    std::vector<awk_variable> fields;
    std::size_t field_count = 0;
    bool fields_valid = true;     // the fields are those of the record
    bool split_complete = true;   // else fields are split as far as they are read
    std::size_t split_offset = 0; // where splitting the record goes on
    bool record_stale = false;    // a field changed: the record is joined again when read
    std::vector<std::string_view> pieces;
    awk_variable empty_field; // what a field beyond NF reads as

    awk_number_format convfmt;
    awk_number_format ofmt;
    awk_splitter field_splitter;
    awk_splitter record_splitter;
    bool ignore_case = false;

    awk_reader main_input;
    bool main_open = false;
    bool any_input_opened = false;
    std::unordered_map<std::string, std::unique_ptr<awk_stream>, text_hash, std::equal_to<>>
        streams;
    // Compiled dynamic regexes, exact and case-folding.
    std::unordered_map<std::string, std::unique_ptr<pattern_matcher>, text_hash, std::equal_to<>>
        regex_cache[2];

    // The local variables of the running function.
    awk_variable* frame = nullptr;
    awk_variable return_value;
    std::uint32_t location = 0;
    bool exiting = false;
    int exit_code = 0;
    bool output_failed = false;
    bool stdout_is_terminal = false; // then print and printf flush it
    double seed = 1;

    explicit awk_state(std::size_t stack_room) : guard(stack_room) {}
    awk_state(std::size_t stack_room, stack_guard::own_stack_t own) : guard(stack_room, own) {}
};

// Fatal "SOURCE:LINE: MESSAGE" at the statement being run.
[[noreturn]] void awk_syntax_error(const awk_state& state, const char* message);

awk_variable& awk_global(awk_state& state, std::uint32_t slot);
// Sizes the variables for every name of the parsed program.
void awk_fix_globals(awk_state& state);
const std::string& awk_text(awk_state& state, awk_variable& cell);
// Runs the side effects of an assignment to a special variable.
void awk_on_special_assign(awk_state& state, std::uint32_t slot);

// ---- Records, fields and input (input.cpp). ----------------------------

void awk_make_splitter(std::string_view text, awk_splitter& splitter);
// Cuts text into pieces (views into text).
void awk_split(awk_state& state, std::string_view text, const awk_splitter& splitter,
               std::vector<std::string_view>& pieces);
void awk_split_record(awk_state& state);
// $0, joined again from the fields when one changed.
awk_variable& awk_record(awk_state& state);
void awk_set_record(awk_state& state, std::string_view text);
// Field index (1 on): for reading (beyond NF an empty value) or storing
// (NF grows to it).
awk_variable& awk_field(awk_state& state, double index, bool for_store);
// After a field was stored.
void awk_field_stored(awk_state& state);
void awk_resize_fields(awk_state& state, double count);
// 1 a record (into text, RT set), 0 the end, -1 a read error (errno).
int awk_read_record(awk_state& state, awk_reader& reader, std::string& text);
// Opens the next input file of ARGV; false when none is left.
bool awk_next_input_file(awk_state& state);
void awk_close_main_input(awk_state& state);
// Performs NAME=VALUE when text is one; false otherwise.
bool awk_is_assignment(awk_state& state, const char* text);
// The compiled regex of a text, from the cache; valid until the next call.
const pattern_matcher& awk_regex_for_text(awk_state& state, const std::string& text);

// ---- Evaluation (evaluate.cpp). ----------------------------------------

void awk_evaluate(awk_state& state, awk_node* node, awk_variable& result);
double awk_eval_number(awk_state& state, awk_node* node);
bool awk_eval_condition(awk_state& state, awk_node* node);
void awk_eval_text(awk_state& state, awk_node* node, std::string& text);
// The cell a variable, constant or field reads, in place (none for other
// nodes); valid only until the next evaluation.
awk_variable* awk_peek_cell(awk_state& state, awk_node* node);
// The regex an operand stands for; a dynamic one is valid only until the
// next regex is looked up.
const pattern_matcher& awk_as_regex(awk_state& state, awk_node* node);
// What an lvalue node names: the cell to store into, and what a store must
// set off afterwards (awk_store_done).
struct awk_target {
    awk_variable* cell;
    enum kind_type : std::uint8_t { plain, special, record, field } kind;
    std::uint32_t slot;
};
awk_target awk_lvalue(awk_state& state, awk_node* node);
void awk_store_done(awk_state& state, const awk_target& target);
// Stores text from input (a numeric string when it reads as a number).
void awk_store_user_text(awk_state& state, awk_node* node, std::string_view text);
awk_array& awk_array_of(awk_state& state, awk_node* node);
// The key of subscripts, joined by SUBSEP.
void awk_subscript_key(awk_state& state, const std::vector<awk_node*>& subscripts,
                       std::string& key);
awk_stream* awk_find_stream(awk_state& state, std::string_view name);
// Flushes every output stream, so that commands started next write after it.
void awk_flush_all(awk_state& state);
// close(): the raw wait status of a pipe, 0 or -1 for a file, 0 when the
// name is not open.
int awk_close_stream(awk_state& state, std::string_view name);
// fflush() of one stream name: -1 when it is not open.
int awk_flush_stream(awk_state& state, std::string_view name);
// Runs the program over the input and exits.
[[noreturn]] void awk_run(awk_state& state);
[[noreturn]] void awk_exit(awk_state& state, int code);

// ---- Built-in functions, printf and substitution (builtins.cpp). -------

void awk_builtin(awk_state& state, awk_node* node, awk_variable& result);
void awk_printf(awk_state& state, const std::vector<awk_node*>& arguments, std::string& out);
