// Terminals and descriptors: window size, raw modes, the speed table,
// pseudo-terminals, consoles and virtual terminals, descriptor flags, and
// the issue file shown before a login prompt.
#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <termios.h>

// Flags of prepare_raw_termios.
enum : unsigned {
    RAW_NO_SIGNALS = 1 << 0,          // ISIG off
    RAW_NO_FLOW_CONTROL = 1 << 1,     // IXON and ICRNL off
    RAW_NO_OUTPUT_NEWLINE = 1 << 2,   // ONLCR off
    RAW_NO_INPUT_PROCESSING = 1 << 3, // BRKINT, INLCR, ICRNL, IUCLC, IXON, IXANY, IXOFF, IMAXBEL
};

// The size of the terminal on fd (-1: the first terminal of standard
// output, error and input, else /dev/tty), with LINES and COLUMNS taking
// precedence. Values outside 2..29999 become 24 rows and 80 columns.
// Returns 0 when a size came from the terminal or the environment, else 1.
int query_terminal_size(int fd, unsigned* width, unsigned* height);
unsigned terminal_width_of(int fd);

int set_stdin_termios(const struct termios& settings);
// old receives the current settings; new_settings the raw form of them:
// VMIN 1, VTIME 0, ICANON, ECHO and ECHONL off, and what the flags add.
// Returns tcgetattr's result.
int prepare_raw_termios(int fd, struct termios& new_settings, struct termios& old, unsigned flags);
// prepare_raw_termios, then the raw settings applied at once.
int enter_raw_mode(int fd, struct termios& old, unsigned flags);

// The bit rate of a termios speed code, 0 when unknown, and back (-1 when
// the rate has no code).
unsigned baud_of_speed_code(speed_t code);
long speed_code_of_baud(unsigned rate);

// A pseudo-terminal master; name receives the slave's path (at most 15
// characters). The plain form reports a failure and gives -1; the other
// makes it fatal.
inline constexpr std::size_t PTY_NAME_SIZE = 16;
int open_pty_master(char (&name)[PTY_NAME_SIZE]);
int open_pty_master_or_die(char (&name)[PTY_NAME_SIZE]);
// The first of /dev/tty, /dev/tty0 and /dev/console (or the paired
// standard descriptor 2, 1, 0) that answers the keyboard-type query.
int open_console_or_die();
void activate_vt_and_wait(int fd, int virtual_terminal);

// Adds or removes O_NONBLOCK; both return the old status flags.
int set_nonblocking(int fd);
int clear_nonblocking(int fd);
int set_close_on_exec(int fd);
// Opens with O_NONBLOCK added (mode 0600), up to five attempts, then sets the
// caller's flags again so O_NONBLOCK stays only when asked for; -1 on failure.
int open_nonblocking_with_retries(const char* path, int flags);
// Copies an interface name into a 16-byte field (not terminated when full).
void copy_interface_name(char* destination, const char* name);
int get_socket_name(int fd, sockaddr* address, socklen_t length);

// Prints "\r\n" and then the issue file to standard output with its "\" and
// "%" escapes expanded; a newline is written as newline and carriage return.
// A file that cannot be opened gives only the "\r\n".
void print_issue_file(const char* path, const char* tty_name);
