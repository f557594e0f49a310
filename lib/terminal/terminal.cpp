// Terminals and descriptors: window size, raw modes, the speed table,
// pseudo-terminals, consoles and virtual terminals, descriptor flags, and
// the issue file.

#include "lib/terminal/terminal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/unique_fd.h"

namespace {

constexpr unsigned DEFAULT_WIDTH = 80;
constexpr unsigned DEFAULT_HEIGHT = 24;
constexpr unsigned SMALLEST_SIZE = 2;
constexpr unsigned LARGEST_SIZE = 29999;
constexpr int OPEN_ATTEMPTS = 5;
constexpr std::size_t INTERFACE_NAME_SIZE = 16;
// Marks a stored rate that was divided by RATE_SCALE. Rates up to 32767 leave this top bit clear,
// so one 16-bit field can hold both forms.
constexpr std::uint16_t RATE_SCALED = 0x8000;
constexpr unsigned RATE_SCALE = 200;
constexpr unsigned LARGEST_UNSCALED_RATE = 32767;

// Both fields are 16 bits wide; the brace initializers of the table would not compile with a speed
// code too large for the field.
struct speed_row {
    std::uint16_t code;
    std::uint16_t rate; // rate / RATE_SCALE with RATE_SCALED above 32767
};

// The division drops any remainder, so a fast rate must be a multiple of 200 to come back
// unchanged from rate_of_row. 115200 is stored as 576 with the top bit set, and 4000000 as 20000,
// still within 15 bits.
constexpr std::uint16_t scaled_rate(unsigned rate) {
    return rate > LARGEST_UNSCALED_RATE
               ? static_cast<std::uint16_t>(rate / RATE_SCALE | RATE_SCALED)
               : static_cast<std::uint16_t>(rate);
}

// Both lookups scan from the top and stop at the first match, so the rows need no numeric order.
constexpr speed_row tty_speed_table[] = {
    {B0, 0},
    {B50, 50},
    {B75, 75},
    {B110, 110},
    {B134, 134},
    {B150, 150},
    {B200, 200},
    {B300, 300},
    {B600, 600},
    {B1200, 1200},
    {B1800, 1800},
    {B2400, 2400},
    {B4800, 4800},
    {B9600, 9600},
    {B19200, 19200},
    {B38400, scaled_rate(38400)},
    {B57600, scaled_rate(57600)},
    {B115200, scaled_rate(115200)},
    {B230400, scaled_rate(230400)},
    {B460800, scaled_rate(460800)},
    {B576000, scaled_rate(576000)},
    {B921600, scaled_rate(921600)},
    {B1152000, scaled_rate(1152000)},
    {B500000, scaled_rate(500000)},
    {B1000000, scaled_rate(1000000)},
    {B1500000, scaled_rate(1500000)},
    {B2000000, scaled_rate(2000000)},
    {B2500000, scaled_rate(2500000)},
    {B3000000, scaled_rate(3000000)},
    {B3500000, scaled_rate(3500000)},
    {B4000000, scaled_rate(4000000)},
};
// Adding or removing a row breaks the build until this count is changed with it.
static_assert(sizeof tty_speed_table / sizeof tty_speed_table[0] == 31);

// Undoes scaled_rate: 576 with the top bit set gives 576 * 200 = 115200.
unsigned rate_of_row(const speed_row& row) {
    if (row.rate & RATE_SCALED)
        return (row.rate & ~RATE_SCALED) * RATE_SCALE;
    return row.rate;
}

// A negative LINES or COLUMNS, made unsigned by the caller, lands far above the upper limit and so
// gets the fallback, as 0 does.
unsigned size_or_default(unsigned value, unsigned fallback) {
    return value >= SMALLEST_SIZE && value <= LARGEST_SIZE ? value : fallback;
}

// The descriptor to ask for the window size, and whether it was opened here.
int terminal_for_size_query(int fd, unique_fd& opened) {
    // A given descriptor is used even when it is no terminal; the size query on it then fails and
    // the caller falls back.
    if (fd != -1)
        return fd;
    for (int candidate : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
        if (isatty(candidate))
            return candidate;
    }
    // This descriptor alone is owned by opened, which lives in query_terminal_size; a standard
    // descriptor found above is merely borrowed. A failed open is caught by the caller's sign
    // test.
    opened.reset(open("/dev/tty", O_RDONLY | O_CLOEXEC));
    return opened.get();
}

bool answers_keyboard_query(int fd) {
    char type = 0;
    // The reply is dropped, since success of the query is what identifies a console. The sign test
    // lets the result of a failed open be passed straight in.
    return fd >= 0 && ioctl(fd, KDGKBTYPE, &type) == 0;
}

int open_console_candidate(const char* path) {
    int fd = open(path, O_RDWR);
    // Weaker access is tried after a permission error alone; with another error, such as a missing
    // device, the -1 stands.
    if (fd < 0 && errno == EACCES)
        fd = open(path, O_RDONLY);
    if (fd < 0 && errno == EACCES)
        fd = open(path, O_WRONLY);
    return fd;
}

// tty_name must not be null, because the l escape hands it to fputs. An unknown escape prints its
// own character, so a doubled backslash gives one backslash.
void print_issue_escape(char escape, const struct utsname& system, const char* tty_name) {
    char text[64];
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    switch (escape) {
    case 's':
    case 'S': std::fputs(system.sysname, stdout); break;
    case 'n':
    case 'h': std::fputs(system.nodename, stdout); break;
    case 'r': std::fputs(system.release, stdout); break;
    case 'v': std::fputs(system.version, stdout); break;
    case 'm': std::fputs(system.machine, stdout); break;
    case 'D':
    case 'o':
    case 'O': std::fputs(system.domainname, stdout); break;
    case 'l': std::fputs(tty_name, stdout); break;
    case 'd':
    case 't':
        localtime_r(&now, &local);
        std::strftime(text, sizeof text, escape == 'd' ? "%A, %d %B %Y" : "%H:%M:%S", &local);
        std::fputs(text, stdout);
        break;
    default: std::putchar(escape); break;
    }
}

} // namespace

