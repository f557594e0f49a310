// uptime: the time since boot, the users and the load.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <utmp.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/directory_walk.h"
#include "lib/io/io.h"
#include "lib/process/proc_stats.h"
#include "lib/terminal/terminal.h"
#include "lib/text/config_tokenizer.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("uptime", uptime_entry, usr_bin, drop,
                "[-s]\n"
                "\n"
                "Display the time since the last boot\n"
                "\n"
                "\t-s\tSince when");

int uptime_entry(int, char** argv) {
    const unsigned options = parse_options(argv, "s");
    struct sysinfo info;
    sysinfo(&info);
    const std::time_t now = std::time(nullptr);
    if (options) {
        const std::time_t boot = now - info.uptime;
        const std::tm* local = std::localtime(&boot);
        std::printf("%04u-%02u-%02u %02u:%02u:%02u\n", local->tm_year + 1900u, local->tm_mon + 1u,
                    static_cast<unsigned>(local->tm_mday), static_cast<unsigned>(local->tm_hour),
                    static_cast<unsigned>(local->tm_min), static_cast<unsigned>(local->tm_sec));
        return 0;
    }
    const std::tm* local = std::localtime(&now);
    std::printf(" %02u:%02u:%02u up ", static_cast<unsigned>(local->tm_hour),
                static_cast<unsigned>(local->tm_min), static_cast<unsigned>(local->tm_sec));
    const unsigned long seconds = static_cast<unsigned long>(info.uptime);
    const unsigned days = static_cast<unsigned>(seconds / 86400);
    if (days)
        std::printf("%u day%s, ", days, days == 1 ? "" : "s");
    const unsigned hours = static_cast<unsigned>(seconds / 3600 % 24);
    const unsigned minutes = static_cast<unsigned>(seconds / 60 % 60);
    if (hours)
        std::printf("%2u:%02u", hours, minutes);
    else
        std::printf("%u min", minutes);
    unsigned users = 0;
    setutent();
    while (const utmp* record = getutent()) {
        if (record->ut_type == USER_PROCESS && record->ut_user[0])
            ++users;
    }
    endutent();
    std::printf(",  %u users", users);
    auto load = [&](int i) {
        const unsigned long value = info.loads[i];
        return std::pair{static_cast<unsigned>(value >> 16),
                         static_cast<unsigned>(((value & 0xFFFF) * 100) >> 16)};
    };
    const auto [a, a_fraction] = load(0);
    const auto [b, b_fraction] = load(1);
    const auto [c, c_fraction] = load(2);
    std::printf(",  load average: %u.%02u, %u.%02u, %u.%02u\n", a, a_fraction, b, b_fraction, c,
                c_fraction);
    return 0;
}
