"""acpid: input events read as the kernel writes them (from FIFOs standing in
for the input devices in the sandbox's own /dev) and text events from a
file, mapped to actions through the built-in or given tables, and run in
the action directory; an unplugged device is dropped, a text source at its
end too. The power button of a real kernel is in the guest's test."""

import os
import struct

import pytest

from daemons import Background, wait_for

ACTION = '#!/bin/sh\necho "$0 ran" >> /tmp/ran\n'
# A program started by an action must still see its own children end.
WAITING_ACTION = "#!/bin/sh\nsh -c 'exit 7'\necho \"child $?\" >> /tmp/ran\n"
POWER, LID = (1, 116), (5, 0)


def input_event(kind, value):
    """The kernel's record: a time, the type, the code and the value."""
    return struct.pack("<qqHHi", 0, 0, *kind, value)


def in_sandbox(daemon, path):
    return f"/proc/{daemon.pid_of('acpid')}/root{path}"


def pid_file_written(daemon):
    return daemon.pid_of("acpid") and os.path.exists(in_sandbox(daemon, "/var/run/acpid.pid"))


def ran(daemon):
    try:
        with open(in_sandbox(daemon, "/tmp/ran")) as f:
            return f.read().splitlines()
    except (FileNotFoundError, TypeError):
        return []


@pytest.fixture
def actions(sandbox):
    sandbox.write("etc/acpi/PWRF/00000080/10-power", ACTION, 0o755)
    sandbox.write("etc/acpi/LID/00000080", WAITING_ACTION, 0o755)
    return sandbox


def test_input_events_run_the_built_in_actions(actions):
    command = ("sh -c 'mkdir /dev/input && mkfifo /dev/input/event0 /dev/input/event1 && "
               "exec acpid -d'")
    with Background(actions, command) as daemon:
        wait_for(lambda: pid_file_written(daemon), "the pid file")
        first = open(in_sandbox(daemon, "/dev/input/event0"), "wb", buffering=0)
        second = open(in_sandbox(daemon, "/dev/input/event1"), "wb", buffering=0)
        # A release and an auto-repeat find nothing.
        first.write(input_event(POWER, 0) + input_event(POWER, 2))
        first.write(input_event(POWER, 1))
        wait_for(lambda: ran(daemon) == ["./PWRF/00000080/10-power ran"], "the power action")
        first.write(input_event(LID, 1))
        wait_for(lambda: len(ran(daemon)) == 2, "the lid action")
        assert ran(daemon)[1] == "child 7"
        first.close()
        second.write(input_event(POWER, 1))
        wait_for(lambda: len(ran(daemon)) == 3, "the action from the other device")
        second.close()
        wait_for(lambda: not pid_file_written(daemon), "the pid file removed")
        daemon.wait()
        assert daemon.stderr == ("acpid: PWRF/00000080\nacpid: LID/00000080\n"
                                 "acpid: PWRF/00000080\n")


MAP = ("# type code value description\n"
       "EV_KEY 01 KEY_POWER 116 1 button/power PWRF 00000080\n"
       "EV_KEY 01 KEY_SLEEP 142 1 button/sleep SBTN 00000080\n")


def test_text_events_through_the_given_tables(actions):
    actions.write("etc/acpi.map", MAP)
    actions.write("etc/acpid.conf", "SBTN sleep\n")
    actions.write("etc/acpi/sleep", ACTION, 0o755)
    with Background(actions, "sh -c 'mkfifo /tmp/events && exec acpid -f -l /var/log/a.log "
                             "-e /tmp/events'") as daemon:
        wait_for(lambda: pid_file_written(daemon), "the pid file")
        with open(in_sandbox(daemon, "/tmp/events"), "w") as events:
            # Lines that leave nothing once the count is cut match nothing.
            events.write("\nx\n 00000001\nbutton/sleep SBTN 00000080 00000001\n"
                         "button/power PWRF 00000080 00000001\n")
            events.flush()
            wait_for(lambda: ran(daemon) == ["./sleep ran"], "the sleep action")
        daemon.wait()
    log = actions.read("var/log/a.log").decode()
    assert log == ("acpid: sleep\nacpid: button/power PWRF 00000080\n"
                   "acpid: button/power PWRF 00000080: No such file or directory\n")


# The last line counts without its newline too, from a file or from a FIFO
# whose writer hangs up.
EVENT = "button/power PWRF 00000080 00000001"


@pytest.mark.parametrize("writer", [
    f"printf '{EVENT}\\n' > /tmp/events",
    f"printf '{EVENT}' > /tmp/events",
    f"mkfifo /tmp/events && {{ printf '{EVENT}' > /tmp/events & }}",
], ids=["file", "file without the last newline", "FIFO without the last newline"])
def test_a_text_source_ends_the_daemon_at_its_end(actions, writer):
    result = actions.run(["sh", "-c", writer + " && exec acpid -d -e /tmp/events -a /none "
                                               "-M /none -c /etc/acpi"])
    assert result.status == 0
    assert result.stderr.startswith("acpid: PWRF/00000080\n")


@pytest.mark.parametrize("command, message", [
    ("acpid -d -e /etc/events -M /etc/bad.map", "acpid: invalid number 'zz'\n"),
    ("acpid -d -e /nonexistent", "acpid: can't open '/nonexistent': No such file or directory\n"),
    ("acpid -d -e /etc/events -c /nonexistent", "acpid: can't change directory to '/nonexistent':"
                                                " No such file or directory\n"),
])
def test_refusals(actions, command, message):
    actions.write("etc/events", "")
    actions.write("etc/bad.map", "EV_KEY zz KEY_POWER 116 1 button/power PWRF 00000080\n")
    result = actions.run(command)
    assert (result.status, result.stderr) == (1, message)


def test_the_event_file_may_be_named_once(actions):
    result = actions.run("acpid -d -e /a -e /b")
    assert result.status == 1 and "Usage: acpid" in result.stderr