// The terminal is asked first, then LINES and COLUMNS each replace their own dimension. Either
// output may be null, and a non-null one gets a usable value even when the result is 1.
int query_terminal_size(int fd, unsigned* width, unsigned* height) {
    unique_fd opened;
    const int terminal = terminal_for_size_query(fd, opened);
    winsize size{};
    int failed = 1;
    // A row count of 0 is taken as a terminal that does not know its size, and the column count is
    // then discarded with it.
    if (terminal >= 0 && ioctl(terminal, TIOCGWINSZ, &size) == 0 && size.ws_row != 0)
        failed = 0;
    else
        size = {};
    unsigned rows = size.ws_row;
    unsigned columns = size.ws_col;
    // A set variable counts as an answer even when it is no number: LINES=abc parses to 0, which
    // becomes 24 below, and the result is still 0.
    if (const char* lines = std::getenv("LINES")) {
        rows = static_cast<unsigned>(std::atoi(lines));
        failed = 0;
    }
    if (const char* cols = std::getenv("COLUMNS")) {
        columns = static_cast<unsigned>(std::atoi(cols));
        failed = 0;
    }
    if (height)
        *height = size_or_default(rows, DEFAULT_HEIGHT);
    if (width)
        *width = size_or_default(columns, DEFAULT_WIDTH);
    return failed;
}

unsigned terminal_width_of(int fd) {
    unsigned width = 0;
    query_terminal_size(fd, &width, nullptr);
    return width;
}

