// The conversation of the mail commands with an SMTP or POP3 server: the
// server's replies arrive on standard input and commands leave on standard
// output, either because the caller connected them or because a helper
// program was started on two pipes. Also the base64 output the mail formats
// share and the reader of a user name and password.
//
// Every failure of the conversation is fatal: a reply that differs from the
// one expected ("%s failed" with the command), the end of the replies, a
// helper that died ("helper exited (%u)", "helper killed by signal %u") and
// an expired time-out ("timed out"). Passwords never appear in traces or
// messages: a command shows its secret part masked.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

struct mail_session {
    // The helper started by launch_mail_helper; 0 when none runs.
    pid_t helper_pid = 0;
    // Seconds allowed for each command and its reply; 0 for no limit.
    unsigned timeout = 0;
    // Non-zero: every line sent and received is traced on standard error.
    int verbose = 0;
    std::string user;
    std::string password;
};

// A command line and how traces and messages show it: from secret_from on,
// its text is masked; a command that is a secret as a whole may be shown by
// a name of its own.
struct mail_command {
    std::string text;
    std::size_t secret_from = std::string::npos;
    const char* shown_as = nullptr;

    mail_command(std::string command) : text(std::move(command)) {}
    mail_command(const char* command) : text(command ? command : "") {}
    mail_command(std::string command, std::size_t secret)
        : text(std::move(command)), secret_from(secret) {}
    mail_command(std::string command, const char* name)
        : text(std::move(command)), shown_as(name) {}

    std::string shown() const;
};

// Starts argv (searched in PATH) with its standard input and output on two
// pipes that become this process's standard output and input. The helper is
// asked to end when this process does.
void launch_mail_helper(mail_session& session, char* const argv[]);

// Arms the time-out and sends the command followed by CR LF; a null command
// sends nothing (the wait for a greeting). Standard output is flushed.
void send_mail_command(mail_session& session, const mail_command* command);

// Sends the command, then reads the SMTP reply (skipping the continuation
// lines "NNN-...") and returns the code of its final line. An expected code
// other than -1 that differs from it is fatal.
int smtp_check_reply(mail_session& session, const mail_command* command, int expected);
int smtp_check(mail_session& session, const mail_command& command, int expected);
// The wait for the greeting, which sends nothing.
int smtp_check_greeting(mail_session& session, int expected);

// Sends the command, then reads a POP3 reply line, which must begin with
// '+' ("%s failed, reply was: %s" else); returns its text after the status
// word and the space after it.
std::string pop3_check(mail_session& session, const mail_command* command);

// Checks what the signal handlers recorded: an expired time-out and a
// helper that ended; fatal for a time-out or a helper that failed.
void check_mail_signals(mail_session& session);

// One reply line of the server with its newline, cut at MAX_REPLY_LINE
// bytes (the rest of a longer line is skipped); fatal at the end of input
// (the message names what was sent).
inline constexpr std::size_t MAX_REPLY_LINE = 8192;
std::string read_mail_reply_line(mail_session& session, const mail_command* command);

// Reads the server's bytes into piece (replaced) up to and including a
// newline, but at most limit bytes, so that no line from outside grows
// without bound. False at the end of input or after a read error, with
// nothing read.
bool read_mail_input(std::string& piece, std::size_t limit);

// The base64 of a file ("-" for standard input) on standard output, in lines
// of 76 characters each preceded by a newline; fatal when it cannot be read.
void encode_base64_file(const char* name);
// The base64 of bytes as one run without a newline.
std::string base64_of(std::span<const unsigned char> bytes);

// The user name and password: prompted for without echo when fd is a
// terminal, else one line each. Fatal "no username or password" when the
// user is missing or empty or the password is missing.
void read_mail_credentials(mail_session& session, int fd);
