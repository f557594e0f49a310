// The cron tables: time fields, table lines, and matching against a clock
// that the tests set.

#include "system/cron/cron_table.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks the cron code in three stages, each fed by the one before: single time fields, whole
// tables, then tables held against a clock. parse_field turns one field into a set of indexes,
// read_table runs a text through the tokenizer and collects lines and reports, and tables_of wraps
// such lines in a table for mark_due_lines. The outcome of that call is read from each line's pid,
// which holds either a process id or a marker such as CRON_DUE or CRON_IDLE. No job is started,
// and the time is passed in as an argument.
const char* const MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",  "jul",
                              "aug", "sep", "oct", "nov", "dec", nullptr};
// A name's position is its value, with Sunday at 0 as in tm_wday. The nullptr has to stay last,
// because the list is handed over without a length.
const char* const DAYS[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

// The order matters: parse_field uses these values as indexes into its three arrays.
enum field_kind { MINUTE, HOUR, DAY_OF_MONTH, MONTH, DAY_OF_WEEK };

struct field_case {
    field_kind kind;
    // Also printed when a check fails, to tell which row of the table it was.
    const char* text;
    // The values set; none for a text that is refused.
    std::optional<std::set<int>> values;
};

// Both ends are included, so range(0, 23) holds 24 values.
std::set<int> range(int first, int last) {
    std::set<int> values;
    for (int n = first; n <= last; ++n)
        values.insert(n);
    return values;
}

// Gives the indexes that the parser set, or nullopt when it refused the text, so a refusal cannot
// be confused with an empty set.
std::optional<std::set<int>> parse_field(field_kind kind, const char* text) {
    // Sized for minutes, the largest field; the others use only the front part.
    std::uint8_t values[60] = {};
    // Days of the month take 32 entries so that day 31 sits at index 31 without a shift; entry 0
    // belongs to no date.
    static constexpr std::size_t sizes[] = {60, 24, 32, 12, 7};
    static constexpr unsigned smallest[] = {0, 0, 1, 0, 0};
    // Months are written 1 to 12 but stored 0 to 11 as in tm_mon: "6" becomes index 5, the same as
    // "jun".
    static constexpr int offsets[] = {0, 0, 0, -1, 0};
    const char* const* names = kind == MONTH ? MONTHS : kind == DAY_OF_WEEK ? DAYS : nullptr;
    if (!parse_cron_field(values, sizes[kind], smallest[kind], offsets[kind], names, text))
        return std::nullopt;
    std::set<int> set;
    for (std::size_t n = 0; n < sizes[kind]; ++n) {
        if (values[n])
            set.insert(static_cast<int>(n));
    }
    return set;
}

TEST(cron_field, values_ranges_steps_and_names) {
    // A range whose start is above its end runs past the top of the field: "50-10" means 50 to 59
    // and then 0 to 10.
    const std::set<int> wrapped = [] {
        std::set<int> values = range(50, 59);
        values.merge(range(0, 10));
        return values;
    }();
    const field_case cases[] = {
        {MINUTE, "*/15", std::set<int>{0, 15, 30, 45}},
        {MINUTE, "50-10", wrapped},
        {MINUTE, "5", std::set<int>{5}},
        // A step after a single value still gives that value alone.
        {MINUTE, "5/3", std::set<int>{5}},
        {MINUTE, "1,3-5,59", std::set<int>{1, 3, 4, 5, 59}},
        {MINUTE, "10-20/5", std::set<int>{10, 15, 20}},
        {HOUR, "*", range(0, 23)},
        {HOUR, "23", std::set<int>{23}},
        // Every second entry from 0: the even days.
        {DAY_OF_MONTH, "*/2",
         std::set<int>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}},
        {DAY_OF_MONTH, "31", std::set<int>{31}},
        {MONTH, "jun", std::set<int>{5}},
        {MONTH, "6", std::set<int>{5}},
        {MONTH, "JAN-Mar", std::set<int>{0, 1, 2}},
        {MONTH, "dec-feb", std::set<int>{11, 0, 1}},
        {MONTH, "1-12", range(0, 11)},
        {DAY_OF_WEEK, "sun", std::set<int>{0}},
        {DAY_OF_WEEK, "mon-fri/2", std::set<int>{1, 3, 5}},
        {DAY_OF_WEEK, "0-6", range(0, 6)},
    };
    for (const field_case& c : cases)
        EXPECT_EQ(parse_field(c.kind, c.text), c.values) << c.text;
}

