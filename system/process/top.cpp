// top: a screen of system and process figures, redrawn at an interval.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/process/proc_stats.h"
#include "lib/process/process_scan.h"
#include "lib/process/signals.h"
#include "lib/terminal/key_input.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("top", top_entry, usr_bin, drop,
                "[-b] [-n COUNT] [-d SECONDS] [-H] [-m]\n"
                "\n"
                "Show a view of process activity in real time.\n"
                "Read the status of all processes from /proc each SECONDS\n"
                "and show a screenful of them.\n"
                "Keys:\n"
                "\tN/M/P/T: show CPU usage, sort by pid/mem/cpu/time\n"
                "\tS: show memory\n"
                "\tR: reverse sort\n"
                "\tH: toggle threads, 1: toggle SMP\n"
                "\tQ,^C: exit\n"
                "\n"
                "\t-n N\tExit after N iterations\n"
                "\t-d SEC\tDelay between updates (default 5)\n"
                "\t-b\tBatch mode\n"
                "\t-H\tShow threads\n"
                "\t-m\tSame as 's' key");

namespace {

constexpr std::uint32_t PROCESS_MODE = 0x83633;
constexpr std::uint32_t MEMORY_MODE = 0x8021;
constexpr std::uint32_t THREADS = 0x400000;
constexpr unsigned NO_KEYS = 0x20;
constexpr int REDRAW_ONLY = -1;
constexpr double DEFAULT_DELAY = 5;
constexpr std::size_t LINE_SIZE = 448;

struct cpu_jiffies {
    std::uint64_t usr = 0, nic = 0, sys = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
                  total = 0, busy = 0;
};

struct process_entry {
    std::uint64_t vsz;
    std::uint64_t ticks;
    std::int64_t cpu_delta;
    std::uint32_t pid, ppid, uid;
    char state[4];
    char comm[16];
    std::int32_t last_cpu;
};

constexpr int MEMORY_FIGURES = 7;

struct memory_entry {
    std::uint32_t pid;
    char comm[16];
    std::uint64_t figures[MEMORY_FIGURES]; // vsz vszrw rss rss_shared dirty dirty_shared stack
};

enum sort_key { BY_PID, BY_VSZ, BY_CPU, BY_TICKS };

struct top_state {
    std::vector<process_entry> processes;
    std::vector<memory_entry> memories;
    int rows = 24;
    unsigned columns = 79;
    bool batch = false;
    unsigned key_bits = 0;
    termios saved{};
    bool reverse = false;
    int memory_field = 0;
    bool per_cpu = false;
    int scroll = 0;
    sort_key chain[3] = {BY_CPU, BY_VSZ, BY_TICKS};
    std::unordered_map<std::uint32_t, std::uint64_t> previous_ticks;
    bool have_previous = false;
    std::uint64_t process_tick_sum = 0;
    cpu_jiffies total, previous_total;
    std::vector<cpu_jiffies> cpus, previous_cpus;
    pending_key_bytes pending;
};

top_state* running_state = nullptr;

void restore_terminal_and_die(int number) {
    if (running_state && !running_state->batch)
        tcsetattr(STDIN_FILENO, TCSANOW, &running_state->saved);
    reraise_fatal_signal(number);
}

int read_cpu_numbers(const char* line, cpu_jiffies& cpu) {
    if (std::strncmp(line, "cp", 2) != 0)
        return 0;
    cpu_ticks ticks;
    const int got = parse_cpu_ticks(line, ticks);
    if (got >= 4) {
        cpu = {ticks.user, ticks.nice,    ticks.system, ticks.idle, ticks.iowait,
               ticks.irq,  ticks.softirq, ticks.steal,  0,          0};
        cpu.total = ticks.user + ticks.nice + ticks.system + ticks.idle + ticks.iowait + ticks.irq +
                    ticks.softirq + ticks.steal;
        cpu.busy = cpu.total - cpu.idle - cpu.iowait;
    }
    return got;
}

void read_cpu_jiffies(top_state& state) {
    FILE* stat = std::fopen("stat", "re");
    if (!stat)
        fatal_error("can't read '%s'", "/proc/stat");
    char line[LINE_SIZE];
    state.previous_total = state.total;
    bool read = false;
    while (std::fgets(line, sizeof line, stat)) {
        if (line[0] != 'c')
            continue;
        read = read_cpu_numbers(line, state.total) >= 4;
        break;
    }
    if (!read) {
        std::fclose(stat);
        fatal_error("can't read '%s'", "/proc/stat");
    }
    if (state.per_cpu) {
        const bool first = state.cpus.empty();
        if (!first)
            std::swap(state.cpus, state.previous_cpus);
        std::vector<cpu_jiffies> current;
        while (std::fgets(line, sizeof line, stat)) {
            cpu_jiffies cpu;
            if (std::strncmp(line, "cpu", 3) != 0 || read_cpu_numbers(line, cpu) < 5)
                break;
            current.push_back(cpu);
            if (!first && current.size() == state.previous_cpus.size())
                break;
        }
        state.cpus = std::move(current);
        if (first) {
            if (state.cpus.empty())
                state.per_cpu = false;
            state.previous_cpus.assign(state.cpus.size(), cpu_jiffies{});
            usleep(50000);
        }
    }
    std::fclose(stat);
}

void compute_process_cpu_deltas(top_state& state) {
    read_cpu_jiffies(state);
    state.process_tick_sum = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> now;
    now.reserve(state.processes.size());
    for (process_entry& entry : state.processes) {
        now[entry.pid] = entry.ticks;
        entry.cpu_delta = 0;
        const auto before = state.previous_ticks.find(entry.pid);
        if (before != state.previous_ticks.end() && entry.ticks >= before->second) {
            entry.cpu_delta = static_cast<std::int64_t>(entry.ticks - before->second);
            state.process_tick_sum += static_cast<std::uint64_t>(entry.cpu_delta);
        }
    }
    state.previous_ticks = std::move(now);
}

void scan(top_state& state, std::uint32_t mode) {
    state.processes.clear();
    state.memories.clear();
    process_snapshot* process = nullptr;
    while ((process = scan_next_process(process, mode))) {
        if (mode == MEMORY_MODE) {
            const memory_map_totals& m = process->memory;
            if (m.mapped_rw == 0 && m.mapped_ro == 0)
                continue;
            memory_entry entry{};
            entry.pid = process->pid;
            std::memcpy(entry.comm, process->command_name, sizeof entry.comm);
            entry.figures[0] = m.mapped_rw + m.mapped_ro;
            entry.figures[1] = m.mapped_rw;
            entry.figures[2] = m.private_clean + m.private_dirty + m.shared_clean + m.shared_dirty;
            entry.figures[3] = m.shared_clean + m.shared_dirty;
            entry.figures[4] = m.private_dirty + m.shared_dirty;
            entry.figures[5] = m.shared_dirty;
            entry.figures[6] = m.stack;
            state.memories.push_back(entry);
        } else {
            process_entry entry{};
            entry.vsz = process->vsz;
            entry.ticks = process->utime + process->stime;
            entry.pid = process->pid;
            entry.ppid = process->ppid;
            entry.uid = process->uid;
            std::memcpy(entry.state, process->state, sizeof entry.state);
            std::memcpy(entry.comm, process->command_name, sizeof entry.comm);
            entry.last_cpu = process->last_cpu;
            state.processes.push_back(entry);
        }
    }
}

int compare_one(sort_key key, const process_entry& a, const process_entry& b) {
    auto larger_first = [](auto x, auto y) { return x < y ? 1 : x > y ? -1 : 0; };
    switch (key) {
    case BY_PID: return larger_first(a.pid, b.pid);
    case BY_VSZ: return larger_first(a.vsz, b.vsz);
    case BY_CPU: return larger_first(a.cpu_delta, b.cpu_delta);
    case BY_TICKS: return larger_first(a.ticks, b.ticks);
    }
    return 0;
}

void sort_lists(top_state& state) {
    std::stable_sort(state.processes.begin(), state.processes.end(),
                     [&](const process_entry& a, const process_entry& b) {
                         int order = 0;
                         for (sort_key key : state.chain) {
                             order = compare_one(key, a, b);
                             if (order)
                                 break;
                         }
                         return (state.reverse ? -order : order) < 0;
                     });
    std::stable_sort(state.memories.begin(), state.memories.end(),
                     [&](const memory_entry& a, const memory_entry& b) {
                         const std::uint64_t x = a.figures[state.memory_field];
                         const std::uint64_t y = b.figures[state.memory_field];
                         int order = x > y ? -1 : x < y ? 1 : 0;
                         if (!order)
                             order = a.figures[4] > b.figures[4] ? -1 : a.figures[4] < b.figures[4];
                         return (state.reverse ? -order : order) < 0;
                     });
}

// "  100% " or " NN.N% ": seven characters.
std::string format_tenths_percent(std::uint64_t part, std::uint64_t whole) {
    if (whole <= part)
        return "  100% ";
    const unsigned tenths = static_cast<unsigned>(part * 1000 / whole);
    char text[8];
    text[0] = ' ';
    text[1] = tenths < 100 ? ' ' : static_cast<char>('0' + tenths / 100 % 10);
    text[2] = static_cast<char>('0' + tenths / 10 % 10);
    text[3] = '.';
    text[4] = static_cast<char>('0' + tenths % 10);
    text[5] = '%';
    text[6] = ' ';
    text[7] = '\0';
    return text;
}

// The fields of /proc/meminfo that the screens show, in the order read.
enum meminfo_field : std::size_t {
    MEM_TOTAL,
    MEM_FREE,
    MEM_SHARED,
    MEM_SHMEM,
    MEM_BUFFERS,
    MEM_CACHED,
    MEM_SWAP_TOTAL,
    MEM_SWAP_FREE,
    MEM_DIRTY,
    MEM_WRITEBACK,
    MEM_ANON_PAGES,
    MEM_MAPPED,
    MEM_SLAB,
    MEMINFO_FIELDS
};

struct memory_info {
    unsigned long values[MEMINFO_FIELDS] = {};
};

memory_info read_memory_info() {
    static constexpr const char* KEYS[MEMINFO_FIELDS] = {
        "MemTotal", "MemFree", "MemShared", "Shmem",     "Buffers", "Cached", "SwapTotal",
        "SwapFree", "Dirty",   "Writeback", "AnonPages", "Mapped",  "Slab"};
    memory_info info;
    const std::optional<std::string> text = read_file_alloc("meminfo");
    if (!text)
        return info;
    for (std::size_t i = 0; i < std::size(KEYS); ++i)
        info.values[i] = static_cast<unsigned long>(meminfo_value(*text, KEYS[i]).value_or(0));
    return info;
}

std::string cut(const std::string& text, std::size_t width) {
    return text.substr(0, std::min(text.size(), width));
}

// The summary lines are cut at this width even on a wider terminal.
constexpr std::size_t SUMMARY_WIDTH = 100;
constexpr std::size_t LOAD_AVERAGE_SIZE = 86;
// Shares are worked out in tenths of a percent.
constexpr std::uint64_t PER_MILLE = 1000;

void print_memory_summary(const top_state& state, const memory_info& memory, std::size_t width) {
    const auto& m = memory.values;
    char line[LINE_SIZE];
    std::snprintf(line, std::min(width + 1, sizeof line),
                  "Mem: %luK used, %luK free, %luK shrd, %luK buff, %luK cached",
                  m[MEM_TOTAL] - m[MEM_FREE], m[MEM_FREE], m[MEM_SHARED] + m[MEM_SHMEM],
                  m[MEM_BUFFERS], m[MEM_CACHED]);
    std::printf(state.batch ? "%s\n" : "\x1b[H\x1b[J%s\n", line);
}

void print_cpu_line(const char* number, const cpu_jiffies& now, const cpu_jiffies& before,
                    std::size_t width) {
    std::uint64_t whole = now.total - before.total;
    if (whole == 0)
        whole = 1;
    const std::string text = std::string("CPU") + number + ":" +
                             format_tenths_percent(now.usr - before.usr, whole) + "usr" +
                             format_tenths_percent(now.sys - before.sys, whole) + "sys" +
                             format_tenths_percent(now.nic - before.nic, whole) + "nic" +
                             format_tenths_percent(now.idle - before.idle, whole) + "idle" +
                             format_tenths_percent(now.iowait - before.iowait, whole) + "io" +
                             format_tenths_percent(now.irq - before.irq, whole) + "irq" +
                             format_tenths_percent(now.softirq - before.softirq, whole) + "sirq";
    std::puts(cut(text, width).c_str());
}

// One line for all processors, or with -1 one for each that fits; returns how many.
int print_cpu_lines(const top_state& state, std::size_t width) {
    if (!state.per_cpu || state.cpus.empty()) {
        print_cpu_line("", state.total, state.previous_total, width);
        return 1;
    }
    int cpu_lines = 0;
    for (std::size_t i = 0; i < state.cpus.size() && cpu_lines < state.rows - 1; ++i) {
        const cpu_jiffies before =
            i < state.previous_cpus.size() ? state.previous_cpus[i] : cpu_jiffies{};
        print_cpu_line(std::to_string(i).c_str(), state.cpus[i], before, width);
        ++cpu_lines;
    }
    return cpu_lines;
}

void print_load_average(std::size_t width) {
    char load[LOAD_AVERAGE_SIZE] = {};
    FILE* file = std::fopen("loadavg", "re");
    if (file) {
        if (!std::fgets(load, sizeof load, file))
            load[0] = '\0';
        std::fclose(file);
    }
    if (char* newline = std::strchr(load, '\n'))
        *newline = '\0';
    std::puts(cut(std::string("Load average: ") + load, width ? width - 1 : 0).c_str());
}

// The shares in 64 bits; a whole of 0 shows 0.
struct share_wholes {
    std::uint64_t memory, busy_ticks, process_ticks, all_ticks;
};

void print_process_row(const top_state& state, const process_entry& entry,
                       const share_wholes& wholes) {
    const std::uint64_t vsz_tenths = wholes.memory ? entry.vsz * PER_MILLE / wholes.memory : 0;
    // The process's share of all process ticks, weighted by how busy the
    // processors were.
    std::uint64_t cpu_tenths = 0;
    if (wholes.process_ticks && wholes.all_ticks)
        cpu_tenths = static_cast<std::uint64_t>(entry.cpu_delta) * PER_MILLE * wholes.busy_ticks /
                     wholes.process_ticks / wholes.all_ticks;
    char size[8];
    *format_number_5_columns(entry.vsz, size, " mgtpezy") = '\0';
    std::string row(state.columns + 2, '\0');
    const int written = std::snprintf(
        row.data(), row.size(), "\n%5u%6u %-8.8s %s  %.5s%3u.%c %3d%3u.%c ", entry.pid, entry.ppid,
        uid_to_name_cached(entry.uid), entry.state, size, static_cast<unsigned>(vsz_tenths / 10),
        static_cast<char>('0' + vsz_tenths % 10), entry.last_cpu,
        static_cast<unsigned>(cpu_tenths / 10), static_cast<char>('0' + cpu_tenths % 10));
    std::size_t used = written < 0 ? 0 : std::min<std::size_t>(written, row.size() - 1);
    if (row.size() - used > 1)
        format_process_command_line(std::span(row.data() + used, row.size() - used),
                                    static_cast<pid_t>(entry.pid), entry.comm);
    std::fputs(row.c_str(), stdout);
}

void show_process_screen(top_state& state) {
    const memory_info memory = read_memory_info();
    const std::size_t width = std::min<std::size_t>(state.columns, SUMMARY_WIDTH);
    print_memory_summary(state, memory, width);
    const int cpu_lines = print_cpu_lines(state, width);
    print_load_average(width);
    const char* header = "  PID  PPID USER     STAT   VSZ %VSZ CPU %CPU COMMAND";
    std::printf(state.batch ? "%.*s" : "\x1b[7m%.*s\x1b[m", static_cast<int>(state.columns),
                header);

    const std::uint64_t busy_delta = state.total.busy - state.previous_total.busy;
    const share_wholes wholes{memory.values[MEM_TOTAL], busy_delta,
                              std::max(state.process_tick_sum, busy_delta),
                              state.total.total - state.previous_total.total};
    // Below the summary lines and the header.
    const int shown = std::min<long>(static_cast<long>(state.rows) - 1 - cpu_lines - 2,
                                     static_cast<long>(state.processes.size()) - state.scroll);
    for (int i = 0; i < shown; ++i)
        print_process_row(state, state.processes[static_cast<std::size_t>(state.scroll + i)],
                          wholes);
    std::fputs(state.batch ? "\n" : "\r", stdout);
    std::fflush(nullptr);
}

void show_memory_screen(top_state& state) {
    const memory_info memory = read_memory_info();
    const auto& m = memory.values;
    char line[LINE_SIZE];
    const int width = static_cast<int>(state.columns);
    std::snprintf(line, sizeof line, "Mem total:%lu anon:%lu map:%lu free:%lu", m[MEM_TOTAL],
                  m[MEM_ANON_PAGES], m[MEM_MAPPED], m[MEM_FREE]);
    std::printf(state.batch ? "%.*s\n" : "\x1b[H\x1b[J%.*s\n", width, line);
    std::snprintf(line, sizeof line, " slab:%lu buf:%lu cache:%lu dirty:%lu write:%lu", m[MEM_SLAB],
                  m[MEM_BUFFERS], m[MEM_CACHED], m[MEM_DIRTY], m[MEM_WRITEBACK]);
    std::printf("%.*s\n", width, line);
    std::snprintf(line, sizeof line, "Swap total:%lu free:%lu", m[MEM_SWAP_TOTAL],
                  m[MEM_SWAP_FREE]);
    std::printf("%.*s\n", width, line);
    std::string header = "  PID   VSZ VSZRW   RSS (SHR) DIRTY (SHR) STACK COMMAND";
    const char mark = state.reverse ? '_' : '^';
    std::size_t at = static_cast<std::size_t>(6 * state.memory_field + 5);
    header[at] = mark;
    while (at + 1 < header.size() && header[at + 1] == ' ')
        header[++at] = mark;
    header[static_cast<std::size_t>(6 * state.memory_field + 11)] = mark;
    std::printf(state.batch ? "%.*s" : "\x1b[7m%.*s\x1b[m", width, header.c_str());
    const int shown = std::min<long>(static_cast<long>(state.rows) - 4,
                                     static_cast<long>(state.memories.size()) - state.scroll);
    for (int i = 0; i < shown; ++i) {
        const memory_entry& entry = state.memories[static_cast<std::size_t>(state.scroll + i)];
        std::string row(std::max<std::size_t>(49, state.columns + 1), ' ');
        char number[8];
        *format_number_5_columns(entry.pid, number, " mgtpezy") = '\0';
        std::memcpy(row.data(), number, 5);
        for (int f = 0; f < MEMORY_FIGURES; ++f) {
            *format_number_5_columns(entry.figures[f], number, " mgtpezy") = '\0';
            std::memcpy(row.data() + 6 * (f + 1), number, 5);
        }
        std::size_t length = 48;
        if (state.columns > 48) {
            std::vector<char> command(state.columns - 48 + 1);
            format_process_command_line(command, static_cast<pid_t>(entry.pid), entry.comm);
            const std::string text = command.data();
            row.replace(48, text.size(), text);
            length = 48 + text.size();
        }
        std::printf("\n%.*s", std::min(width, static_cast<int>(length)), row.c_str());
    }
    std::fputs(state.batch ? "\n" : "\r", stdout);
    std::fflush(nullptr);
}

std::int64_t next_key(top_state& state, int timeout_ms) {
    return read_key_code(STDIN_FILENO, state.pending, timeout_ms);
}

// The scroll position a moving key asks for; none for any other key.
std::optional<int> scroll_for_key(const top_state& state, std::int64_t key, int count) {
    const int half = state.rows / 2;
    switch (key) {
    case EDIT_KEY_UP: return state.scroll - 1;
    case EDIT_KEY_DOWN: return state.scroll + 1;
    case EDIT_KEY_HOME: return 0;
    case EDIT_KEY_END: return count - half;
    case EDIT_KEY_PAGE_UP: return state.scroll - half;
    case EDIT_KEY_PAGE_DOWN: return state.scroll + half;
    default: return std::nullopt;
    }
}

// The order of the process list that a letter chooses: its first keys.
struct sort_choice {
    char letter;
    std::size_t count;
    sort_key keys[3];
};
constexpr sort_choice SORT_CHOICES[] = {
    {'n', 1, {BY_PID}},
    {'m', 3, {BY_VSZ, BY_CPU, BY_TICKS}},
    {'p', 3, {BY_CPU, BY_VSZ, BY_TICKS}},
    {'t', 3, {BY_TICKS, BY_VSZ, BY_CPU}},
};

void forget_previous_scan(top_state& state) {
    state.have_previous = false;
    state.previous_ticks.clear();
}

// Applies a command letter to the state and mode; returns what handle_keys
// returns at once, or none when further keys may follow.
std::optional<int> apply_command_letter(top_state& state, int letter, std::uint32_t& mode) {
    for (const sort_choice& choice : SORT_CHOICES) {
        if (choice.letter == letter) {
            std::copy_n(choice.keys, choice.count, state.chain);
            mode = PROCESS_MODE | (mode & THREADS);
            return std::nullopt;
        }
    }
    switch (letter) {
    case 'q': return 0;
    case 'h':
        if (mode == MEMORY_MODE)
            return static_cast<int>(mode);
        mode ^= THREADS;
        forget_previous_scan(state);
        return std::nullopt;
    case 's':
        state.memory_field = (state.memory_field + 1) % MEMORY_FIGURES;
        mode = MEMORY_MODE;
        forget_previous_scan(state);
        return std::nullopt;
    case 'r': state.reverse = !state.reverse; return std::nullopt;
    case 'c':
    case '1':
        state.per_cpu = !state.per_cpu;
        state.cpus.clear();
        state.previous_cpus.clear();
        read_cpu_jiffies(state);
        return std::nullopt;
    default: return static_cast<int>(mode);
    }
}

// The next mode, REDRAW_ONLY, or 0 to quit.
int handle_keys(top_state& state, std::uint32_t mode, double delay) {
    if (state.batch || (state.key_bits & NO_KEYS)) {
        sleep_for_duration(delay);
        return static_cast<int>(mode);
    }
    int timeout = static_cast<int>(delay * 1000);
    for (;;) {
        errno = 0;
        const std::int64_t key = next_key(state, timeout);
        if (key == EDIT_KEY_NONE) {
            if (errno != EAGAIN)
                state.key_bits |= NO_KEYS;
            return static_cast<int>(mode);
        }
        if (key == state.saved.c_cc[VINTR] || key == state.saved.c_cc[VEOF])
            return 0;
        const int count =
            static_cast<int>(mode == MEMORY_MODE ? state.memories.size() : state.processes.size());
        if (const std::optional<int> scroll = scroll_for_key(state, key, count)) {
            state.scroll = std::clamp(*scroll, 0, std::max(0, count - 1));
            return REDRAW_ONLY;
        }
        const int letter =
            key >= 'A' && key <= 'Z' ? static_cast<int>(key) + ('a' - 'A') : static_cast<int>(key);
        if (const std::optional<int> result = apply_command_letter(state, letter, mode))
            return *result;
        // Keys typed together all apply before the next cycle.
        timeout = 0;
    }
}

constexpr const char* TOP_OPTIONS = "d:n:bHm";
enum : unsigned {
    DELAY = option_bit(TOP_OPTIONS, 'd'),
    COUNT = option_bit(TOP_OPTIONS, 'n'),
    BATCH = option_bit(TOP_OPTIONS, 'b'),
    THREADS_OPTION = option_bit(TOP_OPTIONS, 'H'),
    MEMORY = option_bit(TOP_OPTIONS, 'm')
};

// A terminal too small to measure or to use is taken as this one.
constexpr unsigned FALLBACK_COLUMNS = 79, MIN_COLUMNS = 10;
constexpr unsigned FALLBACK_ROWS = 24, MIN_ROWS = 5;
// The pause between the two scans of a first round, whose difference gives
// the shares of the processor.
constexpr useconds_t FIRST_ROUND_PAUSE = 100000;

struct top_settings {
    double delay = DEFAULT_DELAY;
    // The rounds left to show, when -n counts them.
    bool counted = false;
    std::uint32_t iterations = 0;
    std::uint32_t mode = PROCESS_MODE;
};

// -d and -n may come as bare numbers, or with a "-" before them.
top_settings parse_top_options(char** argv, top_state& state) {
    add_dash_to_bare_args(argv);
    const char* delay_text = nullptr;
    const char* count_text = nullptr;
    const unsigned options = parse_options(argv, TOP_OPTIONS, &delay_text, &count_text);
    top_settings settings;
    if (delay_text) {
        std::string text(delay_text[0] == '-' ? delay_text + 1 : delay_text);
        settings.delay = parse_duration(text.data());
    }
    settings.counted = count_text != nullptr;
    if (count_text)
        settings.iterations =
            text_to_u32_or_die(count_text[0] == '-' ? count_text + 1 : count_text);
    state.batch = options & BATCH;
    settings.mode = (options & MEMORY) ? MEMORY_MODE : PROCESS_MODE;
    if (options & THREADS_OPTION)
        settings.mode |= THREADS;
    return settings;
}

// Keys are read also from standard input that is no terminal (a pipe or a
// file of keys); its end or failure stops the key input.
void start_key_input(top_state& state) {
    enter_raw_mode(STDIN_FILENO, state.saved, RAW_NO_SIGNALS);
    for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM})
        signal(number, restore_terminal_and_die);
}

