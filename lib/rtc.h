// The real-time clock: opening and reading it, turning its broken-down time
// into seconds, and the "/etc/adjtime" convention of a clock kept in UTC.
#pragma once

#include <ctime>

// Opens path, or when it is NULL the first of "/dev/rtc", "/dev/rtc0" and
// "/dev/misc/rtc" that opens (the one tried is stored into path). An open
// that fails for a passing reason (busy, interrupted) is tried again, up to
// 50 times; failing to open the given or the last candidate is fatal.
int open_rtc_device_or_die(const char*& path, int flags);

// The clock's time, the daylight-saving field unknown (-1); fatal on failure.
void read_rtc_time_or_die(struct tm& time, int fd);

// mktime; with utc the time is taken as UTC, and TZ is left as it was.
std::time_t broken_down_time_to_epoch(struct tm& time, bool utc);

// Whether a line of "/etc/adjtime" begins with "UTC".
bool adjtime_file_says_utc();
