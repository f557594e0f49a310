// The builtin commands of the second shell: two tables searched in order,
// the shell's own commands first, then those that call another applet's
// entry in this process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

using builtin_routine = int (*)(int argc, char** argv);

struct builtin_entry {
    const char* name;
    builtin_routine routine;
    const char* help; // null: not listed by help
};

const builtin_entry* find_builtin(std::string_view name);
// The index-th builtin name for completion; null past the end.
const char* builtin_name(int index);
// "command [-vV] NAME ARGS": run in a forked child; never returns.
[[noreturn]] void run_command_word(std::vector<std::string>& fields);
