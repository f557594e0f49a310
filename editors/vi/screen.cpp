// vi's terminal: only ANSI sequences, only changed segments of changed rows.

#include "editors/vi/screen.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "editors/vi/buffer.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/terminal/terminal.h"

namespace {

// Gathers terminal output in state.output, draws the text rows and status line, and turns input
// bytes into keys. vi_put only queues bytes; vi_read_key flushes them before it waits, so a screen
// update goes out as one block. vi_refresh first settles the scroll position through
// vi_sync_cursor, then renders row after row and compares each with state.screen, which must
// therefore mirror what the terminal shows. After a size change vi_new_screen has to run before
// rows are drawn, because it resizes that image. Status messages wait in state.status until
// vi_show_status draws them.
constexpr const char CLEAR_TO_END[] = "\033[K";
constexpr const char CLEAR_SCREEN[] = "\033[H\033[J";
constexpr const char INVERSE_ON[] = "\033[7m";
constexpr const char INVERSE_OFF[] = "\033[m";
// Moves the cursor far beyond the corner, where the terminal stops it at its last row and column,
// then asks for the cursor position. The reported position is the screen size.
constexpr const char SIZE_PROBE[] = "\033[999;999H\033[6n";
constexpr const char FLASH_ON[] = "\033[?5h";
constexpr const char FLASH_OFF[] = "\033[?5l";
constexpr int SIZE_PROBE_MS = 100;
constexpr int FLASH_MS = 100;
// How long the bytes of a key's escape sequence may lag behind its ESC.
constexpr int ESCAPE_FOLLOW_MS = 50;
constexpr std::size_t STATUS_MAX = 199;
constexpr std::size_t NOT_IMPLEMENTED_MAX = 118;
// Doubles as the pending flag and as a byte count: one more than the escape bytes around a bold
// message. With 4 bytes to switch inverse on and 3 to switch it off it is 8, and vi_show_status
// subtracts 8 - 1 = 7 to get the visible length. A plain message uses 1, which subtracts 0.
constexpr int BOLD_STATUS_FLAG = 1 + sizeof INVERSE_ON - 1 + sizeof INVERSE_OFF - 1;

// Set in the handlers and cleared in act_on_signals. The type sig_atomic_t makes each store
// indivisible, and volatile makes the key loop reread the flags.
volatile sig_atomic_t resize_pending = 0;
volatile sig_atomic_t suspend_pending = 0;
volatile sig_atomic_t interrupt_pending = 0;

void note_resize(int) {
    resize_pending = 1;
}
void note_suspend(int) {
    suspend_pending = 1;
}
void note_interrupt(int) {
    interrupt_pending = 1;
}

void install(int signal_number, void (*handler)(int)) {
    // The zeroed flags leave SA_RESTART out, so a signal interrupts a blocking call instead of
    // having it resumed unseen.
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

// The bottom row belongs to the status line, so 24 rows leave 23 for text. The result is at least
// 1, even for a screen of one row.
unsigned text_rows(const vi_state& state) {
    return state.rows > 1 ? state.rows - 1 : 1;
}

// The columns byte c takes at column.
std::size_t char_width(const vi_state& state, unsigned char c, std::size_t column) {
    // A tab reaches to the next multiple of tabstop: with tabstop 8 at column 10 it takes 8 - 2 =
    // 6 columns. tabstop must not be zero.
    if (c == '\t')
        return state.tabstop - column % state.tabstop;
    // Control characters show as a caret and a letter. Bytes from 0x80 up take one column,
    // matching the single dot render_line draws; the two functions must agree or the cursor drifts
    // from the text.
    if (c < ' ' || c == 0x7f)
        return 2;
    return 1;
}

// Renders the line at start into row (columns wide, from the horizontal
// offset); returns the start of the next line, or the buffer's size.
std::size_t render_line(const vi_state& state, std::size_t start, std::string& row) {
    row.assign(state.columns, ' ');
    const std::size_t size = state.text.size();
    const std::size_t last_column = state.offset + state.columns;
    std::size_t column = 0;
    std::size_t p = start;
    // Counts every column but stores only those inside the window, so text left of the offset
    // still moves later tabs to their right places.
    const auto put = [&](char c) {
        if (column >= state.offset && column < last_column)
            row[column - state.offset] = c;
        ++column;
    };
    // Stops at the right edge, so a very long line costs no more rendering than its visible part;
    // the search for the newline below skips the rest.
    for (; p < size && state.text[p] != '\n' && column < last_column; ++p) {
        const auto c = static_cast<unsigned char>(state.text[p]);
        if (c == '\t') {
            // The width is taken once, before put moves column; recomputing it in the loop would
            // shrink it at each step.
            for (std::size_t n = char_width(state, c, column); n > 0; --n)
                put(' ');
        } else if (c >= 0x80) {
            put('.');
        } else if (c < ' ' || c == 0x7f) {
            put('^');
            // Adding '@' maps a control code to its letter: 1 becomes 'A', shown as ^A. DEL has no
            // such letter and shows as ^?.
            put(c == 0x7f ? '?' : static_cast<char>(c + '@'));
        } else {
            put(static_cast<char>(c));
        }
    }
    const std::size_t newline = state.text.find('\n', p);
    return newline == std::string::npos ? size : newline + 1;
}

// Narrows the row to the span between its first and last differing columns. If the image holds
// "abcd" and the line is "abXd", first is 2 and last is 3, so one character is sent. A full draw,
// or a changed horizontal offset, sends the entire row.
void draw_segment(vi_state& state, unsigned row, const std::string& line, bool full) {
    char* image = state.screen.data() + static_cast<std::size_t>(row) * state.columns;
    std::size_t first = 0;
    std::size_t last = state.columns;
    if (!full && state.offset == state.previous_offset) {
        while (first < last && image[first] == line[first])
            ++first;
        if (first == last)
            return;
        while (last > first && image[last - 1] == line[last - 1])
            --last;
    }
    // The image is updated along with the output, on full draws too; otherwise the next comparison
    // would be made against stale text.
    std::copy(line.begin() + first, line.begin() + last, image + first);
    vi_place_cursor(state, row, static_cast<unsigned>(first));
    vi_put(state, std::string_view(line).substr(first, last - first));
}

std::string file_information(vi_state& state) {
    // Counting newlines walks the whole buffer, so the total is kept until change_tick moves. The
    // tick starts at UINT64_MAX, which forces a count on the first call.
    if (state.line_total_tick != state.change_tick) {
        state.line_total = vi_count_newlines(state.text);
        state.line_total_tick = state.change_tick;
    }
    const std::size_t line = vi_line_number(state, state.cursor);
    const std::size_t total = state.line_total;
    const std::size_t percent = total < 1 ? 100 : line * 100 / total;
    char text[STATUS_MAX + 1];
    std::snprintf(text, sizeof text, "%c %s%s%s %zu/%zu %zu%%", "-IR"[static_cast<int>(state.mode)],
                  state.file_name ? state.file_name->c_str() : "No file",
                  state.read_only ? " [Readonly]" : "", vi_is_modified(state) ? " [Modified]" : "",
                  total < 1 ? 0 : line, total, percent);
    std::string result(text);
    // Cut to the screen width, so this line never wraps and never needs the prompt to hit return.
    result.resize(
        std::min<std::size_t>(result.size(), std::min<std::size_t>(state.columns, STATUS_MAX)));
    return result;
}

void set_status(vi_state& state, int flag, const char* format, va_list args) {
    va_list copy;
    // The first pass, which only measures, uses up the copy; args must stay untouched for the pass
    // that writes.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    state.status.assign(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // The size passed has room for the terminator, which lands on the string's own closing null.
    std::vsnprintf(state.status.data(), state.status.size() + 1, format, args);
    state.status_pending = flag;
}

void suspend(vi_state& state) {
    vi_clear_bottom_line(state);
    // The shell must find the terminal in its saved modes, so they are restored before the process
    // stops.
    vi_cooked_mode(state);
    // The default action is needed for the signal to stop the process, as note_suspend would
    // merely set the flag again. Execution goes on after raise once the process is continued, and
    // the handler is put back then.
    install(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    install(SIGTSTP, note_suspend);
    // Saves the terminal settings afresh, since cooked mode cleared state.raw, and so picks up
    // changes made while vi was stopped.
    vi_raw_mode(state);
    vi_force_status(state);
    vi_redraw(state, true);
}

// Acts on the signals noted since the last call; true after an interrupt.
bool act_on_signals(vi_state& state) {
    if (resize_pending) {
        // Cleared before the work, so that another resize arriving during it is noted and handled
        // next time.
        resize_pending = 0;
        const int saved = errno;
        vi_query_screen_size(state);
        vi_new_screen(state);
        vi_redraw(state, true);
        errno = saved;
    }
    if (suspend_pending) {
        suspend_pending = 0;
        suspend(state);
    }
    if (interrupt_pending) {
        interrupt_pending = 0;
        return true;
    }
    return false;
}

// Whether the bytes after an ESC may begin a key's escape sequence.
bool may_begin_sequence(const std::uint8_t* bytes, int count) {
    if (bytes[0] == '[')
        return true;
    // 'O' is also a vi command, so ESC followed by O counts as a sequence only if nothing follows
    // yet or the next letter is one that arrow, Home or End keys send. ESC O A goes to the
    // decoder; ESC O x is split into three keys.
    return bytes[0] == 'O' && (count < 2 || std::strchr("ABCDHF", bytes[1]) != nullptr);
}

void drop_pending_front(pending_key_bytes& pending) {
    std::memmove(pending.bytes.data(), pending.bytes.data() + 1, pending.count - 1u);
    --pending.count;
}

// The next key. What follows an ESC within the decoder's 50 ms is, for an
// editor, mostly keys typed quickly after it (ESC then ":wq"), which the
// decoder would take for one unknown sequence and drop. So an ESC is split
// off here unless a likely sequence follows it, and the bytes after it stay
// pending as keys of their own; everything else goes to the decoder.
std::int64_t next_key_code(vi_state& state) {
    pending_key_bytes& pending = state.pending;
    if (pending.count == 0 || pending.bytes[0] != KEY_ESCAPE)
        return read_key_code(STDIN_FILENO, pending, KEY_NO_WAIT);
    // Only a lone ESC waits for more. If nothing comes within the 50 ms, it is returned as a key
    // of its own.
    if (pending.count == 1) {
        pollfd wait{STDIN_FILENO, POLLIN, 0};
        if (poll(&wait, 1, ESCAPE_FOLLOW_MS) > 0) {
            // Reads behind the ESC, which stays at index 0, so the buffer has one byte less to
            // offer.
            const ssize_t got =
                read_retry(STDIN_FILENO, pending.bytes.data() + 1, KEY_PENDING_MAX - 1u);
            if (got > 0)
                pending.count = static_cast<std::uint8_t>(1 + got);
        }
    }
    if (pending.count > 1 && may_begin_sequence(pending.bytes.data() + 1, pending.count - 1))
        return read_key_code(STDIN_FILENO, pending, KEY_NO_WAIT);
    // For ESC followed by ":wq" this leaves ':', 'w' and 'q' pending and shifts them to the front
    // for the next calls.
    drop_pending_front(pending);
    return KEY_ESCAPE;
}

bool is_erase_key(const vi_state& state, std::int32_t key) {
    // Backspace and DEL both erase, whatever the terminal is set to. The user's own erase
    // character comes from the saved settings; zero there means that none is set.
    return key == '\b' || key == 0x7f ||
           (state.saved_termios.c_cc[VERASE] != 0 &&
            key == static_cast<unsigned char>(state.saved_termios.c_cc[VERASE]));
}

} // namespace

// ---- Terminal modes and size. ---------------------------------------------

void vi_raw_mode(vi_state& state) {
    // A second call while raw would save the raw settings over the user's and lose them.
    if (state.raw)
        return;
    if (enter_raw_mode(STDIN_FILENO, state.saved_termios,
                       RAW_NO_OUTPUT_NEWLINE | RAW_NO_FLOW_CONTROL) == 0)
        state.raw = true;
}

void vi_cooked_mode(vi_state& state) {
    // Queued output goes out while the raw settings are still in force, and it is flushed even if
    // raw mode was never entered.
    vi_flush(state);
    if (!state.raw)
        return;
    tcsetattr(STDIN_FILENO, TCSANOW, &state.saved_termios);
    state.raw = false;
}

void vi_query_screen_size(vi_state& state) {
    unsigned width = 0;
    unsigned height = 0;
    const bool failed = query_terminal_size(STDIN_FILENO, &width, &height) != 0;
    // Remembered so that vi_refresh does not send the probe, with its wait for an answer, on every
    // refresh.
    state.size_unknown = failed;
    if (!failed) {
        state.rows = std::min(height, VI_MAX_SCREEN_SIZE);
        state.columns = std::min(width, VI_MAX_SCREEN_SIZE);
        return;
    }
    vi_put(state, SIZE_PROBE);
    vi_flush(state);
    // Keys typed ahead of the answer (or piped in) go through the same split
    // of ESC from what follows it as the editor's own reads, so that none is
    // taken into an unknown sequence and dropped.
    for (;;) {
        if (state.pending.count == 0) {
            pollfd wait{STDIN_FILENO, POLLIN, 0};
            std::uint8_t byte;
            // The 100 ms limit applies to each wait for a byte. When it runs out, rows and columns
            // keep the values they had.
            if (poll(&wait, 1, SIZE_PROBE_MS) <= 0 || read_retry(STDIN_FILENO, &byte, 1) != 1)
                break;
            state.pending.bytes[0] = byte;
            state.pending.count = 1;
        }
        const std::int64_t code = next_key_code(state);
        if (code == EDIT_KEY_NONE)
            break;
        if (key_code_low(code) == EDIT_KEY_CURSOR_REPORT) {
            // An answer of row 50 and column 132 gives a 50 by 132 screen. The lower bound of 2
            // keeps a text row beside the status line.
            state.rows = std::clamp(cursor_report_row(code), 2u, VI_MAX_SCREEN_SIZE);
            state.columns = std::clamp(cursor_report_column(code), 2u, VI_MAX_SCREEN_SIZE);
            break;
        }
        // A key typed before the answer is kept for the editor.
        state.pushed_keys.push_back(static_cast<std::int32_t>(code));
    }
}

void vi_new_screen(vi_state& state) {
    // Rows and columns of at least 2 are what the rest relies on when it subtracts 1 from them or
    // indexes the first column.
    state.rows = std::max(state.rows, 2u);
    state.columns = std::max(state.columns, 2u);
    state.screen.assign(static_cast<std::size_t>(text_rows(state)) * state.columns, ' ');
    for (unsigned row = 1; row + 1 < state.rows; ++row)
        state.screen[static_cast<std::size_t>(row) * state.columns] = '~';
}

// ---- Output. --------------------------------------------------------------

void vi_put(vi_state& state, std::string_view text) {
    state.output.append(text);
}

void vi_flush(vi_state& state) {
    if (state.output.empty())
        return;
    // The buffer is cleared whatever the outcome of the write, so output is not sent a second
    // time.
    write_all(STDOUT_FILENO, state.output.data(), state.output.size());
    state.output.clear();
}

void vi_place_cursor(vi_state& state, unsigned row, unsigned column) {
    // Limits the position to the screen and then adds 1, because the terminal counts from 1: row
    // 0, column 0 is sent as 1;1.
    row = std::min(row, state.rows - 1);
    column = std::min(column, state.columns - 1);
    char text[32];
    std::snprintf(text, sizeof text, "\033[%u;%uH", row + 1, column + 1);
    vi_put(state, text);
}

void vi_clear_bottom_line(vi_state& state) {
    vi_place_cursor(state, state.rows - 1, 0);
    vi_put(state, CLEAR_TO_END);
}

// ---- The screen. ----------------------------------------------------------

std::size_t vi_column_of(const vi_state& state, std::size_t p) {
    std::size_t column = 0;
    for (std::size_t q = vi_line_start(state, p); q < p && q < state.text.size(); ++q)
        column += char_width(state, static_cast<unsigned char>(state.text[q]), column);
    return column;
}

std::size_t vi_position_at_column(const vi_state& state, std::size_t line, std::size_t column) {
    std::size_t p = vi_line_start(state, line);
    std::size_t at = 0;
    while (p < state.text.size() && state.text[p] != '\n') {
        // Adds widths until they pass the wanted column, so every column of a wide character leads
        // to that character. In "a", tab, "b" with tabstop 8, column 5 stops on the tab, as 1 + 7
        // = 8 exceeds 5. A line that is too short yields its newline or the end of the buffer.
        at += char_width(state, static_cast<unsigned char>(state.text[p]), at);
        if (at > column)
            break;
        ++p;
    }
    return p;
}

void vi_scroll(vi_state& state, unsigned n, int direction) {
    for (; n > 0; --n) {
        const std::size_t next =
            direction > 0 ? vi_next_line(state, state.top) : vi_prev_line(state, state.top);
        // An unchanged position means that the buffer's first or last line is reached, so a large
        // n cannot loop on.
        if (next == state.top)
            break;
        state.top = next;
    }
}

// Moves top and offset just enough to bring the cursor into view, then derives its screen position
// from them. Must run after edits or cursor moves and before rows are drawn.
void vi_sync_cursor(vi_state& state) {
    const std::size_t line = vi_line_start(state, state.cursor);
    const unsigned half = text_rows(state) / 2;
    state.top = vi_line_start(state, state.top);
    if (line < state.top) {
        // A near target becomes the top row; one more than half a screen away is placed about
        // mid-screen instead. With 23 text rows half is 11, so moving up 12 lines or more
        // recentres.
        const std::size_t distance = vi_count_lines(state, line, state.top) - 1;
        state.top = line;
        if (distance > half)
            vi_scroll(state, half, -1);
    } else {
        std::size_t last_shown = state.top;
        for (unsigned row = 1; row < text_rows(state); ++row)
            last_shown = vi_next_line(state, last_shown);
        if (line > last_shown) {
            const std::size_t distance = vi_count_lines(state, last_shown, line) - 1;
            // Below the screen, up to half a screen is scrolled line by line, which puts the
            // cursor line on the last row. Farther jumps recentre.
            if (distance <= half) {
                vi_scroll(state, static_cast<unsigned>(distance), 1);
            } else {
                state.top = line;
                vi_scroll(state, half, -1);
            }
        }
    }
    state.cursor_row = static_cast<unsigned>(vi_count_lines(state, state.top, line) - 1);
    std::size_t column = vi_column_of(state, state.cursor);
    const bool on_tab = state.cursor < state.text.size() && state.text[state.cursor] == '\t';
    if (on_tab && state.mode == vi_mode::command)
        column += char_width(state, '\t', column) - 1;
    if (on_tab && state.cursor == line)
        state.offset = 0;
    if (column < state.offset)
        state.offset = column;
    else if (column >= state.offset + state.columns)
        state.offset = column - state.columns + 1;
    state.cursor_column = static_cast<unsigned>(column - state.offset);
}

void vi_refresh(vi_state& state, bool full) {
    if (!state.size_unknown) {
        const unsigned rows = state.rows;
        const unsigned columns = state.columns;
        vi_query_screen_size(state);
        if (rows != state.rows || columns != state.columns) {
            vi_new_screen(state);
            // The new image does not match what the terminal shows, so no row may be skipped.
            full = true;
        }
    }
    vi_sync_cursor(state);
    std::string line;
    std::size_t p = state.top;
    for (unsigned row = 0; row < text_rows(state); ++row) {
        if (p >= state.text.size()) {
            line.assign(state.columns, ' ');
            line[0] = '~';
        } else {
            p = render_line(state, p, line);
        }
        draw_segment(state, row, line, full);
    }
    vi_place_cursor(state, state.cursor_row, state.cursor_column);
    // Stored only after the last row, since draw_segment compares the two offsets for each row.
    state.previous_offset = state.offset;
}

void vi_redraw(vi_state& state, bool full) {
    vi_put(state, CLEAR_SCREEN);
    // The terminal was just cleared, so the image becomes blank too. Even with full false, the
    // refresh then sends everything that is not a space.
    state.screen.assign(state.screen.size(), ' ');
    vi_force_status(state);
    vi_refresh(state, full);
    vi_show_status(state);
}

// ---- The status line. -----------------------------------------------------

void vi_status(vi_state& state, const char* format, ...) {
    va_list args;
    va_start(args, format);
    set_status(state, 1, format, args);
    va_end(args);
}

void vi_status_bold(vi_state& state, const char* format, ...) {
    va_list args;
    va_start(args, format);
    set_status(state, 1, format, args);
    va_end(args);
    state.status = INVERSE_ON + state.status + INVERSE_OFF;
    // Replaces the flag of 1 that set_status left, now that the escape bytes are part of the text.
    state.status_pending = BOLD_STATUS_FLAG;
}

void vi_force_status(vi_state& state) {
    state.status_sum = ~0u;
}

void vi_show_status(vi_state& state) {
    const bool message = state.status_pending != 0;
    const std::string text = message ? state.status : file_information(state);
    // The byte sum stands in for the file information last drawn; an equal sum skips the drawing.
    // That text has at most 199 bytes, so its sum cannot reach ~0u, the value that forces a draw.
    unsigned sum = 0;
    for (const char c : text)
        sum += static_cast<unsigned char>(c);
    if (!message && sum == state.status_sum)
        return;
    vi_clear_bottom_line(state);
    vi_put(state, text);
    state.status_sum = message ? ~0u : sum;
    const std::size_t visible = text.size() - (message ? state.status_pending - 1 : 0);
    // Must be cleared before vi_wait_return, whose redraw calls this function again; the message
    // would otherwise be shown and waited on without end.
    state.status_pending = 0;
    if (message && visible > state.columns - 1)
        vi_wait_return(state);
    vi_place_cursor(state, state.cursor_row, state.cursor_column);
}

void vi_not_implemented(vi_state& state, std::string_view key) {
    std::string shown;
    for (const char byte : key) {
        const auto c = static_cast<unsigned char>(byte);
        // Tested before each byte, so the piece for one byte is never cut in half, though the text
        // may end slightly above the limit.
        if (shown.size() >= NOT_IMPLEMENTED_MAX)
            break;
        if (c >= 0x80) {
            shown += INVERSE_OFF;
            shown += '.';
        } else if (c < ' ' || c == 0x7f) {
            shown += '^';
            shown += c == 0x7f ? '?' : static_cast<char>(c + '@');
            if (c == '\n')
                shown += '$';
        } else {
            shown += static_cast<char>(c);
        }
    }
    vi_status_bold(state, "'%s' is not implemented", shown.c_str());
}

void vi_wait_return(vi_state& state) {
    vi_put(state, INVERSE_ON);
    vi_put(state, "[Hit return to continue]");
    vi_put(state, INVERSE_OFF);
    for (;;) {
        // Reads past vi_get_key, so the key that dismisses the message is neither taken from a
        // replay nor recorded.
        const std::int32_t key = vi_read_key(state);
        if (key == '\r' || key == '\n' || key == VI_KEY_INTERRUPT)
            break;
    }
    vi_redraw(state, true);
}

void vi_indicate_error(vi_state& state) {
    if (!(state.options & VI_FLASH)) {
        vi_put(state, "\a");
        vi_flush(state);
        return;
    }
    vi_put(state, FLASH_ON);
    vi_flush(state);
    // Serves as the pause: 10 hundredths make a wait of 100 ms, which a keypress ends early
    // without being consumed.
    vi_key_waiting(state, FLASH_MS / 10);
    vi_put(state, FLASH_OFF);
    vi_flush(state);
}

// ---- Keys. ----------------------------------------------------------------

void vi_install_signal_handlers() {
    install(SIGWINCH, note_resize);
    install(SIGTSTP, note_suspend);
    install(SIGINT, note_interrupt);
}

std::int32_t vi_read_key(vi_state& state) {
    for (;;) {
        if (!state.pushed_keys.empty()) {
            const std::int32_t key = state.pushed_keys.front();
            state.pushed_keys.pop_front();
            return key;
        }
        if (act_on_signals(state)) {
            state.interrupted = true;
            return VI_KEY_INTERRUPT;
        }
        vi_flush(state);
        if (state.pending.count == 0) {
            // The noted signals stay blocked from the test of their flags
            // until the wait begins, so that one arriving in between ends
            // the wait instead of waiting for the next key.
            sigset_t noted, previous;
            sigemptyset(&noted);
            for (int number : {SIGWINCH, SIGTSTP, SIGINT})
                sigaddset(&noted, number);
            sigprocmask(SIG_BLOCK, &noted, &previous);
            const bool signalled = resize_pending || suspend_pending || interrupt_pending;
            pollfd wait{STDIN_FILENO, POLLIN, 0};
            const int ready = signalled ? 0 : ppoll(&wait, 1, nullptr, &previous);
            // Saved at once, because restoring the signal mask may change errno.
            const int error = errno;
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            if (signalled)
                continue;
            if (ready < 0) {
                // A signal ended the wait; the next round acts on its flag.
                if (error == EINTR || error == EAGAIN)
                    continue;
                vi_cooked_mode(state);
                fatal_error("can't read user input");
            }
            std::uint8_t byte;
            if (read_retry(STDIN_FILENO, &byte, 1) == 1) {
                state.pending.bytes[0] = byte;
                state.pending.count = 1;
            }
        }
        const std::int64_t code = next_key_code(state);
        if (code == EDIT_KEY_NONE) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            vi_cooked_mode(state);
            fatal_error("can't read user input");
        }
        const std::int32_t key = key_code_low(code);
        // A size answer that comes too late is not a key, and the two Ctrl-arrow keys are ignored
        // here.
        if (key == EDIT_KEY_CURSOR_REPORT || key == EDIT_KEY_CTRL_LEFT ||
            key == EDIT_KEY_CTRL_RIGHT)
            continue;
        return key;
    }
}

std::int32_t vi_get_key(vi_state& state) {
    if (state.replaying) {
        const auto key = static_cast<unsigned char>(state.replay[state.replay_position++]);
        // Ends with its last key, so the screen is refreshed after it.
        if (state.replay_position >= state.replay.size()) {
            state.replaying = false;
            state.replay.clear();
        }
        return key;
    }
    const std::int32_t key = vi_read_key(state);
    if (state.recording) {
        // A negative code, such as VI_KEY_INTERRUPT, does not fit in a byte, and a record of 127
        // bytes is full. Either drops the whole record, so that "." never replays half a command.
        if (key < 0 || state.record.size() >= VI_RECORD_MAX) {
            state.recording = false;
            state.record.clear();
        } else {
            state.record += static_cast<char>(key);
        }
    }
    return key;
}

bool vi_key_waiting(vi_state& state, int hundredths) {
    // Keys already read count as waiting; poll sees only what is still in the terminal.
    if (state.replaying || !state.pushed_keys.empty() || state.pending.count != 0)
        return true;
    if (hundredths != 0)
        vi_flush(state);
    pollfd wait{STDIN_FILENO, POLLIN, 0};
    return poll(&wait, 1, hundredths * 10) > 0;
}

std::string vi_read_command_line(vi_state& state, const char* prompt) {
    vi_clear_bottom_line(state);
    vi_put(state, prompt);
    std::string line(prompt);
    // Holds the columns each typed character takes, so that erasing ^A removes two. The prompt has
    // no entry: with a one-byte prompt, erasing it empties line and leaves the loop before widths
    // is read.
    std::vector<unsigned char> widths;
    for (;;) {
        const std::int32_t key = vi_get_key(state);
        if (key == '\r' || key == '\n' || key == KEY_ESCAPE)
            break;
        if (key == VI_KEY_INTERRUPT) {
            line.clear();
            break;
        }
        if (is_erase_key(state, key)) {
            line.pop_back();
            if (line.empty())
                break;
            const unsigned width = widths.back();
            widths.pop_back();
            for (unsigned i = 0; i < width; ++i)
                vi_put(state, "\b \b");
            continue;
        }
        // Special keys have codes outside a byte and are ignored rather than cut down to some
        // character.
        if (key < 1 || key > 255)
            continue;
        line += static_cast<char>(key);
        const auto c = static_cast<unsigned char>(key);
        if (c < ' ' || c == 0x7f) {
            const char shown[] = {'^', c == 0x7f ? '?' : static_cast<char>(c + '@'), '\0'};
            vi_put(state, shown);
            widths.push_back(2);
        } else {
            vi_put(state, std::string_view(reinterpret_cast<const char*>(&c), 1));
            widths.push_back(1);
        }
    }
    return line;
}
