// nmeter: one line of system figures at a fixed interval.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/process/proc_stats.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("nmeter", nmeter_entry, usr_bin, drop,
                "[-d MSEC] FORMAT_STRING\n"
                "\n"
                "Monitor system in real time\n"
                "\n"
                " -d MSEC\tMilliseconds between updates, default:1000, none:0\n"
                "\n"
                "Format specifiers:\n"
                " %Nc or %[cN]\tMonitor CPU. N - bar size (default 10)\n"
                "\t\t(displays: S:system U:user N:niced D:iowait I:irq i:softirq)\n"
                " %[nINTERFACE]\tNetwork INTERFACE\n"
                " %m\t\tAllocated memory\n"
                " %[mf]\t\tFree memory\n"
                " %[mt]\t\tTotal memory\n"
                " %s\t\tAllocated swap\n"
                " %f\t\tNumber of used file descriptors\n"
                " %Ni\t\tTotal/specific IRQ rate\n"
                " %x\t\tContext switch rate\n"
                " %p\t\tForks\n"
                " %[pn]\t\t# of processes\n"
                " %b\t\tBlock io\n"
                " %Nt\t\tTime (with N decimal points)\n"
                " %NT\t\tZero-based timestamp (with N decimal points)\n"
                " %r\t\tPrint <cr> instead of <lf> at EOL");

