// The monotonic clock, local-time formatting, the date texts of date and
// touch, and durations with unit suffixes.

#include "lib/time/date_time.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "lib/base/messages.h"
#include "lib/text/numbers.h"

namespace {

// Reads the monotonic clock, formats local time, parses dates and durations, and sleeps. A date
// text is sent to one of four parsers by the characters it contains, and the parser lays the
// fields it finds over a broken-down time that the caller has already filled in. The result may
// still hold out-of-range fields until mktime normalizes it. Parsers report a bad text either by
// ending the program themselves or by returning false to the dispatcher, which then does so.
constexpr std::int64_t NANOSECONDS_PER_SECOND = 1000000000;
constexpr std::int64_t NANOSECONDS_PER_MICROSECOND = 1000;
constexpr std::int64_t NANOSECONDS_PER_MILLISECOND = 1000000;
constexpr std::uint64_t MICROSECONDS_PER_SECOND = 1000000;
constexpr std::uint64_t MILLISECONDS_PER_SECOND = 1000;
constexpr int TM_YEAR_BASE = 1900;
constexpr int LARGEST_MINUTE = 59;
constexpr int LARGEST_HOUR = 23;
constexpr int LARGEST_DAY = 31;
constexpr int LARGEST_MONTH_INDEX = 11;
constexpr int LARGEST_SECOND = 60;
constexpr int TWO_DIGIT_YEAR_PIVOT = 49; // years since 1900
constexpr int CENTURY = 100;
constexpr int HALF_CENTURY = 50;
// A duration at or beyond this is slept as the longest possible sleep.
constexpr double LONGEST_DURATION = 9223372036854775808.0; // 2^63

[[noreturn]] void invalid_date(const char* text) {
    fatal_error("invalid date '%s'", text);
}

// The local time of *when (or of now) formatted into buffer.
char* format_local_time(char* buffer, std::size_t size, const std::time_t* when,
                        const char* format) {
    const std::time_t moment = when ? *when : std::time(nullptr);
    struct tm local {};
    localtime_r(&moment, &local);
    // strftime does not count the NUL, so the returned pointer stands on it and more text can be
    // appended there. When the text does not fit, the count is 0 and the result equals buffer.
    return buffer + std::strftime(buffer, size, format, &local);
}

// struct tm counts years from 1900 and months from 0, so 2024, 3, 9 is stored as 124, 2, 9.
void set_date_fields(struct tm& tm, unsigned year, unsigned month, unsigned day) {
    tm.tm_year = static_cast<int>(year) - TM_YEAR_BASE;
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
}

// Reads the seconds from the text after its last ":", which must be all
// of it.
void read_seconds_after_last_colon(const char* text, struct tm& tm) {
    unsigned seconds = 0;
    char end = 0;
    // The trailing %c detects leftovers: "30" converts one item and passes, "30x" converts two and
    // is fatal. The text must contain a ":", since the result of strrchr is used unchecked.
    if (std::sscanf(std::strrchr(text, ':') + 1, "%u%c", &seconds, &end) != 1)
        invalid_date(text);
    tm.tm_sec = static_cast<int>(seconds);
}

// The forms with ":"; false when none fits.
bool parse_colon_forms(const char* text, struct tm& tm) {
    // Work is done on a copy because strptime may fill some fields before it fails; tm changes
    // only once a form has matched.
    struct tm parsed = tm;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0;
    char end = 0;
    int fields = 0;
    // A form that fails can leave numbers in these shared variables, but the form that matches
    // overwrites each one it uses. For "2024-03-09 12:30" the first three patterns stop after 2024
    // and the fourth converts five items.
    if ((fields = std::sscanf(text, "%u:%u%c", &hour, &minute, &end)) >= 2) {
    } else if ((fields = std::sscanf(text, "%u.%u-%u:%u%c", &month, &day, &hour, &minute, &end)) >=
               4) {
        parsed.tm_mon = static_cast<int>(month) - 1;
        parsed.tm_mday = static_cast<int>(day);
        // Taking off the date items leaves 2 when the text ended after the minutes and 3 when
        // another character followed, whichever form matched.
        fields -= 2;
    } else if ((fields = std::sscanf(text, "%u.%u.%u-%u:%u%c", &year, &month, &day, &hour, &minute,
                                     &end)) >= 5 ||
               (fields = std::sscanf(text, "%u-%u-%u %u:%u%c", &year, &month, &day, &hour, &minute,
                                     &end)) >= 5) {
        set_date_fields(parsed, year, month, day);
        fields -= 3;
    } else {
        // This form carries its own seconds through %T, so it skips the shared handling below.
        // Text left over after the year makes it fail.
        const char* rest = strptime(text, "%b %d %T %Y", &parsed);
        if (!rest || *rest)
            return false;
        tm = parsed;
        return true;
    }
    parsed.tm_hour = static_cast<int>(hour);
    parsed.tm_min = static_cast<int>(minute);
    // Without a third item tm_sec keeps the caller's value.
    if (fields == 3) {
        if (end != ':')
            invalid_date(text);
        read_seconds_after_last_colon(text, parsed);
    }
    tm = parsed;
    return true;
}

bool parse_dash_forms(const char* text, struct tm& tm) {
    unsigned year = 0, month = 0, day = 0, hour = 0;
    char end = 0;
    // Exactly four items means the text ended after the hour; any further character would make it
    // five. Minutes and seconds stay as the caller set them.
    if (std::sscanf(text, "%u-%u-%u %u%c", &year, &month, &day, &hour, &end) == 4) {
        set_date_fields(tm, year, month, day);
        tm.tm_hour = static_cast<int>(hour);
        return true;
    }
    if (std::sscanf(text, "%u-%u-%u%c", &year, &month, &day, &end) == 3) {
        set_date_fields(tm, year, month, day);
        return true;
    }
    return false;
}

// "@" and a count of seconds since the epoch, negative ones included.
void parse_epoch_seconds(const char* text, struct tm& tm) {
    // Failure is read from errno, not from the value, because -1 and other negative counts are
    // valid moments.
    const std::int64_t seconds = text_to_i64_checked(text + 1, nullptr, 10);
    if (errno)
        invalid_date(text);
    const std::time_t moment = static_cast<std::time_t>(seconds);
    // Unlike the other forms, this one replaces the whole of tm. localtime_r returns null when the
    // year does not fit in an int.
    if (!localtime_r(&moment, &tm))
        invalid_date(text);
}

// A two-digit year placed within 50 years of the caller's year.
int year_of_two_digits(int caller_year, unsigned digits) {
    if (caller_year <= TWO_DIGIT_YEAR_PIVOT)
        return static_cast<int>(digits);
    // Works in years since 1900. With caller year 124 (2024), digits 30 give 130, or 2030; digits
    // 80 give 180, which is beyond 174 and drops to 80, or 1980.
    int year = caller_year / CENTURY * CENTURY + static_cast<int>(digits);
    if (year < caller_year - HALF_CENTURY)
        year += CENTURY;
    else if (year > caller_year + HALF_CENTURY)
        year -= CENTURY;
    return year;
}

// The number of characters before any "." selects the layout. Each case subtracts its required
// items, so fields is 0 for an exact match, 1 when a character follows and negative when a number
// is missing: "03091230.45" converts five items, minus 4 gives 1, with end holding '.'.
void parse_digit_run(const char* text, struct tm& tm) {
    const std::size_t count = std::strcspn(text, ".");
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0;
    char end = 0;
    struct tm parsed = tm;
    int fields = 0;
    switch (count) {
    case 2: fields = std::sscanf(text, "%2u%c", &minute, &end) - 1; break;
    case 4: fields = std::sscanf(text, "%2u%2u%c", &hour, &minute, &end) - 2; break;
    case 6: fields = std::sscanf(text, "%2u%2u%2u%c", &day, &hour, &minute, &end) - 3; break;
    case 8:
        fields = std::sscanf(text, "%2u%2u%2u%2u%c", &month, &day, &hour, &minute, &end) - 4;
        break;
    case 10:
        fields =
            std::sscanf(text, "%2u%2u%2u%2u%2u%c", &year, &month, &day, &hour, &minute, &end) - 5;
        break;
    case 12:
        fields =
            std::sscanf(text, "%4u%2u%2u%2u%2u%c", &year, &month, &day, &hour, &minute, &end) - 5;
        break;
    default: invalid_date(text);
    }
    if (fields < 0)
        invalid_date(text);
    // Longer runs add larger units on the left, so these thresholds copy just the fields that were
    // read. A run of 6 sets day, hour and minute and leaves month and year alone.
    if (count >= 4)
        parsed.tm_hour = static_cast<int>(hour);
    if (count >= 6)
        parsed.tm_mday = static_cast<int>(day);
    if (count >= 8)
        parsed.tm_mon = static_cast<int>(month) - 1;
    if (count == 10)
        parsed.tm_year = year_of_two_digits(tm.tm_year, year);
    if (count == 12)
        parsed.tm_year = static_cast<int>(year) - TM_YEAR_BASE;
    parsed.tm_min = static_cast<int>(minute);
    // Here missing seconds mean 0, whereas the forms with ":" keep the caller's value.
    parsed.tm_sec = 0;
    if (fields == 1) {
        unsigned seconds = 0;
        // count is the index of the ".", so the seconds start one character after it.
        if (end != '.' || std::sscanf(text + count + 1, "%u%c", &seconds, &end) != 1 ||
            seconds > LARGEST_SECOND)
            invalid_date(text);
        parsed.tm_sec = static_cast<int>(seconds);
    }
    // Month lengths are not considered: 30 February passes, and mktime would carry it into March.
    if (parsed.tm_min > LARGEST_MINUTE || parsed.tm_hour > LARGEST_HOUR ||
        parsed.tm_mday > LARGEST_DAY || parsed.tm_mon > LARGEST_MONTH_INDEX)
        invalid_date(text);
    tm = parsed;
}

} // namespace

