// less: show files or standard input a screen at a time, with scrolling both
// ways, search, marks, bracket matching, several files and a log file.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/polling.h"
#include "lib/process/signals.h"
#include "lib/terminal/key_input.h"
#include "lib/terminal/terminal.h"
#include "lib/text/strings.h"
#include "utils/terminal/less/line_index.h"

// Shows files or standard input a screen at a time on a terminal in raw mode. less_entry fills
// less_state, reinitialize puts the chosen file on descriptor 0, and command_loop turns keys into
// commands until quit. A moving command changes top_line, an index into the line pieces held by
// lines, and then calls draw, which reads what the screen needs, clamps the top, fills shown and
// paints it. Input is read only as far as needed, so more can arrive while wait_for_key waits.
// Signal handlers just set flags for that loop, and quitting restores the terminal first.
KORVANE_COMMAND("less", less_entry, usr_bin, drop,
                "[-EFIMmNRSs~] [FILE]...\n"
                "\n"
                "View FILE (or stdin) one screenful at a time\n"
                "\n"
                "\t-E\tQuit once the end of the input is on the screen\n"
                "\t-F\tQuit if the whole input fits on the first screen\n"
                "\t-I\tIgnore case in searches\n"
                "\t-M,-m\tLong status line\n"
                "\t-N\tNumber the lines\n"
                "\t-R\tDrop colour escape sequences\n"
                "\t-S\tCut long lines instead of wrapping them\n"
                "\t-s\tAccepted and ignored\n"
                "\t-~\tLeave the rows past the end empty instead of '~'\n"
                "$LESS adds the options S, R, F and M among its characters.\n"
                "Keys: j/k line, space/b page, d/u half page, g/G first/last, /? search,\n"
                "n/N next/previous match, m/' set/go to mark, = status, s save, :n :p files,\n"
                "-X toggle option X, q quit");

