// What of the clock routines can be shown without a real-time clock: the
// choice of device, the failures, the time conversion and /etc/adjtime.

#include "lib/time/rtc.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "lib/terminal/terminal.h"
#include "lib/time/date_time.h"
#include "tests/lib/forked_child.h"

namespace {

using rtc_test = scratch_tree;

TEST_F(rtc_test, the_first_candidate_that_opens_is_chosen) {
    run_isolated([] {
        mount_tmpfs("/dev");
        write_file("/dev/rtc0", "");
        const char* path = nullptr;
        const int fd = open_rtc_device_or_die(path, O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_STREQ(path, "/dev/rtc0");
        // a plain file is no clock: reading it is fatal
        EXPECT_EXIT(
            {
                struct tm time;
                read_rtc_time_or_die(time, fd);
            },
            ::testing::ExitedWithCode(1), "korvane: RTC_RD_TIME: Inappropriate ioctl for device");
    });
}

TEST_F(rtc_test, failing_to_open_the_last_or_given_path_is_fatal) {
    run_isolated([] {
        mount_tmpfs("/dev");
        EXPECT_EXIT(
            {
                const char* path = nullptr;
                open_rtc_device_or_die(path, O_RDONLY);
            },
            ::testing::ExitedWithCode(1),
            "korvane: can't open '/dev/misc/rtc': No such file or directory");
        EXPECT_EXIT(
            {
                const char* path = "/dev/mine";
                open_rtc_device_or_die(path, O_RDONLY);
            },
            ::testing::ExitedWithCode(1), "can't open '/dev/mine'");
    });
}

TEST_F(rtc_test, utc_conversion_leaves_tz_as_it_was) {
    struct tm epoch_day = {};
    epoch_day.tm_year = 70;
    epoch_day.tm_mday = 2;
    epoch_day.tm_isdst = -1;
    for (const char* zone : {"EST5", static_cast<const char*>(nullptr)}) {
        if (zone)
            setenv("TZ", zone, 1);
        else
            unsetenv("TZ");
        struct tm copy = epoch_day;
        EXPECT_EQ(broken_down_time_to_epoch(copy, true), 86400);
        const char* after = std::getenv("TZ");
        if (zone)
            EXPECT_STREQ(after, zone);
        else
            EXPECT_EQ(after, nullptr);
    }
    setenv("TZ", "EST5", 1);
    struct tm local = epoch_day;
    EXPECT_EQ(broken_down_time_to_epoch(local, false), 86400 + 5 * 3600);
    unsetenv("TZ");
    tzset();
}

TEST_F(rtc_test, adjtime_names_utc_on_any_line) {
    run_isolated([] {
        mount_tmpfs("/etc");
        EXPECT_FALSE(adjtime_file_says_utc());
        write_file("/etc/adjtime", "0.0 0 0.0\n0\nLOCAL\n");
        EXPECT_FALSE(adjtime_file_says_utc());
        write_file("/etc/adjtime", "0.0 0 0.0\n0\nUTC\n");
        EXPECT_TRUE(adjtime_file_says_utc());
    });
}

TEST_F(rtc_test, nonblocking_open_gives_back_the_callers_flags) {
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    // a FIFO without a writer would block a plain open for reading
    const int fd = open_nonblocking_with_retries("fifo", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
    const int kept = open_nonblocking_with_retries("fifo", O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(fcntl(kept, F_GETFL) & O_NONBLOCK);
    close(kept);
    EXPECT_EQ(open_nonblocking_with_retries("missing", O_RDONLY), -1);
}

} // namespace
