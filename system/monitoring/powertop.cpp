// powertop: what woke the processors, and how long they slept.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/devices/system_query.h"
#include "lib/io/io.h"
#include "lib/process/proc_stats.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("powertop", powertop_entry, usr_sbin, drop,
                "\n"
                "\n"
                "Analyze power consumption on Intel-based laptops");

namespace {

constexpr int SAMPLE_SECONDS = 10;
constexpr int MILLISECONDS_PER_SECOND = 1000;
// The residencies are counted in ticks of the power-management timer.
constexpr double PM_TIMER_HZ = 3579545;
constexpr double PM_TIMER_PER_SAMPLE = PM_TIMER_HZ * SAMPLE_SECONDS;
constexpr double PM_TIMER_PER_MILLISECOND = PM_TIMER_HZ / MILLISECONDS_PER_SECOND;
// Keeps an average residency finite for a state entered no time.
constexpr double USAGE_BIAS = 0.1;
// The lines of the screen above the list of causes.
constexpr unsigned LINES_ABOVE_CAUSES = 12;
constexpr unsigned DEFAULT_ROWS = 24, DEFAULT_COLUMNS = 80;
constexpr int MAX_IRQS = 40;
constexpr int MAX_CSTATES = 8;
constexpr unsigned NAMED_IRQ_BASE = 20000;
constexpr const char* NAMED_IRQS[] = {"NMI", "RES", "CAL", "TLB", "TRM", "THR", "SPU"};

struct wakeup_cause {
    std::string name;
    long count;
};

struct irq_slot {
    bool used = false;
    unsigned number = 0;
    unsigned long long last = 0;
};

struct powertop_state {
    std::vector<wakeup_cause> causes;
    irq_slot irqs[MAX_IRQS];
    unsigned long long usage[MAX_CSTATES] = {}, duration[MAX_CSTATES] = {};
    unsigned long long last_usage[MAX_CSTATES] = {}, last_duration[MAX_CSTATES] = {};
    int highest_cstate = 0;
    unsigned cpus = 1;
    unsigned long long timer_interrupts = 0;
    unsigned long long interrupt_sum = 0;
    termios saved{};
    bool terminal = false;
};

powertop_state* running = nullptr;

void restore_terminal() {
    if (running && running->terminal)
        tcsetattr(STDIN_FILENO, TCSANOW, &running->saved);
}

void restore_and_exit(int) {
    restore_terminal();
    _exit(1);
}

void add_cause(powertop_state& state, const std::string& name, long count) {
    for (wakeup_cause& cause : state.causes) {
        if (cause.name == name) {
            cause.count += count;
            return;
        }
    }
    state.causes.push_back({name, count});
}

unsigned long long slot_delta(powertop_state& state, unsigned number, unsigned long long count) {
    for (irq_slot& slot : state.irqs) {
        if (slot.used && slot.number == number) {
            // A count that went back (a processor taken offline) gives 0.
            const unsigned long long delta = count >= slot.last ? count - slot.last : 0;
            slot.last = count;
            return delta;
        }
    }
    for (irq_slot& slot : state.irqs) {
        if (!slot.used) {
            slot = {true, number, count};
            return 0;
        }
    }
    return 0;
}

void sample_interrupts(powertop_state& state) {
    state.interrupt_sum = 0;
    const std::optional<std::string> text = read_file_alloc("/proc/interrupts");
    if (!text)
        return;
    for (const interrupt_line& line : parse_interrupt_lines(*text)) {
        unsigned number = 0;
        bool named = false;
        for (std::size_t i = 0; i < std::size(NAMED_IRQS); ++i) {
            if (line.name == NAMED_IRQS[i]) {
                number = NAMED_IRQ_BASE + static_cast<unsigned>(i);
                named = true;
            }
        }
        if (!named) {
            char* end = nullptr;
            number = static_cast<unsigned>(std::strtoul(line.name.c_str(), &end, 10));
            if (end == line.name.c_str() || *end)
                continue;
        }
        unsigned long long count = 0;
        for (const std::uint64_t value : line.counts)
            count += value;
        std::string description = line.description;
        if (!named) {
            // The description starts after the controller's name.
            const std::size_t blank = description.find(' ');
            description = blank == std::string::npos ? "" : description.substr(blank + 1);
            while (!description.empty() && description[0] == ' ')
                description.erase(0, 1);
        }
        const std::size_t hpet = description.find("hpet");
        if (hpet != std::string::npos && hpet + 4 < description.size() &&
            description[hpet + 4] >= '0' && description[hpet + 4] <= '9')
            continue;
        const unsigned long long delta = slot_delta(state, number, count);
        if (number == 0) {
            state.timer_interrupts = delta;
            continue;
        }
        if (delta == 0)
            continue;
        add_cause(state,
                  std::string(named ? "   <kernel IPI> : " : "    <interrupt> : ") + description,
                  static_cast<long>(delta));
        state.interrupt_sum += delta;
    }
}

void read_cstates(powertop_state& state) {
    std::fill(std::begin(state.usage), std::end(state.usage), 0);
    std::fill(std::begin(state.duration), std::end(state.duration), 0);
    DIR* directory = opendir("/proc/acpi/processor");
    if (!directory)
        return;
    while (const dirent* entry = readdir(directory)) {
        const std::size_t length = std::strlen(entry->d_name);
        if (length < 3 || length > 16)
            continue;
        const std::string path = std::string("/proc/acpi/processor/") + entry->d_name + "/power";
        FILE* file = std::fopen(path.c_str(), "re");
        if (!file)
            continue;
        char line[193];
        int state_index = 0;
        while (std::fgets(line, sizeof line, file) && state_index < MAX_CSTATES) {
            const char* usage = std::strstr(line, "age[");
            const char* duration = std::strstr(line, "ation[");
            if (!usage || !duration)
                continue;
            ++state_index;
            state.usage[state_index - 1] += std::strtoull(usage + 4, nullptr, 10) + 1;
            state.duration[state_index - 1] += std::strtoull(duration + 6, nullptr, 10);
            state.highest_cstate = std::max(state.highest_cstate, state_index);
        }
        std::fclose(file);
    }
    closedir(directory);
}

// Stops, clears or starts the kernel's timer statistics.
bool write_timer_stats(const char* text) {
    const int fd = open("/proc/timer_stats", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = write(fd, text, std::strlen(text)) >= 0;
    close(fd);
    return written;
}

// Wake-ups from the timer statistics; -1 when there are none.
long read_timer_stats(powertop_state& state) {
    FILE* file = std::fopen("/proc/timer_stats", "re");
    if (!file)
        return -1;
    long total = 0;
    char line[129];
    while (std::fgets(line, sizeof line, file)) {
        if (std::strstr(line, " total events")) {
            total = std::strtol(line, nullptr, 10) / static_cast<long>(state.cpus);
            if (total > 0 && static_cast<unsigned long long>(total) < state.timer_interrupts)
                add_cause(state, "    <interrupt> : extra timer interrupt",
                          static_cast<long>(state.timer_interrupts) - total);
            continue;
        }
        char count[20], name[32], function[64];
        int pid;
        if (std::sscanf(line, "%19[^,], %d %31s %63s", count, &pid, name, function) != 4)
            continue;
        if (std::strchr(count, 'D'))
            continue;
        if (std::strncmp(function, "tick_nohz_", 10) == 0 ||
            std::strncmp(function, "tick_setup_sched_timer", 22) == 0)
            continue;
        std::string who = name;
        if (who == "insmod" || who == "modprobe")
            who = "[kernel module]";
        else if (who == "swapper")
            who = "<kernel core>";
        char cause[128];
        std::snprintf(cause, sizeof cause, "%15.15s : %s", who.c_str(), function);
        add_cause(state, cause, std::strtol(count, nullptr, 10));
    }
    std::fclose(file);
    return total;
}

// Leaves the terminal as it was on every way out: the fatal ones, and the
// signals that end the program.
void take_terminal(powertop_state& state) {
    state.terminal = enter_raw_mode(STDIN_FILENO, state.saved, 0) == 0;
    fatal_exit_hook = restore_terminal;
    for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                       SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM})
        signal(number, restore_and_exit);
}

