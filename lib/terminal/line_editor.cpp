// The interactive line editor.

#include "lib/terminal/line_editor.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/devices/system_query.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"
#include "lib/io/polling.h"
#include "lib/io/unique_fd.h"
#include "lib/terminal/completion.h"
#include "lib/terminal/line_editor_work.h"
#include "lib/terminal/terminal.h"
#include "lib/text/encodings.h"
#include "lib/text/strings.h"
#include "lib/text/unicode.h"
#include "lib/time/date_time.h"

namespace {

// Control keys arrive as the letter's position in the alphabet. The type is 64 bits wide to match
// read_key_code, whose cursor reports use the high half.
enum : std::int64_t {
    KEY_CTRL_A = 1,
    KEY_CTRL_B = 2,
    KEY_CTRL_E = 5,
    KEY_CTRL_F = 6,
    KEY_BACKSPACE = 8,
    KEY_TAB = 9,
    KEY_LINE_FEED = 10,
    KEY_CTRL_K = 11,
    KEY_CTRL_L = 12,
    KEY_RETURN = 13,
    KEY_CTRL_N = 14,
    KEY_CTRL_P = 16,
    KEY_CTRL_R = 18,
    KEY_CTRL_U = 21,
    KEY_CTRL_W = 23,
    KEY_DELETE_CHAR = 127,
};

constexpr std::int64_t FIRST_PRINTABLE = 32;
// Characters lie from FIRST_PRINTABLE up to here. Special keys are negative and cursor reports far
// above, so these two bounds keep both out of the line.
constexpr std::int64_t FIRST_NON_CHARACTER = 0x40000000;
constexpr std::uint32_t LAST_SHOWN_CODE_POINT = 0x2FFFF;
constexpr std::uint32_t LAST_ASCII = 0x7F;
// Must not exceed the number of backspaces in the string that move_cursor_left prints from.
constexpr unsigned MAX_BACKSPACES = 4;
constexpr int CHARACTER_BYTE_TIMEOUT_MS = 50;
// Counted in bytes, not characters.
constexpr std::size_t SEARCH_TEXT_MAX = 127;
// With a limit of 100 lines, the file is rewritten when it reaches 401.
constexpr unsigned REWRITE_FACTOR = 4;
constexpr mode_t HISTORY_FILE_MODE = 0600;

const char ERASE_TO_END[] = "\033[J";
const char HOME_AND_CLEAR[] = "\033[H\033[J";

// Counts window-size changes; the handler only records.
constinit volatile std::sig_atomic_t window_changes_received = 0;

// Drawing uses stdio, which a signal handler must not call. The editing loop compares this counter
// with the value it last saw and redraws by itself.
void note_window_change(int) {
    window_changes_received = window_changes_received + 1;
}

bool is_blank(std::uint32_t c) {
    // The range test comes before the cast: U+0120 cut to a char would be 0x20, a space.
    return c <= LAST_ASCII && is_blank_char(static_cast<char>(c));
}

bool is_punctuation(std::uint32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// The Alt and Ctrl-arrow word keys stop at punctuation, while Ctrl-W goes by blanks alone. At the
// end of "cat /usr/lib", Alt-Backspace removes "lib" and Ctrl-W removes "/usr/lib".
bool is_word_break(std::uint32_t c) {
    return c == ' ' || is_punctuation(c);
}

unsigned utf8_length_of(std::uint32_t code_point) {
    char bytes[UTF8_MAX_BYTES];
    return static_cast<unsigned>(utf8_encode_code_point(bytes, code_point));
}

// Exactly one column is printed for any code point; the cursor arithmetic below depends on it.
// Wide, zero-width and control characters therefore appear as "?", while the line keeps the real
// code point.
void write_shown_code_point(std::uint32_t code_point) {
    if (code_point > LAST_SHOWN_CODE_POINT || char_display_width(code_point) != 1) {
        std::putchar('?');
        return;
    }
    char bytes[UTF8_MAX_BYTES];
    std::fwrite(bytes, 1, utf8_encode_code_point(bytes, code_point), stdout);
}

// Writes the last prompt line (or the whole prompt) and puts the screen
// position at its end.
void write_prompt(line_editor_work_state& work, bool full_prompt) {
    std::fputs(full_prompt ? work.full_prompt.c_str() : work.last_prompt_line.c_str(), stdout);
    work.cursor = 0;
    // A prompt 85 columns wide on an 80-column screen ends in row 1, column 5. Rows are counted
    // from the start of the prompt's last line.
    work.screen_row = work.prompt_width / work.columns;
    work.screen_column = work.prompt_width % work.columns;
}

// Removes count code points at the cursor and rewrites the rest of the line.
void delete_at_cursor(line_editor_work_state& work, unsigned count) {
    count = std::min(count, work.length - work.cursor);
    if (count == 0)
        return;
    std::uint32_t* at = work.line.data() + work.cursor;
    // One more element than the text is moved, so the terminating 0 comes along.
    std::copy(at + count, work.line.data() + work.length + 1, at);
    work.length -= count;
    const unsigned kept = work.cursor;
    // Going to the end prints the shifted tail over the old one; the erase then removes what was
    // left of the longer line, and the cursor returns to where it was.
    move_cursor_to_end(work);
    std::fputs(ERASE_TO_END, stdout);
    move_cursor_left(work, work.cursor - kept);
}

void delete_before_cursor(line_editor_work_state& work) {
    // At the start of the line the move would do nothing, and the character after the cursor would
    // be deleted instead.
    if (work.cursor == 0)
        return;
    move_cursor_left(work, 1);
    delete_at_cursor(work, 1);
}

void insert_code_point(line_editor_work_state& work, std::uint32_t code_point) {
    // Leaves room for the newline and NUL that finish_read adds: a 10-byte buffer takes at most 8
    // characters and at most 8 UTF-8 bytes. A character that does not fit is ignored.
    if (work.length + 1 >= work.capacity - 1 ||
        line_utf8_bytes(work) + utf8_length_of(code_point) > work.byte_capacity)
        return;
    std::uint32_t* at = work.line.data() + work.cursor;
    // The tail moves right within the same array, so it is copied from its end. The terminating 0
    // moves too, for which the line has one spare element.
    std::copy_backward(at, work.line.data() + work.length + 1, work.line.data() + work.length + 2);
    *at = code_point;
    ++work.length;
    const unsigned after = work.cursor + 1;
    move_cursor_to_end(work);
    move_cursor_left(work, work.cursor - after);
}

// Skips the breaks at the cursor, then the word, and stops just after it. Moving right means
// printing the characters again.
void move_word_right(line_editor_work_state& work) {
    while (work.cursor < work.length && is_word_break(work.line[work.cursor]))
        put_code_point(work);
    while (work.cursor < work.length && !is_word_break(work.line[work.cursor]))
        put_code_point(work);
}

void move_word_left(line_editor_work_state& work) {
    if (work.cursor == 0)
        return;
    // From the end of "ls my-file", cursor 10, the scan starts at "e", stops at index 6 because
    // "-" comes before it, and the cursor moves 4 to the left. Breaks directly before the cursor
    // are skipped first.
    unsigned at = work.cursor - 1;
    while (at > 0 && is_word_break(work.line[at]))
        --at;
    while (at > 0 && !is_word_break(work.line[at - 1]))
        --at;
    move_cursor_left(work, work.cursor - at);
}

void delete_word_before(line_editor_work_state& work) {
    unsigned start = work.cursor;
    while (start > 0 && is_blank(work.line[start - 1]))
        --start;
    while (start > 0 && !is_blank(work.line[start - 1]))
        --start;
    // Deletion works at the cursor, so the cursor goes to the start of the word before the
    // characters are removed.
    const unsigned count = work.cursor - start;
    move_cursor_left(work, count);
    delete_at_cursor(work, count);
}

void delete_to_start(line_editor_work_state& work) {
    // Saved first, because moving left changes work.cursor.
    const unsigned count = work.cursor;
    move_cursor_left(work, count);
    delete_at_cursor(work, count);
}

void delete_to_end(line_editor_work_state& work) {
    // Nothing remains after the cursor, so erasing the screen from there is enough and no tail
    // needs printing.
    work.length = work.cursor;
    work.line[work.length] = 0;
    std::fputs(ERASE_TO_END, stdout);
}

void delete_previous_word(line_editor_work_state& work) {
    const unsigned old_cursor = work.cursor;
    move_word_left(work);
    delete_at_cursor(work, old_cursor - work.cursor);
}

void delete_next_word(line_editor_work_state& work) {
    const unsigned old_cursor = work.cursor;
    // The move right serves to measure the word; the cursor goes back by the same distance before
    // the deletion.
    move_word_right(work);
    const unsigned count = work.cursor - old_cursor;
    move_cursor_left(work, count);
    delete_at_cursor(work, count);
}

void redraw_after_resize(line_editor_work_state& work) {
    work.columns = terminal_width_of(STDIN_FILENO);
    // A narrower window may have wrapped the text again and pushed the cursor down. With a prompt
    // of 10 and the cursor at 80, a change from 100 to 40 columns makes row 0 into 90 / 40 = 2.
    // The larger row is taken so that drawing starts at the prompt.
    const unsigned rows_up =
        std::max(work.screen_row, (work.cursor + work.prompt_width) / work.columns);
    redraw_edit_line(work, rows_up, work.length - work.cursor, false);
}

void redraw_if_resized(line_editor_work_state& work, std::sig_atomic_t& seen) {
    if (seen == window_changes_received)
        return;
    // Several changes since the last look are answered by one redraw.
    seen = window_changes_received;
    redraw_after_resize(work);
}

std::int64_t now_ms() {
    return static_cast<std::int64_t>(monotonic_milliseconds());
}

// Waits for the first byte of a key, redrawing the line when the window
// changes meanwhile. false after a time-out (errno EAGAIN) or a failure.
bool wait_for_key(line_editor_work_state& work, std::sig_atomic_t& seen, int timeout_ms) {
    // A fixed end time keeps window changes from stretching the wait. A negative timeout_ms never
    // uses it and waits without limit.
    const std::int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int remaining = -1;
        if (timeout_ms >= 0)
            remaining = static_cast<int>(std::max<std::int64_t>(0, deadline - now_ms()));
        pollfd wait{STDIN_FILENO, POLLIN, 0};
        // poll is called directly because its EINTR is wanted here: it is the chance to redraw
        // while no key arrives.
        const int ready = poll(&wait, 1, remaining);
        if (ready > 0)
            return true;
        if (ready == 0) {
            errno = EAGAIN;
            return false;
        }
        // Any other failure is passed on as ready, so that the read which follows meets the error
        // and reports it.
        if (errno != EINTR && errno != ENOMEM)
            return true;
        redraw_if_resized(work, seen);
        std::fflush(stdout);
    }
}

// The next byte of a character: a pending one, or one that arrives within
// 50 ms.
bool next_character_byte(line_editor_work_state& work, std::uint8_t& byte) {
    // Bytes already read come first, or the characters would get out of order.
    if (work.pending.count > 0) {
        byte = work.pending.bytes[0];
        std::copy(work.pending.bytes.begin() + 1, work.pending.bytes.begin() + work.pending.count,
                  work.pending.bytes.begin());
        --work.pending.count;
        return true;
    }
    pollfd wait{STDIN_FILENO, POLLIN, 0};
    if (poll_retry(&wait, 1, CHARACTER_BYTE_TIMEOUT_MS) <= 0)
        return false;
    return read_retry(STDIN_FILENO, &byte, 1) == 1;
}

// One key: a special code as read_key_code gives it, or a whole character
// assembled from its UTF-8 bytes ("?" for a broken one, whose later bytes
// are then read again).
std::int64_t read_wide_key(line_editor_work_state& work, std::sig_atomic_t& seen) {
    // Output is buffered, so what earlier keys drew has to be sent out before waiting.
    std::fflush(stdout);
    const int timeout = work.context->timeout_ms;
    if (work.pending.count == 0 && !wait_for_key(work, seen, timeout))
        return EDIT_KEY_NONE;
    const std::int64_t code = read_key_code(STDIN_FILENO, work.pending, KEY_NO_WAIT);
    // Only 0x80 to 0xFF can begin a multi-byte character. Lower values are ASCII or special keys,
    // higher ones cursor reports.
    if (code < 0x80 || code > 0xFF)
        return code;
    // The rest of the array is zero and it is one longer than a character, so the decoder sees a
    // terminated string after each added byte.
    char collected[UTF8_MAX_BYTES + 1] = {static_cast<char>(code)};
    int count = 1;
    for (;;) {
        std::uint32_t code_point;
        const char* end = utf8_decode_code_point(code_point, collected);
        // An invalid result that used up all the bytes means the character may still be completed.
        // For E2 82 AC this holds after one and after two bytes, and the third gives U+20AC.
        const bool incomplete = code_point == INVALID_CODE_POINT && end == collected + count;
        if (code_point != INVALID_CODE_POINT && end == collected + count)
            return code_point;
        std::uint8_t byte;
        if (!incomplete || count == UTF8_MAX_BYTES || !next_character_byte(work, byte))
            break;
        collected[count++] = static_cast<char>(byte);
    }
    // The first byte is used up by the "?", so reading moves on even in broken input.
    push_back_key_bytes(work.pending,
                        std::span(reinterpret_cast<const std::uint8_t*>(collected) + 1, count - 1));
    return '?';
}

// Prompt expansion.

void append_directory(line_editor_work_state& work, std::string& out, bool base_only,
                      std::optional<std::string>& directory) {
    // Looked up once per prompt; \w and \W then share the result.
    if (!directory) {
        directory = current_directory_alloc();
        if (!directory)
            directory = "(unknown)";
        const std::string& home = work.home_directory;
        if (!home.empty() && directory->compare(0, home.size(), home) == 0 &&
            ((*directory)[home.size()] == '/' || (*directory)[home.size()] == '\0'))
            directory->replace(0, home.size(), "~");
    }
    if (!base_only) {
        out += *directory;
        return;
    }
    out += base_name_of(directory->c_str());
}

std::string time_of_day() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

// Appends the text of a prompt escape letter.
void expand_escape(line_editor_work_state& work, char letter, std::string& out,
                   std::optional<std::string>& directory) {
    switch (letter) {
    case 'u': out += work.user_name; break;
    case 'h': {
        const std::string host = host_name_alloc();
        // Without a dot, find gives npos and substr returns the whole name.
        out += host.substr(0, host.find('.'));
        break;
    }
    case 'H': out += host_name_alloc(); break;
    case 'w': append_directory(work, out, false, directory); break;
    case 'W': append_directory(work, out, true, directory); break;
    // The four time letters all give hours and minutes on the 24-hour clock.
    case 't':
    case 'T':
    case '@':
    case 'A': out += time_of_day(); break;
    case '$': out += geteuid() == 0 ? '#' : '$'; break;
    case 'x': out += '?'; break;
    // An unknown letter stands for itself, without its backslash.
    default: out += letter; break;
    }
}

// Columns of the text's characters after its last newline, added to width.
unsigned count_columns(std::string_view piece, unsigned width) {
    for (const char c : piece) {
        if (c == '\n')
            width = 0;
        else if (!is_utf8_continuation(c))
            ++width;
    }
    return width;
}

// Text between "\[" and "\]" is copied but not counted, which is how colour sequences are kept out
// of the width. For "\[\033[1m\]$ " the width is 2. A wrong width would put the cursor in the
// wrong column on the next redraw.
void expand_prompt(line_editor_work_state& work, const char* prompt) {
    std::string out;
    std::optional<std::string> directory;
    unsigned width = 0;
    bool hidden = false;
    for (const char* at = prompt; *at;) {
        const std::size_t before = out.size();
        if (*at != '\\') {
            out += *at++;
        } else if (!*++at) {
            break;
        } else {
            const char* cursor = at;
            const unsigned char decoded = *at == 't' ? '\\' : decode_backslash_escape(cursor);
            if (cursor != at) {
                out += static_cast<char>(decoded);
                at = cursor;
            } else if (*at == '[' && !hidden) {
                hidden = true;
                ++at;
            } else if (*at == ']' && hidden) {
                hidden = false;
                ++at;
            } else {
                expand_escape(work, *at++, out, directory);
            }
        }
        // Only the text added in this round is measured, and a newline in it starts the width
        // again at 0.
        if (!hidden)
            width = count_columns(std::string_view(out).substr(before), width);
    }
    work.full_prompt = out;
    const std::size_t newline = out.rfind('\n');
    // Redraws print only this line, since the lines above it are still on the screen.
    work.last_prompt_line = newline == std::string::npos ? out : out.substr(newline + 1);
    work.prompt_width = width;
}

// History.

void store_history_line(line_editor_context& context, std::string line) {
    // Index history_limit is used as well, so the table needs one slot more than the limit. That
    // slot may still hold text left there while the user browsed a full history.
    context.history_lines[context.history_limit].clear();
    if (context.history_count >= context.history_limit) {
        std::move(context.history_lines.begin() + 1,
                  context.history_lines.begin() + context.history_count,
                  context.history_lines.begin());
        --context.history_count;
    }
    context.history_lines[context.history_count++] = std::move(line);
    context.current_index = context.history_count;
}

// The text cut to at most max bytes, at a character boundary.
std::string cut_to_bytes(std::string text, std::size_t max) {
    if (text.size() <= max)
        return text;
    // text[end] is the first byte to be dropped. While it continues a character, the cut moves
    // back: 61 C3 A9 cut to 2 bytes gives just 61.
    std::size_t end = max;
    while (end > 0 && is_utf8_continuation(text[end]))
        --end;
    text.resize(end);
    return text;
}

void load_history_from_file(line_editor_context& context) {
    unique_stream file(std::fopen(context.history_file, "re"));
    // A file that cannot be opened leaves the lines in memory untouched.
    if (!file)
        return;
    for (int i = 0; i < context.history_count; ++i)
        context.history_lines[i].clear();
    context.history_count = 0;
    context.lines_in_file = 0;
    const int limit = context.history_limit;
    std::vector<std::string> ring(limit);
    char* text = nullptr;
    std::size_t room = 0;
    ssize_t got;
    while ((got = getline(&text, &room, file.get())) >= 0) {
        // The last line of the file may lack its newline. Empty lines are neither kept nor
        // counted.
        if (got > 0 && text[got - 1] == '\n')
            text[--got] = '\0';
        if (got == 0)
            continue;
        ring[context.lines_in_file % limit].assign(text, got);
        ++context.lines_in_file;
    }
    std::free(text);
    const unsigned kept = std::min<unsigned>(context.lines_in_file, limit);
    const unsigned first = context.lines_in_file - kept;
    for (unsigned i = 0; i < kept; ++i)
        context.history_lines[i] =
            cut_to_bytes(std::move(ring[(first + i) % limit]), HISTORY_LINE_MAX_BYTES);
    context.history_count = static_cast<int>(kept);
}

// Rewrites the history file with its newest lines, through a temporary and a
// rename; the old file stays when anything fails. The temporary's name is
// predictable, so it is made afresh and never followed as a link.
void rewrite_history_file(line_editor_context& context) {
    // Reads the file anew instead of using the lines in memory, so that lines which other sessions
    // have appended up to then are kept.
    auto fresh = new_line_editor_context(context.flags);
    fresh->history_file = context.history_file;
    fresh->history_limit = context.history_limit;
    load_history_from_file(*fresh);
    const std::string temporary =
        std::string(context.history_file) + "." + std::to_string(getpid()) + ".new";
    // A leftover of the same name would make O_EXCL fail.
    unlink(temporary.c_str());
    unique_fd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       HISTORY_FILE_MODE));
    if (!out)
        return;
    std::string text;
    for (int i = 0; i < fresh->history_count; ++i)
        text += fresh->history_lines[i] + "\n";
    const bool written =
        write_all(out.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The close comes before the rename because it can still report a write error, and only a
    // complete file may take the place of the old one.
    if (!out.close() || !written || rename(temporary.c_str(), context.history_file) != 0) {
        unlink(temporary.c_str());
        return;
    }
    // The count starts again from the shortened file, so the next rewrite is due only after it has
    // grown again.
    context.lines_in_file = static_cast<unsigned>(fresh->history_count);
}

