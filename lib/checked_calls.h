// Die-on-failure wrappers and the retrying system calls beneath them.
//
// A routine ending in _or_die reports its failure through the message family
// and leaves through fatal_exit; one ending in _or_warn reports it and returns
// the failure to its caller.
#pragma once

#include <cstddef>
#include <sys/types.h>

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
