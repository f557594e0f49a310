// The names of syslog facilities and priorities.

#include "system/log/syslog_names.h"

#include <cstring>

namespace {

constexpr syslog_name FACILITY_NAMES[] = {
    {"auth", 32},     {"authpriv", 80}, {"cron", 72},    {"daemon", 24},  {"ftp", 88},
    {"kern", 0},      {"lpr", 48},      {"mail", 16},    {"mark", 192},   {"news", 56},
    {"security", 32}, {"syslog", 40},   {"user", 8},     {"uucp", 64},    {"local0", 128},
    {"local1", 136},  {"local2", 144},  {"local3", 152}, {"local4", 160}, {"local5", 168},
    {"local6", 176},  {"local7", 184},
};

constexpr syslog_name PRIORITY_NAMES[] = {
    {"alert", 1},  {"crit", 2},  {"debug", 7}, {"emerg", 0},
    {"err", 3},    {"error", 3}, {"info", 6},  {"none", SYSLOG_PRIORITY_NONE},
    {"notice", 5}, {"panic", 0}, {"warn", 4},  {"warning", 4},
};

} // namespace

std::span<const syslog_name> syslog_facility_names() {
    return FACILITY_NAMES;
}

std::span<const syslog_name> syslog_priority_names() {
    return PRIORITY_NAMES;
}

std::optional<int> syslog_value_of_name(std::span<const syslog_name> table, std::string_view name) {
    for (const syslog_name& entry : table) {
        if (name == entry.name)
            return entry.value;
    }
    return std::nullopt;
}

const char* syslog_name_of_value(std::span<const syslog_name> table, int value) {
    for (const syslog_name& entry : table) {
        if (entry.value == value)
            return entry.name;
    }
    return nullptr;
}