namespace {

constexpr const char LESS_OPTIONS[] = "EMmN~IFSRs";
enum : std::uint32_t {
    OPT_QUIT_AT_END = option_bit(LESS_OPTIONS, 'E'),
    OPT_LONG_STATUS = option_bit(LESS_OPTIONS, 'M'),
    OPT_LONG_STATUS_TOO = option_bit(LESS_OPTIONS, 'm'),
    OPT_NUMBERS = option_bit(LESS_OPTIONS, 'N'),
    OPT_NO_TILDE = option_bit(LESS_OPTIONS, '~'),
    OPT_IGNORE_CASE = option_bit(LESS_OPTIONS, 'I'),
    OPT_QUIT_IF_ONE_SCREEN = option_bit(LESS_OPTIONS, 'F'),
    OPT_CHOP = option_bit(LESS_OPTIONS, 'S'),
    OPT_DROP_COLOUR = option_bit(LESS_OPTIONS, 'R'),
};

// The options that the environment variable LESS may set.
struct environment_option {
    char letter;
    std::uint32_t bit;
};
constexpr environment_option ENVIRONMENT_OPTIONS[] = {
    {'S', OPT_CHOP}, {'R', OPT_DROP_COLOUR}, {'F', OPT_QUIT_IF_ONE_SCREEN}, {'M', OPT_LONG_STATUS}};

// The options that "-" toggles.
constexpr environment_option TOGGLES[] = {
    {'~', OPT_NO_TILDE}, {'m', OPT_LONG_STATUS_TOO}, {'S', OPT_CHOP},
    {'N', OPT_NUMBERS},  {'E', OPT_QUIT_AT_END},     {'M', OPT_LONG_STATUS},
};

// Seven digits and a blank. The "%7u " and the eight blanks in draw_rows must keep this width,
// since shaping_of takes it off the width of the text.
constexpr unsigned NUMBER_WIDTH = 8;
// These minimums keep later subtractions positive: 20 columns less the number field leave 12, and
// 3 rows leave 1 for screen_rows.
constexpr unsigned MIN_WIDTH = 20;
constexpr unsigned MIN_ROWS = 3;
constexpr unsigned MARK_SLOTS = 14;
constexpr unsigned MAX_COUNT_DIGITS = 15;
constexpr long MAX_COUNT = LESS_MAX_LINES;
constexpr int INPUT_WAIT_MS = 1000;
constexpr int KEY_ENTER = 13;
constexpr int KEY_LINE_FEED = 10;
constexpr int KEY_BACKSPACE = 8;
constexpr int KEY_DELETE = 127;
constexpr int CONTROL_LIMIT = 32;
constexpr unsigned char CSI_BYTE = 155;
constexpr int PERCENT = 100;
// Totals below zero are not counts. Only the first of these three asks for counting; the other two
// stay until draw reaches the end of the input and stores the exact number.
constexpr long TOTAL_NOT_COUNTED = -1;
constexpr long TOTAL_STANDARD_INPUT = -2;
constexpr long TOTAL_UNCOUNTABLE = -3;
constexpr std::size_t IO_BUFFER_SIZE = 65536;
// What a resize gives while a key is awaited: no key has this code.
constexpr std::int64_t KEY_RESIZED = -1000;

// A mark keeps the input offset of its top row, which a new width or "-N"
// does not move, unlike the row's index.
struct mark {
    char letter = 0;
    std::uint64_t offset = 0;
};

// The whole state of the pager, a local object of less_entry. It stays valid for restore_target to
// the end, because std::exit does not unwind the stack.
struct less_state {
    std::uint32_t options = 0;
    int keyboard_fd = -1;
    // The keyboard's flags from before it was made non-blocking; they decide whether
    // restore_terminal has to undo that.
    int keyboard_flags = 0;
    // The flags of standard input before the pager made it non-blocking, -1
    // while it has not.
    int input_flags = -1;
    termios start_settings{};
    termios raw_settings{};
    // Key bytes already read but not yet returned as a key. While there are some, wait_for_key
    // must not poll, as the descriptor may have nothing more to report.
    pending_key_bytes pending{};
    // The terminal's height. On 24 rows, screen_rows is 22 and text_rows() is 23, and row 24 holds
    // the status or a prompt.
    unsigned rows = 0;
    unsigned width = 0;
    unsigned screen_rows = 0;
    bool size_unknown = false;
    line_index lines;
    // Counts pieces, not logical lines: a wrapped line takes several indexes, and a new width
    // gives them new meanings.
    std::uint32_t top_line = 0;
    std::vector<std::string> files;
    // Counted from 1, so files[current_file - 1] is the one shown and files[current_file] the one
    // after it.
    int current_file = 1;
    std::string file_name;
    long total_lines = TOTAL_NOT_COUNTED;
    std::array<mark, MARK_SLOTS> marks{};
    unsigned next_mark = 0;
    unsigned marks_set = 0;
    // Holds a compiled pattern only while pattern_valid is true. lines is given a pointer to it,
    // so the object must stay where it is.
    regex_t pattern{};
    bool pattern_valid = false;
    // Index into lines.matches(), not a line number; -1 while no match has been visited.
    long current_match = -1;
    // Column of the cursor while a prompt reads, -1 otherwise.
    int input_column = -1;
    // What the last draw showed.
    std::vector<std::uint32_t> shown;
    bool end_shown = false;
    // True when the bottom text row shows a line. wait_for_key then leaves the input unread.
    bool screen_full = false;
};

// Standard output's buffer, which stays in use until the process ends.
char output_buffer[IO_BUFFER_SIZE];

// What the signal handlers record.
volatile sig_atomic_t resize_pending = 0;
volatile sig_atomic_t caught_signal = 0;
// restore_terminal also serves as the fatal exit hook and takes no arguments, so it finds the
// state through this pointer.
less_state* restore_target = nullptr;

// The handlers only store a value; drawing uses stdio, which must not be called from a signal
// handler, so wait_for_key acts on it later.
void note_resize(int) {
    resize_pending = 1;
}

void note_signal(int number) {
    caught_signal = number;
}

unsigned text_rows(const less_state& s) {
    return s.screen_rows + 1;
}

bool option_on(const less_state& s, std::uint32_t bit) {
    return (s.options & bit) != 0;
}

// The width of a piece is what the number field leaves: 80 columns give 72 with -N. A change of
// either input calls for reshape_lines.
line_shaping shaping_of(const less_state& s) {
    const unsigned numbers = option_on(s, OPT_NUMBERS) ? NUMBER_WIDTH : 0;
    return {s.width - numbers, option_on(s, OPT_DROP_COLOUR)};
}

void restore_terminal() {
    less_state& s = *restore_target;
    tcsetattr(s.keyboard_fd, TCSANOW, &s.start_settings);
    // The non-blocking flag belongs to the open file, which the shell may share, so it is cleared
    // unless it was set before the pager started.
    if (!(s.keyboard_flags & O_NONBLOCK))
        clear_nonblocking(s.keyboard_fd);
    if (s.input_flags >= 0 && !(s.input_flags & O_NONBLOCK))
        clear_nonblocking(STDIN_FILENO);
    std::printf("\033[%u;0H\033[K", s.rows);
    // Needed for the signal path, where the process dies without stdio writing out its buffer.
    std::fflush(stdout);
}

[[noreturn]] void quit(int status) {
    restore_terminal();
    std::exit(status);
}

[[noreturn]] void quit_on_signal() {
    restore_terminal();
    reraise_fatal_signal(caught_signal);
}

// ---- Moving through the lines. ---------------------------------------------

bool chopping(const less_state& s) {
    return option_on(s, OPT_CHOP);
}

// The line shown on the row after the one showing line.
std::uint32_t next_row_line(less_state& s, std::uint32_t line) {
    if (!chopping(s))
        return line + 1;
    // With -S a row stands for a whole logical line, so the later pieces of this one are passed
    // over.
    return s.lines.first_piece_of(s.lines.number(line) + 1);
}

// Reads what the screen needs from the top line on (wait_ms: how long to
// wait for input that is not there yet).
void read_for_screen(less_state& s, std::uint32_t extra, int wait_ms) {
    read_goal goal;
    if (chopping(s)) {
        // The goal is counted in logical lines with -S and in pieces without it, matching what one
        // row shows. With top 100, 23 text rows and 1 extra, lines up to 124 are asked for.
        goal.logical = true;
        const std::uint32_t top = s.top_line < s.lines.count() ? s.lines.number(s.top_line) : 0;
        goal.lines = top + text_rows(s) + extra;
    } else {
        goal.lines = s.top_line + text_rows(s) + extra;
    }
    s.lines.read(goal, wait_ms);
}

// Keeps the screen from scrolling past the last line; with -S the top is
// the first piece of its logical line.
void clamp_top(less_state& s) {
    const std::uint32_t count = s.lines.count();
    if (count == 0) {
        s.top_line = 0;
        return;
    }
    if (chopping(s)) {
        // The same limit as below, counted in logical lines. number() starts at 0, so last + 1 is
        // how many there are.
        const std::uint32_t last = s.lines.number(count - 1);
        const std::uint32_t highest = last + 1 > text_rows(s) ? last + 1 - text_rows(s) : 0;
        const std::uint32_t top = std::min(s.top_line, count - 1);
        s.top_line = s.lines.first_piece_of(std::min(s.lines.number(top), highest));
    } else {
        // With 100 pieces and 23 text rows the highest top is 77, which shows 77 to 99. Fewer
        // pieces than rows keep the top at 0, and the test avoids an unsigned wrap.
        const std::uint32_t highest = count > text_rows(s) ? count - text_rows(s) : 0;
        s.top_line = std::min(s.top_line, highest);
    }
}

void move_forward(less_state& s, std::uint32_t rows) {
    // Reads the rows to be passed as well as the screen after them; otherwise clamp_top would hold
    // the top back at lines that are merely unread.
    read_for_screen(s, rows, 0);
    for (std::uint32_t i = 0; i < rows && s.top_line < s.lines.count(); ++i)
        s.top_line = next_row_line(s, s.top_line);
    clamp_top(s);
}

void move_back(less_state& s, std::uint32_t rows) {
    if (s.lines.count() == 0)
        return;
    if (chopping(s)) {
        const std::uint32_t number = s.lines.number(s.top_line);
        s.top_line = s.lines.first_piece_of(number > rows ? number - rows : 0);
    } else {
        // Stops at the first line; the plain difference would wrap for a move larger than
        // top_line.
        s.top_line = s.top_line > rows ? s.top_line - rows : 0;
    }
}

// Brings logical line `logical` (0-based) to the top.
void go_to_logical_line(less_state& s, std::uint32_t logical) {
    s.lines.read({logical + 1, true, -1}, INPUT_WAIT_MS);
    s.top_line = s.lines.first_piece_of(logical);
    // The lines below the target must be read too before clamping, or the target would be pushed
    // down from the top row although more input follows it.
    read_for_screen(s, 0, 0);
    clamp_top(s);
}

void go_to_end(less_state& s) {
    s.lines.read({UINT32_MAX, false, -1}, INPUT_WAIT_MS);
    // A top beyond any line, which clamp_top brings back to the last full screen of what could be
    // read in the waiting time.
    s.top_line = UINT32_MAX;
    clamp_top(s);
}

// ---- Drawing. --------------------------------------------------------------

bool is_control(unsigned char c) {
    return (c >= 1 && c < CONTROL_LIMIT && c != '\t') || c == KEY_DELETE || c == CSI_BYTE;
}

char control_shown(unsigned char c) {
    if (c == '\n') // a stored NUL
        return '@';
    // Byte 1 becomes A and byte 27, escape, becomes [ since 64 + 27 = 91.
    if (c < CONTROL_LIMIT)
        return static_cast<char>('@' + c);
    return c == KEY_DELETE ? '?' : '{';
}

void put_plain_text(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // Takes the longest run of bytes of one kind, so that reverse video is switched once for a
        // run of control characters and not for each of them.
        std::size_t end = at;
        const bool control = is_control(static_cast<unsigned char>(text[at]));
        while (end < text.size() && is_control(static_cast<unsigned char>(text[end])) == control)
            ++end;
        if (!control) {
            std::fwrite(text.data() + at, 1, end - at, stdout);
        } else {
            std::fputs("\033[7m", stdout);
            for (std::size_t i = at; i < end; ++i)
                std::putchar(control_shown(static_cast<unsigned char>(text[i])));
            std::fputs("\033[m", stdout);
        }
        at = end;
    }
}

