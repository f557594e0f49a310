// Die-on-failure wrappers and the retrying system calls beneath them.

#include "lib/base/checked_calls.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// ttyname_r's buffer: room for any name under /dev.
constexpr std::size_t TTY_NAME_BUFFER_SIZE = 127;

unique_stream stream_on_fd_or_die(int fd, const char* mode) {
    std::FILE* stream = fdopen(fd, mode);
    if (!stream)
        fatal_out_of_memory();
    return unique_stream(stream);
}

[[noreturn]] void fatal_errno_va(const char* format, va_list args) {
    const char* error_text = errno ? std::strerror(errno) : nullptr;
    emit_diagnostic(format, args, error_text);
    fatal_exit();
}

void report_errno_va(const char* format, va_list args) {
    const char* error_text = errno ? std::strerror(errno) : nullptr;
    emit_diagnostic(format, args, error_text);
}

} // namespace

// ---- Allocation and environment. ------------------------------------------

void fatal_out_of_memory() {
    fatal_error_text("out of memory");
}

void* alloc_or_warn(std::size_t size) {
    void* block = std::malloc(size);
    if (!block && size)
        report_error_text("out of memory");
    return block;
}

void* alloc_or_die(std::size_t size) {
    void* block = std::malloc(size);
    if (!block && size)
        fatal_out_of_memory();
    return block;
}

void* alloc_zeroed_or_die(std::size_t size) {
    void* block = alloc_or_die(size);
    if (block)
        std::memset(block, 0, size);
    return block;
}

void* realloc_or_die(void* pointer, std::size_t size) {
    void* block = std::realloc(pointer, size);
    if (!block && size)
        fatal_out_of_memory();
    return block;
}

char* strdup_or_die(const char* text) {
    if (!text)
        return nullptr;
    char* copy = strdup(text);
    if (!copy)
        fatal_out_of_memory();
    return copy;
}

char* strndup_or_die(const char* text, std::size_t length) {
    char* copy = strndup(text, length);
    if (!copy)
        fatal_out_of_memory();
    return copy;
}

void* memdup_or_die(const void* source, std::size_t length) {
    void* copy = alloc_or_die(length);
    if (length)
        std::memcpy(copy, source, length);
    return copy;
}

std::string format_alloc_or_die(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    const int length = vasprintf(&text, format, args);
    va_end(args);
    if (length < 0)
        fatal_out_of_memory();
    std::string result(text, length);
    std::free(text);
    return result;
}

void setenv_or_die(const char* name, const char* value) {
    if (setenv(name, value, 1) != 0)
        fatal_out_of_memory();
}

void unset_env_assignment(const char* text) {
    const char* equals = std::strchr(text, '=');
    if (!equals) {
        unsetenv(text);
        return;
    }
    const std::string name(text, equals - text);
    unsetenv(name.c_str());
}

unique_stream stream_on_fd_read_or_die(int fd) {
    return stream_on_fd_or_die(fd, "r");
}

unique_stream stream_on_fd_write_or_die(int fd) {
    return stream_on_fd_or_die(fd, "w");
}

// ---- Files and directories. -----------------------------------------------

unique_stream open_stream_or_die(const char* path, const char* mode) {
    std::FILE* stream = std::fopen(path, mode);
    if (!stream)
        fatal_errno("can't open '%s'", path);
    return unique_stream(stream);
}

unique_stream open_stream_read_or_die(const char* path) {
    return open_stream_or_die(path, "r");
}

unique_stream open_stream_write_or_die(const char* path) {
    return open_stream_or_die(path, "w");
}

unique_stream open_stream_or_warn(const char* path, const char* mode) {
    std::FILE* stream = std::fopen(path, mode);
    if (!stream)
        report_errno_text(path);
    return unique_stream(stream);
}

unique_stream open_stream_read(const char* path) {
    return unique_stream(std::fopen(path, "r"));
}

unique_stream open_stream_write(const char* path) {
    return unique_stream(std::fopen(path, "w"));
}