void append_to_history_file(line_editor_context& context, const std::string& line) {
    // O_APPEND puts each write at the current end, even when other processes add lines too.
    unique_fd out(
        open(context.history_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, HISTORY_FILE_MODE));
    if (!out)
        return;
    lseek(out.get(), 0, SEEK_END);
    const std::string text = line + "\n";
    const bool whole =
        write_all(out.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!out.close() || !whole)
        return;
    // Counted only after a complete write.
    if (++context.lines_in_file > REWRITE_FACTOR * context.history_limit)
        rewrite_history_file(context);
}

void remember_line(line_editor_context& context, const std::string& line) {
    if (line.empty())
        return;
    // Only the newest entry is compared; an older copy of the line does not stop it from being
    // stored.
    if (context.history_count > 0 && context.history_lines[context.history_count - 1] == line)
        return;
    store_history_line(context, line);
    if (context.history_file)
        append_to_history_file(context, line);
}

bool history_on(const line_editor_work_state& work) {
    return work.context->flags & LINE_EDITOR_HISTORY;
}

// The text on screen goes back into its slot first, so edits survive while the user moves through
// the history. Index history_count is the slot of the line being typed. The cursor ends up at the
// end of the text.
void show_history_line(line_editor_work_state& work, int index) {
    line_editor_context& context = *work.context;
    if (work.length > 0)
        context.history_lines[context.current_index] =
            cut_to_bytes(line_as_utf8(work, work.length), HISTORY_LINE_MAX_BYTES);
    const unsigned rows_up = work.screen_row;
    context.current_index = index;
    load_line_text(work, context.history_lines[index].c_str());
    redraw_edit_line(work, rows_up, 0, false);
}

