// ftpd: an FTP server for the one control connection that a super-server
// hands it on standard input and output.
//
// Waits are bounded by poll and by socket time-outs rather than by an alarm,
// so that no signal handler has work to do: a wait that outlasts the idle
// time, or the end of the session, ends it with "421 Timeout".

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/accounts/password_hash.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/io/polling.h"
#include "lib/io/unique_fd.h"
#include "lib/net/socket_address.h"
#include "lib/time/date_time.h"
#include "net/ftp/ftp_command.h"

// The listings come from ls, run in a child.
int ls_entry(int argc, char** argv);

KORVANE_COMMAND("ftpd", ftpd_entry, usr_sbin, drop,
                "[-wAvS] [-a USER] [-t SEC] [-T SEC] [DIR]\n"
                "\n"
                "FTP server for the connection on standard input, as inetd or tcpsvd hand it\n"
                "\n"
                "Chroots to DIR after login if it may, else changes into it\n"
                "\n"
                "\t-w\tAllow uploads, renaming, deleting and directory changes\n"
                "\t-A\tNo login required: every command is accepted at once\n"
                "\t-a USER\tLog in as USER when the client gives the name anonymous\n"
                "\t-v\tLog errors to standard error (-vv: also commands and replies)\n"
                "\t-S\tLog the same to syslog (-SS: also commands and replies)\n"
                "\t-t SEC\tIdle time-out (default 120)\n"
                "\t-T SEC\tAbsolute time-out (default 3600, 0: none)");

namespace {

constexpr const char* OPTIONS = "^AvSwt:+T:+a:\0vv:SS";
enum : std::uint32_t {
    OPT_NO_LOGIN = option_bit(OPTIONS, 'A'),
    OPT_WRITE = option_bit(OPTIONS, 'w'),
};

constexpr unsigned DEFAULT_IDLE_TIMEOUT = 120;
constexpr unsigned DEFAULT_TOTAL_TIMEOUT = 3600;
constexpr std::size_t COMMAND_LINE_MAX = 8192;
// How much of a file is copied between two looks at the session's end.
constexpr std::int64_t TRANSFER_CHUNK = 4 << 20;
constexpr int LOG_ERRORS = 1;
constexpr int LOG_EVERYTHING = 2;

constexpr std::uint32_t code_of(std::string_view word) {
    return ftp_command_code(word);
}

struct ftpd_state {
    unsigned idle_timeout = DEFAULT_IDLE_TIMEOUT;
    // Monotonic second at which the session ends in any case; 0 for never.
    std::time_t end_time = 0;
    int verbose = 0;
    bool may_write = false;
    unique_fd passive;
    address_record active_address;
    address_record local_address;
    address_record peer_address;
    off_t restart_offset = 0;
    std::optional<std::string> rename_from;
    std::string log_name;
    // Bytes of the control connection read but not yet handed out.
    char input[COMMAND_LINE_MAX];
    std::size_t input_start = 0;
    std::size_t input_end = 0;
    std::string line;
    ftp_command command;
};

std::time_t monotonic_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// ---- Replies. ------------------------------------------------------------

void log_at(const ftpd_state& state, int level, const char* format, std::string_view text) {
    if (state.verbose >= level)
        report_info(format, static_cast<int>(text.size()), text.data());
}

void send_raw(const ftpd_state& state, std::string_view text) {
    log_at(state, LOG_EVERYTHING, "%.*s", text.substr(0, text.find('\r')));
    write_text_or_die(STDOUT_FILENO, text);
}

void reply_ok(const ftpd_state& state, unsigned code) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%03u Operation successful\r\n", code);
    log_at(state, LOG_EVERYTHING, "%.*s", std::string_view(text, length - 2));
    write_all_or_die(STDOUT_FILENO, text, length);
}

void reply_error(const ftpd_state& state, unsigned code) {
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%03u Error\r\n", code);
    log_at(state, LOG_ERRORS, "%.*s", std::string_view(text, length - 2));
    write_all_or_die(STDOUT_FILENO, text, length);
}

