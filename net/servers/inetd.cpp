// inetd: listen on the sockets that the configuration names and start the
// matching server for every connection or datagram; echo, discard,
// chargen, time and daytime are answered here.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <limits>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/io/io.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/terminal/terminal.h"
#include "lib/text/config_tokenizer.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("inetd", inetd_entry, usr_sbin, drop,
                "[-fe] [-q N] [-R N] [CONFFILE]\n"
                "\n"
                "Listen for network connections and launch programs\n"
                "\n"
                "\t-f\tRun in foreground\n"
                "\t-e\tLog to stderr\n"
                "\t-q N\tSocket listen queue (default 128)\n"
                "\t-R N\tPause services after N connects/min\n"
                "\t\t(default 0 - disabled)\n"
                "\tDefault CONFFILE is /etc/inetd.conf");

namespace {

constexpr const char* INETD_OPTIONS = "R:+feq:+";
enum : std::uint32_t {
    OPT_FOREGROUND = option_bit(INETD_OPTIONS, 'f'),
    OPT_LOG_TO_STDERR = option_bit(INETD_OPTIONS, 'e'),
};

constexpr const char* DEFAULT_CONFIG = "/etc/inetd.conf";
constexpr int MAX_ARGUMENTS = 20;
constexpr int MIN_LINE_TOKENS = 6;
constexpr int MAX_LINE_TOKENS = MIN_LINE_TOKENS + MAX_ARGUMENTS;
constexpr unsigned RETRY_SECONDS = 60;
// A service paused by its limit counts connections over this window.
constexpr std::uint64_t RATE_WINDOW = 60;
constexpr std::size_t RECEIVE_BUFFER = 672;
constexpr std::size_t ECHO_DATAGRAM = 12288;
constexpr int FILE_LIMIT_STEP = 32;
constexpr int FILE_LIMIT_MAX = 1024;
constexpr int FILE_LIMIT_SPARE = 8;
constexpr int UNLIMITED_FILES = 64;
// Seconds from 1900, the epoch of the time service, to 1970.
constexpr std::uint32_t TIME_SERVICE_OFFSET = 2208988800u;
constexpr int CHARGEN_FIRST = 32;
constexpr int CHARGEN_RING = 95;
constexpr int CHARGEN_WIDTH = 72;
constexpr std::size_t BUILTIN_NAME_MAX = 7;

struct inetd_state;

struct builtin_service {
    const char* name;
    bool fork_for_stream;
    void (*stream)(inetd_state& state, int fd);
    void (*datagram)(inetd_state& state, int fd);
};

struct inetd_service {
    int fd = -1;
    std::string local_host;
    std::string service;
    std::string protocol;
    // 0 nowait; 1 idle wait service; else the pid of its running server.
    pid_t wait = 0;
    int socket_type = 0;
    int family = 0;
    int protocol_number = 0;
    bool checked = false;
    unsigned max_per_minute = 0;
    unsigned count = 0;
    std::uint64_t count_start = 0;
    std::string user;
    std::string group;
    const builtin_service* builtin = nullptr;
    socket_address_record address;
    std::string program;
    std::vector<std::string> argv;
};

struct inetd_state {
    std::vector<std::unique_ptr<inetd_service>> services;
    fd_set watched;
    int highest_fd = -1;
    bool highest_known = false;
    int file_limit = 0;
    rlimit start_limit{};
    int listen_queue = 128;
    int default_limit = 0;
    const char* config_path = DEFAULT_CONFIG;
    uid_t real_uid = 0;
    bool alarm_armed = false;
    int chargen_position = 0;
    struct sigaction old_sigpipe {};
    sigset_t start_mask;
    char buffer[RECEIVE_BUFFER];
};

volatile sig_atomic_t got_hangup = 0;
volatile sig_atomic_t got_child = 0;
volatile sig_atomic_t got_alarm = 0;
volatile sig_atomic_t got_termination = 0;

void note_signal(int number) {
    switch (number) {
    case SIGHUP: got_hangup = 1; break;
    case SIGCHLD: got_child = 1; break;
    case SIGALRM: got_alarm = 1; break;
    default: got_termination = 1;
    }
}

void watch(inetd_state& state, int fd) {
    FD_SET(fd, &state.watched);
    if (fd > state.highest_fd)
        state.highest_fd = fd;
}

void unwatch(inetd_state& state, int fd) {
    if (fd < 0)
        return;
    FD_CLR(fd, &state.watched);
    state.highest_known = false;
}

// Built-in services.

void echo_stream(inetd_state& state, int fd) {
    ssize_t got;
    while ((got = read_retry(fd, state.buffer, sizeof state.buffer)) > 0) {
        if (write_all(fd, state.buffer, got) != got)
            break;
    }
}

void discard_stream(inetd_state& state, int fd) {
    while (read_retry(fd, state.buffer, sizeof state.buffer) > 0) {
    }
}

// The 72 characters from the ring position, CR and LF; the position moves on.
void next_chargen_line(inetd_state& state, char line[CHARGEN_WIDTH + 2]) {
    for (int i = 0; i < CHARGEN_WIDTH; ++i)
        line[i] = char(CHARGEN_FIRST + (state.chargen_position + i) % CHARGEN_RING);
    line[CHARGEN_WIDTH] = '\r';
    line[CHARGEN_WIDTH + 1] = '\n';
    state.chargen_position = (state.chargen_position + 1) % CHARGEN_RING;
}

void chargen_stream(inetd_state& state, int fd) {
    char line[CHARGEN_WIDTH + 2];
    do
        next_chargen_line(state, line);
    while (write_all(fd, line, sizeof line) == ssize_t(sizeof line));
}

void time_bytes(unsigned char out[4]) {
    const std::uint32_t now = std::uint32_t(std::time(nullptr)) + TIME_SERVICE_OFFSET;
    out[0] = std::uint8_t(now >> 24);
    out[1] = std::uint8_t(now >> 16);
    out[2] = std::uint8_t(now >> 8);
    out[3] = std::uint8_t(now);
}

std::string daytime_line() {
    const std::time_t now = std::time(nullptr);
    char text[32];
    std::snprintf(text, sizeof text, "%.24s\r\n", std::ctime(&now));
    return text;
}

void time_stream(inetd_state&, int fd) {
    unsigned char bytes[4];
    time_bytes(bytes);
    write_all(fd, bytes, sizeof bytes);
}

void daytime_stream(inetd_state&, int fd) {
    const std::string line = daytime_line();
    write_all(fd, line.data(), line.size());
}

// Receives one datagram and answers its sender with the bytes.
void answer_datagram(int fd, void* buffer, std::size_t size, const void* answer,
                     std::size_t answer_size) {
    socket_address_record sender;
    socklen_t length = sizeof sender.address;
    if (recvfrom(fd, buffer, size, MSG_DONTWAIT, sender.get(), &length) < 0)
        return;
    if (answer)
        sendto(fd, answer, answer_size, 0, sender.get(), length);
}

void echo_datagram(inetd_state&, int fd) {
    std::vector<char> datagram(ECHO_DATAGRAM);
    socket_address_record sender;
    socklen_t length = sizeof sender.address;
    const ssize_t got =
        recvfrom(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, sender.get(), &length);
    if (got >= 0)
        sendto(fd, datagram.data(), got, 0, sender.get(), length);
}

void discard_datagram(inetd_state& state, int fd) {
    answer_datagram(fd, state.buffer, sizeof state.buffer, nullptr, 0);
}

void chargen_datagram(inetd_state& state, int fd) {
    char line[CHARGEN_WIDTH + 2];
    socket_address_record sender;
    socklen_t length = sizeof sender.address;
    if (recvfrom(fd, state.buffer, sizeof state.buffer, MSG_DONTWAIT, sender.get(), &length) < 0)
        return;
    next_chargen_line(state, line);
    sendto(fd, line, sizeof line, 0, sender.get(), length);
}

void time_datagram(inetd_state& state, int fd) {
    unsigned char bytes[4];
    time_bytes(bytes);
    answer_datagram(fd, state.buffer, sizeof state.buffer, bytes, sizeof bytes);
}

void daytime_datagram(inetd_state& state, int fd) {
    const std::string line = daytime_line();
    answer_datagram(fd, state.buffer, sizeof state.buffer, line.data(), line.size());
}

constexpr builtin_service BUILTIN_SERVICES[] = {
    {"echo", true, echo_stream, echo_datagram},
    {"discard", true, discard_stream, discard_datagram},
    {"chargen", true, chargen_stream, chargen_datagram},
    {"time", false, time_stream, time_datagram},
    {"daytime", false, daytime_stream, daytime_datagram},
};

const builtin_service* find_builtin(const std::string& name) {
    for (const builtin_service& builtin : BUILTIN_SERVICES) {
        if (std::strncmp(builtin.name, name.c_str(), BUILTIN_NAME_MAX) == 0)
            return &builtin;
    }
    return nullptr;
}

// Stream and sequenced-packet sockets listen and hand each accepted
// connection to a server; the others hand over the socket itself. A
// sequenced-packet socket that does not listen would stay readable for ever.
bool takes_connections(const inetd_service& service) {
    return service.socket_type == SOCK_STREAM || service.socket_type == SOCK_SEQPACKET;
}

// Configuration.

struct socket_kind {
    const char* name;
    int type;
};
constexpr socket_kind SOCKET_KINDS[] = {
    {"stream", SOCK_STREAM},       {"dgram", SOCK_DGRAM}, {"rdm", SOCK_RDM},
    {"seqpacket", SOCK_SEQPACKET}, {"raw", SOCK_RAW},
};

bool parse_socket_type(const char* text, inetd_service& service) {
    for (const socket_kind& kind : SOCKET_KINDS) {
        if (std::strcmp(text, kind.name) == 0) {
            service.socket_type = kind.type;
            return true;
        }
    }
    return false;
}

bool parse_protocol(const char* text, inetd_service& service) {
    service.protocol = text;
    if (std::strncmp(text, "rpc/", 4) == 0) {
        report_error_text("no support for rpc services");
        return false;
    }
    if (std::strcmp(text, "unix") == 0) {
        service.family = AF_UNIX;
        service.protocol_number = 0;
        return true;
    }
    if (std::strncmp(text, "tcp", 3) == 0)
        service.protocol_number = IPPROTO_TCP;
    else if (std::strncmp(text, "udp", 3) == 0)
        service.protocol_number = IPPROTO_UDP;
    else
        return false;
    if (text[3] == '\0')
        service.family = AF_INET;
    else if (std::strcmp(text + 3, "6") == 0)
        service.family = AF_INET6;
    else
        return false;
    if (service.protocol_number == IPPROTO_TCP && service.socket_type != SOCK_STREAM)
        return false;
    return service.protocol_number != IPPROTO_UDP || service.socket_type == SOCK_DGRAM;
}

// "wait", "nowait", and either with ".N" for a limit per minute.
bool parse_wait(const char* text, inetd_service& service, unsigned default_limit) {
    service.max_per_minute = default_limit;
    service.wait = 1;
    if (std::strncmp(text, "no", 2) == 0) {
        service.wait = 0;
        text += 2;
    }
    if (std::strncmp(text, "wait", 4) != 0)
        return false;
    text += 4;
    if (*text == '\0')
        return true;
    if (*text != '.' || !text[1])
        return false;
    char* end;
    errno = 0;
    const unsigned long limit = std::strtoul(text + 1, &end, 10);
    if (*end || errno || text[1] < '0' || text[1] > '9' ||
        limit > unsigned(std::numeric_limits<int>::max()))
        return false;
    service.max_per_minute = unsigned(limit);
    return true;
}

void parse_user(const char* text, inetd_service& service) {
    const char* separator = std::strpbrk(text, ".:");
    if (separator) {
        service.user.assign(text, separator);
        service.group = separator + 1;
    } else {
        service.user = text;
    }
}

// The line's services, one per host of its host list; none after the
// report when the line is bad. A line of a host and ':' alone only sets
// the default host.
std::vector<std::unique_ptr<inetd_service>> parse_inetd_line(inetd_state& state,
                                                             std::string& default_host,
                                                             char** tokens, int count,
                                                             int line_number) {
    std::vector<std::unique_ptr<inetd_service>> parsed;
    const std::size_t first_length = std::strlen(tokens[0]);
    if (count == 1 && first_length > 1 && tokens[0][first_length - 1] == ':') {
        default_host.assign(tokens[0], first_length - 1);
        return parsed;
    }
    inetd_service line;
    std::string hosts = default_host;
    const char* service_text = tokens[0];
    if (const char* colon = std::strrchr(tokens[0], ':')) {
        hosts.assign(tokens[0], std::size_t(colon - tokens[0]));
        service_text = colon + 1;
    }
    line.service = service_text;
    bool valid = count >= MIN_LINE_TOKENS && !hosts.empty() && !line.service.empty() &&
                 parse_socket_type(tokens[1], line) && parse_protocol(tokens[2], line) &&
                 parse_wait(tokens[3], line, unsigned(state.default_limit));
    if (valid) {
        parse_user(tokens[4], line);
        line.program = tokens[5];
        for (int i = 6; i < count; ++i)
            line.argv.emplace_back(tokens[i]);
        if (line.argv.empty())
            line.argv.push_back(line.program);
        if (line.program == "internal") {
            line.builtin = find_builtin(line.service);
            if (!line.builtin) {
                report_error("unknown internal service %s", line.service.c_str());
                valid = false;
            } else if (line.socket_type == SOCK_STREAM  ? line.wait != 0
                       : line.socket_type == SOCK_DGRAM ? line.wait == 0
                                                        : true) {
                valid = false;
            }
        }
    }
    if (!valid) {
        report_error("parse error on line %u, line is ignored", unsigned(line_number));
        return parsed;
    }
    std::size_t start = 0;
    while (start <= hosts.size()) {
        std::size_t end = hosts.find(',', start);
        if (end == std::string::npos)
            end = hosts.size();
        if (end > start) {
            auto service = std::make_unique<inetd_service>(line);
            service->local_host = hosts.substr(start, end - start);
            parsed.push_back(std::move(service));
        }
        start = end + 1;
    }
    return parsed;
}

// The socket address of a service; false after the report.
bool service_address(const inetd_service& service, socket_address_record& address) {
    address = socket_address_record{};
    const char* protocol_text = service.protocol.c_str();
    if (service.family == AF_UNIX) {
        if (service.service.size() >= sizeof address.address.unix_path.sun_path) {
            report_error("%s/%s: unknown service", service.service.c_str(), protocol_text);
            return false;
        }
        address.address.unix_path.sun_family = AF_UNIX;
        std::memcpy(address.address.unix_path.sun_path, service.service.c_str(),
                    service.service.size());
        address.length = UNIX_ADDRESS_SIZE;
        return true;
    }
    const std::string short_protocol = service.protocol.substr(0, 3);
    const std::uint16_t port = port_of_service(service.service.c_str(), short_protocol.c_str(), 0);
    if (port == 0 && service.service != "0") {
        report_error("%s/%s: unknown service", service.service.c_str(), protocol_text);
        return false;
    }
    host_address host;
    host.family = service.family;
    if (service.local_host != "*") {
        const auto lookup = lookup_host_addresses(service.local_host.c_str(), service.family);
        if (!lookup || lookup->addresses.empty()) {
            report_error("%s/%s: unknown host '%s'", service.service.c_str(), protocol_text,
                         service.local_host.c_str());
            return false;
        }
        host = lookup->addresses.front();
    }
    if (service.family == AF_INET6) {
        address.address.ipv6.sin6_family = AF_INET6;
        std::memcpy(&address.address.ipv6.sin6_addr, host.bytes, 16);
        address.length = IPV6_ADDRESS_SIZE;
    } else {
        address.address.ipv4.sin_family = AF_INET;
        std::memcpy(&address.address.ipv4.sin_addr, host.bytes, 4);
        address.length = IPV4_ADDRESS_SIZE;
    }
    set_socket_address_port(address.get(), htons(port));
    return true;
}

bool same_address(const socket_address_record& a, const socket_address_record& b) {
    return a.length == b.length && std::memcmp(&a.address, &b.address, a.length) == 0;
}

void arm_retry_alarm(inetd_state& state) {
    if (!state.alarm_armed) {
        state.alarm_armed = true;
        alarm(RETRY_SECONDS);
    }
}

// A nowait stream service accepts without blocking, so that a client that
// went away meanwhile does not stop the loop; the program of a wait
// service gets its socket as the socket was made.
void set_accept_mode(const inetd_service& service) {
    const int flags = fcntl(service.fd, F_GETFL);
    if (flags < 0)
        return;
    const bool nonblocking = takes_connections(service) && service.wait == 0;
    fcntl(service.fd, F_SETFL, nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void prepare_inetd_socket(inetd_state& state, inetd_service& service) {
    const int fd = socket(service.family, service.socket_type, 0);
    if (fd < 0) {
        report_errno_text("socket");
        return;
    }
    enable_address_reuse(fd);
    if (service.family == AF_UNIX)
        unlink(service.service.c_str());
    if (fd >= FD_SETSIZE) {
        report_error("%s/%s: too many descriptors", service.service.c_str(),
                     service.protocol.c_str());
        close(fd);
        arm_retry_alarm(state);
        return;
    }
    if (bind(fd, service.address.get(), service.address.length) != 0) {
        report_errno("%s/%s: bind", service.service.c_str(), service.protocol.c_str());
        close(fd);
        arm_retry_alarm(state);
        return;
    }
    if (takes_connections(service))
        listen(fd, state.listen_queue);
    set_close_on_exec(fd);
    service.fd = fd;
    set_accept_mode(service);
    if (service.wait <= 1)
        watch(state, fd);
}

void close_service_socket(inetd_state& state, inetd_service& service) {
    if (service.fd < 0)
        return;
    unwatch(state, service.fd);
    close(service.fd);
    service.fd = -1;
}

inetd_service* find_service(inetd_state& state, const inetd_service& like) {
    for (auto& service : state.services) {
        if (service->local_host == like.local_host && service->service == like.service &&
            service->protocol == like.protocol)
            return service.get();
    }
    return nullptr;
}

// Takes a parsed line into the list: an entry for the same host, service
// and protocol keeps its socket unless its address changed.
void take_service(inetd_state& state, std::unique_ptr<inetd_service> parsed) {
    socket_address_record address;
    if (!service_address(*parsed, address))
        return;
    inetd_service* service = find_service(state, *parsed);
    if (service) {
        if (service->checked)
            return;
        if (parsed->wait == 0 && service->fd >= 0)
            watch(state, service->fd);
        if (parsed->wait == 0 || service->wait == 0)
            service->wait = parsed->wait;
        service->max_per_minute = parsed->max_per_minute;
        service->user = std::move(parsed->user);
        service->group = std::move(parsed->group);
        service->program = std::move(parsed->program);
        service->argv = std::move(parsed->argv);
        service->builtin = parsed->builtin;
        if (service->fd >= 0)
            set_accept_mode(*service);
    } else {
        state.services.insert(state.services.begin(), std::move(parsed));
        service = state.services.front().get();
    }
    service->checked = true;
    if (!same_address(service->address, address)) {
        close_service_socket(state, *service);
        service->address = address;
    }
    if (service->fd < 0)
        prepare_inetd_socket(state, *service);
}

void reread_inetd_conf(inetd_state& state) {
    const int saved_errno = errno;
    std::string default_host = "*";
    auto config = config_tokenizer_open(state.config_path);
    if (!config) {
        errno = saved_errno;
        return;
    }
    for (auto& service : state.services)
        service->checked = false;
    char* tokens[MAX_LINE_TOKENS];
    int count;
    while ((count = config_tokenizer_read(config.get(), tokens,
                                          config_token_counts(1, MAX_LINE_TOKENS) |
                                              CONFIG_COLLAPSE_DELIMITERS | CONFIG_TRIM_LINE |
                                              CONFIG_COMMENT_ANYWHERE,
                                          "# \t")) > 0) {
        for (auto& parsed :
             parse_inetd_line(state, default_host, tokens, count, config->line_number))
            take_service(state, std::move(parsed));
    }
    std::erase_if(state.services, [&](const std::unique_ptr<inetd_service>& service) {
        if (service->checked)
            return false;
        if (service->family == AF_UNIX && service->fd >= 0)
            unlink(service->service.c_str());
        close_service_socket(state, *service);
        return true;
    });
    errno = saved_errno;
}

// Signals' work, done by the main loop.

void retry_inetd_sockets(inetd_state& state) {
    state.alarm_armed = false;
    for (auto& service : state.services) {
        if (service->fd < 0)
            prepare_inetd_socket(state, *service);
    }
}

void reap_inetd_children(inetd_state& state) {
    const int saved_errno = errno;
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto& service : state.services) {
            if (service->wait != pid)
                continue;
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                report_error("%s: exit status %u", service->program.c_str(),
                             unsigned(WEXITSTATUS(status)));
            else if (WIFSIGNALED(status))
                report_error("%s: exit signal %u", service->program.c_str(),
                             unsigned(WTERMSIG(status)));
            service->wait = 1;
            if (service->fd >= 0)
                watch(state, service->fd);
            break;
        }
    }
    errno = saved_errno;
}

[[noreturn]] void clean_up_and_exit(inetd_state& state) {
    for (auto& service : state.services) {
        if (service->family == AF_UNIX && service->fd >= 0)
            unlink(service->service.c_str());
    }
    remove_run_pidfile("inetd");
    std::exit(EXIT_SUCCESS);
}

void handle_signals(inetd_state& state) {
    if (got_termination)
        clean_up_and_exit(state);
    if (got_child) {
        got_child = 0;
        reap_inetd_children(state);
    }
    if (got_alarm) {
        got_alarm = 0;
        retry_inetd_sockets(state);
    }
    if (got_hangup) {
        got_hangup = 0;
        reread_inetd_conf(state);
    }
}

void bump_file_limit(inetd_state& state) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t wanted = std::min<rlim_t>(limit.rlim_cur + FILE_LIMIT_STEP, limit.rlim_max);
    wanted = std::min<rlim_t>(wanted + FILE_LIMIT_STEP, FILE_LIMIT_MAX);
    if (wanted <= rlim_t(state.file_limit)) {
        report_error("can't extend file limit, max = %d", int(limit.rlim_max));
        return;
    }
    limit.rlim_cur = wanted;
    if (limit.rlim_max < wanted)
        limit.rlim_max = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        report_errno_text("setrlimit");
        return;
    }
    state.file_limit = int(wanted);
}

