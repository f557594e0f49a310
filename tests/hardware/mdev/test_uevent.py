"""uevent in the sandbox's network namespace: events that the kernel relays
are printed or handed to a program; messages that another process sends
straight to the event group are ignored. The machine's own device events
reach every namespace too, so the checks pick out the test's events."""

import os

from daemons import Background, wait_for
from kernel_events import listener_ready, send_event


def test_prints_kernel_events_and_ignores_forged_ones(sandbox):
    with Background(sandbox, "uevent") as daemon:
        wait_for(lambda: listener_ready(daemon), "the event socket")
        send_event(daemon, "forged", "add@/devices/fake", "ACTION=add", "FORGED=1")
        send_event(daemon, "kernel", "add@/devices/real", "ACTION=add", "DEVPATH=/devices/real",
                   "no-equals")
        wait_for(lambda: "no-equals\n" in daemon.stdout, "the event")
        text = daemon.stdout
    assert "FORGED" not in text
    # The kernel adds its own sequence number to a relayed event.
    event = text[text.index("\nadd@/devices/real\n"):]
    assert event.startswith("\nadd@/devices/real\nACTION=add\nDEVPATH=/devices/real\nno-equals\n"
                            "SEQNUM=")


def test_runs_the_program_with_the_event_in_its_environment(sandbox):
    script = ('echo "$ACTION $DEVPATH ${FORGED-unset} ${EXTRA-unset} $(env | grep -c no-equals)"'
              ' >> /tmp/events')
    with Background(sandbox, ["uevent", "sh", "-c", script]) as daemon:
        wait_for(lambda: listener_ready(daemon), "the event socket")
        send_event(daemon, "forged", "add@/devices/fake", "ACTION=add", "DEVPATH=/fake",
                   "FORGED=1")
        send_event(daemon, "kernel", "change@/devices/d1", "ACTION=change",
                   "DEVPATH=/devices/d1", "EXTRA=yes", "no-equals")
        send_event(daemon, "kernel", "change@/devices/d2", "ACTION=change",
                   "DEVPATH=/devices/d2", "no-equals")
        events = sandbox.path("tmp/events")

        def ours():
            if not os.path.exists(events):
                return []
            with open(events) as f:
                return [line for line in f if " /devices/d" in line or "/fake" in line]
        wait_for(lambda: len(ours()) == 2, "two runs")
        # A variable of one event is gone again for the next.
        assert ours() == ["change /devices/d1 unset yes 0\n", "change /devices/d2 unset unset 0\n"]
