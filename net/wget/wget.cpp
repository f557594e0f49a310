// wget: fetch files over HTTP, HTTPS, FTP and FTPS, optionally through a
// proxy. For https TLS is spoken by the openssl program in its client mode
// when it can be started, else, and always for ftps, by the built-in client
// in a child; either relays plain text over a socket pair, so the rest of
// the command reads and writes plain text.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"
#include "lib/io/polling.h"
#include "lib/io/unique_fd.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/terminal/progress_line.h"
#include "lib/terminal/terminal.h"
#include "lib/text/encodings.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"
#include "net/connection_reader.h"
#include "net/ftp/passive_reply.h"
#include "net/tls/tls_client.h"
#include "net/url.h"

KORVANE_COMMAND("wget", wget_entry, usr_bin, drop,
                "[-cqS] [--spider] [-O FILE] [-o LOGFILE] [--header 'HEADER: VALUE']\n"
                "\t[-Y on/off] [--no-check-certificate] [-P DIR] [-U AGENT] [-T SEC]\n"
                "\t[--post-data DATA] URL...\n"
                "\n"
                "Fetch each URL (http, https, ftp or ftps) into a file named after it\n"
                "\n"
                "\t-c\tContinue a partial file from its end\n"
                "\t-q\tNo messages and no progress line\n"
                "\t-S\tShow the server's replies and the FTP commands sent\n"
                "\t-O FILE\tSave every URL into FILE, '-' for standard output\n"
                "\t-o FILE\tWrite the messages to FILE\n"
                "\t-P DIR\tSave the files in DIR\n"
                "\t-Y on/off\tUse http_proxy and ftp_proxy from the environment (on)\n"
                "\t-U AGENT\tSend AGENT as the User-Agent (Wget)\n"
                "\t-T SEC\tGive up a connect, reply or stalled body after SEC (900)\n"
                "\t--header 'NAME: VALUE'\tAdd a request header; Host, User-Agent,\n"
                "\t\tRange, Authorization and Proxy-Authorization replace ours\n"
                "\t--post-data TEXT\tSend a POST with TEXT as its form data\n"
                "\t--spider\tOnly check that the URL is there\n"
                "\t--no-check-certificate\tAccept any certificate\n"
                "\t-t N, -nX, --passive-ftp, --no-cache, --no-verbose, --no-clobber,\n"
                "\t--no-host-directories, --no-parent\tAccepted and ignored\n"
                "\n"
                "https goes through the openssl program when PATH has one, else through\n"
                "the built-in TLS client, which always serves ftps. An ftps file comes in\n"
                "the clear when the server refuses PROT P; with http_proxy set, an https\n"
                "URL goes to the proxy as a plain GET");