// A limited service that had too many connections this minute is paused:
// its socket goes until the retry alarm makes it again.
bool over_rate_limit(inetd_state& state, inetd_service& service) {
    if (!service.max_per_minute)
        return false;
    const std::uint64_t now = monotonic_seconds();
    if (service.count == 0 || now - service.count_start > RATE_WINDOW) {
        service.count = 1;
        service.count_start = now;
        return false;
    }
    if (++service.count <= service.max_per_minute)
        return false;
    report_error("%s/%s: too many connections, pausing", service.service.c_str(),
                 service.protocol.c_str());
    close_service_socket(state, service);
    service.count = 0;
    arm_retry_alarm(state);
    return true;
}

// Reads and drops the datagram that is waiting on the socket.
void drop_datagram(inetd_state& state, int fd) {
    recv(fd, state.buffer, sizeof state.buffer, MSG_DONTWAIT);
}

// False after the report when the account cannot be had.
bool switch_to_service_user(inetd_state& state, const inetd_service& service) {
    const passwd* account = find_passwd_by_name(service.user.c_str());
    if (!account) {
        report_error("%s: no such %s", service.user.c_str(), "user");
        return false;
    }
    passwd chosen = *account;
    std::string name = chosen.pw_name;
    chosen.pw_name = name.data();
    const group* group_entry = nullptr;
    if (!service.group.empty()) {
        group_entry = find_group_by_name(service.group.c_str());
        if (!group_entry) {
            report_error("%s: no such %s", service.group.c_str(), "group");
            return false;
        }
    }
    if (state.real_uid != 0) {
        if (chosen.pw_uid == state.real_uid)
            return true;
        report_error_text("non-root must run services as himself");
        return false;
    }
    if (chosen.pw_uid != 0) {
        if (group_entry)
            chosen.pw_gid = group_entry->gr_gid;
        become_user_or_die(chosen);
    } else if (group_entry) {
        const gid_t gid = group_entry->gr_gid;
        setgid_or_die(gid);
        if (setgroups(1, &gid) != 0)
            fatal_errno_text("setgroups");
    }
    return true;
}