void history_previous(line_editor_work_state& work) {
    if (!history_on(work) || work.context->current_index <= 0) {
        ring_bell();
        return;
    }
    show_history_line(work, work.context->current_index - 1);
}

void history_next(line_editor_work_state& work) {
    // Going down may reach history_count itself, which brings back the unfinished line.
    if (!history_on(work) || work.context->current_index >= work.context->history_count) {
        ring_bell();
        return;
    }
    show_history_line(work, work.context->current_index + 1);
}

// Reverse incremental search.

struct search_state {
    std::string text;
    bool found = false;
};

void show_search_prompt(line_editor_work_state& work, const search_state& search,
                        unsigned cursor_back) {
    // Puts the search text in place of the prompt, so that the ordinary redraw shows it.
    // reverse_search saves the real prompt beforehand and puts it back.
    work.last_prompt_line = "(reverse-i-search)'" + search.text + "': ";
    work.prompt_width = static_cast<unsigned>(text_display_width(work.last_prompt_line.c_str()));
    redraw_edit_line(work, work.screen_row, cursor_back, false);
}

// Looks for the text from index down; false, with the bell, when no line has it.
bool search_history(line_editor_work_state& work, search_state& search, int index) {
    line_editor_context& context = *work.context;
    for (; index >= 0; --index) {
        const std::string& candidate = context.history_lines[index];
        const std::size_t at = candidate.find(search.text);
        if (at == std::string::npos)
            continue;
        // The hit becomes the current line: another Ctrl-R goes on from just before it, and the
        // arrow keys move from there too.
        context.current_index = index;
        load_line_text(work, candidate.c_str());
        // find gives bytes but the cursor counts code points. In "echo é git" the text "git" is at
        // byte 8 and character 7; with a length of 10 the cursor goes back 3, to the start of the
        // match.
        const int before = utf8_char_count(candidate.substr(0, at).c_str());
        search.found = true;
        show_search_prompt(work, search, work.length - std::min<unsigned>(before, work.length));
        return true;
    }
    ring_bell();
    return false;
}