namespace {

// The codes start above the ASCII letters, so they cannot collide with a short option. CODE_HEADER
// is also written as \x80 in WGET_OPTIONS, and the two must change together.
enum : unsigned char {
    CODE_HEADER = 128,
    CODE_POST_DATA,
    CODE_SPIDER,
    CODE_NO_CHECK_CERTIFICATE,
    CODE_IGNORED,
};

constexpr long_option WGET_LONG_OPTIONS[] = {
    {"continue", no_argument, 'c'},
    {"quiet", no_argument, 'q'},
    {"server-response", no_argument, 'S'},
    {"output-document", required_argument, 'O'},
    {"output-file", required_argument, 'o'},
    {"directory-prefix", required_argument, 'P'},
    {"proxy", required_argument, 'Y'},
    {"user-agent", required_argument, 'U'},
    {"timeout", required_argument, 'T'},
    {"tries", required_argument, 't'},
    {"header", required_argument, CODE_HEADER},
    {"post-data", required_argument, CODE_POST_DATA},
    {"spider", no_argument, CODE_SPIDER},
    {"no-check-certificate", no_argument, CODE_NO_CHECK_CERTIFICATE},
    {"passive-ftp", no_argument, CODE_IGNORED},
    {"no-cache", no_argument, CODE_IGNORED},
    {"no-verbose", no_argument, CODE_IGNORED},
    {"no-clobber", no_argument, CODE_IGNORED},
    {"no-host-directories", no_argument, CODE_IGNORED},
    {"no-parent", no_argument, CODE_IGNORED},
};

// At least one URL; the values of --header (code 128) are collected.
constexpr const char* WGET_OPTIONS = "^cqSO:o:P:Y:U:T:+t:n::\0-1:\x80::";

// The bits are looked up in the option string and the long option table, so they follow when
// options are added or moved there.
enum : unsigned {
    OPT_CONTINUE = option_bit(WGET_OPTIONS, 'c'),
    OPT_QUIET = option_bit(WGET_OPTIONS, 'q'),
    OPT_SERVER_RESPONSE = option_bit(WGET_OPTIONS, 'S'),
    OPT_OUTPUT_DOCUMENT = option_bit(WGET_OPTIONS, 'O'),
    OPT_OUTPUT_FILE = option_bit(WGET_OPTIONS, 'o'),
    OPT_SPIDER = option_bit(WGET_OPTIONS, WGET_LONG_OPTIONS, CODE_SPIDER),
    OPT_NO_CHECK_CERTIFICATE =
        option_bit(WGET_OPTIONS, WGET_LONG_OPTIONS, CODE_NO_CHECK_CERTIFICATE),
};

// The built-in headers that a --header line of the same name replaces.
enum : unsigned {
    HEADER_HOST = 1 << 0,
    HEADER_USER_AGENT = 1 << 1,
    HEADER_RANGE = 1 << 2,
    HEADER_AUTHORIZATION = 1 << 3,
    HEADER_PROXY_AUTHORIZATION = 1 << 4,
};

struct replaceable_header {
    const char* name;
    unsigned bit;
};

// The colon is part of each name, so that "Host:" does not match a header such as "Hostname: x".
constexpr replaceable_header REPLACEABLE_HEADERS[] = {
    {"Host:", HEADER_HOST},
    {"User-Agent:", HEADER_USER_AGENT},
    {"Range:", HEADER_RANGE},
    {"Authorization:", HEADER_AUTHORIZATION},
    {"Proxy-Authorization:", HEADER_PROXY_AUTHORIZATION},
};

constexpr int DEFAULT_TIMEOUT_SECONDS = 900;
constexpr int REDIRECTION_BUDGET = 16;
constexpr std::size_t LINE_LIMIT = 4095;
constexpr std::size_t BODY_PIECE = 65536;
constexpr std::size_t AUTHORIZATION_LIMIT = 3062;
constexpr int POLL_MILLISECONDS = 1000;
// The courtesy password of anonymous FTP logins.
constexpr const char* ANONYMOUS_FTP_PASSWORD = "quindle";

enum : int {
    FTP_COMMAND_OK = 200,
    FTP_READY = 220,
    FTP_LOGGED_IN = 230,
    FTP_NEED_PASSWORD = 331,
    FTP_FILE_STATUS = 213,
    FTP_EXTENDED_PASSIVE = 229,
    FTP_PASSIVE = 227,
    FTP_RESTART_PENDING = 350,
    FTP_OPENING_DATA = 150,
    FTP_TRANSFER_COMPLETE = 226,
};

// Set by the alarm; a connect or a line read that waits gives up then.
volatile std::sig_atomic_t alarm_fired = 0;

void wget_alarm_handler(int) {
    alarm_fired = 1;
}

// One state serves all URLs of the command. The options and the joined headers last for the whole
// run; fetch_url clears the resume offset for each URL and the length and chunk fields before each
// request.
struct wget_state {
    unsigned options = 0;
    // Bytes still expected: from Content-Length, a chunk size or SIZE.
    std::int64_t content_length = 0;
    // The size of the partial file that -c continues.
    std::int64_t resume_offset = 0;
    // Bytes of this body so far.
    std::int64_t transferred = 0;
    std::string progress_name;
    progress_line_state progress;
    // Whether the progress line last drawn still waits for its newline.
    bool progress_on_terminal = false;
    const char* dir_prefix = nullptr;
    const char* post_data = nullptr;
    // Each --header value with its CR LF.
    std::string extra_headers;
    // HEADER_ bits of the built-in headers that --header values replace.
    unsigned replaced_headers = 0;
    std::string output_name;
    const char* log_name = nullptr;
    // Compared with "off" alone; another value leaves the proxies in use.
    const char* proxy_switch = "on";
    const char* user_agent = "Wget";
    // -1 while no output is open. A descriptor set beforehand, for standard output or a partial
    // file, keeps open_output from opening the name.
    int output_fd = -1;
    // O_EXCL makes an existing file an error instead of overwriting it; wget_entry takes the flag
    // out for -O.
    int open_flags = O_WRONLY | O_CREAT | O_TRUNC | O_EXCL;
    // 0 means no limit: alarm(0) sets no alarm, and wait_for_input does not count down from 0.
    int timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
    bool chunked = false;
    // Whether content_length counts down to the end of the body.
    bool length_known = false;
};

// A connection: the descriptor the command reads and writes in plain text
// and, for TLS, the child that speaks it.
struct connection {
    unique_fd fd;
    pid_t tls_child = -1;
};

bool quiet(const wget_state& state) {
    return state.options & OPT_QUIET;
}

void arm_download_alarm(const wget_state& state) {
    // The flag is cleared before the alarm is set, so an expiry seen later belongs to this wait.
    alarm_fired = 0;
    alarm(static_cast<unsigned>(state.timeout_seconds));
}

void disarm_download_alarm() {
    // The alarm is cancelled first; cleared the other way round, the flag could be set again by an
    // alarm that fires in between.
    alarm(0);
    alarm_fired = 0;
}

[[noreturn]] void die_of_timeout() {
    fatal_error_text("download timed out");
}

// In a TLS child: it ends with the command, which may die of a time-out or
// an error while the child still waits for the server.
void end_with_parent(pid_t parent) {
    // The signal comes only for a parent that dies after this call. The comparison catches one
    // that died earlier, when the child already has another parent, so the pid must be taken
    // before the fork.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(EXIT_FAILURE);
}

// ---- Lines of the protocols. ----------------------------------------------

// One reply line, cut at its first control character other than a tab
// (tabs become spaces), shown with -S through format. The end of input is
// fatal.
std::string read_response_line(const wget_state& state, connection_reader& input,
                               const char* format, bool* ended_with_newline = nullptr) {
    // Each line gets the full time-out anew. The flag has to be looked at before
    // disarm_download_alarm clears it, else a time-out would be reported as a plain read error.
    arm_download_alarm(state);
    const auto line = input.read_line(LINE_LIMIT);
    if (!line && alarm_fired)
        die_of_timeout();
    disarm_download_alarm();
    if (!line)
        fatal_errno_text("error getting response");
    std::string text;
    for (const char c : *line) {
        // The cut also removes the CR of the line end. Without the cast, bytes from 0x80 up would
        // be negative where char is signed and would end the line too.
        if (static_cast<unsigned char>(c) < ' ' && c != '\t')
            break;
        text += c == '\t' ? ' ' : c;
    }
    // False tells the caller that the line did not end here, as when LINE_LIMIT cut it, and that
    // the next read continues it.
    if (ended_with_newline)
        *ended_with_newline = input.ended_with_newline();
    if ((state.options & OPT_SERVER_RESPONSE) && format)
        std::fprintf(stderr, format, text.c_str());
    return text;
}

struct header_line {
    std::string name;
    std::string value;
};

bool is_header_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// The next header with its name in lower case and its value without the
// blanks around it; none at the empty line that ends the headers.
std::optional<header_line> read_header_line(const wget_state& state, connection_reader& input) {
    bool whole = true;
    const std::string line = read_response_line(state, input, "  %s\n", &whole);
    // An empty line ends the headers, and so does a line that begins with a control character,
    // since it was cut to nothing.
    if (line.empty())
        return std::nullopt;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        fatal_error("bad header line: %s", line.c_str());
    header_line header;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!is_header_name_char(line[i]))
            fatal_error("bad header line: %s", line.c_str());
        // Only ASCII letters are folded, whatever the locale, so read_headers can compare with
        // lower-case names. "Content-Length:  42 " becomes "content-length" and "42".
        header.name +=
            static_cast<char>(line[i] >= 'A' && line[i] <= 'Z' ? line[i] - 'A' + 'a' : line[i]);
    }
    const std::size_t value = line.find_first_not_of(" \t", colon + 1);
    if (value != std::string::npos) {
        header.value = line.substr(value);
        header.value.erase(header.value.find_last_not_of(" \t") + 1);
    }
    // The rest of an overlong line is read and dropped; otherwise its next piece would be taken
    // for a header of its own. The name and colon must therefore fall within the first LINE_LIMIT
    // bytes.
    while (!whole)
        read_response_line(state, input, nullptr, &whole);
    return header;
}

