// ttysize: print the terminal's width and height.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>

#include "core/command.h"

// Asks the terminal driver for the window size and prints it as columns and rows, or as the
// figures the operands name. The size is fetched once, before the operands are read, so the
// figures on one output line belong together.
KORVANE_COMMAND("ttysize", ttysize_entry, usr_bin, drop,
                "[w] [h]\n"
                "\n"
                "Print the terminal's width and height\n"
                "\n"
                "Without operands print the columns and the rows; with them,\n"
                "\"w\" prints the columns and \"h\" the rows, in the order given");

namespace {

constexpr unsigned FALLBACK_COLUMNS = 80;
constexpr unsigned FALLBACK_ROWS = 24;

// The size of the first of standard input, output and error that is a
// terminal.
winsize terminal_window_size() {
    winsize size{};
    for (int fd = 0; fd <= 2; ++fd) {
        if (ioctl(fd, TIOCGWINSZ, &size) == 0)
            return size;
    }
    size.ws_col = FALLBACK_COLUMNS;
    size.ws_row = FALLBACK_ROWS;
    return size;
}

} // namespace

int ttysize_entry(int, char** argv) {
    const winsize size = terminal_window_size();
    const unsigned columns = size.ws_col;
    const unsigned rows = size.ws_row;
    if (!argv[1]) {
        std::printf("%u %u\n", columns, rows);
        return EXIT_SUCCESS;
    }
    // The space comes before each later figure, so "h w" on an 80 by 24 terminal prints "24 80"
    // with nothing after it.
    const char* format = "%u";
    for (char** operand = argv + 1; *operand; ++operand) {
        const bool width = std::strcmp(*operand, "w") == 0;
        // Other operands are passed over with no message and no failing status; if none is left,
        // the output is an empty line.
        if (!width && std::strcmp(*operand, "h") != 0)
            continue;
        std::printf(format, width ? columns : rows);
        format = " %u";
    }
    std::putchar('\n');
    return EXIT_SUCCESS;
}
