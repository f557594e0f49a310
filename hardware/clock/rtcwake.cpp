// rtcwake: set the real-time clock's alarm and sleep until it rings.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/rtc.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"
#include "lib/time/rtc.h"

KORVANE_COMMAND("rtcwake", rtcwake_entry, usr_sbin, drop,
                "[-a | -l | -u] [-d DEV] [-m MODE] [-s SEC | -t TIME]\n"
                "\n"
                "Enter a system sleep state until specified wakeup time\n"
                "\t-a,--auto\tRead clock mode from /etc/adjtime (default)\n"
                "\t-l,--local\tClock is set to local time\n"
                "\t-u,--utc\tClock is set to UTC time\n"
                "\t-d,--device DEV\tSpecify the RTC device\n"
                "\t-m,--mode MODE\tSet sleep state (default: standby)\n"
                "\t-s,--seconds SEC Set timeout in SEC seconds from now\n"
                "\t-t,--time TIME\tSet timeout to TIME seconds from epoch");

namespace {

constexpr const char* OPTIONS = "^alud:m:s:t:\0s:t:s--t:t--s";
constexpr long_option LONG_OPTIONS[] = {
    {"auto", no_argument, 'a'},       {"local", no_argument, 'l'},
    {"utc", no_argument, 'u'},        {"device", required_argument, 'd'},
    {"mode", required_argument, 'm'}, {"seconds", required_argument, 's'},
    {"time", required_argument, 't'},
};
enum : std::uint32_t {
    OPT_LOCAL = option_bit(OPTIONS, 'l'),
    OPT_UTC = option_bit(OPTIONS, 'u'),
    OPT_SECONDS = option_bit(OPTIONS, 's'),
};

// The alarm of the plain alarm request rings within a day; a later one
// needs the wake-alarm request, which carries the date.
constexpr std::time_t ALARM_WITHIN_A_DAY = 86399;
constexpr unsigned long RTC_ALARM_INTERRUPT = 0x20;

// The clock's name in /sys: the device's own name, after a link such as
// "/dev/rtc" to it.
std::string sysfs_rtc_name(const char* device) {
    char target[PATH_MAX];
    const char* name = device;
    if (char* resolved = realpath(device, target))
        name = resolved;
    if (std::strncmp(name, "/dev/", 5) == 0)
        name += 5;
    return name;
}

void check_wakeup_enabled(const char* device) {
    const std::string name = sysfs_rtc_name(device);
    const std::string path = "/sys/class/rtc/" + name + "/device/power/wakeup";
    char buffer[sizeof "enabled\n"] = {};
    if (read_file_into_buffer(path.c_str(), buffer, sizeof buffer - 1) < 0 ||
        std::strcmp(buffer, "enabled\n") != 0)
        fatal_error("%s not enabled for wakeup events", name.c_str());
}

// A wake time that overflows, or has no date or clock text, is refused
// before the alarm is touched.
[[noreturn]] void time_out_of_range(const char* text) {
    fatal_error("time out of range: %s", text);
}

std::string ctime_text(std::time_t seconds, const char* given) {
    char text[26];
    if (!ctime_r(&seconds, text))
        time_out_of_range(given);
    return text;
}

// The alarm, broken down the way the clock keeps its time.
rtc_time alarm_fields(std::time_t wake, bool utc, const char* given) {
    struct tm fields;
    if (!(utc ? gmtime_r(&wake, &fields) : localtime_r(&wake, &fields)))
        time_out_of_range(given);
    rtc_time alarm{};
    alarm.tm_sec = fields.tm_sec;
    alarm.tm_min = fields.tm_min;
    alarm.tm_hour = fields.tm_hour;
    alarm.tm_mday = fields.tm_mday;
    alarm.tm_mon = fields.tm_mon;
    alarm.tm_year = fields.tm_year;
    alarm.tm_wday = alarm.tm_yday = alarm.tm_isdst = -1;
    return alarm;
}

void set_alarm(int rtc, std::time_t wake, std::time_t rtc_now, bool utc, const char* given) {
    rtc_wkalrm request{};
    request.time = alarm_fields(wake, utc, given);
    if (wake - rtc_now <= ALARM_WITHIN_A_DAY) {
        ioctl_or_die_named(rtc, RTC_ALM_SET, &request.time, "RTC_ALM_SET");
        ioctl_or_die_named(rtc, RTC_AIE_ON, nullptr, "RTC_AIE_ON");
        return;
    }
    request.enabled = 1;
    ioctl_or_die_named(rtc, RTC_WKALM_SET, &request, "RTC_WKALM_SET");
}

void wait_for_alarm(int rtc) {
    unsigned long record;
    do {
        if (read(rtc, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
            report_errno_text("rtc read");
            return;
        }
    } while (!(record & RTC_ALARM_INTERRUPT));
}

} // namespace

int rtcwake_entry(int, char** argv) {
    const char* device = nullptr;
    const char* mode = "standby";
    const char* seconds_text = nullptr;
    const char* time_text = nullptr;
    const std::uint32_t bits =
        parse_options_long(argv, OPTIONS, LONG_OPTIONS, &device, &mode, &seconds_text, &time_text);
    const bool utc = bits & OPT_UTC ? true : bits & OPT_LOCAL ? false : adjtime_file_says_utc();
    const std::uint64_t seconds = seconds_text ? text_to_u64_or_die(seconds_text) : 0;
    const std::int64_t given = time_text ? text_to_i64_or_die(time_text) : 0;

    chdir_or_die("/dev");
    const unique_fd rtc(open_rtc_device_or_die(device, O_RDONLY));
    const bool stay_on = std::strcmp(mode, "on") == 0;
    if (!stay_on)
        check_wakeup_enabled(device);

    const std::time_t system_now = std::time(nullptr);
    struct tm fields;
    read_rtc_time_or_die(fields, rtc.get());
    const std::time_t rtc_now = broken_down_time_to_epoch(fields, utc);
    const char* wake_given = seconds_text ? seconds_text : time_text;
    std::time_t wake;
    if (bits & OPT_SECONDS) {
        if (seconds >= std::uint64_t(INT64_MAX) ||
            __builtin_add_overflow(rtc_now, std::time_t(seconds) + 1, &wake))
            time_out_of_range(wake_given);
    } else if (__builtin_sub_overflow(std::time_t(given), system_now, &wake) ||
               __builtin_add_overflow(wake, rtc_now, &wake)) {
        time_out_of_range(wake_given);
    }
    std::string wake_text = ctime_text(wake, wake_given);
    if (wake < rtc_now) {
        wake_text.pop_back();
        fatal_error("time doesn't go backward to %s", wake_text.c_str());
    }
    set_alarm(rtc.get(), wake, rtc_now, utc, wake_given);

    sync();
    std::printf("wakeup from \"%s\" at %s", mode, wake_text.c_str());
    std::fflush(stdout);
    if (stay_on)
        wait_for_alarm(rtc.get());
    else
        write_text_file_or_die("/sys/power/state", mode);
    ioctl_or_die_named(rtc.get(), RTC_AIE_OFF, nullptr, "RTC_AIE_OFF");
    return EXIT_SUCCESS;
}
