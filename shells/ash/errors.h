// Errors, interrupts and the shell-wide status of the POSIX shell.
//
// Every error, interrupt and exit unwinds by throwing shell_exception to the
// nearest routine that set a return point (a catch). Signal handlers only
// record; an interrupt is thrown at safe points by check_interrupt().
#pragma once

#include <cstdint>

#include "lib/base/messages.h"

namespace ash {

enum exception_type : std::uint8_t {
    EXCEPTION_INTERRUPT = 0,
    EXCEPTION_ERROR = 1,
    EXCEPTION_END = 3,
    EXCEPTION_EXIT = 4,
};

struct shell_exception {
    exception_type type;
};

// The option set, one flag each, in the order of the option table.
enum option_index : std::uint8_t {
    OPT_ERREXIT,
    OPT_NOGLOB,
    OPT_IGNOREEOF,
    OPT_INTERACTIVE,
    OPT_MONITOR,
    OPT_NOEXEC,
    OPT_STDIN,
    OPT_COMMAND,
    OPT_XTRACE,
    OPT_VERBOSE,
    OPT_NOCLOBBER,
    OPT_ALLEXPORT,
    OPT_NOTIFY,
    OPT_NOUNSET,
    OPT_VI,
    OPT_PIPEFAIL,
    OPTION_COUNT
};

struct option_row {
    char letter;      // 0 when none
    const char* name; // NULL when none
};
extern const option_row option_table[OPTION_COUNT];

// Shared state of the running shell.
struct shell_globals {
    int exit_status;
    int saved_exit_status; // -1 when unset
    bool options[OPTION_COUNT];
    const char* shell_name;   // $0
    const char* command_name; // builtin or script shown in messages
    int error_line;
    int current_line;
    int function_line_base;
    int subshell_level; // 0 in the top shell
    bool may_have_traps;
    int rootpid; // $$
    int suppress_interrupts;
    volatile int pending_interrupt;
    volatile int pending_signals; // any trap signal pending
    bool reading_file_input;      // current input is a file above fd 0
    const char* stack_base;       // where the shell's call stack began
    std::uintptr_t stack_room;    // bytes of it the shell may use
};
extern constinit shell_globals g;

inline bool interactive() {
    return g.options[OPT_INTERACTIVE];
}

void print_error(const char* format, ...) KORVANE_PRINTF(1, 2);
[[noreturn]] void raise_error(const char* format, ...) KORVANE_PRINTF(1, 2);
// Reports with the status already set and ends the shell.
[[noreturn]] void raise_end(const char* format, ...) KORVANE_PRINTF(1, 2);
[[noreturn]] void raise_exception(exception_type type);
// Throws the interrupt now: the top interactive shell unwinds to its prompt;
// a script or subshell dies of SIGINT.
[[noreturn]] void raise_interrupt();
// A safe point: acts on an interrupt recorded by the handler.
inline void check_interrupt() {
    if (g.pending_interrupt && g.suppress_interrupts == 0)
        raise_interrupt();
}
// Records where the call stack starts and how much of it may be used.
void init_stack_guard(const char* base);
// Deep nesting or endless recursion ends with an error, not a crash.
inline void check_stack_depth() {
    char here;
    if (static_cast<std::uintptr_t>(g.stack_base - &here) > g.stack_room)
        raise_error("nesting too deep");
}
// Flushes standard output and standard error.
void flush_all();

} // namespace ash
