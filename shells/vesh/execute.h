// The executor of the second shell: lists, pipelines, simple and compound
// commands, functions, redirections, here-documents, command substitution,
// the job table and traps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shells/vesh/parser.h"
#include "shells/vesh/shell_state.h"

struct input_source;

// Runs a list and returns its status (also left in $?).
int run_list(const vesh_list& list);
// Parses and runs a text (eval, traps, -c). A syntax error gives status 2
// and, in a shell that is not interactive, ends it.
int run_text(std::string_view text);
// Reads and runs command lines until the source ends; false when it held no
// command.
bool run_source(input_source& source);

// The output of a command list run in a child; $? becomes its status.
std::string run_command_substitution(const vesh_list& list);
// After an expansion error: ends a shell that is not interactive, else
// abandons the command line. Returns false.
bool command_expansion_failed();

void install_shell_signals();
void run_pending_traps();
// Catches, ignores or restores one signal for the trap builtin.
void set_trap_disposition(int signal_number);
// Gives the terminal back to the group that had it at start.
void give_terminal_back();

// The job table.
vesh_job* find_job_by_number(int number);
// The job named by a "%..." text; null after a reported error.
vesh_job* job_from_spec(const char* spec, const char* command);
// Waits for a job in the foreground and returns its status.
int wait_for_job(vesh_job& job);
void remove_job(int number);
// Reaps without waiting so that ended background jobs are recorded.
void reap_finished_jobs();
int job_status(const vesh_job& job);
// Waits for any child, a pid, a job or all; a trapped signal interrupts with
// 128 + its number.
int wait_builtin_for(pid_t pid, vesh_job* job, bool any);

// Replaces a forked child by the program, searched along search_path (null:
// the shell's PATH).
[[noreturn]] void exec_external(std::vector<std::string>& fields,
                                const char* search_path = nullptr);
// Whether the name is a shell function.
bool is_function(const std::string& name);
// The first executable along search_path (null: the shell's PATH), or the
// name itself when it holds a slash.
std::string find_in_path(const std::string& name, const char* search_path = nullptr);
// Runs a file as a sourced script.
int run_file_as_source(int fd);