// The C-state counters become the base of the next sample.
void remember_cstates(powertop_state& state) {
    std::copy(std::begin(state.usage), std::end(state.usage), std::begin(state.last_usage));
    std::copy(std::begin(state.duration), std::end(state.duration),
              std::begin(state.last_duration));
}

// Waits out a sample; true when a key asks to quit (q, or the interrupt key).
bool quit_key_in_sample(const powertop_state& state) {
    pollfd key{STDIN_FILENO, POLLIN, 0};
    if (poll(&key, 1, SAMPLE_SECONDS * MILLISECONDS_PER_SECOND) <= 0)
        return false;
    char c = 0;
    return read(STDIN_FILENO, &c, 1) != 1 || c == 'q' || c == 'Q' ||
           (state.terminal && c == static_cast<char>(state.saved.c_cc[VINTR]));
}

// The change of each C-state's counters over a sample, and the totals over
// the states in use.
struct cstate_deltas {
    unsigned long long usage[MAX_CSTATES], duration[MAX_CSTATES];
    unsigned long long usage_total = 0, duration_total = 0;
};

cstate_deltas cstate_changes(const powertop_state& state) {
    cstate_deltas deltas;
    for (int i = 0; i < MAX_CSTATES; ++i) {
        deltas.usage[i] = state.usage[i] - state.last_usage[i];
        deltas.duration[i] = state.duration[i] - state.last_duration[i];
        if (state.usage[i]) {
            deltas.usage_total += deltas.usage[i];
            deltas.duration_total += deltas.duration[i];
        }
    }
    return deltas;
}

