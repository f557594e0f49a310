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

constexpr std::size_t NUMBER_TEXT = 16;

const char* policy_name(int policy, char (&number)[NUMBER_TEXT]) {
    static constexpr const char* NAMES[] = {"OTHER", "FIFO", "RR",      "BATCH",
                                            "ISO",   "IDLE", "DEADLINE"};
    policy &= ~RESET_ON_FORK;
    if (policy >= 0 && policy < static_cast<int>(std::size(NAMES)))
        return NAMES[policy];
    std::snprintf(number, sizeof number, "%d", policy);
    return number;
}

void show_policy(pid_t pid, const char* which) {
    const int policy = sched_getscheduler(pid);
    if (policy < 0)
        fatal_errno("can't %cet pid %u's policy", 'g', static_cast<unsigned>(pid));
    char number[NUMBER_TEXT];
    std::printf("pid %u's %s scheduling policy: SCHED_%s\n", static_cast<unsigned>(pid), which,
                policy_name(policy, number));
    sched_param parameter{};
    if (sched_getparam(pid, &parameter) != 0)
        fatal_errno("can't get pid %u's attributes", static_cast<unsigned>(pid));
    std::printf("pid %u's %s scheduling priority: %d\n", static_cast<unsigned>(pid), which,
                parameter.sched_priority);
}

constexpr const char* CHRT_OPTIONS = "^+mprfobi\0r--fobi:f--robi:o--rfbi:b--rfoi:i--rfob";
enum : unsigned {
    MIN_MAX = option_bit(CHRT_OPTIONS, 'm'),
    PID = option_bit(CHRT_OPTIONS, 'p'),
    RR = option_bit(CHRT_OPTIONS, 'r'),
    FIFO = option_bit(CHRT_OPTIONS, 'f'),
    OTHER = option_bit(CHRT_OPTIONS, 'o'),
    BATCH = option_bit(CHRT_OPTIONS, 'b'),
    IDLE = option_bit(CHRT_OPTIONS, 'i'),
};

// -m: the range of priorities of each policy.
void show_priority_ranges() {
    for (int policy : {SCHED_OTHER, SCHED_FIFO, SCHED_RR, SCHED_BATCH, SCHED_IDLE}) {
        char number[NUMBER_TEXT];
        const char* name = policy_name(policy, number);
        const int low = sched_get_priority_min(policy);
        const int high = sched_get_priority_max(policy);
        if (low < 0 || high < 0)
            std::printf("SCHED_%s not supported\n", name);
        else
            std::printf("SCHED_%s min/max priority\t: %u/%u\n", name, static_cast<unsigned>(low),
                        static_cast<unsigned>(high));
    }
}

// The policy its option names; round robin without one.
int chosen_policy(unsigned options) {
    if (options & FIFO)
        return SCHED_FIFO;
    if (options & OTHER)
        return SCHED_OTHER;
    if (options & BATCH)
        return SCHED_BATCH;
    if (options & IDLE)
        return SCHED_IDLE;
    return SCHED_RR;
}

void set_policy(pid_t pid, int policy, const char* priority_text) {
    sched_param parameter{};
    parameter.sched_priority = text_to_i32_or_die(priority_text, sched_get_priority_min(policy),
                                                  sched_get_priority_max(policy));
    if (sched_setscheduler(pid, policy, &parameter) != 0)
        fatal_errno("can't %cet pid %u's policy", 's', static_cast<unsigned>(pid));
}

// -p [PRIORITY] PID: shows the process's policy, and sets it when a priority
// is given.
int change_process(char** operands, int policy) {
    if (!operands[0])
        show_usage_and_exit();
    const char* priority_text = nullptr;
    if (operands[1]) {
        priority_text = operands[0];
        ++operands;
    }
    const pid_t pid = static_cast<pid_t>(text_to_u32_or_die(operands[0], 1, MAX_PID));
    show_policy(pid, "current");
    if (!priority_text)
        return 0;
    set_policy(pid, policy, priority_text);
    show_policy(pid, "new");
    return 0;
}

} // namespace

int chrt_entry(int, char** argv) {
    const unsigned options = parse_options(argv, CHRT_OPTIONS);
    if (options & MIN_MAX) {
        show_priority_ranges();
        return 0;
    }
    const int policy = chosen_policy(options);
    char** operands = argv + optind;
    if (options & PID)
        return change_process(operands, policy);
    if (!operands[0] || !operands[1])
        show_usage_and_exit();
    set_policy(0, policy, operands[0]);
    exec_argv_or_die(operands + 1);
}