void remove_last_character(std::string& text) {
    // The last character goes whole: its continuation bytes first, then its lead byte.
    while (!text.empty() && is_utf8_continuation(text.back()))
        text.pop_back();
    if (!text.empty())
        text.pop_back();
}

// Runs the search and returns the key that ended it.
std::int64_t reverse_search(line_editor_work_state& work, std::sig_atomic_t& seen) {
    const std::string saved_prompt = work.last_prompt_line;
    const unsigned saved_width = work.prompt_width;
    search_state search;
    show_search_prompt(work, search, work.length - work.cursor);
    std::int64_t key;
    for (;;) {
        key = read_wide_key(work, seen);
        const std::string before = search.text;
        int start = work.context->current_index;
        if (key == KEY_BACKSPACE || key == KEY_DELETE_CHAR) {
            remove_last_character(search.text);
        } else if (key == KEY_CTRL_R) {
            --start;
        } else if (key >= FIRST_PRINTABLE && key < FIRST_NON_CHARACTER) {
            char bytes[UTF8_MAX_BYTES];
            const int length = utf8_encode_code_point(bytes, static_cast<std::uint32_t>(key));
            if (search.text.size() + length > SEARCH_TEXT_MAX) {
                ring_bell();
                continue;
            }
            search.text.append(bytes, length);
        } else {
            break;
        }
        // Before the first hit the current line is the one being typed, past the newest entry. A
        // start of -1, from an empty history or Ctrl-R on the oldest line, simply finds nothing.
        start = std::min(start, work.context->history_count - 1);
        if (!search_history(work, search, start)) {
            // A failed search drops the change to the text, so the prompt still fits the line
            // shown.
            search.text = before;
            show_search_prompt(work, search, work.length - work.cursor);
        }
    }
    // The prompt must be back before the redraw, which prints it and works out the columns from
    // its width.
    work.last_prompt_line = saved_prompt;
    work.prompt_width = saved_width;
    redraw_edit_line(work, work.screen_row, work.length - work.cursor, false);
    return key;
}

