// A one-line progress display on standard error for long transfers: name,
// amount, percentage, a bar sized to the terminal, and an estimated time to
// completion or a stall notice. On a terminal the line is redrawn in place;
// elsewhere each drawing is a line of its own.
#pragma once

#include <cstdint>
#include <string>

struct progress_line_state {
    // The amount shown at the last progress.
    std::uint64_t last_shown_position = 0;
    // Monotonic seconds.
    std::uint32_t last_draw_time = 0;
    std::uint32_t last_progress_time = 0;
    // Moved forward over stalls, so that the estimate ignores them.
    std::uint32_t start_time = 0;
    // Printable, exactly 20 columns.
    std::string name;
};

void start_progress_line(progress_line_state& state, const char* name);

// Draws the line for transferred bytes after start_offset (total 0 when
// unknown), at most once a second unless the transfer is complete. Returns
// -1 when nothing was drawn, 0 when drawn on a terminal, 1 when drawn
// elsewhere (the line then ends with a newline).
int draw_progress_line(progress_line_state& state, std::uint64_t start_offset,
                       std::uint64_t transferred, std::uint64_t total);
// The same at the given monotonic second.
int draw_progress_line_at(progress_line_state& state, std::uint32_t now, std::uint64_t start_offset,
                          std::uint64_t transferred, std::uint64_t total);
