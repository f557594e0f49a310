#include "lib/time/date_time.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/time.h>

namespace {

// The tests read and build times in UTC.
class DateTime : public testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    // 2020-03-04 05:06:07, the caller's record of every case.
    static struct tm base() {
        struct tm tm {};
        tm.tm_year = 120;
        tm.tm_mon = 2;
        tm.tm_mday = 4;
        tm.tm_hour = 5;
        tm.tm_min = 6;
        tm.tm_sec = 7;
        return tm;
    }
    static std::string parsed(const char* text) {
        struct tm tm = base();
        parse_date_text(text, tm);
        char out[64];
        std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return out;
    }
};

} // namespace

TEST_F(DateTime, ParsesEveryFormKeepingWhatTheTextDoesNotGive) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"12:34", "2020-03-04 12:34:07"},
        {"12:34:56", "2020-03-04 12:34:56"},
        {"1.2-12:34", "2020-01-02 12:34:07"},
        {"2019.1.2-12:34:56", "2019-01-02 12:34:56"},
        {"2019-01-02 12:34", "2019-01-02 12:34:07"},
        {"2020-01-02", "2020-01-02 05:06:07"},
        {"2020-01-02 13", "2020-01-02 13:06:07"},
        {"Jan 02 12:34:56 2019", "2019-01-02 12:34:56"},
        {"45", "2020-03-04 05:45:00"},
        {"01021234", "2020-01-02 12:34:00"},
        {"1234.60", "2020-03-04 12:34:60"},
        {"9901021234", "1999-01-02 12:34:00"},
        {"3001021234", "2030-01-02 12:34:00"},
        {"201901021234", "2019-01-02 12:34:00"},
        {"@0", "1970-01-01 00:00:00"},
        {"@-86400", "1969-12-31 00:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST_F(DateTime, RefusesMalformedDates) {
    for (const char* text : {"12:34x", "12:34:5x", "1234.61", "1234.", "12345", "2460", "1299",
                             "2020-01-02x", "@", "@12x", "nonsense"}) {
        EXPECT_EXIT(parsed(text), testing::ExitedWithCode(1),
                    "invalid date '" + std::string(text) + "'")
            << text;
    }
}

TEST_F(DateTime, TheSecondBeforeTheEpochIsAValidTime) {
    struct tm tm = base();
    parse_date_text("@-1", tm);
    EXPECT_EQ(normalize_date_or_die(tm, "@-1"), -1);
    tm = base();
    tm.tm_year = INT_MAX;
    tm.tm_mon = 12;
    EXPECT_EXIT(normalize_date_or_die(tm, "far"), testing::ExitedWithCode(1), "invalid date 'far'");
}

TEST_F(DateTime, BrokenDownTimeAsUtcRestoresTheZone) {
    setenv("TZ", "EST5", 1);
    tzset();
    struct tm tm {};
    tm.tm_year = 70;
    tm.tm_mday = 2;
    EXPECT_EQ(broken_down_time_to_epoch(tm, true), 86400);
    EXPECT_STREQ(std::getenv("TZ"), "EST5");
    tm = {};
    tm.tm_year = 70;
    tm.tm_mday = 2;
    EXPECT_EQ(broken_down_time_to_epoch(tm, false), 86400 + 5 * 3600);
}

TEST(Duration, SuffixesAndFractions) {
    const struct {
        const char* text;
        double seconds;
    } cases[] = {{"1.5m", 90}, {"2h", 7200}, {"3", 3}, {"0.25", 0.25}, {"1d", 86400}, {"2s", 2}};
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_DOUBLE_EQ(parse_duration(text.data()), c.seconds) << c.text;
        EXPECT_EQ(text, c.text);
    }
    std::string bad = "1x";
    EXPECT_EXIT(parse_duration(bad.data()), testing::ExitedWithCode(1), "invalid number '1x'");
}

namespace {
void ignore_alarm(int) {}
} // namespace

TEST(Duration, SleepGoesOnAfterAHandledSignal) {
    struct sigaction action {};
    action.sa_handler = ignore_alarm;
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer{};
    timer.it_value.tv_usec = 50000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    const std::uint64_t start = monotonic_microseconds();
    sleep_for_duration(0.2);
    EXPECT_GE(monotonic_microseconds() - start, 200000u);
    signal(SIGALRM, SIG_DFL);
}

TEST(AdjtimeFile, UtcLineOrNot) {
    char path[] = "/tmp/adjtime-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "0.0 0 0\n0\nUTC\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    EXPECT_TRUE(adjtime_file_says_utc(path));
    FILE* file = fopen(path, "w");
    fputs("0.0 0 0\n0\nLOCAL\n", file);
    fclose(file);
    EXPECT_FALSE(adjtime_file_says_utc(path));
    unlink(path);
    EXPECT_FALSE(adjtime_file_says_utc(path));
}
