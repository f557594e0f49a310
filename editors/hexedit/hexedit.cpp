// hexedit: edit a file in place as hexadecimal bytes. The file is mapped in
// a 64 KiB window that follows the cursor, so every digit typed goes
// straight to the file; typing past the end grows it by one byte.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/signals.h"
#include "lib/terminal/key_input.h"
#include "lib/terminal/line_editor.h"
#include "lib/terminal/terminal.h"

// Runs a loop of redraw, key read and action until quitting, with one state object passed through
// it. Movement and digit entry work on a cursor relative to the mapped window; when it nears an
// edge, the window slides by whole steps and the cursor is rebased, so their sum, the file
// position, stays the same. Screen rows take bytes from the mapping, or from single reads where a
// row lies outside it. The entry function must save the terminal state before anything that can
// fail into the restore path, and a caught signal only sets a flag that the key reader checks.
KORVANE_COMMAND("hexedit", hexedit_entry, usr_bin, drop,
                "FILE\n"
                "\n"
                "Edit FILE in hexadecimal, in place\n"
                "\n"
                "Keys: 0-9 a-f set a digit, arrows and Page Up/Down move,\n"
                "Enter goes to an offset (decimal, 0x hex, 0 octal), Ctrl-X quits");

namespace {

constexpr const char HEXEDIT_OPTIONS[] = "^\0=1";
constexpr std::uint64_t WINDOW_SIZE = 65536;
// The window offset moves only in multiples of this, because mmap needs a page-aligned file
// offset. It is also a multiple of the 16-byte line, so sliding never changes the cursor's column.
constexpr std::uint64_t WINDOW_STEP = 4096;
// A "Go to" offset this close above a step boundary keeps the step before
// it in the window, so that a few lines above it can be shown.
constexpr std::uint64_t NEAR_STEP_START = 0x1FF;
constexpr unsigned BYTES_PER_LINE = 16;
constexpr unsigned ADDRESS_WIDTH = 9; // "%08lx "
// Room for the widest line: a 64-bit offset can take 16 digits and a space, then 48 bytes of
// hexadecimal, 16 of text and the NUL, 82 in all.
constexpr unsigned LINE_BYTES = 88;
constexpr std::size_t GO_TO_MAX = 28;
constexpr int KEY_CTRL_X = 24;
constexpr int KEY_ENTER = 13;
constexpr int KEY_LINE_FEED = 10;
constexpr const char HEX_DIGITS[] = "0123456789ABCDEF";

struct hexedit_state {
    int fd = -1;
    unsigned screen_rows = 0;
    // Which half of the byte the cursor is on: false for the first (high) digit, true for the
    // second.
    bool low_nibble = false;
    std::uint8_t* base = nullptr;
    std::uint64_t window_offset = 0;
    // The cursor's offset in the window and the window's mapped length.
    std::uint64_t cursor = 0;
    // Less than WINDOW_SIZE when the file ends inside the window, and 0 for an empty file. A
    // cursor equal to it stands just past the mapped data, where there is no byte to read.
    std::uint64_t window_length = 0;
    std::uint64_t file_size = 0;
    // File offset of the first line shown.
    std::uint64_t top = 0;
    pending_key_bytes pending{};
    termios saved{};
};

volatile sig_atomic_t caught_signal = 0;

void note_signal(int number) {
    caught_signal = number;
}

// Points at the entry function's local state, so that restore_screen can be called without
// arguments.
hexedit_state* restore_target = nullptr;
// Standard output's buffer, which stays in use until the process ends.
char* output_buffer = nullptr;

// The flush comes before the mode change because stdout is fully buffered; the escape sequence
// would otherwise sit there until a later flush.
void restore_screen() {
    std::fputs("\033[?1049l", stdout);
    std::fflush(stdout);
    tcsetattr(STDIN_FILENO, TCSANOW, &restore_target->saved);
}

// The caller sets window_offset first and passes the cursor already rebased to it. window_offset
// must not exceed file_size, or the unsigned subtraction for the length wraps.
void map_window(hexedit_state& s, std::uint64_t offset_in_window) {
    if (s.base)
        munmap(s.base, WINDOW_SIZE);
    // Maps the full size even when the file is shorter, so an empty file can be mapped too and a
    // growing file needs no new mapping. Pages wholly past the end of the file must not be
    // touched: that raises SIGBUS.
    void* mapped = mmap(nullptr, WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd,
                        static_cast<off_t>(s.window_offset));
    if (mapped == MAP_FAILED) {
        s.base = nullptr;
        restore_screen();
        fatal_errno("mmap");
    }
    s.base = static_cast<std::uint8_t*>(mapped);
    s.cursor = offset_in_window;
    s.window_length = std::min(WINDOW_SIZE, s.file_size - s.window_offset);
}

// Slides until the cursor is within the first step. With the cursor at 65530 it takes 15 steps:
// the offset grows by 61440 and the cursor becomes 4090. Refuses when the file ends before a full
// window, as nothing lies beyond it.
bool window_forward(hexedit_state& s) {
    if (s.file_size - s.window_offset < WINDOW_SIZE || s.cursor < WINDOW_STEP)
        return false;
    std::uint64_t cursor = s.cursor;
    while (cursor >= WINDOW_STEP) {
        s.window_offset += WINDOW_STEP;
        cursor -= WINDOW_STEP;
    }
    map_window(s, cursor);
    return true;
}

// The mirror of window_forward: puts the cursor in the window's last step, or as far along as the
// start of the file allows. From offset 65536 and cursor 0, it ends at offset 4096 and cursor
// 61440.
bool window_back(hexedit_state& s) {
    if (s.window_offset == 0)
        return false;
    std::uint64_t cursor = s.cursor;
    while (cursor < WINDOW_SIZE - WINDOW_STEP && s.window_offset > 0) {
        s.window_offset -= WINDOW_STEP;
        cursor += WINDOW_STEP;
    }
    map_window(s, cursor);
    return true;
}

std::uint64_t cursor_position(const hexedit_state& s) {
    return s.window_offset + s.cursor;
}

// The byte at a file offset: from the window, else read.
int byte_at(const hexedit_state& s, std::uint64_t offset) {
    if (offset >= s.file_size)
        return -1;
    if (offset >= s.window_offset && offset - s.window_offset < s.window_length)
        return s.base[offset - s.window_offset];
    std::uint8_t byte;
    return pread(s.fd, &byte, 1, static_cast<off_t>(offset)) == 1 ? byte : -1;
}

// The line of 16 bytes from the offset: address, hexadecimal, characters.
void format_hex_line(const hexedit_state& s, std::uint64_t offset, char (&line)[LINE_BYTES]) {
    // The later columns start where the address really ended, so a longer address pushes them
    // right instead of being overwritten.
    char* out =
        line + std::snprintf(line, sizeof line, "%08lx ", static_cast<unsigned long>(offset));
    char* text = out + BYTES_PER_LINE * 3;
    for (unsigned i = 0; i < BYTES_PER_LINE; ++i) {
        const int byte = byte_at(s, offset + i);
        out[3 * i] = byte < 0 ? ' ' : HEX_DIGITS[byte >> 4];
        out[3 * i + 1] = byte < 0 ? ' ' : HEX_DIGITS[byte & 0xF];
        out[3 * i + 2] = ' ';
        text[i] = byte < 0 ? ' ' : (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '.';
    }
    text[BYTES_PER_LINE] = '\0';
}

// Keeps the cursor's line on the screen, scrolling as little as needed.
void follow_cursor(hexedit_state& s) {
    const std::uint64_t line = cursor_position(s) / BYTES_PER_LINE * BYTES_PER_LINE;
    const std::uint64_t span = std::uint64_t{s.screen_rows} * BYTES_PER_LINE;
    if (line < s.top)
        s.top = line;
    else if (line >= s.top + span)
        s.top = line - span + BYTES_PER_LINE;
}

void redraw(hexedit_state& s) {
    follow_cursor(s);
    std::fputs("\033[H\033[J", stdout);
    char line[LINE_BYTES];
    for (unsigned row = 0; row < s.screen_rows; ++row) {
        format_hex_line(s, s.top + std::uint64_t{row} * BYTES_PER_LINE, line);
        std::fputs(line, stdout);
        // No line break after the bottom row, since that would scroll the screen.
        if (row + 1 < s.screen_rows)
            std::fputs("\r\n", stdout);
    }
    const std::uint64_t position = cursor_position(s);
    // Terminal rows and columns count from 1. With top at 0, position 0x25 is on row 3, column 9 +
    // 5 * 3 + 1 = 25, or 26 for the low digit.
    std::printf("\033[%u;%uH", static_cast<unsigned>((position - s.top) / BYTES_PER_LINE) + 1,
                ADDRESS_WIDTH + (static_cast<unsigned>(position) & 15) * 3 + 1 +
                    (s.low_nibble ? 1 : 0));
}

int digit_value(std::int64_t key) {
    if (key >= '0' && key <= '9')
        return static_cast<int>(key - '0');
    if (key >= 'a' && key <= 'f')
        return static_cast<int>(key - 'a' + 10);
    return -1;
}

// Moves by one digit, not one byte. Past the end of the data the high digit has no low one to go
// to, so the cursor stays there.
void move_right(hexedit_state& s) {
    if (!s.low_nibble) {
        if (s.cursor < s.window_length)
            s.low_nibble = true;
        return;
    }
    if (s.cursor >= s.window_length && !window_forward(s))
        return;
    s.low_nibble = false;
    ++s.cursor;
    // Slides at once on reaching the window's edge, so the cursor rests past the mapped data only
    // at the end of the file.
    if (s.cursor >= s.window_length)
        window_forward(s);
}

void move_left(hexedit_state& s) {
    if (s.low_nibble) {
        s.low_nibble = false;
        return;
    }
    // At the window's start the slide must come first, since decrementing a cursor of 0 would
    // wrap.
    if (s.cursor == 0 && !window_back(s))
        return;
    --s.cursor;
    s.low_nibble = true;
}

void move_lines_back(hexedit_state& s, unsigned lines) {
    for (unsigned i = 0; i < lines; ++i) {
        if (s.cursor < BYTES_PER_LINE)
            window_back(s);
        // Still under one line after the slide means the first line of the file: the cursor stays
        // where it is.
        if (s.cursor < BYTES_PER_LINE)
            return;
        s.cursor -= BYTES_PER_LINE;
    }
}

// A line down stays on the data, or on the place just past its end.
void move_lines_forward(hexedit_state& s, unsigned lines) {
    for (unsigned i = 0; i < lines; ++i) {
        if (s.cursor + BYTES_PER_LINE > s.window_length)
            window_forward(s);
        // In a 20-byte file, a cursor at 4 may go to 20, just past the end, but one at 5 stays. A
        // page down stops after the last whole line that fits.
        if (s.cursor + BYTES_PER_LINE > s.window_length)
            return;
        s.cursor += BYTES_PER_LINE;
    }
}

void type_digit(hexedit_state& s, int digit) {
    if (s.cursor >= s.window_length)
        window_forward(s);
    if (s.cursor >= s.window_length) {
        // The file has to grow before the store below, which would otherwise write beyond its end.
        // The added byte reads as zero, so typing A as its high digit gives A0.
        if (s.window_length >= WINDOW_SIZE ||
            ftruncate(s.fd, static_cast<off_t>(s.file_size + 1)) != 0)
            return;
        ++s.file_size;
        ++s.window_length;
    }
    std::uint8_t& byte = s.base[s.cursor];
    // Replaces one half and keeps the other: on 3C, a high 5 gives 5C, then a low 7 gives 57.
    byte = s.low_nibble ? static_cast<std::uint8_t>((byte & 0xF0) | digit)
                        : static_cast<std::uint8_t>((byte & 0x0F) | digit << 4);
    move_right(s);
}

// False when the answer is empty or the keyboard ended.
bool go_to_offset(hexedit_state& s) {
    std::fputs("\033[999;1H\033[K", stdout);
    std::fflush(stdout);
    char answer[GO_TO_MAX + 1];
    const int length = read_line_with_editor(nullptr, "Go to (dec,0Xhex,0oct): ", answer);
    if (length <= 0 || answer[0] == '\n' || answer[0] == '\0')
        return false;
    // Signed, so that a negative answer is clamped to the start.
    const long long asked = std::strtoll(answer, nullptr, 0);
    std::uint64_t target = asked > 0 ? static_cast<std::uint64_t>(asked) : 0;
    // The last byte is the furthest target; the place past the end is reached only by moving on
    // from there.
    target = s.file_size ? std::min(target, s.file_size - 1) : 0;
    s.window_offset = target / WINDOW_STEP * WINDOW_STEP;
    // Target 4112 is 16 bytes into its step, so the window starts at 0 instead of 4096 and the
    // cursor becomes 4112.
    if (s.window_offset != 0 && target - s.window_offset < NEAR_STEP_START)
        s.window_offset -= WINDOW_STEP;
    s.low_nibble = false;
    map_window(s, target - s.window_offset);
    s.top = cursor_position(s) / BYTES_PER_LINE * BYTES_PER_LINE;
    // Puts the target's line on the bottom row, or higher near the start of the file. With 24
    // rows, 4112 gives a top of 4112 - 368 = 3744.
    const std::uint64_t above = std::uint64_t{s.screen_rows - 1} * BYTES_PER_LINE;
    s.top = s.top > above ? s.top - above : 0;
    return true;
}

// The next key; -1 at the end of the keyboard input or on a signal.
std::int64_t read_key(hexedit_state& s) {
    for (;;) {
        if (caught_signal)
            return EDIT_KEY_NONE;
        std::fflush(stdout);
        // Waits only when no bytes are left over from an earlier read, since poll knows nothing of
        // those and could block with a key already at hand.
        if (s.pending.count == 0) {
            pollfd keyboard{STDIN_FILENO, POLLIN, 0};
            // A signal interrupts poll; going round again lets the flag test at the top see it.
            if (poll(&keyboard, 1, -1) < 0)
                continue;
        }
        const std::int64_t key = read_key_code(STDIN_FILENO, s.pending, KEY_NO_WAIT);
        if (key != EDIT_KEY_NONE || (errno != EAGAIN && errno != EINTR))
            return key;
    }
}

// Runs keys until Ctrl-X, an empty "Go to" answer or the end of the keyboard.
void edit(hexedit_state& s) {
    for (;;) {
        redraw(s);
        std::int64_t key = read_key(s);
        // Folds capitals to lower case, so A-F count as digits too.
        if (key >= 'A' && key <= 'Z')
            key += 'a' - 'A';
        if (const int digit = digit_value(key); digit >= 0) {
            type_digit(s, digit);
            continue;
        }
        switch (key) {
        case EDIT_KEY_NONE:
        case KEY_CTRL_X: return;
        case EDIT_KEY_RIGHT: move_right(s); break;
        case EDIT_KEY_LEFT: move_left(s); break;
        case EDIT_KEY_UP: move_lines_back(s, 1); break;
        case EDIT_KEY_PAGE_UP: move_lines_back(s, s.screen_rows); break;
        case EDIT_KEY_DOWN: move_lines_forward(s, 1); break;
        case EDIT_KEY_PAGE_DOWN: move_lines_forward(s, s.screen_rows); break;
        case KEY_ENTER:
        case KEY_LINE_FEED:
            if (!go_to_offset(s))
                return;
            break;
        default: break;
        }
    }
}

} // namespace

int hexedit_entry(int, char** argv) {
    parse_options(argv, HEXEDIT_OPTIONS);
    hexedit_state s;
    unsigned width = 0;
    query_terminal_size(STDIN_FILENO, &width, &s.screen_rows);
    // Sized for at least 15 rows, so that a screenful can collect in the buffer and go out when
    // read_key flushes: 24 rows give 31 * 88 = 2728 bytes.
    const std::size_t buffer_size = (s.screen_rows | 15) * LINE_BYTES;
    output_buffer = new char[buffer_size];
    std::setvbuf(stdout, output_buffer, _IOFBF, buffer_size);
    s.fd = open_path_or_die(argv[optind], O_RDWR).release();
    const off_t end = lseek(s.fd, 0, SEEK_END);
    s.file_size = end > 0 ? static_cast<std::uint64_t>(end) : 0;

    std::fputs("\033[?1049h", stdout);
    enter_raw_mode(STDIN_FILENO, s.saved, RAW_NO_FLOW_CONTROL | RAW_NO_OUTPUT_NEWLINE);
    // Must be set before map_window, whose failure path calls restore_screen and reads the saved
    // modes through this pointer.
    restore_target = &s;
    install_handler_for_mask_no_restart(FATAL_SIGNALS_MASK, note_signal);
    map_window(s, 0);
    edit(s);
    restore_screen();
    // Only after the screen is restored, because raising the signal again can end the process.
    if (caught_signal)
        reraise_fatal_signal(caught_signal);
    return EXIT_SUCCESS;
}
