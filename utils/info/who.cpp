// who, w, users: the users logged in, from the login records.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <utmp.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

KORVANE_COMMAND("who", users_entry, usr_bin, drop,
                "[-aH]\n"
                "\n"
                "Show who is logged on\n"
                "\n"
                "\t-a\tShow all\n"
                "\t-H\tPrint column headers");

KORVANE_COMMAND("w", users_entry, usr_bin, drop,
                "\n"
                "\n"
                "Show who is logged on");

KORVANE_COMMAND("users", users_entry, usr_bin, drop,
                "\n"
                "\n"
                "Print the users currently logged on");

namespace {

constexpr const char* WHO_OPTIONS = "^aH\0?0";

enum : unsigned {
    OPT_ALL = option_bit(WHO_OPTIONS, 'a'),
    OPT_HEADER = option_bit(WHO_OPTIONS, 'H'),
};

constexpr int SECONDS_PER_DAY = 24 * 60 * 60;
constexpr int SECONDS_PER_HOUR = 60 * 60;
constexpr int SECONDS_PER_MINUTE = 60;
// ctime's text from the month on: "Mmm dd hh:mm:ss ".
constexpr std::size_t WEEKDAY_LENGTH = 4;
constexpr std::size_t IDLE_SIZE = 8;

constexpr int field_width(const char (&field)[sizeof(utmp::ut_user)]) {
    return static_cast<int>(sizeof field);
}

// How long the terminal of the line has not been used: "hh:mm" below a day,
// "old" beyond, "?" when the terminal cannot be examined.
const char* idle_time(const char* line, char (&buffer)[IDLE_SIZE]) {
    const std::string path = line[0] == '/' ? std::string(line) : std::string("/dev/") + line;
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return "?";
    const long idle = static_cast<long>(std::time(nullptr) - status.st_atime);
    if (idle >= SECONDS_PER_DAY)
        return "old";
    std::snprintf(buffer, sizeof buffer, "%02d:%02d", static_cast<int>(idle / SECONDS_PER_HOUR),
                  static_cast<int>(idle % SECONDS_PER_HOUR / SECONDS_PER_MINUTE));
    return buffer;
}

void print_login(const utmp& record) {
    char line[sizeof record.ut_line + 1] = {};
    std::memcpy(line, record.ut_line, sizeof record.ut_line);
    char idle_buffer[IDLE_SIZE];
    const std::time_t login = record.ut_tv.tv_sec;
    const char* when = std::ctime(&login);
    std::printf("%-15.*s %-15.*s %-7s %-16.16s %.*s\n", field_width(record.ut_user), record.ut_user,
                static_cast<int>(sizeof record.ut_line), record.ut_line,
                idle_time(line, idle_buffer), when ? when + WEEKDAY_LENGTH : "",
                static_cast<int>(sizeof record.ut_host), record.ut_host);
}

} // namespace

int users_entry(int, char** argv) {
    const bool is_who = std::strcmp(current_applet_name, "who") == 0;
    const bool is_w = std::strcmp(current_applet_name, "w") == 0;
    const bool is_users = std::strcmp(current_applet_name, "users") == 0;
    const unsigned options =
        is_who ? parse_options(argv, WHO_OPTIONS) : parse_options(argv, "^\0?0");

    if ((options & OPT_HEADER) || is_w)
        std::puts("USER\t\tTTY\t\tIDLE\tTIME\t\t HOST");
    const char* separator = "";
    setutent();
    while (const utmp* record = getutent()) {
        if (record->ut_user[0] == '\0' || (!(options & OPT_ALL) && record->ut_type != USER_PROCESS))
            continue;
        if (is_users) {
            std::printf("%s%.*s", separator, field_width(record->ut_user), record->ut_user);
            separator = " ";
        } else {
            print_login(*record);
        }
    }
    endutent();
    if (*separator)
        std::putchar('\n');
    return EXIT_SUCCESS;
}
