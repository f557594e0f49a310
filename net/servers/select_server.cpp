// The select server loop.

#include "net/servers/select_server.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/base/messages.h"
#include "lib/time/date_time.h"

int select_server_register_peer(select_server& server, void* parameter) {
    if (server.peer_param.size() >= FD_SETSIZE)
        return -1;
    server.peer_param.push_back(parameter);
    if (server.timeout)
        server.peer_time.push_back(server.current_time);
    return int(server.peer_param.size()) - 1;
}

int select_server_register_fd(select_server& server, int peer, int fd) {
    if (fd < 0 || fd >= FD_SETSIZE)
        return -1;
    if (server.fd_to_peer.size() <= std::size_t(fd))
        server.fd_to_peer.resize(fd + 1, -1);
    server.fd_to_peer[fd] = std::int16_t(peer);
    return 0;
}

void select_server_want_read(select_server& server, int fd) {
    FD_SET(fd, &server.read_set);
}

void select_server_dont_want_read(select_server& server, int fd) {
    FD_CLR(fd, &server.read_set);
}

void select_server_want_write(select_server& server, int fd) {
    if (!FD_ISSET(fd, &server.write_set)) {
        FD_SET(fd, &server.write_set);
        ++server.write_count;
    }
}

void select_server_dont_want_write(select_server& server, int fd) {
    if (FD_ISSET(fd, &server.write_set)) {
        FD_CLR(fd, &server.write_set);
        --server.write_count;
    }
}

void select_server_close_fd(select_server& server, int fd) {
    close(fd);
    select_server_dont_want_read(server, fd);
    select_server_dont_want_write(server, fd);
    server.fd_to_peer[fd] = -1;
    while (!server.fd_to_peer.empty() && server.fd_to_peer.back() == -1)
        server.fd_to_peer.pop_back();
}

void select_server_remove_peer(select_server& server, int peer) {
    // Closing the last descriptor shrinks the table, maybe past the next.
    for (std::size_t fd = server.fd_to_peer.size(); fd-- > 0;) {
        if (fd < server.fd_to_peer.size() && server.fd_to_peer[fd] == peer)
            select_server_close_fd(server, int(fd));
    }
    for (std::int16_t& owner : server.fd_to_peer) {
        if (owner > peer)
            --owner;
    }
    server.peer_param.erase(server.peer_param.begin() + peer);
    if (server.timeout)
        server.peer_time.erase(server.peer_time.begin() + peer);
}

namespace {

void drop_waiting_client(select_server& server, int listen_fd) {
    close(server.reserve_fd);
    fcntl(listen_fd, F_SETFL, server.listen_flags | O_NONBLOCK);
    const int fd = accept(listen_fd, nullptr, nullptr);
    fcntl(listen_fd, F_SETFL, server.listen_flags);
    if (fd >= 0)
        close(fd);
    server.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// A connection that cannot be taken is dropped alone; the server goes on.
void accept_client(select_server& server, int listen_fd) {
    fcntl(listen_fd, F_SETFL, server.listen_flags | O_NONBLOCK);
    const int fd = accept(listen_fd, nullptr, nullptr);
    fcntl(listen_fd, F_SETFL, server.listen_flags);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            report_errno_text("accept");
        if ((errno == EMFILE || errno == ENFILE) && server.reserve_fd >= 0)
            drop_waiting_client(server, listen_fd);
        return;
    }
    if (fd >= FD_SETSIZE) {
        close(fd);
        return;
    }
    if (const int peer = server.routines.new_peer(server, fd))
        select_server_remove_peer(server, peer);
}

// Offers the peers idle for the time-out, from the last down, once a second.
void expire_idle_peers(select_server& server) {
    const std::uint64_t now = monotonic_seconds();
    if (now == server.current_time)
        return;
    server.current_time = now;
    for (int peer = int(server.peer_param.size()) - 1; peer > 0; --peer) {
        if (now - server.peer_time[peer] >= server.timeout &&
            server.routines.on_timeout(&server.peer_param[peer]))
            select_server_remove_peer(server, peer);
    }
}

// One pass over the ready descriptors of one set.
void serve_ready(select_server& server, const fd_set& ready, bool writing) {
    for (int fd = 0; fd < int(server.fd_to_peer.size()); ++fd) {
        if (!FD_ISSET(fd, &ready) || server.fd_to_peer[fd] < 0 ||
            !FD_ISSET(fd, writing ? &server.write_set : &server.read_set))
            continue;
        const int peer = server.fd_to_peer[fd];
        if (peer == 0) {
            accept_client(server, fd);
            continue;
        }
        const auto routine = writing ? server.routines.on_write : server.routines.on_read;
        if (routine(fd, &server.peer_param[peer]))
            select_server_remove_peer(server, peer);
        else if (server.timeout)
            server.peer_time[peer] = server.current_time;
    }
}

} // namespace

void run_select_server(int listen_fd, const select_server_routines& routines, unsigned timeout,
                       unsigned linger) {
    select_server server;
    server.routines = routines;
    server.timeout = timeout;
    server.current_time = monotonic_seconds();
    FD_ZERO(&server.read_set);
    FD_ZERO(&server.write_set);
    select_server_register_peer(server, nullptr);
    if (select_server_register_fd(server, 0, listen_fd) != 0)
        fatal_error_text("listening descriptor out of range");
    select_server_want_read(server, listen_fd);
    server.listen_flags = fcntl(listen_fd, F_GETFL);
    server.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

    for (;;) {
        fd_set readable = server.read_set;
        fd_set writable = server.write_set;
        const bool alone = server.peer_param.size() <= 1;
        const unsigned wait_seconds = timeout ? timeout : alone ? linger : 0;
        timeval time_out{long(wait_seconds), 0};
        const bool watch_writes = server.write_count > 0;
        const int ready =
            select(int(server.fd_to_peer.size()), &readable, watch_writes ? &writable : nullptr,
                   nullptr, wait_seconds ? &time_out : nullptr);
        if (ready == 0 && linger && server.peer_param.size() <= 1)
            return;
        if (ready < 0) {
            if (errno != EINTR)
                report_errno_text("select");
            continue;
        }
        if (timeout)
            expire_idle_peers(server);
        if (ready > 0) {
            serve_ready(server, readable, false);
            if (watch_writes)
                serve_ready(server, writable, true);
        }
    }
}
