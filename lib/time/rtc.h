// The real-time clock: opening and reading it. Turning its broken-down time
// into seconds and the "/etc/adjtime" convention are in lib/date_time.h.
#pragma once

#include <ctime>

// Opens path, or when it is NULL the first of "/dev/rtc", "/dev/rtc0" and
// "/dev/misc/rtc" that opens (the one tried is stored into path). An open
// that fails for a passing reason (busy, interrupted) is tried again, up to
// 50 times; failing to open the given or the last candidate is fatal.
int open_rtc_device_or_die(const char*& path, int flags);

// The clock's time, the daylight-saving field unknown (-1); fatal on failure.
void read_rtc_time_or_die(struct tm& time, int fd);
