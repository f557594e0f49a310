// logger: send a message to the system log.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/text/numbers.h"
#include "system/log/syslog_names.h"

// Sends its operands as one message, or standard input as one message per line, to the system log.
// The log is opened with the tag first, then the priority is worked out from names or numbers, and
// both kinds of input end in syslog with it.
KORVANE_COMMAND("logger", logger_entry, usr_bin, drop,
                "[-s] [-t TAG] [-p PRIO] [MESSAGE]\n"
                "\n"
                "Write MESSAGE (or standard input, line by line) to the system log\n"
                "\n"
                "\t-s\tAlso write it to standard error\n"
                "\t-t TAG\tTag the message with TAG (default: the user's name)\n"
                "\t-p PRIO\tPriority as FACILITY.LEVEL or LEVEL, by name or number\n"
                "\t\t(default user.notice)");

namespace {

constexpr const char* LOGGER_OPTIONS = "p:st:";

enum : unsigned {
    OPT_PRIORITY = option_bit(LOGGER_OPTIONS, 'p'),
    OPT_STDERR = option_bit(LOGGER_OPTIONS, 's'),
    OPT_TAG = option_bit(LOGGER_OPTIONS, 't'),
};

constexpr int USER_FACILITY = 8;
// 8 | 5 is 13, the user facility at level notice.
constexpr int DEFAULT_PRIORITY = USER_FACILITY | 5;
constexpr std::size_t LINE_SIZE = 1024;

// A leading digit selects the number, which is returned without a check against the table;
// anything else must be a name in it.
int value_of_part(std::span<const syslog_name> table, const char* kind, const std::string& part) {
    if (part[0] >= '0' && part[0] <= '9')
        return static_cast<int>(text_to_u32_or_die(part.c_str()));
    const auto value = syslog_value_of_name(table, part);
    if (!value)
        fatal_error("unknown %s name: %s", kind, part.c_str());
    return *value;
}

// Without a dot the whole text is the level and the facility stays user. user.err gives 8 | 3,
// which is 11. The masks keep either part from spilling into the other's bits.
int parse_priority(const char* text) {
    const char* dot = std::strchr(text, '.');
    int facility = USER_FACILITY;
    std::string level_text = text;
    if (dot) {
        facility = value_of_part(syslog_facility_names(), "facility", std::string(text, dot));
        level_text = dot + 1;
    }
    const int level = value_of_part(syslog_priority_names(), "priority", level_text);
    return (level & SYSLOG_LEVEL_MASK) | (facility & SYSLOG_FACILITY_MASK);
}

void send_standard_input(int priority) {
    char line[LINE_SIZE];
    // fgets takes at most 1023 characters at a time, so a longer line goes out as several
    // messages. Empty lines send nothing, and a last line without a newline is still sent.
    while (std::fgets(line, sizeof line, stdin)) {
        std::size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        if (length > 0)
            syslog(priority, "%s", line);
    }
}

} // namespace

int logger_entry(int, char** argv) {
    const char* priority_text = nullptr;
    const char* tag = nullptr;
    const unsigned options = parse_options(argv, LOGGER_OPTIONS, &priority_text, &tag);
    // openlog may keep the pointer it is given instead of a copy, so this string has to live until
    // closelog.
    const std::string default_tag = user_name_or_number_of_uid(geteuid());
    openlog(tag ? tag : default_tag.c_str(), (options & OPT_STDERR) ? LOG_PERROR : 0, 0);
    const int priority = priority_text ? parse_priority(priority_text) : DEFAULT_PRIORITY;
    if (argv[optind]) {
        std::string message;
        for (char** word = argv + optind; *word; ++word) {
            // Tests the message, not the word's position, so empty leading operands add no space.
            if (!message.empty())
                message += ' ';
            message += *word;
        }
        syslog(priority, "%s", message.c_str());
    } else {
        send_standard_input(priority);
    }
    closelog();
    return EXIT_SUCCESS;
}