void refuse_line_break(const std::string& value, const char* what) {
    if (value.find_first_of("\r\n") != std::string::npos)
        fatal_error("bad %s: line break", what);
}

// Sends a command (none: only reads the greeting) and returns the code of
// the reply's last line; reply receives that line.
int ftp_command(const wget_state& state, int fd, connection_reader& input, const char* command,
                const std::string& argument, std::string& reply) {
    // Commands that take an argument carry their blank in the name ("SIZE "), because the two are
    // simply joined. The argument may come from a URL, and a line break in it would start a second
    // command.
    if (command) {
        refuse_line_break(argument, "FTP argument");
        const std::string line = std::string(command) + argument + "\r\n";
        if (state.options & OPT_SERVER_RESPONSE) {
            const bool secret = std::strcmp(command, "PASS ") == 0;
            std::fprintf(stderr, "--> %s%s\n\n", command, secret ? "****" : argument.c_str());
        }
        send_all_or_die(fd, line.data(), line.size());
    }
    for (;;) {
        reply = read_response_line(state, input, "%s\n");
        // In a reply of several lines the earlier ones have a '-' after the code: "230-Welcome" is
        // passed over and "230 Logged in" ends the loop. The length test also lets callers take
        // reply.substr(4).
        if (reply.size() >= 4 && reply[0] >= '0' && reply[0] <= '9' && reply[3] == ' ')
            break;
    }
    return text_to_nonnegative_int_or_die(reply.substr(0, 3).c_str());
}

