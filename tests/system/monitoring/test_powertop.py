"""powertop without the statistics sources current kernels lack, and over a
hand-made /proc that has them."""

import pytest

from sandbox import is_dynamic, korvane_binary

FAKE_POWER = ("active state:            C0\nmax_cstate:              C8\n"
              "states:\n    C1:  type[C1] promotion[--] demotion[--] latency[001] "
              "usage[00000100] duration[00000000000000358000]\n"
              "    C2:  type[C2] promotion[--] demotion[--] latency[020] "
              "usage[00000050] duration[00000000000003579545]\n")


def test_without_sources(terminal):
    term = terminal("powertop", rows=24, columns=80)
    term.wait_for_text("Collecting data for 10 seconds")
    term.send("x")
    term.wait_for_text("C-state information is not available")
    term.wait_for_text("no stats available; run as root or enable the timer_stats module")
    term.send("q")
    term.wait_exit()


@pytest.mark.skipif(is_dynamic(korvane_binary()),
                    reason="a sanitizer build cannot start over a /proc of hand-made files")
def test_states_and_causes_from_a_hand_made_proc(sandbox, terminal):
    sandbox.write("tmp/fake/acpi/processor/CPU0/power", FAKE_POWER)
    sandbox.write("tmp/fake/interrupts", "           CPU0\n  0:        100   IO-APIC   2-edge  timer\n"
                                         " 16:         50   IO-APIC  16-fasteoi  ehci_hcd\n")
    sandbox.write("tmp/fake/stat", "cpu  1 0 1 1 0 0 0 0\ncpu0 1 0 1 1 0 0 0 0\n")
    sandbox.write("tmp/fake/timer_stats", "Timer Stats Version: v0.2\n"
                                          "   30,     1 swapper          hrtimer_wakeup\n"
                                          "   10D,    5 kworker          delayed_work_timer_fn\n"
                                          "40 total events\n")
    sandbox.write("tmp/run", "mount --bind /tmp/fake /proc && exec powertop\n")
    term = terminal("sh /tmp/run", rows=24, columns=80)
    term.wait_for_text("Collecting data")
    term.send("x")
    term.wait_for_text("Top causes for wakeups:")
    screen = term.text()
    assert "Cn\t" in screen or "Cn " in screen
    assert "C0 (cpu running)" in screen
    assert "<kernel core> : hrtimer_wakeup" in screen
    assert "delayed_work_timer_fn" not in screen
    term.send("q")
    term.wait_exit()


@pytest.mark.skipif(is_dynamic(korvane_binary()),
                    reason="a sanitizer build cannot start over a /proc of hand-made files")
def test_a_count_that_went_back_wakes_nothing(sandbox, terminal):
    sandbox.write("tmp/fake/interrupts", "           CPU0\n 16:         50   IO-APIC  16-fasteoi  ehci_hcd\n"
                                         " 17:          5   IO-APIC  17-fasteoi  eth0\n")
    sandbox.write("tmp/fake/stat", "cpu  1 0 1 1 0 0 0 0\ncpu0 1 0 1 1 0 0 0 0\n")
    sandbox.write("tmp/fake/timer_stats", "Timer Stats Version: v0.2\n0 total events\n")
    sandbox.write("tmp/run", "mount --bind /tmp/fake /proc && exec powertop\n")
    term = terminal("sh /tmp/run", rows=24, columns=80)
    term.wait_for_text("Collecting data")
    # Between the samples one count goes back, the other forward by 4.
    sandbox.write("tmp/fake/interrupts", "           CPU0\n 16:         10   IO-APIC  16-fasteoi  ehci_hcd\n"
                                         " 17:          9   IO-APIC  17-fasteoi  eth0\n")
    term.send("x")
    term.wait_for_text("Top causes for wakeups:")
    term.wait_for_text("eth0")
    screen = term.text()
    assert "Wakeups-from-idle in 10 seconds: 4" in screen
    assert "ehci_hcd" not in screen
    term.send("q")
    term.wait_exit()
