// The names of syslog facilities and priorities, shared by the log daemon and
// logger.
#pragma once

#include <optional>
#include <span>
#include <string_view>

struct syslog_name {
    const char* name;
    int value;
};

// Facility values are the facility number shifted left by 3; "mark" stands
// for number 24. Searched in the order listed.
std::span<const syslog_name> syslog_facility_names();
// Priority levels 0..7, and "none" with the value 16.
std::span<const syslog_name> syslog_priority_names();

inline constexpr int SYSLOG_PRIORITY_NONE = 16;
inline constexpr int SYSLOG_FACILITY_MASK = 0x3f8;
inline constexpr int SYSLOG_LEVEL_MASK = 7;

// The value of an exact name, or none.
std::optional<int> syslog_value_of_name(std::span<const syslog_name> table, std::string_view name);
// The first name of a value, or null.
const char* syslog_name_of_value(std::span<const syslog_name> table, int value);
