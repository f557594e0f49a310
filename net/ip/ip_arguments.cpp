// The words of the ip commands and the common options.

#include "net/ip/ip_arguments.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sys/socket.h>

#include "lib/base/messages.h"
#include "lib/text/strings.h"

// Reads the options common to the ip commands and checks single words for them.
// parse_ip_common_options runs before a command's own parsing and fills ip_settings, the shared
// state that commands read later. The checking functions take a word and the keyword it belongs
// to, and either return the accepted value or end the program with a message, so their callers
// need no error path.
constinit ip_common_settings ip_settings;

namespace {

// Tried in this order, so that a prefix decides.
constexpr const char COMMON_OPTIONS[] = "oneline\0family\0"
                                        "4\0"
                                        "6\0"
                                        "0\0";
// Positions in COMMON_OPTIONS. The digits there stand in literals of their own because \04 within
// one literal would be a single octal character, not a NUL and a 4.
enum { OPTION_ONELINE, OPTION_FAMILY, OPTION_INET, OPTION_INET6, OPTION_LINK };

constexpr const char FAMILY_NAMES[] = "inet\0inet6\0link\0";
// In the order of FAMILY_NAMES, whose index picks the entry.
constexpr std::uint8_t FAMILY_NUMBERS[] = {AF_INET, AF_INET6, AF_PACKET};

// Takes one option word (and its value); the position after them.
char** take_common_option(char** argv) {
    const char* name = *argv + 1;
    // A second dash is dropped, so -family and --family are the same option.
    if (*name == '-')
        ++name;
    switch (packed_list_index_by_prefix(COMMON_OPTIONS, name)) {
    case OPTION_ONELINE: ip_settings.oneline = true; break;
    case OPTION_FAMILY: {
        // Moves on to the value, so that the return below steps past both words.
        if (!*++argv)
            show_usage_and_exit();
        const int family = packed_list_index(FAMILY_NAMES, *argv);
        if (family < 0)
            invalid_argument_or_die(*argv, "family");
        ip_settings.preferred_family = FAMILY_NUMBERS[family];
        break;
    }
    case OPTION_INET: ip_settings.preferred_family = AF_INET; break;
    case OPTION_INET6: ip_settings.preferred_family = AF_INET6; break;
    case OPTION_LINK: ip_settings.preferred_family = AF_PACKET; break;
    default: show_usage_and_exit();
    }
    return argv + 1;
}

} // namespace

char** parse_ip_common_options(char** argv) {
    while (*argv && **argv == '-') {
        // A lone "--" is consumed and ends the options, so the word after it may begin with a
        // dash.
        if (std::strcmp(*argv, "--") == 0) {
            ++argv;
            break;
        }
        argv = take_common_option(argv);
    }
    // Derived after the loop, so it holds wherever -oneline stood.
    ip_settings.line_separator = ip_settings.oneline ? '\\' : '\n';
    return argv;
}

char** next_argument_or_die(char** argv) {
    // Relies on the null pointer that ends argv; argv[0] must itself be a word.
    if (!argv[1])
        fatal_error_text("command line is not complete, try \"help\"");
    return argv + 1;
}

void invalid_argument_or_die(const char* argument, const char* keyword) {
    fatal_error("invalid argument '%s' to '%s'", argument, keyword);
}

void duplicate_argument_or_die(const char* keyword, const char* argument) {
    fatal_error("duplicate \"%s\": \"%s\" is the second value", keyword, argument);
}

void duplicate_or_garbage_or_die(const char* keyword, const char* argument) {
    fatal_error("either \"%s\" is duplicate, or \"%s\" is garbage", keyword, argument);
}

std::uint32_t parse_unsigned_or_die(const char* text, const char* keyword) {
    // strtoull would take blanks and a sign; a number here starts with a digit.
    if (*text >= '0' && *text <= '9') {
        char* end = nullptr;
        // strtoull reports a value beyond 64 bits through errno, which it doesn't clear on
        // success. Base 0 reads 0x10 as 16 and 010 as 8.
        errno = 0;
        const unsigned long long value = std::strtoull(text, &end, 0);
        if (*end == 0 && errno == 0 && value <= UINT32_MAX)
            return static_cast<std::uint32_t>(value);
    }
    invalid_argument_or_die(text, keyword);
}

std::uint32_t parse_u32_or_die(const char* text, const char* keyword) {
    return parse_unsigned_or_die(text, keyword);
}

std::uint16_t parse_u16_or_die(const char* text, const char* keyword) {
    const std::uint32_t value = parse_unsigned_or_die(text, keyword);
    if (value > UINT16_MAX)
        invalid_argument_or_die(text, keyword);
    return static_cast<std::uint16_t>(value);
}

const char* interface_name_or_die(const char* name, const char* keyword) {
    const std::size_t length = std::strlen(name);
    // IFNAMSIZ counts the terminating NUL, so a name of that length is already too long.
    if (length < 1 || length >= IFNAMSIZ)
        invalid_argument_or_die(name, keyword);
    return name;
}

bool parse_on_off_or_die(const char* text, const char* keyword) {
    if (std::strcmp(text, "on") == 0)
        return true;
    if (std::strcmp(text, "off") == 0)
        return false;
    fatal_error("argument of \"%s\" must be \"on\" or \"off\"", keyword);
}
