// chrt, ionice, renice and taskset: how the kernel schedules a process.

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

KORVANE_COMMAND("ionice", ionice_entry, bin, drop,
                "[-c 1-3] [-n 0-7] [-p PID] [PROG]\n"
                "\n"
                "Change I/O priority and class\n"
                "\n"
                "\t-c N\tClass. 1:realtime 2:best-effort 3:idle\n"
                "\t-n N\tPriority\n"
                "\t-p PID\tOperate on PID");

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

KORVANE_COMMAND("taskset", taskset_entry, usr_bin, drop,
                "[-pc] [HEXMASK|LIST] PID | PROG ARGS\n"
                "\n"
                "Set or get CPU affinity\n"
                "\n"
                "\t-p\tOperate on PID\n"
                "\t-c\tConvert/show CPU mask as a list (0,2-4,6:2)");

namespace {

constexpr std::uint32_t MAX_PID = 2147483647;
constexpr int RESET_ON_FORK = 0x40000000;

// ---- chrt -------------------------------------------------------------------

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

// ---- ionice -------------------------------------------------------------------

namespace {

constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_CLASS_SHIFT = 13;
constexpr int IOPRIO_CLASS_IDLE = 3;

} // namespace

int ionice_entry(int, char** argv) {
    static constexpr const char* IONICE_OPTIONS = "+n:+c:+p:+";
    enum : unsigned {
        PRIORITY = option_bit(IONICE_OPTIONS, 'n'),
        CLASS = option_bit(IONICE_OPTIONS, 'c'),
        PID = option_bit(IONICE_OPTIONS, 'p')
    };
    int priority = 0, io_class = 0, pid = 0;
    const unsigned options = parse_options(argv, IONICE_OPTIONS, &priority, &io_class, &pid);
    char** operands = argv + optind;
    if (!(options & (PRIORITY | CLASS))) {
        if (!(options & PID) && operands[0])
            pid = static_cast<int>(text_to_u32_or_die(operands[0]));
        const long value = syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, pid);
        if (value < 0)
            fatal_errno("ioprio_%cet", 'g');
        static constexpr const char* CLASSES[] = {"none", "realtime", "best-effort", "idle"};
        const int shown_class = static_cast<int>(value >> IOPRIO_CLASS_SHIFT) & 3;
        if (shown_class == IOPRIO_CLASS_IDLE)
            std::printf("%s\n", CLASSES[shown_class]);
        else
            std::printf("%s: prio %d\n", CLASSES[shown_class], static_cast<int>(value & 0xFF));
        return 0;
    }
    if (io_class > 3)
        fatal_error("bad class %d", io_class);
    if (syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, pid,
                io_class << IOPRIO_CLASS_SHIFT | priority) != 0)
        fatal_errno("ioprio_%cet", 's');
    if (operands[0])
        exec_argv_or_die(operands);
    return 0;
}

// ---- renice -------------------------------------------------------------------

int renice_entry(int, char** argv) {
    constexpr int LOWEST = -1073741824, HIGHEST = 1073741823;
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
        if (target[0] == '-' && (target[1] == 'p' || target[1] == 'g' || target[1] == 'u')) {
            which = target[1] == 'p' ? PRIO_PROCESS : target[1] == 'g' ? PRIO_PGRP : PRIO_USER;
            if (!target[2])
                continue;
            target += 2;
        }
        id_t id;
        if (which == PRIO_USER) {
            const passwd_record* account = find_passwd_by_name(target);
            if (!account) {
                report_error("unknown user %s", target);
                status = 1;
                continue;
            }
            id = account->pw_uid;
        } else {
            char* end = nullptr;
            errno = 0;
            id = text_to_u32_checked(target, &end, 10);
            if (errno != 0 || !*target) {
                report_error("invalid number '%s'", target);
                status = 1;
                continue;
            }
        }
        int value = adjustment;
        if (relative) {
            errno = 0;
            const int current = getpriority(static_cast<__priority_which_t>(which), id);
            if (errno != 0) {
                report_errno("%cetpriority", 'g');
                status = 1;
                continue;
            }
            value = current + adjustment;
        }
        if (setpriority(static_cast<__priority_which_t>(which), id, value) != 0) {
            report_errno("%cetpriority", 's');
            status = 1;
        }
    }
    return status;
}

// ---- taskset ------------------------------------------------------------------

