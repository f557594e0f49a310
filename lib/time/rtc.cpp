// The real-time clock.

#include "lib/time/rtc.h"

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <linux/rtc.h>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"

namespace {

// Opens the real-time clock device, waiting out short periods in which it is busy, and copies its
// reading into a struct tm. The descriptor that the opening function returns is what the reading
// function takes; closing it is left to the caller.
constexpr int OPEN_ATTEMPTS = 50;
// A clock held open by another program is retried after this pause.
constexpr long BUSY_PAUSE_NANOSECONDS = 20'000'000;

constexpr const char* RTC_CANDIDATES[] = {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"};

bool is_passing_failure(int error) {
    return error == EINTR || error == EBUSY || error == EAGAIN;
}

int open_with_retries(const char* path, int flags) {
    for (int attempt = 1;; ++attempt) {
        const int fd = open(path, flags);
        if (fd >= 0 || !is_passing_failure(errno) || attempt == OPEN_ATTEMPTS)
            return fd;
        // An interrupted open is repeated at once. Otherwise 50 attempts have 49 pauses of 20 ms
        // between them, about one second.
        if (errno != EINTR) {
            const struct timespec pause = {0, BUSY_PAUSE_NANOSECONDS};
            nanosleep(&pause, nullptr);
        }
    }
}

} // namespace

int open_rtc_device_or_die(const char*& path, int flags) {
    if (!path) {
        for (const char* candidate : RTC_CANDIDATES) {
            path = candidate;
            // The last candidate is left to the open below, so that its failure is the one
            // reported, with path naming it.
            if (candidate == RTC_CANDIDATES[std::size(RTC_CANDIDATES) - 1])
                break;
            const int fd = open_with_retries(candidate, flags);
            if (fd >= 0)
                return fd;
        }
    }
    const int fd = open_with_retries(path, flags);
    if (fd < 0)
        fatal_errno("can't open '%s'", path);
    return fd;
}

void read_rtc_time_or_die(struct tm& time, int fd) {
    time = {};
    rtc_time clock{};
    ioctl_or_die_named(fd, RTC_RD_TIME, &clock, "RTC_RD_TIME");
    time.tm_sec = clock.tm_sec;
    time.tm_min = clock.tm_min;
    time.tm_hour = clock.tm_hour;
    time.tm_mday = clock.tm_mday;
    time.tm_mon = clock.tm_mon;
    time.tm_year = clock.tm_year;
    time.tm_wday = clock.tm_wday;
    time.tm_yday = clock.tm_yday;
    // Makes a later mktime work out for itself whether daylight saving applies.
    time.tm_isdst = -1;
}
