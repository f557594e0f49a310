// pidof: print the pids of the processes that run the named programs.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("pidof", pidof_entry, bin, drop,
                "[-s] [-o PID] [NAME]...\n"
                "\n"
                "List PIDs of all processes with names that match NAMEs\n"
                "\n"
                "\t-s\tShow only one PID\n"
                "\t-o PID\tOmit given pid\n"
                "\t\tUse %PPID to omit pid of pidof's parent");

namespace {

constexpr const char* PIDOF_OPTIONS = "so:*";

enum : unsigned {
    OPT_SINGLE = option_bit(PIDOF_OPTIONS, 's'),
};

// The omitted pids; "%PPID" stands for the caller's parent. A malformed one
// is fatal.
std::vector<std::uint64_t> read_omissions(const option_list& texts) {
    std::vector<std::uint64_t> omitted;
    for (const char* text : texts) {
        if (std::strcmp(text, "%PPID") == 0)
            omitted.push_back(static_cast<std::uint64_t>(getppid()));
        else
            omitted.push_back(text_to_u64_or_die(text));
    }
    return omitted;
}

bool is_omitted(const std::vector<std::uint64_t>& omitted, pid_t pid) {
    for (std::uint64_t other : omitted) {
        if (other == static_cast<std::uint64_t>(pid))
            return true;
    }
    return false;
}

} // namespace

int pidof_entry(int, char** argv) {
    option_list omission_texts;
    const unsigned options = parse_options(argv, PIDOF_OPTIONS, &omission_texts);
    const std::vector<std::uint64_t> omitted = read_omissions(omission_texts);
    bool printed = false;
    for (char** name = argv + optind; *name; ++name) {
        const std::vector<pid_t> pids = pids_of_program(*name);
        // The highest pid first.
        for (auto pid = pids.rbegin(); pid != pids.rend(); ++pid) {
            if (is_omitted(omitted, *pid))
                continue;
            std::printf(printed ? " %u" : "%u", static_cast<unsigned>(*pid));
            printed = true;
            if (options & OPT_SINGLE)
                break;
        }
    }
    if (printed)
        std::putchar('\n');
    return printed ? EXIT_SUCCESS : EXIT_FAILURE;
}
