// pipe_progress: copy standard input to standard output, with a dot on
// standard error for every second in which data came.

#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"

// Copies input through one buffer until it ends or a read or write fails, which makes the exit
// status a failure.
KORVANE_COMMAND("pipe_progress", pipe_progress_entry, bin, drop,
                "\n"
                "\n"
                "Read stdin, send to stdout, display progress on stderr");

namespace {
constexpr std::size_t CHUNK_SIZE = 4096;
}

int pipe_progress_entry(int, char**) {
    char buffer[CHUNK_SIZE];
    // Starting at the present second means the first dot waits for data in a later one. A copy
    // that is done within this second shows only the final newline.
    std::time_t previous = std::time(nullptr);
    int status = EXIT_SUCCESS;
    for (;;) {
        const ssize_t got = read_retry(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            report_errno_text(STANDARD_INPUT_LABEL);
            status = EXIT_FAILURE;
            break;
        }
        const std::time_t now = std::time(nullptr);
        // A pause of five seconds yields one dot, not five, since the clock is looked at only
        // after a read returns.
        if (now != previous) {
            previous = now;
            write_char_stderr('.');
        }
        if (write_all(STDOUT_FILENO, buffer, static_cast<std::size_t>(got)) != got) {
            report_errno_text("standard output");
            status = EXIT_FAILURE;
            break;
        }
    }
    write_char_stderr('\n');
    return status;
}