// The text with control characters as "." and every match in reverse video.
void put_highlighted_text(const less_state& s, const std::string& text) {
    // Replacing byte for byte keeps the length, so match offsets found in text are also right in
    // shown.
    std::string shown = text;
    for (char& c : shown) {
        if (is_control(static_cast<unsigned char>(c)))
            c = '.';
    }
    std::size_t at = 0;
    int flags = 0;
    regmatch_t match{};
    // An empty match ends the loop, because at would not move and the same match would be found
    // without end.
    while (at < text.size() && regexec(&s.pattern, text.c_str() + at, 1, &match, flags) == 0 &&
           match.rm_eo > match.rm_so) {
        std::printf("%.*s\033[7m%.*s\033[m", static_cast<int>(match.rm_so), shown.c_str() + at,
                    static_cast<int>(match.rm_eo - match.rm_so), shown.c_str() + at + match.rm_so);
        at += static_cast<std::size_t>(match.rm_eo);
        // The rest of the text is no longer the start of a line, so ^ must not match there.
        flags = REG_NOTBOL;
    }
    std::fputs(shown.c_str() + at, stdout);
}

void fill_screen(less_state& s) {
    s.shown.clear();
    std::uint32_t line = s.top_line;
    for (unsigned row = 0; row < text_rows(s); ++row) {
        // UINT32_MAX marks a row past the last line. The rows are kept for the status line and the
        // bracket search, which ask what is on the screen.
        s.shown.push_back(line < s.lines.count() ? line : UINT32_MAX);
        if (line < s.lines.count())
            line = next_row_line(s, line);
    }
    s.screen_full = s.shown.back() != UINT32_MAX;
    // After the loop, line is the one that would follow the bottom row. The end is shown only if
    // no such line exists and the input has ended.
    s.end_shown = s.lines.at_end() && line >= s.lines.count();
}

// Prints one newline per text row, from the top: on 24 rows, 23 of them leave the cursor on row 24
// without scrolling. print_status relies on finding it there.
void draw_rows(less_state& s) {
    const char* marker = option_on(s, OPT_NO_TILDE) ? "" : "~";
    std::fputs("\033[0;0H", stdout);
    for (const std::uint32_t line : s.shown) {
        std::fputs("\033[K", stdout);
        if (line == UINT32_MAX) {
            if (option_on(s, OPT_NUMBERS))
                std::fputs("        ", stdout);
            std::fputs(marker, stdout);
        } else {
            if (option_on(s, OPT_NUMBERS))
                std::printf("%7u ", s.lines.number(line) + 1);
            const std::string& text = s.lines.text(line);
            if (s.pattern_valid)
                put_highlighted_text(s, text);
            else
                put_plain_text(text);
        }
        std::putchar('\n');
    }
}

