// sendmail: send the message on standard input to an SMTP server, over TCP
// or through a helper program that carries the conversation.
//
// The message is read from descriptor 3, a copy of standard input, since
// descriptors 0 and 1 become the connection. A refused or malformed
// recipient is reported and the others still get the message; the exit
// status then says that not every recipient was reached.

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/accounts/password_hash.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/crypto/digest.h"
#include "lib/devices/system_query.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"
#include "net/mail/mail_session.h"

KORVANE_COMMAND("sendmail", sendmail_entry, usr_sbin, drop,
                "[-tv] [-f SENDER] [-w SECONDS] [-H 'PROG ARGS' | -S SERVER[:PORT]]\n"
                "\t[-a{uUSER,pPASS,mMETHOD}]... [RECIPIENT]...\n"
                "\n"
                "Read a message from standard input and send it to an SMTP server\n"
                "\n"
                "\t-t\t\tAlso send to the addresses of the To:, Cc: and Bcc: headers\n"
                "\t\t\t(Bcc: headers are not sent)\n"
                "\t-f SENDER\tEnvelope sender (default: USER@HOST)\n"
                "\t-w SECONDS\tTime allowed for each command and its reply\n"
                "\t-H 'PROG ARGS'\tRun PROG with sh -c and talk SMTP over its standard\n"
                "\t\t\tinput and output\n"
                "\t-S SERVER[:PORT]\tThe server (default $SMTPHOST, else 127.0.0.1;\n"
                "\t\t\tport 25)\n"
                "\t-auUSER\t\tUser name for authentication\n"
                "\t-apPASS\t\tPassword for authentication\n"
                "\t-amMETHOD\tAuthentication method: LOGIN (default) or PLAIN\n"
                "\t\t\tWith -a and no user or password, both are read from\n"
                "\t\t\tdescriptor 4, one line each (prompted for on a terminal)\n"
                "\t-o, -i\t\tAccepted and ignored\n"
                "\t-v\t\tTrace the conversation on standard error\n"
                "\n"
                "SMTP_ANTISPAM_DELAY: seconds to wait after starting PROG\n"
                "Exit status 1 when a recipient was refused or malformed");

