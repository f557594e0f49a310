// conspy: show a virtual console on this terminal, refreshed continuously,
// and type the local keys into it.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/kd.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/applet_state.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/signals.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("conspy", conspy_entry, bin, drop,
                "[-vcsndfFQ] [-x COL] [-y LINE] [CONSOLE_NO]\n"
                "\n"
                "A text-mode VNC-like program for Linux virtual consoles.\n"
                "To exit, quickly press ESC 3 times.\n"
                "\n"
                "\t-v\tDon't send keystrokes to the console\n"
                "\t-c\tCreate missing /dev/{tty,vcsa}N\n"
                "\t-s\tOpen a shell session on the console\n"
                "\t-n\tBlack and white\n"
                "\t-d\tDump the console to standard output and exit\n"
                "\t-f\tFollow the cursor\n"
                "\t-F\tAssume the console is on a framebuffer device\n"
                "\t-Q\tNever exit\n"
                "\t-x COL\tStarting column\n"
                "\t-y LINE\tStarting line");

namespace {

constexpr const char* CONSPY_OPTIONS = "vcQsndfFx:+y:+";
enum : std::uint32_t {
    OPT_VIEW_ONLY = option_bit(CONSPY_OPTIONS, 'v'),
    OPT_CREATE_DEVICE = option_bit(CONSPY_OPTIONS, 'c'),
    OPT_NEVER_QUIT = option_bit(CONSPY_OPTIONS, 'Q'),
    OPT_SESSION = option_bit(CONSPY_OPTIONS, 's'),
    OPT_NO_COLOURS = option_bit(CONSPY_OPTIONS, 'n'),
    OPT_DUMP = option_bit(CONSPY_OPTIONS, 'd'),
    OPT_FOLLOW = option_bit(CONSPY_OPTIONS, 'f'),
    OPT_FRAMEBUFFER = option_bit(CONSPY_OPTIONS, 'F'),
};
constexpr long_option CONSPY_LONG_OPTIONS[] = {
    {"viewonly", no_argument, 'v'},  {"createdevice", no_argument, 'c'},
    {"neverquit", no_argument, 'Q'}, {"session", no_argument, 's'},
    {"nocolors", no_argument, 'n'},  {"dump", no_argument, 'd'},
    {"follow", no_argument, 'f'},    {"framebuffer", no_argument, 'F'},
};

constexpr unsigned LAST_CONSOLE = 63;
constexpr unsigned TTY_MAJOR_NUMBER = 4;
constexpr unsigned VCS_MAJOR_NUMBER = 7;
constexpr unsigned VCSA_MINOR_BASE = 128;
constexpr mode_t DEVICE_MODE = 0660;
constexpr std::size_t HEADER_SIZE = 4;
constexpr std::size_t MAX_IMAGE_SIZE = HEADER_SIZE + 2 * 255 * 255;
constexpr int IDLE_POLL_MS = 250;
constexpr int AFTER_KEYS_POLL_MS = 20;
constexpr unsigned IDLE_POLLS_BEFORE_RESET = 3;
constexpr unsigned ESCAPES_TO_QUIT = 3;
constexpr unsigned MAX_EIO_RETRIES = 4;
constexpr char ESCAPE = '\033';
constexpr const char COLOUR_DIGITS[] = "04261537";

enum : unsigned {
    ATTR_FOREGROUND = 0x07,
    ATTR_BRIGHT = 0x08,
    ATTR_BLINK = 0x80,
    ATTR_BACKGROUND_SHIFT = 4,
};

// A console image: rows, columns, cursor column, cursor row, then cells of
// (character, attribute).
struct console_image {
    std::string bytes;
    unsigned rows = 0, columns = 0, cursor_column = 0, cursor_row = 0;

    const unsigned char* cell(unsigned row, unsigned column) const {
        return reinterpret_cast<const unsigned char*>(bytes.data()) + HEADER_SIZE +
               2 * (std::size_t{row} * columns + column);
    }
};

struct conspy_state {
    std::uint32_t options = 0;
    unsigned view_column = 0, view_row = 0;
    int keyboard = -1;
    unsigned eio_failures = 0;
    std::size_t pending = 0;
    unsigned escapes = 0;
    unsigned idle_polls = 0;
    int last_attribute = -1;
    int cursor_row = -1, cursor_column = -1;
    bool cursor_shown = true;
    unsigned width = 0, height = 0;
    bool keys_just_pushed = false;
    termios saved{};
    bool terminal_saved = false;
    std::string vcsa_name, tty_name;
    console_image images[2];
    int current = 0;
    std::string out;
};

void flush_output(conspy_state& s) {
    if (!s.out.empty())
        write_all_or_die(STDOUT_FILENO, s.out.data(), s.out.size());
    s.out.clear();
}

void create_device_if_missing(const std::string& name, unsigned major_number,
                              unsigned minor_number) {
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        close(fd);
        return;
    }
    if (errno == ENOENT &&
        mknod(name.c_str(), S_IFCHR | DEVICE_MODE, makedev(major_number, minor_number)) < 0)
        fatal_errno("can't create '%s'", name.c_str());
}

