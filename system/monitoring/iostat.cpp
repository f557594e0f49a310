// iostat: processor and disk statistics from /proc.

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
        const std::uint64_t total = counter_change(b.total(), a.total());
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
                cpu_count > 1 ? counter_change(now_uptime, previous_uptime) : total;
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
                const std::uint64_t transfers = counter_change(counters.reads, before.reads) +
                                                counter_change(counters.writes, before.writes);
                const std::uint64_t read_units =
                    counter_change(counters.sectors_read, before.sectors_read) / divisor;
                const std::uint64_t written_units =
                    counter_change(counters.sectors_written, before.sectors_written) / divisor;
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
