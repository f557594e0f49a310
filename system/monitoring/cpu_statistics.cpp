// The processor figures of /proc/stat and /proc/uptime that mpstat and iostat
// share.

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

namespace {

// Turns the text of /proc/stat and /proc/uptime into running counters, and two readings of a
// counter into a change or a percentage. read_stat passes each line that starts with "cpu" through
// read_cpu_line and files the record by processor number; read_uptime_ticks supplies a clock in
// the same tick unit. Nothing is remembered between calls, so a caller keeps its earlier sample
// and hands both values to counter_change or percent_of_delta.
bool read_cpu_line(std::string_view line, cpu_record& record) {
    cpu_ticks ticks;
    if (parse_cpu_ticks(line, ticks) < 4)
        return false;
    // Filled by position, so this order must match the members of cpu_record, where steal stands
    // before irq and soft.
    record = {ticks.user,  ticks.nice, ticks.system,  ticks.idle, ticks.iowait,
              ticks.steal, ticks.irq,  ticks.softirq, ticks.guest};
    return true;
}

} // namespace

stat_sample read_stat(unsigned cpu_count) {
    stat_sample sample;
    // Sized before the file is read, so indexes 0 to cpu_count exist even when the read fails.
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
                // "cpu3" goes to index 4, since index 0 holds the sum line; a number of cpu_count
                // or more has no slot and is dropped.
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
    // Multiplying before dividing keeps the fraction: "12.34" at 250 ticks per second gives 3000 +
    // 34 * 250 / 100 = 3085.
    return static_cast<std::uint64_t>(seconds) * static_cast<std::uint64_t>(ticks_per_second) +
           hundredths * static_cast<std::uint64_t>(ticks_per_second) / 100;
}

std::uint64_t counter_change(std::uint64_t now, std::uint64_t before) {
    // From 4294967290 to 5 the change is 11. A fall from a value above 32 bits cannot be such a
    // wrap and counts as 0.
    if (now >= before)
        return now - before;
    // A 32-bit counter that wrapped.
    if (before <= 0xFFFFFFFFull)
        return (now + 0x100000000ull - before) & 0xFFFFFFFFull;
    return 0;
}

double percent_of_delta(std::uint64_t now, std::uint64_t before, std::uint64_t total) {
    return total ? 100.0 * static_cast<double>(counter_change(now, before)) /
                       static_cast<double>(total)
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