namespace {

using cpu_words = std::vector<std::uint64_t>;

constexpr unsigned WORD_BITS = 64;

// The pid's affinity, in a buffer doubled until the kernel's mask fits.
cpu_words get_affinity(pid_t pid) {
    cpu_words mask(1);
    while (sched_getaffinity(pid, mask.size() * sizeof(std::uint64_t),
                             reinterpret_cast<cpu_set_t*>(mask.data())) != 0) {
        if (errno != EINVAL)
            fatal_errno("can't %cet pid %d's affinity", 'g', pid);
        mask.resize(mask.size() * 2);
    }
    return mask;
}

void set_bit(cpu_words& mask, std::uint64_t cpu) {
    if (cpu / WORD_BITS < mask.size())
        mask[cpu / WORD_BITS] |= std::uint64_t{1} << (cpu % WORD_BITS);
}

[[noreturn]] void bad_affinity(const char* text) {
    fatal_error("bad affinity '%s'", text);
}

void parse_hex_mask(cpu_words& mask, const char* text) {
    const char* digits = text;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits += 2;
    std::uint64_t bit = 0;
    for (const char* at = digits + std::strlen(digits); at > digits; bit += 4) {
        const char c = *--at;
        unsigned value;
        if (c >= '0' && c <= '9')
            value = static_cast<unsigned>(c - '0');
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            value = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        else
            bad_affinity(text);
        for (unsigned i = 0; i < 4; ++i) {
            if (value & (1u << i))
                set_bit(mask, bit + i);
        }
    }
}

std::uint32_t list_number(const char*& at, const char* text) {
    char* end = nullptr;
    errno = 0;
    const std::uint32_t value = text_to_u32_checked(at, &end, 10);
    if (errno != 0 && errno != EINVAL)
        bad_affinity(text);
    if (end == at)
        bad_affinity(text);
    at = end;
    return value;
}

void parse_cpu_list(cpu_words& mask, const char* text) {
    const char* at = text;
    while (*at) {
        const std::uint32_t first = list_number(at, text);
        std::uint32_t last = first, stride = 1;
        if (*at == '-') {
            ++at;
            last = list_number(at, text);
            if (*at == ':') {
                ++at;
                stride = list_number(at, text);
            }
        }
        if (last < first || last == 0xffffffff || stride == 0 || stride > 0x40000000)
            bad_affinity(text);
        if (*at && *at != ',')
            bad_affinity(text);
        // CPUs beyond the kernel's mask are ignored, so the walk stops there.
        const std::uint64_t end = std::min<std::uint64_t>(last, mask.size() * WORD_BITS - 1);
        for (std::uint64_t cpu = first; cpu <= end; cpu += stride)
            set_bit(mask, cpu);
        if (*at == ',')
            ++at;
    }
}

void show_affinity(pid_t pid, const char* which, const cpu_words& mask, bool as_list) {
    if (as_list) {
        std::printf("pid %d's %s affinity list: ", pid, which);
        const std::uint64_t total = mask.size() * WORD_BITS;
        const char* separator = "";
        for (std::uint64_t cpu = 0; cpu < total; ++cpu) {
            auto is_set = [&](std::uint64_t n) {
                return n < total && (mask[n / WORD_BITS] >> (n % WORD_BITS) & 1);
            };
            if (!is_set(cpu))
                continue;
            std::uint64_t end = cpu;
            while (is_set(end + 1))
                ++end;
            std::printf("%s%u", separator, static_cast<unsigned>(cpu));
            if (end > cpu)
                std::printf("-%u", static_cast<unsigned>(end));
            separator = ",";
            cpu = end;
        }
        std::putchar('\n');
        return;
    }
    std::string hex;
    for (std::size_t i = mask.size(); i-- > 0;) {
        char word[17];
        std::snprintf(word, sizeof word, "%016llx", static_cast<unsigned long long>(mask[i]));
        hex += word;
    }
    const std::size_t first = hex.find_first_not_of('0');
    std::printf("pid %d's %s affinity mask: %s\n", pid, which,
                first == std::string::npos ? "0" : hex.c_str() + first);
}

} // namespace

int taskset_entry(int, char** argv) {
    static constexpr const char* TASKSET_OPTIONS = "^+pc\0-1";
    enum : unsigned {
        PID = option_bit(TASKSET_OPTIONS, 'p'),
        LIST = option_bit(TASKSET_OPTIONS, 'c')
    };
    const unsigned options = parse_options(argv, TASKSET_OPTIONS);
    char** operands = argv + optind;
    const char* mask_text = nullptr;
    pid_t pid = 0;
    if (options & PID) {
        if (operands[1]) {
            mask_text = operands[0];
            ++operands;
        }
        pid = static_cast<pid_t>(text_to_u32_or_die(operands[0], 1, MAX_PID));
        show_affinity(pid, "current", get_affinity(pid), options & LIST);
        if (!mask_text)
            return 0;
    } else {
        if (!operands[1])
            show_usage_and_exit();
        mask_text = operands[0];
    }
    cpu_words mask(get_affinity(pid).size());
    if (options & LIST)
        parse_cpu_list(mask, mask_text);
    else
        parse_hex_mask(mask, mask_text);
    if (sched_setaffinity(pid, mask.size() * sizeof(std::uint64_t),
                          reinterpret_cast<const cpu_set_t*>(mask.data())) != 0)
        fatal_errno("can't %cet pid %d's affinity", 's', pid);
    if (options & PID) {
        show_affinity(pid, "new", get_affinity(pid), options & LIST);
        return 0;
    }
    exec_argv_or_die(operands + 1);
}
