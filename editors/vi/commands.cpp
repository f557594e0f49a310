// vi's command, insert and replace modes.

#include "editors/vi/commands.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "editors/vi/buffer.h"
#include "editors/vi/ex_commands.h"
#include "editors/vi/screen.h"

namespace {

// Control codes as the terminal sends them: a letter's code with the upper bits dropped, so Ctrl-B
// is 0x02.
constexpr int CTRL_B = 0x02, CTRL_D = 0x04, CTRL_E = 0x05, CTRL_F = 0x06, CTRL_G = 0x07;
constexpr int CTRL_L = 0x0c, CTRL_R = 0x12, CTRL_U = 0x15, CTRL_V = 0x16, CTRL_Y = 0x19;
constexpr int BACKSPACE = 0x08, DELETE = 0x7f;
// Tested by vi_is_repeatable_key, which also decides when update_context may move the context
// marks.
constexpr const char REPEATABLE_KEYS[] = "aAcCdDiIJoOpPrRsxX<>~";
constexpr const char CLOSING_BRACKETS[] = ")]}";
// Passed to vi_key_waiting as the longest time the cursor rests on a matching bracket, 40
// hundredths being 0.4 seconds.
constexpr int SHOWMATCH_HUNDREDTHS = 40;
// Lines kept on each side of the cursor's line as one context; a change inside that area leaves
// the context marks alone.
constexpr unsigned CONTEXT_LINES = 2;
// Larger counts only make a motion stop at the buffer's end later.
constexpr unsigned MAX_COUNT = 999999;

// A count of 0 means that none was typed. Code that must tell "no count" from 1, as G does, reads
// state.count itself.
unsigned count_or_one(const vi_state& state) {
    return state.count ? state.count : 1;
}

// One row is left out of the text area. The result is at least 1, so callers can subtract 1 from
// it without wrapping; a screen of 24 rows gives 23.
unsigned text_rows(const vi_state& state) {
    return state.rows > 1 ? state.rows - 1 : 1;
}

// A position past the end reads as a newline, so scans that run to a newline stop at the buffer's
// end without a bounds test of their own.
char at(const vi_state& state, std::size_t p) {
    return p < state.text.size() ? state.text[p] : '\n';
}

// The terminal's own erase character counts as well. A setting of 0 is left out, or key 0 would
// act as an erase.
bool is_erase_key(const vi_state& state, std::int32_t key) {
    return key == BACKSPACE || key == DELETE ||
           (state.saved_termios.c_cc[VERASE] != 0 &&
            key == static_cast<unsigned char>(state.saved_termios.c_cc[VERASE]));
}

// Reads the key after a command letter; false when it cancels the command.
bool read_argument_key(vi_state& state, std::int32_t& key) {
    key = vi_get_key(state);
    // Negative values are special keys such as the arrows; no command can use them as its
    // argument, so they cancel like Escape.
    return key != KEY_ESCAPE && key != VI_KEY_INTERRUPT && key >= 0;
}

// ---- Motions. -------------------------------------------------------------

std::size_t last_screen_line(const vi_state& state) {
    // Walks down from the top line, one step less than there are text rows, since the top line
    // fills the first row.
    std::size_t p = state.top;
    for (unsigned row = 1; row < text_rows(state); ++row)
        p = vi_next_line(state, p);
    return p;
}

// Moves n lines down for a positive direction, else up, and stops early at the buffer's edge. With
// n of 0 and keep_column false it still goes to the first non-blank of p's own line, which $ and
// the doubled operators accept because they take the line's end afterwards.
std::size_t move_lines(const vi_state& state, std::size_t p, unsigned n, int direction,
                       bool keep_column) {
    // Taken before the walk, since it belongs to the starting line.
    const std::size_t column = vi_column_of(state, p);
    std::size_t line = vi_line_start(state, p);
    for (; n > 0; --n) {
        const std::size_t next =
            direction > 0 ? vi_next_line(state, line) : vi_prev_line(state, line);
        // An unchanged position means the first or last line is reached. It also keeps a count of
        // 999999 from looping past the edge.
        if (next == line)
            break;
        line = next;
    }
    return keep_column ? vi_position_at_column(state, line, column)
                       : vi_first_non_blank(state, line);
}

// Goes to the last character of the run under p, steps off it, then skips blanks. In "ab cd" from
// 0 the run ends at 1, the step gives 2, and the blank leads to 3.
std::size_t word_forward(const vi_state& state, std::size_t p) {
    const char c = at(state, p);
    if (vi_is_word_char(c))
        p = vi_skip_class(state, p, 1, 1, vi_class::word_run);
    else if (vi_is_punctuation(c))
        p = vi_skip_class(state, p, 1, 1, vi_class::punctuation_run);
    // On the buffer's last character p stays put, which repeat_motion takes as the sign to stop.
    if (p + 1 < state.text.size())
        ++p;
    if (vi_is_blank(at(state, p)))
        p = vi_skip_class(state, p, 2, 1, vi_class::at_non_blank);
    return p;
}

// Over blanks backward; the end of a line that holds text is crossed too,
// so "b" from a line's first word reaches the last word above.
std::size_t blanks_backward(const vi_state& state, std::size_t p) {
    if (!vi_is_blank(at(state, p)))
        return p;
    p = vi_skip_class(state, p, 1, -1, vi_class::at_non_blank);
    // In an empty line the newline follows another newline, so p stays there and "b" stops on the
    // empty line instead of crossing it.
    if (at(state, p) == '\n' && p > 0 && state.text[p - 1] != '\n')
        p = vi_skip_class(state, p - 1, 1, -1, vi_class::at_non_blank);
    return p;
}

// The first step back takes p off the current word's first character; without it "b" would find
// the same word again and not move.
std::size_t word_backward(const vi_state& state, std::size_t p) {
    if (p > 0)
        --p;
    p = blanks_backward(state, p);
    const char c = at(state, p);
    if (vi_is_word_char(c))
        p = vi_skip_class(state, p, 1, -1, vi_class::word_run);
    else if (vi_is_punctuation(c))
        p = vi_skip_class(state, p, 1, -1, vi_class::punctuation_run);
    return p;
}

// Steps forward before looking, so that "e" pressed on a word's last character goes on to the end
// of the next word.
std::size_t word_end(const vi_state& state, std::size_t p) {
    if (p + 1 < state.text.size())
        ++p;
    if (vi_is_blank(at(state, p)))
        p = vi_skip_class(state, p, 2, 1, vi_class::at_non_blank);
    const char c = at(state, p);
    if (vi_is_word_char(c))
        p = vi_skip_class(state, p, 1, 1, vi_class::word_run);
    else if (vi_is_punctuation(c))
        p = vi_skip_class(state, p, 1, 1, vi_class::punctuation_run);
    return p;
}

// Like the three functions above, but a run ends at a blank and not at a change between letters
// and punctuation, so "a.b" is one word here.
std::size_t big_word_motion(const vi_state& state, std::size_t p, int key) {
    if (key == 'W') {
        p = vi_skip_class(state, p, 1, 1, vi_class::at_blank);
        return vi_is_blank(at(state, p)) ? vi_skip_class(state, p, 2, 1, vi_class::at_non_blank)
                                         : p;
    }
    // W has returned by now, so a key other than E stands for B and goes backward.
    const int direction = key == 'E' ? 1 : -1;
    if (direction > 0 && p + 1 < state.text.size())
        ++p;
    else if (direction < 0 && p > 0)
        --p;
    p = direction > 0 ? vi_skip_class(state, p, 2, 1, vi_class::at_non_blank)
                      : blanks_backward(state, p);
    // E and B share this last step: the direction decides whether it ends on the word's last or
    // first character.
    return vi_skip_class(state, p, 1, direction, vi_class::before_blank);
}

// Applies a motion n times, or until it no longer moves.
template <typename Motion>
std::size_t repeat_motion(unsigned n, std::size_t p, Motion motion) {
    for (; n > 0; --n) {
        const std::size_t next = motion(p);
        if (next == p)
            break;
        p = next;
    }
    return p;
}

// Each round starts beside the previous hit, so the nth round gives the nth match: in "a.b.c" from
// 0, two rounds for '.' give 1 and then 3. Fewer than n matches give none, not the last one found.
std::optional<std::size_t> find_in_line(const vi_state& state, std::size_t p, int c, int direction,
                                        unsigned n) {
    for (; n > 0; --n) {
        std::size_t q = p;
        for (;;) {
            // Tested before q moves, so it neither passes the end nor wraps below 0.
            if (direction > 0 ? q + 1 >= state.text.size() : q == 0)
                return std::nullopt;
            q = direction > 0 ? q + 1 : q - 1;
            if (state.text[q] == '\n')
                return std::nullopt;
            // The cast lets bytes above 127 equal the key's value; a signed char would be negative
            // there.
            if (static_cast<unsigned char>(state.text[q]) == c)
                break;
        }
        p = q;
    }
    return p;
}

// A paragraph ends at an empty line, found as two newlines in a row. The result is the second of
// them: in "a\n\nb" from 0 the pair is at 1 and p becomes 2, the empty line itself.
std::optional<std::size_t> paragraph_motion(const vi_state& state, std::size_t p, int direction,
                                            unsigned n) {
    for (; n > 0; --n) {
        const std::optional<std::size_t> found =
            direction > 0 ? vi_search(state, p + 1, "\n\n", 1, true)
                          : (p < 2 ? std::nullopt : vi_search(state, p - 2, "\n\n", -1, true));
        if (!found)
            return std::nullopt;
        p = *found + 1;
    }
    return p;
}

// Exchanges the cursor with the previous context mark, so that a second '' returns to where the
// first was given. A mark that is unset or lies beyond the text changes nothing.
void swap_context(vi_state& state) {
    const std::optional<std::size_t> previous = state.marks[VI_PREVIOUS_CONTEXT_MARK];
    if (!previous || *previous >= state.text.size())
        return;
    state.marks[VI_PREVIOUS_CONTEXT_MARK] = state.cursor;
    state.marks[VI_CONTEXT_MARK] = *previous;
    state.cursor = *previous;
}

// f, t, ; and , to the nth time the character last asked for stands in the
// line (t stops before it and forgets it).
bool find_char_motion(vi_state& state, std::int32_t key, unsigned n, std::size_t& p) {
    // With no character asked for yet there is nothing to look for, and the command ends without
    // an error signal.
    if (state.last_find_char == 0)
        return false;
    // Of the keys that come here, ',' goes backward and f, t and ; go forward.
    const int direction = key == ',' ? -1 : 1;
    const std::optional<std::size_t> found =
        find_in_line(state, p, state.last_find_char, direction, n);
    if (!found) {
        vi_indicate_error(state);
        return false;
    }
    // p is written after the search has succeeded, so a failed search leaves the caller's position
    // as it was.
    p = *found;
    if (key == 't') {
        // A forward hit lies at least one past the start, so this cannot go behind it. If the
        // character is right next to p, t does not move.
        --p;
        state.last_find_char = 0;
    }
    return true;
}

// % from the first bracket at or after p in its line to its match.
bool bracket_motion(vi_state& state, std::size_t& p) {
    std::size_t q = p;
    // Ends at the line's newline, or at the buffer's end, where at() also gives one.
    while (at(state, q) != '\n' && !std::strchr("()[]{}", at(state, q)))
        ++q;
    const std::optional<std::size_t> match =
        at(state, q) == '\n' ? std::nullopt : vi_find_matching_bracket(state, q);
    if (!match) {
        vi_indicate_error(state);
        return false;
    }
    p = *match;
    return true;
}

// 'x to the line of mark x; '' back to the previous context.
bool mark_motion(vi_state& state, std::int32_t letter, std::size_t& p) {
    if (letter == '\'') {
        swap_context(state);
        // swap_context has already moved state.cursor, so p is taken from there. If it had no
        // usable mark, this is the first non-blank of the current line.
        p = vi_first_non_blank(state, state.cursor);
        return true;
    }
    const std::optional<std::size_t> mark = vi_mark_position(state, letter);
    if (!mark)
        return false;
    p = vi_first_non_blank(state, *mark);
    return true;
}

// The single-step functions know no counts; repeat_motion applies them n times and stops at the
// buffer's edge.
std::size_t word_motion(vi_state& state, std::int32_t key, unsigned n, std::size_t p) {
    switch (key) {
    case 'w': return repeat_motion(n, p, [&](std::size_t q) { return word_forward(state, q); });
    case 'b': return repeat_motion(n, p, [&](std::size_t q) { return word_backward(state, q); });
    case 'e': return repeat_motion(n, p, [&](std::size_t q) { return word_end(state, q); });
    default: // W, B, E
        return repeat_motion(n, p, [&](std::size_t q) { return big_word_motion(state, q, key); });
    }
}

// G, H, L and M: a line of the file or of the screen.
std::size_t screen_motion(vi_state& state, std::int32_t key, unsigned n) {
    switch (key) {
    case 'G':
        // Reads the raw count because 1G is the first line while a plain G is the last. The size()
        // - 1 needs a buffer that is not empty, which finish_command provides for.
        return vi_first_non_blank(state, state.count ? vi_find_line(state, state.count)
                                                     : vi_line_start(state, state.text.size() - 1));
    case 'H':
        // The count names a row from the top: 3H goes two lines down. It is limited to the rows
        // shown, so H cannot leave the screen.
        return vi_first_non_blank(
            state, move_lines(state, state.top, std::min(n, text_rows(state)) - 1, 1, false));
    case 'L':
        // As for H but counted upward from the bottom row, so 1L is the last line shown.
        return vi_first_non_blank(state, move_lines(state, last_screen_line(state),
                                                    std::min(n, text_rows(state)) - 1, -1, false));
    default: // M
        // Half the rows below the top line, so 23 rows give 11 lines down. A shorter text stops
        // the walk at its last line.
        return move_lines(state, state.top, text_rows(state) / 2, 1, false);
    }
}

bool paragraph_step(vi_state& state, std::int32_t key, unsigned n, std::size_t& p) {
    const std::optional<std::size_t> found = paragraph_motion(state, p, key == '}' ? 1 : -1, n);
    if (!found) {
        vi_indicate_error(state);
        return false;
    }
    p = *found;
    return true;
}

// The motions to a character, bracket, paragraph or mark, which may fail.
bool target_motion(vi_state& state, std::int32_t key, unsigned n, std::size_t& p) {
    std::int32_t argument = 0;
    switch (key) {
    case 'f':
    case 't':
        if (!read_argument_key(state, argument))
            return false;
        // Stored before the search, so ; and , can look for this character again even when this
        // search fails.
        state.last_find_char = argument;
        state.last_find_key = key;
        [[fallthrough]];
    case ';':
    case ',': return find_char_motion(state, key, n, p);
    case '%': return bracket_motion(state, p);
    case '{':
    case '}': return paragraph_step(state, key, n, p);
    case '\'': return read_argument_key(state, argument) && mark_motion(state, argument, p);
    default: return false;
    }
}

// Moves p by the motion key; false when the key is no motion or the motion
// failed (the error is then shown).
bool apply_motion(vi_state& state, std::int32_t key, std::size_t& p) {
    // The motions work on p and leave moving the cursor to the caller, so that an operator can
    // measure a range from the old cursor to p.
    const unsigned n = count_or_one(state);
    const std::size_t line = vi_line_start(state, p);
    switch (key) {
    // In command mode a '0' typed after another digit belongs to the count and does not reach this
    // case.
    case '0':
    case EDIT_KEY_HOME: p = line; return true;
    case '^': p = vi_first_non_blank(state, p); return true;
    // The count includes the current line: 2$ is the end of the line below.
    case '$':
    case EDIT_KEY_END: p = vi_line_end(state, move_lines(state, p, n - 1, 1, false)); return true;
    case 'h':
    case EDIT_KEY_LEFT:
    case BACKSPACE:
    case DELETE:
        // Stops at the line's start, so a large count does not run into the line above.
        for (unsigned i = 0; i < n && p > line; ++i)
            --p;
        return true;
    case 'l':
    case EDIT_KEY_RIGHT:
    case ' ':
        // The second newline test keeps p on the last character and off the newline; the first one
        // covers an empty line. In "abc" from 0, 5l ends at 2.
        for (unsigned i = 0; i < n && at(state, p) != '\n' && at(state, p + 1) != '\n'; ++i)
            ++p;
        return true;
    case 'j':
    case EDIT_KEY_DOWN:
    case '\n': p = move_lines(state, p, n, 1, true); return true;
    case 'k':
    case EDIT_KEY_UP: p = move_lines(state, p, n, -1, true); return true;
    case '+':
    case '\r': p = move_lines(state, p, n, 1, false); return true;
    case '-': p = move_lines(state, p, n, -1, false); return true;
    // Columns are counted from 1 by the user and from 0 here, so 5| asks for column 4.
    case '|': p = vi_position_at_column(state, p, n - 1); return true;
    case 'w':
    case 'b':
    case 'e':
    case 'W':
    case 'B':
    case 'E': p = word_motion(state, key, n, p); return true;
    case 'G':
    case 'H':
    case 'L':
    case 'M': p = screen_motion(state, key, n); return true;
    default: return target_motion(state, key, n, p);
    }
}

// Lets command_mode_key tell a motion that failed from a key it doesn't know; the second is shown
// as not implemented.
bool is_motion_key(std::int32_t key) {
    if (key < 0)
        return key == EDIT_KEY_HOME || key == EDIT_KEY_END || key == EDIT_KEY_LEFT ||
               key == EDIT_KEY_RIGHT || key == EDIT_KEY_UP || key == EDIT_KEY_DOWN;
    // The range test comes before strchr, which narrows its argument to a char and would find the
    // string's closing zero for key 0.
    return key == BACKSPACE || key == DELETE || key == '\n' || key == '\r' || key == ' ' ||
           (key > ' ' && key < DELETE && std::strchr("0^$hljk+-|wbeWBEft;,%{}GHLM'", key));
}

// ---- Operators. -----------------------------------------------------------

struct operator_range {
    // Both ends are included, so a range holds at least one character. An empty one is shown by
    // returning no range at all.
    std::size_t start;
    std::size_t stop;
    // Filled in at the end of read_operator_range, from the final start and stop.
    bool has_newline;
    // Set for w and W. It keeps run_operator from treating the range as whole even when it crosses
    // a newline.
    bool word_motion;
    // Set when the range runs from a line's start to a line's end. After a delete the cursor then
    // goes to the first non-blank.
    bool line_motion;
};

// Narrower than is_motion_key: M, | and ; move the cursor, for example, but are errors after an
// operator.
bool is_operator_motion(std::int32_t key) {
    switch (key) {
    case BACKSPACE:
    case DELETE:
    case '\r':
    case '\n':
    case EDIT_KEY_LEFT:
    case EDIT_KEY_HOME:
    case EDIT_KEY_END:
    case EDIT_KEY_UP:
    case EDIT_KEY_DOWN: return true;
    default: return key > ' ' && key < DELETE && std::strchr("^%$0bBeEfthHkjL+-{}GwW", key);
    }
}

// Reads the motion after an operator (or takes the given one); none when it
// was cancelled or failed.
std::optional<operator_range> read_operator_range(vi_state& state, int operator_key,
                                                  std::int32_t key) {
    // Zero stands for "not given". The command Y passes 'y' instead, which makes it the same as
    // yy.
    if (key == 0)
        key = vi_get_key(state);
    if (key == KEY_ESCAPE || key == VI_KEY_INTERRUPT)
        return std::nullopt;
    const std::size_t cursor = state.cursor;
    operator_range range{cursor, cursor, false, false, false};
    // A doubled key such as dd takes whole lines. The current line is one of the count, so 3dd
    // runs to the end of the second line below.
    if (key == operator_key) {
        range.start = vi_line_start(state, cursor);
        range.stop =
            vi_line_end(state, move_lines(state, cursor, count_or_one(state) - 1, 1, false));
        range.line_motion = true;
    } else {
        std::size_t p = cursor;
        if (!is_operator_motion(key)) {
            vi_indicate_error(state);
            return std::nullopt;
        }
        // The count typed before the operator is still set and becomes the motion's count, so 3dw
        // covers three words.
        if (!apply_motion(state, key, p))
            return std::nullopt;
        // Vertical motions take whole lines from the target's line to the cursor's. G can go
        // either way, so its target is compared with the cursor here.
        const bool earlier_lines = key == 'H' || key == '-' || key == 'k' || key == '{' ||
                                   key == EDIT_KEY_UP || (key == 'G' && p < cursor);
        // G is listed without a comparison because an upward G has been caught by earlier_lines,
        // which is tested first.
        const bool later_lines = key == 'L' || key == '+' || key == 'j' || key == '}' ||
                                 key == '\r' || key == '\n' || key == EDIT_KEY_DOWN || key == 'G';
        const bool backward = key == '^' || key == '0' || key == 'b' || key == 'B' || key == 'h' ||
                              key == BACKSPACE || key == DELETE || key == EDIT_KEY_LEFT ||
                              key == EDIT_KEY_HOME;
        if (earlier_lines) {
            range = {vi_line_start(state, p), vi_line_end(state, cursor), false, false, true};
        } else if (later_lines) {
            range = {vi_line_start(state, cursor), vi_line_end(state, p), false, false, true};
        } else if (key == 'w' || key == 'W') {
            std::size_t stop = p;
            const char c = at(state, p);
            const char before = p > 0 ? state.text[p - 1] : '\n';
            // True when p stands on the first character of the next word, which must not be part
            // of the range.
            const bool starts_run = (vi_is_word_char(c) && !vi_is_word_char(before)) ||
                                    (vi_is_punctuation(c) && !vi_is_punctuation(before)) ||
                                    (key == 'W' && !vi_is_blank(c) && vi_is_blank(before));
            // Steps back since stop is included: in "ab cd" from 0, p is 3 and the range becomes 0
            // to 2. A newline is left out the same way, so dw on a line's last word does not join
            // lines.
            if (p > cursor && (starts_run || c == '\n'))
                --stop;
            range = {cursor, std::max(stop, cursor), false, true, false};
        } else if ((key == '$' || key == EDIT_KEY_END) && at(state, p) == '\n') {
            // To the line end, not over its newline.
            if (p == cursor)
                return std::nullopt;
            // In "abc" with the cursor at 1, p is 3, the newline, and the range is 1 to 2.
            range = {cursor, p - 1, false, false, false};
        } else if (backward) {
            // Nothing lies between p and the cursor, and a range with both ends included cannot
            // say so.
            if (p == cursor)
                return std::nullopt;
            // The character at the right end is left out. The second form serves ^ from inside the
            // indent, where p lies to the right: in "  ab" from 0 it gives 0 to 1.
            range = p < cursor ? operator_range{p, cursor - 1, false, false, false}
                               : operator_range{cursor, p - 1, false, false, false};
        } else {
            // The remaining motions, such as e, f and %, take the character they land on too. A %
            // can go backward, hence the min and max.
            range = {std::min(p, cursor), std::max(p, cursor), false, false, false};
        }
    }
    // Keeps the scan below inside the text; the subtraction relies on a buffer that is not empty.
    range.stop = std::min(range.stop, state.text.size() - 1);
    range.has_newline =
        std::memchr(state.text.data() + range.start, '\n', range.stop - range.start + 1) != nullptr;
    return range;
}

// Call it after the yank, since it describes what the register holds now. Lines are counted as
// newlines, so part of a line reports 0 lines.
void show_register_report(vi_state& state, const char* verb) {
    const std::string& text = state.registers[state.current_register];
    vi_status(state, "%s %zu lines (%zu chars) using [%c]", verb, vi_count_newlines(text),
              text.size(), vi_register_letter(state.current_register));
}

// The lines of start..stop shifted: '>' puts a tab before each, '<' takes
// one leading tab or up to a tab stop of spaces from each. The new text is
// made in one pass and put in place as one change.
void shift_lines(vi_state& state, std::size_t start, std::size_t stop, int key) {
    // Remembered as a number because offsets after the first shifted line no longer fit once the
    // text is replaced.
    const std::size_t line_number = vi_line_number(state, state.cursor);
    const std::size_t first = vi_line_start(state, start);
    const std::size_t last = vi_line_end(state, stop);
    // The lines as they were go to the register, though a shift takes no lines out.
    vi_yank(state, first, last, state.current_register);
    std::string shifted;
    shifted.reserve(last - first + 1);
    for (std::size_t line = first; line <= last;) {
        const std::size_t end = vi_line_end(state, line);
        // The first character of the line that is copied; anything between line and kept is
        // dropped.
        std::size_t kept = line;
        if (key == '>') {
            shifted += '\t';
        } else if (at(state, line) == '\t') {
            kept = line + 1;
        } else {
            // With a tab stop of 8, three leading spaces are all removed and ten leave two.
            while (kept - line < state.tabstop && at(state, kept) == ' ')
                ++kept;
        }
        // The added 1 takes the line's newline along.
        shifted.append(state.text, kept, end + 1 - kept);
        line = end + 1;
    }
    // '>' makes the text longer and '<' can only shorten it, so an equal size means that no line
    // changed and the buffer is left alone.
    if (shifted.size() != last - first + 1)
        vi_replace_range(state, first, last - first + 1, shifted, false);
    state.cursor = vi_first_non_blank(state, vi_find_line(state, line_number));
}

// A motion of 0 makes read_operator_range read one from the keyboard. When that gives no range,
// the text, cursor and mode stay as they are.
void run_operator(vi_state& state, int key, std::int32_t motion = 0) {
    const std::optional<operator_range> range = read_operator_range(state, key, motion);
    if (!range)
        return;
    std::size_t stop = range->stop;
    // Shifts leave first because they work on full lines whatever the exact ends of the range are.
    if (key == '<' || key == '>') {
        shift_lines(state, range->start, stop, key);
        return;
    }
    // A range over a newline counts as whole unless a word motion made it.
    const bool whole = !range->word_motion && range->has_newline;
    if (key == 'y') {
        // The delete flag is false, so only the register changes; the returned position is ignored
        // and the cursor stays.
        vi_yank_delete(state, range->start, stop, whole, false, vi_undo::none);
        show_register_report(state, "Yank");
        return;
    }
    if (key == 'c' && range->word_motion) {
        // Keeps the blanks after the word: cw on "ab cd" changes 0 to 1, where dw takes 0 to 2. It
        // stops at a newline and at the range's start.
        while (stop > range->start && vi_is_blank(at(state, stop)) && at(state, stop) != '\n')
            --stop;
    }
    const std::size_t start = range->start;
    const std::size_t size_before = state.text.size();
    state.cursor = vi_yank_delete(state, start, stop, whole, true, vi_undo::record);
    if (key == 'd') {
        if (range->line_motion)
            state.cursor = vi_first_non_blank(state, state.cursor);
        show_register_report(state, "Delete");
        return;
    }
    // The lines went with their newline, so one empty line is put back for typing. In "a\nb\nc\n",
    // cc on b leaves "a\n\nc\n" with the cursor at 2. Being chained, it is undone together with
    // the delete.
    if (whole && range->line_motion && state.text.size() < size_before) {
        // After deleting the last lines, start can be the new end of the text.
        const std::size_t at_point = std::min(start, state.text.size());
        vi_insert_text(state, at_point, "\n", vi_undo::chained);
        state.cursor = at_point;
    }
    state.mode = vi_mode::insert;
}

// ---- Changes of command mode. ---------------------------------------------

void put_register(vi_state& state, int key) {
    const std::string text = state.registers[state.current_register];
    if (text.empty()) {
        vi_status(state, "Nothing in register %c", vi_register_letter(state.current_register));
        return;
    }
    std::size_t p = state.cursor;
    // Text with a newline is put as lines, below the current one for p and above it for P,
    // wherever the cursor is in the line.
    if (text.find('\n') != std::string::npos) {
        p = key == 'p' ? vi_line_end(state, p) + 1 : vi_line_start(state, p);
        state.cursor = std::min(p, state.text.size());
    } else {
        // On an empty line p inserts before the newline, or the text would land in the next line.
        if (key == 'p' && at(state, p) != '\n')
            ++p;
        // The cursor ends on the last inserted character: "ab" put after position 0 goes in at 1
        // and leaves the cursor at 2.
        state.cursor = p + text.size() - 1;
    }
    vi_insert_text(state, p, text, vi_undo::record);
    vi_status(state, "Put %zu lines (%zu chars) from [%c]", vi_count_newlines(text), text.size(),
              vi_register_letter(state.current_register));
}

// Both keys stay within the line. X removes up to n characters before the cursor, x up to n from
// the cursor on.
void delete_characters(vi_state& state, int key) {
    const unsigned n = count_or_one(state);
    const std::size_t line = vi_line_start(state, state.cursor);
    if (key == 'X') {
        std::size_t start = state.cursor;
        for (unsigned i = 0; i < n && start > line; ++i)
            --start;
        // At the line's start there is nothing to remove, and cursor - 1 would be the end of the
        // line above, or wrap at 0.
        if (start < state.cursor)
            state.cursor =
                vi_yank_delete(state, start, state.cursor - 1, false, true, vi_undo::record);
        return;
    }
    if (at(state, state.cursor) == '\n')
        return;
    std::size_t stop = state.cursor;
    // Counts from 1 because stop already covers the cursor's character: 3x on "ab" from 0 ends at
    // 1.
    for (unsigned i = 1; i < n && at(state, stop + 1) != '\n'; ++i)
        ++stop;
    state.cursor = vi_yank_delete(state, state.cursor, stop, false, true, vi_undo::record);
}

// Each round turns one newline into a space and removes the next line's indent. From "a\n  b\n"
// the first step makes "a   b\n" and the second "a b\n", with the cursor on the space.
void join_lines(vi_state& state) {
    const unsigned n = count_or_one(state);
    bool chained = false;
    for (unsigned i = 0; i < n; ++i) {
        const std::size_t newline = vi_line_end(state, state.cursor);
        // The last line has none below it to join. Joins made by earlier rounds stay.
        if (newline + 1 >= state.text.size()) {
            vi_indicate_error(state);
            break;
        }
        // The first change starts a new undo step and later ones are chained to it, so one undo
        // takes back the whole J.
        vi_replace_range(state, newline, 1, " ", chained);
        chained = true;
        std::size_t end = newline + 1;
        while (end < state.text.size() && (state.text[end] == ' ' || state.text[end] == '\t'))
            ++end;
        if (end > newline + 1)
            vi_delete_range(state, newline + 1, end - 1, vi_undo::chained);
        state.cursor = newline;
    }
}

// Goes over n characters of the line, changing ASCII letters and passing over the rest. The first
// real change starts the undo step and the others join it.
void toggle_case(vi_state& state) {
    const unsigned n = count_or_one(state);
    bool chained = false;
    for (unsigned i = 0; i < n && at(state, state.cursor) != '\n'; ++i) {
        const char c = state.text[state.cursor];
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        if (lower || upper) {
            // Upper and lower case letters lie 32 apart in ASCII.
            const char swapped = static_cast<char>(lower ? c - 32 : c + 32);
            vi_replace_range(state, state.cursor, 1, std::string_view(&swapped, 1), chained);
            chained = true;
        }
        // The cursor stays on the line's last character instead of moving to the newline.
        if (at(state, state.cursor + 1) == '\n')
            break;
        ++state.cursor;
    }
}

void replace_character(vi_state& state) {
    std::int32_t key = 0;
    // On an empty line there is no character to replace, and the newline must not be overwritten.
    // The key is read first, so it is used up even then.
    if (!read_argument_key(state, key) || key > 255 || at(state, state.cursor) == '\n')
        return;
    const char c = static_cast<char>(key);
    vi_replace_range(state, state.cursor, 1, std::string_view(&c, 1), false);
}

void restore_line(vi_state& state) {
    const std::string text = state.registers[VI_LINE_REGISTER];
    if (text.empty()) {
        vi_status(state, "Nothing in register U");
        return;
    }
    const std::size_t line = vi_line_start(state, state.cursor);
    // The replaced range includes the line's newline, so the register's text takes the place of
    // the full line.
    vi_replace_range(state, line, vi_line_end(state, line) - line + 1, text, false);
    state.cursor = line;
    vi_status(state, "Put %zu lines (%zu chars) from [U]", vi_count_newlines(text), text.size());
}

// ---- Searching. -----------------------------------------------------------

void repeat_search(vi_state& state, bool reverse) {
    // The first character of last_search is '/' or '?', the direction, and the pattern follows.
    // Less than two characters means that there is no pattern.
    if (state.last_search.size() < 2)
        return;
    const std::string_view needle = std::string_view(state.last_search).substr(1);
    // N turns the stored direction round: after '?', N searches forward.
    const bool forward = (state.last_search[0] == '/') != reverse;
    for (unsigned n = count_or_one(state); n > 0; --n) {
        std::optional<std::size_t> found;
        if (forward)
            found = vi_search(state, state.cursor + 1, needle, 1, true);
        else if (state.cursor > 0)
            found = vi_search(state, state.cursor - 1, needle, -1, true);
        if (!found) {
            // Searches once more from the other end of the buffer. Each counted step may wrap, and
            // when this fails too the cursor stays at the last hit.
            found = forward ? vi_search(state, 0, needle, 1, true)
                            : vi_search(state, state.text.size() - 1, needle, -1, true);
            if (!found) {
                vi_status(state, "Pattern not found");
                return;
            }
            vi_status_bold(state, forward ? "search hit BOTTOM, continuing at TOP"
                                          : "search hit TOP, continuing at BOTTOM");
        }
        state.cursor = *found;
    }
}

void search_prompt(vi_state& state, int key) {
    // The line comes back with its prompt character in front, which is the form last_search keeps.
    const std::string line = vi_read_command_line(state, key == '/' ? "/" : "?");
    if (line.empty())
        return;
    // Only the prompt character was entered: the old pattern is used again, in the direction of
    // this key.
    if (line.size() == 1) {
        if (state.last_search.empty())
            return;
        state.last_search[0] = line[0];
    } else {
        state.last_search = line;
    }
    // A count typed before '/' is still set here, so the cursor goes to that many matches on.
    repeat_search(state, false);
}

// ---- Scrolling. -----------------------------------------------------------

void scroll_screen(vi_state& state, unsigned n, int direction) {
    // The view moves first and the cursor follows if its line is no longer shown: to the top line
    // when it was left above, to the last one when below.
    vi_scroll(state, n, direction);
    if (state.cursor < state.top)
        state.cursor = vi_first_non_blank(state, state.top);
    const std::size_t last = last_screen_line(state);
    if (state.cursor > vi_line_end(state, last))
        state.cursor = vi_first_non_blank(state, last);
}

void place_cursor_line(vi_state& state, std::int32_t key) {
    // The cursor's line becomes the top one, then the view goes back by half the rows for '.' or
    // all but one for '-'. Other keys leave the line at the top.
    state.top = vi_line_start(state, state.cursor);
    if (key == '.')
        vi_scroll(state, text_rows(state) / 2, -1);
    else if (key == '-')
        vi_scroll(state, text_rows(state) - 1, -1);
    vi_redraw(state, true);
}

// ---- Insert and replace modes. --------------------------------------------

void show_matching_bracket(vi_state& state, std::size_t p) {
    const std::optional<std::size_t> match = vi_find_matching_bracket(state, p);
    if (!match) {
        vi_indicate_error(state);
        return;
    }
    // The cursor is moved just to have the screen drawn with it on the match, and goes back after
    // the wait. No text changes in between.
    const std::size_t saved = state.cursor;
    state.cursor = *match;
    vi_refresh(state, false);
    vi_key_waiting(state, SHOWMATCH_HUNDREDTHS);
    state.cursor = saved;
}

// Shared by Escape and by an interrupt. Typed text still in the undo queue is committed here, and
// the recording that an insert command kept open ends.
void leave_insert_mode(vi_state& state) {
    state.mode = vi_mode::command;
    vi_undo_queue_commit(state);
    state.count = 0;
    vi_end_command_recording(state);
    vi_force_status(state);
    // The insert position lies after the last typed character, so the cursor steps back onto it,
    // but not over a line's start.
    if (state.cursor > 0 && state.text[state.cursor - 1] != '\n')
        --state.cursor;
}

void insert_newline(vi_state& state) {
    // Text typed so far becomes its own undo step, so undo works line by line and not on the full
    // insertion.
    vi_undo_queue_commit(state);
    const std::size_t above = vi_line_start(state, state.cursor);
    vi_insert_text(state, state.cursor, "\n", vi_undo::queued);
    ++state.cursor;
    if (!(state.options & VI_AUTOINDENT))
        return;
    std::size_t end = above;
    // The newline just inserted ends this scan at the latest. Return pressed two characters into
    // an indent of four therefore copies two.
    while (end < state.text.size() && (state.text[end] == ' ' || state.text[end] == '\t'))
        ++end;
    const std::string indent = state.text.substr(above, std::min(end, state.cursor - 1) - above);
    vi_insert_text(state, state.cursor, indent, vi_undo::queued);
    state.cursor += indent.size();
}

// One key of insert or replace mode at the cursor.
void insert_char(vi_state& state, std::int32_t key, vi_undo undo) {
    if (key == KEY_ESCAPE || key == VI_KEY_INTERRUPT) {
        leave_insert_mode(state);
        return;
    }
    // The next key is taken literally, so even Escape or Return goes into the text. A '^' is shown
    // at the cursor until it arrives.
    if (key == CTRL_V) {
        vi_refresh(state, false);
        vi_put(state, "^");
        vi_place_cursor(state, state.cursor_row, state.cursor_column);
        key = vi_get_key(state);
        if (key < 0 || key > 255)
            return;
    } else if (is_erase_key(state, key)) {
        // Tests for the buffer's start and not the line's, so an erase at a line's start removes
        // the newline and joins the lines.
        if (state.cursor > 0) {
            --state.cursor;
            vi_delete_range(state, state.cursor, state.cursor, vi_undo::queued);
        }
        return;
    } else if (key == '\r' || key == '\n') {
        insert_newline(state);
        return;
    }
    const char c = static_cast<char>(key);
    vi_insert_text(state, state.cursor, std::string_view(&c, 1), undo);
    ++state.cursor;
    // strchr also finds the string's closing zero, so a zero byte has to be ruled out.
    if (std::strchr(CLOSING_BRACKETS, c) && c != '\0' && (state.options & VI_SHOWMATCH))
        show_matching_bracket(state, state.cursor - 1);
}

void replace_mode_key(vi_state& state, std::int32_t key) {
    // These keys act as in insert mode. An erase key therefore removes the character before the
    // cursor and does not bring back the one that was overwritten.
    if (key == KEY_ESCAPE || key == VI_KEY_INTERRUPT || key == CTRL_V || is_erase_key(state, key) ||
        key == '\r' || key == '\n') {
        insert_char(state, key, vi_undo::queued);
        return;
    }
    // At a line's end there is nothing to overwrite. The mode changes to insert for this and later
    // keys, so the newline is kept and the line grows.
    if (at(state, state.cursor) == '\n') {
        vi_undo_queue_commit(state);
        state.mode = vi_mode::insert;
        insert_char(state, key, vi_undo::queued);
        return;
    }
    // The delete starts an undo step and the insert is chained to it, so one undo brings back one
    // overwritten character.
    vi_yank_delete(state, state.cursor, state.cursor, false, true, vi_undo::record);
    const char c = static_cast<char>(key);
    vi_insert_text(state, state.cursor, std::string_view(&c, 1), vi_undo::chained);
    ++state.cursor;
}

// ---- Command mode. --------------------------------------------------------

void enter_insert(vi_state& state, vi_mode mode) {
    state.mode = mode;
    vi_force_status(state);
}

// For o the newline goes in at the line's end, and the empty line starts after it: "ab\n" becomes
// "ab\n\n" with the cursor at 3. For O it goes in at the line's start, and the cursor stays on it.
void open_line(vi_state& state, int key) {
    if (key == 'o') {
        const std::size_t end = vi_line_end(state, state.cursor);
        vi_insert_text(state, end, "\n", vi_undo::record);
        state.cursor = end + 1;
    } else {
        const std::size_t start = vi_line_start(state, state.cursor);
        vi_insert_text(state, start, "\n", vi_undo::record);
        state.cursor = start;
    }
    enter_insert(state, vi_mode::insert);
}

// Reads the second Z. An unmodified buffer is left without writing; otherwise editing goes on if
// the write fails.
void exit_with_write(vi_state& state) {
    std::int32_t key = 0;
    if (!read_argument_key(state, key))
        return;
    if (key != 'Z') {
        vi_not_implemented(state, std::string("Z") + static_cast<char>(key));
        return;
    }
    if (!vi_is_modified(state)) {
        state.editing = 0;
        return;
    }
    if (vi_write_for_exit(state))
        state.editing = 0;
}

void g_command(vi_state& state) {
    std::int32_t key = 0;
    if (!read_argument_key(state, key))
        return;
    if (key != 'g') {
        vi_not_implemented(state, std::string("g") + static_cast<char>(key));
        return;
    }
    state.cursor = vi_first_non_blank(state, vi_find_line(state, count_or_one(state)));
}

// A letter that names a register or mark, in either case; none (after
// showing the error) for any other key.
std::optional<unsigned> read_letter_name(vi_state& state) {
    std::int32_t key = 0;
    if (!read_argument_key(state, key))
        return std::nullopt;
    // Upper case letters name the same register or mark as lower case ones, so 'B' and 'b' both
    // give index 1.
    if (key >= 'A' && key <= 'Z')
        key += 'a' - 'A';
    if (key < 'a' || key > 'z') {
        vi_indicate_error(state);
        return std::nullopt;
    }
    return static_cast<unsigned>(key - 'a');
}

void choose_register(vi_state& state) {
    // A cancelled or wrong name leaves the current register as it was. The choice lasts for one
    // more command, as command_mode_key resets it afterwards.
    if (const std::optional<unsigned> name = read_letter_name(state))
        state.current_register = *name;
}

void set_mark(vi_state& state) {
    if (const std::optional<unsigned> name = read_letter_name(state))
        state.marks[*name] = state.cursor;
}

void shown_as_not_implemented(vi_state& state, std::int32_t key) {
    const char c = static_cast<char>(key);
    vi_not_implemented(state, std::string_view(&c, 1));
}

void delete_to_line_end(vi_state& state) {
    // On an empty line nothing is deleted. C calls this too and then enters insert mode anyway.
    if (at(state, state.cursor) != '\n')
        state.cursor = vi_yank_delete(state, state.cursor, vi_line_end(state, state.cursor), false,
                                      true, vi_undo::record);
}

// The keys that enter insert or replace mode; false for any other.
bool insert_key(vi_state& state, std::int32_t key) {
    switch (key) {
    case 'i':
    case EDIT_KEY_INSERT: break;
    case 'a':
        // Steps past the character so that typing goes in after it; on an empty line that would
        // lead into the next line.
        if (at(state, state.cursor) != '\n')
            ++state.cursor;
        break;
    case 'I': state.cursor = vi_first_non_blank(state, state.cursor); break;
    case 'A': state.cursor = vi_line_end(state, state.cursor); break;
    case 'o':
    // This case and R set the mode themselves and so return before the shared call at the end.
    case 'O': open_line(state, key); return true;
    case 'R': enter_insert(state, vi_mode::replace); return true;
    // Deletes the counted characters as x does, then inserts in their place.
    case 's': delete_characters(state, 'x'); break;
    case 'C': delete_to_line_end(state); break;
    default: return false;
    }
    enter_insert(state, vi_mode::insert);
    return true;
}

// The keys that scroll the screen; false for any other.
bool scroll_key(vi_state& state, std::int32_t key) {
    const unsigned n = count_or_one(state);
    switch (key) {
    case CTRL_F:
    // A page is one line less than the text rows, so one line of the old page stays visible: 22 of
    // 23.
    case EDIT_KEY_PAGE_DOWN: scroll_screen(state, text_rows(state) - 1, 1); return true;
    case CTRL_B:
    case EDIT_KEY_PAGE_UP: scroll_screen(state, text_rows(state) - 1, -1); return true;
    // Half of a page step, 11 lines for 23 rows. A count is used by Ctrl-E and Ctrl-Y but not
    // here.
    case CTRL_D: scroll_screen(state, (text_rows(state) - 1) / 2, 1); return true;
    case CTRL_U: scroll_screen(state, (text_rows(state) - 1) / 2, -1); return true;
    case CTRL_E: scroll_screen(state, n, 1); return true;
    case CTRL_Y: scroll_screen(state, n, -1); return true;
    case 'z': {
        std::int32_t follower = 0;
        if (read_argument_key(state, follower))
            place_cursor_line(state, follower);
        // The key counts as handled even when its argument was cancelled, or z would be shown as
        // not implemented.
        return true;
    }
    default: return false;
    }
}

// Only sets up the replay from its first key. The record is copied and not moved, so a later '.'
// can use it again.
void repeat_last_change(vi_state& state) {
    if (!state.record.empty()) {
        state.replay = state.record;
        state.replay_position = 0;
        state.replaying = true;
    }
}

// Keys whose effect is a change of the buffer, a mode or the screen.
bool command_key(vi_state& state, std::int32_t key) {
    // False at the end means that the key is neither handled here nor by these two, and
    // command_mode_key then tries it as a motion.
    if (insert_key(state, key) || scroll_key(state, key))
        return true;
    switch (key) {
    // Taken without effect; it would otherwise be shown as not implemented.
    case 0: return true;
    case 'x':
    case 'X': delete_characters(state, key); return true;
    case EDIT_KEY_DELETE:
        // The buffer's last character, its closing newline, is not deleted.
        if (state.cursor + 1 < state.text.size())
            vi_yank_delete(state, state.cursor, state.cursor, true, true, vi_undo::record);
        return true;
    case 'D': delete_to_line_end(state); return true;
    case 'J': join_lines(state); return true;
    case 'r': replace_character(state); return true;
    case '~': toggle_case(state); return true;
    case 'p':
    case 'P': put_register(state, key); return true;
    case 'u': vi_undo_last(state); return true;
    case 'U': restore_line(state); return true;
    case '.': repeat_last_change(state); return true;
    case '/':
    case '?': search_prompt(state, key); return true;
    case 'n':
    case 'N': repeat_search(state, key == 'N'); return true;
    case ':': vi_ex_command(state, vi_read_command_line(state, ":")); return true;
    case 'd':
    case 'c':
    case 'y':
    case '<':
    case '>': run_operator(state, key); return true;
    case 'Y': run_operator(state, 'y', 'y'); return true;
    case 'Z': exit_with_write(state); return true;
    case 'g': g_command(state); return true;
    case '"': choose_register(state); return true;
    case 'm': set_mark(state); return true;
    case CTRL_L:
    case CTRL_R: vi_redraw(state, true); return true;
    case CTRL_G: vi_force_status(state); return true;
    // Besides the error signal, this ends a recording and drops a chosen register.
    case KEY_ESCAPE:
        vi_indicate_error(state);
        vi_undo_queue_commit(state);
        vi_end_command_recording(state);
        return true;
    default: return false;
    }
}

void command_mode_key(vi_state& state, std::int32_t key) {
    // A '0' is a digit only after another digit; alone it is the motion to the line's start.
    // Typing 1 and 0 gives 1, then 10.
    if ((key >= '1' && key <= '9') || (key == '0' && state.count > 0)) {
        // Limited at every digit, so the product stays below ten million and cannot overflow.
        state.count = std::min(state.count * 10 + static_cast<unsigned>(key - '0'), MAX_COUNT);
        return;
    }
    // Inserted text still waiting must become an undo step before this command changes or undoes
    // anything.
    vi_undo_queue_commit(state);
    if (!command_key(state, key)) {
        std::size_t p = state.cursor;
        if (is_motion_key(key)) {
            // A failed motion leaves the cursor where it was.
            if (apply_motion(state, key, p))
                state.cursor = p;
        } else if (key >= 0) {
            shown_as_not_implemented(state, key);
        }
    }
    state.count = 0;
    // A register chosen with '"' serves the next command.
    if (key != '"')
        state.current_register = VI_DEFAULT_REGISTER;
    // A command that entered insert or replace mode goes on recording the typed keys;
    // leave_insert_mode ends that.
    if (state.mode == vi_mode::command)
        state.recording = false;
}

// Runs after the command, with the cursor already at its new place. A change near the last one
// keeps the marks; one elsewhere makes the old context the previous one, to which '' returns.
void update_context(vi_state& state, std::int32_t key) {
    if (!vi_is_repeatable_key(key))
        return;
    if (state.cursor >= state.context_start && state.cursor <= state.context_end)
        return;
    state.marks[VI_PREVIOUS_CONTEXT_MARK] = state.marks[VI_CONTEXT_MARK];
    state.marks[VI_CONTEXT_MARK] = state.cursor;
    const std::size_t line = vi_line_start(state, state.cursor);
    state.context_start = move_lines(state, line, CONTEXT_LINES, -1, true);
    state.context_start = vi_line_start(state, state.context_start);
    state.context_end = vi_line_end(state, move_lines(state, line, CONTEXT_LINES, 1, true));
}

// What every command ends with: a buffer that ends with a newline and a
// cursor inside it.
void finish_command(vi_state& state) {
    if (state.text.empty()) {
        // Chained to the change that emptied the buffer, so one undo takes back both. With no undo
        // entry to chain to, it is recorded as its own.
        vi_insert_text(state, 0, "\n", state.undo.empty() ? vi_undo::record : vi_undo::chained);
        state.cursor = 0;
    } else if (state.text.back() != '\n') {
        vi_insert_text(state, state.text.size(), "\n", vi_undo::chained);
    }
    // Deleting the last line can leave the cursor past the end. The text has a newline by now, so
    // size() - 1 is valid.
    if (state.cursor >= state.text.size()) {
        state.cursor = state.text.size() - 1;
        vi_indicate_error(state);
    }
    // In command mode the cursor rests on a newline only in an empty line. After x on the last
    // character of "abc" it is at 2, the newline, and moves to 1. The insert modes need that place
    // to add text at a line's end.
    if (state.mode == vi_mode::command && state.text[state.cursor] == '\n' && state.cursor > 0 &&
        state.text[state.cursor - 1] != '\n')
        --state.cursor;
}

} // namespace

