"""mpstat and iostat over a hand-made /proc of two processors."""

import re

from cases import case, cases, contains

STAT = ("cpu  300 0 100 550 50 0 0 0 0 0\n"
        "cpu0 200 0 50 225 25 0 0 0 0 0\n"
        "cpu1 100 0 50 325 25 0 0 0 0 0\n"
        "intr 5000 100 200\nctxt 100\n")
INTERRUPTS = ("           CPU0       CPU1\n"
              "  0:        100        300   IO-APIC   2-edge      timer\n"
              "NMI:          5          7   Non-maskable interrupts\n")
SOFTIRQS = ("                    CPU0       CPU1\n"
            "          HI:          1          2\n"
            "       TIMER:         10         20\n")
DISKSTATS = ("   8       0 sda 100 0 2000 0 50 0 800 0 0 0 0\n"
             "   8       1 sda1 90 0 1800 0 40 0 700 0 0 0 0\n"
             "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0\n")


def fake_proc(sandbox):
    for name, text in (("stat", STAT), ("interrupts", INTERRUPTS), ("softirqs", SOFTIRQS),
                       ("diskstats", DISKSTATS), ("uptime", "10.00 15.00\n")):
        sandbox.write(f"tmp/fakeproc/{name}", text)


# Each file is bound over its own: the rest of /proc stays real, for a
# sanitizer build that reads its own maps.
BIND_FAKES = ("for f in stat interrupts softirqs diskstats uptime; do "
              "mount --bind /tmp/fakeproc/$f /proc/$f; done")


def run(sandbox, command):
    fake_proc(sandbox)
    sandbox.write("tmp/script", f"{BIND_FAKES}\n{command}\n")
    return sandbox.run(["sh", "/tmp/script"], env={"LC_ALL": "C", "TZ": "UTC"})


def test_mpstat_since_boot(sandbox):
    result = run(sandbox, "mpstat -u -P ALL -I SUM")
    lines = result.stdout.splitlines()
    assert re.fullmatch(r"\S+ \S+ \(\S+\)\t\d\d/\d\d/\d\d\t_\S+_\t\(2 CPU\)", lines[0]), lines
    assert lines[2].split()[1:] == ["CPU", "%usr", "%nice", "%sys", "%iowait", "%irq", "%soft",
                                    "%steal", "%guest", "%idle"]
    # all: 1000 ticks, of which usr 300, sys 100, iowait 50, idle 550.
    assert lines[3].split()[1:] == ["all", "30.00", "0.00", "10.00", "5.00", "0.00", "0.00",
                                    "0.00", "0.00", "55.00"]
    assert lines[4].split()[1:3] == ["0", "40.00"] and lines[5].split()[1:3] == ["1", "20.00"]
    # Interrupts per second: the uptime of 10 s is 10 * ticks.
    assert lines[7].split()[1:] == ["CPU", "intr/s"]
    assert lines[8].split()[1:] == ["all", "500.00"]
    assert lines[9].split()[1:] == ["0", "10.00"] and lines[10].split()[1:] == ["1", "30.00"]


def test_mpstat_per_processor_interrupt_tables(sandbox):
    result = run(sandbox, "mpstat -P 1 -I CPU; mpstat -P 1 -I SCPU")
    assert "  0/s" in result.stdout and "NMI/s" in result.stdout
    rows = [line.split() for line in result.stdout.splitlines() if line and line.split()[1:2] == ["1"]]
    assert rows[0][2:] == ["30.00", "0.70"] and rows[1][2:] == ["0.20", "2.00"], rows


@cases(
    case("count after an interval of 0", "mpstat 0 5", status=1, stderr=contains("Usage")),
    case("a processor that is not there", "mpstat -P 2", status=1,
         stderr="mpstat: not that many processors\n"),
    case("an unknown interrupt report", "mpstat -I NONE", status=1, stderr=contains("Usage")),
    case("kilobytes and megabytes", "iostat -k -m", status=1, stderr=contains("Usage")),
)
def test_usage(sandbox, case):
    fake_proc(sandbox)
    case.command = ["sh", "-c", f"{BIND_FAKES}; {case.command}"]
    sandbox.check(case)


def test_iostat(sandbox):
    result = run(sandbox, "iostat -k")
    lines = result.stdout.splitlines()
    assert lines[2] == "avg-cpu:  %user   %nice %system %iowait  %steal   %idle"
    assert lines[3].split() == ["30.00", "0.00", "10.00", "5.00", "0.00", "55.00"]
    assert lines[5] == "Device:            tps    kB_read/s    kB_wrtn/s    kB_read    kB_wrtn"
    # Over the 10 seconds since boot; sda's partitions and the unused loop
    # device are left out.
    assert lines[6:] == ["sda              15.00       100.00        40.00       1000        400", ""]
    everything = run(sandbox, "iostat -d ALL").stdout.splitlines()
    # In the kernel's order, not sorted by name.
    assert [line.split()[0] for line in everything[3:] if line] == ["sda", "loop0"]
    named = run(sandbox, "iostat -d /dev/sda1").stdout.splitlines()
    assert [line.split()[0] for line in named[3:] if line] == ["sda1"]
