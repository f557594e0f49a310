// Shell variables (a hash table with flags and change hooks), local frames of
// functions, the positional parameters, and the environment of programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ash {

enum : unsigned {
    VAR_EXPORT = 0x01,
    VAR_READONLY = 0x02,
    VAR_UNSET = 0x20,
    VAR_NO_HOOK = 0x40,
    VAR_DYNAMIC = 0x200,
};

void init_variables(char** environment);

// The value, or NULL when unset. Valid until the variable changes.
const char* lookup_variable(std::string_view name);
// Sets (value) or unsets (NULL) a variable; checks the name and read-only.
void set_variable(std::string_view name, const char* value, unsigned flags = 0);
inline void set_variable(std::string_view name, const std::string& value, unsigned flags = 0) {
    set_variable(name, value.c_str(), flags);
}
// "name=value" text; the name must be valid.
void set_variable_text(std::string_view text, unsigned flags = 0);
void unset_variable(std::string_view name);
void add_variable_flags(std::string_view name, unsigned flags);
void remove_variable_flags(std::string_view name, unsigned flags);

// Exported, set variables as "name=value", plus the inherited entries whose
// names are not valid (passed on, never listed), as a NULL-terminated array
// for execve. It is kept between calls and made again only when an exported
// variable has changed; valid until the next call.
char** program_environment();
// Prints sorted "prefix name='value'" lines for variables with all of on and
// none of off.
void show_variables(const char* prefix, unsigned on, unsigned off);
// value in single quotes, each run of "'" in double quotes.
void append_single_quoted(std::string& out, std::string_view value);

// Local-variable frames of function calls and command assignments.
void open_local_frame();
void close_local_frame();
bool in_local_frame();
// "name=value", "name", or "-" (the option set).
void make_local(std::string_view text, unsigned flags);
std::size_t local_frame_depth();
void close_local_frames_to(std::size_t depth);

struct positional_parameters {
    std::vector<std::string> values;
    int optind = 1; // getopts state
    int optoff = -1;
};
positional_parameters& positionals();
void set_positionals(std::vector<std::string> values);

// The option letters that are on, in the order $- shows them.
std::string option_letters();
void set_getopts_index_from_text(const char* text);

} // namespace ash
