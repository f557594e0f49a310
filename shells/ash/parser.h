// The lexer and parser of the POSIX shell: input characters become parse
// trees in the stack allocator, one complete command at a time.
//
// Word texts keep their quoting and substitutions as control bytes, which
// expansion reads (a byte of the input in the control range is escaped):
#pragma once

#include <cstdint>
#include <memory>

#include "shells/ash/arena.h"

namespace ash {

enum : unsigned char {
    CTL_ESCAPE = 0x81, // the next byte is literal
    CTL_VAR = 0x82,    // subtype byte, name, '=', operand, CTL_END_VAR
    CTL_END_VAR = 0x83,
    CTL_BACKQUOTE = 0x84, // the next command substitution of the word
    CTL_ARITH = 0x86,     // expression up to CTL_END_ARITH
    CTL_END_ARITH = 0x87,
    CTL_QUOTE_MARK = 0x88, // start or end of a quoted stretch
};
inline bool is_ctl(unsigned char c) {
    return c >= CTL_ESCAPE && c <= CTL_QUOTE_MARK;
}

// Parameter substitution subtypes (low 4 bits), VAR_COLON for the ':' forms.
enum : unsigned char {
    VSNORMAL = 1,
    VSMINUS = 2,
    VSPLUS = 3,
    VSQUESTION = 4,
    VSASSIGN = 5,
    VSTRIMRIGHT = 6,
    VSTRIMRIGHTMAX = 7,
    VSTRIMLEFT = 8,
    VSTRIMLEFTMAX = 9,
    VSLENGTH = 10,
    VSBAD = 11, // an operator or name that only expansion reports
    VSSUBSTR = 12,
    VSREPLACE = 13,
    VSREPLACEALL = 14,
    VSTYPE = 0x0f,
    VAR_COLON = 0x10,
};

enum node_kind : std::uint8_t {
    NODE_COMMAND,
    NODE_PIPE,
    NODE_REDIRECTED,
    NODE_BACKGROUND,
    NODE_SUBSHELL,
    NODE_AND,
    NODE_OR,
    NODE_SEQUENCE,
    NODE_IF,
    NODE_WHILE,
    NODE_UNTIL,
    NODE_FOR,
    NODE_CASE,
    NODE_FUNCTION_DEF,
    NODE_NOT,
};

enum redir_kind : std::uint8_t {
    REDIR_TO,             // >
    REDIR_TO_BOTH,        // &>
    REDIR_CLOBBER,        // >|
    REDIR_FROM,           // <
    REDIR_FROM_TO,        // <>
    REDIR_APPEND,         // >>
    REDIR_DUP_OUT,        // >&
    REDIR_DUP_IN,         // <&
    REDIR_HEREDOC_QUOTED, // << with a quoted delimiter
    REDIR_HEREDOC,
};

struct node;

struct substitution {
    substitution* next;
    node* tree; // NULL for an empty body
};

struct word {
    word* next;
    const char* text; // encoded
    substitution* substitutions;
};

struct redirection {
    redirection* next;
    redir_kind kind;
    int fd;
    int target_fd;  // dup kinds with a literal target: the fd, -1 closes
    word* target;   // file name, or a dup target to expand; NULL when literal
    word* document; // here-documents
};

struct case_item {
    case_item* next;
    word* patterns;
    node* body; // NULL when empty
};

struct pipe_cell {
    pipe_cell* next;
    node* command;
};

struct node {
    node_kind kind;
    bool background; // NODE_PIPE
    int line;
    node* left;  // inner, test, first, left, body of a function, negated command
    node* right; // then-part, second, right, loop body
    node* third; // else-part
    word* words; // arguments, for list, case subject
    word* assignments;
    redirection* redirections;
    pipe_cell* commands;
    case_item* items;
    const char* name; // for variable, function name
};

// The end of input before any command: distinct from NULL and every node.
node* const PARSE_EOF = reinterpret_cast<node*>(~std::uintptr_t{0});

// Parses one list up to a newline or end of input into the arena: a tree,
// NULL for an empty line, or PARSE_EOF. Syntax errors throw (status 2).
node* parse_next_command(arena& memory, bool interactive);
// Parses a prompt text (double-quote context, no end mark) into one word.
word* parse_prompt_word(arena& memory);

bool is_name_start(unsigned char c);
bool is_name_char(unsigned char c);
bool is_valid_name(const char* text);
// Whether a word's text begins with a name and "=", as an assignment does.
bool is_assignment_word(const char* text);
// The index of a keyword, or -1.
int keyword_index(const char* text);

// A function body kept beyond the command that defined it.
struct function_body {
    arena memory;
    node* tree;
    int line;
};
std::shared_ptr<function_body> copy_function_body(const node* tree, int line);

} // namespace ash
