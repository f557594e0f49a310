// tac: print files with their lines in reverse order.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"

KORVANE_COMMAND("tac", tac_entry, usr_bin, drop,
                "[FILE]...\n"
                "\n"
                "Concatenate FILEs and print them in reverse");

namespace {

constexpr std::size_t READ_BLOCK = 64 * 1024;

// An input that cannot seek is read whole into text; false after reporting a read error.
bool read_whole(int fd, const char* name, std::string& text) {
    static char block[READ_BLOCK];
    for (;;) {
        const ssize_t got = read_retry(fd, block, sizeof block);
        if (got == 0)
            return true;
        if (got < 0) {
            report_errno_text(name);
            return false;
        }
        text.append(block, static_cast<std::size_t>(got));
    }
}

// Writes the lines of text last first; each keeps its newline, and a last
// line without one is written as it is.
void write_reversed(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0) {
        const void* found = end > 1 ? memrchr(text.data(), '\n', end - 1) : nullptr;
        const std::size_t start =
            found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 1 : 0;
        std::fwrite(text.data() + start, 1, end - start, stdout);
        end = start;
    }
}

void write_line_and_pending(const char* data, std::size_t length,
                            std::vector<std::string>& pending) {
    if (length > 0)
        std::fwrite(data, 1, length, stdout);
    for (auto piece = pending.rbegin(); piece != pending.rend(); ++piece)
        std::fwrite(piece->data(), 1, piece->size(), stdout);
    pending.clear();
}

// Reads a regular file backwards in blocks and writes each line as soon as
// its start is found, so only the longest line is ever held. A line starts
// after every newline but the one that ends the file.
bool write_file_reversed(int fd, const char* name, off_t size) {
    static char block[READ_BLOCK];
    std::vector<std::string> pending; // the line being gathered, later pieces first
    for (off_t position = size; position > 0;) {
        const off_t start = position > off_t{READ_BLOCK} ? position - off_t{READ_BLOCK} : 0;
        const std::size_t length = static_cast<std::size_t>(position - start);
        if (lseek(fd, start, SEEK_SET) < 0 ||
            read_all(fd, block, length) != static_cast<ssize_t>(length)) {
            if (errno == 0)
                errno = EIO;
            report_errno_text(name);
            return false;
        }
        std::size_t end = length, limit = length;
        while (const void* found = limit ? memrchr(block, '\n', limit) : nullptr) {
            const std::size_t at =
                static_cast<std::size_t>(static_cast<const char*>(found) - block);
            limit = at;
            if (start + static_cast<off_t>(at) == size - 1)
                continue;
            write_line_and_pending(block + at + 1, end - at - 1, pending);
            end = at + 1;
        }
        pending.emplace_back(block, end);
        position = start;
    }
    write_line_and_pending(nullptr, 0, pending);
    return true;
}

} // namespace

int tac_entry(int argc, char** argv) {
    // No options are read; a leading "--" is passed over.
    optind = argc > 1 && std::strcmp(argv[1], "--") == 0 ? 2 : 1;
    int status = EXIT_SUCCESS;
    std::string text;
    for (const command_input input : inputs_or_stdin(argv)) {
        if (!input) {
            status = EXIT_FAILURE;
            continue;
        }
        const int fd = input.fd();
        const char* label = input.label();
        struct stat record;
        if (fstat(fd, &record) == 0 && S_ISREG(record.st_mode)) {
            if (!write_file_reversed(fd, label, record.st_size))
                status = EXIT_FAILURE;
            continue;
        }
        text.clear();
        if (!read_whole(fd, label, text))
            status = EXIT_FAILURE;
        write_reversed(text);
    }
    exit_after_flushing_stdout(status);
}
