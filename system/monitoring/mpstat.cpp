// mpstat and iostat: processor, interrupt and disk statistics from /proc.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/io/io.h"
#include "lib/process/proc_stats.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("mpstat", mpstat_entry, bin, drop,
                "[-A] [-I CPU|SCPU|SUM|ALL] [-u] [-P num[,...]|ALL] [INTERVAL [COUNT]]\n"
                "\n"
                "Per-processor statistics\n"
                "\n"
                "\t-A\t\t\tSame as -I ALL -u -P ALL\n"
                "\t-I CPU|SCPU|SUM|ALL\tReport interrupt statistics\n"
                "\t-P num|ALL\t\tProcessor to monitor\n"
                "\t-u\t\t\tReport CPU utilization");

KORVANE_COMMAND("iostat", iostat_entry, bin, drop,
                "[-c] [-d] [-t] [-z] [-k|-m] [ALL|BLOCKDEV...] [INTERVAL [COUNT]]\n"
                "\n"
                "Report CPU and I/O statistics\n"
                "\n"
                "\t-c\tShow CPU utilization\n"
                "\t-d\tShow device utilization\n"
                "\t-t\tPrint current time\n"
                "\t-z\tOmit devices with no activity\n"
                "\t-k\tUse kb/s\n"
                "\t-m\tUse Mb/s");

