// tac: print files with their lines in reverse order.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/checked_calls.h"
#include "lib/io.h"
#include "lib/messages.h"
#include "lib/unique_fd.h"

KORVANE_COMMAND("tac", tac_entry, usr_bin, drop,
                "[FILE]...\n"
                "\n"
                "Concatenate FILEs and print them in reverse");

namespace {

constexpr std::size_t READ_BLOCK = 64 * 1024;

// Reads the whole input into text; false after reporting a read error.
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

} // namespace

int tac_entry(int argc, char** argv) {
    static char* const STANDARD_INPUT_ONLY[] = {const_cast<char*>("-")};
    std::span<char* const> files(argv + 1, argc > 1 ? argc - 1 : 0);
    if (argc > 1 && std::strcmp(argv[1], "--") == 0)
        files = files.subspan(1);
    if (files.empty())
        files = STANDARD_INPUT_ONLY;
    int status = EXIT_SUCCESS;
    std::string text;
    for (const char* name : files) {
        const int fd = open_input_path_or_warn(name);
        if (fd < 0) {
            status = EXIT_FAILURE;
            continue;
        }
        const unique_fd owner(fd == STDIN_FILENO ? -1 : fd);
        text.clear();
        if (!read_whole(fd, fd == STDIN_FILENO ? STANDARD_INPUT_LABEL : name, text))
            status = EXIT_FAILURE;
        write_reversed(text);
    }
    exit_after_flushing_stdout(status);
}
