// Die-on-failure wrappers and the retrying system calls beneath them.

#include "lib/checked_calls.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/messages.h"

// Wraps system and C library calls so that callers need not test for failure: the _or_die routines
// hand any failure to the fatal message family, which does not return. Writing is layered:
// write_all_or_die calls write_all, which loops over this EINTR-retrying call until the buffer is
// out. The two lower layers report errors to their caller instead of ending the process.
ssize_t write_retry(int fd, const void* buffer, std::size_t length) {
    for (;;) {
        const ssize_t written = write(fd, buffer, length);
        if (written >= 0 || errno != EINTR)
            return written;
        // A successful call leaves errno alone, so EINTR from an interrupted try would otherwise
        // outlive the retry.
        errno = 0;
    }
}

// With 100 bytes to write, 60 accepted and then an error, this returns 60; the same error on the
// first try returns -1.
ssize_t write_all(int fd, const void* buffer, std::size_t length) {
    const char* at = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = write_retry(fd, at + done, length - done);
        if (written < 0)
            return done ? static_cast<ssize_t>(done) : written;
        // A write of zero bytes makes no progress, so stopping here avoids an endless loop.
        if (written == 0)
            break;
        done += written;
    }
    return done;
}

void flush_all_streams() {
    std::fflush(nullptr);
}

// The text comes from malloc inside vasprintf, so the caller owns it and releases it with free.
char* format_alloc_or_die(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    const int length = vasprintf(&text, format, args);
    va_end(args);
    // After a failure the contents of text are undefined, so only the length is tested.
    if (length < 0)
        fatal_error_text("out of memory");
    return text;
}

// When both ids are dropped from root, this must come before set_uid_or_die, which takes away the
// right to change groups.
void set_gid_or_die(gid_t gid) {
    if (setgid(gid) != 0)
        fatal_errno_text("setgid");
}

void set_uid_or_die(uid_t uid) {
    if (setuid(uid) != 0)
        fatal_errno_text("setuid");
}

int open_path_mode_or_die(const char* path, int flags, mode_t mode) {
    const int fd = open(path, flags, mode);
    if (fd < 0)
        fatal_errno("can't open '%s'", path);
    return fd;
}

// The mode matters only when flags ask for creation, and the umask then narrows it.
int open_path_or_die(const char* path, int flags) {
    return open_path_mode_or_die(path, flags, 0666);
}

std::FILE* open_stream_read_or_die(const char* path) {
    std::FILE* stream = std::fopen(path, "r");
    if (!stream)
        fatal_errno("can't open '%s'", path);
    return stream;
}

void chdir_or_die(const char* path) {
    if (chdir(path) != 0)
        fatal_errno("can't change directory to '%s'", path);
}

void dup2_or_die(int from, int to) {
    if (dup2(from, to) != to)
        fatal_errno_text("can't duplicate file descriptor");
}

off_t lseek_or_die(int fd, off_t offset, int whence) {
    const off_t position = lseek(fd, offset, whence);
    if (position == -1)
        fatal_errno("lseek(%lu, %d)", static_cast<unsigned long>(offset), whence);
    return position;
}

void write_all_or_die(int fd, const void* buffer, std::size_t length) {
    if (length == 0)
        return;
    const ssize_t written = write_all(fd, buffer, length);
    if (written == static_cast<ssize_t>(length))
        return;
    fatal_errno_text(written < 0 ? "write error" : "short write");
}

// Returns twice, with 0 in the child; unflushed stream buffers are duplicated too, so pending
// output can appear twice unless flushed before.
pid_t fork_or_die() {
    const pid_t pid = fork();
    if (pid < 0)
        fatal_errno_text("fork");
    return pid;
}

int socket_or_die(int domain, int type, int protocol) {
    const int fd = socket(domain, type, protocol);
    if (fd < 0)
        fatal_errno_text("socket");
    return fd;
}

void bind_or_die(int fd, const struct sockaddr* address, socklen_t length) {
    if (bind(fd, address, length) != 0)
        fatal_errno_text("bind");
}

ssize_t sendto_or_die(int fd, const void* buffer, std::size_t length,
                      const struct sockaddr* address, socklen_t address_length) {
    const ssize_t sent = sendto(fd, buffer, length, 0, address, address_length);
    if (sent < 0)
        fatal_errno_text("sendto");
    return sent;
}

// request_name serves only as the message text.
int ioctl_or_die_named(int fd, unsigned long request, void* argument, const char* request_name) {
    const int result = ioctl(fd, request, argument);
    if (result < 0)
        fatal_errno_text(request_name);
    return result;
}