void measure_screen(top_state& state) {
    if (state.batch) {
        state.rows = INT_MAX;
        return;
    }
    unsigned width = FALLBACK_COLUMNS, height = FALLBACK_ROWS;
    query_terminal_size(STDOUT_FILENO, &width, &height);
    state.columns = width < MIN_COLUMNS ? FALLBACK_COLUMNS : width;
    state.rows = height < MIN_ROWS ? static_cast<int>(FALLBACK_ROWS) : static_cast<int>(height);
}

// Scans /proc for the mode, twice in a first round of the process screen;
// false after reporting that nothing could be read.
bool take_snapshot(top_state& state, std::uint32_t mode) {
    scan(state, mode);
    if (state.processes.empty() && state.memories.empty()) {
        report_error("no process info in /proc");
        return false;
    }
    if (mode != MEMORY_MODE) {
        compute_process_cpu_deltas(state);
        if (!state.have_previous) {
            state.have_previous = true;
            usleep(FIRST_ROUND_PAUSE);
            scan(state, mode);
            compute_process_cpu_deltas(state);
        }
    }
    sort_lists(state);
    return true;
}

constexpr int ROUNDS_DONE = -2;

// Shows the snapshot until a key asks for another; returns the next mode (0
// when a key quits), or ROUNDS_DONE when the rounds of -n have been shown.
int show_snapshot(top_state& state, top_settings& settings, std::uint32_t mode) {
    for (;;) {
        if (mode == MEMORY_MODE)
            show_memory_screen(state);
        else
            show_process_screen(state);
        if (settings.counted && --settings.iterations == 0)
            return ROUNDS_DONE;
        const int next = handle_keys(state, mode, settings.delay);
        if (next != REDRAW_ONLY)
            return next;
    }
}

} // namespace

int top_entry(int, char** argv) {
    top_state state;
    top_settings settings = parse_top_options(argv, state);
    running_state = &state;
    if (chdir("/proc") != 0)
        fatal_errno("can't change directory to '%s'", "/proc");
    if (!state.batch)
        start_key_input(state);
    std::uint32_t mode = settings.mode;
    if (const int next = handle_keys(state, mode, 0); next != REDRAW_ONLY)
        mode = static_cast<std::uint32_t>(next);
    while (mode != 0) {
        measure_screen(state);
        if (!take_snapshot(state, mode))
            break;
        const int next = show_snapshot(state, settings, mode);
        if (next == ROUNDS_DONE)
            break;
        drop_id_name_caches();
        mode = static_cast<std::uint32_t>(next);
    }
    std::putchar('\n');
    std::fflush(stdout);
    if (!state.batch)
        tcsetattr(STDIN_FILENO, TCSANOW, &state.saved);
    running_state = nullptr;
    return 0;
}