TEST(cron_field, values_outside_the_field_and_other_faults_are_refused) {
    const field_case cases[] = {
        {MINUTE, "60", {}},         {MINUTE, "1-60", {}},     {MINUTE, "99999", {}},
        {MINUTE, "0/0", {}},        {MINUTE, "*/0", {}},      {MINUTE, "a", {}},
        {MINUTE, "1,,2", {}},       {MINUTE, "1-", {}},       {MINUTE, "-1", {}},
        {MINUTE, "*-5", {}},        {MINUTE, "", {}},         {MINUTE, "1,", {}},
        {MINUTE, "5/", {}},         {HOUR, "24", {}},         {DAY_OF_MONTH, "0", {}},
        {DAY_OF_MONTH, "32", {}},   {MONTH, "0", {}},         {MONTH, "13", {}},
        {MONTH, "janu", {}},        {MONTH, "ja", {}},        {DAY_OF_WEEK, "7", {}},
        {DAY_OF_WEEK, "sun-7", {}}, {DAY_OF_WEEK, "xyz", {}}, {HOUR, "jan", {}},
    };
    for (const field_case& c : cases)
        EXPECT_EQ(parse_field(c.kind, c.text), std::nullopt) << c.text;
}

// ---- tables ------------------------------------------------------------

struct table_reading {
    std::list<cron_line> lines;
    std::vector<std::string> reports;
};

// The text is taken by value because fmemopen wants a writable buffer, and this copy outlives the
// tokenizer that reads from it.
table_reading read_table(std::string text, const std::string& user = "alice",
                         unsigned budget = 255) {
    config_tokenizer tokenizer;
    tokenizer.input = unique_stream(fmemopen(text.data(), text.size(), "r"));
    table_reading reading;
    reading.lines =
        read_cron_table(tokenizer, user, budget, [&reading](int level, const std::string& report) {
            // Keeps only the reports of level 8; a report of another level is dropped here and
            // would not make a test fail.
            if (level == 8)
                reading.reports.push_back(report);
        });
    return reading;
}

TEST(cron_table, settings_shortcuts_and_ordinary_lines) {
    const table_reading reading = read_table("# a comment\n"
                                             "1 2 3 4 5 first\n"
                                             "MAILTO=alice@example.org\n"
                                             "SHELL=/bin/ash\n"
                                             "@daily  the daily job  # and a comment\n"
                                             "@reboot at boot\n"
                                             "MAILTO=\n"
                                             "SHELL=\n"
                                             "*/10 * * * * ten # cut here\n"
                                             "@nosuch ignored\n"
                                             "@hourly\n"
                                             "1 2 3 4 5\n");
    // Twelve lines of text give four entries. The comment and the settings make none, and neither
    // do the unknown shortcut and the two lines without a command; those three also leave no level
    // 8 report.
    ASSERT_EQ(reading.lines.size(), 4u);
    auto line = reading.lines.begin();
    EXPECT_EQ(line->command, "first");
    // A setting holds only for the lines below it, so this first line has neither.
    EXPECT_FALSE(line->mail_to);
    EXPECT_FALSE(line->shell);
    // The month was written as 4 and is found at index 3, while minutes and hours keep their
    // numbers.
    EXPECT_TRUE(line->minutes[1] && line->hours[2] && line->months[3]);
    ++line;
    EXPECT_EQ(line->command, "the daily job");
    EXPECT_EQ(line->mail_to, "alice@example.org");
    EXPECT_EQ(line->shell, "/bin/ash");
    EXPECT_TRUE(line->minutes[0] && !line->minutes[1] && line->hours[0] && !line->hours[1]);
    // Samples one day of each kind, since @daily must leave both day fields open.
    EXPECT_TRUE(line->days_of_month[17] && line->days_of_week[3]);
    ++line;
    EXPECT_EQ(line->command, "at boot");
    // A reboot line is recognised by this marker, which reading the table already puts in pid.
    EXPECT_EQ(line->pid, CRON_AT_REBOOT);
    ++line;
    EXPECT_EQ(line->command, "ten");
    // An empty MAILTO= or SHELL= takes the earlier setting back rather than storing an empty text.
    EXPECT_FALSE(line->mail_to);
    EXPECT_FALSE(line->shell);
    EXPECT_TRUE(reading.reports.empty());
}