namespace {

// user nice system idle iowait irq softirq steal guest, in that order of
// /proc/stat, kept in the order of the reports below.
struct cpu_record {
    std::uint64_t usr = 0, nice = 0, sys = 0, idle = 0, iowait = 0, steal = 0, irq = 0, soft = 0,
                  guest = 0;
    std::uint64_t total() const { return usr + nice + sys + idle + iowait + steal + irq + soft; }
};

bool read_cpu_line(std::string_view line, cpu_record& record) {
    cpu_ticks ticks;
    if (parse_cpu_ticks(line, ticks) < 4)
        return false;
    record = {ticks.user,  ticks.nice, ticks.system,  ticks.idle, ticks.iowait,
              ticks.steal, ticks.irq,  ticks.softirq, ticks.guest};
    return true;
}

// "all" first, then each CPU; the "intr" total beside.
struct stat_sample {
    std::vector<cpu_record> cpus;
    std::uint64_t interrupts = 0;
};

stat_sample read_stat(unsigned cpu_count) {
    stat_sample sample;
    sample.cpus.resize(cpu_count + 1);
    const std::optional<std::string> text = read_file_alloc("/proc/stat");
    if (!text)
        return sample;
    for_each_text_line(*text, [&](std::string_view line) {
        if (line.substr(0, 3) == "cpu") {
            cpu_record record;
            if (!read_cpu_line(line, record))
                return;
            if (line.size() > 3 && line[3] == ' ') {
                sample.cpus[0] = record;
            } else {
                const unsigned number = static_cast<unsigned>(
                    std::strtoul(std::string(line.substr(3, 12)).c_str(), nullptr, 10));
                if (number < cpu_count)
                    sample.cpus[number + 1] = record;
            }
        }
    });
    sample.interrupts = first_number_after(*text, "intr ").value_or(0);
    return sample;
}

std::uint64_t read_uptime_ticks(long ticks_per_second) {
    FILE* file = std::fopen("/proc/uptime", "re");
    unsigned long seconds = 0, hundredths = 0;
    const bool read = file && std::fscanf(file, "%lu.%lu", &seconds, &hundredths) == 2;
    if (file)
        std::fclose(file);
    if (!read)
        fatal_error("can't read '%s'", "/proc/uptime");
    return static_cast<std::uint64_t>(seconds) * static_cast<std::uint64_t>(ticks_per_second) +
           hundredths * static_cast<std::uint64_t>(ticks_per_second) / 100;
}

std::uint64_t change(std::uint64_t now, std::uint64_t before) {
    if (now >= before)
        return now - before;
    // A 32-bit counter that wrapped.
    if (before <= 0xFFFFFFFFull)
        return (now + 0x100000000ull - before) & 0xFFFFFFFFull;
    return 0;
}

double percent_of_delta(std::uint64_t now, std::uint64_t before, std::uint64_t total) {
    return total ? 100.0 * static_cast<double>(change(now, before)) / static_cast<double>(total)
                 : 0;
}

void print_header(const char* format) {
    utsname names;
    uname(&names);
    const std::time_t now = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%x", std::localtime(&now));
    std::printf(format, names.sysname, names.release, names.nodename, date, names.machine,
                count_cpus_in_proc_stat());
}

std::string time_column() {
    const std::time_t now = std::time(nullptr);
    char text[64];
    std::strftime(text, sizeof text, "%X", std::localtime(&now));
    return text;
}

// ---- mpstat -----------------------------------------------------------------

enum : unsigned {
    REPORT_CPU = 1 << 0,
    REPORT_SUM = 1 << 1,
    REPORT_IRQ_CPU = 1 << 2,
    REPORT_SOFTIRQ_CPU = 1 << 3,
};

// Counts of each line of /proc/interrupts or /proc/softirqs, by CPU.
struct irq_table {
    std::vector<std::string> names;
    std::vector<std::vector<std::uint64_t>> counts; // [line][cpu]
};

irq_table read_irq_table(const char* path, unsigned cpu_count) {
    irq_table table;
    const std::optional<std::string> text = read_file_alloc(path);
    if (!text)
        return table;
    for (interrupt_line& line : parse_interrupt_lines(*text)) {
        if (table.names.size() == 256)
            break;
        line.name.resize(std::min<std::size_t>(line.name.size(), 15));
        line.counts.resize(cpu_count, 0);
        table.names.push_back(std::move(line.name));
        table.counts.push_back(std::move(line.counts));
    }
    return table;
}

struct mpstat_sample {
    stat_sample stat;
    std::vector<std::uint64_t> cpu_interrupts; // numbered lines of /proc/interrupts, by CPU
    irq_table interrupts;
    irq_table softirqs;
    std::uint64_t uptime = 0;
};

mpstat_sample take_mpstat_sample(unsigned cpu_count, long ticks) {
    mpstat_sample sample;
    sample.stat = read_stat(cpu_count);
    sample.interrupts = read_irq_table("/proc/interrupts", cpu_count);
    sample.softirqs = read_irq_table("/proc/softirqs", cpu_count);
    sample.cpu_interrupts.assign(cpu_count, 0);
    for (std::size_t line = 0; line < sample.interrupts.names.size(); ++line) {
        const std::string& name = sample.interrupts.names[line];
        if (name.empty() || name[0] < '0' || name[0] > '9')
            continue;
        for (unsigned cpu = 0; cpu < cpu_count; ++cpu)
            sample.cpu_interrupts[cpu] += sample.interrupts.counts[line][cpu];
    }
    sample.uptime = read_uptime_ticks(ticks);
    return sample;
}

struct mpstat_state {
    unsigned cpu_count;
    long ticks;
    unsigned reports;
    std::vector<bool> selected; // [0] all, [n + 1] CPU n
};

void print_cpu_report(const mpstat_state& state, const mpstat_sample& before,
                      const mpstat_sample& now, const std::string& when) {
    std::printf(
        "\n%-11s  CPU    %%usr   %%nice    %%sys %%iowait    %%irq   %%soft  %%steal  %%guest "
        "  %%idle\n",
        when.c_str());
    for (unsigned i = 0; i <= state.cpu_count; ++i) {
        if (!state.selected[i])
            continue;
        const cpu_record& a = before.stat.cpus[i];
        const cpu_record& b = now.stat.cpus[i];
        if (i == 0)
            std::printf("%-11s  all", when.c_str());
        else
            std::printf("%-11s %4u", when.c_str(), i - 1);
        if (b.total() == 0) {
            // Gone offline: nothing was counted.
            std::printf(
                "    0.00    0.00    0.00    0.00    0.00    0.00    0.00    0.00    0.00\n");
            continue;
        }
        const std::uint64_t total = change(b.total(), a.total());
        const double user =
            percent_of_delta(b.usr, a.usr, total) - percent_of_delta(b.guest, a.guest, total);
        std::printf(
            " %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n", user < 0 ? 0 : user,
            percent_of_delta(b.nice, a.nice, total), percent_of_delta(b.sys, a.sys, total),
            percent_of_delta(b.iowait, a.iowait, total), percent_of_delta(b.irq, a.irq, total),
            percent_of_delta(b.soft, a.soft, total), percent_of_delta(b.steal, a.steal, total),
            percent_of_delta(b.guest, a.guest, total), percent_of_delta(b.idle, a.idle, total));
    }
}

double per_second(std::uint64_t delta, std::uint64_t interval, long ticks) {
    return interval ? static_cast<double>(delta) / static_cast<double>(interval) *
                          static_cast<double>(ticks)
                    : 0;
}

// The interval of a CPU (0: all) in ticks.
std::uint64_t interval_of(const mpstat_state& state, const mpstat_sample& before,
                          const mpstat_sample& now, unsigned i) {
    if (state.cpu_count > 1)
        return change(now.uptime, before.uptime);
    return change(now.stat.cpus[i].total(), before.stat.cpus[i].total());
}

void print_sum_report(const mpstat_state& state, const mpstat_sample& before,
                      const mpstat_sample& now, const std::string& when) {
    std::printf("\n%-11s  CPU    intr/s\n", when.c_str());
    for (unsigned i = 0; i <= state.cpu_count; ++i) {
        if (!state.selected[i])
            continue;
        const std::uint64_t delta =
            i == 0 ? change(now.stat.interrupts, before.stat.interrupts)
                   : change(now.cpu_interrupts[i - 1], before.cpu_interrupts[i - 1]);
        if (i == 0)
            std::printf("%-11s  all", when.c_str());
        else
            std::printf("%-11s %4u", when.c_str(), i - 1);
        std::printf(" %9.2f\n", per_second(delta, interval_of(state, before, now, i), state.ticks));
    }
}

void print_table_report(const mpstat_state& state, const irq_table& before, const irq_table& now,
                        const mpstat_sample& a, const mpstat_sample& b, const std::string& when) {
    std::printf("\n%-11s  CPU", when.c_str());
    for (const std::string& name : now.names)
        std::printf(" %*s/s", name.size() < 8 ? 8 : static_cast<int>(name.size()), name.c_str());
    std::putchar('\n');
    for (unsigned cpu = 0; cpu < state.cpu_count; ++cpu) {
        if (!state.selected[cpu + 1])
            continue;
        std::printf("%-11s %4u", when.c_str(), cpu);
        const std::uint64_t interval = interval_of(state, a, b, cpu + 1);
        for (std::size_t line = 0; line < now.names.size(); ++line) {
            if (line >= before.names.size() || before.names[line] != now.names[line]) {
                std::printf("        N/A");
                continue;
            }
            std::printf("%*.2f",
                        now.names[line].size() < 8 ? 11
                                                   : static_cast<int>(now.names[line].size()) + 3,
                        per_second(change(now.counts[line][cpu], before.counts[line][cpu]),
                                   interval, state.ticks));
        }
        std::putchar('\n');
    }
}

void print_reports(const mpstat_state& state, const mpstat_sample& before, const mpstat_sample& now,
                   const std::string& when) {
    if (state.reports & REPORT_CPU)
        print_cpu_report(state, before, now, when);
    if (state.reports & REPORT_SUM)
        print_sum_report(state, before, now, when);
    if (state.reports & REPORT_IRQ_CPU)
        print_table_report(state, before.interrupts, now.interrupts, before, now, when);
    if (state.reports & REPORT_SOFTIRQ_CPU)
        print_table_report(state, before.softirqs, now.softirqs, before, now, when);
}

volatile sig_atomic_t alarm_rang = 0;

void note_alarm(int) {
    alarm_rang = 1;
}

unsigned operand_number(const char* text) {
    return text_to_u32_or_die(text);
}

} // namespace

