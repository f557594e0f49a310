// mpstat: processor and interrupt statistics from /proc.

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
#include "system/monitoring/cpu_statistics.h"

// Shows how processor time and interrupt counts changed, per processor and for all together.
// Options and operands settle an mpstat_state and an mpstat_pace; after that take_mpstat_sample
// gathers the counters and print_reports compares two samples through the print functions that the
// state selects. Without an interval the first sample is compared with zeros, otherwise each
// sample with the one before it, and at the end the last with the first. Slot 0 in the processor
// lists means all processors, and processor n is at n + 1, except in the interrupt counts, which
// have no slot for all.
KORVANE_COMMAND("mpstat", mpstat_entry, bin, drop,
                "[-A] [-I CPU|SCPU|SUM|ALL] [-u] [-P num[,...]|ALL] [INTERVAL [COUNT]]\n"
                "\n"
                "Per-processor statistics\n"
                "\n"
                "\t-A\t\t\tSame as -I ALL -u -P ALL\n"
                "\t-I CPU|SCPU|SUM|ALL\tReport interrupt statistics\n"
                "\t-P num|ALL\t\tProcessor to monitor\n"
                "\t-u\t\t\tReport CPU utilization");

namespace {

std::string time_column() {
    const std::time_t now = std::time(nullptr);
    char text[64];
    std::strftime(text, sizeof text, "%X", std::localtime(&now));
    return text;
}

// Single bits, because several reports can be asked for at once; print_reports tests them one by
// one.
enum : unsigned {
    REPORT_CPU = 1 << 0,
    REPORT_SUM = 1 << 1,
    REPORT_IRQ_CPU = 1 << 2,
    REPORT_SOFTIRQ_CPU = 1 << 3,
};

// Counts of each line of /proc/interrupts or /proc/softirqs, by CPU.
struct irq_table {
    // Runs parallel to counts: the name at an index belongs to the row at the same index, so both
    // must grow together.
    std::vector<std::string> names;
    std::vector<std::vector<std::uint64_t>> counts; // [line][cpu]
};

irq_table read_irq_table(const char* path, unsigned cpu_count) {
    irq_table table;
    const std::optional<std::string> text = read_file_alloc(path);
    if (!text)
        return table;
    for (interrupt_line& line : parse_interrupt_lines(*text)) {
        // At most 256 lines are kept; later ones are missing from the tables and from the sums per
        // processor.
        if (table.names.size() == 256)
            break;
        line.name.resize(std::min<std::size_t>(line.name.size(), 15));
        // Some lines carry fewer numbers than there are processors. Filling up with zeros, and
        // cutting any surplus, lets the callers index each row by any processor below cpu_count.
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
        // Only lines named by a number are added up; named ones such as "LOC" appear in the table
        // but not in this sum.
        if (name.empty() || name[0] < '0' || name[0] > '9')
            continue;
        for (unsigned cpu = 0; cpu < cpu_count; ++cpu)
            sample.cpu_interrupts[cpu] += sample.interrupts.counts[line][cpu];
    }
    // Read at the same point of each sample, so the difference of two uptimes matches the time
    // between their counters.
    sample.uptime = read_uptime_ticks(ticks);
    return sample;
}

// cpu_count has to be set before choose_reports, which sizes selected from it. The print functions
// then rely on selected having cpu_count + 1 entries.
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
        // A processor without a line in /proc/stat keeps the zero record that read_stat started
        // with. Comparing it with an earlier, larger record would give meaningless changes, so
        // fixed zeros are printed.
        if (b.total() == 0) {
            // Gone offline: nothing was counted.
            std::printf(
                "    0.00    0.00    0.00    0.00    0.00    0.00    0.00    0.00    0.00\n");
            continue;
        }
        const std::uint64_t total = counter_change(b.total(), a.total());
        // The kernel counts guest time within user time as well, so it is taken out here to be
        // shown once, in its own column. With 30 user and 10 guest ticks out of 100, the columns
        // show 20 and 10. Rounding or uneven counters could push the result below zero, hence the
        // clamp.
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

// Ticks cancel out: 500 interrupts in 200 ticks at 100 ticks per second are 250 a second. An empty
// interval gives 0 instead of a division by zero.
double per_second(std::uint64_t delta, std::uint64_t interval, long ticks) {
    return interval ? static_cast<double>(delta) / static_cast<double>(interval) *
                          static_cast<double>(ticks)
                    : 0;
}

// The interval of a CPU (0: all) in ticks.
std::uint64_t interval_of(const mpstat_state& state, const mpstat_sample& before,
                          const mpstat_sample& now, unsigned i) {
    // With several processors the uptime serves for every row, as the "all" record adds up the
    // ticks of all of them and one that is offline has none. On a single processor its own tick
    // total is the elapsed time.
    if (state.cpu_count > 1)
        return counter_change(now.uptime, before.uptime);
    return counter_change(now.stat.cpus[i].total(), before.stat.cpus[i].total());
}

void print_sum_report(const mpstat_state& state, const mpstat_sample& before,
                      const mpstat_sample& now, const std::string& when) {
    std::printf("\n%-11s  CPU    intr/s\n", when.c_str());
    for (unsigned i = 0; i <= state.cpu_count; ++i) {
        if (!state.selected[i])
            continue;
        // The "all" row takes the "intr" total of /proc/stat, the others the sum of numbered lines
        // in /proc/interrupts. As the sources differ, the rows need not add up to the first one.
        const std::uint64_t delta =
            i == 0 ? counter_change(now.stat.interrupts, before.stat.interrupts)
                   : counter_change(now.cpu_interrupts[i - 1], before.cpu_interrupts[i - 1]);
        if (i == 0)
            std::printf("%-11s  all", when.c_str());
        else
            std::printf("%-11s %4u", when.c_str(), i - 1);
        std::printf(" %9.2f\n", per_second(delta, interval_of(state, before, now, i), state.ticks));
    }
}

// The two tables supply the counts, while the full samples a and b are there only for the length
// of the interval. There is no "all" row, so if only slot 0 is selected just the heading is
// printed.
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
            // Rows are matched by position and then checked by name. If a line was added or
            // removed between the samples, the ones after it have shifted and show N/A rather than
            // the difference of two unrelated counters.
            if (line >= before.names.size() || before.names[line] != now.names[line]) {
                std::printf("        N/A");
                continue;
            }
            // The width follows the heading: a space, the name padded to 8 and "/s" make 11
            // characters, and a longer name takes its length plus 3.
            std::printf("%*.2f",
                        now.names[line].size() < 8 ? 11
                                                   : static_cast<int>(now.names[line].size()) + 3,
                        per_second(counter_change(now.counts[line][cpu], before.counts[line][cpu]),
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

// Written by the signal handler and read by the waiting loop: volatile makes the loop look again
// each time, and sig_atomic_t is the type a handler may set in one step.
volatile sig_atomic_t alarm_rang = 0;

void note_alarm(int) {
    alarm_rang = 1;
}

unsigned operand_number(const char* text) {
    return text_to_u32_or_die(text);
}

// The bits below are computed from this string, so a letter has to be present here before it can
// be tested.
constexpr const char* MPSTAT_OPTIONS = "AI:P:u";
enum : unsigned {
    ALL = option_bit(MPSTAT_OPTIONS, 'A'),
    IRQ = option_bit(MPSTAT_OPTIONS, 'I'),
    PROCESSORS = option_bit(MPSTAT_OPTIONS, 'P'),
    UTILIZATION = option_bit(MPSTAT_OPTIONS, 'u')
};

// -I CPU, SUM, SCPU or ALL: the interrupt reports to add.
unsigned interrupt_reports(const char* irq_name) {
    if (std::strcmp(irq_name, "CPU") == 0)
        return REPORT_IRQ_CPU;
    if (std::strcmp(irq_name, "SUM") == 0)
        return REPORT_SUM;
    if (std::strcmp(irq_name, "SCPU") == 0)
        return REPORT_SOFTIRQ_CPU;
    if (std::strcmp(irq_name, "ALL") == 0)
        return REPORT_SUM | REPORT_IRQ_CPU | REPORT_SOFTIRQ_CPU;
    show_usage_and_exit();
}

// -P ALL, or a list of processor numbers in place of the "all" line.
void select_processors(mpstat_state& state, const char* processors) {
    if (std::strcmp(processors, "ALL") == 0) {
        state.selected.assign(state.cpu_count + 1, true);
        return;
    }
    state.selected[0] = false;
    // strtok writes into the text it splits, so it works on a copy and leaves the argument as it
    // was.
    std::string list(processors);
    // "0,2" sets slots 1 and 3. strtok skips empty items, so "0,,2" means the same.
    for (char* item = std::strtok(list.data(), ","); item; item = std::strtok(nullptr, ",")) {
        const unsigned cpu = operand_number(item);
        // Checked before the slot is set, as a number past the last processor would write outside
        // the vector.
        if (cpu >= state.cpu_count)
            fatal_error("not that many processors");
        state.selected[cpu + 1] = true;
    }
}

// The reports and processors that the options choose.
void choose_reports(mpstat_state& state, unsigned options, const char* irq_name,
                    const char* processors) {
    state.reports = 0;
    state.selected.assign(state.cpu_count + 1, false);
    // Without options only the "all" row is shown; -A and -P change the selection from there, in
    // that order.
    state.selected[0] = true;
    if (options & ALL) {
        state.reports = REPORT_CPU | REPORT_SUM | REPORT_IRQ_CPU | REPORT_SOFTIRQ_CPU;
        state.selected.assign(state.cpu_count + 1, true);
    }
    if (irq_name)
        state.reports |= interrupt_reports(irq_name);
    if (processors)
        select_processors(state, processors);
    // Comes last, because the default applies only if nothing else was chosen: "-I SUM" alone
    // prints no utilization, and "-I SUM -u" prints both.
    if ((options & UTILIZATION) || state.reports == 0)
        state.reports |= REPORT_CPU;
}

// INTERVAL [COUNT]: without a count a nonzero interval repeats for ever.
struct mpstat_pace {
    unsigned interval = 0, count = 0;
    bool forever = false;
};

mpstat_pace parse_pace(char** operands) {
    mpstat_pace pace;
    // An interval of 0 is what leads mpstat_entry to the figures since boot, so no operands and a
    // lone "0" have the same effect.
    if (!operands[0])
        return pace;
    pace.interval = operand_number(operands[0]);
    if (operands[1]) {
        // A count makes sense only with time between the reports, so "0 5" ends in the usage text.
        if (pace.interval == 0)
            show_usage_and_exit();
        pace.count = operand_number(operands[1]);
    } else {
        pace.forever = pace.interval != 0;
    }
    return pace;
}

// Without an interval the figures since boot: the change from nothing.
void report_since_boot(const mpstat_state& state, const mpstat_sample& first) {
    // Starts as a copy to keep the names of the interrupt lines. With empty tables
    // print_table_report would find no matching names and print N/A throughout; here only the
    // counts are set to zero.
    mpstat_sample zero = first;
    zero.stat = stat_sample{};
    zero.stat.cpus.resize(state.cpu_count + 1);
    zero.cpu_interrupts.assign(state.cpu_count, 0);
    // With 0 as the start, the interval on a machine with several processors is the whole uptime.
    zero.uptime = 0;
    for (irq_table* table : {&zero.interrupts, &zero.softirqs}) {
        for (auto& counts : table->counts)
            std::fill(counts.begin(), counts.end(), 0);
    }
    print_reports(state, zero, first, time_column());
}

// A report for each interval, then the average over all of them.
void report_each_interval(const mpstat_state& state, const mpstat_pace& pace,
                          const mpstat_sample& first) {
    struct sigaction action {};
    action.sa_handler = note_alarm;
    sigaction(SIGALRM, &action, nullptr);
    mpstat_sample previous = first;
    // Begins equal to first, so a count of 0 still has two samples to compare and prints an
    // average of zeros.
    mpstat_sample latest = first;
    for (unsigned done = 0; pace.forever || done < pace.count; ++done) {
        alarm_rang = 0;
        alarm(pace.interval);
        while (!alarm_rang)
            pause();
        latest = take_mpstat_sample(state.cpu_count, state.ticks);
        // Compares with the sample just before, so each report covers its own interval; previous
        // moves on only after printing.
        print_reports(state, previous, latest, time_column());
        previous = latest;
    }
    // One change across the whole run, not the mean of the printed rows, so intervals of uneven
    // length are weighted by their duration.
    print_reports(state, first, latest, "Average:");
}

} // namespace

int mpstat_entry(int, char** argv) {
    // Null stands for an option that was not given, which choose_reports tests before using either
    // text.
    const char* irq_name = nullptr;
    const char* processors = nullptr;
    const unsigned options = parse_options(argv, MPSTAT_OPTIONS, &irq_name, &processors);
    // Must come before the first output to stdout. Without a buffer each report is passed on at
    // once, even into a pipe, and nothing waits there during the intervals.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    mpstat_state state;
    state.cpu_count = count_cpus_in_proc_stat();
    state.ticks = clock_ticks_per_second();
    choose_reports(state, options, irq_name, processors);
    const mpstat_pace pace = parse_pace(argv + optind);
    print_header("%s %s (%s)\t%s\t_%s_\t(%u CPU)\n");
    // Needed in both modes: as the end point of the figures since boot, or as the start of the
    // first interval and of the average.
    const mpstat_sample first = take_mpstat_sample(state.cpu_count, state.ticks);
    if (pace.interval == 0)
        report_since_boot(state, first);
    else
        report_each_interval(state, pace, first);
    return 0;
}
