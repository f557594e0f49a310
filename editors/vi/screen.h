// vi's terminal: raw mode, the screen size, the screen image and its
// refresh, the status line, keys, the bottom-line input and the signals,
// which only set flags that the key reading acts on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "editors/vi/state.h"
#include "lib/base/messages.h"

void vi_raw_mode(vi_state& state);
void vi_cooked_mode(vi_state& state);
void vi_query_screen_size(vi_state& state);
void vi_new_screen(vi_state& state);

// Appends to the output; vi_flush writes it.
void vi_put(vi_state& state, std::string_view text);
void vi_flush(vi_state& state);
void vi_place_cursor(vi_state& state, unsigned row, unsigned column);
void vi_clear_bottom_line(vi_state& state);

void vi_sync_cursor(vi_state& state);
void vi_refresh(vi_state& state, bool full);
void vi_redraw(vi_state& state, bool full);
// Moves the first shown line n lines forward (direction > 0) or back.
void vi_scroll(vi_state& state, unsigned n, int direction);
// The screen column of p in its line.
std::size_t vi_column_of(const vi_state& state, std::size_t p);
// The position in p's line that shows at screen column.
std::size_t vi_position_at_column(const vi_state& state, std::size_t line, std::size_t column);

// A message for the status line, shown after the command.
void vi_status(vi_state& state, const char* format, ...) KORVANE_PRINTF(2, 3);
void vi_status_bold(vi_state& state, const char* format, ...) KORVANE_PRINTF(2, 3);
void vi_show_status(vi_state& state);
// Forgets the status line drawn, so the next vi_show_status draws it.
void vi_force_status(vi_state& state);
void vi_not_implemented(vi_state& state, std::string_view key);
void vi_wait_return(vi_state& state);
void vi_indicate_error(vi_state& state);

void vi_install_signal_handlers();
// One key from the terminal (or read ahead), after any pending signal was
// acted on; VI_KEY_INTERRUPT after an interrupt.
std::int32_t vi_read_key(vi_state& state);
// vi_read_key, or the next key of the replay; records keys for ".".
std::int32_t vi_get_key(vi_state& state);
// Whether a key is waiting, after waiting up to hundredths of a second.
bool vi_key_waiting(vi_state& state, int hundredths);
// Reads a line on the bottom row after the prompt; the result starts with
// the prompt, or is empty when the prompt was erased.
std::string vi_read_command_line(vi_state& state, const char* prompt);
