// The monotonic clock, local-time formatting, the date texts of date and
// touch, and durations with unit suffixes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// CLOCK_MONOTONIC; failure is fatal "clock_gettime(MONOTONIC) failed".
void monotonic_time_or_die(struct timespec& now);
std::uint64_t monotonic_microseconds();
std::uint64_t monotonic_milliseconds();
std::uint64_t monotonic_seconds();
long clock_ticks_per_second();

// strftime "%H:%M:%S" / "%Y-%m-%d %H:%M:%S" of the local time of *when, or of
// now when when is null; returns the end of the text in buffer.
char* format_time_of_day(char* buffer, std::size_t size, const std::time_t* when);
char* format_date_time(char* buffer, std::size_t size, const std::time_t* when);

// Reads a date text of date and touch into tm: "@SECONDS", the forms with ":"
// and "-" ("hh:mm[:ss]", "MM.DD-hh:mm", "YYYY.MM.DD-hh:mm", "YYYY-MM-DD hh:mm",
// "YYYY-MM-DD [hh]", "Mon DD hh:mm:ss YYYY") or the digit run
// [[[[[YY]YY]MM]DD]hh]mm[.ss]. Fields the text does not give keep their
// values; a text that fits no form is fatal "invalid date '%s'".
void parse_date_text(const char* text, struct tm& tm);
// mktime of tm; a time that cannot be represented is fatal "invalid date '%s'".
std::time_t normalize_date_or_die(struct tm& tm, const char* text);
// mktime, with tm read as UTC when utc is set.
std::time_t broken_down_time_to_epoch(struct tm& tm, bool utc);

// A count with an optional s, m, h or d suffix, or with "." a decimal
// fraction; returns seconds. A bad number is fatal.
double parse_duration(char* text);
// Sleeps for the duration, going on after interrupting signals.
void sleep_for_duration(double seconds);
// Sleeps until at least that many seconds of real time have passed.
void sleep_at_least_seconds(unsigned seconds);

// Whether the adjtime file has a line beginning with "UTC"; false also when
// it cannot be read.
bool adjtime_file_says_utc(const char* path = "/etc/adjtime");
