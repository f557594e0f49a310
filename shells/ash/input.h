// Where the shell reads its commands: a stack of input sources (files,
// strings) with alias texts pushed inside them, and the interactive prompt.
#pragma once

#include <cstddef>
#include <string>

namespace ash {

struct alias_record;

inline constexpr int INPUT_END = 256;
inline constexpr int INPUT_ALIAS_END = 257;

enum : unsigned {
    INPUT_PUSH = 1,       // push a new source rather than replace the current file
    INPUT_MISSING_OK = 2, // return -1 silently when the file cannot be opened
};

// Which prompt the next line read from the terminal shows.
enum prompt_kind : int { PROMPT_NONE = 0, PROMPT_PRIMARY = 1, PROMPT_SECONDARY = 2 };

int read_input_char();
// Drops backslash-newline pairs, counting the line.
int read_input_char_join_lines();
void unread_input_char(int c);

void push_input_string(std::string text);
// Reads commands from an already open descriptor (standard input).
void push_input_fd(int fd);
// Opens path as a new source; see the INPUT_ flags. Returns the fd or -1.
int push_input_file(const char* path, unsigned flags);
void push_alias_text(alias_record* alias);
// Whether an alias text that ends in a blank was used up since the last call.
bool take_alias_blank_end();
void pop_input_source();
std::size_t input_depth();
void pop_input_sources_to(std::size_t depth);
// Forgets every source a forked child inherited, closing their files.
void drop_input_sources_in_child();

int input_line();
void count_input_line();
// Descriptors of input files that redirection must move out of the way.
bool input_uses_fd(int fd);
void move_input_fd(int from, int to);

void set_next_prompt(prompt_kind kind);
// Interactive reading (the line editor) starts once the shell is interactive.
void enable_line_editor();
// Discards what is left of the current interactive line after an error.
void discard_input_line();
// Read errors of the script end the shell with a message and status 2.
bool input_had_read_error();
// Whether a string source has nothing left to read.
bool input_at_end();

} // namespace ash
