// The evaluator: walks parse trees and runs them; command lookup and program
// execution; the skip state of break, continue and return.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shells/ash/input.h"
#include "shells/ash/parser.h"

namespace ash {

enum : int {
    EVAL_EXIT = 1,   // the last thing this process does: exec without fork, then exit
    EVAL_TESTED = 2, // the status is tested: set -e does not apply
};

enum : std::uint8_t {
    SKIP_BREAK = 1,
    SKIP_CONTINUE = 2,
    SKIP_FUNCTION = 4,
    SKIP_FUNCTION_DEFAULT = 8,
};

struct eval_state {
    std::uint8_t skip;
    int skip_count;
    int loop_depth;
    int function_depth;
    int dot_depth;
    bool trap_ever_set;
};
extern constinit eval_state ev;

int evaluate_tree(const node* tree, int flags);
// Parses and evaluates text command by command.
int evaluate_string(const std::string& text, int flags);
// The command loop over the current input source.
int run_commands(bool top);

// Runs body in a forked child and ends the child: nothing the parent set up
// to catch or restore is seen by the child.
template <class F>
[[noreturn]] void run_child(F&& body);
[[noreturn]] void end_child();

// Called when PATH changes: forget where programs were found.
void path_changed(const char* value);
// A successful cd marks programs for a new search.
void directory_changed();
void init_directory(const char* pwd);
// The options changed: interactive signals, job control, the line editor.
void apply_option_change();
// Runs the EXIT trap once, flushes and ends the process with the status.
[[noreturn]] void exit_shell();
std::string prompt_text(prompt_kind kind);
// A prompt-like text with its parameters and substitutions expanded.
std::string expand_prompt_string(const char* text);

// Runs pending trap actions between commands.
void run_pending_traps();

// Command lookup (used by type, command -v, hash).
enum command_kind : int {
    COMMAND_UNKNOWN = -1,
    COMMAND_PROGRAM = 0,
    COMMAND_FUNCTION = 1,
    COMMAND_BUILTIN = 2
};
struct builtin_row;
struct command_entry {
    command_kind kind;
    const builtin_row* builtin;
    std::string path; // for a program: the full path
    std::shared_ptr<function_body> function;
};
enum : int {
    LOOKUP_REPORT = 1,
    LOOKUP_NO_FUNCTIONS = 4,
    LOOKUP_BUILTINS_ONLY = 16,
};
command_entry find_command(const char* name, int flags, const char* path);
int describe_command(const char* name, const char* path, bool verbose);
// hash: drop remembered programs (all, or one name).
void forget_programs();
bool forget_program(const char* name);
void print_remembered_programs();
bool remove_function(const char* name);
[[noreturn]] void execute_program(const char* name, std::vector<std::string>& argv,
                                  const char* path);

template <class F>
void run_child(F&& body) {
    try {
        body();
    } catch (...) {
    }
    end_child();
}

} // namespace ash
