// yes: print a line again and again.

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"

KORVANE_COMMAND("yes", yes_entry, usr_bin, drop,
                "[STRING]\n"
                "\n"
                "Repeatedly output a line with STRING, or 'y'");

namespace {
// Whole lines are written in blocks of about this size.
constexpr std::size_t BLOCK_SIZE = 8192;
} // namespace

int yes_entry(int, char** argv) {
    std::string line;
    for (char** word = argv + 1; *word; ++word) {
        if (word != argv + 1)
            line += ' ';
        line += *word;
    }
    if (!argv[1])
        line = "y";
    line += '\n';
    std::string block = line;
    while (block.size() + line.size() <= BLOCK_SIZE)
        block += line;
    for (;;) {
        if (write_all(STDOUT_FILENO, block.data(), block.size()) !=
            static_cast<ssize_t>(block.size()))
            fatal_errno_only();
    }
}
