// watch: run a program again and again, showing its output.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <utmp.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/directory_walk.h"
#include "lib/io/io.h"
#include "lib/process/proc_stats.h"
#include "lib/terminal/terminal.h"
#include "lib/text/config_tokenizer.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("watch", watch_entry, bin, drop,
                "[-n SEC] [-t] [-d] PROG ARGS\n"
                "\n"
                "Run PROG periodically\n"
                "\n"
                "\t-n SEC\tPeriod (default 2), fractions allowed\n"
                "\t-t\tDon't print header\n"
                "\t-d\tAccepted, no effect");

int watch_entry(int, char** argv) {
    static constexpr const char* WATCH_OPTIONS = "^+dtn:\0-1";
    enum : unsigned {
        DIFFERENCES = option_bit(WATCH_OPTIONS, 'd'),
        NO_HEADER = option_bit(WATCH_OPTIONS, 't')
    };
    const char* interval_text = "2";
    const unsigned options = parse_options(argv, WATCH_OPTIONS, &interval_text);
    std::string interval_copy(interval_text);
    const double interval = parse_duration(interval_copy.data());
    std::string command;
    for (char** operand = argv + optind; *operand; ++operand) {
        if (!command.empty())
            command += ' ';
        command += *operand;
    }
    std::string header;
    unsigned header_width = 0;
    for (;;) {
        std::fputs("\x1b[H\x1b[J", stdout);
        if (!(options & NO_HEADER)) {
            const unsigned width = terminal_width_of(STDERR_FILENO);
            if (width != header_width || header.empty()) {
                header_width = width;
                header = "Every " + interval_copy + "s: " + command;
                header.resize(width > 20 ? width : 20, ' ');
            }
            const std::time_t now = std::time(nullptr);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
            // The date takes the last 20 columns, after a blank.
            header.replace(header.size() - 20, 20, std::string(" ") + stamp);
            std::printf("%s\n\n", header.c_str());
        }
        std::fflush(nullptr);
        if (std::system(command.c_str()) == -1)
            report_errno("can't run '%s'", command.c_str());
        sleep_for_duration(interval);
    }
}
