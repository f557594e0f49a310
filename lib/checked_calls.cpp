// Die-on-failure wrappers and the retrying system calls beneath them.

#include "lib/checked_calls.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "lib/messages.h"

ssize_t write_retry(int fd, const void* buffer, std::size_t length) {
    for (;;) {
        const ssize_t written = write(fd, buffer, length);
        if (written >= 0 || errno != EINTR)
            return written;
        errno = 0;
    }
}

ssize_t write_all(int fd, const void* buffer, std::size_t length) {
    const char* at = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = write_retry(fd, at + done, length - done);
        if (written < 0)
            return done ? static_cast<ssize_t>(done) : written;
        if (written == 0)
            break;
        done += written;
    }
    return done;
}

void flush_all_streams() {
    std::fflush(nullptr);
}

char* format_alloc_or_die(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    const int length = vasprintf(&text, format, args);
    va_end(args);
    if (length < 0)
        fatal_error_text("out of memory");
    return text;
}

void set_gid_or_die(gid_t gid) {
    if (setgid(gid) != 0)
        fatal_errno_text("setgid");
}

void set_uid_or_die(uid_t uid) {
    if (setuid(uid) != 0)
        fatal_errno_text("setuid");
}
