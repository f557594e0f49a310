// The builtin table of the POSIX shell and the builtins' routines.
#pragma once

#include <cstdint>

namespace ash {

enum : std::uint8_t {
    BUILTIN_SPECIAL = 1,
    BUILTIN_REGULAR = 2,
    BUILTIN_ASSIGN = 4, // name=value arguments are expanded as assignments
};

using builtin_routine = int (*)(int argc, char** argv);

struct builtin_row {
    const char* name;
    std::uint8_t kind;
    builtin_routine run; // NULL for eval, which the evaluator runs itself
};

const builtin_row* find_builtin(const char* name);
bool is_special_builtin_name(const char* name);
// The name of row index, NULL past the end (for Tab completion).
const char* builtin_name_at(int index);

// The builtins' own option scanner: letters of spec ("x:" takes an argument).
// Returns the letter, or 0 at the first operand; *index moves past options.
int next_builtin_option(char** argv, int* index, const char* spec, const char** argument);

// Routines defined with the evaluator.
int break_builtin(int argc, char** argv);
int return_builtin(int argc, char** argv);
int exit_builtin(int argc, char** argv);
int dot_builtin(int argc, char** argv);
int exec_builtin(int argc, char** argv);
int command_builtin(int argc, char** argv);
int type_builtin(int argc, char** argv);
int hash_builtin(int argc, char** argv);
int true_builtin(int argc, char** argv);
int false_builtin(int argc, char** argv);

// Routines of variables and options.
int set_builtin(int argc, char** argv);
int export_builtin(int argc, char** argv);
int local_builtin(int argc, char** argv);
int unset_builtin(int argc, char** argv);
int shift_builtin(int argc, char** argv);

// Routines for files, directories, aliases and utilities.
int cd_builtin(int argc, char** argv);
int pwd_builtin(int argc, char** argv);
int alias_builtin(int argc, char** argv);
int unalias_builtin(int argc, char** argv);
int getopts_builtin(int argc, char** argv);
int read_builtin(int argc, char** argv);
int let_builtin(int argc, char** argv);
int umask_builtin(int argc, char** argv);
int times_builtin(int argc, char** argv);
int help_builtin(int argc, char** argv);
int history_builtin(int argc, char** argv);
int ulimit_shell_builtin(int argc, char** argv);

// Applies a change of the option set (from set, local - or start-up).
bool set_option_by_name(const char* name, bool on);

} // namespace ash