[[noreturn]] void run_session_shell(const conspy_state& s) {
    signal(SIGHUP, SIG_IGN);
    setsid();
    const unique_fd terminal = open_path_or_die(s.tty_name.c_str(), O_RDWR);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        dup2(terminal.get(), fd);
    ioctl(STDIN_FILENO, TIOCSCTTY, 1);
    tcsetpgrp(STDIN_FILENO, getpid());
    termios modes{};
    if (tcgetattr(STDIN_FILENO, &modes) == 0) {
        modes.c_lflag |= ECHO;
        modes.c_oflag |= ONLCR | TAB3;
        modes.c_iflag |= ICRNL;
        modes.c_iflag &= ~IMAXBEL;
        tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    }
    const std::string shell = user_login_shell();
    execl(shell.c_str(), shell.c_str(), "-i", static_cast<char*>(nullptr));
    fatal_errno("can't execute '%s'", shell.c_str());
}

void start_session(const conspy_state& s) {
    const pid_t child = fork();
    if (child < 0)
        fatal_errno("vfork");
    if (child == 0)
        run_session_shell(s);
}

// Reads the console image; the cells are cut to what the device gave.
void read_console(const conspy_state& s, console_image& image) {
    const unique_fd device = open_path_or_die(s.vcsa_name.c_str(), O_RDONLY);
    image.bytes.resize(MAX_IMAGE_SIZE);
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = read(device.get(), image.bytes.data() + got, MAX_IMAGE_SIZE - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fatal_errno("read error from '%s'", s.vcsa_name.c_str());
        if (n == 0 || (got += static_cast<std::size_t>(n)) == MAX_IMAGE_SIZE)
            break;
    }
    if (got < HEADER_SIZE)
        fatal_error("short read from '%s'", s.vcsa_name.c_str());
    image.bytes.resize(got);
    const auto* header = reinterpret_cast<const unsigned char*>(image.bytes.data());
    image.rows = header[0];
    image.columns = header[1];
    image.cursor_column = header[2];
    image.cursor_row = header[3];
    const std::size_t row_bytes = 2 * std::size_t{image.columns};
    if (row_bytes && (got - HEADER_SIZE) / row_bytes < image.rows)
        image.rows = static_cast<unsigned>((got - HEADER_SIZE) / row_bytes);
}

// The SGR sequence that turns the last attribute into this one.
void put_attribute(conspy_state& s, unsigned attribute) {
    if (s.options & OPT_FRAMEBUFFER)
        attribute >>= 1;
    if (static_cast<int>(attribute) == s.last_attribute)
        return;
    const unsigned last = static_cast<unsigned>(s.last_attribute);
    const bool reset = s.last_attribute < 0 ||
                       ((last & ATTR_BRIGHT) && !(attribute & ATTR_BRIGHT)) ||
                       ((last & ATTR_BLINK) && !(attribute & ATTR_BLINK));
    const unsigned foreground = attribute & ATTR_FOREGROUND;
    const unsigned background = (attribute >> ATTR_BACKGROUND_SHIFT) & ATTR_FOREGROUND;
    std::string sequence = "\033[";
    if (reset)
        sequence += "0;";
    if ((attribute & ATTR_BRIGHT) && (reset || !(last & ATTR_BRIGHT)))
        sequence += "1;";
    if ((attribute & ATTR_BLINK) && (reset || !(last & ATTR_BLINK)))
        sequence += "5;";
    if (reset || foreground != (last & ATTR_FOREGROUND))
        sequence += {'3', COLOUR_DIGITS[foreground], ';'};
    if (reset || background != ((last >> ATTR_BACKGROUND_SHIFT) & ATTR_FOREGROUND))
        sequence += {'4', COLOUR_DIGITS[background], ';'};
    sequence.back() = 'm';
    s.out += sequence;
    s.last_attribute = static_cast<int>(attribute);
}

void move_cursor(conspy_state& s, int row, int column) {
    if (row == s.cursor_row && column == s.cursor_column)
        return;
    char sequence[32];
    std::snprintf(sequence, sizeof sequence, "\033[%d;%dH", row + 1, column + 1);
    s.out += sequence;
    s.cursor_row = row;
    s.cursor_column = column;
}

// A control byte would act on this terminal rather than show a glyph.
char shown_character(unsigned char c) {
    return c < 0x20 || c == 0x7f ? '.' : static_cast<char>(c);
}

