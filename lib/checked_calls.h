// Die-on-failure wrappers and the retrying system calls beneath them.
//
// A routine ending in _or_die reports its failure through the message family
// and leaves through fatal_exit; one ending in _or_warn reports it and returns
// the failure to its caller.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/socket.h>
#include <sys/types.h>

struct pollfd;

// poll, repeated while it fails with EINTR or ENOMEM (a positive time-out is
// lowered by one for each retry); another failure is reported "poll" with the
// system error text and returned.
int poll_retry(pollfd* descriptors, unsigned count, int timeout_ms);

struct pollfd;

// poll, repeated while it fails with EINTR or ENOMEM (a positive time-out is
// lowered by one for each retry); another failure is reported "poll" with the
// system error text and returned.
int poll_retry(pollfd* descriptors, unsigned count, int timeout_ms);

// write, repeated while it fails with EINTR.
ssize_t write_retry(int fd, const void* buffer, std::size_t length);
// Writes the whole buffer; an error is returned only when nothing was
// written, else the count so far.
ssize_t write_all(int fd, const void* buffer, std::size_t length);

// vasprintf into a new allocation; failure is fatal.
char* format_alloc_or_die(const char* format, ...) __attribute__((format(printf, 1, 2)));

// setgid and setuid; failure is fatal "setgid" / "setuid".
void set_gid_or_die(gid_t gid);
void set_uid_or_die(uid_t uid);

// Flushes every output stream of the C library.
void flush_all_streams();

// Files and directories; failures are fatal with the system error text.
int open_path_mode_or_die(const char* path, int flags, mode_t mode); // "can't open '%s'"
int open_path_or_die(const char* path, int flags);                   // mode 0666
std::FILE* open_stream_read_or_die(const char* path);                // "can't open '%s'"
void chdir_or_die(const char* path); // "can't change directory to '%s'"

// Descriptors.
void dup2_or_die(int from, int to);                   // "can't duplicate file descriptor"
off_t lseek_or_die(int fd, off_t offset, int whence); // "lseek(%lu, %d)"
void write_all_or_die(int fd, const void* buffer, std::size_t length); // "write error"

// Processes.
pid_t fork_or_die(); // "fork"

// Sockets; failures are fatal "socket", "bind" and "sendto".
int socket_or_die(int domain, int type, int protocol);
void bind_or_die(int fd, const struct sockaddr* address, socklen_t length);
ssize_t sendto_or_die(int fd, const void* buffer, std::size_t length,
                      const struct sockaddr* address, socklen_t address_length);

// ioctl; a negative result is fatal with the request's name and the system
// error text.
int ioctl_or_die_named(int fd, unsigned long request, void* argument, const char* request_name);
