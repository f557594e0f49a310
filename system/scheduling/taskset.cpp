// taskset: show or set the processors a process may run on.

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

KORVANE_COMMAND("taskset", taskset_entry, usr_bin, drop,
                "[-pc] [HEXMASK|LIST] PID | PROG ARGS\n"
                "\n"
                "Set or get CPU affinity\n"
                "\n"
                "\t-p\tOperate on PID\n"
                "\t-c\tConvert/show CPU mask as a list (0,2-4,6:2)");

namespace {

constexpr std::uint32_t MAX_PID = 2147483647;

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
