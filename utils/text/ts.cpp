// ts: put a time stamp in front of every line of the input.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"

// Reads lines, notes the time when each has arrived, and writes stamp, space and line. By default
// the stamp is the local clock time; with -i or -s it is an elapsed time, formatted by the same
// route as if it were a moment shortly after the epoch. The output is flushed after each line, so
// the stamps can be watched live and a write error stops the run at once.
KORVANE_COMMAND("ts", ts_entry, usr_bin, drop,
                "[-is] [STRFTIME]\n"
                "\n"
                "Timestamp each line of standard input\n"
                "\n"
                "\t-i\tIncremental (since previous line)\n"
                "\t-s\tSince start\n"
                "\n"
                "A format ending in %.S or %.s adds microseconds");

namespace {

constexpr const char* TS_OPTIONS = "^is\0?1";

enum : unsigned {
    OPT_INCREMENTAL = option_bit(TS_OPTIONS, 'i'),
    OPT_SINCE_START = option_bit(TS_OPTIONS, 's')
};

constexpr const char ABSOLUTE_FORMAT[] = "%b %d %H:%M:%S";
constexpr const char RELATIVE_FORMAT[] = "%H:%M:%S";
constexpr long MICROSECONDS_PER_SECOND = 1000000;
constexpr std::size_t STAMP_START_SIZE = 1024;
// A format whose stamp is still empty in this much room gives an empty stamp.
constexpr std::size_t STAMP_LARGEST_SIZE = 64 * 1024;

// putenv keeps this very array as part of the environment, so it must be writable and live as long
// as the program.
char utc_zone[] = "TZ=UTC0";

// Borrows a second when the microseconds go negative: 5.200000 less 3.900000 first gives 2 and
// -700000, then 1 and 300000.
struct timeval time_since(const struct timeval& now, const struct timeval& base) {
    struct timeval gap {
        now.tv_sec - base.tv_sec, now.tv_usec - base.tv_usec
    };
    if (gap.tv_usec < 0) {
        --gap.tv_sec;
        gap.tv_usec += MICROSECONDS_PER_SECOND;
    }
    return gap;
}

// strftime into a buffer that grows until the stamp fits.
void format_stamp(std::string& stamp, const char* format, std::time_t seconds) {
    struct tm broken {};
    localtime_r(&seconds, &broken);
    stamp.resize(STAMP_START_SIZE);
    for (;;) {
        const std::size_t length = std::strftime(stamp.data(), stamp.size(), format, &broken);
        // strftime returns 0 both for a stamp that does not fit and for one that is truly empty,
        // such as %p in some locales. An empty format is settled at once; otherwise the buffer
        // doubles until there is a result or the size has passed the limit.
        if (length > 0 || format[0] == '\0' || stamp.size() > STAMP_LARGEST_SIZE) {
            stamp.resize(length);
            return;
        }
        stamp.resize(stamp.size() * 2);
    }
}

} // namespace

int ts_entry(int, char** argv) {
    const unsigned options = parse_options(argv, TS_OPTIONS);
    const bool relative = options & (OPT_INCREMENTAL | OPT_SINCE_START);
    // Elapsed seconds go through localtime_r, and a local zone would add its offset: 5 seconds
    // must show as 00:00:05 and not as some other hour.
    if (relative) {
        putenv(utc_zone);
        tzset();
    }
    std::string format = argv[optind] ? argv[optind] : relative ? RELATIVE_FORMAT : ABSOLUTE_FORMAT;
    bool microseconds = false;
    if (format.size() >= 3 && (format.ends_with("%.S") || format.ends_with("%.s"))) {
        // Takes out the dot, as strftime does not know this form: "%H:%M:%.S" becomes "%H:%M:%S",
        // and the fraction is appended after the stamp.
        format.erase(format.size() - 2, 1);
        microseconds = true;
    }

    struct timeval base {};
    // Taken before the first read, so the first line's elapsed time includes the wait for it.
    gettimeofday(&base, nullptr);
    std::string stamp;
    line_reader input(STDIN_FILENO, STANDARD_INPUT_LABEL);
    while (auto line = input.next()) {
        struct timeval now {};
        gettimeofday(&now, nullptr);
        struct timeval shown = now;
        if (relative) {
            shown = time_since(now, base);
            // Moving the base makes the next gap run from this line. With -s alone it stays at the
            // start; with both options -i prevails.
            if (options & OPT_INCREMENTAL)
                base = now;
        }
        format_stamp(stamp, format.c_str(), shown.tv_sec);
        std::fwrite(stamp.data(), 1, stamp.size(), stdout);
        // Padded to six digits, so 4200 microseconds print as .004200 and not as .4200.
        if (microseconds)
            std::printf(".%06u", static_cast<unsigned>(shown.tv_usec));
        std::putchar(' ');
        std::fwrite(line->data(), 1, line->size(), stdout);
        // A last line without a newline is passed on without one.
        if (input.ended_with_delimiter())
            std::putchar('\n');
        if (std::fflush(stdout) != 0) {
            report_errno_text("standard output");
            std::clearerr(stdout);
            return EXIT_FAILURE;
        }
    }
    return input.finish() ? EXIT_SUCCESS : EXIT_FAILURE;
}
