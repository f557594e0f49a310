// popmaildir: fetch every message of a POP3 mailbox into a maildir, or hand
// each to a delivery program.
//
// The server is on standard input and output, or the program named after
// the maildir is started to carry the conversation. A message is stored
// under tmp/, written whole, synced and moved under new/ before the server
// is told to delete it; the server deletes nothing when the run ends before
// its QUIT, so a failure loses no mail.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/crypto/digest.h"
#include "lib/devices/system_query.h"
#include "lib/time/date_time.h"
#include "net/mail/mail_session.h"

KORVANE_COMMAND("popmaildir", popmaildir_entry, usr_sbin, drop,
                "[-s] [-k] [-a] [-t SECONDS] [-T [-H LINES]] [-M 'PROG ARGS']\n"
                "\tMAILDIR [CONN_HELPER ARGS]\n"
                "\n"
                "Fetch the messages of a POP3 mailbox into MAILDIR/new, newest first\n"
                "\n"
                "The server is on standard input and output, or CONN_HELPER is run to\n"
                "talk to it. The user name and password are read, one line each, from\n"
                "standard input when CONN_HELPER is given, else from descriptor 3\n"
                "(prompted for on a terminal)\n"
                "\n"
                "\t-s\t\tSkip the login\n"
                "\t-a\t\tLog in with APOP when the server offers it\n"
                "\t-k\t\tKeep the messages on the server\n"
                "\t-t SECONDS\tTime allowed for each command and its reply\n"
                "\t-T\t\tFetch with TOP instead of RETR\n"
                "\t-H LINES\tBody lines that TOP asks for (default 0)\n"
                "\t-M 'PROG ARGS'\tPipe each message into PROG (run with sh -c; $FILENAME\n"
                "\t\t\tnames a unique file under tmp/) in place of storing it;\n"
                "\t\t\tmessages stay on the server, and PROG exiting with 99\n"
                "\t\t\tstops the fetching\n"
                "\t-F 'PROG ARGS'\tThe same as -M\n"
                "\t-b, -d, -m, -V, -c, -R N, -Z N, -L N\tAccepted and ignored");