// A server that could not be started takes the datagram that woke it with
// it, or the service would be woken for it again and again.
[[noreturn]] void fail_service_child(inetd_state& state, const inetd_service& service,
                                     int connection) {
    if (service.socket_type == SOCK_DGRAM)
        drop_datagram(state, connection);
    _exit(EXIT_FAILURE);
}

// In the child: the connection becomes the program's standard input and
// output, every other service socket goes, and the program runs.
[[noreturn]] void run_service_program(inetd_state& state, inetd_service& service, int connection) {
    setsid();
    const bool datagram = service.socket_type == SOCK_DGRAM;
    if (datagram && service.wait == 0 && service.family != AF_UNIX) {
        socket_address_record sender;
        socklen_t length = sizeof sender.address;
        if (recvfrom(connection, state.buffer, 1, MSG_PEEK | MSG_DONTWAIT, sender.get(), &length) >=
            0)
            connect(connection, sender.get(), length);
    }
    if (!switch_to_service_user(state, service))
        fail_service_child(state, service, connection);
    if (state.file_limit != int(state.start_limit.rlim_cur) &&
        setrlimit(RLIMIT_NOFILE, &state.start_limit) != 0)
        report_errno_text("setrlimit");
    dup2(connection, STDIN_FILENO);
    dup2(connection, STDOUT_FILENO);
    if (service.wait == 0)
        dup2(connection, STDERR_FILENO);
    if (connection > STDERR_FILENO)
        close(connection);
    for (auto& other : state.services) {
        if (other->fd > STDERR_FILENO)
            close(other->fd);
    }
    sigaction(SIGPIPE, &state.old_sigpipe, nullptr);
    sigprocmask(SIG_SETMASK, &state.start_mask, nullptr);
    std::vector<char*> argv;
    for (std::string& argument : service.argv)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    execvp(service.program.c_str(), argv.data());
    report_errno("can't execute '%s'", service.program.c_str());
    fail_service_child(state, service, STDIN_FILENO);
}

