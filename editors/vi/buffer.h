// vi's text buffer: line helpers, changes with their undo record, registers,
// marks, literal search, word classes and reading and writing files.
//
// Positions are offsets into state.text. A range given by two positions holds
// both ends. Every change is recorded for undo as the caller asks.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "editors/vi/state.h"

// ---- Lines. ---------------------------------------------------------------

std::size_t vi_line_start(const vi_state& state, std::size_t p);
// The newline that ends p's line, or the last byte.
std::size_t vi_line_end(const vi_state& state, std::size_t p);
// The start of the next (previous) line, or of p's own when there is none.
std::size_t vi_next_line(const vi_state& state, std::size_t p);
std::size_t vi_prev_line(const vi_state& state, std::size_t p);
// The start of line n (from 1), or of the last line when there are fewer.
std::size_t vi_find_line(const vi_state& state, std::size_t n);
// The number of lines from p's to q's, both counted.
std::size_t vi_count_lines(const vi_state& state, std::size_t p, std::size_t q);
std::size_t vi_line_number(const vi_state& state, std::size_t p);
// The first character of p's line that is not a space or tab.
std::size_t vi_first_non_blank(const vi_state& state, std::size_t p);
std::size_t vi_bound(const vi_state& state, std::size_t p);
// Where mark letter (either case) points, or none when it is unset or lies
// past the end of the text.
std::optional<std::size_t> vi_mark_position(const vi_state& state, int letter);

// ---- Changes. -------------------------------------------------------------

void vi_insert_text(vi_state& state, std::size_t p, std::string_view bytes, vi_undo undo);
// Deletes p..q; returns the lower end, kept inside the buffer.
std::size_t vi_delete_range(vi_state& state, std::size_t p, std::size_t q, vi_undo undo);
// Replaces the bytes [p, p + length) by bytes as one deletion and one chained
// insertion.
void vi_replace_range(vi_state& state, std::size_t p, std::size_t length, std::string_view bytes,
                      bool chain_to_below);

// Copies p..q into the register (replacing its text).
void vi_yank(vi_state& state, std::size_t p, std::size_t q, int register_index);
// Yanks start..stop into the current register and, with erase, deletes it; a
// character-wise range stops before the first newline after its start.
std::size_t vi_yank_delete(vi_state& state, std::size_t start, std::size_t stop, bool whole_lines,
                           bool erase, vi_undo undo);
char vi_register_letter(int index);
std::size_t vi_count_newlines(std::string_view text);

// ---- Undo. ----------------------------------------------------------------

void vi_undo_queue_commit(vi_state& state);
// Undoes the top entry, and below it while the entry undone was chained.
void vi_undo_last(vi_state& state);
bool vi_is_modified(const vi_state& state);
// The buffer now holds what its file holds (or, with false, it does not).
void vi_mark_saved(vi_state& state, bool saved);
void vi_clear_undo(vi_state& state);

// ---- Searching and classes. -----------------------------------------------

// Literal search for needle: forward from start when direction > 0, backward
// otherwise, in the whole buffer when whole, else within start's line.
std::optional<std::size_t> vi_search(const vi_state& state, std::size_t start,
                                     std::string_view needle, int direction, bool whole);
// The first match of needle that lies wholly in [from, limit).
std::optional<std::size_t> vi_search_within(const vi_state& state, std::size_t from,
                                            std::size_t limit, std::string_view needle);
std::optional<std::size_t> vi_find_matching_bracket(const vi_state& state, std::size_t p);

// Where vi_skip_class stops; "blank" here means one other than newline.
enum class vi_class : std::uint8_t {
    before_blank,    // the next character is a blank
    at_blank,        // this character is a blank
    at_non_blank,    // this character is not a blank (newlines count as blanks)
    punctuation_run, // the next character is not punctuation
    word_run,        // the next character is not a letter, digit or underscore
};
// Moves p in direction (+1 or -1) until the class stops it, at the buffer's
// ends, or when line_limit reaches 0: each newline met counts one.
std::size_t vi_skip_class(const vi_state& state, std::size_t p, int line_limit, int direction,
                          vi_class kind);
bool vi_is_blank(int c);
bool vi_is_word_char(int c);
bool vi_is_punctuation(int c);

// ---- Files. ---------------------------------------------------------------

// Replaces the buffer by the file (a missing one gives a single newline);
// the bytes read, or -1 when none could be.
ssize_t vi_load_file(vi_state& state, const char* name);
// Inserts the file at p, with a newline added after a last line without
// one; the bytes read, or -1 after the status line told why. With
// update_read_only the not-writable flag follows the file.
ssize_t vi_insert_file(vi_state& state, const char* name, std::size_t p, bool update_read_only,
                       vi_undo undo);
// Writes first..last to the file: the byte count; 0 for a short write and -1
// when the file could not be opened (errno tells why); -2 without a name.
ssize_t vi_write_file(vi_state& state, const char* name, std::size_t first, std::size_t last);