TEST(cron_table, a_line_with_a_bad_field_is_left_out) {
    const table_reading reading = read_table("61 * * * * every minute?\n"
                                             "0 0 * * 7 sunday?\n"
                                             "*/0 * * * * no step\n"
                                             "0 0 1 1 * kept\n");
    ASSERT_EQ(reading.lines.size(), 1u);
    EXPECT_EQ(reading.lines.front().command, "kept");
    // The report quotes the refused field and not the whole line: for "0 0 * * 7" it is just 7.
    EXPECT_EQ(reading.reports, (std::vector<std::string>{"user alice: parse error at 61",
                                                         "user alice: parse error at 7",
                                                         "user alice: parse error at */0"}));
}

TEST(cron_table, the_line_budget_keeps_the_lines_before_it) {
    std::string text;
    for (int n = 0; n < 300; ++n)
        text += "* * * * * job" + std::to_string(n) + "\n";
    const table_reading reading = read_table(text, "bob", 255);
    // The budget counts entries from the top, so job0 to job254 stay; the 45 lines beyond it cause
    // a single report.
    EXPECT_EQ(reading.lines.size(), 255u);
    EXPECT_EQ(reading.lines.back().command, "job254");
    EXPECT_EQ(reading.reports, std::vector<std::string>{"user bob: too many lines"});
    EXPECT_TRUE(read_table(text, "root", 65534).reports.empty());
}

// Sets only the two day fields. The rest stay zero, which is midnight in January and so fits the
// "0 0" lines, and the pair need not be a real date.
std::tm day(int day_of_month, int day_of_week) {
    std::tm when{};
    when.tm_mday = day_of_month;
    when.tm_wday = day_of_week;
    return when;
}

// When both day fields are restricted, either one is enough: "13 * 5" accepts the 13th on a
// Tuesday and the 14th on a Friday, but not the 14th on a Tuesday. When one is "*", it must not
// count as a match, or the other would decide nothing.
TEST(cron_table, one_restricted_day_field_alone_decides) {
    const table_reading reading = read_table("0 0 13 * 5 both\n0 0 * * 5 fridays\n"
                                             "0 0 13 * * thirteenths\n");
    auto line = reading.lines.begin();
    const cron_line& both = *line++;
    const cron_line& fridays = *line++;
    const cron_line& thirteenths = *line;
    EXPECT_TRUE(cron_line_matches(both, day(13, 2)));
    EXPECT_TRUE(cron_line_matches(both, day(14, 5)));
    EXPECT_FALSE(cron_line_matches(both, day(14, 2)));
    EXPECT_FALSE(cron_line_matches(fridays, day(13, 2)));
    EXPECT_TRUE(cron_line_matches(fridays, day(14, 5)));
    EXPECT_TRUE(cron_line_matches(thirteenths, day(13, 2)));
    EXPECT_FALSE(cron_line_matches(thirteenths, day(14, 5)));
}

// ---- the clock ---------------------------------------------------------

// 2026-01-02 00:00:00 UTC, a Friday.
constexpr std::time_t FRIDAY = 1767312000;

struct clock_fixture : ::testing::Test {
    void SetUp() override {
        // The tables speak of local time, so the zone is fixed to make FRIDAY midnight on every
        // machine; tzset makes the C library take up the change.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    std::list<cron_file> tables_of(const std::string& text) {
        cron_file table;
        table.user = "root";
        table.lines = read_table(text, "root").lines;
        std::list<cron_file> tables;
        tables.push_back(std::move(table));
        return tables;
    }
    std::vector<std::string> reports;
    // Appends to the fixture's own list, so reports from several calls within a test add up in
    // order.
    cron_reporter report = [this](int level, const std::string& text) {
        if (level == 8)
            reports.push_back(text);
    };
};

TEST_F(clock_fixture, every_minute_after_the_last_wake_up_up_to_now_is_tried) {
    auto tables = tables_of("5 0 * * * five past\n0 0 * * * midnight\n15 0 * * * quarter\n");
    // The minutes 00:01 to 00:10 are caught up; 00:00 was the last wake-up.
    EXPECT_EQ(mark_due_lines(tables, FRIDAY, FRIDAY + 600, report), cron_catch_up::done);
    std::vector<pid_t> pids;
    for (const cron_line& line : tables.front().lines)
        pids.push_back(line.pid);
    // Only 00:05 lies after 00:00 and not after 00:10; 00:15 is still to come.
    EXPECT_EQ(pids, (std::vector<pid_t>{CRON_DUE, CRON_IDLE, CRON_IDLE}));
    EXPECT_TRUE(tables.front().wants);
    // A wake-up inside a minute counts that minute once.
    auto later = tables_of("1 0 * * * one past\n");
    // Second 30 belongs to minute 00:00 and second 60 to 00:01, so 00:01 is new though only half a
    // minute has passed.
    mark_due_lines(later, FRIDAY + 30, FRIDAY + 60, report);
    EXPECT_EQ(later.front().lines.front().pid, CRON_DUE);
    auto again = tables_of("1 0 * * * one past\n");
    // Both times lie in 00:01, which the previous wake-up has already dealt with.
    mark_due_lines(again, FRIDAY + 60, FRIDAY + 70, report);
    EXPECT_EQ(again.front().lines.front().pid, CRON_IDLE);
    EXPECT_TRUE(reports.empty());
}