int mpstat_entry(int, char** argv) {
    static constexpr const char* MPSTAT_OPTIONS = "AI:P:u";
    enum : unsigned {
        ALL = option_bit(MPSTAT_OPTIONS, 'A'),
        IRQ = option_bit(MPSTAT_OPTIONS, 'I'),
        PROCESSORS = option_bit(MPSTAT_OPTIONS, 'P'),
        UTILIZATION = option_bit(MPSTAT_OPTIONS, 'u')
    };
    const char* irq_name = nullptr;
    const char* processors = nullptr;
    const unsigned options = parse_options(argv, MPSTAT_OPTIONS, &irq_name, &processors);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    mpstat_state state;
    state.cpu_count = count_cpus_in_proc_stat();
    state.ticks = clock_ticks_per_second();
    state.reports = 0;
    state.selected.assign(state.cpu_count + 1, false);
    state.selected[0] = true;
    if (options & ALL) {
        state.reports = REPORT_CPU | REPORT_SUM | REPORT_IRQ_CPU | REPORT_SOFTIRQ_CPU;
        state.selected.assign(state.cpu_count + 1, true);
    }
    if (irq_name) {
        if (std::strcmp(irq_name, "CPU") == 0)
            state.reports |= REPORT_IRQ_CPU;
        else if (std::strcmp(irq_name, "SUM") == 0)
            state.reports |= REPORT_SUM;
        else if (std::strcmp(irq_name, "SCPU") == 0)
            state.reports |= REPORT_SOFTIRQ_CPU;
        else if (std::strcmp(irq_name, "ALL") == 0)
            state.reports |= REPORT_SUM | REPORT_IRQ_CPU | REPORT_SOFTIRQ_CPU;
        else
            show_usage_and_exit();
    }
    if (processors) {
        if (std::strcmp(processors, "ALL") == 0) {
            state.selected.assign(state.cpu_count + 1, true);
        } else {
            state.selected[0] = false;
            std::string list(processors);
            for (char* item = std::strtok(list.data(), ","); item;
                 item = std::strtok(nullptr, ",")) {
                const unsigned cpu = operand_number(item);
                if (cpu >= state.cpu_count)
                    fatal_error("not that many processors");
                state.selected[cpu + 1] = true;
            }
        }
    }
    if ((options & UTILIZATION) || state.reports == 0)
        state.reports |= REPORT_CPU;
    char** operands = argv + optind;
    unsigned interval = 0, count = 0;
    bool forever = false;
    if (operands[0]) {
        interval = operand_number(operands[0]);
        if (operands[1]) {
            if (interval == 0)
                show_usage_and_exit();
            count = operand_number(operands[1]);
        } else {
            forever = interval != 0;
        }
    }
    print_header("%s %s (%s)\t%s\t_%s_\t(%u CPU)\n");
    mpstat_sample first = take_mpstat_sample(state.cpu_count, state.ticks);
    if (interval == 0) {
        mpstat_sample zero = first;
        zero.stat = stat_sample{};
        zero.stat.cpus.resize(state.cpu_count + 1);
        zero.cpu_interrupts.assign(state.cpu_count, 0);
        zero.uptime = 0;
        for (irq_table* table : {&zero.interrupts, &zero.softirqs}) {
            for (auto& counts : table->counts)
                std::fill(counts.begin(), counts.end(), 0);
        }
        print_reports(state, zero, first, time_column());
        return 0;
    }
    struct sigaction action {};
    action.sa_handler = note_alarm;
    sigaction(SIGALRM, &action, nullptr);
    mpstat_sample previous = first;
    mpstat_sample latest = first;
    for (unsigned done = 0; forever || done < count; ++done) {
        alarm_rang = 0;
        alarm(interval);
        while (!alarm_rang)
            pause();
        latest = take_mpstat_sample(state.cpu_count, state.ticks);
        print_reports(state, previous, latest, time_column());
        previous = latest;
    }
    print_reports(state, first, latest, "Average:");
    return 0;
}

