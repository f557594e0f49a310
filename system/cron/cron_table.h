// The cron tables: their lines, as crond loads them from the spool directory
// and crontab installs them, and the matching of lines against the minutes
// of the wall clock.
//
// A table file holds "MAILTO=" and "SHELL=" lines that apply to the lines
// after them, '@' shortcut lines ("@daily COMMAND", "@reboot COMMAND") and
// ordinary lines of five time fields and a command. The time is passed in,
// so that matching and catching up can be tried at any moment.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "lib/text/config_tokenizer.h"

// The states of a line's pid besides a running job (or its mail).
inline constexpr pid_t CRON_IDLE = 0;
inline constexpr pid_t CRON_DUE = -1;
inline constexpr pid_t CRON_AT_REBOOT = -2;

inline constexpr std::size_t CRON_MINUTES = 60;
inline constexpr std::size_t CRON_HOURS = 24;
inline constexpr std::size_t CRON_DAYS_OF_MONTH = 32;
inline constexpr std::size_t CRON_MONTHS = 12;
inline constexpr std::size_t CRON_DAYS_OF_WEEK = 7;

struct cron_line {
    std::string command;
    pid_t pid = CRON_IDLE;
    // The size of the mail file holding only its header; 0: no mail pending.
    std::int64_t empty_mail_size = 0;
    std::optional<std::string> mail_to;
    std::optional<std::string> shell;
    // A byte is 1 when the job may run at that value.
    std::array<std::uint8_t, CRON_MINUTES> minutes{};
    std::array<std::uint8_t, CRON_HOURS> hours{};
    std::array<std::uint8_t, CRON_DAYS_OF_MONTH> days_of_month{};
    std::array<std::uint8_t, CRON_MONTHS> months{};
    std::array<std::uint8_t, CRON_DAYS_OF_WEEK> days_of_week{};
};

struct cron_file {
    std::string user;
    std::list<cron_line> lines;
    bool wants = false;
    bool has_running = false;
    bool deleted = false;
};

// What the reading of a table reports: (level, text). Levels follow the
// daemon's log levels: 8 for what is always worth saying, 4 and 5 for
// debugging.
using cron_reporter = std::function<void(int level, const std::string& text)>;

// Sets the values of one time field in values, which has room for every
// value of the field; smallest is its least valid value and offset is added
// to numbers (-1 for months). Names (three letters, any case) come from
// names when given. False for a text that is not a valid field: a value
// outside the field, a step of 0, a range that never ends, or any other
// character.
bool parse_cron_field(std::uint8_t* values, std::size_t size, unsigned smallest, int offset,
                      const char* const* names, const char* text);

// The lines of the table of user read from tokenizer; at most line_budget
// lines are read. A line with a field in error is reported and left out.
std::list<cron_line> read_cron_table(config_tokenizer& tokenizer, const std::string& user,
                                     unsigned line_budget, const cron_reporter& report);

// Whether the line runs at the broken-down local time.
bool cron_line_matches(const cron_line& line, const std::tm& when);

enum class cron_catch_up { done, disparity };

// Marks every idle line of every table not deleted that matches a whole
// minute t with t1 < t <= t2 as due (and its table as wanting a start); a
// line still running is reported as "already running". A gap of more than
// an hour either way schedules nothing and is reported.
cron_catch_up mark_due_lines(std::list<cron_file>& tables, std::time_t t1, std::time_t t2,
                             const cron_reporter& report);
