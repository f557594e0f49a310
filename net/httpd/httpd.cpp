// httpd: a small HTTP/1.0 server. It serves the files below its home
// directory, runs CGI programs and interpreted scripts, forwards URL prefixes
// to other servers, asks for Basic authentication on configured paths and
// admits clients by IPv4 address rules. Every connection carries one request,
// served by a process of its own: a daemon that accepts and forks, or one
// connection on standard input and output under inetd.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/accounts/password_hash.h"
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
#include "lib/text/encodings.h"
#include "lib/text/strings.h"
#include "net/httpd/config.h"

// Serves one HTTP request per process. httpd_entry parses options, binds, reads the configuration
// and drops its rights, in that order; then accept_loop forks a child for each connection, or
// inetd mode serves the one it was given. handle_incoming_and_exit takes a request through address
// check, request line, forwarding, path decoding, per-directory rules, headers and passwords, and
// ends in a file, a program or a status answer. These steps share one httpd_state, whose input
// buffer may still hold body bytes after the headers. Functions whose names end in "exit" do not
// return, and the client is reached through descriptors 0 and 1.
KORVANE_COMMAND("httpd", httpd_entry, usr_sbin, drop,
                "[-ifv[v]] [-c CONFFILE] [-p [IP:]PORT] [-u USER[:GRP]] [-r REALM] [-h HOME]\n"
                "or httpd -d/-e/-m STRING\n"
                "\n"
                "Listen for incoming HTTP requests\n"
                "\n"
                "\t-i\t\tInetd mode: serve the connection on standard input and output\n"
                "\t-f\t\tDon't daemonize\n"
                "\t-v[v]\t\tVerbose: log responses (-vv: also URLs and proxying,\n"
                "\t\t\t-vvv: also connections)\n"
                "\t-p [IP:]PORT\tBind to IP:PORT (default *:80)\n"
                "\t-u USER[:GRP]\tSet uid/gid after binding to port and reading the\n"
                "\t\t\tconfiguration (also with -i)\n"
                "\t-r REALM\tAuthentication realm for 401 responses\n"
                "\t-h HOME\t\tHome directory (default .)\n"
                "\t-c FILE\t\tConfiguration file (default {/etc,HOME}/httpd.conf)\n"
                "\t-m STRING\tMD5 crypt STRING\n"
                "\t-e STRING\tHTML encode STRING\n"
                "\t-d STRING\tURL decode STRING");