// A fresh datagram socket for the next senders of a nowait datagram
// service; -1 after dropping the datagram when none can be made.
int fresh_datagram_socket(inetd_state& state, inetd_service& service) {
    const int fd = socket(service.family, SOCK_DGRAM, 0);
    if (fd >= 0) {
        enable_address_reuse(fd);
        if (bind(fd, service.address.get(), service.address.length) == 0)
            return fd;
        close(fd);
    }
    drop_datagram(state, service.fd);
    return -1;
}

void start_server(inetd_state& state, inetd_service& service, int connection, int fresh) {
    const pid_t pid = fork();
    if (pid < 0) {
        report_errno_text("fork");
        sleep(1);
        return;
    }
    if (pid == 0) {
        if (fresh >= 0)
            close(fresh);
        if (!service.builtin)
            run_service_program(state, service, connection);
        if (connection != service.fd)
            close(service.fd);
        message_destination = 0;
        sigprocmask(SIG_SETMASK, &state.start_mask, nullptr);
        service.builtin->stream(state, connection);
        _exit(EXIT_FAILURE);
    }
    if (service.wait) {
        service.wait = pid;
        unwatch(state, service.fd);
    }
    if (fresh >= 0) {
        dup2(fresh, service.fd);
        close(fresh);
        set_close_on_exec(service.fd);
    }
}