// The code (none for 0) and the text with 0xFF doubled, as Telnet wants it,
// and a newline sent as NUL, as a path name on the wire carries it.
void write_reply_line(const ftpd_state& state, unsigned code, std::string_view text) {
    std::string line;
    if (code)
        line = std::to_string(code);
    for (const char c : text) {
        if (c == '\xff')
            line += c;
        line += c == '\n' ? '\0' : c;
    }
    line += "\r\n";
    send_raw(state, line);
}

[[noreturn]] void end_on_timeout(const ftpd_state& state) {
    send_raw(state, "421 Timeout\r\n");
    std::exit(EXIT_FAILURE);
}

// The milliseconds that a wait may last, -1 for ever; ends the session when
// none is left.
int wait_limit_ms(const ftpd_state& state) {
    long limit = state.idle_timeout ? static_cast<long>(state.idle_timeout) : -1;
    if (state.end_time) {
        const long left = state.end_time - monotonic_now();
        if (left <= 0)
            end_on_timeout(state);
        if (limit < 0 || left < limit)
            limit = left;
    }
    return limit < 0 ? -1 : static_cast<int>(limit * 1000);
}

void wait_readable_or_end(const ftpd_state& state, int fd) {
    pollfd watch = {fd, POLLIN, 0};
    if (poll_retry(&watch, 1, wait_limit_ms(state)) == 0)
        end_on_timeout(state);
}

// ---- Reading commands. ---------------------------------------------------

// The next line up to LF (at most COMMAND_LINE_MAX bytes); the session ends
// at the end of input.
void read_command_line(ftpd_state& state) {
    state.line.clear();
    while (state.line.size() < COMMAND_LINE_MAX) {
        if (state.input_start == state.input_end) {
            wait_readable_or_end(state, STDIN_FILENO);
            const ssize_t got = read_retry(STDIN_FILENO, state.input, sizeof state.input);
            if (got <= 0)
                std::exit(EXIT_SUCCESS);
            state.input_start = 0;
            state.input_end = static_cast<std::size_t>(got);
        }
        const std::string_view buffered(state.input + state.input_start,
                                        state.input_end - state.input_start);
        const std::size_t room = COMMAND_LINE_MAX - state.line.size();
        const std::size_t newline = buffered.substr(0, room).find('\n');
        const std::size_t taken =
            newline == std::string_view::npos ? std::min(room, buffered.size()) : newline + 1;
        state.line.append(buffered.substr(0, newline == std::string_view::npos ? taken : newline));
        state.input_start += taken;
        if (newline != std::string_view::npos)
            return;
    }
}

void read_ftp_command(ftpd_state& state) {
    read_command_line(state);
    state.command = decode_ftp_command(state.line);
    if (state.verbose >= LOG_EVERYTHING) {
        const bool secret = state.command.code == code_of("PASS");
        report_info("%s", secret ? "PASS ****" : state.line.c_str());
    }
}

const char* argument_or_null(const ftpd_state& state) {
    return state.command.has_argument ? state.command.argument.data() : nullptr;
}

// ---- Data connections. ---------------------------------------------------

void drop_data_setup(ftpd_state& state) {
    state.passive.reset();
    state.active_address.reset();
}

bool has_data_setup(const ftpd_state& state) {
    return state.passive || state.active_address;
}

bool same_host(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr,
                           sizeof(in6_addr)) == 0;
    return false;
}

// The first connection to the passive listener from the control
// connection's own host: anyone else could take the data otherwise.
unique_fd accept_from_client(ftpd_state& state) {
    for (;;) {
        wait_readable_or_end(state, state.passive.get());
        socket_address_record from;
        socklen_t length = sizeof from.address;
        unique_fd data(accept(state.passive.get(), from.get(), &length));
        if (!data)
            return data;
        if (same_host(from.get(), state.peer_address->get()))
            return data;
    }
}

