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

// Reports how processor and disk counters changed between two samples, in a loop that can repeat
// at an interval. The arguments become an iostat_settings, which stays constant from then on,
// while iostat_entry owns the one previous sample. Each round report_once reads new counters,
// prints the differences and stores what it read as the next round's starting point. The first
// round compares with an empty sample, so it shows the totals since boot.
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

constexpr const char* IOSTAT_OPTIONS = "^cdtzkm\0k--m:m--k";
// The bits are derived from the option string itself, so the letters tested below must also occur
// in it.
enum : unsigned {
    CPU = option_bit(IOSTAT_OPTIONS, 'c'),
    DEVICES = option_bit(IOSTAT_OPTIONS, 'd'),
    TIME = option_bit(IOSTAT_OPTIONS, 't'),
    NONZERO = option_bit(IOSTAT_OPTIONS, 'z'),
    KILO = option_bit(IOSTAT_OPTIONS, 'k'),
    MEGA = option_bit(IOSTAT_OPTIONS, 'm')
};

constexpr std::size_t DISK_NAME_WIDTH = 12;
// /proc/diskstats counts sectors of 512 bytes whatever the disk's own sector size, so 2 make a KiB
// and 2048 a MiB.
constexpr unsigned SECTORS_PER_KIB = 2;
constexpr unsigned SECTORS_PER_MIB = 2048;
constexpr std::string_view DEVICE_PREFIX = "/dev/";
// The whole disk "sda" is shown without operands; its partitions are not.
constexpr std::string_view FIRST_DISK = "sda";

// The defaults describe a run without arguments: sectors as the unit, no device list and a single
// report. The have_ flags tell an operand that was given as 0 from one that was not given.
struct iostat_settings {
    unsigned options = 0;
    const char* unit = "Blk";
    unsigned sectors_per_unit = 1;
    bool show_all = false;
    std::vector<std::string> wanted;
    unsigned interval = 0, count = 0;
    bool have_interval = false, have_count = false;
};

// What one report reads; the next report shows the change since.
struct iostat_sample {
    stat_sample stat;
    std::uint64_t uptime = 0;
    // Keyed by the shortened name from read_diskstats, so that a disk is found again in the next
    // report even if its line has moved.
    std::map<std::string, diskstats_line> disks;
};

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
        // Cut before the name is stored, so matching with operands, lookup in the earlier sample
        // and the printed column all use the same form.
        disk.name.resize(std::min<std::size_t>(disk.name.size(), DISK_NAME_WIDTH));
        disks.push_back(std::move(disk));
    });
    return disks;
}

// ALL, a device (with or without /dev/), or the interval and then the count.
void take_operand(iostat_settings& settings, const char* text) {
    if (std::strcmp(text, "ALL") == 0) {
        // Only lifts the rule that hides disks never used; it does not empty the device list or
        // bring back the hidden partitions.
        settings.show_all = true;
    } else if (text[0] >= '0' && text[0] <= '9') {
        // A leading digit makes the operand a number, never a device. The first is the interval,
        // the second the count, and a third ends in the usage text: "sda 5 3" shows sda every 5
        // seconds, 3 times.
        if (!settings.have_interval) {
            settings.interval = text_to_u32_or_die(text);
            settings.have_interval = true;
        } else if (!settings.have_count) {
            settings.count = text_to_u32_or_die(text);
            settings.have_count = true;
        } else {
            show_usage_and_exit();
        }
    } else {
        std::string_view name = text;
        if (name.substr(0, DEVICE_PREFIX.size()) == DEVICE_PREFIX)
            name.remove_prefix(DEVICE_PREFIX.size());
        // "/dev/sda" and "sda" end up as the same entry, and a repeated name is kept once.
        auto& wanted = settings.wanted;
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end())
            wanted.emplace_back(name);
    }
}

iostat_settings parse_iostat_arguments(char** argv) {
    iostat_settings settings;
    settings.options = parse_options(argv, IOSTAT_OPTIONS);
    // With neither -c nor -d both reports are shown; naming one leaves out the other.
    if (!(settings.options & (CPU | DEVICES)))
        settings.options |= CPU | DEVICES;
    if (settings.options & KILO) {
        settings.unit = " kB";
        settings.sectors_per_unit = SECTORS_PER_KIB;
    } else if (settings.options & MEGA) {
        settings.unit = " MB";
        settings.sectors_per_unit = SECTORS_PER_MIB;
    }
    // Starts at optind, where option parsing stopped, so parse_options has to run first. The null
    // pointer that closes argv ends the loop.
    for (char** operand = argv + optind; *operand; ++operand)
        take_operand(settings, *operand);
    return settings;
}

void print_time_line() {
    const std::time_t now = std::time(nullptr);
    char text[128];
    std::strftime(text, sizeof text, "%x %X", std::localtime(&now));
    std::printf("%s\n", text);
}

// The system column also takes in irq and softirq time. The six columns thus cover every part of
// total(), and add up to about 100. With a total of 400 ticks, 60 more user ticks show as 15.00.
void print_cpu_report(const cpu_record& a, const cpu_record& b, std::uint64_t total) {
    std::printf("avg-cpu:  %%user   %%nice %%system %%iowait  %%steal   %%idle\n");
    std::printf("        %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n\n",
                percent_of_delta(b.usr, a.usr, total), percent_of_delta(b.nice, a.nice, total),
                percent_of_delta(b.sys + b.irq + b.soft, a.sys + a.irq + a.soft, total),
                percent_of_delta(b.iowait, a.iowait, total),
                percent_of_delta(b.steal, a.steal, total), percent_of_delta(b.idle, a.idle, total));
}

