// The interactive line editor: one line read from the terminal on standard
// input with in-place editing, a per-caller history (optionally kept in a
// file), reverse incremental search, Tab completion and a prompt with
// backslash escapes.
//
// The editor works on code points: typed UTF-8 is decoded, and the line is
// handed back as UTF-8. It assumes one column per code point; one whose width
// is not 1 is shown as "?" and kept unchanged in the line.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Flags of a line_editor_context.
enum : std::uint32_t {
    LINE_EDITOR_HISTORY = 1 << 0,
    LINE_EDITOR_COMPLETION = 1 << 1,
    LINE_EDITOR_USER_NAMES = 1 << 2,      // complete user names after "~"
    LINE_EDITOR_PATH_IN_CONTEXT = 1 << 4, // command search path from path_text, not PATH
};

inline constexpr int HISTORY_MAX_LINES = 255;
inline constexpr std::size_t HISTORY_LINE_MAX_BYTES = 1023;
// The largest buffer the editor fills.
inline constexpr std::size_t LINE_EDITOR_MAX_SIZE = 1024;

// Settings and history that a caller keeps across reads.
struct line_editor_context {
    std::uint32_t flags = 0;
    // Milliseconds to wait for each key; -1 waits for ever.
    std::int32_t timeout_ms = -1;
    // Colon-separated directories for command completion (with
    // LINE_EDITOR_PATH_IN_CONTEXT).
    const char* path_text = nullptr;
    // Extra command names for completion: the index-th, NULL past the end.
    const char* (*name_enumerator)(int index) = nullptr;
    std::int32_t history_count = 0;
    // The history line being shown; history_count on the new line.
    std::int32_t current_index = 0;
    std::int32_t history_limit = HISTORY_MAX_LINES;
    // Lines known to be in the history file.
    std::uint32_t lines_in_file = 0;
    // The caller's text; NULL for no history file.
    const char* history_file = nullptr;
    // Slots 0..count-1 oldest first; slot count is the new line while the
    // user browses.
    std::array<std::string, HISTORY_MAX_LINES + 1> history_lines;
};

std::unique_ptr<line_editor_context> new_line_editor_context(std::uint32_t flags);

// The history limit for a text such as HISTFILESIZE: 255 when absent,
// otherwise its decimal value clamped to 1..255.
int history_limit_from_text(const char* text);

// Prints each held line as "%4d %s\n" with its index; nothing for NULL.
void print_line_editor_history(const line_editor_context* context);

// Reads one line into buffer as NUL-terminated UTF-8. Returns its byte length
// with the final newline when Enter ended it; 0 after the interrupt character
// (buffer empty); -1 at end of input, on the end-of-file character on an empty
// line (errno 0), on a read error, or on a time-out (errno EAGAIN). A null
// context reads without history, completion or time-out. Standard input that
// is not a terminal is read as a plain line.
int read_line_with_editor(line_editor_context* context, const char* prompt, std::span<char> buffer);
