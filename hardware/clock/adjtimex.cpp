// adjtimex: read and tune the kernel's clock discipline.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/timex.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("adjtimex", adjtimex_entry, sbin, drop,
                "[-q] [-o OFF] [-f FREQ] [-p TCONST] [-t TICK]\n"
                "\n"
                "Read or set kernel time variables. See adjtimex(2)\n"
                "\t-q\tQuiet\n"
                "\t-o OFF\tTime offset, microseconds\n"
                "\t-f FREQ\tFrequency adjust, integer kernel units (65536 is 1ppm)\n"
                "\t-t TICK\tMicroseconds per tick, usually 10000\n"
                "\t\t(positive -t or -f values make clock run faster)\n"
                "\t-p TCONST");

namespace {

// The mode bits each option sets: a single-shot offset, the frequency, the
// time constant and the tick.
constexpr unsigned MODE_SINGLE_SHOT_OFFSET = 0x8001;
constexpr unsigned MODE_FREQUENCY = 0x2;
constexpr unsigned MODE_TIME_CONSTANT = 0x20;
constexpr unsigned MODE_TICK = 0x4000;

constexpr const char* STATUS_NAMES[] = {
    "PLL",      "PPSFREQ",   "PPSTIME",   "FFL",       "INS",      "DEL",      "UNSYNC",
    "FREQHOLD", "PPSSIGNAL", "PPSJITTER", "PPSWANDER", "PPSERROR", "CLOCKERR",
};
constexpr const char* RESULT_NAMES[] = {
    "clock synchronized",      "insert leap second",       "delete leap second",
    "leap second in progress", "leap second has occurred", "clock not synchronized",
};

void print_report(const timex& clock, int result) {
    std::printf("    mode:         %d\n"
                "-o  offset:       %ld us\n"
                "-f  freq.adjust:  %ld (65536 = 1ppm)\n"
                "    maxerror:     %ld\n"
                "    esterror:     %ld\n"
                "    status:       %d (",
                int(clock.modes), long(clock.offset), long(clock.freq), long(clock.maxerror),
                long(clock.esterror), clock.status);
    const char* separator = "";
    for (std::size_t bit = 0; bit < std::size(STATUS_NAMES); ++bit) {
        if (clock.status & (1 << bit)) {
            std::printf("%s%s", separator, STATUS_NAMES[bit]);
            separator = " | ";
        }
    }
    const char* named = result >= 0 && static_cast<std::size_t>(result) < std::size(RESULT_NAMES)
                            ? RESULT_NAMES[result]
                            : "error";
    std::printf(")\n"
                "-p  timeconstant: %ld\n"
                "    precision:    %ld us\n"
                "    tolerance:    %ld\n"
                "-t  tick:         %ld us\n"
                "    time.tv_sec:  %ld\n"
                "    time.tv_usec: %ld\n"
                "    return value: %d (%s)\n",
                long(clock.constant), long(clock.precision), long(clock.tolerance),
                long(clock.tick), long(clock.time.tv_sec), long(clock.time.tv_usec), result, named);
}

} // namespace

int adjtimex_entry(int, char** argv) {
    constexpr const char* OPTIONS = "^qo:f:p:t:\0=0";
    enum : std::uint32_t { OPT_QUIET = option_bit(OPTIONS, 'q') };
    const char* texts[4] = {};
    const std::uint32_t bits =
        parse_options(argv, OPTIONS, &texts[0], &texts[1], &texts[2], &texts[3]);
    timex clock{};
    struct setting {
        long timex::*field;
        unsigned modes;
    };
    static constexpr setting SETTINGS[] = {{&timex::offset, MODE_SINGLE_SHOT_OFFSET},
                                           {&timex::freq, MODE_FREQUENCY},
                                           {&timex::constant, MODE_TIME_CONSTANT},
                                           {&timex::tick, MODE_TICK}};
    for (std::size_t i = 0; i < std::size(SETTINGS); ++i) {
        if (!texts[i])
            continue;
        clock.*SETTINGS[i].field = static_cast<long>(text_to_i64_or_die(texts[i]));
        clock.modes |= SETTINGS[i].modes;
    }
    const int result = adjtimex(&clock);
    if (result < 0)
        fatal_errno_only();
    if (!(bits & OPT_QUIET))
        print_report(clock, result);
    return EXIT_SUCCESS;
}