// The operands name the devices; without them, all but the first disk's
// partitions.
bool is_named(const iostat_settings& settings, const std::string& name) {
    const auto& wanted = settings.wanted;
    if (!wanted.empty())
        return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    // "sda1" is left out because a digit follows the prefix; "sda" itself, "sdaa" and "sdb1" are
    // shown.
    return !(name.size() > FIRST_DISK.size() &&
             name.compare(0, FIRST_DISK.size(), FIRST_DISK) == 0 &&
             name[FIRST_DISK.size()] >= '0' && name[FIRST_DISK.size()] <= '9');
}

void print_disk_line(const iostat_settings& settings, const diskstats_line& counters,
                     const diskstats_line& before, double seconds) {
    // Looks at the counters since boot, not at this interval: a disk that was once used but is
    // idle now still gets a line unless -z is given. A disk named as an operand is shown even if
    // it was never used.
    const bool never_used = counters.reads == 0 && counters.writes == 0;
    if (never_used && !settings.show_all && settings.wanted.empty())
        return;
    const std::uint64_t transfers = counter_change(counters.reads, before.reads) +
                                    counter_change(counters.writes, before.writes);
    // Whole units only: 5 sectors with -k give 2. The rates below are worked out from this rounded
    // figure.
    const std::uint64_t read_units =
        counter_change(counters.sectors_read, before.sectors_read) / settings.sectors_per_unit;
    const std::uint64_t written_units =
        counter_change(counters.sectors_written, before.sectors_written) /
        settings.sectors_per_unit;
    if ((settings.options & NONZERO) && transfers == 0 && read_units == 0 && written_units == 0)
        return;
    std::printf("%-13s %8.2f %12.2f %12.2f %10llu %10llu\n", counters.name.c_str(),
                static_cast<double>(transfers) / seconds, static_cast<double>(read_units) / seconds,
                static_cast<double>(written_units) / seconds,
                static_cast<unsigned long long>(read_units),
                static_cast<unsigned long long>(written_units));
}

void print_device_report(const iostat_settings& settings, const std::vector<diskstats_line>& disks,
                         const std::map<std::string, diskstats_line>& previous_disks,
                         std::uint64_t interval_ticks, long ticks) {
    // Two samples may fall within the same tick; counting that as one tick avoids a division by
    // zero.
    if (interval_ticks == 0)
        interval_ticks = 1;
    const double seconds = static_cast<double>(interval_ticks) / static_cast<double>(ticks);
    const char* unit = settings.unit;
    std::printf("Device:%15s%6s%s/s%6s%s/s%6s%s%6s%s\n", "tps", unit, "_read", unit, "_wrtn", unit,
                "_read", unit, "_wrtn");
    for (const diskstats_line& counters : disks) {
        if (!is_named(settings, counters.name))
            continue;
        // A disk missing from the earlier sample is compared with zeros, so its full counters
        // appear as the change. In the first report that holds for each disk.
        const auto found = previous_disks.find(counters.name);
        print_disk_line(settings, counters,
                        found != previous_disks.end() ? found->second : diskstats_line{}, seconds);
    }
    std::putchar('\n');
}

// One report of the change since previous, which then becomes this sample.
void report_once(const iostat_settings& settings, iostat_sample& previous, unsigned cpu_count,
                 long ticks) {
    // Everything is read before anything is printed, so slow output does not pull the samples
    // apart.
    const stat_sample now_stat = read_stat(cpu_count);
    const std::uint64_t now_uptime = read_uptime_ticks(ticks);
    const auto now_disks = read_diskstats();
    if (settings.options & TIME)
        print_time_line();
    // A reference into previous, which may be overwritten only after the reports are printed;
    // earlier, each difference would come out as 0.
    const cpu_record& a = previous.stat.cpus[0];
    const cpu_record& b = now_stat.cpus[0];
    const std::uint64_t total = counter_change(b.total(), a.total());
    if (settings.options & CPU)
        print_cpu_report(a, b, total);
    // The "all" line adds up the ticks of every processor, so it stands for elapsed time only on a
    // single one. With 4 processors and 5 seconds at 100 ticks per second it grows by about 2000,
    // while uptime grows by 500.
    if (settings.options & DEVICES)
        print_device_report(settings, now_disks, previous.disks,
                            cpu_count > 1 ? counter_change(now_uptime, previous.uptime) : total,
                            ticks);
    previous.stat = now_stat;
    previous.uptime = now_uptime;
    // Emptied first, so that a disk which has gone away does not linger as an old starting value.
    previous.disks.clear();
    for (const diskstats_line& disk : now_disks)
        previous.disks[disk.name] = disk;
}

} // namespace

int iostat_entry(int, char** argv) {
    const iostat_settings settings = parse_iostat_arguments(argv);
    const unsigned cpu_count = count_cpus_in_proc_stat();
    const long ticks = clock_ticks_per_second();
    print_header("%s %s (%s) \t%s \t_%s_\t(%u CPU)\n\n");
    iostat_sample previous;
    // report_once reads cpus[0] of the earlier sample, so the slots must exist, filled with zeros,
    // before the first call.
    previous.stat.cpus.resize(cpu_count + 1);
    const bool repeat = settings.have_interval && settings.interval > 0;
    for (unsigned report = 0;; ++report) {
        report_once(settings, previous, cpu_count, ticks);
        // Tested after the report, so at least one is printed even with a count of 0. A count of 3
        // gives 3 reports with 2 sleeps between them; an interval without a count goes on until
        // the process is stopped.
        if (!repeat || (settings.have_count && report + 1 >= settings.count))
            break;
        // Output to a pipe or file is buffered; without the flush a report could stay unseen
        // during the sleep.
        std::fflush(stdout);
        sleep(settings.interval);
    }
    return 0;
}