namespace {

constexpr std::size_t LINE_SIZE = 1024;
constexpr const char UNITS[] = " kmgtpezy";

// A /proc file read whole once a line; none when it cannot be read.
struct proc_file {
    const char* name;
    std::optional<std::string> content;
    bool read_in_cycle = false;
};

struct meter_state {
    bool cycle = false;
    bool kernel_24 = false;
    char line_end = '\n';
    long delay_us = 1000000;
    std::string line;
    timeval start{};
    timeval now{};
    proc_file files[6] = {
        proc_file{"stat", {}, false},      proc_file{"loadavg", {}, false},
        proc_file{"net/dev", {}, false},   proc_file{"meminfo", {}, false},
        proc_file{"diskstats", {}, false}, proc_file{"sys/fs/file-nr", {}, false}};
};

enum file_index { STAT, LOADAVG, NET_DEV, MEMINFO, DISKSTATS, FILE_NR };

const std::string* read_proc(meter_state& state, file_index which) {
    proc_file& file = state.files[which];
    if (file.read_in_cycle != state.cycle || !file.content || file.content->empty()) {
        file.read_in_cycle = state.cycle;
        file.content = read_file_alloc(file.name);
    }
    return file.content ? &*file.content : nullptr;
}

// The numbers on the line that begins with key, after it; empty without.
std::vector<std::uint64_t> numbers_after(const std::string* text, std::string_view key) {
    if (!text)
        return {};
    const auto line = line_starting_with(*text, key);
    return line ? numbers_in(line->substr(key.size())) : std::vector<std::uint64_t>{};
}

void put(meter_state& state, const std::string& text) {
    const std::size_t room = LINE_SIZE - 1 - std::min(state.line.size(), LINE_SIZE - 1);
    state.line.append(text, 0, std::min(room, text.size()));
}

void put_number(meter_state& state, std::uint64_t value) {
    char buffer[8];
    char* end = format_number_4_columns(value, buffer, UNITS);
    put(state, std::string(buffer, end));
}

std::uint64_t delta(std::uint64_t& previous, std::uint64_t now) {
    const std::uint64_t change = now >= previous ? now - previous : 0;
    previous = now;
    return change;
}

struct nmeter_item {
    char letter;
    std::string parameter;
    std::string text; // literal text before the item
    std::vector<std::uint64_t> previous;
    bool primed = false;
};

// The processor bar: each state gets its share of the cells.
void collect_cpu_bar(meter_state& state, nmeter_item& item) {
    int width = item.parameter.empty() ? 10 : std::atoi(item.parameter.c_str());
    if (width <= 0)
        width = 1;
    if (width > 1000)
        width = 1000;
    const std::vector<std::uint64_t> values = numbers_after(read_proc(state, STAT), "cpu ");
    if (values.size() < 7) {
        put(state, std::string(static_cast<std::size_t>(width), '?'));
        return;
    }
    item.previous.resize(7);
    std::uint64_t deltas[7], sum = 0;
    for (int i = 0; i < 7; ++i) {
        deltas[i] = delta(item.previous[i], values[i]);
        sum += deltas[i];
    }
    if (!item.primed || sum == 0) {
        item.primed = true;
        put(state, std::string(static_cast<std::size_t>(width), '?'));
        return;
    }
    // Cells by share, the largest remainders rounding up.
    std::uint64_t cells[7], remainders[7], used = 0;
    for (int i = 0; i < 7; ++i) {
        cells[i] = deltas[i] * static_cast<std::uint64_t>(width) / sum;
        remainders[i] = deltas[i] * static_cast<std::uint64_t>(width) % sum;
        used += cells[i];
    }
    while (used < static_cast<std::uint64_t>(width)) {
        int largest = 0;
        for (int i = 1; i < 7; ++i) {
            if (remainders[i] > remainders[largest])
                largest = i;
        }
        ++cells[largest];
        remainders[largest] = 0;
        ++used;
    }
    // user nice system idle iowait irq softirq, drawn S U N D I i.
    static constexpr int ORDER[] = {2, 0, 1, 4, 5, 6};
    static constexpr char LETTERS[] = "SUNDIi";
    std::string bar;
    for (int i = 0; i < 6; ++i)
        bar.append(cells[ORDER[i]], LETTERS[i]);
    bar.append(static_cast<std::size_t>(width) - std::min<std::size_t>(bar.size(), width), '.');
    put(state, bar);
}

// Memory or swap in use, or (with "t" and "f") all memory and free memory.
void collect_memory(meter_state& state, nmeter_item& item) {
    const std::string* meminfo = read_proc(state, MEMINFO);
    auto value = [&](const char* key) {
        return meminfo ? meminfo_value(*meminfo, key) : std::nullopt;
    };
    std::optional<std::uint64_t> kib;
    if (item.letter == 's') {
        const auto total = value("SwapTotal"), free_swap = value("SwapFree");
        if (total && free_swap)
            kib = *total >= *free_swap ? *total - *free_swap : 0;
    } else if (const auto total = value("MemTotal")) {
        const std::uint64_t free_memory = value("MemFree").value_or(0) +
                                          value("Buffers").value_or(0) +
                                          value("Cached").value_or(0) + value("Slab").value_or(0);
        if (item.parameter == "t")
            kib = *total;
        else if (item.parameter == "f")
            kib = free_memory;
        else
            kib = *total >= free_memory ? *total - free_memory : 0;
    }
    if (!kib) {
        put(state, "????");
        return;
    }
    put_number(state, *kib * 1024);
}

// The count of open files.
void collect_open_files(meter_state& state) {
    const std::string* file_nr = read_proc(state, FILE_NR);
    if (!file_nr) {
        put(state, "????");
        return;
    }
    const std::uint64_t count = std::strtoull(file_nr->c_str(), nullptr, 10);
    put_number(state, count);
}

// Interrupts, context switches or forks since the last line; "pn" is the
// number of processes.
void collect_counter(meter_state& state, nmeter_item& item) {
    if (item.letter == 'p' && item.parameter == "n") {
        const std::string* loadavg = read_proc(state, LOADAVG);
        const char* slash = loadavg ? std::strchr(loadavg->c_str(), '/') : nullptr;
        if (!slash) {
            put(state, "????");
            return;
        }
        put_number(state, std::strtoull(slash + 1, nullptr, 10));
        return;
    }
    const char* key = item.letter == 'i' ? "intr" : item.letter == 'x' ? "ctxt" : "processes";
    const auto values = numbers_after(read_proc(state, STAT), key);
    std::size_t index = 0;
    if (item.letter == 'i' && !item.parameter.empty())
        index = static_cast<std::size_t>(std::atoi(item.parameter.c_str())) + 1;
    if (index >= values.size()) {
        put(state, "????");
        return;
    }
    item.previous.resize(1);
    const std::uint64_t change = delta(item.previous[0], values[index]);
    put_number(state, item.primed ? change : 0);
    item.primed = true;
}

// Bytes received and sent by an interface since the last line.
void collect_network(meter_state& state, nmeter_item& item) {
    const std::string* net = read_proc(state, NET_DEV);
    const std::string key = item.parameter + ":";
    std::vector<std::uint64_t> values;
    if (net) {
        std::size_t at = 0;
        while (at < net->size() && values.empty()) {
            std::size_t end = net->find('\n', at);
            if (end == std::string::npos)
                end = net->size();
            std::string line = net->substr(at, end - at);
            const std::size_t first = line.find_first_not_of(' ');
            if (first != std::string::npos && line.compare(first, key.size(), key) == 0) {
                const std::string rest = line.substr(first + key.size());
                values = numbers_after(&rest, "");
            }
            at = end + 1;
        }
    }
    if (values.size() < 11) {
        put(state, " ???? ????");
        return;
    }
    // Bytes and errors, received and sent; a '*' before a figure marks
    // errors in that direction since the last line.
    item.previous.resize(4);
    const std::uint64_t received = delta(item.previous[0], values[0]);
    const std::uint64_t receive_errors = delta(item.previous[1], values[2]);
    const std::uint64_t sent = delta(item.previous[2], values[8]);
    const std::uint64_t send_errors = delta(item.previous[3], values[10]);
    put(state, item.primed && receive_errors ? "*" : " ");
    put_number(state, item.primed ? received : 0);
    put(state, item.primed && send_errors ? "*" : " ");
    put_number(state, item.primed ? sent : 0);
    item.primed = true;
}

// Bytes read from and written to the disks since the last line.
void collect_blocks(meter_state& state, nmeter_item& item) {
    std::uint64_t in = 0, out = 0;
    if (state.kernel_24) {
        const auto values = numbers_after(read_proc(state, STAT), "page");
        if (values.size() >= 2) {
            in = values[0];
            out = values[1];
        }
    } else if (const std::string* disks = read_proc(state, DISKSTATS)) {
        for_each_text_line(*disks, [&](std::string_view line) {
            diskstats_line disk;
            if (parse_diskstats_line(line, disk) && disk.full_form) {
                in += disk.sectors_read;
                out += disk.sectors_written;
            }
        });
    }
    item.previous.resize(2);
    const std::uint64_t read_change = delta(item.previous[0], in);
    const std::uint64_t write_change = delta(item.previous[1], out);
    put_number(state, item.primed ? read_change * 512 : 0);
    put(state, " ");
    put_number(state, item.primed ? write_change * 512 : 0);
    item.primed = true;
}

// The time of day, or with T the time since the start.
void collect_time(meter_state& state, nmeter_item& item) {
    const int digits = std::min(6, std::max(0, std::atoi(item.parameter.c_str())));
    timeval shown = state.now;
    std::tm parts{};
    if (item.letter == 'T') {
        timersub(&state.now, &state.start, &shown);
        gmtime_r(&shown.tv_sec, &parts);
    } else {
        localtime_r(&shown.tv_sec, &parts);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(parts.tm_hour),
                  static_cast<unsigned>(parts.tm_min), static_cast<unsigned>(parts.tm_sec));
    put(state, text);
    if (digits) {
        long fraction = shown.tv_usec;
        for (int i = digits; i < 6; ++i)
            fraction /= 10;
        std::snprintf(text, sizeof text, ".%0*ld", digits, fraction);
        put(state, text);
    }
}

void collect(meter_state& state, nmeter_item& item) {
    switch (item.letter) {
    case 'c': collect_cpu_bar(state, item); return;
    case 'm':
    case 's': collect_memory(state, item); return;
    case 'f': collect_open_files(state); return;
    case 'i':
    case 'x':
    case 'p': collect_counter(state, item); return;
    case 'n': collect_network(state, item); return;
    case 'b': collect_blocks(state, item); return;
    case 't':
    case 'T': collect_time(state, item); return;
    default: return;
    }
}

std::vector<nmeter_item> parse_format(meter_state& state, const char* format) {
    std::vector<nmeter_item> items;
    std::string text;
    for (const char* at = format; *at; ++at) {
        if (*at != '%') {
            text += *at;
            continue;
        }
        ++at;
        if (*at == '%') {
            text += '%';
            continue;
        }
        nmeter_item item;
        if (*at == '[') {
            ++at;
            item.letter = *at;
            if (!*at)
                show_usage_and_exit();
            const char* close = std::strchr(at + 1, ']');
            if (!close)
                show_usage_and_exit();
            item.parameter.assign(at + 1, close);
            at = close;
        } else {
            const char* letter = at;
            while (*letter >= '0' && *letter <= '9')
                ++letter;
            item.parameter.assign(at, letter);
            item.letter = *letter;
            at = letter;
        }
        if (!item.letter || !std::strchr("ncmsfixptTbr", item.letter))
            show_usage_and_exit();
        if (item.letter == 'n' && item.parameter.empty())
            show_usage_and_exit();
        if (item.letter == 'r')
            state.line_end = '\r';
        item.text = text;
        text.clear();
        items.push_back(std::move(item));
    }
    nmeter_item tail;
    tail.letter = 0;
    tail.text = text;
    items.push_back(std::move(tail));
    return items;
}

// Sleeps until the next multiple of the delay: the first pause on the wall
// clock (one second for a delay above a second), the others counted from the
// start of the second when the delay divides a second, else from the start
// time.
void sleep_to_next_tick(const meter_state& state, bool first) {
    if (state.delay_us <= 0)
        return;
    timeval now;
    gettimeofday(&now, nullptr);
    long wait;
    if (first && state.delay_us > 1000000) {
        wait = 1000000;
    } else if (first || 1000000 % state.delay_us == 0) {
        wait = state.delay_us - now.tv_usec % state.delay_us;
    } else {
        timeval since;
        timersub(&now, &state.start, &since);
        const long long elapsed = since.tv_sec * 1000000LL + since.tv_usec;
        wait = state.delay_us - static_cast<long>(elapsed % state.delay_us);
    }
    if (wait < state.delay_us / 128)
        wait += state.delay_us;
    usleep(static_cast<useconds_t>(wait));
}

} // namespace

