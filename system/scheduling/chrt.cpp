// chrt: show or set a process's scheduling policy and priority.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

KORVANE_COMMAND("chrt", chrt_entry, usr_bin, drop,
                "-m | -p [PRIO] PID | [-rfobi] PRIO PROG ARGS\n"
                "\n"
                "Change scheduling priority and class for a process\n"
                "\n"
                "\t-m\tShow min/max priorities\n"
                "\t-p\tOperate on PID\n"
                "\t-r\tSet SCHED_RR class\n"
                "\t-f\tSet SCHED_FIFO class\n"
                "\t-o\tSet SCHED_OTHER class\n"
                "\t-b\tSet SCHED_BATCH class\n"
                "\t-i\tSet SCHED_IDLE class");

namespace {

constexpr std::uint32_t MAX_PID = 2147483647;
constexpr int RESET_ON_FORK = 0x40000000;

const char* policy_name(int policy, char (&number)[16]) {
    static constexpr const char* NAMES[] = {"OTHER", "FIFO", "RR",      "BATCH",
                                            "ISO",   "IDLE", "DEADLINE"};
    policy &= ~RESET_ON_FORK;
    if (policy >= 0 && policy < 7)
        return NAMES[policy];
    std::snprintf(number, sizeof number, "%d", policy);
    return number;
}

void show_policy(pid_t pid, const char* which) {
    const int policy = sched_getscheduler(pid);
    if (policy < 0)
        fatal_errno("can't %cet pid %u's policy", 'g', static_cast<unsigned>(pid));
    char number[16];
    std::printf("pid %u's %s scheduling policy: SCHED_%s\n", static_cast<unsigned>(pid), which,
                policy_name(policy, number));
    sched_param parameter{};
    if (sched_getparam(pid, &parameter) != 0)
        fatal_errno("can't get pid %u's attributes", static_cast<unsigned>(pid));
    std::printf("pid %u's %s scheduling priority: %d\n", static_cast<unsigned>(pid), which,
                parameter.sched_priority);
}

} // namespace

int chrt_entry(int, char** argv) {
    static constexpr const char* CHRT_OPTIONS =
        "^+mprfobi\0r--fobi:f--robi:o--rfbi:b--rfoi:i--rfob";
    enum : unsigned {
        MIN_MAX = option_bit(CHRT_OPTIONS, 'm'),
        PID = option_bit(CHRT_OPTIONS, 'p'),
        RR = option_bit(CHRT_OPTIONS, 'r'),
        FIFO = option_bit(CHRT_OPTIONS, 'f'),
        OTHER = option_bit(CHRT_OPTIONS, 'o'),
        BATCH = option_bit(CHRT_OPTIONS, 'b'),
        IDLE = option_bit(CHRT_OPTIONS, 'i'),
    };
    const unsigned options = parse_options(argv, CHRT_OPTIONS);
    if (options & MIN_MAX) {
        for (int policy : {SCHED_OTHER, SCHED_FIFO, SCHED_RR, SCHED_BATCH, SCHED_IDLE}) {
            char number[16];
            const char* name = policy_name(policy, number);
            const int low = sched_get_priority_min(policy);
            const int high = sched_get_priority_max(policy);
            if (low < 0 || high < 0)
                std::printf("SCHED_%s not supported\n", name);
            else
                std::printf("SCHED_%s min/max priority\t: %u/%u\n", name,
                            static_cast<unsigned>(low), static_cast<unsigned>(high));
        }
        return 0;
    }
    int policy = SCHED_RR;
    if (options & FIFO)
        policy = SCHED_FIFO;
    else if (options & OTHER)
        policy = SCHED_OTHER;
    else if (options & BATCH)
        policy = SCHED_BATCH;
    else if (options & IDLE)
        policy = SCHED_IDLE;

    char** operands = argv + optind;
    const char* priority_text = nullptr;
    pid_t pid = 0;
    if (options & PID) {
        if (!operands[0])
            show_usage_and_exit();
        if (operands[1]) {
            priority_text = operands[0];
            ++operands;
        }
        pid = static_cast<pid_t>(text_to_u32_or_die(operands[0], 1, MAX_PID));
        show_policy(pid, "current");
        if (!priority_text)
            return 0;
    } else {
        if (!operands[0] || !operands[1])
            show_usage_and_exit();
        priority_text = operands[0];
    }
    const int priority = text_to_i32_or_die(priority_text, sched_get_priority_min(policy),
                                            sched_get_priority_max(policy));
    sched_param parameter{};
    parameter.sched_priority = priority;
    if (sched_setscheduler(pid, policy, &parameter) != 0)
        fatal_errno("can't %cet pid %u's policy", 's', static_cast<unsigned>(pid));
    if (options & PID) {
        show_policy(pid, "new");
        return 0;
    }
    exec_argv_or_die(operands + 1);
}