namespace {

constexpr const char* SENDMAIL_OPTIONS = "^tf:o:iw:+H:S:a:*v\0vv:H--S:S--H";

enum : unsigned {
    OPT_HEADER_RECIPIENTS = option_bit(SENDMAIL_OPTIONS, 't'),
    OPT_HELPER = option_bit(SENDMAIL_OPTIONS, 'H'),
    OPT_AUTH = option_bit(SENDMAIL_OPTIONS, 'a'),
};

constexpr int MESSAGE_FD = 3;
constexpr int CREDENTIALS_FD = 4;
constexpr std::uint16_t SMTP_PORT = 25;
constexpr std::size_t MAX_HEADER_LINES = 255;

constexpr int SMTP_READY = 220;
constexpr int SMTP_CLOSING = 221;
constexpr int SMTP_AUTHENTICATED = 235;
constexpr int SMTP_OK = 250;
constexpr int SMTP_WILL_FORWARD = 251;
constexpr int SMTP_CHALLENGE = 334;
constexpr int SMTP_START_INPUT = 354;

enum class auth_method { login, plain };

// What the lines after a header line belong to, for -t.
enum class continuation { none, recipients, hidden_recipients };

struct sendmail_state {
    mail_session session;
    unsigned options = 0;
    auth_method method = auth_method::login;
    std::vector<std::string> headers;
    bool has_to_header = false;
    bool header_seen = false;
    // A recipient was refused or malformed.
    bool recipient_failed = false;
};

// Trims the address; one with a character outside letters, digits and
// "=+_-.@" is reported and emptied. False then.
bool sane_address(std::string& address) {
    address.resize(trim_whitespace_in_place(address.data()) - address.data());
    for (const char c : address) {
        if (std::isalnum(static_cast<unsigned char>(c)) || (c && std::strchr("=+_-.@", c)))
            continue;
        report_error("bad address '%s'", address.c_str());
        address.clear();
        return false;
    }
    return true;
}

// The part between the last '<' and a final '>', when there is one.
std::string angle_address(std::string_view text) {
    std::string address(text);
    address.resize(trim_whitespace_in_place(address.data()) - address.data());
    const std::size_t open = address.rfind('<');
    if (!address.empty() && address.back() == '>' && open != std::string::npos)
        address = address.substr(open + 1, address.size() - open - 2);
    return address;
}

void smtp_rcpt(sendmail_state& state, std::string address) {
    if (!sane_address(address)) {
        state.recipient_failed = true;
        return;
    }
    if (address.empty())
        return;
    const int code = smtp_check(state.session, "RCPT TO:<" + address + ">", -1);
    if (code != SMTP_OK && code != SMTP_WILL_FORWARD) {
        report_error("Bad recipient: <%s>", address.c_str());
        state.recipient_failed = true;
    }
}

// Each address of a header value: commas outside double quotes part them.
void rcpt_header_addresses(sendmail_state& state, std::string_view value) {
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '"' && (i == 0 || value[i - 1] != '\\')) {
            quoted = !quoted;
        } else if (value[i] == ',' && !quoted) {
            smtp_rcpt(state, angle_address(value.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (value.empty() || value.back() != ',')
        smtp_rcpt(state, angle_address(value.substr(start)));
}

// One line of the message's data; a leading dot is doubled so that the
// server does not take it for the end.
void send_mail_line(const sendmail_state& state, std::string_view line) {
    if (state.session.verbose)
        report_error("send:'%.*s'", static_cast<int>(line.size()), line.data());
    if (!line.empty() && line[0] == '.')
        std::putchar('.');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputs("\r\n", stdout);
}

bool begins_with_nocase(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() &&
           strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
}

bool is_continuation_start(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next line of the message without its line end (LF, or CR LF).
std::optional<std::string_view> next_message_line(line_reader& message) {
    auto line = message.next();
    if (line && !line->empty() && line->back() == '\r')
        line->remove_suffix(1);
    return line;
}

// The header phase: keeps the header lines and, with -t, sends the
// recipients they name. Returns the line that ended the headers, none when
// the input ended first.
std::optional<std::string> read_headers(sendmail_state& state, line_reader& message) {
    const bool take_recipients = state.options & OPT_HEADER_RECIPIENTS;
    continuation following = continuation::none;
    while (auto line = next_message_line(message)) {
        const std::string_view text = *line;
        bool keep = true;
        if (begins_with_nocase(text, "To:"))
            state.has_to_header = true;
        if (take_recipients &&
            (begins_with_nocase(text, "To:") || begins_with_nocase(text, "cc:"))) {
            rcpt_header_addresses(state, text.substr(3));
            following = continuation::recipients;
        } else if (take_recipients && begins_with_nocase(text, "Bcc:")) {
            rcpt_header_addresses(state, text.substr(4));
            following = continuation::hidden_recipients;
            keep = false;
        } else if (state.header_seen && !text.empty() && is_continuation_start(text[0])) {
            if (following != continuation::none)
                rcpt_header_addresses(state, text.substr(1));
            keep = following != continuation::hidden_recipients;
        } else if (text.find(':') != std::string_view::npos) {
            following = continuation::none;
        } else {
            return std::string(text);
        }
        state.header_seen = true;
        if (!keep)
            continue;
        state.headers.emplace_back(text);
        if (state.headers.size() > MAX_HEADER_LINES) {
            report_error("more than %zu header lines", MAX_HEADER_LINES);
            smtp_check(state.session, "QUIT", SMTP_CLOSING);
            exit_after_flushing_stdout(EXIT_FAILURE);
        }
    }
    if (!message.finish())
        fatal_exit();
    return std::nullopt;
}

void add_operand_recipients(sendmail_state& state, char** operands) {
    std::vector<std::string> accepted;
    for (char** operand = operands; *operand; ++operand) {
        std::string address = *operand;
        if (!sane_address(address)) {
            state.recipient_failed = true;
            continue;
        }
        smtp_rcpt(state, address);
        if (!address.empty())
            accepted.push_back(std::move(address));
    }
    if (state.has_to_header)
        return;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        const char* comma = i + 1 < accepted.size() ? "," : "";
        state.headers.push_back((i == 0 ? "To: " : " ") + accepted[i] + comma);
    }
}

void apply_auth_entries(sendmail_state& state, const option_list& entries) {
    for (const char* entry : entries) {
        switch (entry[0]) {
        case 'u': state.session.user = entry + 1; break;
        case 'p': state.session.password = entry + 1; break;
        case 'm':
            if (entry[1] == 'p' || entry[1] == 'P')
                state.method = auth_method::plain;
            else if (entry[1] == 'l' || entry[1] == 'L')
                state.method = auth_method::login;
            else
                fatal_error("unsupported AUTH method %s", entry + 1);
            break;
        default: show_usage_and_exit();
        }
    }
}

void start_helper(sendmail_state& state, const char* command) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                    nullptr};
    launch_mail_helper(state.session, argv);
    if (const char* delay = std::getenv("SMTP_ANTISPAM_DELAY"))
        sleep(text_to_u32_or_die(delay));
    // The helper may greet before it answers.
    const int code = smtp_check(state.session, "NOOP", -1);
    if (code == SMTP_READY)
        smtp_check_reply(state.session, nullptr, SMTP_OK);
    else if (code != SMTP_OK)
        fatal_error_text("SMTP init failed");
}

void connect_to_server(sendmail_state& state, const char* server) {
    if (!server)
        server = std::getenv("SMTPHOST");
    const int fd = connect_stream_to_host_or_die(server ? server : "127.0.0.1", SMTP_PORT);
    relocate_fd(fd, STDIN_FILENO);
    dup2_or_die(STDIN_FILENO, STDOUT_FILENO);
    std::signal(SIGPIPE, SIG_IGN);
    smtp_check_greeting(state.session, SMTP_READY);
}

void authenticate(sendmail_state& state) {
    mail_session& session = state.session;
    if (session.user.empty() || session.password.empty())
        read_mail_credentials(session, CREDENTIALS_FD);
    if (state.method == auth_method::plain) {
        smtp_check(session, "AUTH PLAIN", SMTP_CHALLENGE);
        std::string token;
        token += '\0';
        token += session.user;
        token += '\0';
        token += session.password;
        const mail_command credentials(base64_of(bytes_of(token)), "<credentials>");
        wipe_password(token);
        smtp_check(session, credentials, SMTP_AUTHENTICATED);
        return;
    }
    smtp_check(session, "AUTH LOGIN", SMTP_CHALLENGE);
    smtp_check(session, base64_of(bytes_of(session.user)), SMTP_CHALLENGE);
    smtp_check(session, mail_command(base64_of(bytes_of(session.password)), "<password>"),
               SMTP_AUTHENTICATED);
}

std::string default_sender(const sendmail_state& state, const std::string& host) {
    const std::string user =
        !state.session.user.empty() ? state.session.user : user_name_of_uid_or_die(getuid());
    return user + "@" + lookup_host_or_die(host.c_str())->h_name;
}

void send_message(sendmail_state& state, line_reader& message,
                  const std::optional<std::string>& first_body_line) {
    for (const std::string& header : state.headers)
        send_mail_line(state, header);
    if (!first_body_line) {
        send_mail_line(state, "");
        return;
    }
    // The body is parted from the headers by an empty line.
    if (!first_body_line->empty())
        send_mail_line(state, "");
    send_mail_line(state, *first_body_line);
    while (auto line = next_message_line(message))
        send_mail_line(state, *line);
    if (!message.finish())
        fatal_exit();
}

} // namespace