bool vi_is_repeatable_key(std::int32_t key) {
    // The lower bound matters because strchr would find the string's closing zero for key 0.
    return key > 0 && key < 0x7f && std::strchr(REPEATABLE_KEYS, key) != nullptr;
}

void vi_end_command_recording(vi_state& state) {
    state.recording = false;
    state.current_register = VI_DEFAULT_REGISTER;
}

// Insert and replace mode are left first, so typed text is kept and committed. Then everything
// half entered is dropped: count, recording, replay and chosen register.
void vi_reset_after_interrupt(vi_state& state) {
    if (state.mode != vi_mode::command)
        leave_insert_mode(state);
    vi_undo_queue_commit(state);
    state.count = 0;
    state.recording = false;
    state.replaying = false;
    state.replay.clear();
    state.current_register = VI_DEFAULT_REGISTER;
}

// Handles one key according to the mode. Commands that need more keys read them themselves before
// this returns, and finish_command repairs the buffer and cursor whichever branch ran.
void vi_command(vi_state& state, std::int32_t key) {
    vi_show_status(state);
    const bool movement = key == EDIT_KEY_UP || key == EDIT_KEY_DOWN || key == EDIT_KEY_LEFT ||
                          key == EDIT_KEY_RIGHT || key == EDIT_KEY_HOME || key == EDIT_KEY_END ||
                          key == EDIT_KEY_DELETE || key == EDIT_KEY_PAGE_UP ||
                          key == EDIT_KEY_PAGE_DOWN;
    if (state.mode != vi_mode::command && movement) {
        // These keys work while inserting without leaving the mode. The commit separates text
        // typed before the move from text typed after it, so each is undone on its own.
        vi_undo_queue_commit(state);
        command_mode_key(state, key);
    } else if (state.mode == vi_mode::replace) {
        // The Insert key switches between replace and insert mode. Other special keys have
        // negative values and are ignored, apart from the interrupt.
        if (key == EDIT_KEY_INSERT)
            enter_insert(state, vi_mode::insert);
        else if (key >= 0 || key == VI_KEY_INTERRUPT)
            replace_mode_key(state, key);
    } else if (state.mode == vi_mode::insert) {
        if (key == EDIT_KEY_INSERT)
            enter_insert(state, vi_mode::replace);
        else if (key >= 0 || key == VI_KEY_INTERRUPT)
            insert_char(state, key, vi_undo::queued);
    } else if (key != VI_KEY_INTERRUPT) {
        command_mode_key(state, key);
        // Done for keys given in command mode alone, so typed text does not move the context
        // marks.
        update_context(state, key);
    }
    finish_command(state);
}