unique_fd open_path_mode_or_die(const char* path, int flags, mode_t mode) {
    const int fd = open(path, flags, mode);
    if (fd < 0)
        fatal_errno("can't open '%s'", path);
    return unique_fd(fd);
}

unique_fd open_path_or_die(const char* path, int flags) {
    return open_path_mode_or_die(path, flags, DEFAULT_CREATE_MODE);
}

unique_fd open_path_mode_or_warn(const char* path, int flags, mode_t mode) {
    const int fd = open(path, flags, mode);
    if (fd < 0)
        report_errno("can't open '%s'", path);
    return unique_fd(fd);
}

unique_fd open_path_or_warn(const char* path, int flags) {
    return open_path_mode_or_warn(path, flags, DEFAULT_CREATE_MODE);
}

unique_fd open_path_nonblocking_or_die(const char* path) {
    return open_path_or_die(path, O_RDONLY | O_NONBLOCK);
}

unique_fd open_as_user_or_die(const char* path, int flags, uid_t uid, gid_t gid) {
    const uid_t saved_uid = geteuid();
    const gid_t saved_gid = getegid();
    setegid_or_die(gid);
    seteuid_or_die(uid);
    unique_fd fd = open_path_or_die(path, flags);
    seteuid_or_die(saved_uid);
    setegid_or_die(saved_gid);
    return fd;
}

void unlink_or_die(const char* path) {
    if (unlink(path) != 0)
        fatal_errno("can't remove file '%s'", path);
}

void move_path_or_die(const char* old_path, const char* new_path) {
    if (rename(old_path, new_path) != 0)
        fatal_errno("can't move '%s' to '%s'", old_path, new_path);
}

int move_path_or_warn(const char* old_path, const char* new_path) {
    const int result = rename(old_path, new_path);
    if (result != 0)
        report_errno("can't move '%s' to '%s'", old_path, new_path);
    return result;
}

unique_fd make_temp_file_or_die(std::string& path_template) {
    const int fd = mkstemp(path_template.data());
    if (fd < 0)
        fatal_errno("can't create temp file '%s'", path_template.c_str());
    return unique_fd(fd);
}

void stat_or_die(const char* path, struct stat* record) {
    if (stat(path, record) != 0)
        fatal_errno("can't stat '%s'", path);
}

void fstat_or_die(int fd, struct stat* record, const char* name) {
    if (fstat(fd, record) != 0)
        fatal_errno_text(name);
}

void chdir_or_die(const char* path) {
    if (chdir(path) != 0)
        fatal_errno("can't change directory to '%s'", path);
}

void fchdir_or_die(int fd) {
    if (fchdir(fd) != 0)
        fatal_errno_text("fchdir");
}

void chroot_or_die(const char* path) {
    if (chroot(path) != 0)
        fatal_errno("can't change root directory to '%s'", path);
    chdir_or_die("/");
}

unique_dir opendir_or_die(const char* path) {
    DIR* dir = opendir(path);
    if (!dir)
        fatal_errno("can't open '%s'", path);
    return unique_dir(dir);
}

unique_dir opendir_or_warn(const char* path) {
    DIR* dir = opendir(path);
    if (!dir)
        report_errno("can't open '%s'", path);
    return unique_dir(dir);
}

// ---- Plain writes. --------------------------------------------------------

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

// ---- Descriptors and streams. ---------------------------------------------

pipe_ends pipe_or_die() {
    int fds[2];
    if (pipe(fds) != 0)
        fatal_errno_text("can't create pipe");
    return {unique_fd(fds[0]), unique_fd(fds[1])};
}

void dup2_or_die(int from, int to) {
    if (dup2(from, to) != to)
        fatal_errno_text("can't duplicate file descriptor");
}

void relocate_fd(int from, int to) {
    if (from == to)
        return;
    dup2_or_die(from, to);
    close(from);
}

void close_or_die(int fd) {
    if (close(fd) != 0)
        fatal_errno_text("close failed");
}

