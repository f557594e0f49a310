// The mail conversation: commands out, replies in, the helper program and
// the signals that watch it, base64 output and credentials.

#include "net/mail/mail_session.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/accounts/password_hash.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/text/encodings.h"

namespace {

// What the handlers record; the conversation acts on it.
volatile std::sig_atomic_t alarm_expired = 0;
volatile std::sig_atomic_t child_changed = 0;

void record_mail_signal(int signal_number) {
    if (signal_number == SIGALRM)
        alarm_expired = 1;
    else
        child_changed = 1;
}

// 57 bytes give one line of 76 base64 characters.
constexpr std::size_t BASE64_LINE_BYTES = 57;
constexpr std::size_t BASE64_LINES_PER_READ = 64;
constexpr std::size_t SMTP_CONTINUATION_MARK = 3;
constexpr std::size_t POP3_TEXT_OFFSET = 4;
constexpr int HELPER_END_TRIES = 100;
constexpr useconds_t HELPER_END_STEP_MICROSECONDS = 10000;

void arm_timeout(const mail_session& session) {
    static bool handler_installed = false;
    if (session.timeout == 0)
        return;
    if (!handler_installed) {
        // Not restarted, so that a read that waits too long is cut short.
        install_interrupting_handler(SIGALRM, record_mail_signal);
        handler_installed = true;
    }
    alarm(session.timeout);
}

void disarm_timeout(const mail_session& session) {
    if (session.timeout > 0)
        alarm(0);
}

// The line without its end: the newline and a carriage return before it.
std::string_view line_without_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

void trace_received(const mail_session& session, std::string_view line) {
    if (session.verbose)
        report_error("recv:'%.*s'", static_cast<int>(line.size()), line.data());
}

[[noreturn]] void command_failed(const mail_command* command) {
    fatal_error("%s failed", command ? command->shown().c_str() : "greeting");
}

// A helper that failed is fatal; one that exited with 0 is forgotten.
void report_helper_end(mail_session& session, int status) {
    if (WIFSIGNALED(status))
        fatal_error("helper killed by signal %u", static_cast<unsigned>(WTERMSIG(status)));
    session.helper_pid = 0;
    if (WEXITSTATUS(status) != 0)
        fatal_error("helper exited (%u)", static_cast<unsigned>(WEXITSTATUS(status)));
}

// A helper that closed its output is most likely ending, and its status
// says more than the missing reply: it is given a moment to end, with its
// input closed so that it need not wait for more.
void collect_ending_helper(mail_session& session) {
    if (session.helper_pid <= 0)
        return;
    close(STDOUT_FILENO);
    for (int tries = 0; tries < HELPER_END_TRIES; ++tries) {
        int status = 0;
        if (waitpid(session.helper_pid, &status, WNOHANG) == session.helper_pid) {
            report_helper_end(session, status);
            return;
        }
        usleep(HELPER_END_STEP_MICROSECONDS);
    }
}

} // namespace

std::string mail_command::shown() const {
    if (shown_as)
        return shown_as;
    if (secret_from >= text.size())
        return text;
    return text.substr(0, secret_from) + "****";
}

void launch_mail_helper(mail_session& session, char* const argv[]) {
    pipe_ends to_helper = pipe_or_die();
    pipe_ends from_helper = pipe_or_die();
    install_restarting_handler(SIGCHLD, record_mail_signal);

    const pid_t pid = fork_or_die();
    if (pid == 0) {
        from_helper.read.reset();
        to_helper.write.reset();
        relocate_fd(to_helper.read.release(), STDIN_FILENO);
        relocate_fd(from_helper.write.release(), STDOUT_FILENO);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::signal(SIGPIPE, SIG_DFL);
        exec_argv_or_die(argv);
    }
    session.helper_pid = pid;
    to_helper.read.reset();
    from_helper.write.reset();
    relocate_fd(from_helper.read.release(), STDIN_FILENO);
    relocate_fd(to_helper.write.release(), STDOUT_FILENO);
    // A helper that went away shows as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
}

void check_mail_signals(mail_session& session) {
    if (alarm_expired)
        fatal_error_text("timed out");
    if (!child_changed || session.helper_pid <= 0)
        return;
    child_changed = 0;
    int status = 0;
    if (waitpid(session.helper_pid, &status, WNOHANG) == session.helper_pid)
        report_helper_end(session, status);
}