int set_stdin_termios(const struct termios& settings) {
    return tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

int prepare_raw_termios(int fd, struct termios& new_settings, struct termios& old, unsigned flags) {
    // Cleared first so that both structures have defined contents when tcgetattr fails.
    old = {};
    const int result = tcgetattr(fd, &old);
    new_settings = old;
    // With ICANON off, these two make a read wait for at least one byte, with no timeout.
    new_settings.c_cc[VMIN] = 1;
    new_settings.c_cc[VTIME] = 0;
    new_settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
    if (flags & RAW_NO_SIGNALS)
        new_settings.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    if (flags & RAW_NO_FLOW_CONTROL)
        new_settings.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    if (flags & RAW_NO_OUTPUT_NEWLINE)
        new_settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    if (flags & RAW_NO_INPUT_PROCESSING)
        new_settings.c_iflag &=
            ~static_cast<tcflag_t>(BRKINT | INLCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL);
    return result;
}

// The result tells whether the old settings could be read; a failure to apply the raw ones is not
// returned. Keep old to restore the terminal later.
int enter_raw_mode(int fd, struct termios& old, unsigned flags) {
    struct termios raw {};
    const int result = prepare_raw_termios(fd, raw, old, flags);
    tcsetattr(fd, TCSANOW, &raw);
    return result;
}

// A result of 0 is ambiguous, being also the rate of B0.
unsigned baud_of_speed_code(speed_t code) {
    for (const speed_row& row : tty_speed_table) {
        if (row.code == code)
            return rate_of_row(row);
    }
    return 0;
}

// Failure is -1 and not 0 because a rate of 0 matches B0, whose code is 0 on Linux.
long speed_code_of_baud(unsigned rate) {
    for (const speed_row& row : tty_speed_table) {
        if (rate_of_row(row) == rate)
            return row.code;
    }
    return -1;
}

int open_pty_master(char (&name)[PTY_NAME_SIZE]) {
    const int fd = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    if (fd < 0) {
        report_errno_text("can't find free pty");
        return -1;
    }
    // The slave cannot be opened until the master is unlocked, so both calls come before its name
    // is handed out.
    grantpt(fd);
    unlockpt(fd);
    char slave[64];
    if (ptsname_r(fd, slave, sizeof slave) != 0) {
        // Reported before the close, which could change errno.
        report_errno_text("ptsname error (is /dev/pts mounted?)");
        close(fd);
        return -1;
    }
    // "/dev/pts/" takes 9 characters, so the 15 available hold a terminal number of up to six
    // digits. name is written on success alone.
    const std::size_t length = std::min(std::strlen(slave), PTY_NAME_SIZE - 1);
    std::memcpy(name, slave, length);
    name[length] = '\0';
    return fd;
}

int open_pty_master_or_die(char (&name)[PTY_NAME_SIZE]) {
    const int fd = open_pty_master(name);
    if (fd < 0)
        fatal_exit();
    return fd;
}

// The result may be a newly opened descriptor or one of the standard three, so a caller that
// closes it may be closing its own standard stream. The two arrays are walked by one index and
// must keep the same length.
int open_console_or_die() {
    static constexpr const char* consoles[] = {"/dev/tty", "/dev/tty0", "/dev/console"};
    static constexpr int paired[] = {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO};
    for (std::size_t i = 0; i < std::size(consoles); ++i) {
        const int fd = open_console_candidate(consoles[i]);
        if (answers_keyboard_query(fd))
            return fd;
        // The path could be opened but is no console, for example /dev/tty on a pseudo-terminal,
        // so it is closed before the next try.
        if (fd >= 0)
            close(fd);
        if (answers_keyboard_query(paired[i]))
            return paired[i];
    }
    fatal_error_text("can't open console");
}

void activate_vt_and_wait(int fd, int virtual_terminal) {
    // Both requests take the terminal number itself as the argument, not a pointer to it; the cast
    // through long widens it to pointer size.
    void* number = reinterpret_cast<void*>(static_cast<long>(virtual_terminal));
    ioctl_or_die_named(fd, VT_ACTIVATE, number, "VT_ACTIVATE");
    // VT_ACTIVATE merely starts the switch; this call blocks until it has happened.
    ioctl_or_die_named(fd, VT_WAITACTIVE, number, "VT_WAITACTIVE");
}

// The flag belongs to the open file description, so duplicates of fd, also in other processes,
// change with it. The returned flags let a caller restore the old state; -1 means they could not
// be read and nothing was set.
int set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return flags;
}

int clear_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return flags;
}

int set_close_on_exec(int fd) {
    return fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int open_nonblocking_with_retries(const char* path, int flags) {
    int fd = -1;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS && fd < 0; ++attempt)
        fd = open(path, flags | O_NONBLOCK, 0600);
    // F_SETFL ignores the access mode and creation bits, so passing the caller's whole flag word
    // just drops O_NONBLOCK.
    if (fd >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags);
    return fd;
}

// Writes all 16 bytes, padding a short name with NULs, so destination must have that much room.
void copy_interface_name(char* destination, const char* name) {
    std::strncpy(destination, name, INTERFACE_NAME_SIZE);
}

// length is a local copy, so the actual address size that getsockname stores is not passed back.
int get_socket_name(int fd, sockaddr* address, socklen_t length) {
    return getsockname(fd, address, &length);
}

void print_issue_file(const char* path, const char* tty_name) {
    struct utsname system {};
    uname(&system);
    // The text starts on a line of its own, also when there is no file.
    std::fputs("\r\n", stdout);
    std::FILE* file = std::fopen(path, "r");
    if (!file) {
        // Flushed on this path too, so that the line break appears before whatever the caller does
        // next.
        std::fflush(stdout);
        return;
    }
    int c;
    while ((c = std::getc(file)) != EOF) {
        if (c == '\n') {
            std::fputs("\n\r", stdout);
            continue;
        }
        if (c != '\\' && c != '%') {
            std::putchar(c);
            continue;
        }
        // The character after the mark selects the text, so backslash and n print the host name,
        // not a newline. A mark that is the last byte of the file is printed as it stands.
        const int escape = std::getc(file);
        if (escape == EOF) {
            std::putchar(c);
            break;
        }
        print_issue_escape(static_cast<char>(escape), system, tty_name);
    }
    std::fclose(file);
    std::fflush(stdout);
}