void put_console_cell(conspy_state& s, const unsigned char* cell) {
    if (!(s.options & OPT_NO_COLOURS))
        put_attribute(s, cell[1]);
    s.out += shown_character(cell[0]);
    if (s.cursor_column >= 0 && ++s.cursor_column >= static_cast<int>(s.width))
        s.cursor_column = -1;
}

unsigned visible_rows(const conspy_state& s, const console_image& image) {
    return s.view_row >= image.rows ? 0 : std::min(image.rows - s.view_row, s.height);
}

unsigned visible_columns(const conspy_state& s, const console_image& image) {
    return s.view_column >= image.columns ? 0 : std::min(image.columns - s.view_column, s.width);
}

void draw_stretch(conspy_state& s, const console_image& image, unsigned row, unsigned first,
                  unsigned last) {
    move_cursor(s, static_cast<int>(row), static_cast<int>(first));
    for (unsigned column = first; column <= last; ++column)
        put_console_cell(s, image.cell(s.view_row + row, s.view_column + column));
}

void dump_console(conspy_state& s, const console_image& image) {
    const unsigned rows = visible_rows(s, image), columns = visible_columns(s, image);
    for (unsigned row = 0; row < rows; ++row) {
        unsigned end = columns;
        if (s.options & OPT_NO_COLOURS) {
            while (end > 0 && image.cell(s.view_row + row, s.view_column + end - 1)[0] == ' ')
                --end;
        }
        for (unsigned column = 0; column < end; ++column)
            put_console_cell(s, image.cell(s.view_row + row, s.view_column + column));
        s.out += '\n';
    }
    if (s.last_attribute >= 0)
        s.out += "\033[0m";
    flush_output(s);
}

// With -f, moves the view so that the console cursor lies inside it.
bool follow_cursor(conspy_state& s, const console_image& image) {
    const unsigned old_column = s.view_column, old_row = s.view_row;
    const auto keep_inside = [](unsigned& view, unsigned cursor, unsigned size) {
        if (view > cursor)
            view = cursor;
        if (size && cursor >= size && view < cursor - size + 1)
            view = cursor - size + 1;
    };
    keep_inside(s.view_column, image.cursor_column, s.width);
    keep_inside(s.view_row, image.cursor_row, s.height);
    return old_column != s.view_column || old_row != s.view_row;
}

void redraw(conspy_state& s, const console_image& image, const console_image& previous,
            bool whole) {
    const unsigned rows = visible_rows(s, image), columns = visible_columns(s, image);
    if (whole || image.rows != previous.rows || image.columns != previous.columns) {
        s.out += "\033[1;1H\033[J";
        s.last_attribute = -1;
        s.cursor_row = s.cursor_column = 0;
        for (unsigned row = 0; row < rows && columns; ++row)
            draw_stretch(s, image, row, 0, columns - 1);
        return;
    }
    for (unsigned row = 0; row < rows; ++row) {
        int first = -1, last = -1;
        for (unsigned column = 0; column < columns; ++column) {
            const unsigned char* now = image.cell(s.view_row + row, s.view_column + column);
            const unsigned char* was = previous.cell(s.view_row + row, s.view_column + column);
            if (now[0] != was[0] || now[1] != was[1]) {
                if (first < 0)
                    first = static_cast<int>(column);
                last = static_cast<int>(column);
            }
        }
        if (first >= 0)
            draw_stretch(s, image, row, static_cast<unsigned>(first), static_cast<unsigned>(last));
    }
}

void place_cursor(conspy_state& s, const console_image& image) {
    const bool inside = image.cursor_column >= s.view_column && image.cursor_row >= s.view_row &&
                        image.cursor_column - s.view_column < s.width &&
                        image.cursor_row - s.view_row < s.height;
    if (inside)
        move_cursor(s, static_cast<int>(image.cursor_row - s.view_row),
                    static_cast<int>(image.cursor_column - s.view_column));
    if (inside != s.cursor_shown) {
        s.out += inside ? "\033[?25h" : "\033[?25l";
        s.cursor_shown = inside;
    }
    flush_output(s);
}

[[noreturn]] void leave(conspy_state& s) {
    if (!s.cursor_shown)
        s.out += "\033[?25h";
    s.out += "\033[0m\n";
    flush_output(s);
    if (s.terminal_saved)
        tcsetattr(s.keyboard, TCSANOW, &s.saved);
    if (last_signal_received) {
        signal(last_signal_received, SIG_DFL);
        raise(last_signal_received);
    }
    std::exit(EXIT_SUCCESS);
}

