// The second shell's process-wide state: variables, positional parameters,
// options, traps, the job table, the recursion guard and the exit path.
//
// The shell keeps one vesh_state, reached through `vesh`; everything in it
// lives as long as the shell process (or the forked child that copied it).
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "lib/terminal/line_editor.h"
#include "shells/common/random.h"

struct vesh_command;

inline constexpr int SIGNAL_SLOTS = 65;
inline constexpr unsigned RECURSION_LIMIT = 65280;
inline constexpr int STATUS_NOT_FOUND = 127;
inline constexpr int STATUS_CANNOT_EXECUTE = 126;
inline constexpr int STATUS_SIGNAL_BASE = 128;
inline constexpr int STATUS_SYNTAX = 2;
// PATH when none is inherited, and the search path of `command -p`.
inline constexpr const char* DEFAULT_PATH = "/sbin:/usr/sbin:/bin:/usr/bin";

// Signal sets: bit n-1 stands for signal n (1..64).
constexpr std::uint64_t signal_bit(int signal_number) {
    return std::uint64_t{1} << (signal_number - 1);
}

struct shell_variable {
    std::string value;
    bool exported = false;
    bool readonly = false;
};

// What a local assignment hid: restored when its function returns.
struct saved_variable {
    std::string name;
    std::optional<shell_variable> previous;
};

struct vesh_job {
    int number = 0;
    pid_t process_group = 0;
    std::string text;
    std::vector<pid_t> pids;    // 0 once the process has ended
    std::vector<pid_t> members; // every pid the job started with
    std::vector<int> statuses;  // raw wait statuses
    int alive = 0;
    int stopped = 0;
    bool background = false;
};

struct vesh_state {
    // Start-up flags and options.
    bool flag_c = false, flag_s = false, login = false;
    bool errexit = false, noexec = false, xtrace = false, pipefail = false;
    bool interactive = false, job_control = false;
    // The shell itself is interactive: $- keeps its 'i' in forked children.
    bool interactive_letter = false;
    // A forked child: exits with _exit, has no terminal to give back.
    bool in_child = false;

    int terminal_fd = -1;
    std::unique_ptr<line_editor_context> editor;
    pid_t pid = 0, parent_pid = 0;
    pid_t saved_foreground = 0;

    std::string arg0;
    std::vector<std::string> positional;

    std::unordered_map<std::string, shell_variable> variables;
    // Inherited entries whose names are not identifiers: passed on unchanged.
    std::vector<std::string> foreign_environment;
    // One frame of hidden variables for each running function.
    std::vector<std::vector<saved_variable>> local_frames;
    std::unordered_map<std::string, std::shared_ptr<const vesh_command>> functions;

    int last_status = 0;
    // Command substitutions run so far: tells whether an assignment ran one.
    unsigned substitutions_run = 0;
    // Control flow: break and continue counts, a pending return.
    int loop_depth = 0;
    int break_count = 0;
    int continue_count = 0;
    bool returning = false;
    // Functions and sourced files that `return` may end.
    int function_level = 0;
    int source_level = 0;
    int eval_level = 0;
    unsigned depth = 0;
    // Commands run as conditions (if, while, &&, ||, !) are exempt from -e.
    int condition_level = 0;
    // The current command line was abandoned after an error (interactive).
    bool abandon = false;

    std::array<std::optional<std::string>, SIGNAL_SLOTS> traps;
    std::uint64_t ignored_at_start = 0;
    std::uint64_t special_signals = 0;
    std::uint64_t fatal_signals = 0;
    bool exit_trap_ran = false;
    bool sigint_newline = false;

    std::vector<vesh_job> jobs;
    int current_job = 0;
    // Background processes that ended and were not yet waited for.
    std::unordered_map<pid_t, int> finished_statuses;
    pid_t last_background = 0;

    // $RANDOM; cleared in a forked child so that it reseeds.
    random_state random{};

    int xtrace_fd = -1;
    std::string cwd;
    unsigned line_number = 1;
    // The getopts position inside a bundle of letters such as -ab.
    unsigned getopts_offset = 0;
    // Descriptors saved by redirections that are in force: (target, copy),
    // the copy -1 when the target was closed.
    std::vector<std::pair<int, int>> saved_descriptors;
    // Descriptors of the shell itself that redirections must not clobber.
    std::vector<int*> own_descriptors;
};

extern vesh_state* vesh;

// The pending-signal record written by the handlers.
extern volatile std::sig_atomic_t pending_signals[SIGNAL_SLOTS];
extern volatile std::sig_atomic_t any_signal_pending;

bool is_valid_name(std::string_view name);

// Looks a variable up; the dynamic names answer when nothing is stored.
std::optional<std::string> get_shell_variable(std::string_view name);
const shell_variable* find_shell_variable(std::string_view name);

enum : unsigned {
    VARIABLE_EXPORT = 1 << 0,
    VARIABLE_UNEXPORT = 1 << 1,
    VARIABLE_READONLY = 1 << 2,
    VARIABLE_LOCAL = 1 << 3,
};
// Assigns a value; false, with "NAME: readonly variable" reported, when the
// variable is read-only.
bool set_shell_variable(std::string_view name, std::string_view value, unsigned flags = 0);
// Sets only the flags, creating the variable empty when it is missing.
bool mark_shell_variable(std::string_view name, unsigned flags);
// False when the variable is read-only.
bool unset_shell_variable(std::string_view name);

// Local frames of functions.
void push_local_frame();
void pop_local_frame();

// The environment handed to programs: exported variables and the inherited
// entries without a valid name.
std::vector<std::string> build_environment();

// The letters of $-.
std::string option_letters();

// Counts one level of nesting; dies with "fatal recursion" past the limit.
void enter_nesting();
void leave_nesting();

// Runs the EXIT trap once, gives the terminal back and ends the process. A
// negative status means death by that signal.
[[noreturn]] void vesh_exit(int status);
// The exit path used by fatal errors.
void vesh_fatal_hook();
