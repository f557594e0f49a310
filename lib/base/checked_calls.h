// Die-on-failure wrappers and the retrying system calls beneath them.
//
// A routine ending in _or_die reports its failure through the message family
// and leaves through fatal_exit; one ending in _or_warn reports it and returns
// the failure to its caller. Unless a routine says otherwise, its message
// carries ": " and the system error text when errno is set. The message texts
// are part of the program's interface.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib/base/messages.h"
#include "lib/io/unique_fd.h"

// The permission bits given to files that the path openers create.
inline constexpr mode_t DEFAULT_CREATE_MODE = 0666;

// ---- Allocation and environment: every failure is "out of memory". -------

[[noreturn]] void fatal_out_of_memory();

// malloc; a null result for a non-zero size is reported (alloc_or_warn) or
// fatal. A zero size may give null without a message.
void* alloc_or_warn(std::size_t size);
void* alloc_or_die(std::size_t size);
void* alloc_zeroed_or_die(std::size_t size);
// realloc; a null result for a non-zero size is fatal (size 0 frees).
void* realloc_or_die(void* pointer, std::size_t size);
// strdup for callers that need a text the C library may own or free; a null
// text gives null.
char* strdup_or_die(const char* text);
// At most length bytes of text and a NUL.
char* strndup_or_die(const char* text, std::size_t length);
void* memdup_or_die(const void* source, std::size_t length);

// Formats into a new text.
std::string format_alloc_or_die(const char* format, ...) KORVANE_PRINTF(1, 2);

// setenv with overwriting.
void setenv_or_die(const char* name, const char* value);
// Removes the variable named by an assignment "NAME=VALUE", or by a bare name.
void unset_env_assignment(const char* text);

// A stream over an owned descriptor, for reading or for writing.
unique_stream stream_on_fd_read_or_die(int fd);
unique_stream stream_on_fd_write_or_die(int fd);

// ---- Files and directories. -----------------------------------------------

// fopen; fatal "can't open '%s'".
unique_stream open_stream_or_die(const char* path, const char* mode);
unique_stream open_stream_read_or_die(const char* path);
unique_stream open_stream_write_or_die(const char* path);
// fopen; the failure is reported with the path itself as the message.
unique_stream open_stream_or_warn(const char* path, const char* mode);
// fopen "r" / "w" without a message.
unique_stream open_stream_read(const char* path);
unique_stream open_stream_write(const char* path);

// open; fatal / reported "can't open '%s'". The plain forms create with 0666.
unique_fd open_path_mode_or_die(const char* path, int flags, mode_t mode);
unique_fd open_path_or_die(const char* path, int flags);
unique_fd open_path_mode_or_warn(const char* path, int flags, mode_t mode);
unique_fd open_path_or_warn(const char* path, int flags);
unique_fd open_path_nonblocking_or_die(const char* path);
// Opens with the effective ids set to uid and gid, then restores them.
unique_fd open_as_user_or_die(const char* path, int flags, uid_t uid, gid_t gid);

// unlink; fatal "can't remove file '%s'".
void unlink_or_die(const char* path);
// rename; fatal / reported "can't move '%s' to '%s'". The warning form
// returns rename's result.
void move_path_or_die(const char* old_path, const char* new_path);
int move_path_or_warn(const char* old_path, const char* new_path);
// mkstemp on the template, which receives the name made; fatal "can't create
// temp file '%s'".
unique_fd make_temp_file_or_die(std::string& path_template);
// stat; fatal "can't stat '%s'". fstat; fatal with the caller's name.
void stat_or_die(const char* path, struct stat* record);
void fstat_or_die(int fd, struct stat* record, const char* name);
// chdir; fatal "can't change directory to '%s'". fchdir; fatal "fchdir".
void chdir_or_die(const char* path);
void fchdir_or_die(int fd);
// chroot, then into the new root's "/"; fatal "can't change root directory
// to '%s'".
void chroot_or_die(const char* path);
// opendir; fatal / reported "can't open '%s'".
unique_dir opendir_or_die(const char* path);
unique_dir opendir_or_warn(const char* path);

// ---- Plain writes: no messages, -1 with errno. ----------------------------

// write, repeated while it fails with EINTR (errno is cleared before each
// retry).
ssize_t write_retry(int fd, const void* buffer, std::size_t length);
// Writes the whole buffer; an error is returned only when nothing was
// written, else the count so far.
ssize_t write_all(int fd, const void* buffer, std::size_t length);

// ---- Descriptors and streams. ---------------------------------------------

struct pipe_ends {
    unique_fd read;
    unique_fd write;
};
// pipe; fatal "can't create pipe".
pipe_ends pipe_or_die();
// dup2, which must give the target; fatal "can't duplicate file descriptor".
void dup2_or_die(int from, int to);
// Moves descriptor from onto to (nothing when they are equal).
void relocate_fd(int from, int to);
// close; fatal "close failed".
void close_or_die(int fd);
// lseek; fatal "lseek(%lu, %d)".
off_t lseek_or_die(int fd, off_t offset, int whence);
// Writes the whole buffer (nothing for length 0); fatal "write error" when
// nothing could be written, "short write" when only part was.
void write_all_or_die(int fd, const void* buffer, std::size_t length);
void write_text_or_die(int fd, std::string_view text);
// Fatal "%s: I/O error" (no system error text) when the stream's error
// indicator is set; the second form checks standard output.
void check_stream_error_or_die(std::FILE* stream, const char* name);
void check_stdout_error_or_die();
// Flushes every output stream of the C library.
void flush_all_streams();
// One byte into standard output's buffer.
void put_char_stdout(char c);

// ---- Identity: each failure is fatal with the call's name. ----------------

void setgid_or_die(gid_t gid);
void setuid_or_die(uid_t uid);
void setegid_or_die(gid_t gid);
void seteuid_or_die(uid_t uid);

// ---- Sockets: each failure is fatal with the call's name. -----------------

unique_fd socket_or_die(int domain, int type, int protocol);
void bind_or_die(int fd, const struct sockaddr* address, socklen_t length);
void listen_or_die(int fd, int backlog);
// Returns the count sent.
ssize_t sendto_or_die(int fd, const void* buffer, std::size_t length,
                      const struct sockaddr* address, socklen_t address_length);

// ---- ioctl: a failure always carries the system error text. ---------------

// A null format makes the message the system error text alone.
int ioctl_or_die_fmt(int fd, unsigned long request, void* argument, const char* format, ...)
    KORVANE_PRINTF(4, 5);
int ioctl_or_warn_fmt(int fd, unsigned long request, void* argument, const char* format, ...)
    KORVANE_PRINTF(4, 5);
// The message is the request's name, such as "VT_GETMODE".
int ioctl_or_die_named(int fd, unsigned long request, void* argument, const char* request_name);
int ioctl_or_warn_named(int fd, unsigned long request, void* argument, const char* request_name);

// ---- Processes and terminals. ---------------------------------------------

// fork; fatal "fork".
pid_t fork_or_die();
// The name of the terminal on fd, or none when fd is no terminal.
std::optional<std::string> tty_name_alloc(int fd);