// Waits for keys and reads them into the pending buffer; three Escapes in
// a row end the program unless -Q.
void read_keys(conspy_state& s) {
    pollfd wait{s.keyboard, POLLIN, 0};
    const int ready = poll(&wait, 1, s.keys_just_pushed ? AFTER_KEYS_POLL_MS : IDLE_POLL_MS);
    if (last_signal_received)
        leave(s);
    if (ready <= 0) {
        if (ready == 0 && ++s.idle_polls > IDLE_POLLS_BEFORE_RESET)
            s.escapes = 0;
        return;
    }
    s.idle_polls = 0;
    char* keys = shared_scratch_buffer + s.pending;
    const ssize_t n = read(s.keyboard, keys, SHARED_SCRATCH_SIZE - s.pending);
    if (n <= 0) {
        if (n == 0 || (errno != EINTR && errno != EAGAIN))
            leave(s);
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        s.escapes = keys[i] == ESCAPE ? s.escapes + 1 : 0;
        if (s.escapes >= ESCAPES_TO_QUIT && !(s.options & OPT_NEVER_QUIT))
            leave(s);
    }
    s.pending += static_cast<std::size_t>(n);
}

// Types the pending keys into the console while its keyboard translates;
// keys that the console does not take now stay for the next pass.
void push_keys(conspy_state& s) {
    s.keys_just_pushed = false;
    if (s.options & OPT_VIEW_ONLY) {
        s.pending = 0;
        return;
    }
    const int terminal = open(s.tty_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    int mode = K_RAW;
    if (terminal < 0 || ioctl(terminal, KDGKBMODE, &mode) < 0) {
        if (errno == EIO && ++s.eio_failures > MAX_EIO_RETRIES)
            leave(s);
        if (terminal >= 0)
            close(terminal);
        if (errno != EIO)
            s.pending = 0;
        return;
    }
    s.eio_failures = 0;
    std::size_t pushed = 0;
    if (mode == K_XLATE || mode == K_UNICODE) {
        while (pushed < s.pending && ioctl(terminal, TIOCSTI, shared_scratch_buffer + pushed) == 0)
            ++pushed;
        s.keys_just_pushed = pushed > 0;
    } else {
        pushed = s.pending;
    }
    std::memmove(shared_scratch_buffer, shared_scratch_buffer + pushed, s.pending - pushed);
    s.pending -= pushed;
    close(terminal);
}

void set_up_devices(conspy_state& s, int argc, char** argv) {
    unsigned console = 0;
    if (optind < argc - 1)
        show_usage_and_exit();
    s.vcsa_name = "/dev/vcsa";
    if (optind < argc) {
        console = text_to_u32_or_die(argv[optind], 0, LAST_CONSOLE);
        s.vcsa_name += argv[optind];
    }
    s.tty_name = "/dev/tty" + std::to_string(console);
    if (s.options & OPT_CREATE_DEVICE) {
        if (!(s.options & OPT_VIEW_ONLY) || (s.options & OPT_SESSION))
            create_device_if_missing(s.tty_name, TTY_MAJOR_NUMBER, console);
        create_device_if_missing(s.vcsa_name, VCS_MAJOR_NUMBER, VCSA_MINOR_BASE + console);
    }
    if ((s.options & OPT_SESSION) && console != 0)
        start_session(s);
}

} // namespace

int conspy_entry(int argc, char** argv) {
    conspy_state s;
    applet_state_block = &s;
    int column = 0, row = 0;
    s.options = parse_options_long(argv, CONSPY_OPTIONS, CONSPY_LONG_OPTIONS, &column, &row);
    s.view_column = static_cast<unsigned>(column);
    s.view_row = static_cast<unsigned>(row);
    set_up_devices(s, argc, argv);
    query_terminal_size(-1, &s.width, &s.height);
    if (s.options & OPT_DUMP) {
        read_console(s, s.images[0]);
        dump_console(s, s.images[0]);
        return EXIT_SUCCESS;
    }
    install_handler_for_mask_no_restart(FATAL_SIGNALS_MASK, remember_last_signal);
    s.keyboard = open_path_or_die("/dev/tty", O_RDONLY).release();
    // Interrupt and other control keys go to the console, not to this program.
    s.terminal_saved =
        enter_raw_mode(s.keyboard, s.saved, RAW_NO_SIGNALS | RAW_NO_INPUT_PROCESSING) == 0;
    unsigned width = 0, height = 0;
    for (bool first = true;; first = false) {
        query_terminal_size(-1, &s.width, &s.height);
        console_image& image = s.images[s.current];
        const console_image& previous = s.images[1 - s.current];
        read_console(s, image);
        const bool moved = (s.options & OPT_FOLLOW) && follow_cursor(s, image);
        const bool resized = first || width != s.width || height != s.height;
        width = s.width;
        height = s.height;
        redraw(s, image, previous, resized || moved);
        place_cursor(s, image);
        s.current = 1 - s.current;
        read_keys(s);
        push_keys(s);
    }
}