int sendmail_entry(int, char** argv) {
    sendmail_state state;
    std::string host = host_name_alloc();
    sane_address(host);
    dup2_or_die(STDIN_FILENO, MESSAGE_FD);
    fcntl(MESSAGE_FD, F_SETFD, FD_CLOEXEC);

    const char* sender = nullptr;
    const char* ignored = nullptr;
    int timeout = 0;
    const char* helper = nullptr;
    const char* server = nullptr;
    option_list auth_entries;
    state.options = parse_options(argv, SENDMAIL_OPTIONS, &sender, &ignored, &timeout, &helper,
                                  &server, &auth_entries, &state.session.verbose);
    state.session.timeout = static_cast<unsigned>(timeout);
    apply_auth_entries(state, auth_entries);
    if (sender && std::strpbrk(sender, "\r\n"))
        fatal_error_text("bad sender address");

    if (state.options & OPT_HELPER)
        start_helper(state, helper);
    else
        connect_to_server(state, server);

    if (smtp_check(state.session, "EHLO " + host, -1) != SMTP_OK)
        smtp_check(state.session, "HELO " + host, SMTP_OK);
    if (state.options & OPT_AUTH)
        authenticate(state);
    const std::string from = sender ? std::string(sender) : default_sender(state, host);
    smtp_check(state.session, "MAIL FROM:<" + from + ">", SMTP_OK);

    line_reader message(MESSAGE_FD, "standard input");
    const std::optional<std::string> first_body_line = read_headers(state, message);
    add_operand_recipients(state, argv + optind);

    if (smtp_check(state.session, "DATA", -1) != SMTP_START_INPUT) {
        report_error_text("DATA failed");
        smtp_check(state.session, "QUIT", SMTP_CLOSING);
        return EXIT_FAILURE;
    }
    send_message(state, message, first_body_line);
    smtp_check(state.session, ".", SMTP_OK);
    smtp_check(state.session, "QUIT", SMTP_CLOSING);
    return state.recipient_failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