void send_mail_command(mail_session& session, const mail_command* command) {
    check_mail_signals(session);
    arm_timeout(session);
    if (command) {
        if (session.verbose)
            report_error("send:'%s'", command->shown().c_str());
        std::fputs(command->text.c_str(), stdout);
        std::fputs("\r\n", stdout);
    }
    if (std::fflush(stdout) != 0) {
        const int saved = errno;
        check_mail_signals(session);
        errno = saved;
        fatal_errno("%s failed", command ? command->shown().c_str() : "greeting");
    }
}

bool read_mail_input(std::string& piece, std::size_t limit) {
    piece.clear();
    int c = 0;
    while (piece.size() < limit && (c = getc_unlocked(stdin)) != EOF) {
        piece.push_back(static_cast<char>(c));
        if (c == '\n')
            break;
    }
    return !piece.empty();
}

std::string read_mail_reply_line(mail_session& session, const mail_command* command) {
    std::string line;
    if (!read_mail_input(line, MAX_REPLY_LINE)) {
        if (!alarm_expired)
            collect_ending_helper(session);
        check_mail_signals(session);
        command_failed(command);
    }
    if (line.back() != '\n') {
        std::string rest;
        while (read_mail_input(rest, MAX_REPLY_LINE) && rest.back() != '\n') {
        }
    }
    return line;
}

int smtp_check_reply(mail_session& session, const mail_command* command, int expected) {
    send_mail_command(session, command);
    for (;;) {
        const std::string line = read_mail_reply_line(session, command);
        const std::string_view text = line_without_end(line);
        trace_received(session, text);
        if (text.size() > SMTP_CONTINUATION_MARK && text[SMTP_CONTINUATION_MARK] == '-')
            continue;
        disarm_timeout(session);
        const int code = std::atoi(line.c_str());
        if (expected != -1 && code != expected)
            command_failed(command);
        return code;
    }
}

int smtp_check(mail_session& session, const mail_command& command, int expected) {
    return smtp_check_reply(session, &command, expected);
}

int smtp_check_greeting(mail_session& session, int expected) {
    return smtp_check_reply(session, nullptr, expected);
}

std::string pop3_check(mail_session& session, const mail_command* command) {
    send_mail_command(session, command);
    const std::string line = read_mail_reply_line(session, command);
    const std::string_view text = line_without_end(line);
    trace_received(session, text);
    if (text.empty() || text[0] != '+') {
        fatal_error("%s failed, reply was: %.*s", command ? command->shown().c_str() : "greeting",
                    static_cast<int>(text.size()), text.data());
    }
    disarm_timeout(session);
    return text.size() > POP3_TEXT_OFFSET ? std::string(text.substr(POP3_TEXT_OFFSET)) : "";
}

void encode_base64_file(const char* name) {
    const bool from_stdin = std::strcmp(name, "-") == 0;
    unique_stream owned = from_stdin ? unique_stream() : open_stream_read_or_die(name);
    std::FILE* input = from_stdin ? stdin : owned.get();

    unsigned char chunk[BASE64_LINE_BYTES * BASE64_LINES_PER_READ];
    char line[4 * BASE64_LINE_BYTES / 3 + 2];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, input);
        for (std::size_t at = 0; at < got; at += BASE64_LINE_BYTES) {
            const std::size_t length = std::min(BASE64_LINE_BYTES, got - at);
            char* end =
                bytes_to_base64_with_table(line, {chunk + at, length}, BASE64_STANDARD_TABLE);
            std::putchar('\n');
            std::fwrite(line, 1, static_cast<std::size_t>(end - line), stdout);
        }
        if (got < sizeof chunk)
            break;
    }
    if (std::ferror(input))
        fatal_error("can't read '%s'", name);
}

std::string base64_of(std::span<const unsigned char> bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    text.resize(static_cast<std::size_t>(
        bytes_to_base64_with_table(text.data(), bytes, BASE64_STANDARD_TABLE) - text.data()));
    return text;
}

void read_mail_credentials(mail_session& session, int fd) {
    std::optional<std::string> user;
    std::optional<std::string> password;
    if (isatty(fd)) {
        // Standard output carries the conversation: the prompts go to the
        // terminal's side, standard error.
        write_text_stderr("User: ");
        user = read_password_noecho(fd, 0, "");
        write_text_stderr("\nPassword: ");
        password = read_password_noecho(fd, 0, "");
        write_char_stderr('\n');
    } else {
        user = read_line_from_fd(fd);
        password = read_line_from_fd(fd);
    }
    if (!user || user->empty() || !password)
        fatal_error_text("no username or password");
    session.user = std::move(*user);
    session.password = std::move(*password);
}
