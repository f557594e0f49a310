// The kernel's system-wide counters: "/proc/stat", "/proc/meminfo",
// "/proc/diskstats", "/proc/interrupts" and "/proc/softirqs", parsed one way
// for every meter. The routines take the text of a file read whole
// (read_file_alloc), so no line is ever cut at a buffer's end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The ticks of one "cpu" or "cpuN" line, in the kernel's order.
struct cpu_ticks {
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                  steal = 0, guest = 0;
};

// Reads the counters after the line's first word (the label), at most nine;
// returns how many there were. Older kernels give fewer: the rest stay 0.
int parse_cpu_ticks(std::string_view line, cpu_ticks& ticks);

// The line of text that begins with key, without its newline; none when no
// line does.
std::optional<std::string_view> line_starting_with(std::string_view text, std::string_view key);

// The decimal numbers of a text in order, whatever stands between them.
std::vector<std::uint64_t> numbers_in(std::string_view text);

// The first number after key on the line that begins with key (for
// example "intr" or "ctxt" of "/proc/stat"); none without that line.
std::optional<std::uint64_t> first_number_after(std::string_view text, std::string_view key);

// A key of "/proc/meminfo" ("MemTotal"), in KiB; none when it is absent.
std::optional<std::uint64_t> meminfo_value(std::string_view text, std::string_view key);

// One line of "/proc/diskstats": after the device numbers and the name,
// fields 1, 3, 5 and 7 of the full form (reads, sectors read, writes,
// sectors written), or the four counters of the short form that old kernels
// give partitions.
struct diskstats_line {
    std::string name;
    std::uint64_t reads = 0, sectors_read = 0, writes = 0, sectors_written = 0;
    bool full_form = false;
};

// False when the line has no name; a line with too few counters for
// either form keeps them 0.
bool parse_diskstats_line(std::string_view line, diskstats_line& disk);

// One line of "/proc/interrupts" or "/proc/softirqs": the name before ':'
// (leading blanks dropped), the counts that follow, one per CPU, and the
// rest of the line after them (blanks dropped at both ends).
struct interrupt_line {
    std::string name;
    std::vector<std::uint64_t> counts;
    std::string description;
};

// The lines with a ':', which leaves out the heading that names the CPUs.
std::vector<interrupt_line> parse_interrupt_lines(std::string_view text);

// Calls visit with each line of text, without its newline.
template <class Visit>
void for_each_text_line(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}