void monotonic_time_or_die(struct timespec& now) {
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        fatal_error_text("clock_gettime(MONOTONIC) failed");
}

std::uint64_t monotonic_microseconds() {
    struct timespec now {};
    monotonic_time_or_die(now);
    // Widening before the multiplication keeps the product in 64 bits even where time_t is
    // narrower. The division truncates: 5 s and 2500 ns give 5000002.
    return static_cast<std::uint64_t>(now.tv_sec) * MICROSECONDS_PER_SECOND +
           static_cast<std::uint64_t>(now.tv_nsec / NANOSECONDS_PER_MICROSECOND);
}

std::uint64_t monotonic_milliseconds() {
    struct timespec now {};
    monotonic_time_or_die(now);
    return static_cast<std::uint64_t>(now.tv_sec) * MILLISECONDS_PER_SECOND +
           static_cast<std::uint64_t>(now.tv_nsec / NANOSECONDS_PER_MILLISECOND);
}

std::uint64_t monotonic_seconds() {
    struct timespec now {};
    monotonic_time_or_die(now);
    return static_cast<std::uint64_t>(now.tv_sec);
}

long clock_ticks_per_second() {
    return sysconf(_SC_CLK_TCK);
}

char* format_time_of_day(char* buffer, std::size_t size, const std::time_t* when) {
    return format_local_time(buffer, size, when, "%H:%M:%S");
}