// A plain unsigned decimal number that fits, else none.
std::optional<std::int64_t> parse_length(std::string_view text) {
    // Eighteen digits stay below 10^18, well under the limit of about 9.2 * 10^18, so the
    // multiplication below cannot overflow. A sign or a blank is refused as well.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// ---- Connecting. ----------------------------------------------------------

unique_fd connect_with_timeout(const wget_state& state, const socket_address_record& address) {
    unique_fd fd = socket_or_die(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    arm_download_alarm(state);
    const int result = ::connect(fd.get(), address.get(), address.length);
    // An interrupted connect counts as a time-out only when the alarm caused it, so the test has
    // to precede the disarming, which clears the flag.
    if (result < 0 && errno == EINTR && alarm_fired)
        die_of_timeout();
    disarm_download_alarm();
    if (result < 0) {
        const auto text =
            format_socket_address(address.get(), ADDRESS_NUMERIC_HOST | ADDRESS_WITHOUT_PORT);
        fatal_errno("can't connect to remote host (%s)", text ? text->c_str() : "?");
    }
    return fd;
}

bool is_numeric_address(const std::string& name) {
    // Sixteen bytes hold the larger of the two, an IPv6 address. The name must come without
    // brackets, as split_host_port returns it.
    unsigned char bytes[16];
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

// The argument vector of "openssl s_client" for host (with or without its
// port). Unless --no-check-certificate, the certificate must be trusted and
// name the host (or its address).
std::vector<std::string> ssl_client_arguments(const wget_state& state, const std::string& host,
                                              std::uint16_t port) {
    const host_and_port parts = split_host_port(host);
    const std::string name(parts.name);
    std::string target = host;
    // The -connect value needs a port: "example.org" becomes "example.org:443". A bracketed
    // address keeps its brackets, so that its own colons are not mistaken for the port's.
    if (!parts.port)
        target = (host.starts_with('[') ? host : name) + ":" + std::to_string(port);
    std::vector<std::string> arguments = {"openssl", "s_client", "-quiet", "-connect", target};
    const bool numeric = is_numeric_address(name);
    // Server name indication is defined for host names, not for addresses, so a numeric host is
    // sent without it.
    if (!numeric)
        arguments.insert(arguments.end(), {"-servername", name});
    // By itself s_client carries on after a failed verification. The first option turns that into
    // a failure, the second also ties the certificate to the requested name.
    if (!(state.options & OPT_NO_CHECK_CERTIFICATE))
        arguments.insert(arguments.end(), {"-verify_return_error",
                                           numeric ? "-verify_ip" : "-verify_hostname", name});
    return arguments;
}

// Runs openssl on one end of a socket pair and returns the other, or an
// empty owner when the program could not be started.
connection spawn_ssl_client(const wget_state& state, const std::string& host, std::uint16_t port) {
    const std::vector<std::string> arguments = ssl_client_arguments(state, host, port);
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, which must stay alive and unchanged until
    // the exec.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
        fatal_errno_text("socketpair");
    // The child writes the exec's errno here; nothing comes when it worked.
    int report[2];
    // The close-on-exec flag makes the pipe tell the outcome: a successful exec closes the write
    // end and the parent reads nothing, a failed one leaves an errno to read.
    if (pipe2(report, O_CLOEXEC) < 0)
        fatal_errno_text("pipe");
    // Text still in the stdio buffers would be copied into the child and could be written twice.
    flush_all_streams();
    const pid_t parent = getpid();
    const pid_t child = fork_or_die();
    if (child == 0) {
        end_with_parent(parent);
        // The copies made by dup2 do not carry the close-on-exec flag, so they survive the exec
        // while both original ends are closed by it.
        dup2(pair[1], STDIN_FILENO);
        dup2(pair[1], STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0)
            dup2(null_fd, STDERR_FILENO);
        execvp(argv[0], argv.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t ignored = write(report[1], &error, sizeof error);
        _exit(127);
    }
    // The parent must give up its copies of the child's ends. With pair[1] open it would not see
    // the end of the stream, and with report[1] open the read below would wait forever after a
    // successful exec.
    close(pair[1]);
    close(report[1]);
    int error = 0;
    const ssize_t got = read_retry(report[0], &error, sizeof error);
    close(report[0]);
    connection result;
    // openssl could not be started. The child is collected and the empty fd tells
    // open_http_connection to fall back to the built-in client.
    if (got > 0) {
        close(pair[0]);
        waitpid_retry(child, nullptr, 0);
        return result;
    }
    result.fd.reset(pair[0]);
    result.tls_child = child;
    return result;
}

// Closes the connection and collects its TLS child; false when the child
// failed, which for a stream read to its end means that the end was no
// proper one (a bad record, say).
bool close_connection(connection& link) {
    // The descriptor is closed before the wait, so that a child still waiting for input from the
    // command sees its end and can finish.
    link.fd.reset();
    if (link.tls_child <= 0)
        return true;
    int status = 0;
    waitpid_retry(link.tls_child, &status, 0);
    // With this reset, a second call finds nothing to do and returns true, which lets
    // fetch_http_once and fetch_ftp close a link that retrieve_file_data has already closed.
    link.tls_child = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Puts the built-in TLS client, in a child, between the connected socket of
// link and the command, which goes on with plain text on the same
// descriptor number.
void spawn_tls_helper(const wget_state& state, const std::string& host, connection& link,
                      unsigned flags) {
    const std::string name(split_host_port(host).name);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
        fatal_errno_text("socketpair");
    flush_all_streams();
    const pid_t parent = getpid();
    const pid_t child = fork_or_die();
    if (child == 0) {
        end_with_parent(parent);
        // If the child kept the command's end open, it would not see the end of input when the
        // command closes its own.
        close(pair[0]);
        dup2_or_die(pair[1], STDIN_FILENO);
        dup2_or_die(pair[1], STDOUT_FILENO);
        tls_state tls;
        // In the child link.fd is still the TCP socket, so the TLS side runs over it while
        // standard input and output carry the plain text.
        tls.in_fd = tls.out_fd = link.fd.get();
        tls.verify_peer = !(state.options & OPT_NO_CHECK_CERTIFICATE);
        tls_handshake(tls, name.c_str());
        tls_run_copy_loop(tls, flags);
        _exit(EXIT_SUCCESS);
    }
    close(pair[1]);
    // The command's copy of the TCP socket is replaced here, which leaves the server's connection
    // to the child. Code that holds the descriptor number needs no change.
    dup2_or_die(pair[0], link.fd.get());
    close(pair[0]);
    link.tls_child = child;
}

connection open_http_connection(const wget_state& state, const parsed_url& server,
                                const socket_address_record& address) {
    if (server.scheme == url_scheme::HTTPS) {
        // openssl makes its own connection from the host text, so address goes unused on this
        // path; it serves the fallback and plain http.
        connection link = spawn_ssl_client(state, server.host, server.default_port);
        if (link.fd)
            return link;
    }
    connection link;
    link.fd = connect_with_timeout(state, address);
    if (server.scheme == url_scheme::HTTPS)
        spawn_tls_helper(state, server.host, link, 0);
    return link;
}

// ---- The body. ------------------------------------------------------------

void draw_progress(wget_state& state) {
    if (quiet(state) || (state.options & OPT_OUTPUT_FILE))
        return;
    // The sum stays the same while the body comes in: 100 bytes resumed, 50 received and 150 to
    // come make 300. In a chunked body content_length covers just the current chunk, so the total
    // is given as 0.
    const std::uint64_t total =
        state.length_known && !state.chunked
            ? static_cast<std::uint64_t>(state.resume_offset + state.transferred +
                                         state.content_length)
            : 0;
    const int drawn =
        draw_progress_line(state.progress, static_cast<std::uint64_t>(state.resume_offset),
                           static_cast<std::uint64_t>(state.transferred), total);
    // A negative result leaves the flag as the last drawn line set it.
    if (drawn >= 0)
        state.progress_on_terminal = drawn == 0;
}

void start_progress(wget_state& state) {
    state.transferred = 0;
    state.progress_on_terminal = false;
    if (quiet(state) || (state.options & OPT_OUTPUT_FILE))
        return;
    start_progress_line(state.progress, state.progress_name.c_str());
    draw_progress(state);
}

void end_progress(wget_state& state) {
    // The last state is drawn before the newline, so that messages which follow start on a line of
    // their own.
    draw_progress(state);
    if (state.progress_on_terminal)
        write_char_stderr('\n');
    state.progress_on_terminal = false;
    state.transferred = 0;
}

// The size line of the next chunk; 0 ends the body.
void read_chunk_size(wget_state& state, connection_reader& input) {
    const std::string line = read_response_line(state, input, nullptr);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old error would look like a bad
    // chunk.
    errno = 0;
    // Parsing stops at the first character that is no hex digit, so "1a;name=value" gives 26 and
    // the extension is ignored. An empty line moves end nowhere and is refused below.
    const long long size = std::strtoll(line.c_str(), &end, 16);
    if (end == line.c_str() || errno || size < 0)
        fatal_error("bad chunk length '%s'", line.c_str());
    state.content_length = size;
    state.length_known = true;
}

// Waits up to a second for input; a stall of timeout_seconds is fatal.
void wait_for_input(wget_state& state, int fd, int& stall_seconds) {
    pollfd wanted = {fd, POLLIN, 0};
    // A hang-up or an error also ends the poll with a nonzero result; the caller's next read then
    // finds out which it was.
    if (poll_retry(&wanted, 1, POLL_MILLISECONDS) != 0)
        return;
    // One empty poll takes a second off the count, so 900 of them in a row end the download. A
    // count that starts at 0 is left alone.
    if (stall_seconds != 0 && --stall_seconds == 0) {
        end_progress(state);
        die_of_timeout();
    }
}

// Copies pieces until the known length is used up or the input ends.
void copy_body_pieces(wget_state& state, connection_reader& input, int fd,
                      std::vector<char>& buffer) {
    int stall_seconds = state.timeout_seconds;
    // Reads must not block here, or a stalled server would hold the command inside read_some,
    // where no alarm is set; EAGAIN leads to the counted wait instead.
    set_nonblocking(fd);
    while (!state.length_known || state.content_length > 0) {
        std::size_t want = buffer.size();
        // Reading past the known length would swallow what follows a chunk, namely its line end
        // and the next size line. With 10 bytes left the request is for 10, not for the whole
        // buffer.
        if (state.length_known && state.content_length < static_cast<std::int64_t>(want))
            want = static_cast<std::size_t>(state.content_length);
        const ssize_t got = input.read_some(buffer.data(), want);
        // The end of input is no error at this point; a content_length still above 0 tells
        // retrieve_file_data that bytes are missing.
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                wait_for_input(state, fd, stall_seconds);
                continue;
            }
            end_progress(state);
            fatal_errno_text("read error");
        }
        write_all_or_die(state.output_fd, buffer.data(), static_cast<std::size_t>(got));
        state.transferred += got;
        if (state.length_known)
            state.content_length -= got;
        // The limit is on silence and not on the whole transfer, so received data starts the count
        // again.
        stall_seconds = state.timeout_seconds;
        draw_progress(state);
    }
    // The size lines between chunks go through read_response_line, which relies on a read that
    // waits and on the alarm.
    clear_nonblocking(fd);
}

// Saves the body; link, when given, is the connection that a body without
// a length ends with, whose TLS child must then have ended well.
void retrieve_file_data(wget_state& state, connection_reader& input, int fd,
                        connection* link = nullptr) {
    const bool to_stdout = state.output_fd == STDOUT_FILENO;
    if (!quiet(state)) {
        if (to_stdout)
            std::fputs("writing to stdout\n", stderr);
        else
            std::fprintf(stderr, "saving to '%s'\n", state.output_name.c_str());
    }
    start_progress(state);
    std::vector<char> buffer(BODY_PIECE);
    if (state.chunked)
        read_chunk_size(state, input);
    while (!state.chunked || state.content_length > 0) {
        copy_body_pieces(state, input, fd, buffer);
        // Without chunks one pass takes the whole body. With them, bytes left over mean that the
        // input ended inside a chunk, and the check after the loop reports it.
        if (!state.chunked || state.content_length > 0)
            break;
        // The data of a chunk is followed by a line end of its own, which has to go before the
        // next size line can be read.
        read_response_line(state, input, nullptr);
        read_chunk_size(state, input);
    }
    // Saved now because length_known is overwritten two lines on. Setting it and clearing chunked
    // lets the last progress line show the bytes received as the total.
    const bool ended_by_close = !state.length_known;
    state.chunked = false;
    state.length_known = true;
    end_progress(state);
    // What remains of the announced length is missing from the file. A body without a length left
    // this at 0 and is judged by the TLS child's exit status instead.
    if (state.content_length != 0)
        fatal_errno_text("connection closed prematurely");
    if (ended_by_close && link && !close_connection(*link))
        fatal_error_text("TLS connection failed");
    // A restarted download leaves no stale tail; standard output may be a
    // file that others append to, and is never cut.
    if (!to_stdout) {
        // Where the output cannot seek, as with a pipe, there is no position and nothing to cut.
        // EINVAL comes from targets such as devices that cannot be truncated.
        const off_t position = lseek(state.output_fd, 0, SEEK_CUR);
        if (position >= 0 && ftruncate(state.output_fd, position) < 0 && errno != EINVAL)
            fatal_errno("can't truncate '%s'", state.output_name.c_str());
    }
    if (!quiet(state)) {
        if (to_stdout)
            std::fputs("written to stdout\n", stderr);
        else
            std::fprintf(stderr, "'%s' saved\n", state.output_name.c_str());
    }
}

void open_output(wget_state& state) {
    // The file is created only once the server has agreed to send, so a refused URL leaves no
    // empty file behind. With -O the descriptor of the first URL is used again.
    if (state.output_fd < 0)
        state.output_fd = open_path_or_die(state.output_name.c_str(), state.open_flags).release();
}

void close_output_unless_kept(wget_state& state) {
    // With -O the following URLs are written after this one, and wget_entry closes the file at the
    // end.
    if (state.options & OPT_OUTPUT_DOCUMENT)
        return;
    close_or_die(state.output_fd);
    state.output_fd = -1;
}

// The server did not take the restart: the whole file comes again.
void restart_from_beginning(wget_state& state) {
    state.resume_offset = 0;
    // The new data overwrites the partial file from its start, and retrieve_file_data cuts off
    // what is left of the old one beyond it.
    if (state.output_fd >= 0)
        lseek_or_die(state.output_fd, 0, SEEK_SET);
}

// ---- FTP. -----------------------------------------------------------------

void ftp_login(const wget_state& state, int fd, connection_reader& input, const parsed_url& url) {
    std::string user = "anonymous";
    std::string password = ANONYMOUS_FTP_PASSWORD;
    if (url.user) {
        // The first colon separates the two, so "me:a:b" logs in as "me" with the password "a:b".
        // A user without a colon keeps the anonymous password.
        const std::size_t colon = url.user->find(':');
        user = url.user->substr(0, colon);
        if (colon != std::string::npos)
            password = url.user->substr(colon + 1);
    }
    std::string reply;
    int code = ftp_command(state, fd, input, "USER ", user, reply);
    // A server that needs no password answers USER with 230 at once, and PASS is then left out.
    if (code == FTP_NEED_PASSWORD)
        code = ftp_command(state, fd, input, "PASS ", password, reply);
    if (code != FTP_LOGGED_IN)
        fatal_error("ftp login: %s", reply.c_str());
}

// The data port of the server's passive mode, extended or not.
int ftp_passive_port(const wget_state& state, int fd, connection_reader& input) {
    std::string reply;
    // PASV is sent only when EPSV is refused, so reply ends up with the answer that names the
    // port. A failure of either kind is reported under PASV.
    if (ftp_command(state, fd, input, "EPSV", "", reply) != FTP_EXTENDED_PASSIVE &&
        ftp_command(state, fd, input, "PASV", "", reply) != FTP_PASSIVE)
        fatal_error("bad response to %s: %s", "PASV", reply.c_str());
    const int port = parse_passive_reply(reply);
    if (port < 0)
        fatal_error("bad response to %s: %s", "PASV", reply.c_str());
    return port;
}

// Over ftps the control connection is under TLS from its start, and the
// data connection too once the server has taken "PROT P"; when it refuses,
// the data comes in the clear. Servers take PROT only after PBSZ, and settle
// a data connection's protection when they accept it, so both come before
// the passive command.
bool ftp_protect_data(const wget_state& state, int fd, connection_reader& input) {
    std::string reply;
    // The answer to PBSZ is not looked at; the one to PROT decides.
    ftp_command(state, fd, input, "PBSZ 0", "", reply);
    return ftp_command(state, fd, input, "PROT P", "", reply) == FTP_COMMAND_OK;
}

void fetch_ftp(wget_state& state, const parsed_url& target, const socket_address_record& address) {
    const bool secure = target.scheme == url_scheme::FTPS;
    connection control;
    control.fd = connect_with_timeout(state, address);
    if (secure)
        spawn_tls_helper(state, target.host, control, TLS_COPY_STOP_AT_INPUT_END);
    const int control_fd = control.fd.get();
    connection_reader input(control_fd, &alarm_fired);
    std::string reply;
    if (ftp_command(state, control_fd, input, nullptr, "", reply) != FTP_READY)
        fatal_error_text(reply.c_str());
    ftp_login(state, control_fd, input, target);
    const bool protected_data = secure && ftp_protect_data(state, control_fd, input);
    // Binary mode keeps the server from converting line ends, which would corrupt files and make
    // SIZE differ from the bytes sent. It must be set before SIZE is asked.
    ftp_command(state, control_fd, input, "TYPE I", "", reply);
    // A server without SIZE leaves length_known false, and the body then ends where the data
    // connection closes.
    if (ftp_command(state, control_fd, input, "SIZE ", target.path, reply) == FTP_FILE_STATUS) {
        const std::string value = reply.substr(4);
        const auto length = parse_length(value);
        if (!length)
            fatal_error("bad SIZE value '%s'", value.c_str());
        state.content_length = *length;
        state.length_known = true;
    }
    // The data connection goes to the control connection's address with the port replaced, so an
    // address given in a PASV reply is not used.
    socket_address_record data_address = address;
    set_socket_address_port(data_address.get(), htons(static_cast<std::uint16_t>(
                                                    ftp_passive_port(state, control_fd, input))));
    connection data;
    data.fd = connect_with_timeout(state, data_address);
    // The handshake runs in the child, so the command can go on to send RETR even if the server
    // does not answer it before then.
    if (protected_data)
        spawn_tls_helper(state, target.host, data, 0);
    if (state.resume_offset != 0) {
        if (ftp_command(state, control_fd, input, "REST ", std::to_string(state.resume_offset),
                        reply) == FTP_RESTART_PENDING) {
            // SIZE counts the whole file, but after REST just the rest arrives: 1000 bytes with
            // 400 on disk leave 600 to expect.
            if (state.length_known)
                state.content_length -= state.resume_offset;
        } else {
            restart_from_beginning(state);
        }
    }
    // Preliminary replies up to 150 let the transfer begin, 125 among them; the higher codes are
    // taken as refusals.
    if (ftp_command(state, control_fd, input, "RETR ", target.path, reply) > FTP_OPENING_DATA)
        fatal_error("bad response to %s: %s", "RETR", reply.c_str());
    open_output(state);
    connection_reader data_input(data.fd.get(), &alarm_fired);
    retrieve_file_data(state, data_input, data.fd.get(), &data);
    close_output_unless_kept(state);
    // The data child was forked with a copy of the control descriptor, so it is collected before
    // the control connection is closed and its own child waited for.
    close_connection(data);
    // No command is sent: this is the server's second reply to RETR, which follows the data.
    if (ftp_command(state, control_fd, input, nullptr, "", reply) != FTP_TRANSFER_COMPLETE)
        fatal_error("ftp error: %s", reply.c_str());
    close_connection(control);
}

// ---- HTTP. ----------------------------------------------------------------

std::string basic_credentials(const std::string& user) {
    const std::string_view shown = std::string_view(user).substr(0, AUTHORIZATION_LIMIT);
    // Base64 makes 4 characters of each started group of 3 bytes: 5 bytes need 2 groups, hence 8
    // characters and one spare. The returned end gives the length actually used.
    std::string encoded(4 * ((shown.size() + 2) / 3) + 1, '\0');
    char* end = bytes_to_base64_with_table(
        encoded.data(),
        std::span(reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size()),
        BASE64_STANDARD_TABLE);
    encoded.resize(static_cast<std::size_t>(end - encoded.data()));
    return encoded;
}

// Without a proxy both URLs are the same and a redirection changes both. With one, only target
// moves on and server stays the proxy.
struct http_target {
    parsed_url target;
    // The server connected to: the target itself, or the proxy.
    parsed_url server;
    bool via_proxy = false;
};

bool replaced(const wget_state& state, unsigned header) {
    return state.replaced_headers & header;
}

std::string build_request(const wget_state& state, const http_target& request) {
    const parsed_url& target = request.target;
    const char* method = state.post_data ? "POST" : "GET";
    std::string text;
    if (request.via_proxy)
        text = format_alloc_or_die("%s %s://%s/%s HTTP/1.1\r\n", method,
                                   url_scheme_name(target.scheme), target.host.c_str(),
                                   target.path.c_str());
    else
        text = format_alloc_or_die("%s /%s HTTP/1.1\r\n", method, target.path.c_str());
    if (!replaced(state, HEADER_HOST))
        text += "Host: " + target.host + "\r\n";
    if (!replaced(state, HEADER_USER_AGENT))
        text += std::string("User-Agent: ") + state.user_agent + "\r\n";
    // Each request has its own connection, and a body without a length is recognised by the server
    // closing it.
    text += "Connection: close\r\n";
    if (target.user && !replaced(state, HEADER_AUTHORIZATION))
        text += "Authorization: Basic " + basic_credentials(*target.user) + "\r\n";
    if (request.via_proxy && request.server.user && !replaced(state, HEADER_PROXY_AUTHORIZATION))
        text += "Proxy-Authorization: Basic " + basic_credentials(*request.server.user) + "\r\n";
    if (state.resume_offset != 0 && !replaced(state, HEADER_RANGE))
        text += format_alloc_or_die("Range: bytes=%lld-\r\n",
                                    static_cast<long long>(state.resume_offset));
    // The lines already end in CR LF and must come before the empty line that both branches below
    // add to close the headers.
    text += state.extra_headers;
    if (state.post_data)
        text += format_alloc_or_die(
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %zu\r\n\r\n%s",
            std::strlen(state.post_data), state.post_data);
    else
        text += "\r\n";
    return text;
}

int status_of(const std::string& line) {
    // "HTTP/1.1 200 OK" gives 200. A line without a blank gives -1, which read_status refuses; a
    // second word that is no number gives 0, which it skips like status 100.
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return -1;
    return std::atoi(line.c_str() + blank + 1);
}

// Reads status lines until one that is not informational; a status that is
// no success, no accepted partial answer and no redirection is fatal.
void read_status(wget_state& state, connection_reader& input) {
    for (;;) {
        const std::string line = read_response_line(state, input, "  %s\n");
        const int status = status_of(line);
        if (status == 0 || status == 100) {
            // An interim answer has headers and an empty line of its own; they are read off so
            // that the next line is the real status.
            while (read_header_line(state, input)) {
            }
            continue;
        }
        if (status >= 200 && status <= 204) {
            // A plain success after a Range request means that the server sends the file from its
            // first byte, so the output goes back to the start instead of repeating data after the
            // partial file.
            if (state.resume_offset != 0) {
                report_error_text("restart failed");
                restart_from_beginning(state);
            }
            return;
        }
        // 206 is accepted only when a range was asked for, since its body would otherwise be an
        // unrequested fragment.
        if ((status == 206 && state.resume_offset != 0) || (status >= 300 && status <= 303))
            return;
        fatal_error("server returned error: %s", line.c_str());
    }
}

// BODY means the headers ended without a redirection. The other two ask fetch_url for another
// round, RECONNECT with the address it has and RESOLVE with a fresh lookup.
enum class after_headers : std::uint8_t { BODY, RECONNECT, RESOLVE };

after_headers read_headers(wget_state& state, connection_reader& input, http_target& request,
                           int& redirections_left) {
    while (const auto header = read_header_line(state, input)) {
        if (header->name == "content-length") {
            const auto length = parse_length(header->value);
            if (!length)
                fatal_error("content-length %s is garbage", header->value.c_str());
            state.content_length = *length;
            state.length_known = true;
        } else if (header->name == "transfer-encoding") {
            std::string value = header->value;
            lowercase_in_place(value.data());
            if (value != "chunked")
                fatal_error("transfer encoding '%s' is not supported", value.c_str());
            state.chunked = true;
        } else if (header->name == "location") {
            // The count drops before the test, so a budget of 16 allows 16 redirections and the
            // 17th is fatal.
            if (--redirections_left < 0)
                fatal_error_text("too many redirections");
            parsed_url next_target = resolve_url_reference_or_die(request.target, header->value);
            // Compared before request.target is overwritten. The host text includes a port as
            // written, so a change of port, like one of scheme, leads to a new lookup.
            const bool same_server = next_target.host == request.target.host &&
                                     next_target.scheme == request.target.scheme;
            request.target = std::move(next_target);
            // The connection still goes to the proxy, whose address is known, whatever host the
            // new target names.
            if (request.via_proxy)
                return after_headers::RECONNECT;
            request.server = request.target;
            return same_server ? after_headers::RECONNECT : after_headers::RESOLVE;
        }
    }
    return after_headers::BODY;
}

// One request and its answer; the answer's body is saved unless it
// redirects.
after_headers fetch_http_once(wget_state& state, http_target& request,
                              const socket_address_record& address, int& redirections_left) {
    connection link = open_http_connection(state, request.server, address);
    const std::string text = build_request(state, request);
    send_all_or_die(link.fd.get(), text.data(), text.size());
    // The descriptor is one end of the socket pair here, so this tells the TLS child that the
    // request is complete while the answer can still be read.
    if (request.server.scheme == url_scheme::HTTPS)
        shutdown(link.fd.get(), SHUT_WR);
    connection_reader input(link.fd.get(), &alarm_fired);
    read_status(state, input);
    const after_headers next = read_headers(state, input, request, redirections_left);
    if (next != after_headers::BODY) {
        // The body of a redirecting answer is left unread. The next round opens a new connection
        // from the request that read_headers has changed.
        close_connection(link);
        return next;
    }
    if (state.options & OPT_SPIDER) {
        if (!quiet(state))
            std::fputs("remote file exists\n", stderr);
    } else {
        open_output(state);
        retrieve_file_data(state, input, link.fd.get(), &link);
        close_output_unless_kept(state);
    }
    close_connection(link);
    return after_headers::BODY;
}

// ---- One URL. -------------------------------------------------------------

const char* proxy_for(const wget_state& state, const parsed_url& target) {
    if (std::strcmp(state.proxy_switch, "off") == 0)
        return nullptr;
    // https shares http_proxy with http, and ftps shares ftp_proxy with ftp. A variable that is
    // set but empty counts as no proxy.
    const char* proxy = std::getenv(url_scheme_is_ftp(target.scheme) ? "ftp_proxy" : "http_proxy");
    return proxy && *proxy ? proxy : nullptr;
}

// An IPv6 zone ("%eth0") names a local interface, not the host.
void drop_address_zone(std::string& host) {
    if (!host.starts_with('['))
        return;
    const std::size_t percent = host.find('%');
    const std::size_t close = host.find(']');
    if (percent == std::string::npos || close == std::string::npos || percent > close)
        return;
    // "[fe80::1%eth0]:80" becomes "[fe80::1]:80". Text other than a port after the bracket leaves
    // the host as it is.
    if (close + 1 == host.size() || host[close + 1] == ':')
        host.erase(percent, close - percent);
}

void choose_output(wget_state& state, const parsed_url& target) {
    if (state.options & OPT_OUTPUT_DOCUMENT)
        return;
    // The query is cut off before the name is taken, as it may hold slashes: "a/b.txt?dir=/x" is
    // saved as "b.txt".
    std::string path = target.path.substr(0, target.path.find('?'));
    const char* name = path.empty() ? "" : base_name_or_root(path.c_str());
    if (!*name || std::strcmp(name, "/") == 0)
        name = "index.html";
    state.output_name = state.dir_prefix ? join_path_alloc(state.dir_prefix, name) : name;
    state.progress_name = base_name_of(state.output_name.c_str());
}

void open_partial_output(wget_state& state) {
    if (!(state.options & OPT_CONTINUE) || state.output_fd >= 0)
        return;
    // Without O_CREAT a missing file just fails to open; the download then starts at 0 and
    // open_output creates the file.
    unique_fd fd(open(state.output_name.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd)
        return;
    // Seeking to the end gives the size to resume from and also puts the descriptor where the new
    // bytes belong.
    state.resume_offset = lseek_or_die(fd.get(), 0, SEEK_END);
    state.output_fd = fd.release();
}

address_record resolve_server(const wget_state& state, const parsed_url& server) {
    address_record address =
        resolve_address(server.host.c_str(), server.default_port, RESOLVE_DIE_ON_ERROR);
    if (!quiet(state)) {
        const auto numeric = format_socket_address(address->get(), ADDRESS_NUMERIC_HOST);
        std::fprintf(stderr, "Connecting to %s (%s)\n", server.host.c_str(),
                     numeric ? numeric->c_str() : "?");
    }
    return address;
}

void fetch_url(wget_state& state, const char* url_text) {
    http_target request;
    request.target = parse_url_or_die(url_text);
    if (const char* proxy = proxy_for(state, request.target)) {
        request.server = parse_url_or_die(proxy);
        request.via_proxy = true;
    } else {
        request.server = request.target;
    }
    // request.server was copied before this, so the connection still uses the zone while the Host
    // header and the request line go out without it.
    drop_address_zone(request.target.host);
    // The name comes from the URL as given and is chosen once, so a redirection does not change
    // where the file is saved.
    choose_output(state, request.target);
    // Only a partial file opened for this URL is continued: with -O, a later
    // URL comes whole after what the earlier ones wrote.
    state.resume_offset = 0;
    open_partial_output(state);

    int redirections_left = REDIRECTION_BUDGET;
    address_record address = resolve_server(state, request.server);
    for (;;) {
        // A redirecting answer may have set these from its own headers; left over, they would give
        // the next body a wrong length.
        state.chunked = false;
        state.length_known = false;
        state.content_length = 0;
        // Tested on each round because an http server may redirect to ftp. Through a proxy even an
        // ftp URL is fetched with an HTTP request.
        if (!request.via_proxy && url_scheme_is_ftp(request.target.scheme)) {
            fetch_ftp(state, request.target, *address);
            return;
        }
        switch (fetch_http_once(state, request, *address, redirections_left)) {
        case after_headers::BODY: return;
        case after_headers::RECONNECT: break;
        case after_headers::RESOLVE: address = resolve_server(state, request.server); break;
        }
    }
}

void join_extra_headers(wget_state& state, const option_list& headers) {
    for (const char* header : headers) {
        const std::string value = header;
        // A line break inside a value would add further lines to the request.
        refuse_line_break(value, "header");
        state.extra_headers += value + "\r\n";
        for (const replaceable_header& row : REPLACEABLE_HEADERS) {
            if (value.starts_with(row.name))
                state.replaced_headers |= row.bit;
        }
    }
}

} // namespace

int wget_entry(int, char** argv) {
    wget_state state;
    // The handler must interrupt blocked calls and not have them restarted; otherwise connect
    // would go on waiting after the alarm.
    install_interrupting_handler(SIGALRM, wget_alarm_handler);
    const char* output_document = nullptr;
    const char* ignored_tries = nullptr;
    const char* ignored_n_family = nullptr;
    option_list headers;
    // The pointers follow the order in which the options with a value appear, from -O to -n, then
    // --header and --post-data; a new one has to be inserted at its matching place.
    state.options = parse_options_long(argv, WGET_OPTIONS, WGET_LONG_OPTIONS, &output_document,
                                       &state.log_name, &state.dir_prefix, &state.proxy_switch,
                                       &state.user_agent, &state.timeout_seconds, &ignored_tries,
                                       &ignored_n_family, &headers, &state.post_data);
    join_extra_headers(state, headers);
    if (output_document) {
        state.output_name = output_document;
        state.progress_name = base_name_of(output_document);
        if (std::strcmp(output_document, "-") == 0) {
            // Standard output has no partial file to continue, and presetting the descriptor keeps
            // a file named "-" from being created.
            state.options &= ~OPT_CONTINUE;
            state.output_fd = STDOUT_FILENO;
        }
        state.open_flags &= ~O_EXCL;
    }
    if (state.log_name && std::strcmp(state.log_name, "-") != 0) {
        unique_fd log = open_path_mode_or_die(state.log_name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // Messages go to standard error throughout, so redirecting the descriptor sends them all
        // to the log.
        dup2_or_die(log.get(), STDERR_FILENO);
    } else {
        // With no log file, or with "-", messages stay on standard error; clearing the bit keeps
        // the progress line.
        state.options &= ~OPT_OUTPUT_FILE;
    }
    for (char** url = argv + optind; *url; ++url)
        fetch_url(state, *url);
    // This closes a file that -O kept open, reporting a late write error. Standard output is left
    // alone, and -1 means that no file is open.
    if (state.output_fd > STDOUT_FILENO)
        close_or_die(state.output_fd);
    return EXIT_SUCCESS;
}
