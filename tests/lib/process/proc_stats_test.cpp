// The parsers of the kernel's counter files, on texts where a line-bound
// reader and a whole-file reader would part ways.

#include "lib/process/proc_stats.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcStats, CpuLinesOfOldAndNewKernels) {
    cpu_ticks ticks;
    EXPECT_EQ(parse_cpu_ticks("cpu3 1 2 3 4 5 6 7 8 9 10", ticks), 9);
    EXPECT_EQ(ticks.steal, 8u);
    EXPECT_EQ(ticks.guest, 9u);
    // Four counters, and nothing taken from the next line.
    EXPECT_EQ(parse_cpu_ticks("cpu  10 20 30 40\n50 60", ticks), 4);
    EXPECT_EQ(ticks.idle, 40u);
    EXPECT_EQ(ticks.iowait, 0u);
}

TEST(ProcStats, KeysAreWholeNames) {
    const char* meminfo = "SwapCached:   7 kB\nCached:  100 kB\nMemTotal: 2048 kB\n";
    EXPECT_EQ(meminfo_value(meminfo, "Cached"), 100u);
    EXPECT_EQ(meminfo_value(meminfo, "MemTotal"), 2048u);
    EXPECT_FALSE(meminfo_value(meminfo, "MemFree"));
    EXPECT_EQ(first_number_after("intr 5 1 2\nctxt 77\n", "ctxt"), 77u);
    EXPECT_FALSE(first_number_after("intr 5\n", "ctxt"));
}

TEST(ProcStats, DiskstatsFullAndShortForms) {
    diskstats_line disk;
    ASSERT_TRUE(parse_diskstats_line("   8       0 sda 1 2 3 4 5 6 7 8 9 10 11", disk));
    EXPECT_EQ(disk.name, "sda");
    EXPECT_TRUE(disk.full_form);
    EXPECT_EQ(disk.reads, 1u);
    EXPECT_EQ(disk.sectors_read, 3u);
    EXPECT_EQ(disk.writes, 5u);
    EXPECT_EQ(disk.sectors_written, 7u);
    ASSERT_TRUE(parse_diskstats_line("   8       1 sda1 10 20 30 40", disk));
    EXPECT_FALSE(disk.full_form);
    EXPECT_EQ(disk.sectors_read, 20u);
    EXPECT_EQ(disk.sectors_written, 40u);
    EXPECT_FALSE(parse_diskstats_line("   8  ", disk));
}

TEST(ProcStats, InterruptLines) {
    const auto lines =
        parse_interrupt_lines("           CPU0       CPU1\n"
                              "  0:        100        300   IO-APIC   2-edge  timer\n"
                              "NMI:          5          7   Non-maskable interrupts\n"
                              "ERR:          0\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].name, "0");
    EXPECT_EQ(lines[0].counts, (std::vector<std::uint64_t>{100, 300}));
    EXPECT_EQ(lines[0].description, "IO-APIC   2-edge  timer");
    EXPECT_EQ(lines[1].name, "NMI");
    EXPECT_EQ(lines[2].counts, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(lines[2].description, "");
}

} // namespace