char* format_date_time(char* buffer, std::size_t size, const std::time_t* when) {
    return format_local_time(buffer, size, when, "%Y-%m-%d %H:%M:%S");
}

void parse_date_text(const char* text, struct tm& tm) {
    if (text[0] == '@') {
        parse_epoch_seconds(text, tm);
        return;
    }
    // Has to precede the "-" test, because "2024-03-09 12:30" contains both characters and the
    // dash forms would reject it.
    if (std::strchr(text, ':')) {
        if (!parse_colon_forms(text, tm))
            invalid_date(text);
        return;
    }
    if (std::strchr(text, '-')) {
        if (!parse_dash_forms(text, tm))
            invalid_date(text);
        return;
    }
    parse_digit_run(text, tm);
}

std::time_t normalize_date_or_die(struct tm& tm, const char* text) {
    // mktime leaves tm_wday alone when it fails; -1 itself is a valid time.
    tm.tm_wday = -1;
    // On success mktime sets tm_wday to 0 through 6, which tells a real -1 from a failure: in UTC,
    // one second before the epoch returns -1 with tm_wday 3. It also rewrites tm in normalized
    // form.
    const std::time_t moment = std::mktime(&tm);
    if (moment == -1 && tm.tm_wday == -1)
        invalid_date(text);
    return moment;
}