// Cut to one column less than the width, so that the cursor does not wrap off the last row. A
// later draw overwrites the message, so callers draw first.
void print_status_message(const less_state& s, const char* text) {
    std::printf("\033[%u;0H\033[K\033[7m%.*s\033[m", s.rows, static_cast<int>(s.width - 1), text);
}

// Newlines of a regular file, up to the line limit; -3 for anything else.
long count_total_lines(const less_state& s) {
    // Opening the descriptor's path anew gives a regular file its own read position, so counting
    // does not disturb the position that lines reads from.
    int fd = open("/proc/self/fd/0", O_RDONLY | O_CLOEXEC);
    if (fd < 0 && !s.files.empty())
        fd = open(s.file_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return TOTAL_UNCOUNTABLE;
    const unique_fd file(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return TOTAL_UNCOUNTABLE;
    std::vector<char> buffer(IO_BUFFER_SIZE);
    long total = 0;
    ssize_t got;
    while (total < MAX_COUNT && (got = read_retry(fd, buffer.data(), buffer.size())) > 0) {
        for (const char *at = buffer.data(), *end = at + got;
             (at = static_cast<const char*>(std::memchr(at, '\n', end - at))); ++at)
            ++total;
    }
    // The loop checks the limit only between blocks, so one block can carry the total past it.
    return std::min(total, MAX_COUNT);
}

void append_file_of_files(const less_state& s, std::string& out) {
    if (s.files.size() > 1)
        out += " (file " + std::to_string(s.current_file) + " of " +
               std::to_string(s.files.size()) + ")";
}

// Cut to the width, so that the screen never scrolls.
void print_long_status(less_state& s) {
    std::string out = s.file_name;
    append_file_of_files(s, out);
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    for (const std::uint32_t line : s.shown) {
        // Each row that shows a line overwrites last, which leaves the number of the lowest one.
        if (line != UINT32_MAX)
            last = s.lines.number(line) + 1;
    }
    if (!s.shown.empty() && s.shown.front() != UINT32_MAX)
        first = s.lines.number(s.shown.front()) + 1;
    out += " lines " + std::to_string(first) + "-" + std::to_string(last);
    // Counting reads the whole file, so it waits until a total is first wanted and the result is
    // kept.
    if (s.total_lines == TOTAL_NOT_COUNTED)
        s.total_lines = count_total_lines(s);
    if (s.total_lines >= 0)
        out += "/" + std::to_string(s.total_lines);
    if (s.end_shown) {
        out += " (END)";
        if (static_cast<std::size_t>(s.current_file) < s.files.size())
            out += " - next: " + s.files[s.current_file];
    } else if (s.total_lines > 0) {
        // A single unterminated line has a total of 0: no percentage then.
        const long percent = (last * long{PERCENT} + s.total_lines / 2) / s.total_lines;
        out += " " + std::to_string(std::min<long>(percent, PERCENT)) + "%";
    }
    std::printf("\033[%u;0H\033[K\033[7m%.*s\033[m", s.rows, static_cast<int>(s.width - 1),
                out.c_str());
}

void print_status(less_state& s) {
    // A prompt occupies the status row, and a redraw caused by new input must not wipe it.
    if (s.input_column >= 0)
        return;
    if (option_on(s, OPT_LONG_STATUS | OPT_LONG_STATUS_TOO)) {
        print_long_status(s);
        return;
    }
    // Works at the cursor's place, which draw_rows has left at the start of the status row.
    std::fputs("\033[K", stdout);
    const bool at_top = s.top_line == 0;
    if (!at_top && !s.end_shown) {
        std::putchar(':');
        return;
    }
    std::string out = at_top ? s.file_name : "(END)";
    append_file_of_files(s, out);
    std::printf("\033[7m%.*s\033[m", static_cast<int>(s.width - 1), out.c_str());
}

void draw(less_state& s) {
    read_for_screen(s, 0, 0);
    clamp_top(s);
    fill_screen(s);
    draw_rows(s);
    if (s.lines.at_end()) {
        // At the end the number of lines is known exactly and replaces a count or a marker, also
        // for standard input.
        s.total_lines = s.lines.terminated_lines();
        const bool fits = s.top_line == 0 && s.end_shown;
        // -F asks for the whole input on one screen, -E only for its end. Both are tested at each
        // draw, since input from a pipe may end long after the first one.
        if ((option_on(s, OPT_QUIT_IF_ONE_SCREEN) && fits) ||
            (option_on(s, OPT_QUIT_AT_END) && s.end_shown))
            quit(EXIT_SUCCESS);
    }
    // EAGAIN only means that a non-blocking input has nothing at the moment.
    if (s.lines.status() < 0 && s.lines.read_errno() != EAGAIN)
        print_status_message(s, "read error");
    else
        print_status(s);
    // Painting moved the cursor, so it goes back to the open prompt; terminal columns count from
    // 1.
    if (s.input_column >= 0)
        std::printf("\033[%u;%dH", s.rows, s.input_column + 1);
}

// ---- The terminal and keys. ------------------------------------------------

// The size as the terminal gives it, or at least the smallest usable one.
void read_terminal_size(less_state& s, bool at_least_usable) {
    unsigned width = 0;
    unsigned height = 0;
    s.size_unknown = query_terminal_size(s.keyboard_fd, &width, &height) != 0;
    s.width = at_least_usable ? std::max(width, MIN_WIDTH) : width;
    s.rows = at_least_usable ? std::max(height, MIN_ROWS) : height;
    s.screen_rows = s.rows - 2;
}

// Cuts the buffered lines again for a new width, keeping the top's logical
// line at the top.
void reshape_lines(less_state& s) {
    // Taken before the lines are cut again, because top_line means another piece afterwards.
    const std::uint32_t logical = s.lines.count() ? s.lines.number(s.top_line) : 0;
    s.lines.reshape(shaping_of(s));
    s.top_line = s.lines.first_piece_of(logical);
    s.current_match = -1;
}

void resize(less_state& s, unsigned width, unsigned height) {
    const unsigned old_width = s.width;
    if (width == 0) {
        read_terminal_size(s, true);
    } else {
        s.width = std::max(width, MIN_WIDTH);
        s.rows = std::max(height, MIN_ROWS);
        s.screen_rows = s.rows - 2;
        s.size_unknown = false;
    }
    // The height changes only how many rows are drawn; the pieces depend on the width alone. The
    // caller draws.
    if (s.width != old_width)
        reshape_lines(s);
}

// Waits for a key on the keyboard, reading and showing new input meanwhile.
std::int64_t wait_for_key(less_state& s) {
    for (;;) {
        // Both flags are looked at on each pass. The handlers do not restart system calls, so a
        // signal makes poll fail and the loop comes back here.
        if (caught_signal)
            quit_on_signal();
        if (resize_pending) {
            resize_pending = 0;
            resize(s, 0, 0);
            return KEY_RESIZED;
        }
        // Standard output is fully buffered, so without this the screen would not appear before
        // the wait.
        std::fflush(stdout);
        if (s.pending.count == 0) {
            pollfd ready[2] = {{s.keyboard_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            // A full screen needs no more input. Polling it all the same would wake the loop over
            // and over while unread data is there.
            const bool want_input = !s.screen_full && !s.lines.at_end();
            if (poll(ready, want_input ? 2 : 1, -1) < 0)
                continue;
            if (want_input && ready[1].revents) {
                const std::uint32_t had = s.lines.count();
                // New bytes may lengthen the last line without adding another, so its end offset
                // is compared as well as the count.
                const std::uint64_t consumed = had ? s.lines.end(had - 1) : 0;
                s.lines.read({0, false, -1}, 0);
                read_for_screen(s, 0, 0);
                if (s.lines.count() != had || (had && s.lines.end(had - 1) != consumed) ||
                    s.lines.at_end())
                    draw(s);
            }
            if (!ready[0].revents)
                continue;
        }
        const std::int64_t key = read_key_code(s.keyboard_fd, s.pending, KEY_NO_WAIT);
        if (key != EDIT_KEY_NONE)
            return key;
        // Nothing complete to read yet, or an interruption, goes round again; any other failure of
        // the keyboard ends the pager.
        if (errno != EAGAIN && errno != EINTR)
            quit(EXIT_SUCCESS);
    }
}

// A key of a command; the cursor-position answer to a size query resizes.
std::int64_t read_command_key(less_state& s) {
    for (;;) {
        // Resizes and cursor reports are dealt with here and followed by a redraw, so callers get
        // neither of them as a key.
        const std::int64_t key = wait_for_key(s);
        if (key_code_low(key) == EDIT_KEY_CURSOR_REPORT)
            resize(s, cursor_report_column(key), cursor_report_row(key));
        else if (key != KEY_RESIZED)
            return key;
        draw(s);
    }
}

// Reads a line at the prompt; Enter ends it.
std::string read_prompt_text(less_state& s, const char* prompt) {
    std::printf("\033[%u;0H\033[K%s", s.rows, prompt);
    const unsigned prompt_length = static_cast<unsigned>(std::strlen(prompt));
    // While this is not -1, print_status leaves the row alone and draw puts the cursor back here.
    s.input_column = static_cast<int>(prompt_length);
    std::string text;
    for (;;) {
        const std::int64_t key = read_command_key(s);
        if (key == KEY_ENTER || key == KEY_LINE_FEED)
            break;
        if ((key == KEY_BACKSPACE || key == KEY_DELETE) && !text.empty()) {
            text.pop_back();
            std::fputs("\b \b", stdout);
        } else if (key >= ' ' && key < KEY_DELETE && text.size() + prompt_length + 1 < s.width) {
            // The limit keeps the last column free: with a width of 80 and the prompt /, the text
            // stops growing at 78 characters.
            text.push_back(static_cast<char>(key));
            std::putchar(static_cast<int>(key));
        }
        s.input_column = static_cast<int>(prompt_length + text.size());
    }
    s.input_column = -1;
    return text;
}

// One key after a prompt.
std::int64_t read_prompt_key(less_state& s, const char* prompt) {
    std::printf("\033[%u;0H\033[K%s", s.rows, prompt);
    s.input_column = static_cast<int>(std::strlen(prompt));
    const std::int64_t key = read_command_key(s);
    s.input_column = -1;
    return key;
}

// ---- Files. ----------------------------------------------------------------

void reinitialize(less_state& s) {
    s.top_line = 0;
    if (s.files.empty()) {
        s.file_name = "standard input";
        s.total_lines = TOTAL_STANDARD_INPUT;
    } else {
        s.file_name = s.files[s.current_file - 1];
        unique_fd file = open_path_or_die(s.file_name.c_str(), O_RDONLY);
        // lines reads descriptor 0 whatever the source, so each file takes the place of the one
        // before.
        dup2_or_die(file.get(), STDIN_FILENO);
        s.total_lines = TOTAL_NOT_COUNTED;
    }
    struct stat info {};
    const bool regular = fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode);
    if (!regular) {
        // A pipe or terminal must not block the reading, or keys would go unanswered. The old
        // flags are kept only for the standard input the process was started with, which others
        // may share.
        const int flags = set_nonblocking(STDIN_FILENO);
        if (s.files.empty())
            s.input_flags = flags;
    }
    s.lines.reset(STDIN_FILENO, regular, shaping_of(s));
    // A search stays in force for the next file; only the place among the matches is forgotten.
    s.lines.set_pattern(s.pattern_valid ? &s.pattern : nullptr);
    s.current_match = -1;
    // The terminal stops the cursor at its last row and column, then reports where it is. The
    // answer comes in as a key, and read_command_key turns it into a resize.
    if (s.size_unknown)
        std::fputs("\033[999;999H\033[6n", stdout);
    draw(s);
}

void examine(less_state& s) {
    const std::string name = read_prompt_text(s, "Examine: ");
    if (name.empty()) {
        draw(s);
    } else if (access(name.c_str(), R_OK) == 0) {
        // Reached only for a readable name, because reinitialize ends the pager when it cannot
        // open the file. The new name replaces the whole list.
        s.files.assign(1, name);
        s.current_file = 1;
        reinitialize(s);
    } else {
        draw(s);
        print_status_message(s, "Cannot read this file");
    }
}

void file_command(less_state& s) {
    const std::int64_t key = read_prompt_key(s, " :");
    const int count = static_cast<int>(s.files.size());
    const char* refusal = nullptr;
    switch (key) {
    case 'n':
        if (s.current_file >= count)
            refusal = "No next file";
        else
            ++s.current_file;
        break;
    case 'p':
        if (s.current_file <= 1)
            refusal = "No previous file";
        else
            --s.current_file;
        break;
    case 'x':
        if (s.current_file <= 1)
            refusal = "No previous file";
        else
            s.current_file = 1;
        break;
    case 'd':
        // The last file of the list cannot be dropped, and standard input has no list at all.
        if (count < 2) {
            draw(s);
            return;
        }
        // Of a, b and c with b shown, b goes and a is shown. If a was shown, the index stays at 1,
        // which is now b.
        s.files.erase(s.files.begin() + (s.current_file - 1));
        if (s.current_file > 1)
            --s.current_file;
        break;
    case 'e': examine(s); return;
    case 'f':
        draw(s);
        print_long_status(s);
        return;
    case 'q': quit(EXIT_SUCCESS);
    default: draw(s); return;
    }
    if (refusal) {
        draw(s);
        print_status_message(s, refusal);
        return;
    }
    // Reached only after a move within the list; with standard input each case above has refused
    // or returned, so it is never set up a second time.
    reinitialize(s);
}

// Writes every logical line read so far, its pieces joined and NUL as NUL.
void save_log_file(less_state& s) {
    const std::string name = read_prompt_text(s, "Log file: ");
    draw(s);
    if (name.empty())
        return;
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        print_status_message(s, "Error opening log file");
        return;
    }
    unique_fd log(fd);
    std::string out;
    bool written = true;
    const std::uint32_t count = s.lines.count();
    for (std::uint32_t line = 0; line < count && written; ++line) {
        const std::size_t from = out.size();
        out += s.lines.text(line);
        // Limited to the piece just added, because the newlines already in out are real line ends.
        std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '\n', '\0');
        // Only the last piece of a logical line gets a newline, so wrapping on the screen leaves
        // no trace in the file.
        if (line + 1 == count || s.lines.number(line + 1) != s.lines.number(line))
            out.push_back('\n');
        if (out.size() >= IO_BUFFER_SIZE || line + 1 == count) {
            written = write_all(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
            out.clear();
        }
    }
    // close comes first in the expression so that it runs even after a failed write, and its own
    // failure counts too.
    written = log.close() && written;
    print_status_message(s, written ? "Done" : "Error writing log file");
}

// ---- Marks, search and brackets. ---------------------------------------------

bool is_mark_letter(std::int64_t key) {
    return (key >= 'a' && key <= 'z') || (key >= 'A' && key <= 'Z');
}

void set_mark(less_state& s) {
    const std::int64_t key = read_prompt_key(s, "Mark: ");
    draw(s);
    if (!is_mark_letter(key)) {
        print_status_message(s, "Invalid mark letter");
        return;
    }
    const std::uint64_t offset = s.lines.count() ? s.lines.start(s.top_line) : 0;
    s.marks[s.next_mark] = {static_cast<char>(key), offset};
    // The slots form a ring: after slot 13 comes 0, and the fifteenth mark overwrites the oldest.
    s.next_mark = (s.next_mark + 1) % MARK_SLOTS;
    s.marks_set = std::min(s.marks_set + 1, MARK_SLOTS);
}

// The newest setting of a letter wins.
void go_to_mark(less_state& s) {
    const std::int64_t key = read_prompt_key(s, "Go to mark: ");
    if (!is_mark_letter(key)) {
        draw(s);
        print_status_message(s, "Invalid mark letter");
        return;
    }
    // Goes from the newest slot backwards and stops at marks_set, so slots never filled are not
    // looked at. Adding MARK_SLOTS avoids an unsigned wrap: with next_mark 0 and age 1 the slot is
    // 13.
    for (unsigned age = 1; age <= s.marks_set; ++age) {
        const mark& slot = s.marks[(s.next_mark + MARK_SLOTS - age) % MARK_SLOTS];
        if (slot.letter == key) {
            s.top_line = s.lines.piece_at(slot.offset);
            draw(s);
            return;
        }
    }
    draw(s);
    print_status_message(s, "Mark not set");
}

void go_to_match(less_state& s, long wanted) {
    // Keeps a step back from the first match, or from no match at all, at match 0.
    wanted = std::max(wanted, 0L);
    // Reads on only when the wanted match is not among those found so far, and waits a limited
    // time for it.
    if (s.pattern_valid && static_cast<std::size_t>(wanted) >= s.lines.matches().size())
        s.lines.read({0, false, wanted}, INPUT_WAIT_MS);
    const std::vector<std::uint32_t>& matches = s.lines.matches();
    if (!s.pattern_valid || matches.empty()) {
        draw(s);
        print_status_message(s, "No matches found");
        return;
    }
    // When there are too few matches the last one is taken, so repeated steps forward stay on it.
    s.current_match = std::min(wanted, static_cast<long>(matches.size()) - 1);
    const std::uint32_t line = matches[s.current_match];
    s.top_line = chopping(s) ? s.lines.first_piece_of(s.lines.number(line)) : line;
    draw(s);
}

void drop_pattern(less_state& s) {
    if (s.pattern_valid)
        regfree(&s.pattern);
    s.pattern_valid = false;
    s.lines.set_pattern(nullptr);
    s.current_match = -1;
}

void search(less_state& s, bool backward) {
    // Done before the prompt, so an empty answer also removes the old highlighting.
    drop_pattern(s);
    const std::string text = read_prompt_text(s, backward ? "?" : "/");
    if (text.empty()) {
        draw(s);
        return;
    }
    const int result =
        regcomp(&s.pattern, text.c_str(), option_on(s, OPT_IGNORE_CASE) ? REG_ICASE : 0);
    if (result != 0) {
        // pattern_valid is still false here, so a pattern that failed to compile is neither used
        // nor freed.
        char message[256];
        regerror(result, &s.pattern, message, sizeof message);
        draw(s);
        print_status_message(s, message);
        return;
    }
    s.pattern_valid = true;
    s.lines.set_pattern(&s.pattern);
    const std::vector<std::uint32_t>& matches = s.lines.matches();
    long wanted;
    if (backward) {
        const auto before = std::lower_bound(matches.begin(), matches.end(), s.top_line);
        wanted = static_cast<long>(before - matches.begin()) - 1;
    } else {
        const auto after = std::upper_bound(matches.begin(), matches.end(), s.top_line);
        wanted = static_cast<long>(after - matches.begin());
    }
    go_to_match(s, wanted);
}

bool line_has(less_state& s, std::uint32_t line, char c) {
    return s.lines.text(line).find(c) != std::string::npos;
}

// Forward from an opening bracket in the top line to the first line that
// holds the closing one, brought to the bottom row; back from a closing
// bracket in the bottom row to the nearest line holding the opening one.
// Nesting is not counted.
void match_bracket(less_state& s, char opening, char closing, bool forward) {
    // Also brings shown up to date, which the backward search uses to find the bottom row.
    draw(s);
    if (s.lines.count() == 0)
        return;
    if (forward) {
        if (!line_has(s, s.top_line, opening)) {
            print_status_message(s, "No bracket in top line");
            return;
        }
        for (std::uint32_t line = s.top_line;; ++line) {
            // Asks for one more line at a time; if it does not arrive within the wait, the search
            // ends without a match.
            if (line >= s.lines.count())
                s.lines.read({line + 1, false, -1}, INPUT_WAIT_MS);
            if (line >= s.lines.count())
                break;
            if (line_has(s, line, closing)) {
                s.top_line = line;
                move_back(s, s.screen_rows);
                draw(s);
                return;
            }
        }
    } else {
        std::uint32_t bottom = s.top_line;
        for (const std::uint32_t line : s.shown) {
            if (line != UINT32_MAX)
                bottom = line;
        }
        if (!line_has(s, bottom, closing)) {
            print_status_message(s, "No bracket in bottom line");
            return;
        }
        // The test comes before the decrement, so the body sees bottom down to 0 and the unsigned
        // index never wraps inside it.
        for (std::uint32_t line = bottom + 1; line-- > 0;) {
            if (line_has(s, line, opening)) {
                s.top_line = line;
                draw(s);
                return;
            }
        }
    }
    print_status_message(s, "No matching bracket found");
}

void toggle_option(less_state& s) {
    const std::int64_t key = read_command_key(s);
    for (const environment_option& toggle : TOGGLES) {
        if (toggle.letter != key)
            continue;
        s.options ^= toggle.bit;
        // The number field changes the width of the text, so the lines are cut again.
        if (toggle.bit == OPT_NUMBERS)
            reshape_lines(s);
        // The pieces stay the same here, but with -S the top must be the first piece of its
        // logical line.
        if (toggle.bit == OPT_CHOP && s.lines.count())
            s.top_line = s.lines.first_piece_of(s.lines.number(s.top_line));
    }
    draw(s);
}

// ---- Commands. -------------------------------------------------------------

std::uint32_t half_screen(const less_state& s) {
    return text_rows(s) / 2;
}

// A count typed before a command; 0 when it ends without one.
void counted_command(less_state& s, std::int64_t key) {
    std::printf("\033[%u;0H\033[K:%c", s.rows, static_cast<char>(key));
    long count = key - '0';
    unsigned digits = 1;
    for (;;) {
        key = read_command_key(s);
        if (key < '0' || key > '9' || digits >= MAX_COUNT_DIGITS)
            break;
        std::putchar(static_cast<int>(key));
        // Once past the limit the count stops growing, so further digits cannot overflow it.
        count = count > MAX_COUNT ? count : count * 10 + (key - '0');
        ++digits;
    }
    // The key that ended the count has been read by now and is dropped together with it.
    if (count == 0 || count > MAX_COUNT) {
        draw(s);
        return;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(count);
    switch (key) {
    case 'g':
    case 'G':
    case '<':
    case '>': go_to_logical_line(s, n - 1); break;
    case 'p':
    case '%': {
        if (s.total_lines == TOTAL_NOT_COUNTED)
            s.total_lines = count_total_lines(s);
        const long total = s.total_lines >= 0 ? s.total_lines : s.lines.terminated_lines();
        // 25p with 200 lines brings line index 50 to the top. Where no total can be had, the
        // percentage is of the lines read so far.
        go_to_logical_line(s, static_cast<std::uint32_t>(total * std::min(n, 100u) / PERCENT));
        break;
    }
    case 'd':
    case 'e':
    case 'z':
    case ' ':
    case KEY_ENTER:
    case EDIT_KEY_DOWN: move_forward(s, n); break;
    case 'b':
    case 'u':
    case 'w':
    case 'y':
    case EDIT_KEY_UP: move_back(s, n); break;
    // current_match starts at -1, so 3n right after setting up a file goes to index 2, the third
    // match.
    case 'n': go_to_match(s, s.current_match + n); return;
    case '/': search(s, false); return;
    case '?': search(s, true); return;
    default: break;
    }
    draw(s);
}

void run_command(less_state& s, std::int64_t key) {
    // Cases that break leave the drawing to the call at the end. Those that return have drawn
    // already and may have put a message on the status row, which another draw would wipe.
    switch (key) {
    case EDIT_KEY_DOWN:
    case KEY_ENTER:
    case 'e':
    case 'j': move_forward(s, 1); break;
    case EDIT_KEY_UP:
    case 'k':
    case 'y': move_back(s, 1); break;
    case EDIT_KEY_PAGE_DOWN:
    case ' ':
    case 'f':
    case 'z': move_forward(s, text_rows(s)); break;
    case EDIT_KEY_PAGE_UP:
    case 'b':
    case 'w': move_back(s, text_rows(s)); break;
    case 'd': move_forward(s, half_screen(s)); break;
    case 'u': move_back(s, half_screen(s)); break;
    case EDIT_KEY_HOME:
    case 'g':
    case '<':
    case '%':
    case 'p': s.top_line = 0; break;
    case EDIT_KEY_END:
    case 'G':
    case '>': go_to_end(s); break;
    case 'q':
    case 'Q': quit(EXIT_SUCCESS);
    case 'm': set_mark(s); return;
    case '\'': go_to_mark(s); return;
    case '/': search(s, false); return;
    case '?': search(s, true); return;
    case 'n': go_to_match(s, s.current_match + 1); return;
    case 'N': go_to_match(s, s.current_match - 1); return;
    case '=':
        draw(s);
        print_long_status(s);
        return;
    case 'E': examine(s); return;
    case 's': save_log_file(s); return;
    case '-': toggle_option(s); return;
    case '(': match_bracket(s, '(', ')', true); return;
    case '[': match_bracket(s, '[', ']', true); return;
    case '{': match_bracket(s, '{', '}', true); return;
    case ')': match_bracket(s, '(', ')', false); return;
    case ']': match_bracket(s, '[', ']', false); return;
    case '}': match_bracket(s, '{', '}', false); return;
    case ':': file_command(s); return;
    default:
        if (key >= '0' && key <= '9') {
            counted_command(s, key);
            return;
        }
        break;
    }
    draw(s);
}

// Has no way out of its own; the pager ends through quit or quit_on_signal.
[[noreturn]] void command_loop(less_state& s) {
    for (;;) {
        const std::int64_t key = read_command_key(s);
        // Control characters other than Enter and Backspace have no command.
        if (key >= 0 && key < CONTROL_LIMIT && key != KEY_ENTER && key != KEY_BACKSPACE)
            continue;
        run_command(s, key);
    }
}

// ---- Start-up. -------------------------------------------------------------

std::uint32_t options_from_environment() {
    const char* text = std::getenv("LESS");
    std::uint32_t options = 0;
    // The letters are looked for anywhere in the text, without parsing it: "-RFX" turns on R and
    // F. The variable can add options but not remove any.
    for (const environment_option& option : ENVIRONMENT_OPTIONS) {
        if (text && std::strchr(text, option.letter))
            options |= option.bit;
    }
    return options;
}

// Standard input may carry the text, so keys come from the terminal behind standard output, then
// from /dev/tty, and as a last resort from standard output's own descriptor.
int open_keyboard() {
    if (const auto name = tty_name_alloc(STDOUT_FILENO)) {
        const int fd = open(name->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            return fd;
    }
    const int fd = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? fd : STDOUT_FILENO;
}

void catch_signals() {
    // Calls must not restart after a signal, or poll would go on sleeping and the flag would wait
    // for the next key.
    install_handler_for_mask_no_restart(FATAL_SIGNALS_MASK, note_signal);
    install_interrupting_handler(SIGWINCH, note_resize);
}

} // namespace

int less_entry(int, char** argv) {
    less_state s;
    s.options = parse_options(argv, LESS_OPTIONS) | options_from_environment();
    const std::span<char* const> names(argv + optind, count_pointer_array(argv + optind));
    // Without a terminal to page on, the files are copied straight through.
    if (!isatty(STDOUT_FILENO))
        return copy_files_to_stdout(names);
    if (names.empty() && isatty(STDIN_FILENO))
        show_usage_and_exit();

    s.keyboard_fd = open_keyboard();
    s.keyboard_flags = set_nonblocking(s.keyboard_fd);
    prepare_raw_termios(s.keyboard_fd, s.raw_settings, s.start_settings, RAW_NO_FLOW_CONTROL);
    // The true size is wanted here, not one raised to the minimum, because the test below turns
    // terminals that are too small into a plain copy.
    read_terminal_size(s, false);
    if (s.width < MIN_WIDTH || s.rows < MIN_ROWS) {
        if (!(s.keyboard_flags & O_NONBLOCK))
            clear_nonblocking(s.keyboard_fd);
        return copy_files_to_stdout(names);
    }
    for (char* name : names)
        s.files.emplace_back(name);
    // The pointer and the hook are set before the terminal enters raw mode, so that a fatal error
    // from then on can restore it.
    restore_target = &s;
    fatal_exit_hook = restore_terminal;
    catch_signals();
    tcsetattr(s.keyboard_fd, TCSANOW, &s.raw_settings);
    // Must come before the first output to the stream. With full buffering a screen is gathered
    // and goes out at the flush in wait_for_key.
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    reinitialize(s);
    command_loop(s);
    return EXIT_SUCCESS;
}
