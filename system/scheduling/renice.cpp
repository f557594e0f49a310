// renice: change the nice value of processes, groups or users.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("renice", renice_entry, usr_bin, drop,
                "[-n] PRIORITY [[-p|g|u] ID...]...\n"
                "\n"
                "Change scheduling priority of a running process\n"
                "\n"
                "\t-n\tAdd PRIORITY to current nice value\n"
                "\t\tWithout -n, nice value is set to PRIORITY\n"
                "\t-p\tProcess ids (default)\n"
                "\t-g\tProcess group ids\n"
                "\t-u\tProcess user names");

namespace {

constexpr int LOWEST = -(1 << 30), HIGHEST = (1 << 30) - 1;

// The id a target names: a user's by name with -u, else a number; none,
// after reporting it, when there is no such user or it is not a number.
std::optional<id_t> target_id(int which, const char* target) {
    if (which == PRIO_USER) {
        const passwd_record* account = find_passwd_by_name(target);
        if (!account) {
            report_error("unknown user %s", target);
            return std::nullopt;
        }
        return account->pw_uid;
    }
    char* end = nullptr;
    errno = 0;
    const id_t id = text_to_u32_checked(target, &end, 10);
    if (errno != 0 || !*target) {
        report_error("invalid number '%s'", target);
        return std::nullopt;
    }
    return id;
}

// Sets the nice value of one target, or adds to it; false after reporting
// a failure.
bool renice_one(int which, id_t id, int adjustment, bool relative) {
    const auto kind = static_cast<__priority_which_t>(which);
    int value = adjustment;
    if (relative) {
        errno = 0;
        const int current = getpriority(kind, id);
        if (errno != 0) {
            report_errno("%cetpriority", 'g');
            return false;
        }
        value = current + adjustment;
    }
    if (setpriority(kind, id, value) != 0) {
        report_errno("%cetpriority", 's');
        return false;
    }
    return true;
}

} // namespace

int renice_entry(int, char** argv) {
    char** word = argv + 1;
    if (!*word)
        show_usage_and_exit();
    bool relative = false;
    const char* amount = *word;
    if (std::strncmp(*word, "-n", 2) == 0) {
        relative = true;
        amount = (*word)[2] ? *word + 2 : *++word;
        if (!amount)
            show_usage_and_exit();
    }
    const int adjustment = text_to_i32_or_die(amount, LOWEST, HIGHEST);
    int which = PRIO_PROCESS;
    int status = 0;
    for (++word; *word; ++word) {
        const char* target = *word;
        // -p, -g and -u choose what the targets after them are.
        if (target[0] == '-' && (target[1] == 'p' || target[1] == 'g' || target[1] == 'u')) {
            which = target[1] == 'p' ? PRIO_PROCESS : target[1] == 'g' ? PRIO_PGRP : PRIO_USER;
            if (!target[2])
                continue;
            target += 2;
        }
        const std::optional<id_t> id = target_id(which, target);
        if (!id || !renice_one(which, *id, adjustment, relative))
            status = 1;
    }
    return status;
}
