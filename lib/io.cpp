// Low-level I/O: reading, copying and the standard input convention.

#include "lib/io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/checked_calls.h"
#include "lib/messages.h"

constinit const char STANDARD_INPUT_LABEL[] = "standard input";

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = 64 * 1024;

} // namespace

ssize_t read_retry(int fd, void* buffer, std::size_t length) {
    for (;;) {
        const ssize_t got = read(fd, buffer, length);
        if (got >= 0 || errno != EINTR)
            return got;
        errno = 0;
    }
}

std::int64_t copy_fd_data(int source, int destination, std::int64_t size) {
    static char buffer[COPY_BUFFER_SIZE];
    const bool to_end = size == 0;
    const bool keep_reading_on_write_error = size < 0;
    std::int64_t left = size < 0 ? -size : size;
    std::int64_t total = 0;
    bool writing = true;
    while (to_end || left > 0) {
        std::size_t want = COPY_BUFFER_SIZE;
        if (!to_end && static_cast<std::uint64_t>(left) < want)
            want = left;
        const ssize_t got = read_retry(source, buffer, want);
        if (got < 0) {
            report_errno_text("read error");
            return -1;
        }
        if (got == 0)
            break;
        if (writing && write_all(destination, buffer, got) != got) {
            if (!keep_reading_on_write_error) {
                report_errno_text("write error");
                return -1;
            }
            writing = false;
        }
        total += got;
        left -= got;
    }
    return total;
}

std::int64_t copy_fd_to_eof(int source, int destination) {
    return copy_fd_data(source, destination, 0);
}

int open_input_path_or_warn(const char* name) {
    if (name == STANDARD_INPUT_LABEL || std::strcmp(name, "-") == 0)
        return STDIN_FILENO;
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        report_errno("can't open '%s'", name);
    return fd;
}

int copy_files_to_stdout(std::span<char* const> names) {
    static char dash[] = "-";
    static char* const standard_input[] = {dash};
    if (names.empty())
        names = standard_input;
    flush_all_streams();
    int status = 0;
    for (const char* name : names) {
        const int fd = open_input_path_or_warn(name);
        if (fd < 0) {
            status = 1;
            continue;
        }
        if (copy_fd_to_eof(fd, STDOUT_FILENO) < 0)
            status = 1;
        if (fd != STDIN_FILENO)
            close(fd);
    }
    return status;
}

bool ask_yes_from_stream(std::FILE* stream) {
    flush_all_streams();
    int c;
    do
        c = std::getc(stream);
    while (c == ' ' || c == '\t');
    const bool yes = c == 'y' || c == 'Y';
    while (c != '\n' && c != EOF)
        c = std::getc(stream);
    return yes;
}

bool ask_yes() {
    return ask_yes_from_stream(stdin);
}
