// The reading and checking of the ip commands' words, their errors in
// fixed words, and the settings of the common options.
#pragma once

#include <cstdint>

// Set once by the common options, read by every ip command.
struct ip_common_settings {
    // 0, AF_INET, AF_INET6 or AF_PACKET.
    std::uint8_t preferred_family = 0;
    bool oneline = false;
    // Printed where a record of several lines would break.
    char line_separator = '\n';
};
extern constinit ip_common_settings ip_settings;

// Parses the common options from argv and returns the first word that is
// not one; unknown options show the usage.
char** parse_ip_common_options(char** argv);

// The next word, or dies with "command line is not complete".
char** next_argument_or_die(char** argv);
[[noreturn]] void invalid_argument_or_die(const char* argument, const char* keyword);
[[noreturn]] void duplicate_argument_or_die(const char* keyword, const char* argument);
[[noreturn]] void duplicate_or_garbage_or_die(const char* keyword, const char* argument);
// A whole number in base 0 below 2^32, else invalid_argument_or_die.
std::uint32_t parse_unsigned_or_die(const char* text, const char* keyword);
std::uint32_t parse_u32_or_die(const char* text, const char* keyword);
std::uint16_t parse_u16_or_die(const char* text, const char* keyword);
// An interface name of 1 to 15 characters, else invalid_argument_or_die:
// a longer one would be cut to another interface's name.
const char* interface_name_or_die(const char* name, const char* keyword);
// "on" (true) or "off" (false) exactly, else dies naming the keyword.
bool parse_on_off_or_die(const char* text, const char* keyword);