off_t lseek_or_die(int fd, off_t offset, int whence) {
    const off_t at = lseek(fd, offset, whence);
    if (at == -1)
        fatal_errno("lseek(%lu, %d)", static_cast<unsigned long>(offset), whence);
    return at;
}

void write_all_or_die(int fd, const void* buffer, std::size_t length) {
    if (length == 0)
        return;
    errno = 0;
    const ssize_t written = write_all(fd, buffer, length);
    if (written == static_cast<ssize_t>(length))
        return;
    fatal_errno_text(written < 0 ? "write error" : "short write");
}

void write_text_or_die(int fd, std::string_view text) {
    write_all_or_die(fd, text.data(), text.size());
}

void check_stream_error_or_die(std::FILE* stream, const char* name) {
    if (std::ferror(stream))
        fatal_error("%s: I/O error", name);
}

void check_stdout_error_or_die() {
    check_stream_error_or_die(stdout, "standard output");
}

void flush_all_streams() {
    std::fflush(nullptr);
}

void put_char_stdout(char c) {
    putchar_unlocked(static_cast<unsigned char>(c));
}

// ---- Identity. ------------------------------------------------------------

void setgid_or_die(gid_t gid) {
    if (setgid(gid) != 0)
        fatal_errno_text("setgid");
}

void setuid_or_die(uid_t uid) {
    if (setuid(uid) != 0)
        fatal_errno_text("setuid");
}

void setegid_or_die(gid_t gid) {
    if (setegid(gid) != 0)
        fatal_errno_text("setegid");
}

void seteuid_or_die(uid_t uid) {
    if (seteuid(uid) != 0)
        fatal_errno_text("seteuid");
}

// ---- Sockets. -------------------------------------------------------------

unique_fd socket_or_die(int domain, int type, int protocol) {
    const int fd = socket(domain, type, protocol);
    if (fd < 0)
        fatal_errno_text("socket");
    return unique_fd(fd);
}

void bind_or_die(int fd, const struct sockaddr* address, socklen_t length) {
    if (bind(fd, address, length) != 0)
        fatal_errno_text("bind");
}

void listen_or_die(int fd, int backlog) {
    if (listen(fd, backlog) != 0)
        fatal_errno_text("listen");
}

ssize_t sendto_or_die(int fd, const void* buffer, std::size_t length,
                      const struct sockaddr* address, socklen_t address_length) {
    const ssize_t sent = sendto(fd, buffer, length, 0, address, address_length);
    if (sent < 0)
        fatal_errno_text("sendto");
    return sent;
}

// ---- ioctl. ---------------------------------------------------------------

int ioctl_or_die_fmt(int fd, unsigned long request, void* argument, const char* format, ...) {
    const int result = ioctl(fd, request, argument);
    if (result >= 0)
        return result;
    va_list args;
    va_start(args, format);
    fatal_errno_va(format, args);
}

int ioctl_or_warn_fmt(int fd, unsigned long request, void* argument, const char* format, ...) {
    const int result = ioctl(fd, request, argument);
    if (result >= 0)
        return result;
    va_list args;
    va_start(args, format);
    report_errno_va(format, args);
    va_end(args);
    return result;
}

int ioctl_or_die_named(int fd, unsigned long request, void* argument, const char* request_name) {
    const int result = ioctl(fd, request, argument);
    if (result < 0)
        fatal_errno_text(request_name);
    return result;
}

int ioctl_or_warn_named(int fd, unsigned long request, void* argument, const char* request_name) {
    const int result = ioctl(fd, request, argument);
    if (result < 0)
        report_errno_text(request_name);
    return result;
}

// ---- Processes and terminals. ---------------------------------------------

pid_t fork_or_die() {
    const pid_t pid = fork();
    if (pid < 0)
        fatal_errno_text("fork");
    return pid;
}

std::optional<std::string> tty_name_alloc(int fd) {
    char name[TTY_NAME_BUFFER_SIZE];
    if (ttyname_r(fd, name, sizeof name) != 0)
        return std::nullopt;
    return std::string(name);
}