void serve(inetd_state& state, inetd_service& service) {
    const bool stream = takes_connections(service);
    const int listening = service.fd;
    int connection = service.fd;
    int fresh = -1;
    if (service.wait == 0) {
        if (stream) {
            connection = accept(service.fd, nullptr, nullptr);
            if (connection < 0) {
                if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                    report_errno("accept (for %s)", service.service.c_str());
                return;
            }
        } else if (service.family != AF_UNIX) {
            fresh = fresh_datagram_socket(state, service);
            if (fresh < 0)
                return;
        }
    }
    const bool needs_process = !service.builtin || (stream && service.builtin->fork_for_stream);
    if (!needs_process) {
        if (stream)
            service.builtin->stream(state, connection);
        else
            service.builtin->datagram(state, connection);
    } else if (!over_rate_limit(state, service)) {
        start_server(state, service, connection, fresh);
        fresh = -1;
    }
    if (fresh >= 0)
        close(fresh);
    if (connection != listening)
        close(connection);
}

[[noreturn]] void watch_loop(inetd_state& state, const sigset_t& wait_mask) {
    for (;;) {
        handle_signals(state);
        if (!state.highest_known) {
            state.highest_fd = -1;
            for (int fd = 0; fd < FD_SETSIZE; ++fd) {
                if (FD_ISSET(fd, &state.watched))
                    state.highest_fd = fd;
            }
            state.highest_known = true;
        }
        if (state.highest_fd > state.file_limit - FILE_LIMIT_SPARE)
            bump_file_limit(state);
        fd_set ready = state.watched;
        if (pselect(state.highest_fd + 1, &ready, nullptr, nullptr, nullptr, &wait_mask) < 0) {
            if (errno != EINTR) {
                report_errno_text("select");
                sleep(1);
            }
            continue;
        }
        for (auto& service : state.services) {
            if (service->fd >= 0 && FD_ISSET(service->fd, &ready))
                serve(state, *service);
        }
    }
}

} // namespace

