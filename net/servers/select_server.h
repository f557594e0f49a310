// A single-process server loop: one listening socket and many client
// connections multiplexed with select, with routines of the server for a
// new connection, readable and writable descriptors and idle peers.
//
// A peer is one client with one or more descriptors and a parameter that
// the server owns; peer 0 is the listening socket. Peer numbers and
// descriptors stay below FD_SETSIZE (1024); a connection beyond that is
// closed at once.
#pragma once

#include <cstdint>
#include <sys/select.h>
#include <vector>

struct select_server;

// Each routine returns 0 to keep the peer and non-zero to remove it; the
// parameter is the peer's slot, which the routine may free and clear.
struct select_server_routines {
    // A new connection: the number of a peer to remove, or 0.
    int (*new_peer)(select_server& server, int fd) = nullptr;
    int (*on_read)(int fd, void** parameter) = nullptr;
    int (*on_write)(int fd, void** parameter) = nullptr;
    int (*on_timeout)(void** parameter) = nullptr;
};

struct select_server {
    select_server_routines routines;
    // The peer of each descriptor, -1 for none.
    std::vector<std::int16_t> fd_to_peer;
    std::vector<void*> peer_param;
    // Last activity (monotonic seconds) of each peer, kept with a time-out.
    std::vector<std::uint64_t> peer_time;
    std::uint64_t current_time = 0;
    unsigned timeout = 0;
    int listen_flags = 0;
    // Held for a connection that finds no descriptor free, so that it can
    // still be taken and dropped rather than stay queued.
    int reserve_fd = -1;
    unsigned write_count = 0;
    fd_set read_set;
    fd_set write_set;
};

// Runs the loop; returns only when linger is not 0 and no client has been
// present for linger seconds. A peer idle for timeout seconds is offered to
// on_timeout (0: never).
void run_select_server(int listen_fd, const select_server_routines& routines, unsigned timeout,
                       unsigned linger);

// The new peer's number, or -1 when there is no room.
int select_server_register_peer(select_server& server, void* parameter);
// 0, or -1 when the descriptor is out of select's range.
int select_server_register_fd(select_server& server, int peer, int fd);
void select_server_want_read(select_server& server, int fd);
void select_server_dont_want_read(select_server& server, int fd);
void select_server_want_write(select_server& server, int fd);
void select_server_dont_want_write(select_server& server, int fd);
// Closes and forgets the descriptor.
void select_server_close_fd(select_server& server, int fd);
// Closes every descriptor of the peer and renumbers the peers after it.
void select_server_remove_peer(select_server& server, int peer);