namespace {

constexpr const char* POPMAILDIR_OPTIONS = "^bdmVcasTkt:+R:+Z:L:+H:+M:F:\0-1:dd";

enum : unsigned {
    OPT_APOP = option_bit(POPMAILDIR_OPTIONS, 'a'),
    OPT_NO_LOGIN = option_bit(POPMAILDIR_OPTIONS, 's'),
    OPT_TOP = option_bit(POPMAILDIR_OPTIONS, 'T'),
    OPT_KEEP = option_bit(POPMAILDIR_OPTIONS, 'k'),
};

constexpr int CREDENTIALS_FD = 3;
constexpr int DELIVERY_STOP_STATUS = 99;
constexpr std::string_view PASS_COMMAND = "PASS ";
constexpr std::size_t MESSAGE_PIECE = 65536;

struct popmaildir_state {
    mail_session session;
    unsigned options = 0;
    int top_lines = 0;
    const char* delivery_program = nullptr;
    std::string host;
    // The reason the fetching stopped early, reported before QUIT.
    bool failed = false;
};

// Copies the message that follows a RETR or TOP reply up to its terminating
// line, undoing the doubled leading dots. Lines end at CR LF; a long line
// is read in pieces. Output failures do not stop the reading, so that the
// conversation stays in step; the caller checks the output. False when the
// input ended first.
bool copy_message(mail_session& session, std::FILE* output) {
    std::string piece;
    bool at_line_start = true;
    bool after_cr = false;
    bool complete = false;
    while (read_mail_input(piece, MESSAGE_PIECE)) {
        if (at_line_start && piece == ".\r\n") {
            complete = true;
            break;
        }
        const bool unstuff = at_line_start && piece.starts_with("..");
        std::fwrite(piece.data() + unstuff, 1, piece.size() - unstuff, output);
        const std::size_t size = piece.size();
        at_line_start = piece.back() == '\n' && (size > 1 ? piece[size - 2] == '\r' : after_cr);
        after_cr = piece.back() == '\r';
    }
    if (!complete)
        check_mail_signals(session);
    return complete;
}

void log_in(popmaildir_state& state, const std::string& greeting) {
    mail_session& session = state.session;
    if ((state.options & OPT_APOP) && !greeting.empty() && greeting[0] == '<') {
        const std::size_t end = greeting.find('>');
        const std::string stamp = end == std::string::npos ? greeting : greeting.substr(0, end + 1);
        digest64_state md5;
        md5_start(md5);
        digest64_update(md5, bytes_of(stamp));
        digest64_update(md5, bytes_of(session.password));
        std::uint8_t digest[MD5_DIGEST_SIZE];
        md5_finish(md5, digest);
        std::string command = "APOP " + session.user + " ";
        for (const std::uint8_t byte : digest)
            command += format_alloc_or_die("%02x", byte);
        const mail_command apop(command);
        pop3_check(session, &apop);
        return;
    }
    const mail_command user("USER " + session.user);
    pop3_check(session, &user);
    const mail_command pass(std::string(PASS_COMMAND) + session.password, PASS_COMMAND.size());
    pop3_check(session, &pass);
}

// Pipes message n into the delivery program. False when the fetching is to
// stop: the program could not start or asked to stop (99). A program that
// failed is reported and the next message tried, as each stays on the
// server; the run then ends with status 1.
bool deliver_to_program(popmaildir_state& state, const mail_command& fetch, unsigned n,
                        const std::string& name) {
    pop3_check(state.session, &fetch);
    setenv_or_die("FILENAME", name.c_str());
    // The program gets the usual action of SIGPIPE, which we ignore.
    std::signal(SIGPIPE, SIG_DFL);
    std::FILE* pipe = popen(state.delivery_program, "w");
    std::signal(SIGPIPE, SIG_IGN);
    unsetenv("FILENAME");
    if (!pipe) {
        report_errno_text("delivery helper");
        state.failed = true;
        return false;
    }
    const bool complete = copy_message(state.session, pipe);
    const int status = pclose(pipe);
    if (!complete)
        fatal_error("connection closed during message %u", n);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    if (WIFEXITED(status) && WEXITSTATUS(status) == DELIVERY_STOP_STATUS)
        return false;
    if (status == -1)
        report_errno_text("delivery helper");
    else if (WIFSIGNALED(status))
        report_error("delivery helper killed by signal %d", WTERMSIG(status));
    else
        report_error("delivery helper exited (%d)", WEXITSTATUS(status));
    state.failed = true;
    return status != -1;
}

// Stores message n under tmp/ and moves it under new/; deletes it on the
// server after that unless told to keep it. False when it could not be
// stored.
bool store_in_maildir(popmaildir_state& state, const mail_command& fetch, unsigned n,
                      const std::string& name) {
    unique_fd fd =
        open_path_mode_or_die(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, DEFAULT_CREATE_MODE);
    unique_stream file = stream_on_fd_write_or_die(fd.release());
    pop3_check(state.session, &fetch);
    const bool complete = copy_message(state.session, file.get());
    bool written =
        std::fflush(file.get()) == 0 && !std::ferror(file.get()) && fsync(fileno(file.get())) == 0;
    const int write_errno = written ? 0 : errno;
    written = std::fclose(file.release()) == 0 && written;
    if (!complete || !written) {
        unlink(name.c_str());
        if (!complete)
            fatal_error("connection closed during message %u", n);
        errno = write_errno ? write_errno : errno;
        report_errno("can't write '%s'", name.c_str());
        state.failed = true;
        return false;
    }
    const std::string final_name = "new" + name.substr(3);
    if (move_path_or_warn(name.c_str(), final_name.c_str()) != 0) {
        state.failed = true;
        return false;
    }
    if (!(state.options & OPT_KEEP)) {
        const mail_command dele(format_alloc_or_die("DELE %u", n));
        pop3_check(state.session, &dele);
    }
    return true;
}

void fetch_messages(popmaildir_state& state, unsigned count) {
    const unsigned pid = static_cast<unsigned>(getpid());
    for (unsigned n = count; n >= 1; --n) {
        const std::string name = format_alloc_or_die(
            "tmp/%llu.%u.%s", static_cast<unsigned long long>(monotonic_microseconds()), pid,
            state.host.c_str());
        const mail_command fetch(state.options & OPT_TOP
                                     ? format_alloc_or_die("TOP %u %d", n, state.top_lines)
                                     : format_alloc_or_die("RETR %u", n));
        const bool go_on = state.delivery_program ? deliver_to_program(state, fetch, n, name)
                                                  : store_in_maildir(state, fetch, n, name);
        if (!go_on)
            return;
    }
}

} // namespace

int popmaildir_entry(int, char** argv) {
    popmaildir_state state;
    int ignored_number = 0;
    const char* ignored_text = nullptr;
    int timeout = 0;
    int debug_count = 0;
    state.options = parse_options(argv, POPMAILDIR_OPTIONS, &timeout, &ignored_number,
                                  &ignored_text, &ignored_number, &state.top_lines,
                                  &state.delivery_program, &state.delivery_program, &debug_count);
    state.session.timeout = static_cast<unsigned>(timeout);
    const char* maildir = argv[optind];
    char** helper = argv + optind + 1;

    if (!(state.options & OPT_NO_LOGIN))
        read_mail_credentials(state.session, *helper ? STDIN_FILENO : CREDENTIALS_FD);
    chdir_or_die(maildir);
    if (*helper)
        launch_mail_helper(state.session, helper);
    else
        std::signal(SIGPIPE, SIG_IGN);

    const std::string greeting = pop3_check(state.session, nullptr);
    if (!(state.options & OPT_NO_LOGIN))
        log_in(state, greeting);
    const mail_command stat("STAT");
    const unsigned count =
        static_cast<unsigned>(std::strtoul(pop3_check(state.session, &stat).c_str(), nullptr, 10));
    state.host = host_name_alloc();
    fetch_messages(state, count);

    const mail_command quit("QUIT");
    pop3_check(state.session, &quit);
    return state.failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
