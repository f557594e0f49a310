// Jobs, job control, traps and signal dispositions of the POSIX shell.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "shells/ash/parser.h"

namespace ash {

enum fork_mode : int { FORK_FOREGROUND = 0, FORK_BACKGROUND = 1, FORK_NO_JOB = 2 };

struct shell_job;

shell_job* make_job(int process_count);
// Forks; returns the child's pid in the parent, 0 in the child (which has
// already dropped what it must not inherit).
pid_t fork_shell(shell_job* job, const node* tree, fork_mode mode);
// A program for a foreground job of the top shell, started without copying
// the shell: the child only takes its process group and the terminal, resets
// the signals the shell catches or ignores for itself, and executes. When
// both tries fail, exec_error holds the reason (the child has ended with
// 127 or 126, and the caller reports it).
struct spawn_request {
    const char* path;
    char** argv;
    char** script_argv; // "ash" and path first: the file run as a script
    char** envp;
    int exec_error;
};
// Whether spawn_program may serve in place of fork_shell.
bool can_spawn_program();
pid_t spawn_program(shell_job* job, const node* tree, spawn_request& request);
int wait_for_job(shell_job* job);
// Waits for a process outside the job table (command substitutions).
int wait_for_pid(pid_t pid);

void init_signals();
void set_signal(int signal_number);
void ignore_signal(int signal_number);
void set_job_control(bool on);
bool trap_is_set(int signal_number);
// Restores SIGQUIT (and the other shell-managed signals) before exec, unless
// ignored at start or by a trap.
void reset_signals_for_exec();
// The pending signals with traps, taken one at a time by the evaluator between
// commands.
int take_pending_signal();                  // 0 when none
const char* trap_action(int signal_number); // NULL when none
void clear_trap(int signal_number);
bool has_stopped_jobs();
// Prints the stopped-jobs warning once; true when it was printed now.
bool stopped_jobs_warning_due();
void halve_stopped_warning();
void show_changed_jobs();
// With the notify option: reports background jobs that changed since a
// child was last reaped, without waiting for the next prompt.
void notify_changed_jobs();
// $! of the last background job, or -1.
pid_t last_background_pid();

int trap_builtin(int argc, char** argv);
int jobs_builtin(int argc, char** argv);
int fg_builtin(int argc, char** argv);
int wait_builtin(int argc, char** argv);
// kill's job arguments ("%1") replaced by their processes.
std::vector<std::string> job_arguments_for_kill(int argc, char** argv);

} // namespace ash