// The read loop.

enum class outcome { going_on, entered, interrupted, ended };

outcome handle_other_key(line_editor_work_state& work, std::int64_t key) {
    // The terminal no longer turns these characters into a signal or an end of file, so they are
    // compared as keys with the user's own settings. 0 means that the character is switched off.
    const cc_t interrupt = work.saved_settings.c_cc[VINTR];
    const cc_t end_of_file = work.saved_settings.c_cc[VEOF];
    if (interrupt && key == interrupt) {
        // With the line emptied, finish_read finds nothing to add to the history.
        work.length = 0;
        work.line[0] = 0;
        return outcome::interrupted;
    }
    if (end_of_file && key == end_of_file) {
        // On an empty line the character ends the input, with errno 0 to tell it from a time-out;
        // otherwise it deletes the character under the cursor.
        if (work.length == 0) {
            errno = 0;
            return outcome::ended;
        }
        delete_at_cursor(work, 1);
        return outcome::going_on;
    }
    // Keys without a function of their own are ignored here instead of being inserted.
    if (key < FIRST_PRINTABLE || key >= FIRST_NON_CHARACTER)
        return outcome::going_on;
    insert_code_point(work, static_cast<std::uint32_t>(key));
    return outcome::going_on;
}

outcome handle_key(line_editor_work_state& work, std::int64_t key) {
    switch (key) {
    case KEY_CTRL_A:
    case EDIT_KEY_HOME: move_cursor_left(work, work.cursor); break;
    case KEY_CTRL_B:
    case EDIT_KEY_LEFT: move_cursor_left(work, 1); break;
    case KEY_CTRL_E:
    case EDIT_KEY_END: move_cursor_to_end(work); break;
    case KEY_CTRL_F:
    case EDIT_KEY_RIGHT:
        // put_code_point reads the character under the cursor, which does not exist at the end of
        // the line.
        if (work.cursor < work.length)
            put_code_point(work);
        break;
    case KEY_BACKSPACE:
    case KEY_DELETE_CHAR: delete_before_cursor(work); break;
    case KEY_TAB:
        // Without the flag a Tab does nothing; it is not inserted.
        if (work.context->flags & LINE_EDITOR_COMPLETION)
            complete_at_cursor(work);
        break;
    case KEY_LINE_FEED:
    // The key is not stored in the line; finish_read adds the newline to the result.
    case KEY_RETURN: move_to_new_line(work); return outcome::entered;
    case KEY_CTRL_K: delete_to_end(work); break;
    case KEY_CTRL_L:
        std::fputs(HOME_AND_CLEAR, stdout);
        // The cursor is at the top after the clear, so there are no rows to go up, and the
        // prompt's upper lines have to be printed again.
        redraw_edit_line(work, 0, work.length - work.cursor, true);
        break;
    case KEY_CTRL_N:
    case EDIT_KEY_DOWN: history_next(work); break;
    case KEY_CTRL_P:
    case EDIT_KEY_UP: history_previous(work); break;
    case KEY_CTRL_U: delete_to_start(work); break;
    case KEY_CTRL_W: delete_word_before(work); break;
    case EDIT_KEY_ALT_B:
    case EDIT_KEY_CTRL_LEFT: move_word_left(work); break;
    case EDIT_KEY_ALT_F:
    case EDIT_KEY_CTRL_RIGHT: move_word_right(work); break;
    case EDIT_KEY_ALT_BACKSPACE: delete_previous_word(work); break;
    case EDIT_KEY_ALT_D: delete_next_word(work); break;
    case EDIT_KEY_DELETE: delete_at_cursor(work, 1); break;
    case EDIT_KEY_NONE: return outcome::ended;
    default: return handle_other_key(work, key);
    }
    return outcome::going_on;
}

