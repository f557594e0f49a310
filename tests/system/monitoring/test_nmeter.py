"""nmeter over a hand-made /proc, so that every figure is known."""

import re

import pytest

from sandbox import is_dynamic, korvane_binary

from cases import case, cases, contains

# Two samples of the kernel's files: the meter reads the first, then the
# second (the script swaps them between lines).
STAT_1 = ("cpu  100 0 100 800 0 0 0 0 0 0\nintr 1000 10 20\nctxt 500\nprocesses 40\n")
STAT_2 = ("cpu  150 10 130 900 10 0 0 0 0 0\nintr 1300 15 20\nctxt 800\nprocesses 45\n")
MEMINFO = ("MemTotal:       1000 kB\nMemFree:         100 kB\nBuffers:          50 kB\n"
           "Cached:          200 kB\nSlab:             50 kB\nSwapTotal:      4096 kB\n"
           "SwapFree:       1024 kB\n")


# Each file is bound over its own: the rest of /proc stays real, for a
# sanitizer build that reads its own maps.
BIND_FAKES = ("for f in stat meminfo loadavg version sys/fs/file-nr net/dev diskstats; do "
              "mount --bind /tmp/fakeproc/$f /proc/$f; done")


def make_proc(sandbox, stat):
    sandbox.write("tmp/fakeproc/stat", stat)
    sandbox.write("tmp/fakeproc/meminfo", MEMINFO)
    sandbox.write("tmp/fakeproc/loadavg", "0.00 0.01 0.05 2/123 456\n")
    sandbox.write("tmp/fakeproc/version", "Linux version 6.1.0\n")
    sandbox.write("tmp/fakeproc/sys/fs/file-nr", "640\t0\t100000\n")
    sandbox.write("tmp/fakeproc/net/dev", "Inter-|\n face |\n    lo: 1000 10 0 0 0 0 0 0 2000 "
                                          "20 0 0 0 0 0 0\n")
    sandbox.write("tmp/fakeproc/diskstats", "   8 0 sda 1 0 100 0 2 0 300 0 0 0 0\n")


def test_figures_from_two_samples(sandbox):
    make_proc(sandbox, STAT_1)
    sandbox.write("tmp/stat2", STAT_2)
    sandbox.write("tmp/fakeproc/net/dev2", "x\nx\n    lo: 4072 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n")
    script = (BIND_FAKES + "\n"
              "nmeter -d 0 '[%[c20]] %[mt] %[mf] %m %s %f %i %[i0] %x %p %[pn] %[nlo] %b %%' "
              "| head -n 1 &\n"
              "wait\n")
    # The meter reads the files of the first sample twice here (-d 0 and one
    # line), so every delta is 0 and the bar has no time to share.
    sandbox.write("tmp/script", script)
    result = sandbox.run(["sh", "/tmp/script"])
    assert result.stdout == ("[????????????????????] 0.9m 400k 600k 3.0m  640    0    0    0    0"
                             "  123     0    0    0    0 %\n"), result.stderr


NET_1 = "x\nx\n    lo: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
NET_2 = "x\nx\n    lo: 4072 10 1 0 0 0 0 0 3024 20 0 0 0 0 0 0\n"
# An old kernel's partition line has four counters; only full lines count.
DISKS_1 = "   8 1 sda1 5 10 3 20\n   8 0 sda 1 0 100 0 2 0 300 0 0 0 0\n"
DISKS_2 = "   8 1 sda1 5 10 3 20\n   8 0 sda 9 0 2148 0 7 0 4396 0 0 0 0\n"


@pytest.mark.skipif(is_dynamic(korvane_binary()),
                    reason="a sanitizer build cannot start over a /proc of hand-made files")
def test_deltas_between_two_samples(sandbox):
    make_proc(sandbox, STAT_1)
    for name, text in (("stat1", STAT_1), ("stat2", STAT_2), ("net1", NET_1), ("net2", NET_2),
                       ("disks1", DISKS_1), ("disks2", DISKS_2)):
        sandbox.write(f"tmp/{name}", text)
    # The samples change back and forth until a line has read the step from
    # the first to the second; a loaded machine may take a few rounds.
    expected = "SSSUUUUUND..........  300  300    5 1.0m 2.0m*3072 1024"
    # "net" is a link to the process's own directory, so the whole of /proc
    # is the hand-made one here.
    script = ("mount --bind /tmp/fakeproc /proc\n"
              "nmeter -d 100 '%[c20] %i %x %p %b%[nlo]' > /tmp/out & pid=$!\n"
              f"n=0; while ! grep -qF '{expected}' /tmp/out && [ $n -lt 200 ]; do n=$((n+1))\n"
              "    cat /tmp/stat1 > /tmp/fakeproc/stat; cat /tmp/net1 > /tmp/fakeproc/net/dev\n"
              "    cat /tmp/disks1 > /tmp/fakeproc/diskstats; sleep 0.15\n"
              "    cat /tmp/stat2 > /tmp/fakeproc/stat; cat /tmp/net2 > /tmp/fakeproc/net/dev\n"
              "    cat /tmp/disks2 > /tmp/fakeproc/diskstats; sleep 0.15\n"
              "done\n"
              "kill $pid; grep SSS /tmp/out | sort | uniq -c | sort -rn | head -n 3\n")
    sandbox.write("tmp/script", script)
    result = sandbox.run(["sh", "/tmp/script"], timeout=120)
    # Deltas: user 50, nice 10, system 30, idle 100, iowait 10 of 200; 2048
    # and 4096 sectors; 3072 bytes in with an error, 1024 out.
    assert expected in result.stdout, result.stdout + result.stderr


def test_a_large_stat_is_read_whole(sandbox):
    # Thousands of interrupt lines put "ctxt" far beyond the first 16 KiB.
    big_stat = "cpu  1 0 1 1 0 0 0 0 0 0\nintr 5" + " 0" * 20000 + "\nctxt 500\n"
    make_proc(sandbox, big_stat)
    sandbox.write("tmp/script", BIND_FAKES + "\nnmeter -d 0 '%x|%[i19999]' | head -n 1\n")
    result = sandbox.run(["sh", "/tmp/script"])
    assert result.stdout == "   0|   0\n", result.stderr


def test_a_delay_above_a_second(sandbox):
    # The first pause ends at a whole second; later lines come one delay
    # apart, counted from the start.
    sandbox.write("tmp/script", "nmeter -d 1500 '%[T1]' | head -n 3\n")
    result = sandbox.run(["sh", "/tmp/script"], timeout=60)
    stamps = [float(line.rsplit(":", 1)[1]) + 60 * int(line.split(":")[1])
              for line in result.stdout.split()]
    assert len(stamps) == 3, result.stdout
    assert 1.3 <= stamps[2] - stamps[1] <= 1.9, stamps


@cases(
    case("a percent of its own", "nmeter -d 0 '%q'", status=1, stderr=contains("Usage")),
    case("an interface is needed", "nmeter '%n'", status=1, stderr=contains("Usage")),
    case("a negative delay", "nmeter -d -5 '%t'", status=1, stderr=contains("Usage")),
    case("no format", "nmeter", status=1, stderr=contains("Usage")),
)
def test_usage(sandbox, case):
    sandbox.check(case)


def test_r_redraws_in_place(sandbox):
    sandbox.write("tmp/script", "nmeter -d 0 '%t%r' | head -c 9\n")
    result = sandbox.run(["sh", "/tmp/script"])
    assert re.fullmatch(r"\d\d:\d\d:\d\d\r", result.stdout)