void set_transfer_timeouts(const ftpd_state& state, int fd) {
    if (!state.idle_timeout)
        return;
    const timeval limit = {static_cast<time_t>(state.idle_timeout), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// The data connection of the transfer, with 150 and the message sent; none
// after an error reply.
unique_fd open_data_connection(ftpd_state& state, std::string_view message) {
    unique_fd data;
    if (state.passive) {
        data = accept_from_client(state);
        if (!data) {
            drop_data_setup(state);
            reply_error(state, 425);
            return data;
        }
        set_socket_option(data.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    } else {
        data = unique_fd(connect_stream_to_address_or_die(*state.active_address));
    }
    drop_data_setup(state);
    set_transfer_timeouts(state, data.get());
    write_reply_line(state, 150, message);
    return data;
}

bool check_data_setup(const ftpd_state& state) {
    if (has_data_setup(state))
        return true;
    send_raw(state, "425 Use PORT/PASV first\r\n");
    return false;
}

// Copies to the end of the source in chunks, looking at the session's end
// between them; a connection that stalls past the idle time ends it too.
bool copy_transfer(const ftpd_state& state, int source, int destination) {
    for (;;) {
        if (state.end_time && monotonic_now() >= state.end_time)
            end_on_timeout(state);
        const std::time_t started = monotonic_now();
        const std::int64_t copied = copy_fd_size(source, destination, TRANSFER_CHUNK);
        if (copied < 0) {
            // A socket time-out: the peer took nothing, or sent nothing, for
            // the idle time.
            if (state.idle_timeout && monotonic_now() - started >= state.idle_timeout)
                end_on_timeout(state);
            return false;
        }
        if (copied < TRANSFER_CHUNK)
            return true;
    }
}

void finish_transfer(const ftpd_state& state, unique_fd data, bool copied) {
    if (!data.close())
        copied = false;
    if (copied)
        reply_ok(state, 226);
    else
        reply_error(state, 451);
}

void handle_pasv(ftpd_state& state, bool extended) {
    drop_data_setup(state);
    socket_address_record bound = *state.local_address;
    set_socket_address_port(bound.get(), 0);
    unique_fd listener = socket_or_die(bound.family(), SOCK_STREAM, 0);
    enable_address_reuse(listener.get());
    bind_or_die(listener.get(), bound.get(), bound.length);
    listen_or_die(listener.get(), 1);
    socklen_t length = sizeof bound.address;
    getsockname(listener.get(), bound.get(), &length);
    const unsigned port = ntohs(bound.family() == AF_INET6 ? bound.address.ipv6.sin6_port
                                                           : bound.address.ipv4.sin_port);
    state.passive = std::move(listener);
    char text[96];
    if (extended) {
        std::snprintf(text, sizeof text, "229 EPSV ok (|||%u|)\r\n", port);
    } else {
        char host[INET_ADDRSTRLEN] = "0.0.0.0";
        if (bound.family() == AF_INET)
            inet_ntop(AF_INET, &bound.address.ipv4.sin_addr, host, sizeof host);
        for (char* dot = std::strchr(host, '.'); dot; dot = std::strchr(dot, '.'))
            *dot = ',';
        std::snprintf(text, sizeof text, "227 PASV ok (%s,%u,%u)\r\n", host, port >> 8,
                      port & 0xff);
    }
    send_raw(state, text);
}

// A decimal number of at most 255 ending at end (exclusive) and starting
// after the comma before it, which is where *start is left.
bool take_port_byte(std::string_view& text, unsigned& value) {
    const std::size_t comma = text.rfind(',');
    if (comma == std::string_view::npos)
        return false;
    const std::string_view digits = text.substr(comma + 1);
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    value = 0;
    for (const char d : digits)
        value = value * 10 + static_cast<unsigned>(d - '0');
    text = text.substr(0, comma);
    return value <= 255;
}

// The address in PORT is not taken: data goes only to the client's own host.
void handle_port(ftpd_state& state) {
    drop_data_setup(state);
    std::string_view text = state.command.argument;
    unsigned low = 0;
    unsigned high = 0;
    if (!take_port_byte(text, low) || !take_port_byte(text, high)) {
        reply_error(state, 500);
        return;
    }
    state.active_address = std::make_unique<socket_address_record>(*state.peer_address);
    set_socket_address_port(state.active_address->get(),
                            htons(static_cast<std::uint16_t>(high << 8 | low)));
    reply_ok(state, 200);
}

// ---- Files. --------------------------------------------------------------

bool regular_file_info(const char* path, struct stat& info) {
    return path && stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

void handle_retr(ftpd_state& state) {
    const off_t offset = std::exchange(state.restart_offset, 0);
    const char* path = argument_or_null(state);
    // Without blocking, so that a FIFO in the tree cannot stall the session
    // before it is found not to be a regular file.
    unique_fd file(path ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    struct stat info;
    if (!file || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        reply_error(state, 550);
        return;
    }
    if (!check_data_setup(state))
        return;
    if (offset && lseek(file.get(), offset, SEEK_SET) < 0) {
        reply_error(state, 550);
        return;
    }
    const std::string message = std::string(" Opening BINARY connection for ") + path + " (" +
                                std::to_string(static_cast<unsigned long>(info.st_size)) +
                                " bytes)";
    unique_fd data = open_data_connection(state, message);
    if (!data)
        return;
    const bool copied = copy_transfer(state, file.get(), data.get());
    finish_transfer(state, std::move(data), copied);
}

void handle_size_or_mdtm(ftpd_state& state, bool size) {
    struct stat info;
    if (!regular_file_info(argument_or_null(state), info)) {
        reply_error(state, 550);
        return;
    }
    char text[64];
    if (size) {
        std::snprintf(text, sizeof text, "213 %lu\r\n", static_cast<unsigned long>(info.st_size));
    } else {
        tm utc;
        gmtime_r(&info.st_mtime, &utc);
        std::snprintf(text, sizeof text, "213 %04u%02u%02u%02u%02u%02u\r\n",
                      static_cast<unsigned>(utc.tm_year + 1900),
                      static_cast<unsigned>(utc.tm_mon + 1), static_cast<unsigned>(utc.tm_mday),
                      static_cast<unsigned>(utc.tm_hour), static_cast<unsigned>(utc.tm_min),
                      static_cast<unsigned>(utc.tm_sec));
    }
    send_raw(state, text);
}

enum upload_kind { UPLOAD_STORE, UPLOAD_APPEND, UPLOAD_UNIQUE };

unique_fd open_upload_target(ftpd_state& state, upload_kind kind, off_t offset,
                             std::string& message) {
    if (kind == UPLOAD_UNIQUE) {
        std::string name = "uniq.XXXXXX";
        unique_fd file(mkstemp(name.data()));
        message = " FILE: " + name;
        return file;
    }
    message = " Ok to send data";
    const char* path = argument_or_null(state);
    if (!path)
        return unique_fd();
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC;
    if (kind == UPLOAD_APPEND)
        flags |= O_APPEND;
    else if (!offset)
        flags |= O_TRUNC;
    return unique_fd(open(path, flags, 0666));
}

void receive_upload(ftpd_state& state, upload_kind kind) {
    // Only STOR resumes at the offset of a REST.
    const off_t offset = kind == UPLOAD_STORE ? std::exchange(state.restart_offset, 0) : 0;
    state.restart_offset = 0;
    if (!check_data_setup(state))
        return;
    std::string message;
    unique_fd file = open_upload_target(state, kind, offset, message);
    struct stat info;
    if (!file || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (offset && lseek(file.get(), offset, SEEK_SET) < 0)) {
        reply_error(state, 553);
        return;
    }
    unique_fd data = open_data_connection(state, message);
    if (!data)
        return;
    bool copied = copy_transfer(state, data.get(), file.get());
    if (!file.close())
        copied = false;
    finish_transfer(state, std::move(data), copied);
}

// ---- Listings. -----------------------------------------------------------

enum listing_kind { LISTING_LONG, LISTING_SHORT, LISTING_STATUS };

// ls, in a child, on the argument less any options the client put first;
// gives the read end of its output.
unique_fd start_listing(const ftpd_state& state, listing_kind kind) {
    std::string argument;
    bool has_argument = state.command.has_argument;
    if (has_argument) {
        argument = state.command.argument;
        if (argument.starts_with('-')) {
            const std::size_t space = argument.find(' ');
            has_argument = space != std::string::npos;
            argument.erase(0, has_argument ? space + 1 : argument.size());
        }
    }
    pipe_ends ends = pipe_or_die();
    const pid_t child = fork_or_die();
    if (child == 0) {
        dup2_or_die(ends.write.get(), STDOUT_FILENO);
        dup2_or_die(ends.write.get(), STDIN_FILENO);
        ends.write.reset();
        ends.read.reset();
        char name[] = "ftpd";
        char long_form[] = "-lA";
        char short_form[] = "-1A";
        char end_of_options[] = "--";
        char* argv[] = {name, kind == LISTING_SHORT ? short_form : long_form, end_of_options,
                        has_argument ? argument.data() : nullptr, nullptr};
        exit_after_flushing_stdout(ls_entry(has_argument ? 4 : 3, argv));
    }
    return std::move(ends.read);
}

void send_listing(ftpd_state& state, listing_kind kind) {
    if (kind != LISTING_STATUS && !check_data_setup(state))
        return;
    unique_fd output = start_listing(state, kind);
    line_reader lines(output.get(), "ls");
    if (kind == LISTING_STATUS) {
        send_raw(state, "213-File status:\r\n");
        while (auto line = lines.next())
            write_reply_line(state, 0, *line);
        reply_ok(state, 213);
        return;
    }
    unique_fd data = open_data_connection(state, " Directory listing");
    if (!data)
        return;
    bool sent = true;
    std::string block;
    while (auto line = lines.next()) {
        block.append(*line);
        block += "\r\n";
        if (block.size() >= 4096) {
            sent &= write_all(data.get(), block.data(), block.size()) ==
                    static_cast<ssize_t>(block.size());
            block.clear();
        }
    }
    sent &= write_all(data.get(), block.data(), block.size()) == static_cast<ssize_t>(block.size());
    finish_transfer(state, std::move(data), sent);
}

// ---- Other commands. -----------------------------------------------------

void handle_pwd(const ftpd_state& state) {
    std::string quoted = " \"";
    char directory[PATH_MAX];
    if (getcwd(directory, sizeof directory)) {
        for (const char* c = directory; *c; ++c) {
            if (*c == '"')
                quoted += '"';
            quoted += *c;
        }
    }
    quoted += '"';
    write_reply_line(state, 257, quoted);
}

void handle_features(const ftpd_state& state, unsigned code) {
    write_reply_line(state, code, "-Features:");
    send_raw(state, " EPSV\r\n PASV\r\n REST STREAM\r\n MDTM\r\n SIZE\r\n");
    write_reply_line(state, code, " Ok");
}

void reply_to(const ftpd_state& state, bool done, unsigned ok_code) {
    if (done)
        reply_ok(state, ok_code);
    else
        reply_error(state, 550);
}

void handle_rest(ftpd_state& state) {
    const char* text = argument_or_null(state);
    state.restart_offset = text ? static_cast<off_t>(std::strtoull(text, nullptr, 10)) : 0;
    reply_ok(state, 350);
}

void handle_rename_to(ftpd_state& state) {
    const char* target = argument_or_null(state);
    if (!state.rename_from || !target) {
        send_raw(state, "503 Use RNFR first\r\n");
        return;
    }
    const bool renamed = rename(state.rename_from->c_str(), target) == 0;
    state.rename_from.reset();
    reply_to(state, renamed, 250);
}

// The writing commands; false for a command that is not one of them.
bool run_writing_command(ftpd_state& state) {
    const char* path = argument_or_null(state);
    switch (state.command.code) {
    case code_of("STOR"): receive_upload(state, UPLOAD_STORE); return true;
    case code_of("APPE"): receive_upload(state, UPLOAD_APPEND); return true;
    case code_of("STOU"): receive_upload(state, UPLOAD_UNIQUE); return true;
    case code_of("MKD"): reply_to(state, path && mkdir(path, 0777) == 0, 257); return true;
    case code_of("RMD"): reply_to(state, path && rmdir(path) == 0, 250); return true;
    case code_of("DELE"): reply_to(state, path && unlink(path) == 0, 250); return true;
    case code_of("RNFR"):
        if (!path) {
            reply_error(state, 550);
        } else {
            state.rename_from = path;
            reply_ok(state, 350);
        }
        return true;
    case code_of("RNTO"): handle_rename_to(state); return true;
    default: return false;
    }
}

void run_command(ftpd_state& state) {
    const char* path = argument_or_null(state);
    switch (state.command.code) {
    case code_of("QUIT"): reply_ok(state, 221); std::exit(EXIT_SUCCESS);
    case code_of("USER"):
    case code_of("PASS"): reply_ok(state, 230); return;
    case code_of("NOOP"):
    case code_of("TYPE"):
    case code_of("STRU"):
    case code_of("MODE"): reply_ok(state, 200); return;
    case code_of("ALLO"): reply_ok(state, 202); return;
    case code_of("SYST"): send_raw(state, "215 UNIX Type: L8\r\n"); return;
    case code_of("PWD"):
    case code_of("XPWD"): handle_pwd(state); return;
    case code_of("CWD"): reply_to(state, path && chdir(path) == 0, 250); return;
    case code_of("CDUP"): reply_to(state, chdir("..") == 0, 250); return;
    case code_of("HELP"): handle_features(state, 214); return;
    case code_of("FEAT"): handle_features(state, 211); return;
    case code_of("LIST"): send_listing(state, LISTING_LONG); return;
    case code_of("NLST"): send_listing(state, LISTING_SHORT); return;
    case code_of("SIZE"): handle_size_or_mdtm(state, true); return;
    case code_of("MDTM"): handle_size_or_mdtm(state, false); return;
    case code_of("STAT"):
        if (state.command.has_argument)
            send_listing(state, LISTING_STATUS);
        else
            send_raw(state, "211-Server status:\r\n TYPE: BINARY\r\n211 Ok\r\n");
        return;
    case code_of("PASV"): handle_pasv(state, false); return;
    case code_of("EPSV"): handle_pasv(state, true); return;
    case code_of("PORT"): handle_port(state); return;
    case code_of("REST"): handle_rest(state); return;
    case code_of("RETR"): handle_retr(state); return;
    default:
        if (!state.may_write || !run_writing_command(state))
            send_raw(state, "500 Unknown command\r\n");
    }
}

// ---- Start and login. ----------------------------------------------------

// The local or the peer address of a socket; none for another descriptor.
address_record socket_name_of(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
    auto record = std::make_unique<socket_address_record>();
    socklen_t length = sizeof record->address;
    if (query(fd, record->get(), &length) != 0)
        return nullptr;
    record->length = length;
    return record;
}

std::optional<account_copy> copy_account(const passwd* entry) {
    if (!entry)
        return std::nullopt;
    return account_copy::of(*entry);
}

// USER and PASS until a login succeeds; gives the account logged in to. An
// unknown name never logs in: no password matches a missing account.
std::optional<account_copy> log_in(ftpd_state& state, const char* anonymous_user) {
    std::optional<account_copy> account;
    for (;;) {
        read_ftp_command(state);
        switch (state.command.code) {
        case code_of("USER"):
            if (anonymous_user && state.command.argument == "anonymous") {
                account = copy_account(find_passwd_by_name(anonymous_user));
                if (account) {
                    reply_ok(state, 230);
                    return account;
                }
            }
            account =
                copy_account(find_passwd_by_name(std::string(state.command.argument).c_str()));
            send_raw(state, "331 Specify password\r\n");
            break;
        case code_of("PASS"): {
            std::optional<passwd> entry;
            if (account)
                entry = account->record();
            if (verify_password(entry ? &*entry : nullptr,
                                std::string(state.command.argument).c_str()) > 0) {
                reply_ok(state, 230);
                return account;
            }
            account.reset();
            send_raw(state, "530 Login failed\r\n");
            break;
        }
        case code_of("QUIT"): reply_ok(state, 221); std::exit(EXIT_SUCCESS);
        default: send_raw(state, "530 Login with USER+PASS\r\n");
        }
    }
}

// The groups are gathered before the root changes, from the system's files
// rather than from the served tree; only then does the process become the
// account.
void enter_session(std::optional<account_copy>& account, const char* directory) {
    std::vector<gid_t> groups;
    if (account)
        groups = collect_user_groups(account->name.c_str(), account->gid);
    if (directory) {
        if (chroot(directory) == 0)
            chdir_or_die("/");
        else
            chdir_or_die(directory);
    }
    if (account) {
        passwd entry = account->record();
        become_user_with_groups_or_die(entry, groups);
    }
}

// -v logs on standard error and -S to syslog, each as often as given; the
// level is the larger count.
void set_up_logging(ftpd_state& state, int syslog_count) {
    const int stderr_count = state.verbose;
    state.verbose = std::max(stderr_count, syslog_count);
    message_destination = 0;
    if (state.verbose == 0)
        return;
    state.log_name =
        format_alloc_or_die("%s[%u]", current_applet_name, static_cast<unsigned>(getpid()));
    current_applet_name = state.log_name.c_str();
    if (syslog_count) {
        openlog("ftpd", LOG_PID | LOG_NDELAY, LOG_DAEMON);
        message_destination |= MESSAGE_TO_SYSLOG;
    }
    if (stderr_count)
        message_destination |= MESSAGE_TO_STDERR;
}

void set_up_timeouts(ftpd_state& state, int idle, int total) {
    state.idle_timeout = static_cast<unsigned>(idle);
    if (idle || total) {
        if (total) {
            state.end_time = monotonic_now() + total;
            if (state.idle_timeout > static_cast<unsigned>(total))
                state.idle_timeout = static_cast<unsigned>(total);
        }
    }
}

} // namespace

int ftpd_entry(int, char** argv) {
    int idle = DEFAULT_IDLE_TIMEOUT;
    int total = DEFAULT_TOTAL_TIMEOUT;
    const char* anonymous_user = nullptr;
    auto state = std::make_unique<ftpd_state>();
    int syslog_count = 0;
    const unsigned options = parse_options(argv, OPTIONS, &idle, &total, &anonymous_user,
                                           &state->verbose, &syslog_count);
    argv += optind;
    set_up_timeouts(*state, idle, total);
    state->may_write = options & OPT_WRITE;

    state->local_address = socket_name_of(STDIN_FILENO, getsockname);
    state->peer_address = socket_name_of(STDIN_FILENO, getpeername);
    if (!state->local_address || !state->peer_address)
        show_usage_and_exit();
    set_up_logging(*state, syslog_count);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    set_socket_option(STDIN_FILENO, IPPROTO_TCP, TCP_NODELAY, 1);
    set_socket_option(STDIN_FILENO, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_socket_option(STDIN_FILENO, SOL_SOCKET, SO_OOBINLINE, 1);
    reply_ok(*state, 220);

    std::optional<account_copy> account;
    if (!(options & OPT_NO_LOGIN))
        account = log_in(*state, anonymous_user);
    enter_session(account, argv[0]);
    for (;;) {
        read_ftp_command(*state);
        run_command(*state);
    }
}
