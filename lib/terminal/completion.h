// Tab completion for the line editor: command names (from a search path and
// the caller's builtin names), file and directory names, and user names
// after "~". A first Tab inserts the completion or the longest common prefix;
// a second Tab in a row lists every candidate in columns.
#pragma once

#include <string>
#include <string_view>

struct line_editor_work_state;

// What the word before the cursor names.
enum completion_kind : int {
    COMPLETE_COMMAND = 0,
    COMPLETE_DIRECTORY = 1,
    COMPLETE_FILE = 2,
};

// The Tab key: completes, or lists the candidates after a first Tab that
// left more than one.
void complete_at_cursor(line_editor_work_state& work);

// Reduces text (the line before the cursor) in place to the word to
// complete, undoing quotes and backslashes and dropping what lies before the
// word's command; returns what the word names.
completion_kind find_completion_token(std::string& text);

// Adds "~NAME/" for every user whose name begins with the word after "~";
// returns the word's length.
std::size_t complete_user_name(line_editor_work_state& work, const std::string& word);

// Adds the names in the word's directory (or, for a command, the search path
// and the builtin names) that begin with the word's last part, directories
// with "/"; returns the length of that part.
std::size_t complete_path_or_command(line_editor_work_state& work, const std::string& word,
                                     completion_kind kind);

// A copy with a backslash before each character that the shell treats as
// special.
std::string escape_special_chars(std::string_view text);

// Keeps a candidate unless it holds a control byte.
void add_completion_match(line_editor_work_state& work, std::string candidate);
