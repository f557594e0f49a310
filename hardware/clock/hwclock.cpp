// hwclock: read the real-time clock, and copy time between it and the
// system clock.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/time/date_time.h"
#include "lib/time/rtc.h"

KORVANE_COMMAND("hwclock", hwclock_entry, sbin, drop,
                "[-swu] [-f DEV]\n"
                "\n"
                "Show or set hardware clock (RTC)\n"
                "\t-s\tSet system time from RTC\n"
                "\t-w\tSet RTC from system time\n"
                "\t-t\tSet in-kernel timezone, correct system time\n"
                "\t\tif RTC is kept in local time\n"
                "\t-f DEV\tUse specified device (e.g. /dev/rtc2)\n"
                "\t-u\tAssume RTC is kept in UTC\n"
                "\t-l\tAssume RTC is kept in local time\n"
                "\t(if neither is given, read from /etc/adjtime)");

namespace {

constexpr const char* OPTIONS = "^lurswtf:\0r--wst:w--rst:s--wrt:t--rsw:l--u:u--l";
constexpr long_option LONG_OPTIONS[] = {
    {"localtime", no_argument, 'l'}, {"utc", no_argument, 'u'},     {"show", no_argument, 'r'},
    {"hctosys", no_argument, 's'},   {"systohc", no_argument, 'w'}, {"systz", no_argument, 't'},
    {"rtc", required_argument, 'f'},
};
enum : std::uint32_t {
    OPT_LOCAL = option_bit(OPTIONS, 'l'),
    OPT_UTC = option_bit(OPTIONS, 'u'),
    OPT_HCTOSYS = option_bit(OPTIONS, 's'),
    OPT_SYSTOHC = option_bit(OPTIONS, 'w'),
    OPT_SYSTZ = option_bit(OPTIONS, 't'),
};

// The C library refuses a time and a zone together, which the kernel takes.
void set_system_time_and_zone_or_die(const timeval* time, const struct timezone* zone) {
    if (syscall(SYS_settimeofday, time, zone) != 0)
        fatal_errno_text("settimeofday");
}

// The zone's offset, in minutes west of UTC.
int zone_minutes_west() {
    return static_cast<int>(::timezone / 60);
}

struct hwclock_state {
    const char* device = nullptr;
    bool utc = false;
};

std::time_t read_rtc_seconds(hwclock_state& state) {
    const unique_fd rtc(open_rtc_device_or_die(state.device, O_RDONLY));
    struct tm fields;
    read_rtc_time_or_die(fields, rtc.get());
    return broken_down_time_to_epoch(fields, state.utc);
}

void show_rtc(hwclock_state& state) {
    const std::time_t seconds = read_rtc_seconds(state);
    char text[26];
    ctime_r(&seconds, text);
    text[24] = '\0';
    std::printf("%s  0.000000 seconds\n", text);
}

void system_time_from_rtc(hwclock_state& state) {
    const struct timezone zone { zone_minutes_west(), 0 };
    const timeval time{read_rtc_seconds(state), 0};
    set_system_time_and_zone_or_die(&time, &zone);
}

void rtc_from_system_time(hwclock_state& state) {
    const unique_fd rtc(open_rtc_device_or_die(state.device, O_WRONLY));
    timeval now;
    gettimeofday(&now, nullptr);
    struct tm fields;
    const std::time_t seconds = now.tv_sec;
    if (state.utc)
        gmtime_r(&seconds, &fields);
    else
        localtime_r(&seconds, &fields);
    fields.tm_isdst = 0;
    // The clock's record has the leading fields of the broken-down time.
    rtc_time request{};
    request.tm_sec = fields.tm_sec;
    request.tm_min = fields.tm_min;
    request.tm_hour = fields.tm_hour;
    request.tm_mday = fields.tm_mday;
    request.tm_mon = fields.tm_mon;
    request.tm_year = fields.tm_year;
    request.tm_wday = fields.tm_wday;
    request.tm_yday = fields.tm_yday;
    ioctl_or_die_named(rtc.get(), RTC_SET_TIME, &request, "RTC_SET_TIME");
}

// Gives the kernel the zone, and when the clock keeps local time moves the
// system time by the zone's offset, which the kernel took for UTC at boot.
void set_system_zone(const hwclock_state& state) {
    std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    int minutes_west = zone_minutes_west();
    if (local.tm_isdst > 0)
        minutes_west -= 60;
    const struct timezone zone { minutes_west, 0 };
    timeval time;
    gettimeofday(&time, nullptr);
    if (!state.utc)
        time.tv_sec += minutes_west * 60;
    set_system_time_and_zone_or_die(&time, &zone);
}

} // namespace

int hwclock_entry(int, char** argv) {
    hwclock_state state;
    const std::uint32_t bits = parse_options_long(argv, OPTIONS, LONG_OPTIONS, &state.device);
    tzset();
    state.utc = bits & OPT_UTC ? true : bits & OPT_LOCAL ? false : adjtime_file_says_utc();
    if (bits & OPT_HCTOSYS)
        system_time_from_rtc(state);
    else if (bits & OPT_SYSTOHC)
        rtc_from_system_time(state);
    else if (bits & OPT_SYSTZ)
        set_system_zone(state);
    else
        show_rtc(state);
    return EXIT_SUCCESS;
}
