// The processor figures of /proc/stat and /proc/uptime, and the report
// header, that mpstat and iostat share.

#pragma once

#include <cstdint>
#include <vector>

// user nice system idle iowait irq softirq steal guest, in that order of
// /proc/stat, kept in the order of the reports below.
struct cpu_record {
    std::uint64_t usr = 0, nice = 0, sys = 0, idle = 0, iowait = 0, steal = 0, irq = 0, soft = 0,
                  guest = 0;
    std::uint64_t total() const { return usr + nice + sys + idle + iowait + steal + irq + soft; }
};

// "all" first, then each CPU; the "intr" total beside.
struct stat_sample {
    std::vector<cpu_record> cpus;
    std::uint64_t interrupts = 0;
};

// The CPU lines of /proc/stat for cpu_count processors; all zero when it
// cannot be read.
stat_sample read_stat(unsigned cpu_count);

// The time since boot in clock ticks; dies when /proc/uptime cannot be read.
std::uint64_t read_uptime_ticks(long ticks_per_second);

// How far a counter went from before to now, allowing for a 32-bit counter
// that wrapped.
std::uint64_t counter_change(std::uint64_t now, std::uint64_t before);

// The change of a counter as a percentage of total ticks (0 when total is 0).
double percent_of_delta(std::uint64_t now, std::uint64_t before, std::uint64_t total);

// Prints the system's names, the date and the processor count through format.
void print_header(const char* format);
