// scriptreplay: show a recorded terminal session at the pace it was recorded.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/terminal/terminal.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("scriptreplay", scriptreplay_entry, bin, drop,
                "TIMINGFILE [TYPESCRIPT [DIVISOR]]\n"
                "\n"
                "Play back typescripts, using timing information");

namespace {

constexpr std::size_t BLOCK = 1024;

} // namespace

int scriptreplay_entry(int, char** argv) {
    parse_options(argv, "^\0-1");
    char** operands = argv + optind;
    const char* script_path = operands[1] ? operands[1] : "typescript";
    double divisor = 1;
    if (operands[1] && operands[2]) {
        char* end = nullptr;
        divisor = std::strtod(operands[2], &end);
        // A pace is a positive number.
        if (*end || !(divisor > 0))
            show_usage_and_exit();
    }
    FILE* timing = std::fopen(operands[0], "re");
    if (!timing)
        fatal_errno("can't open '%s'", operands[0]);
    const unique_fd script(open(script_path, O_RDONLY | O_CLOEXEC));
    if (!script)
        fatal_errno("can't open '%s'", script_path);
    double delay;
    unsigned long count;
    char buffer[BLOCK];
    while (std::fscanf(timing, "%lf %lu\n", &delay, &count) == 2) {
        std::fflush(stdout);
        sleep_for_duration(delay / divisor);
        while (count > 0) {
            const ssize_t got =
                read(script.get(), buffer, count < sizeof buffer ? count : sizeof buffer);
            if (got <= 0)
                break;
            write_all(STDOUT_FILENO, buffer, static_cast<std::size_t>(got));
            count -= static_cast<unsigned long>(got);
        }
    }
    std::fclose(timing);
    return 0;
}