outcome edit_until_done(line_editor_work_state& work) {
    std::sig_atomic_t seen = window_changes_received;
    for (;;) {
        redraw_if_resized(work, seen);
        std::int64_t key = read_wide_key(work, seen);
        if (key == KEY_CTRL_R)
            key = reverse_search(work, seen);
        if (key != KEY_TAB)
            work.last_key_was_tab = false;
        const outcome result = handle_key(work, key);
        if (result != outcome::going_on)
            return result;
    }
}

void look_up_user(line_editor_work_state& work) {
    if (const passwd* account = find_passwd_by_uid(geteuid())) {
        // The strings are copied, as a later lookup may reuse the entry. Without an account both
        // fields stay as they were.
        work.user_name = account->pw_name;
        work.home_directory = account->pw_dir ? account->pw_dir : "";
    }
}

// Reads a plain line from a stream that is not an editing terminal.
int read_plain_line(line_editor_work_state& work, const char* prompt, std::span<char> buffer) {
    look_up_user(work);
    expand_prompt(work, prompt);
    std::fputs(work.full_prompt.c_str(), stdout);
    std::fflush(stdout);
    // A buffer below 2 bytes cannot hold a character and its NUL. fgets keeps the newline, so an
    // empty line has length 1.
    if (buffer.size() < 2 || !std::fgets(buffer.data(), static_cast<int>(buffer.size()), stdin))
        return -1;
    return static_cast<int>(std::strlen(buffer.data()));
}