// For UTC the time zone of the whole process is switched during the mktime call, so no other
// thread may use local time or the environment meanwhile.
std::time_t broken_down_time_to_epoch(struct tm& tm, bool utc) {
    if (!utc)
        return std::mktime(&tm);
    const char* saved = std::getenv("TZ");
    // Copied because the setenv below may invalidate the pointer from getenv.
    const std::string old_zone = saved ? saved : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    const std::time_t moment = std::mktime(&tm);
    if (saved)
        setenv("TZ", old_zone.c_str(), 1);
    else
        unsetenv("TZ");
    // localtime_r is not required to reread TZ, so without this call later local times could still
    // come out in UTC.
    tzset();
    return moment;
}

double parse_duration(char* text) {
    char* dot = std::strchr(text, '.');
    if (!dot)
        return static_cast<double>(text_to_u64_or_die(text, 0, UINT64_MAX, duration_suffix_table));
    // The text is cut at the suffix for strtod and then restored, so it must be writable. "1.5m"
    // is read as 1.5 and multiplied by the value of "1m", giving 90.
    char* suffix = text + std::strspn(text, "0123456789.");
    const char saved = *suffix;
    *suffix = '\0';
    char* end = nullptr;
    errno = 0;
    const double number = std::strtod(text, &end);
    // Catches a number out of range, a lone "." and a second point as in "1.2.3".
    const bool bad = errno || end == text || *end;
    *suffix = saved;
    if (bad)
        show_usage_and_exit();
    const std::string unit = std::string("1") + suffix;
    return number * static_cast<double>(
                        text_to_u64_or_die(unit.c_str(), 0, UINT64_MAX, duration_suffix_table));
}

void sleep_for_duration(double seconds) {
    struct timespec rest {};
    // The upper bound keeps the cast to a 64-bit time_t within range.
    if (seconds >= 0 && seconds < LONGEST_DURATION) {
        double whole = 0;
        const double fraction = std::modf(seconds, &whole);
        rest.tv_sec = static_cast<std::time_t>(whole);
        // The fraction is below 1, so tv_nsec stays under the 1000000000 that nanosleep refuses:
        // 2.25 becomes 2 s and 250000000 ns.
        rest.tv_nsec = static_cast<long>(fraction * NANOSECONDS_PER_SECOND);
    } else {
        rest.tv_sec = static_cast<std::time_t>(INT64_MAX);
    }
    // nanosleep writes the unslept time back into rest, so each round after a signal waits only
    // for the remainder. Any other error ends the loop.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

void sleep_at_least_seconds(unsigned seconds) {
    struct timespec rest {};
    rest.tv_sec = seconds;
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

bool adjtime_file_says_utc(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (!file)
        return false;
    char line[128];
    bool utc = false;
    // The test of utc comes first, so reading stops at the first matching line.
    while (!utc && std::fgets(line, sizeof line, file))
        utc = std::strncmp(line, "UTC", 3) == 0;
    std::fclose(file);
    return utc;
}