// ---- iostat -----------------------------------------------------------------

namespace {

// The lines of /proc/diskstats in the kernel's order; a name is cut to 12
// characters.
std::vector<diskstats_line> read_diskstats() {
    std::vector<diskstats_line> disks;
    const std::optional<std::string> text = read_file_alloc("/proc/diskstats");
    if (!text)
        return disks;
    for_each_text_line(*text, [&](std::string_view line) {
        diskstats_line disk;
        if (!parse_diskstats_line(line, disk))
            return;
        disk.name.resize(std::min<std::size_t>(disk.name.size(), 12));
        disks.push_back(std::move(disk));
    });
    return disks;
}

} // namespace

int iostat_entry(int, char** argv) {
    static constexpr const char* IOSTAT_OPTIONS = "^cdtzkm\0k--m:m--k";
    enum : unsigned {
        CPU = option_bit(IOSTAT_OPTIONS, 'c'),
        DEVICES = option_bit(IOSTAT_OPTIONS, 'd'),
        TIME = option_bit(IOSTAT_OPTIONS, 't'),
        NONZERO = option_bit(IOSTAT_OPTIONS, 'z'),
        KILO = option_bit(IOSTAT_OPTIONS, 'k'),
        MEGA = option_bit(IOSTAT_OPTIONS, 'm')
    };
    unsigned options = parse_options(argv, IOSTAT_OPTIONS);
    if (!(options & (CPU | DEVICES)))
        options |= CPU | DEVICES;
    const char* unit = "Blk";
    unsigned divisor = 1;
    if (options & KILO) {
        unit = " kB";
        divisor = 2;
    } else if (options & MEGA) {
        unit = " MB";
        divisor = 2048;
    }
    bool show_all = false;
    std::vector<std::string> wanted;
    unsigned interval = 0, count = 0;
    bool have_interval = false, have_count = false;
    for (char** operand = argv + optind; *operand; ++operand) {
        const char* text = *operand;
        if (std::strcmp(text, "ALL") == 0) {
            show_all = true;
        } else if (text[0] >= '0' && text[0] <= '9') {
            if (!have_interval) {
                interval = text_to_u32_or_die(text);
                have_interval = true;
            } else if (!have_count) {
                count = text_to_u32_or_die(text);
                have_count = true;
            } else {
                show_usage_and_exit();
            }
        } else {
            if (std::strncmp(text, "/dev/", 5) == 0)
                text += 5;
            if (std::find(wanted.begin(), wanted.end(), text) == wanted.end())
                wanted.emplace_back(text);
        }
    }
    const unsigned cpu_count = count_cpus_in_proc_stat();
    const long ticks = clock_ticks_per_second();
    print_header("%s %s (%s) \t%s \t_%s_\t(%u CPU)\n\n");
    stat_sample previous_stat;
    previous_stat.cpus.resize(cpu_count + 1);
    std::uint64_t previous_uptime = 0;
    std::map<std::string, diskstats_line> previous_disks;
    const bool repeat = have_interval && interval > 0;
    for (unsigned report = 0;; ++report) {
        const stat_sample now_stat = read_stat(cpu_count);
        const std::uint64_t now_uptime = read_uptime_ticks(ticks);
        const auto now_disks = read_diskstats();
        if (options & TIME) {
            const std::time_t now = std::time(nullptr);
            char text[128];
            std::strftime(text, sizeof text, "%x %X", std::localtime(&now));
            std::printf("%s\n", text);
        }
        const cpu_record& a = previous_stat.cpus[0];
        const cpu_record& b = now_stat.cpus[0];
        const std::uint64_t total = change(b.total(), a.total());
        if (options & CPU) {
            std::printf("avg-cpu:  %%user   %%nice %%system %%iowait  %%steal   %%idle\n");
            std::printf(
                "        %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n\n",
                percent_of_delta(b.usr, a.usr, total), percent_of_delta(b.nice, a.nice, total),
                percent_of_delta(b.sys + b.irq + b.soft, a.sys + a.irq + a.soft, total),
                percent_of_delta(b.iowait, a.iowait, total),
                percent_of_delta(b.steal, a.steal, total), percent_of_delta(b.idle, a.idle, total));
        }
        if (options & DEVICES) {
            std::uint64_t interval_ticks =
                cpu_count > 1 ? change(now_uptime, previous_uptime) : total;
            if (interval_ticks == 0)
                interval_ticks = 1;
            const double seconds = static_cast<double>(interval_ticks) / static_cast<double>(ticks);
            std::printf("Device:%15s%6s%s/s%6s%s/s%6s%s%6s%s\n", "tps", unit, "_read", unit,
                        "_wrtn", unit, "_read", unit, "_wrtn");
            for (const diskstats_line& counters : now_disks) {
                const std::string& name = counters.name;
                if (!wanted.empty()) {
                    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end())
                        continue;
                } else if (name.size() > 3 && name.compare(0, 3, "sda") == 0 && name[3] >= '0' &&
                           name[3] <= '9') {
                    continue;
                }
                const auto found = previous_disks.find(name);
                const diskstats_line before =
                    found != previous_disks.end() ? found->second : diskstats_line{};
                const bool never_used = counters.reads == 0 && counters.writes == 0;
                if (never_used && !show_all && wanted.empty())
                    continue;
                const std::uint64_t transfers =
                    change(counters.reads, before.reads) + change(counters.writes, before.writes);
                const std::uint64_t read_units =
                    change(counters.sectors_read, before.sectors_read) / divisor;
                const std::uint64_t written_units =
                    change(counters.sectors_written, before.sectors_written) / divisor;
                if ((options & NONZERO) && transfers == 0 && read_units == 0 && written_units == 0)
                    continue;
                std::printf("%-13s %8.2f %12.2f %12.2f %10llu %10llu\n", name.c_str(),
                            static_cast<double>(transfers) / seconds,
                            static_cast<double>(read_units) / seconds,
                            static_cast<double>(written_units) / seconds,
                            static_cast<unsigned long long>(read_units),
                            static_cast<unsigned long long>(written_units));
            }
            std::putchar('\n');
        }
        previous_stat = now_stat;
        previous_uptime = now_uptime;
        previous_disks.clear();
        for (const diskstats_line& disk : now_disks)
            previous_disks[disk.name] = disk;
        if (!repeat || (have_count && report + 1 >= count))
            break;
        std::fflush(stdout);
        sleep(interval);
    }
    return 0;
}