void print_cstates(const powertop_state& state, const cstate_deltas& deltas) {
    const double whole = state.cpus * PM_TIMER_PER_SAMPLE;
    if (deltas.usage_total == 0 && state.highest_cstate <= 1) {
        std::fputs("C-state information is not available\n", stdout);
        return;
    }
    std::fputs("Cn\t\t  Avg residency\n", stdout);
    const double busy = std::max(0.0, whole - static_cast<double>(deltas.duration_total));
    std::printf("C0 (cpu running)        (%4.1f%%)\n", busy * 100 / whole);
    for (int i = 0; i < MAX_CSTATES; ++i) {
        if (!state.usage[i])
            continue;
        const double residency = static_cast<double>(deltas.duration[i]) /
                                 (static_cast<double>(deltas.usage[i]) + USAGE_BIAS) /
                                 PM_TIMER_PER_MILLISECOND;
        std::printf("C%u\t\t%5.1fms (%4.1f%%)\n", i + 1, residency,
                    static_cast<double>(deltas.duration[i]) * 100 / whole);
    }
}

// The wakeups of the sample: the C-state entries when the kernel counts them,
// else the timer's wakeups on every processor and the interrupts.
unsigned long long count_wakeups(const powertop_state& state, const cstate_deltas& deltas,
                                 long timer_wakeups) {
    if (deltas.usage_total != 0)
        return deltas.usage_total;
    const unsigned long long timer =
        timer_wakeups > 0 ? static_cast<unsigned long long>(timer_wakeups) : 0;
    return state.cpus * timer + state.interrupt_sum;
}

// The causes, most wakeups first, as many as the screen has lines for.
void print_causes(powertop_state& state, unsigned rows) {
    std::stable_sort(
        state.causes.begin(), state.causes.end(),
        [](const wakeup_cause& a, const wakeup_cause& b) { return a.count > b.count; });
    long sum = 0;
    for (const wakeup_cause& cause : state.causes)
        sum += cause.count;
    std::fputs("\nTop causes for wakeups:\n", stdout);
    unsigned shown = 0;
    for (const wakeup_cause& cause : state.causes) {
        if (cause.count <= 0 || shown + LINES_ABOVE_CAUSES >= rows)
            break;
        char number[8];
        *format_number_5_columns(static_cast<std::uint64_t>(cause.count), number, " KMGTPEZY") =
            '\0';
        std::printf(" %5.1f%% (%s)   %s\n",
                    sum ? static_cast<double>(cause.count) * 100 / static_cast<double>(sum) : 0.0,
                    number, cause.name.c_str());
        ++shown;
    }
}

// One sample's screen; have_stats turns false when the timer's statistics
// cannot be read.
void show_sample(powertop_state& state, bool& have_stats, unsigned rows) {
    write_timer_stats("0\n");
    state.causes.clear();
    sample_interrupts(state);
    read_cstates(state);
    const cstate_deltas deltas = cstate_changes(state);
    std::fputs("\x1b[H\x1b[J", stdout);
    print_cstates(state, deltas);
    const long timer_wakeups = have_stats ? read_timer_stats(state) : -1;
    if (timer_wakeups < 0)
        have_stats = false;
    std::printf("\nWakeups-from-idle in %u seconds: %llu\n", SAMPLE_SECONDS,
                count_wakeups(state, deltas, timer_wakeups));
    if (have_stats)
        print_causes(state, rows);
    else
        std::puts("\nno stats available; run as root or enable the timer_stats module");
    std::fflush(stdout);
    remember_cstates(state);
    write_timer_stats("1\n");
}

} // namespace

int powertop_entry(int, char**) {
    powertop_state state;
    running = &state;
    state.cpus = std::max(1u, count_cpus_in_proc_stat());
    if (geteuid() != 0)
        std::puts("run as root to collect enough information");
    std::puts("Collecting data for 10 seconds");
    std::fflush(stdout);
    take_terminal(state);
    sample_interrupts(state);
    read_cstates(state);
    remember_cstates(state);
    bool have_stats = write_timer_stats("0\n") && write_timer_stats("1\n");
    unsigned rows = DEFAULT_ROWS, columns = DEFAULT_COLUMNS;
    query_terminal_size(STDOUT_FILENO, &columns, &rows);
    while (!quit_key_in_sample(state))
        show_sample(state, have_stats, rows);
    std::putchar('\n');
    restore_terminal();
    running = nullptr;
    return 0;
}
