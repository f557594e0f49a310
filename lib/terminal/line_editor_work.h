// The state of one line read and the screen routines that the editor and its
// Tab completion share. Only the line editor's own modules include this.
#pragma once

#include <cstdint>
#include <string>
#include <termios.h>
#include <vector>

#include "lib/terminal/key_input.h"
#include "lib/terminal/line_editor.h"

struct line_editor_work_state {
    line_editor_context* context = nullptr;
    unsigned columns = 80;
    // Where the terminal cursor is; the row counts from the row on which the
    // last prompt line starts.
    unsigned screen_column = 0;
    unsigned screen_row = 0;
    // Columns of the last prompt line.
    unsigned prompt_width = 0;
    unsigned cursor = 0;
    unsigned length = 0;
    // Code points the line may hold, the terminating 0 included.
    unsigned capacity = 0;
    // The most UTF-8 bytes the line may take (the caller's size less the
    // newline and the NUL).
    unsigned byte_capacity = 0;
    std::vector<std::uint32_t> line;
    std::string full_prompt;
    std::string last_prompt_line;
    std::string user_name;
    std::string home_directory;
    std::vector<std::string> matches;
    bool last_key_was_tab = false;
    pending_key_bytes pending;
    termios saved_settings{};
};

void ring_bell();
// Writes the code point under the cursor and advances the cursor.
void put_code_point(line_editor_work_state& work);
void move_cursor_left(line_editor_work_state& work, unsigned count);
void move_cursor_to_end(line_editor_work_state& work);
// Moves below the edit line, to column 0.
void move_to_new_line(line_editor_work_state& work);
// Goes up rows_up rows, rewrites the prompt (whole, or its last line) and
// the line, and leaves the cursor cursor_back positions before the end.
void redraw_edit_line(line_editor_work_state& work, unsigned rows_up, unsigned cursor_back,
                      bool full_prompt);
// Replaces the line by the UTF-8 text, as much of it as fits; the cursor
// goes to its end. Text that is not valid UTF-8 loads as an empty line.
void load_line_text(line_editor_work_state& work, const char* text);
// The first count code points of the line as UTF-8.
std::string line_as_utf8(const line_editor_work_state& work, unsigned count);
// UTF-8 bytes of the whole line.
unsigned line_utf8_bytes(const line_editor_work_state& work);
