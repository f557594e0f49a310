// fakeidentd: an ident server that answers every query with the same
// user name.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/socket_address.h"
#include "lib/process/spawn.h"
#include "lib/terminal/terminal.h"
#include "net/servers/select_server.h"

KORVANE_COMMAND("fakeidentd", fakeidentd_entry, usr_sbin, drop,
                "[-fiw] [-b ADDR] [USER]\n"
                "\n"
                "Answer every ident query with USER (default nobody)\n"
                "\n"
                "\t-f\tStay in the foreground\n"
                "\t-i\tAnswer the one query on standard input, as inetd starts it\n"
                "\t-w\tServe the listening socket on standard input, as inetd's wait\n"
                "\t\tmode starts it; end after 20 seconds without clients\n"
                "\t-b ADDR\tListen on ADDR (port 113)\n"
                "\n"
                "Without -f, -i and -w it runs in the background and logs to syslog");

namespace {

constexpr const char* FAKEIDENTD_OPTIONS = "fiwb:";
enum : std::uint32_t {
    OPT_FOREGROUND = option_bit(FAKEIDENTD_OPTIONS, 'f'),
    OPT_INETD = option_bit(FAKEIDENTD_OPTIONS, 'i'),
    OPT_INETD_WAIT = option_bit(FAKEIDENTD_OPTIONS, 'w'),
};

constexpr std::uint16_t IDENT_PORT = 113;
constexpr unsigned IDLE_SECONDS = 20;
constexpr std::size_t QUERY_BUFFER = 64;
// The most of a query that is kept, so that the answer stays short.
constexpr std::size_t QUERY_MAX = 59;
constexpr std::size_t USER_MAX = 1023;

// The name in every answer; set once at start.
constinit const char* answer_user = "nobody";

struct ident_query {
    char text[QUERY_BUFFER] = {};
};

// Reads more of the query; true when it is answered or the peer is done.
bool answer_query(int fd, ident_query& query) {
    const std::size_t have = std::strlen(query.text);
    const ssize_t got = read(fd, query.text + have, QUERY_MAX - have);
    if (got < 0)
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    query.text[have + got] = '\0';
    char* end = std::strpbrk(query.text + have, "\r\n");
    if (end)
        *end = '\0';
    else if (got > 0)
        return false;
    const std::string answer =
        std::string(query.text) + " : USERID : UNIX : " + answer_user + "\r\n";
    write_all(fd == STDIN_FILENO ? STDOUT_FILENO : fd, answer.data(), answer.size());
    return true;
}

int new_ident_peer(select_server& server, int fd) {
    auto* query = new ident_query;
    const int peer = select_server_register_peer(server, query);
    if (peer < 0) {
        delete query;
        close(fd);
        return 0;
    }
    if (select_server_register_fd(server, peer, fd) != 0) {
        close(fd);
        return peer;
    }
    set_nonblocking(fd);
    select_server_want_read(server, fd);
    return 0;
}

int read_ident_query(int fd, void** parameter) {
    auto* query = static_cast<ident_query*>(*parameter);
    if (!answer_query(fd, *query))
        return 0;
    delete query;
    *parameter = nullptr;
    return 1;
}

int drop_idle_peer(void** parameter) {
    delete static_cast<ident_query*>(*parameter);
    *parameter = nullptr;
    return 1;
}

} // namespace

int fakeidentd_entry(int, char** argv) {
    const char* bind_address = nullptr;
    const std::uint32_t options = parse_options(argv, FAKEIDENTD_OPTIONS, &bind_address);
    argv += optind;
    if (argv[0]) {
        if (std::strlen(argv[0]) > USER_MAX)
            fatal_error_text("answer string too long");
        answer_user = argv[0];
    }

    if (options & OPT_INETD) {
        ident_query query;
        alarm(IDLE_SECONDS);
        while (!answer_query(STDIN_FILENO, query)) {
        }
        return EXIT_SUCCESS;
    }
    if (!(options & (OPT_FOREGROUND | OPT_INETD_WAIT))) {
        become_daemon(0);
        openlog(current_applet_name, LOG_PID, LOG_DAEMON);
        message_destination = MESSAGE_TO_SYSLOG;
    }
    std::signal(SIGPIPE, SIG_IGN);
    int listen_fd = STDIN_FILENO;
    if (!(options & OPT_INETD_WAIT)) {
        listen_fd = bound_socket_or_die(bind_address, IDENT_PORT, SOCK_STREAM);
        listen_or_die(listen_fd, 5);
    }
    select_server_routines routines;
    routines.new_peer = new_ident_peer;
    routines.on_read = read_ident_query;
    routines.on_timeout = drop_idle_peer;
    run_select_server(listen_fd, routines, IDLE_SECONDS,
                      options & OPT_INETD_WAIT ? IDLE_SECONDS : 0);
    return EXIT_SUCCESS;
}