int finish_read(line_editor_work_state& work, outcome result, std::span<char> buffer) {
    std::string text = work.length > 0 ? line_as_utf8(work, work.length) : std::string();
    // byte_capacity is two below the capacity, so the newline and the NUL still fit when the line
    // is full.
    text = cut_to_bytes(std::move(text), work.byte_capacity);
    if (history_on(work))
        remember_line(*work.context, text);
    // Added after the history was saved, so stored lines have no newline.
    if (result == outcome::entered)
        text += '\n';
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    work.matches.clear();
    // The result tells the cases apart: an entered line gives at least 1 because of its newline,
    // an interrupt gives 0 with an empty buffer, and any other end gives -1 with the typed text
    // still in the buffer.
    switch (result) {
    case outcome::entered: return static_cast<int>(text.size());
    case outcome::interrupted: buffer[0] = '\0'; return 0;
    default: return -1;
    }
}

// The context of callers that pass none: no flags, no time-out.
constinit line_editor_context* default_line_editor_context = nullptr;

line_editor_context& default_context() {
    // Made on first use, kept until the process ends and shared by all callers without a context.
    if (!default_line_editor_context)
        default_line_editor_context = new line_editor_context{};
    return *default_line_editor_context;
}

} // namespace

// Screen routines shared with completion.

void ring_bell() {
    std::putchar('\a');
}

// Draws the character under the cursor and steps past it; the cursor must be on a character. It is
// the shared means of moving right and of printing text again after an edit.
void put_code_point(line_editor_work_state& work) {
    write_shown_code_point(work.line[work.cursor]);
    ++work.cursor;
    if (++work.screen_column >= work.columns) {
        // Many terminals delay the wrap after the last column. The explicit return, with the
        // newline that puts adds, takes the cursor to the next row, in step with screen_row.
        std::puts("\r");
        ++work.screen_row;
        work.screen_column = 0;
    }
}

void move_cursor_left(line_editor_work_state& work, unsigned count) {
    count = std::min(count, work.cursor);
    if (count == 0)
        return;
    work.cursor -= count;
    // Within one row a few backspaces or one left movement will do.
    if (count <= work.screen_column) {
        work.screen_column -= count;
        if (count <= MAX_BACKSPACES)
            std::printf("%.*s", static_cast<int>(count), "\b\b\b\b");
        else
            std::printf("\033[%uD", count);
        return;
    }
    // Across rows the place is computed as one running position: with 80 columns, row 1, column 5
    // and 10 to the left it is 75, so up 1 row and right 75. Here count exceeds screen_column, so
    // the new row is above the old one and the upward count is at least 1.
    const unsigned position = work.columns * work.screen_row + work.screen_column - count;
    const unsigned new_row = position / work.columns;
    std::printf("\r\033[%uA", work.screen_row - new_row);
    work.screen_row = new_row;
    work.screen_column = position % work.columns;
    // Terminals take a movement count of 0 as 1, so column 0 needs no sequence at all.
    if (work.screen_column)
        std::printf("\033[%uC", work.screen_column);
}

void move_cursor_to_end(line_editor_work_state& work) {
    while (work.cursor < work.length)
        put_code_point(work);
}

void move_to_new_line(line_editor_work_state& work) {
    move_cursor_to_end(work);
    // A line that exactly filled its last row has already moved to a fresh one, and a newline
    // would leave a gap. An empty line still needs its newline.
    if (work.cursor == 0 || work.screen_column != 0)
        std::putchar('\n');
}

// rows_up is the distance from the cursor's row to the first row of the prompt line, as the screen
// stands before the redraw. cursor_back is counted in characters from the end of the new text.
void redraw_edit_line(line_editor_work_state& work, unsigned rows_up, unsigned cursor_back,
                      bool full_prompt) {
    if (rows_up > 0)
        std::printf("\033[%uA", rows_up);
    std::putchar('\r');
    write_prompt(work, full_prompt);
    move_cursor_to_end(work);
    // Removes what is left of a longer text that was there before.
    std::fputs(ERASE_TO_END, stdout);
    move_cursor_left(work, cursor_back);
}