int inetd_entry(int, char** argv) {
    inetd_state state;
    FD_ZERO(&state.watched);
    state.real_uid = getuid();
    const std::uint32_t options =
        parse_options(argv, INETD_OPTIONS, &state.default_limit, &state.listen_queue);
    argv += optind;
    if (argv[0])
        state.config_path = argv[0];
    else if (state.real_uid != 0)
        fatal_error_text("non-root must specify config file");
    if (options & OPT_FOREGROUND)
        ensure_standard_fds_open();
    else
        become_daemon(0);
    if (!(options & OPT_LOG_TO_STDERR)) {
        openlog(current_applet_name, LOG_PID | LOG_NDELAY, LOG_DAEMON);
        message_destination = MESSAGE_TO_SYSLOG;
    }
    if (state.real_uid == 0) {
        const gid_t gid = getgid();
        setgroups(1, &gid);
    }
    write_run_pidfile("inetd");
    getrlimit(RLIMIT_NOFILE, &state.start_limit);
    state.file_limit = state.start_limit.rlim_cur == RLIM_INFINITY
                           ? UNLIMITED_FILES
                           : int(std::min<rlim_t>(state.start_limit.rlim_cur, FILE_LIMIT_MAX));

    // The handlers only record; the signals are let in only while waiting.
    constexpr std::uint32_t HANDLED =
        1u << SIGHUP | 1u << SIGCHLD | 1u << SIGALRM | 1u << SIGTERM | 1u << SIGINT;
    const sigset_t wait_mask = block_signals_until_waiting(HANDLED, &state.start_mask);
    install_handler_for_mask_no_restart(HANDLED, note_signal);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &state.old_sigpipe);

    reread_inetd_conf(state);
    watch_loop(state, wait_mask);
}