int nmeter_entry(int, char** argv) {
    const char* delay_text = nullptr;
    parse_options(argv, "^d:\0=1", &delay_text);
    meter_state state;
    if (delay_text) {
        const int milliseconds = text_to_i32_or_die(delay_text);
        // 0 means no pause; a negative delay is no interval at all.
        if (milliseconds < 0)
            show_usage_and_exit();
        state.delay_us = milliseconds * 1000L;
    }
    if (chdir("/proc") != 0)
        fatal_errno("can't change directory to '%s'", "/proc");
    const std::optional<std::string> version = read_file_alloc("version");
    state.kernel_24 = version && version->find(" 2.4.") != std::string::npos;
    std::vector<nmeter_item> items = parse_format(state, argv[optind]);
    gettimeofday(&state.start, nullptr);
    state.now = state.start;
    for (nmeter_item& item : items)
        collect(state, item);
    state.line.clear();
    sleep_to_next_tick(state, true);
    for (;;) {
        state.cycle = !state.cycle;
        gettimeofday(&state.now, nullptr);
        for (nmeter_item& item : items) {
            put(state, item.text);
            collect(state, item);
        }
        state.line += state.line_end;
        if (write_all(STDOUT_FILENO, state.line.data(), state.line.size()) < 0)
            fatal_errno("write error");
        state.line.clear();
        sleep_to_next_tick(state, false);
    }
}