// Replaces the text and puts the cursor at its end, but leaves the screen and the screen position
// alone, so callers redraw afterwards. Text that does not decode gives an empty line.
void load_line_text(line_editor_work_state& work, const char* text) {
    std::vector<std::uint32_t> decoded(work.capacity);
    int count = utf8_to_wide_string(decoded.data(), text, work.capacity - 1);
    if (count < 0)
        count = 0;
    decoded[count] = 0;
    unsigned bytes = 0;
    unsigned kept = 0;
    // Only whole characters are kept: the one that would pass byte_capacity is dropped with
    // everything after it.
    for (; kept < static_cast<unsigned>(count); ++kept) {
        bytes += utf8_length_of(decoded[kept]);
        if (bytes > work.byte_capacity)
            break;
    }
    decoded[kept] = 0;
    std::copy(decoded.begin(), decoded.begin() + kept + 1, work.line.begin());
    work.length = kept;
    work.cursor = kept;
}

std::string line_as_utf8(const line_editor_work_state& work, unsigned count) {
    // count is in code points, not bytes.
    count = std::min(count, work.length);
    std::vector<code_point> part(work.line.begin(), work.line.begin() + count);
    part.push_back(0);
    // Sized for the longest encoding of each character plus the terminator, then cut to the length
    // really written.
    std::string text(std::size_t{count} * UTF8_MAX_BYTES + 1, '\0');
    text.resize(wide_string_to_utf8(text.data(), part.data(), text.size()));
    return text;
}

unsigned line_utf8_bytes(const line_editor_work_state& work) {
    unsigned bytes = 0;
    for (unsigned i = 0; i < work.length; ++i)
        bytes += utf8_length_of(work.line[i]);
    return bytes;
}

// The context and the read.

std::unique_ptr<line_editor_context> new_line_editor_context(std::uint32_t flags) {
    auto context = std::make_unique<line_editor_context>();
    context->flags = flags;
    return context;
}

int history_limit_from_text(const char* text) {
    if (!text)
        return HISTORY_MAX_LINES;
    const int value = std::atoi(text);
    // atoi gives 0 for text that is not a number, so "abc" and "0" both end up as 1.
    return value < 1 ? 1 : std::min(value, HISTORY_MAX_LINES);
}

void print_line_editor_history(const line_editor_context* context) {
    if (!context)
        return;
    for (int i = 0; i < context->history_count; ++i)
        std::printf("%4d %s\n", i, context->history_lines[i].c_str());
}

// Sets up the work state, switches the terminal to raw mode, runs the key loop and puts everything
// back. Input that is no terminal goes to read_plain_line instead, where no editing or history
// takes place.
int read_line_with_editor(line_editor_context* context, const char* prompt,
                          std::span<char> buffer) {
    line_editor_work_state work;
    work.context = context ? context : &default_context();
    termios raw{};
    const bool terminal =
        prepare_raw_termios(STDIN_FILENO, raw, work.saved_settings, RAW_NO_SIGNALS) == 0;
    const tcflag_t local = work.saved_settings.c_lflag;
    // A terminal in line mode with echo off was set up to hide what is typed; the editor draws
    // each character, so the plain read is used there too.
    if (!terminal || ((local & ICANON) && !(local & ECHO)) || buffer.size() < 2)
        return read_plain_line(work, prompt, buffer);

    work.capacity = static_cast<unsigned>(std::min(buffer.size(), LINE_EDITOR_MAX_SIZE));
    work.byte_capacity = work.capacity - 2;
    line_editor_context& settings = *work.context;
    // The history table holds HISTORY_MAX_LINES: a limit set by hand stays inside it.
    settings.history_limit = std::clamp(settings.history_limit, 1, HISTORY_MAX_LINES);
    if (settings.flags & LINE_EDITOR_HISTORY) {
        // Loaded while memory holds no lines; later reads go on with the table they have.
        if (settings.history_file && settings.history_count == 0)
            load_history_from_file(settings);
        // The read starts on the slot past the newest entry, emptied of whatever the last read
        // left there.
        settings.current_index = settings.history_count;
        settings.history_lines[settings.history_count].clear();
    }
    // The one element beyond the capacity gives room for the terminating 0 when text is shifted.
    work.line.assign(work.capacity + 1, 0);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    look_up_user(work);
    work.columns = terminal_width_of(STDIN_FILENO);
    expand_prompt(work, prompt);
    write_prompt(work, true);

    struct sigaction resize {};
    struct sigaction saved_resize {};
    resize.sa_handler = note_window_change;
    // Keeps a window change from making other interrupted calls fail. poll returns EINTR in spite
    // of this flag, and wait_for_key relies on that.
    resize.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &resize, &saved_resize);

    const outcome result = edit_until_done(work);
    // Why the read ended (a time-out, the end-of-file character, a read
    // error), whatever saving the history meets afterwards.
    const int reason = errno;
    const int length = finish_read(work, result, buffer);
    // The saved settings and the previous handler come back however the key loop ended.
    tcsetattr(STDIN_FILENO, TCSANOW, &work.saved_settings);
    sigaction(SIGWINCH, &saved_resize, nullptr);
    std::fflush(stdout);
    errno = reason;
    return length;
}