namespace {

// The addresses given to parse_options in httpd_entry follow the letters that take a value, c d h
// e r m u p, with the verbosity count last. A second part stands behind the embedded NUL, where
// string functions such as strlen do not reach.
constexpr const char* HTTPD_OPTIONS = "^c:d:h:e:r:m:u:p:ifv\0vv:if";
enum : std::uint32_t {
    OPT_CONFIG = option_bit(HTTPD_OPTIONS, 'c'),
    OPT_DECODE = option_bit(HTTPD_OPTIONS, 'd'),
    OPT_ENCODE = option_bit(HTTPD_OPTIONS, 'e'),
    OPT_MD5 = option_bit(HTTPD_OPTIONS, 'm'),
    OPT_USER = option_bit(HTTPD_OPTIONS, 'u'),
    OPT_INETD = option_bit(HTTPD_OPTIONS, 'i'),
    OPT_FOREGROUND = option_bit(HTTPD_OPTIONS, 'f'),
};

constexpr std::size_t IO_BUFFER_SIZE = 8192;
constexpr std::size_t INPUT_BUFFER_SIZE = 1024;
constexpr std::size_t MAX_REQUEST_LINE = 8191;
// Counted over all header lines together, line ends and dropped characters included; the request
// line is not part of it.
constexpr std::size_t MAX_HEADER_BYTES = 32767;
constexpr std::size_t MAX_LOCATION_TEXT = 8189;
constexpr std::size_t CGI_STATUS_READ = 8184;
constexpr int REQUEST_TIMEOUT_SECONDS = 60;
constexpr int LISTEN_BACKLOG = 9;
constexpr std::uint16_t DEFAULT_PORT = 80;
constexpr std::uint8_t CGI_CHILD_EXIT_CODE = 242;
constexpr int64_t SENDFILE_PIECE = INT64_MAX - 65536;

constexpr char CONFIG_NAME[] = "httpd.conf";
constexpr char INDEX_PROGRAM[] = "/cgi-bin/index.cgi";
constexpr char SERVER_SOFTWARE[] = "SERVER_SOFTWARE=korvane httpd/1.32.0";

struct mime_row {
    // Suffixes written one after another, each with its dot, as mime_type_of searches them.
    const char* suffixes;
    const char* type;
};

constexpr mime_row BUILTIN_MIME_TYPES[] = {
    {".txt.h.c.cc.cpp", "text/plain"},
    {".htm.html", "text/html"},
    {".jpg.jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".css", "text/css"},
    {".js", "application/javascript"},
    {".wav", "audio/wav"},
    {".avi", "video/x-msvideo"},
    {".qt.mov", "video/quicktime"},
    {".mpe.mpeg", "video/mpeg"},
    {".mid.midi", "audio/midi"},
    {".mp3", "audio/mpeg"},
};

// One value for the whole process. The daemon fills only the options and the configuration and
// leaves the request's fields at their defaults, so each forked child starts with a fresh copy of
// them.
struct httpd_state {
    unsigned options = 0;
    int verbose = 0;
    httpd_config config;
    const char* realm = "Web Server Authentication";
    const char* bind_text = "80";

    // The request being served.
    std::uint32_t remote_ip = 0;
    std::string remote_text;
    // No value when the URL had no '?', an empty text when nothing followed it; the redirect and
    // REQUEST_URI keep that difference.
    std::optional<std::string> query;
    // Not empty when the path names a directory without its final '/'; the answer is then 302.
    std::string redirect_url;
    std::string remote_user;
    // Points into the configured rules or the built-in table, so it holds only while the rules are
    // not replaced.
    const char* mime_type = nullptr;
    bool content_gzip = false;
    std::int64_t file_size = -1;
    time_t last_mod = 0;
    std::int64_t range_start = -1; // -1: no range
    std::int64_t range_end = -1;   // -1: to the end of the file
    std::int64_t range_length = 0;
    struct timespec deadline {};

    char input[INPUT_BUFFER_SIZE];
    // The bytes from input_pointer up to input_count are read but not yet used. What is left there
    // after the headers is the start of the body.
    std::size_t input_pointer = 0;
    std::size_t input_count = 0;
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because string views carry no terminator: strncasecmp must stay
    // within both.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool starts_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

std::string http_date(time_t when) {
    struct tm broken {};
    gmtime_r(&when, &broken);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &broken);
    return text;
}

// ---- the connection ---------------------------------------------------------

[[noreturn]] void log_and_exit(httpd_state& state) {
    // Ends the sending direction first, so that the client sees the end of the answer even if
    // another process still holds the socket. The result is ignored, as standard output need not
    // be a socket.
    shutdown(STDOUT_FILENO, SHUT_WR);
    if (state.verbose > 2)
        report_info_text("closed");
    // Whatever was last stored in fatal_exit_code: 0 once httpd_entry has finished its start,
    // another value in a CGI child.
    std::exit(fatal_exit_code);
}

const httpd_status* find_status(unsigned code, std::size_t* index = nullptr) {
    for (std::size_t i = 0; i < HTTP_STATUS_COUNT; ++i) {
        if (HTTP_STATUS_TABLE[i].code == code) {
            // The index also selects the entry of error_pages, which runs parallel to this table.
            if (index)
                *index = i;
            return &HTTP_STATUS_TABLE[i];
        }
    }
    return nullptr;
}

void write_or_end(httpd_state& state, std::string_view text) {
    if (write_all(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        if (state.verbose > 1)
            report_errno_text("error");
        log_and_exit(state);
    }
}

// Bytes that may not stand as they are in a Location header are escaped.
std::string location_escaped(std::string_view path) {
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // The first test covers CR and LF too, so a decoded path stays on its one header line. A
        // space becomes "%20".
        if (byte <= ' ' || byte >= 0x7f || c == '%' || c == '?' || c == '#' || c == '"') {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

// Declared early because the two call each other: send_headers sends error pages through it, and
// it asks send_headers for a file's headers.
[[noreturn]] void send_file_and_exit(httpd_state& state, const char* name, bool headers, bool body);

// The status line and headers of an answer, then its body text or error
// page. The file's own headers go only with a file that is being sent.
void send_headers(httpd_state& state, unsigned code) {
    // The count itself stands for no index, which leaves out the error page for a code that the
    // table lacks.
    std::size_t index = HTTP_STATUS_COUNT;
    const httpd_status* status = find_status(code, &index);
    if (state.verbose)
        report_info("response:%u", code);
    const bool file_answer = code == 200 || code == 206;

    std::string head;
    head.reserve(512);
    head += "HTTP/1.0 " + std::to_string(code) + " " + (status ? status->reason : "") +
            "\r\nDate: " + http_date(std::time(nullptr)) + "\r\nConnection: close\r\n";
    if (!file_answer)
        head += "Content-type: text/html\r\n";
    else if (state.mime_type)
        head += std::string("Content-type: ") + state.mime_type + "\r\n";
    if (code == 401) {
        char realm[1100];
        std::snprintf(realm, sizeof realm, "WWW-Authenticate: Basic realm=\"%.999s\"\r\n",
                      state.realm);
        head += realm;
    }
    if (code == 302) {
        // "/docs" with the query "a=1" becomes "Location: /docs/?a=1".
        std::string location = "Location: " + location_escaped(state.redirect_url) + "/";
        if (state.query)
            location += "?" + *state.query;
        location.resize(std::min(location.size(), MAX_LOCATION_TEXT - 2));
        head += location + "\r\n";
    }
    if (index < HTTP_STATUS_COUNT && !state.config.error_pages[index].empty() &&
        access(state.config.error_pages[index].c_str(), R_OK) == 0) {
        head += "\r\n";
        write_or_end(state, head);
        // The page goes out as it is: with the flag left on, send_file_and_exit would look for a
        // ".gz" copy, and the headers already sent do not mention gzip.
        state.content_gzip = false;
        // With headers false a missing page just ends the connection, so this cannot come back
        // here for a 404.
        send_file_and_exit(state, state.config.error_pages[index].c_str(), false, true);
    }
    if (file_answer && state.file_size >= 0) {
        std::int64_t length = state.file_size;
        if (code == 206) {
            head += "Content-Range: bytes " + std::to_string(state.range_start) + "-" +
                    std::to_string(state.range_end) + "/" + std::to_string(state.file_size) +
                    "\r\n";
            // Both ends count: 0-99 is 100 bytes.
            length = state.range_end - state.range_start + 1;
        }
        head += "Accept-Ranges: bytes\r\nLast-Modified: " + http_date(state.last_mod) +
                "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    }
    if (file_answer && state.content_gzip)
        head += "Content-Encoding: gzip\r\n";
    head += "\r\n";
    // nullptr sends no text at all, while an empty body still sends the page with its title and
    // heading.
    if (status && status->body) {
        char body[512];
        std::snprintf(body, sizeof body,
                      "<HTML><HEAD><TITLE>%u %s</TITLE></HEAD>\n<BODY><H1>%u %s</H1>\n%s\n"
                      "</BODY></HTML>\n",
                      code, status->reason, code, status->reason, status->body);
        head += body;
    }
    write_or_end(state, head);
}

// Answers with a status and ends the process, so the code after a failed check needs no branch of
// its own.
[[noreturn]] void send_headers_and_exit(httpd_state& state, unsigned code) {
    state.content_gzip = false;
    send_headers(state, code);
    log_and_exit(state);
}

// Waits for the client's input until the request's deadline; false when it
// has passed.
bool wait_for_input(httpd_state& state) {
    for (;;) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The seconds and nanoseconds may differ in sign and still add up: a deadline of 100.2 s
        // at 99.9 s gives 1000 - 700 = 300 ms. Taking the clock afresh in each round keeps
        // interrupted waits from stretching the total.
        const long long left_ms = (state.deadline.tv_sec - now.tv_sec) * 1000LL +
                                  (state.deadline.tv_nsec - now.tv_nsec) / 1000000;
        if (left_ms <= 0)
            return false;
        pollfd watched{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&watched, 1, static_cast<int>(std::min(left_ms, 60000LL)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true; // the read reports it
    }
}

// One byte of the request head; -1 at the end of the input. A client that
// has not sent its whole head within the time allowed gets 408.
int next_input_byte(httpd_state& state) {
    // Reads a new block only when the old one is used up, since a refill overwrites the buffer
    // from its start.
    if (state.input_pointer == state.input_count) {
        if (!wait_for_input(state))
            send_headers_and_exit(state, 408);
        const ssize_t got = read_retry(STDIN_FILENO, state.input, sizeof state.input);
        if (got <= 0)
            return -1;
        state.input_pointer = 0;
        state.input_count = static_cast<std::size_t>(got);
    }
    // Through unsigned char, so that a byte 0xff comes out as 255 and not as -1, the end of the
    // input.
    return static_cast<unsigned char>(state.input[state.input_pointer++]);
}

// A line of the request head without CR and LF; none at the end of the
// input before any byte. At most limit characters are kept.
std::optional<std::string> read_request_line(httpd_state& state, std::size_t limit,
                                             std::size_t* total = nullptr) {
    std::string line;
    int c;
    bool any = false;
    while ((c = next_input_byte(state)) >= 0) {
        any = true;
        // Counted before the character is kept or dropped, so a line longer than limit still uses
        // up the allowance.
        if (total && ++*total > MAX_HEADER_BYTES)
            send_headers_and_exit(state, 413);
        if (c == '\n')
            return line;
        if (c != '\r' && line.size() < limit)
            line.push_back(static_cast<char>(c));
    }
    // Input that ends inside a line still yields the part that came.
    if (!any)
        return std::nullopt;
    return line;
}

// "//" to "/", "/./" dropped, "/../" removes the component before it; a
// trailing '/' stays. False when ".." would climb above the root.
bool normalize_url_path(std::string& path) {
    // The parts are views into path, which therefore must not change until result is complete.
    std::vector<std::string_view> parts;
    const std::string_view text = path;
    // Skips the leading '/', which the path must have. For "/a/./b/../c/" the parts end up as "a"
    // and "c", and the empty part after the last '/' keeps the trailing one: "/a/c/".
    std::size_t start = 1;
    bool trailing_slash = false;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view part = text.substr(start, end - start);
        trailing_slash = end < text.size() || part.empty() || part == "." || part == "..";
        if (part == "..") {
            if (parts.empty())
                return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
            trailing_slash = end < text.size() && end + 1 == text.size();
        }
        start = end + 1;
    }
    std::string result;
    for (const std::string_view part : parts) {
        result += '/';
        result += part;
    }
    if (result.empty() || trailing_slash)
        result += '/';
    path = std::move(result);
    return true;
}

bool ip_allowed(const httpd_state& state) {
    for (const httpd_ip_rule& rule : state.config.rules.ip_rules) {
        if ((state.remote_ip & rule.mask) == rule.ip)
            return rule.kind == 'A';
    }
    return !state.config.rules.deny_all;
}

void check_ip_or_forbid(httpd_state& state) {
    if (!ip_allowed(state))
        send_headers_and_exit(state, 403);
}

bool password_matches_hash(const char* given, const char* hash) {
    // An empty hash never matches, whatever password is given.
    if (!*hash)
        return false;
    // The stored hash is passed as the setting, which gives the new hash the same method and salt,
    // as with crypt; equal texts then mean that the password fits.
    std::string hashed = hash_password(given, hash);
    const bool matches = hashed == hash;
    wipe_password(hashed);
    return matches;
}

bool password_accepted(std::string_view given_user, const char* given_password,
                       std::string_view entry_password) {
    // Three kinds of entry: "*" asks the system's accounts, a '$' followed by a digit is a hash,
    // and anything else is compared as plain text. So "$1..." is a hash, but "$x" is the password
    // itself.
    if (entry_password == "*") {
        const std::string user(given_user);
        char buffer[STORED_HASH_BUFFER_SIZE] = {};
        const char* stored = stored_password_hash(find_passwd_by_name(user.c_str()), buffer);
        const bool matches = password_matches_hash(given_password, stored);
        wipe_string(buffer);
        return matches;
    }
    if (entry_password.size() > 1 && entry_password[0] == '$' &&
        std::isdigit(static_cast<unsigned char>(entry_password[1])))
        return password_matches_hash(given_password, std::string(entry_password).c_str());
    return entry_password == given_password;
}

// Whether the credentials ("user:password", or empty) open path: true when
// no rule covers it.
bool check_user_password(httpd_state& state, std::string_view path, const std::string& given) {
    const std::string* matched_path = nullptr;
    for (const httpd_path_auth& entry : state.config.rules.path_auths) {
        // Once a path has matched, only entries for the same path count. As the longest come
        // first, a request for "/a/b/f" with rules for "/a/b" and "/a" can be opened only by a
        // user of "/a/b".
        if (matched_path && entry.path != *matched_path)
            continue;
        // "/doc" covers "/doc" and "/doc/x" but not "/docs", because the character after the
        // prefix must be '/'.
        const bool covers = entry.path == "/" ||
                            (path.starts_with(entry.path) &&
                             (path.size() == entry.path.size() || path[entry.path.size()] == '/'));
        if (!covers)
            continue;
        matched_path = &entry.path;
        const std::size_t colon = given.find(':');
        if (colon == std::string::npos) {
            if (!given.empty() && given == entry.credentials) {
                state.remote_user = given;
                return true;
            }
            continue;
        }
        const std::string_view credentials = entry.credentials;
        const std::size_t entry_colon = credentials.find(':');
        const std::string_view entry_user = credentials.substr(0, entry_colon);
        const std::string_view entry_password = entry_colon == std::string_view::npos
                                                    ? std::string_view()
                                                    : credentials.substr(entry_colon + 1);
        const std::string_view user = std::string_view(given).substr(0, colon);
        // A user of "*" in the entry stands for any name; the password is still checked.
        if (entry_user != "*" && entry_user != user)
            continue;
        if (password_accepted(user, given.c_str() + colon + 1, entry_password)) {
            state.remote_user = user;
            return true;
        }
    }
    return matched_path == nullptr;
}

// What the request head said that the answer depends on.
struct request_head {
    std::string credentials;
    bool authorization = false;
    // -1 while no length was given; send_cgi_and_exit then passes no body on.
    std::int64_t content_length = -1;
    std::vector<std::string> cgi_environment;
    std::string forwarded; // the raw header lines, for a forwarded request
};

// "Accept-Language" becomes "ACCEPT_LANGUAGE"; the caller adds the "HTTP_".
std::string environment_name_of(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        out += std::isalnum(byte) ? static_cast<char>(std::toupper(byte)) : '_';
    }
    return out;
}

void parse_range(httpd_state& state, std::string_view value) {
    // Set first, so each early return means no range and the whole file is sent. That covers forms
    // not handled here: "-500" has no start, and "0-9,20-29" fails at the comma.
    state.range_start = -1;
    state.range_end = -1;
    const std::string text(value);
    const char* cursor = text.c_str();
    if (!std::isdigit(static_cast<unsigned char>(*cursor)))
        return;
    char* end = nullptr;
    errno = 0;
    const long long start = std::strtoll(cursor, &end, 10);
    if (errno || *end != '-')
        return;
    cursor = end + 1;
    long long last = -1;
    if (*cursor) {
        if (!std::isdigit(static_cast<unsigned char>(*cursor)))
            return;
        last = std::strtoll(cursor, &end, 10);
        // errno is still the 0 set above unless this second conversion overflowed, as an error in
        // the first has already returned.
        if (errno || *end || last < start)
            return;
    }
    state.range_start = start;
    state.range_end = last;
}

void read_request_headers(httpd_state& state, request_head& head, bool is_post, bool is_cgi,
                          bool forwarding) {
    std::size_t total = 0;
    // Stops at the blank line or at the end of the input, and leaves body bytes in the buffer.
    while (auto line = read_request_line(state, MAX_REQUEST_LINE, &total)) {
        if (line->empty())
            break;
        // Kept before any parsing, so lines without a colon and the Authorization header are
        // passed on as well.
        if (forwarding)
            head.forwarded += *line + "\r\n";
        const std::size_t colon = line->find(':');
        if (colon == std::string::npos)
            continue;
        const std::string_view name = std::string_view(*line).substr(0, colon);
        std::string_view value = std::string_view(*line).substr(colon + 1);
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        if (equal_ignoring_case(name, "Content-Length")) {
            if (!is_post)
                continue;
            const std::string text(value);
            char* end = nullptr;
            errno = 0;
            const long long length = std::strtoll(text.c_str(), &end, 10);
            // strtoll accepts leading blanks and a sign, so the first character must be a digit;
            // the rest must be digits to the end and the value below 2^31.
            if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end ||
                errno || length >= (1LL << 31))
                send_headers_and_exit(state, 400);
            head.content_length = length;
        } else if (equal_ignoring_case(name, "Authorization") &&
                   starts_ignoring_case(value, "Basic")) {
            std::string text(value.substr(5));
            // Base64 text decodes to fewer bytes than it has characters, so its own length is room
            // enough. The decoder moves cursor to the end of its output, and the second resize
            // cuts at the first NUL.
            std::string decoded(text.size() + 1, '\0');
            char* cursor = decoded.data();
            base64_text_to_bytes(cursor, text.c_str());
            decoded.resize(static_cast<std::size_t>(cursor - decoded.data()));
            decoded.resize(std::strlen(decoded.c_str()));
            wipe_password(text);
            head.credentials = std::move(decoded);
            head.authorization = true;
            // Goes past the code below, so a CGI program does not find the credentials in its
            // environment.
            continue;
        } else if (equal_ignoring_case(name, "Range") && starts_ignoring_case(value, "bytes=")) {
            parse_range(state, value.substr(6));
        } else if (equal_ignoring_case(name, "Accept-Encoding")) {
            // Only a wish so far: send_file_and_exit takes it back when there is no ".gz" file
            // beside the one asked for.
            if (value.find("gzip") != std::string_view::npos)
                state.content_gzip = true;
        }
        // Proxy would steer the outgoing requests of the program itself.
        if (is_cgi && !equal_ignoring_case(name, "Proxy")) {
            const std::string variable = environment_name_of(name);
            // CONTENT_TYPE goes without the prefix, as CGI names it. CONTENT_LENGTH is left to
            // run_cgi_child, which sets it from the checked number.
            if (variable == "CONTENT_TYPE")
                head.cgi_environment.push_back(variable + "=" + std::string(value));
            else if (variable != "CONTENT_LENGTH")
                head.cgi_environment.push_back("HTTP_" + variable + "=" + std::string(value));
        }
    }
}

// ---- relaying -------------------------------------------------------------

// Sends a program's first bytes with a status line in front when they have
// none: "Status: " becomes "HTTP/1.0 ", and what does not start with "HTTP"
// gets "HTTP/1.0 200 OK". False while too few bytes came to tell.
bool settle_status_line(httpd_state& state, const std::string& first, bool ended) {
    // "Status: 404 Not Found" becomes "HTTP/1.0 404 Not Found".
    if (first.size() >= 8 && first.starts_with("Status: ")) {
        write_or_end(state, "HTTP/1.0 " + first.substr(8));
        return true;
    }
    // Fewer than 4 bytes cannot be told from "HTTP", and "Stat" may still grow into "Status: ".
    // When the output has ended, the choice is made with what came, even if that is nothing.
    if (!ended && (first.size() < 4 || std::string_view("Status: ").starts_with(first)))
        return false;
    if (!first.starts_with("HTTP"))
        write_or_end(state, "HTTP/1.0 200 OK\r\n");
    write_or_end(state, first);
    return true;
}

// Copies between the client and a program or server: client input (already
// buffered bytes first, then at most body_length more, or everything when
// it is negative) to "to", and "from"'s output to the client, giving it a
// status line when it has none.
[[noreturn]] void cgi_io_loop_and_exit(httpd_state& state, int from, int to,
                                       std::int64_t body_length) {
    // A program that stops reading then shows as a failed write and not as a signal that ends this
    // process.
    signal(SIGPIPE, SIG_IGN);
    std::vector<char> buffer(IO_BUFFER_SIZE);
    std::string pending(state.input + state.input_pointer, state.input_count - state.input_pointer);
    state.input_pointer = state.input_count = 0;
    const bool unlimited = body_length < 0;
    if (!unlimited) {
        if (static_cast<std::int64_t>(pending.size()) > body_length)
            pending.resize(static_cast<std::size_t>(body_length));
        body_length -= static_cast<std::int64_t>(pending.size());
    }
    bool client_open = true;
    bool status_settled = false;
    std::string first_bytes;

    for (;;) {
        const bool want_body = client_open && (unlimited || body_length > 0);
        // Closing the pipe is how the program learns that its input is over. A forwarded
        // connection uses one descriptor both ways, and closing that would cut off the answer.
        if (pending.empty() && !want_body && to >= 0 && to != from) {
            close(to);
            to = -1;
        }
        pollfd watched[3] = {{from, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLOUT, 0}};
        // poll skips negative descriptors. The client is read only while pending is empty, and the
        // program's input is watched only while it is not, so at most one block of the body is
        // held at a time.
        if (pending.empty() && want_body)
            watched[1].fd = STDIN_FILENO;
        if (!pending.empty() && to >= 0)
            watched[2].fd = to;
        // A client that stops sending the body it announced does not hold the
        // program for ever.
        const int timeout = watched[1].fd >= 0 && !unlimited ? REQUEST_TIMEOUT_SECONDS * 1000 : -1;
        const int ready = poll_retry(watched, 3, timeout);
        if (ready < 0)
            log_and_exit(state);
        if (ready == 0)
            log_and_exit(state);
        // Any event counts, errors included, since the write then reports them. A failed write
        // drops the rest of the body, but the loop goes on to collect the program's output.
        if (watched[2].revents) {
            const ssize_t wrote = write(to, pending.data(), pending.size());
            if (wrote <= 0) {
                pending.clear();
                body_length = 0;
                client_open = false;
            } else {
                pending.erase(0, static_cast<std::size_t>(wrote));
            }
        }
        if (watched[1].revents) {
            std::size_t want = INPUT_BUFFER_SIZE;
            if (!unlimited)
                want = static_cast<std::size_t>(
                    std::min<std::int64_t>(body_length, INPUT_BUFFER_SIZE));
            const ssize_t got = read_retry(STDIN_FILENO, state.input, want);
            if (got <= 0) {
                // The end of the client's input ends only the body; the answer is still relayed.
                client_open = false;
            } else {
                pending.assign(state.input, static_cast<std::size_t>(got));
                if (!unlimited)
                    body_length -= got;
            }
        }
        if (!watched[0].revents)
            continue;
        const ssize_t got =
            read_retry(from, buffer.data(), status_settled ? buffer.size() : CGI_STATUS_READ);
        if (status_settled) {
            if (got <= 0)
                log_and_exit(state);
            write_or_end(state, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            continue;
        }
        if (got > 0)
            first_bytes.append(buffer.data(), static_cast<std::size_t>(got));
        // first_bytes grows until settle_status_line can decide; at the end of the output it must,
        // so a short answer is sent too.
        status_settled = settle_status_line(state, first_bytes, got <= 0);
        if (got <= 0)
            log_and_exit(state);
    }
}

// ---- CGI ----------------------------------------------------------------

const httpd_ext_entry* interpreter_for(const httpd_state& state, std::string_view path) {
    // A dot before the last '/' belongs to a directory: "/a.d/run" has no suffix.
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return nullptr;
    const std::string_view suffix = path.substr(dot);
    for (const httpd_ext_entry& entry : state.config.rules.interpreters) {
        // The key "*.sh" is compared without its '*'. The first match wins, which is the newest
        // line.
        if (std::string_view(entry.key).substr(1) == suffix)
            return &entry;
    }
    return nullptr;
}

bool is_directory(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

void put_environment(const std::string& assignment) {
    // Splits at the first '=', so the value may hold more of them. Callers must pass a text that
    // has one.
    const std::size_t equals = assignment.find('=');
    setenv(assignment.substr(0, equals).c_str(), assignment.c_str() + equals + 1, 1);
}

[[noreturn]] void run_cgi_child(httpd_state& state, const std::string& script,
                                const std::string& path_info, const std::string& request_uri,
                                const char* method, const request_head& head, int input,
                                int output) {
    fatal_exit_code = CGI_CHILD_EXIT_CODE;
    // dup2 leaves close-on-exec off on the copies, so the program keeps descriptors 0 and 1 while
    // the pipe ends themselves close.
    dup2(input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    if (input > STDOUT_FILENO)
        close(input);
    if (output > STDOUT_FILENO)
        close(output);

    for (const std::string& assignment : head.cgi_environment)
        put_environment(assignment);
    setenv("PATH_INFO", path_info.c_str(), 1);
    setenv("REQUEST_METHOD", method, 1);
    std::string uri = request_uri;
    if (state.query)
        uri += "?" + *state.query;
    setenv("REQUEST_URI", uri.c_str(), 1);
    // Left out for a relative home, from which no absolute file name can be built.
    if (!state.config.home_dir.empty() && state.config.home_dir[0] == '/')
        setenv("SCRIPT_FILENAME", (state.config.home_dir + script).c_str(), 1);
    setenv("SCRIPT_NAME", script.c_str(), 1);
    setenv("QUERY_STRING", state.query ? state.query->c_str() : "", 1);
    put_environment(SERVER_SOFTWARE);
    setenv("SERVER_PROTOCOL", "HTTP/1.0", 1);
    setenv("GATEWAY_INTERFACE", "CGI/1.1", 1);
    std::string address = state.remote_text;
    std::string port;
    const std::size_t colon = address.rfind(':');
    if (colon != std::string::npos && address.find(']', colon) == std::string::npos) {
        port = address.substr(colon + 1);
        address.resize(colon);
    }
    if (address.size() > 1 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    setenv("REMOTE_ADDR", address.c_str(), 1);
    setenv("REMOTE_PORT", port.c_str(), 1);
    if (head.content_length >= 0)
        setenv("CONTENT_LENGTH", std::to_string(head.content_length).c_str(), 1);
    if (!state.remote_user.empty()) {
        setenv("REMOTE_USER", state.remote_user.c_str(), 1);
        setenv("AUTH_TYPE", "Basic", 1);
    }

    const std::size_t slash = script.rfind('/');
    // The working directory is the home directory, so "/cgi-bin/test.cgi" becomes "./cgi-bin" and
    // "test.cgi".
    const std::string directory = "." + script.substr(0, slash);
    const std::string name = script.substr(slash + 1);
    if (chdir(directory.c_str()) != 0) {
        report_errno("can't change directory to '%s'", directory.c_str());
        // Standard output is the pipe here: this answer goes to the parent, which relays it
        // unchanged because it begins with "HTTP".
        send_headers_and_exit(state, 404);
    }
    std::vector<char*> argv;
    std::string interpreter;
    if (const httpd_ext_entry* entry = interpreter_for(state, name)) {
        interpreter = entry->value;
        argv.push_back(interpreter.data());
    }
    std::string program = name;
    argv.push_back(program.data());
    argv.push_back(nullptr);
    // Ignored signals stay ignored across exec, so they are put back to their defaults for the
    // program.
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    std::string local = "./" + name;
    // Returns only on failure. With an interpreter, argv is the interpreter followed by the
    // script's name.
    execv(interpreter.empty() ? local.c_str() : interpreter.c_str(), argv.data());
    if (state.verbose)
        report_errno("can't execute '%s'", argv[0]);
    send_headers_and_exit(state, 404);
}

[[noreturn]] void send_cgi_and_exit(httpd_state& state, const std::string& path,
                                    const std::string& request_uri, const char* method,
                                    const request_head& head) {
    // The script is the longest run of directories and the component after it.
    std::size_t end = 0;
    // For "/cgi-bin/test.cgi/extra/x" the first slash found ends "/cgi-bin", a directory, and the
    // second ends "/cgi-bin/test.cgi", which is not one. The script is then "/cgi-bin/test.cgi"
    // and path_info "/extra/x".
    for (;;) {
        const std::size_t next = path.find('/', end + 1);
        if (next == std::string::npos) {
            end = path.size();
            break;
        }
        if (!is_directory(("." + path.substr(0, next)).c_str())) {
            end = next;
            break;
        }
        end = next;
    }
    const std::string script = path.substr(0, end);
    const std::string path_info = path.substr(end);

    int to_program[2];
    int from_program[2];
    if (pipe2(to_program, O_CLOEXEC) != 0 || pipe2(from_program, O_CLOEXEC) != 0)
        log_and_exit(state);
    flush_all_streams();
    const pid_t pid = fork();
    if (pid < 0)
        log_and_exit(state);
    if (pid == 0) {
        close(to_program[1]);
        close(from_program[0]);
        run_cgi_child(state, script, path_info, request_uri, method, head, to_program[0],
                      from_program[1]);
    }
    fatal_exit_code = 0;
    close(to_program[0]);
    // The parent must give up its copy of the program's output end, or reading would not come to
    // an end when the program exits.
    close(from_program[1]);
    // No length means no body: -1 would be read as unlimited and keep the program's input open.
    cgi_io_loop_and_exit(state, from_program[0], to_program[1],
                         head.content_length < 0 ? 0 : head.content_length);
}

// ---- files ----------------------------------------------------------------

// The configured type of the file's suffix, else the built-in one; a
// built-in suffix counts only as a whole member of its list.
const char* mime_type_of(const httpd_state& state, std::string_view url) {
    const std::size_t dot = url.rfind('.');
    const std::size_t slash = url.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return nullptr;
    const std::string_view suffix = url.substr(dot);
    for (const httpd_ext_entry& entry : state.config.rules.mime_rules) {
        if (entry.key == suffix)
            return entry.value.c_str();
    }
    for (const mime_row& row : BUILTIN_MIME_TYPES) {
        const std::string_view list = row.suffixes;
        // ".htm" is found in ".htm.html" with a '.' behind it and counts; ".cp" is found in ".cpp"
        // with a 'p' behind it, so the search goes on.
        for (std::size_t at = list.find(suffix); at != std::string_view::npos;
             at = list.find(suffix, at + 1)) {
            const std::size_t after = at + suffix.size();
            if (list[at] == '.' && (after == list.size() || list[after] == '.'))
                return row.type;
        }
    }
    return nullptr;
}

// Opens a regular file for reading without waiting on a FIFO or device.
unique_fd open_regular(const char* name, struct stat& info) {
    unique_fd fd(open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return unique_fd();
    // Non-blocking mode was needed only for the open; a regular file is then read in the ordinary
    // way.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Copies length bytes (all to the end for -1) from the file's position to
// the client: sendfile, or reads and writes where sendfile cannot start.
// False when the client could not take them.
bool copy_file_body(int fd, std::int64_t length) {
    std::int64_t left = length;
    bool sent_any = false;
    while (length < 0 || left > 0) {
        // sendfile may send less than asked, so the loop goes on: until left is used up, or until
        // it returns 0 when length is -1.
        const std::int64_t piece = length < 0 ? SENDFILE_PIECE : std::min(left, SENDFILE_PIECE);
        const ssize_t sent = sendfile(STDOUT_FILENO, fd, nullptr, static_cast<std::size_t>(piece));
        if (sent == 0)
            return true;
        if (sent < 0) {
            // Reads and writes take over only if nothing was sent yet and the error says that
            // sendfile does not work on these descriptors.
            if (sent_any || (errno != EINVAL && errno != ENOSYS))
                return false;
            break;
        }
        sent_any = true;
        left -= sent;
    }
    if (sent_any)
        return true;
    std::vector<char> buffer(IO_BUFFER_SIZE);
    while (length < 0 || left > 0) {
        std::size_t want = buffer.size();
        if (length >= 0)
            want = static_cast<std::size_t>(std::min<std::int64_t>(left, want));
        const ssize_t got = read_retry(fd, buffer.data(), want);
        // A file that ends early or fails to read still returns true: false is kept for the
        // client's side.
        if (got <= 0)
            return true;
        if (write_all(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(got)) != got)
            return false;
        left -= got;
    }
    return true;
}

// Sends the file name (relative to the home directory for a URL), its
// headers, its body or both.
[[noreturn]] void send_file_and_exit(httpd_state& state, const char* name, bool headers,
                                     bool body) {
    struct stat info {};
    unique_fd fd;
    // With "page.html" asked for, "page.html.gz" is tried first. If it does not open, the flag is
    // cleared, so no gzip header is sent for the plain file.
    if (state.content_gzip) {
        fd = open_regular((std::string(name) + ".gz").c_str(), info);
        state.content_gzip = static_cast<bool>(fd);
    }
    if (!fd)
        fd = open_regular(name, info);
    if (!fd) {
        // Without headers the status line is already out, so a 404 can no longer be sent.
        if (headers)
            send_headers_and_exit(state, 404);
        log_and_exit(state);
    }
    state.file_size = info.st_size;
    state.last_mod = info.st_mtime;
    signal(SIGPIPE, SIG_IGN);
    // Taken from the name without ".gz", so a compressed page keeps the type of its content.
    state.mime_type = mime_type_of(state, name);

    std::int64_t length = -1;
    if (headers) {
        unsigned code = 200;
        // A range counts bytes of the plain file, so it is ignored for a compressed one. With 500
        // bytes, "400-900" is cut to 400-499 and answered with 206 and 100 bytes; a start of 600
        // lies behind the end, and the whole file goes out with 200.
        if (state.range_start >= 0 && !state.content_gzip) {
            if (state.range_end < 0 || state.range_end >= state.file_size)
                state.range_end = state.file_size - 1;
            if (state.range_end >= state.range_start &&
                lseek(fd.get(), state.range_start, SEEK_SET) == state.range_start) {
                length = state.range_end - state.range_start + 1;
                code = 206;
            }
        }
        send_headers(state, code);
        if (!body)
            log_and_exit(state);
    }
    state.range_length = length;
    if (!copy_file_body(fd.get(), length) && state.verbose > 1)
        report_errno_text("error");
    log_and_exit(state);
}

// ---- a request --------------------------------------------------------------

bool method_is(std::string_view method, std::string_view name) {
    return equal_ignoring_case(method, name);
}

// The client's IPv4 address in host order, also from an IPv4-mapped IPv6
// address (0 for other IPv6 clients), and the numeric text of its address
// and port, with a mapped address written as IPv4.
void note_client(httpd_state& state, const sockaddr* address) {
    // Family 0 until an IPv4 address has been found, which the test below relies on. In a mapped
    // address the IPv4 part is the last 4 of 16 bytes.
    sockaddr_in ipv4{};
    if (address->sa_family == AF_INET) {
        std::memcpy(&ipv4, address, sizeof ipv4);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 ipv6;
        std::memcpy(&ipv6, address, sizeof ipv6);
        if (IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr)) {
            ipv4.sin_family = AF_INET;
            ipv4.sin_port = ipv6.sin6_port;
            std::memcpy(&ipv4.sin_addr, ipv6.sin6_addr.s6_addr + 12, sizeof ipv4.sin_addr);
        }
    }
    if (ipv4.sin_family == AF_INET) {
        state.remote_ip = ntohl(ipv4.sin_addr.s_addr);
        address = reinterpret_cast<const sockaddr*>(&ipv4);
    }
    state.remote_text = format_socket_address(address, ADDRESS_NUMERIC_HOST).value_or("");
}

[[noreturn]] void forward_and_exit(httpd_state& state, const httpd_proxy_rule& rule,
                                   const std::string& method, const std::string& url,
                                   const std::string& protocol, const request_head& head) {
    if (state.verbose > 1)
        report_info("proxy:%s", url.c_str());
    const address_record address = resolve_address(rule.host_port.c_str(), DEFAULT_PORT);
    if (!address)
        send_headers_and_exit(state, 500);
    const unique_fd server(socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server || connect(server.get(), address->get(), address->length) != 0)
        send_headers_and_exit(state, 500);
    // The raw URL is used, query included: "/api/x?q=1" under a rule from "/api" to "/v1" becomes
    // "/v1/x?q=1". The last CR LF is the blank line that ends the headers.
    std::string request = method + " " + rule.url_to + url.substr(rule.url_from.size()) + " " +
                          protocol + "\r\n" + head.forwarded + "\r\n";
    if (write_all(server.get(), request.data(), request.size()) !=
        static_cast<ssize_t>(request.size()))
        send_headers_and_exit(state, 500);
    // -1 because the server judges the body's length by the headers passed on to it; the relay
    // ends when the server closes the connection.
    cgi_io_loop_and_exit(state, server.get(), server.get(), -1);
}

// The path of the URL, decoded and normalised; answers 400 or 404 for one
// that cannot be.
std::string decoded_path_or_answer(httpd_state& state, std::string path) {
    path.push_back('\0');
    char* decoded = decode_percent_escapes(path.data(), true);
    if (!decoded)
        send_headers_and_exit(state, 400);
    if (decoded != path.data())
        send_headers_and_exit(state, 404);
    path.resize(std::strlen(path.c_str()));
    // Done after decoding, so that an escaped "%2e%2e" counts as ".." too.
    if (!normalize_url_path(path))
        send_headers_and_exit(state, 400);
    return path;
}

// The per-directory configurations along the path, each read over the
// rules before it; a directory whose file cannot be read is closed.
void read_directory_configs(httpd_state& state, const std::string& path) {
    // For "/a/b/c.html" the directories are "a" and then "a/b", named without the leading '/'
    // because the working directory is the home directory. The walk stops at the first name that
    // is no directory, such as a script with a path behind it.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string directory = path.substr(1, slash - 1);
        if (!is_directory(directory.c_str()))
            break;
        if (parse_httpd_conf(state.config, directory, conf_mode::PER_DIRECTORY) ==
            conf_result::UNREADABLE)
            send_headers_and_exit(state, 403);
        // Needed after each step, since a directory's file replaces the address rules.
        check_ip_or_forbid(state);
    }
}

// The request line: the method, the URL and the protocol text.
struct request_start {
    std::string method;
    std::string url;
    std::string protocol;
    bool is_head = false;
    bool is_post = false;
};

// Reads the request line; answers 400 or 501 for one that will not do.
request_start read_request_start(httpd_state& state) {
    // One deadline for the request line and the headers together, so a slow trickle of bytes does
    // not extend it.
    clock_gettime(CLOCK_MONOTONIC, &state.deadline);
    state.deadline.tv_sec += REQUEST_TIMEOUT_SECONDS;
    const auto line = read_request_line(state, MAX_REQUEST_LINE);
    if (!line || line->empty())
        send_headers_and_exit(state, 400);

    request_start request;
    // For "GET" alone, space is npos and space + 1 wraps to 0; the search for a second blank then
    // fails and the answer is 400.
    const std::size_t space = line->find(' ');
    request.method = line->substr(0, space);
    request.is_head = method_is(request.method, "HEAD");
    request.is_post = method_is(request.method, "POST");
    if (!method_is(request.method, "GET") && !request.is_head && !request.is_post)
        send_headers_and_exit(state, 501);
    const std::size_t url_start = space + 1;
    const std::size_t url_end = line->find(' ', url_start);
    if (url_end == std::string::npos || (*line)[url_start] != '/' ||
        line->compare(url_end + 1, 5, "HTTP/") != 0)
        send_headers_and_exit(state, 400);
    request.url = line->substr(url_start, url_end - url_start);
    request.protocol = line->substr(url_end + 1);
    return request;
}

// Forwards a request whose URL a proxy rule names, once the path rules
// that cover its decoded path let it through.
void forward_if_asked(httpd_state& state, const request_start& request) {
    // Runs before the per-directory files are read, so only the main configuration's rules apply.
    // The prefix is matched against the raw URL; the decoded path serves just the password check.
    for (const httpd_proxy_rule& rule : state.config.proxy_rules) {
        if (!request.url.starts_with(rule.url_from))
            continue;
        const std::string path =
            decoded_path_or_answer(state, request.url.substr(0, request.url.find('?')));
        request_head head;
        read_request_headers(state, head, request.is_post, false, true);
        if (!check_user_password(state, path, head.credentials))
            send_headers_and_exit(state, 401);
        forward_and_exit(state, rule, request.method, request.url, request.protocol, head);
    }
}

// What answers a path: its file, the index page of a directory, or a
// program (under cgi-bin, a script of a configured suffix, or the index
// program of a directory without an index page).
struct served_file {
    std::string name;
    bool program = false;
};

served_file choose_served_file(httpd_state& state, const std::string& path) {
    served_file served{path};
    if (path.starts_with("/cgi-bin/")) {
        if (path == "/cgi-bin/")
            send_headers_and_exit(state, 403);
        served.program = true;
        return served;
    }
    if (path.back() == '/')
        served.name += state.config.rules.index_page;
    struct stat info {};
    // + 1 drops the leading '/', which makes the name relative to the home directory. A file that
    // is missing is not reported here: send_file_and_exit answers 404 for it.
    if (stat(served.name.c_str() + 1, &info) == 0) {
        served.program = interpreter_for(state, served.name) != nullptr;
        if (state.redirect_url.empty()) {
            state.file_size = info.st_size;
            state.last_mod = info.st_mtime;
        }
    } else if (path.back() == '/' && is_executable_regular_file(INDEX_PROGRAM + 1)) {
        served = {INDEX_PROGRAM, true};
    }
    return served;
}

[[noreturn]] void handle_incoming_and_exit(httpd_state& state, const sockaddr* client) {
    note_client(state, client);
    if (state.verbose) {
        current_applet_name = state.remote_text.c_str();
        if (state.verbose > 2)
            report_info_text("connected");
    }
    check_ip_or_forbid(state);
    // A client that stops reading does not hold the process either.
    const timeval send_timeout{REQUEST_TIMEOUT_SECONDS, 0};
    setsockopt(STDOUT_FILENO, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

    request_start request = read_request_start(state);
    // Must come before the query is cut off, as a forwarded request carries its whole URL.
    forward_if_asked(state, request);

    const std::size_t question = request.url.find('?');
    if (question != std::string::npos) {
        state.query = request.url.substr(question + 1);
        request.url.resize(question);
    }
    const std::string path = decoded_path_or_answer(state, request.url);
    // Only noted here and answered further down, so that the address and password checks come
    // before the redirect.
    if (path.back() != '/' && is_directory(path.c_str() + 1))
        state.redirect_url = path;
    if (state.verbose > 1)
        report_info("url:%s", path.c_str());
    read_directory_configs(state, path);

    const served_file served = choose_served_file(state, path);
    request_head head;
    // The file is chosen before the headers are read because they are collected into an
    // environment only for a program.
    read_request_headers(state, head, request.is_post, served.program, false);

    // The rules are checked for the path asked for and for the file that
    // answers it, which may be a directory's index page.
    if (base_name_of(served.name.c_str()) == std::string_view(CONFIG_NAME))
        send_headers_and_exit(state, 403);
    if (!check_user_password(state, path, head.credentials) ||
        (served.name != path && !check_user_password(state, served.name, head.credentials)))
        send_headers_and_exit(state, 401);
    if (!state.redirect_url.empty())
        send_headers_and_exit(state, 302);

    if (served.program)
        send_cgi_and_exit(state, served.name, path, request.method.c_str(), head);
    if (request.is_post)
        send_headers_and_exit(state, 501);
    send_file_and_exit(state, served.name.c_str() + 1, true, !request.is_head);
}

// ---- start ----------------------------------------------------------------

void print_html_encoded(const char* text) {
    std::string out;
    for (; *text; ++text) {
        const auto byte = static_cast<unsigned char>(*text);
        if (std::isalnum(byte))
            out += *text;
        else
            out += "&#" + std::to_string(byte) + ";";
    }
    write_all_or_die(STDOUT_FILENO, out.data(), out.size());
}

void print_md5_hash(const char* password) {
    char setting[SALT_BUFFER_SIZE] = "$1$";
    // Writes the salt behind the three characters "$1$", which choose the MD5 method.
    fill_random_salt(setting + 3, 4);
    std::string hashed = hash_password_md5(password, setting);
    hashed += '\n';
    write_all_or_die(STDOUT_FILENO, hashed.data(), hashed.size());
    wipe_password(hashed);
}

void drop_privileges(const owner_ids& ids) {
    // The user goes last: once the uid is given up, the process may no longer change its groups.
    if (setgroups(1, &ids.gid) != 0)
        fatal_errno_text("setgroups");
    setgid_or_die(ids.gid);
    setuid_or_die(ids.uid);
}

int bound_listener(const char* text) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(text, &end, 10);
    // "8080" is a port with no address given; a text that is not a number from 1 to 65535 is taken
    // as an address, with port 80 as the default.
    const bool plain_port =
        std::isdigit(static_cast<unsigned char>(*text)) && !*end && port >= 1 && port <= 65535;
    const int fd = plain_port
                       ? bound_socket_or_die(nullptr, static_cast<std::uint16_t>(port), SOCK_STREAM)
                       : bound_socket_or_die(text, DEFAULT_PORT, SOCK_STREAM);
    listen_or_die(fd, LISTEN_BACKLOG);
    return fd;
}

// The address of the client on standard input; of no family when that is
// not a socket.
socket_address_record client_address() {
    socket_address_record peer;
    socklen_t length = sizeof peer.address;
    if (getpeername(STDIN_FILENO, peer.get(), &length) == 0)
        peer.length = length;
    else
        peer.address.generic.sa_family = AF_UNSPEC;
    return peer;
}

[[noreturn]] void serve_connection(httpd_state& state, int listener, int connection) {
    // The daemon ignores SIGCHLD and handles SIGHUP by reading its configuration again; neither is
    // meant for a child that serves one request.
    signal(SIGHUP, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    close(listener);
    // Set here, so that the accept loop does no more than it must.
    set_socket_option(connection, SOL_SOCKET, SO_KEEPALIVE, 1);
    // From here on the connection is read as descriptor 0 and written as 1, the same as under
    // inetd.
    dup2(connection, STDIN_FILENO);
    dup2(connection, STDOUT_FILENO);
    if (connection > STDOUT_FILENO)
        close(connection);
    const socket_address_record peer = client_address();
    handle_incoming_and_exit(state, peer.get());
}

[[noreturn]] void accept_loop(httpd_state& state, int listener) {
    for (;;) {
        // SIGHUP interrupts accept4, which then fails, and continue leads back here. Children
        // already running keep the rules they were forked with.
        if (last_signal_received == SIGHUP) {
            last_signal_received = 0;
            parse_httpd_conf(state.config, "/etc", conf_mode::RELOAD);
        }
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        flush_all_streams();
        const pid_t pid = fork();
        if (pid == 0)
            serve_connection(state, listener, connection);
        // Also reached when fork failed, which drops that client. Left open, one descriptor would
        // be lost for each connection.
        close(connection);
    }
}

} // namespace

int httpd_entry(int, char** argv) {
    httpd_state state;
    const char* decode_text = nullptr;
    const char* home = nullptr;
    const char* encode_text = nullptr;
    const char* md5_text = nullptr;
    const char* user_text = nullptr;
    state.options = parse_options(argv, HTTPD_OPTIONS, &state.config.config_file, &decode_text,
                                  &home, &encode_text, &state.realm, &md5_text, &user_text,
                                  &state.bind_text, &state.verbose);
    if (!(state.options & OPT_CONFIG))
        state.config.config_file = nullptr;
    if (state.options & OPT_DECODE) {
        std::string text(decode_text);
        decode_percent_escapes(text.data(), false);
        write_all_or_die(STDOUT_FILENO, text.c_str(), std::strlen(text.c_str()));
        return EXIT_SUCCESS;
    }
    if (state.options & OPT_ENCODE) {
        print_html_encoded(encode_text);
        return EXIT_SUCCESS;
    }
    if (state.options & OPT_MD5) {
        print_md5_hash(md5_text);
        return EXIT_SUCCESS;
    }

    state.config.home_dir = home ? home : current_directory_alloc().value_or(".");
    std::optional<owner_ids> user;
    if (state.options & OPT_USER) {
        user.emplace();
        parse_owner_pair_or_die(*user, user_text);
    }
    // Comes before the configuration is read, because the fallback file and relative names are
    // looked up from here.
    chdir_or_die(state.config.home_dir.c_str());

    const bool inetd = state.options & OPT_INETD;
    int listener = -1;
    if (!inetd) {
        // With SIGCHLD ignored the kernel removes finished children itself, so accept_loop does
        // not wait for them.
        signal(SIGCHLD, SIG_IGN);
        // Bound before the rights are dropped, since a port below 1024 usually needs them.
        listener = bound_listener(state.bind_text);
    }
    // The configuration is read with the rights it was given with; only then
    // are they dropped.
    state.config.first_reading = true;
    parse_httpd_conf(state.config, "/etc", conf_mode::FIRST);
    state.config.first_reading = false;
    if (user)
        drop_privileges(*user);
    // The start is over: later exits through log_and_exit report success.
    fatal_exit_code = 0;

    if (inetd) {
        const socket_address_record peer = client_address();
        handle_incoming_and_exit(state, peer.get());
    }
    // The handler only records the signal; the reading is done in accept_loop, outside signal
    // context.
    install_interrupting_handler(SIGHUP, remember_last_signal);
    // The date headers read the time zone file once, here, rather than in
    // every child.
    tzset();
    if (!(state.options & OPT_FOREGROUND))
        become_daemon(0);
    accept_loop(state, listener);
}
