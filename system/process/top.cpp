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

struct memory_entry {
    std::uint32_t pid;
    char comm[16];
    std::uint64_t figures[7]; // vsz vszrw rss rss_shared dirty dirty_shared stack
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

struct memory_info {
    unsigned long values[13] = {};
};

memory_info read_memory_info() {
    static constexpr const char* KEYS[] = {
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

void show_process_screen(top_state& state) {
    const memory_info memory = read_memory_info();
    const auto& m = memory.values;
    const std::size_t width = std::min<unsigned>(state.columns, 100);
    char line[LINE_SIZE];
    std::snprintf(line, std::min(width + 1, sizeof line),
                  "Mem: %luK used, %luK free, %luK shrd, %luK buff, %luK cached", m[0] - m[1], m[1],
                  m[2] + m[3], m[4], m[5]);
    std::printf(state.batch ? "%s\n" : "\x1b[H\x1b[J%s\n", line);

    int cpu_lines = 0;
    auto cpu_line = [&](const char* number, const cpu_jiffies& now, const cpu_jiffies& before) {
        std::uint64_t whole = now.total - before.total;
        if (whole == 0)
            whole = 1;
        const std::string text =
            std::string("CPU") + number + ":" + format_tenths_percent(now.usr - before.usr, whole) +
            "usr" + format_tenths_percent(now.sys - before.sys, whole) + "sys" +
            format_tenths_percent(now.nic - before.nic, whole) + "nic" +
            format_tenths_percent(now.idle - before.idle, whole) + "idle" +
            format_tenths_percent(now.iowait - before.iowait, whole) + "io" +
            format_tenths_percent(now.irq - before.irq, whole) + "irq" +
            format_tenths_percent(now.softirq - before.softirq, whole) + "sirq";
        std::puts(cut(text, width).c_str());
        ++cpu_lines;
    };
    if (state.per_cpu && !state.cpus.empty()) {
        for (std::size_t i = 0; i < state.cpus.size() && cpu_lines < state.rows - 1; ++i) {
            const cpu_jiffies before =
                i < state.previous_cpus.size() ? state.previous_cpus[i] : cpu_jiffies{};
            cpu_line(std::to_string(i).c_str(), state.cpus[i], before);
        }
    } else {
        cpu_line("", state.total, state.previous_total);
    }
    {
        char load[86] = {};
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
    const char* header = "  PID  PPID USER     STAT   VSZ %VSZ CPU %CPU COMMAND";
    std::printf(state.batch ? "%.*s" : "\x1b[7m%.*s\x1b[m", static_cast<int>(state.columns),
                header);

    // The shares in 64 bits; a whole of 0 shows 0.
    const std::uint64_t mem_total = m[0];
    std::uint64_t busy_delta = state.total.busy - state.previous_total.busy;
    std::uint64_t ticks_whole = std::max(state.process_tick_sum, busy_delta);
    const std::uint64_t total_delta = state.total.total - state.previous_total.total;
    int shown = std::min<long>(static_cast<long>(state.rows) - 1 - cpu_lines - 2,
                               static_cast<long>(state.processes.size()) - state.scroll);
    for (int i = 0; i < shown; ++i) {
        const process_entry& entry = state.processes[static_cast<std::size_t>(state.scroll + i)];
        const std::uint64_t vsz_tenths = mem_total ? entry.vsz * 1000 / mem_total : 0;
        // The process's share of all process ticks, weighted by how busy
        // the processors were.
        std::uint64_t cpu_tenths = 0;
        if (ticks_whole && total_delta)
            cpu_tenths = static_cast<std::uint64_t>(entry.cpu_delta) * 1000 * busy_delta /
                         ticks_whole / total_delta;
        char size[8];
        *format_number_5_columns(entry.vsz, size, " mgtpezy") = '\0';
        std::string row(state.columns + 2, '\0');
        const int written = std::snprintf(
            row.data(), row.size(), "\n%5u%6u %-8.8s %s  %.5s%3u.%c %3d%3u.%c ", entry.pid,
            entry.ppid, uid_to_name_cached(entry.uid), entry.state, size,
            static_cast<unsigned>(vsz_tenths / 10), static_cast<char>('0' + vsz_tenths % 10),
            entry.last_cpu, static_cast<unsigned>(cpu_tenths / 10),
            static_cast<char>('0' + cpu_tenths % 10));
        std::size_t used = written < 0 ? 0 : std::min<std::size_t>(written, row.size() - 1);
        if (row.size() - used > 1)
            format_process_command_line(std::span(row.data() + used, row.size() - used),
                                        static_cast<pid_t>(entry.pid), entry.comm);
        std::fputs(row.c_str(), stdout);
    }
    std::fputs(state.batch ? "\n" : "\r", stdout);
    std::fflush(nullptr);
}

void show_memory_screen(top_state& state) {
    const memory_info memory = read_memory_info();
    const auto& m = memory.values;
    char line[LINE_SIZE];
    const int width = static_cast<int>(state.columns);
    std::snprintf(line, sizeof line, "Mem total:%lu anon:%lu map:%lu free:%lu", m[0], m[10], m[11],
                  m[1]);
    std::printf(state.batch ? "%.*s\n" : "\x1b[H\x1b[J%.*s\n", width, line);
    std::snprintf(line, sizeof line, " slab:%lu buf:%lu cache:%lu dirty:%lu write:%lu", m[12], m[4],
                  m[5], m[8], m[9]);
    std::printf("%.*s\n", width, line);
    std::snprintf(line, sizeof line, "Swap total:%lu free:%lu", m[6], m[7]);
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
        for (int f = 0; f < 7; ++f) {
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
        int scroll = state.scroll;
        switch (key) {
        case EDIT_KEY_UP: scroll -= 1; break;
        case EDIT_KEY_DOWN: scroll += 1; break;
        case EDIT_KEY_HOME: scroll = 0; break;
        case EDIT_KEY_END: scroll = count - state.rows / 2; break;
        case EDIT_KEY_PAGE_UP: scroll -= state.rows / 2; break;
        case EDIT_KEY_PAGE_DOWN: scroll += state.rows / 2; break;
        default: scroll = INT_MIN; break;
        }
        if (scroll != INT_MIN) {
            state.scroll = std::clamp(scroll, 0, std::max(0, count - 1));
            return REDRAW_ONLY;
        }
        const int letter =
            key >= 'A' && key <= 'Z' ? static_cast<int>(key) + 32 : static_cast<int>(key);
        switch (letter) {
        case 'q': return 0;
        case 'n':
            state.chain[0] = BY_PID;
            mode = PROCESS_MODE | (mode & THREADS);
            break;
        case 'm':
            state.chain[0] = BY_VSZ, state.chain[1] = BY_CPU, state.chain[2] = BY_TICKS;
            mode = PROCESS_MODE | (mode & THREADS);
            break;
        case 'p':
            state.chain[0] = BY_CPU, state.chain[1] = BY_VSZ, state.chain[2] = BY_TICKS;
            mode = PROCESS_MODE | (mode & THREADS);
            break;
        case 't':
            state.chain[0] = BY_TICKS, state.chain[1] = BY_VSZ, state.chain[2] = BY_CPU;
            mode = PROCESS_MODE | (mode & THREADS);
            break;
        case 'h':
            if (mode == MEMORY_MODE)
                return static_cast<int>(mode);
            mode ^= THREADS;
            state.have_previous = false;
            state.previous_ticks.clear();
            break;
        case 's':
            state.memory_field = (state.memory_field + 1) % 7;
            mode = MEMORY_MODE;
            state.have_previous = false;
            state.previous_ticks.clear();
            break;
        case 'r': state.reverse = !state.reverse; break;
        case 'c':
        case '1':
            state.per_cpu = !state.per_cpu;
            state.cpus.clear();
            state.previous_cpus.clear();
            read_cpu_jiffies(state);
            break;
        default: return static_cast<int>(mode);
        }
        // Keys typed together all apply before the next cycle.
        timeout = 0;
    }
}

} // namespace

int top_entry(int, char** argv) {
    static constexpr const char* TOP_OPTIONS = "d:n:bHm";
    enum : unsigned {
        DELAY = option_bit(TOP_OPTIONS, 'd'),
        COUNT = option_bit(TOP_OPTIONS, 'n'),
        BATCH = option_bit(TOP_OPTIONS, 'b'),
        THREADS_OPTION = option_bit(TOP_OPTIONS, 'H'),
        MEMORY = option_bit(TOP_OPTIONS, 'm')
    };
    add_dash_to_bare_args(argv);
    const char* delay_text = nullptr;
    const char* count_text = nullptr;
    const unsigned options = parse_options(argv, TOP_OPTIONS, &delay_text, &count_text);
    top_state state;
    running_state = &state;
    double delay = DEFAULT_DELAY;
    if (delay_text) {
        std::string text(delay_text[0] == '-' ? delay_text + 1 : delay_text);
        delay = parse_duration(text.data());
    }
    std::uint32_t iterations = 0;
    if (count_text)
        iterations = text_to_u32_or_die(count_text[0] == '-' ? count_text + 1 : count_text);
    state.batch = options & BATCH;
    if (chdir("/proc") != 0)
        fatal_errno("can't change directory to '%s'", "/proc");
    if (!state.batch) {
        // Keys are read also from standard input that is no terminal (a pipe
        // or a file of keys); its end or failure stops the key input.
        enter_raw_mode(STDIN_FILENO, state.saved, RAW_NO_SIGNALS);
        for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM})
            signal(number, restore_terminal_and_die);
    }
    std::uint32_t mode = (options & MEMORY) ? MEMORY_MODE : PROCESS_MODE;
    if (options & THREADS_OPTION)
        mode |= THREADS;
    int next = handle_keys(state, mode, 0);
    if (next != REDRAW_ONLY)
        mode = static_cast<std::uint32_t>(next);
    while (mode != 0) {
        if (state.batch) {
            state.rows = INT_MAX;
        } else {
            unsigned width = 79, height = 24;
            query_terminal_size(STDOUT_FILENO, &width, &height);
            state.columns = width < 10 ? 79 : width;
            state.rows = height < 5 ? 24 : static_cast<int>(height);
        }
        scan(state, mode);
        if (state.processes.empty() && state.memories.empty()) {
            report_error("no process info in /proc");
            break;
        }
        if (mode != MEMORY_MODE) {
            compute_process_cpu_deltas(state);
            if (!state.have_previous) {
                state.have_previous = true;
                usleep(100000);
                scan(state, mode);
                compute_process_cpu_deltas(state);
            }
        }
        sort_lists(state);
        bool quit = false;
        for (;;) {
            if (mode == MEMORY_MODE)
                show_memory_screen(state);
            else
                show_process_screen(state);
            if (count_text && --iterations == 0) {
                quit = true;
                break;
            }
            next = handle_keys(state, mode, delay);
            if (next != REDRAW_ONLY)
                break;
        }
        if (quit)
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