TEST_F(clock_fixture, day_fields_against_real_dates) {
    // Friday the 2nd and Tuesday the 13th of January 2026.
    auto tables = tables_of("0 0 13 * fri both\n0 0 * * 5 fridays\n0 0 13 jan * thirteenth\n");
    // One second earlier is still Thursday 23:59, so midnight is the only minute tried.
    mark_due_lines(tables, FRIDAY - 1, FRIDAY, report);
    auto line = tables.front().lines.begin();
    EXPECT_EQ(line++->pid, CRON_DUE);
    EXPECT_EQ(line++->pid, CRON_DUE);
    EXPECT_EQ(line->pid, CRON_IDLE);
    const std::time_t tuesday = FRIDAY + 11 * 86400;
    auto thirteenth = tables_of("0 0 13 * fri both\n0 0 * * 5 fridays\n0 0 13 jan * thirteenth\n");
    mark_due_lines(thirteenth, tuesday - 1, tuesday, report);
    line = thirteenth.front().lines.begin();
    EXPECT_EQ(line++->pid, CRON_DUE);
    EXPECT_EQ(line++->pid, CRON_IDLE);
    EXPECT_EQ(line->pid, CRON_DUE);
}

TEST_F(clock_fixture, a_jump_of_more_than_an_hour_runs_nothing) {
    auto tables = tables_of("* * * * * always\n");
    // The limit is counted in seconds, while the report gives whole minutes cut towards zero: 3601
    // seconds reads as 60, and -3700 as -61.
    EXPECT_EQ(mark_due_lines(tables, FRIDAY, FRIDAY + 3601, report), cron_catch_up::disparity);
    EXPECT_EQ(mark_due_lines(tables, FRIDAY, FRIDAY - 3700, report), cron_catch_up::disparity);
    EXPECT_EQ(tables.front().lines.front().pid, CRON_IDLE);
    EXPECT_EQ(reports, (std::vector<std::string>{"time disparity of 60 minutes detected",
                                                 "time disparity of -61 minutes detected"}));
    // An hour exactly is caught up; a clock set back by less runs nothing.
    EXPECT_EQ(mark_due_lines(tables, FRIDAY, FRIDAY - 1800, report), cron_catch_up::done);
    EXPECT_EQ(tables.front().lines.front().pid, CRON_IDLE);
    // The same table can be used again because the calls before it left the line idle.
    EXPECT_EQ(mark_due_lines(tables, FRIDAY, FRIDAY + 3600, report), cron_catch_up::done);
    EXPECT_EQ(tables.front().lines.front().pid, CRON_DUE);
}

TEST_F(clock_fixture, running_deleted_and_reboot_lines_are_not_started) {
    auto tables = tables_of("* * * * * busy\n@reboot boot\n");
    // Any positive number will do for a job that is still running; it is only compared, never
    // signalled.
    tables.front().lines.front().pid = 4321;
    cron_file deleted;
    deleted.user = "gone";
    deleted.deleted = true;
    deleted.lines = read_table("* * * * * dropped\n").lines;
    tables.push_back(std::move(deleted));
    mark_due_lines(tables, FRIDAY, FRIDAY + 60, report);
    // The line was due at 00:01, but its pid must survive, or the running job would be lost track
    // of.
    EXPECT_EQ(tables.front().lines.front().pid, 4321);
    EXPECT_EQ(tables.front().lines.back().pid, CRON_AT_REBOOT);
    // This line was due as well; the deleted flag of its table alone holds it back, and without a
    // report.
    EXPECT_EQ(tables.back().lines.front().pid, CRON_IDLE);
    EXPECT_EQ(reports, std::vector<std::string>{"user root: process already running: busy"});
}

} // namespace
