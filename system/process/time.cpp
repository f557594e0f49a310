// time: run a command and report the time and resources it used.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/spawn.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("time", time_entry, usr_bin, drop,
                "[-vpa] [-o FILE] [-f FORMAT] PROG ARGS\n"
                "\n"
                "Run PROG, display resource usage when it exits\n"
                "\n"
                "\t-v\tVerbose\n"
                "\t-p\tPOSIX output format\n"
                "\t-f FMT\tCustom format (default: $TIME, else real, user and sys times)\n"
                "\t-o FILE\tWrite result to FILE\n"
                "\t-a\tAppend (else overwrite)");

namespace {

constexpr const char* TIME_OPTIONS = "^+vpao:f:\0-1";

enum : unsigned {
    OPT_VERBOSE = option_bit(TIME_OPTIONS, 'v'),
    OPT_PORTABLE = option_bit(TIME_OPTIONS, 'p'),
    OPT_APPEND = option_bit(TIME_OPTIONS, 'a'),
    OPT_OUTPUT = option_bit(TIME_OPTIONS, 'o'),
    OPT_FORMAT = option_bit(TIME_OPTIONS, 'f'),
};

constexpr const char DEFAULT_FORMAT[] = "real\t%E\nuser\t%u\nsys\t%T";
constexpr const char PORTABLE_FORMAT[] = "real %e\nuser %U\nsys %S";
constexpr const char LONG_FORMAT[] = "\tCommand being timed: \"%C\"\n"
                                     "\tUser time (seconds): %U\n"
                                     "\tSystem time (seconds): %S\n"
                                     "\tPercent of CPU this job got: %P\n"
                                     "\tElapsed (wall clock) time (h:mm:ss or m:ss): %E\n"
                                     "\tAverage shared text size (kbytes): %X\n"
                                     "\tAverage unshared data size (kbytes): %D\n"
                                     "\tAverage stack size (kbytes): %p\n"
                                     "\tAverage total size (kbytes): %K\n"
                                     "\tMaximum resident set size (kbytes): %M\n"
                                     "\tAverage resident set size (kbytes): %t\n"
                                     "\tMajor (requiring I/O) page faults: %F\n"
                                     "\tMinor (reclaiming a frame) page faults: %R\n"
                                     "\tVoluntary context switches: %w\n"
                                     "\tInvoluntary context switches: %c\n"
                                     "\tSwaps: %W\n"
                                     "\tFile system inputs: %I\n"
                                     "\tFile system outputs: %O\n"
                                     "\tSocket messages sent: %s\n"
                                     "\tSocket messages received: %r\n"
                                     "\tSignals delivered: %k\n"
                                     "\tPage size (bytes): %Z\n"
                                     "\tExit status: %x";

constexpr unsigned SECONDS_PER_HOUR = 3600;
constexpr unsigned SECONDS_PER_MINUTE = 60;
constexpr unsigned MICROSECONDS_PER_HUNDREDTH = 10000;
constexpr std::uint64_t MILLISECONDS_PER_SECOND = 1000;
constexpr std::uint64_t MICROSECONDS_PER_MILLISECOND = 1000;
constexpr std::uint64_t MILLISECONDS_PER_TICK = 10;
constexpr int WAIT_SIGNAL_BITS = 0xffff;
constexpr int LAST_SIGNAL_STATUS = 255;

struct time_usage {
    char** command;
    int wait_status = 0;
    struct rusage usage {};
    std::uint64_t elapsed_ms = 0;
};

// Waits for the command with interrupts and quits ignored, as they are meant
// for the command.
void run_command(time_usage& run) {
    const std::uint64_t start = monotonic_milliseconds();
    const pid_t child = fork();
    if (child < 0)
        fatal_errno("vfork");
    if (child == 0)
        exec_argv_or_die(run.command);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_interrupt {};
    struct sigaction old_quit {};
    sigaction(SIGINT, &ignore, &old_interrupt);
    sigaction(SIGQUIT, &ignore, &old_quit);
    while (wait4(child, &run.wait_status, 0, &run.usage) != child) {
        if (errno != EINTR) {
            report_errno("wait");
            break;
        }
    }
    run.elapsed_ms = monotonic_milliseconds() - start;
    sigaction(SIGINT, &old_interrupt, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
}

std::uint64_t cpu_milliseconds(const struct rusage& usage) {
    return static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) *
               MILLISECONDS_PER_SECOND +
           static_cast<std::uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
               MICROSECONDS_PER_MILLISECOND;
}

// Minutes, seconds and hundredths below an hour, else hours, minutes and
// seconds.
void print_clock(std::uint64_t seconds, unsigned hundredths) {
    if (seconds < SECONDS_PER_HOUR)
        std::printf("%um %u.%02us", static_cast<unsigned>(seconds / SECONDS_PER_MINUTE),
                    static_cast<unsigned>(seconds % SECONDS_PER_MINUTE), hundredths);
    else
        std::printf("%uh %um %02us", static_cast<unsigned>(seconds / SECONDS_PER_HOUR),
                    static_cast<unsigned>(seconds % SECONDS_PER_HOUR / SECONDS_PER_MINUTE),
                    static_cast<unsigned>(seconds % SECONDS_PER_MINUTE));
}

void print_clock_of(const struct timeval& time) {
    print_clock(static_cast<std::uint64_t>(time.tv_sec),
                static_cast<unsigned>(time.tv_usec / MICROSECONDS_PER_HUNDREDTH));
}

void print_seconds(const struct timeval& time) {
    std::printf("%u.%02u", static_cast<unsigned>(time.tv_sec),
                static_cast<unsigned>(time.tv_usec / MICROSECONDS_PER_HUNDREDTH));
}

void print_count(long count) {
    std::printf("%lu", static_cast<unsigned long>(count));
}

// Prints the field of one letter; false for a letter that names none.
bool print_field(char letter, const time_usage& run) {
    const struct rusage& usage = run.usage;
    const std::uint64_t cpu_ms = cpu_milliseconds(usage);
    std::uint64_t ticks = cpu_ms / MILLISECONDS_PER_TICK;
    if (ticks == 0)
        ticks = 1;
    const auto per_tick = [&](long kilobytes) {
        std::printf("%lu",
                    static_cast<unsigned long>(static_cast<std::uint64_t>(kilobytes) / ticks));
    };
    switch (letter) {
    case 'C':
        for (char** word = run.command; *word; ++word)
            std::printf(word == run.command ? "%s" : " %s", *word);
        break;
    case 'D': per_tick(usage.ru_idrss + usage.ru_isrss); break;
    case 'E': {
        const std::uint64_t seconds = run.elapsed_ms / MILLISECONDS_PER_SECOND;
        const auto hundredths =
            static_cast<unsigned>(run.elapsed_ms % MILLISECONDS_PER_SECOND / MILLISECONDS_PER_TICK);
        print_clock(seconds, hundredths);
        break;
    }
    case 'F': print_count(usage.ru_majflt); break;
    case 'I': print_count(usage.ru_inblock); break;
    case 'K': per_tick(usage.ru_idrss + usage.ru_isrss + usage.ru_ixrss); break;
    // The kernel gives the largest resident size in kilobytes already.
    case 'M': print_count(usage.ru_maxrss); break;
    case 'O': print_count(usage.ru_oublock); break;
    case 'P':
        if (run.elapsed_ms == 0)
            std::fputs("?%", stdout);
        else
            std::printf("%u%%", static_cast<unsigned>(cpu_ms * 100 / run.elapsed_ms));
        break;
    case 'R': print_count(usage.ru_minflt); break;
    case 'S': print_seconds(usage.ru_stime); break;
    case 'T': print_clock_of(usage.ru_stime); break;
    case 'U': print_seconds(usage.ru_utime); break;
    case 'W': print_count(usage.ru_nswap); break;
    case 'X': per_tick(usage.ru_ixrss); break;
    case 'Z': std::printf("%ld", sysconf(_SC_PAGESIZE)); break;
    case 'c': print_count(usage.ru_nivcsw); break;
    case 'e':
        std::printf("%u.%02u", static_cast<unsigned>(run.elapsed_ms / MILLISECONDS_PER_SECOND),
                    static_cast<unsigned>(run.elapsed_ms / MILLISECONDS_PER_TICK % 100));
        break;
    case 'k': print_count(usage.ru_nsignals); break;
    case 'p': per_tick(usage.ru_isrss); break;
    case 'r': print_count(usage.ru_msgrcv); break;
    case 's': print_count(usage.ru_msgsnd); break;
    case 't': per_tick(usage.ru_idrss); break;
    case 'u': print_clock_of(usage.ru_utime); break;
    case 'w': print_count(usage.ru_nvcsw); break;
    case 'x': std::printf("%u", static_cast<unsigned>(WEXITSTATUS(run.wait_status))); break;
    default: return false;
    }
    return true;
}

void print_report(const char* format, const time_usage& run) {
    for (const char* at = format; *at;) {
        if (*at == '\\') {
            if (*++at)
                std::putchar(*at++);
        } else if (*at == '%') {
            if (!*++at)
                break;
            print_field(*at++, run);
        } else {
            std::putchar(*at++);
        }
    }
    std::putchar('\n');
}

const char* chosen_format(unsigned options, const char* format_option) {
    const char* format = std::getenv("TIME");
    if (!format)
        format = DEFAULT_FORMAT;
    if (options & OPT_FORMAT)
        format = format_option;
    if (options & OPT_VERBOSE)
        format = LONG_FORMAT;
    if (options & OPT_PORTABLE)
        format = PORTABLE_FORMAT;
    return format;
}

} // namespace

int time_entry(int, char** argv) {
    const char* output_path = nullptr;
    const char* format_option = nullptr;
    const unsigned options = parse_options(argv, TIME_OPTIONS, &output_path, &format_option);
    unique_fd output;
    if (options & OPT_OUTPUT)
        output = open_path_or_die(output_path, O_WRONLY | O_CREAT | O_CLOEXEC |
                                                   (options & OPT_APPEND ? O_APPEND : O_TRUNC));
    time_usage run;
    run.command = argv + optind;
    run_command(run);

    std::fflush(stdout);
    dup2_or_die(output ? output.get() : STDERR_FILENO, STDOUT_FILENO);
    const int low_bits = run.wait_status & WAIT_SIGNAL_BITS;
    int status = WEXITSTATUS(run.wait_status);
    if (low_bits >= 1 && low_bits <= LAST_SIGNAL_STATUS) {
        status = WTERMSIG(run.wait_status);
        std::printf("Command terminated by signal %u\n", static_cast<unsigned>(status));
    } else if (status != 0) {
        std::printf("Command exited with non-zero status %u\n", static_cast<unsigned>(status));
    }
    print_report(chosen_format(options, format_option), run);
    return status;
}
