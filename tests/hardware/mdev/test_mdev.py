"""mdev over a hand-made /sys: the scan and hotplug events make and remove
nodes in a private /dev (a directory of the root bound over the sandbox's
own, so that no node of the machine is touched) by the rules of
/etc/mdev.conf; firmware requests are fed to a hand-made loading
interface."""

import os
import stat

import pytest

from daemons import Background, wait_for
from kernel_events import listener_ready, send_event

# Device numbers from the range left for local use, so that no node made here
# names a device of the machine.
LOCAL = 240

# (sysfs directory below /sys/devices, kind, major, minor, DEVNAME, subsystem)
DEVICES = [
    ("virtual/misc/widget", "char", LOCAL, 1, "widget", "misc"),
    ("pci0/host0/block/sdb", "block", LOCAL + 1, 0, "sdb", "block"),
    ("pci0/host0/block/sdb/sdb1", "block", LOCAL + 1, 1, "sdb1", "block"),
    ("pci0/host0/block/sdc", "block", LOCAL + 1, 16, "sdc", "block"),
    ("virtual/input/event3", "char", LOCAL + 2, 67, "input/event3", "input"),
    ("virtual/tty/ttyX5", "char", LOCAL + 3, 5, "ttyX5", "tty"),
]


def add_device(sandbox, path, kind, major, minor, name, subsystem, with_dev=True):
    directory = sandbox.path("sys/devices", path)
    os.makedirs(directory, exist_ok=True)
    if with_dev:
        with open(os.path.join(directory, "dev"), "w") as f:
            f.write(f"{major}:{minor}\n")
    with open(os.path.join(directory, "uevent"), "w") as f:
        f.write(f"MAJOR={major}\nMINOR={minor}\nDEVNAME={name}\n")
    classes = sandbox.path("sys/class", subsystem)
    os.makedirs(classes, exist_ok=True)
    os.symlink(os.path.relpath(classes, directory), os.path.join(directory, "subsystem"))
    links = sandbox.path("sys/dev", kind)
    os.makedirs(links, exist_ok=True)
    os.symlink(os.path.relpath(directory, links), os.path.join(links, f"{major}:{minor}"))


@pytest.fixture
def machine(sandbox):
    for device in DEVICES:
        add_device(sandbox, *device)
    os.makedirs(sandbox.path("devices"))
    sandbox.private_lib("firmware")
    return sandbox


def run_mdev(sandbox, command, env=None):
    """Runs a shell command with the root's "devices" folder as /dev."""
    return sandbox.run(["sh", "-c", f"mount -o bind /devices /dev && cd / || exit 9\n{command}"],
                       env=env)


def nodes(sandbox):
    """Every entry of the private /dev: name -> (kind, mode, major, minor) or
    ("link", target)."""
    found = {}
    top = sandbox.path("devices")
    for directory, folders, files in os.walk(top):
        for name in files + [f for f in folders if os.path.islink(os.path.join(directory, f))]:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, top)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                found[relative] = ("link", os.readlink(path))
            elif stat.S_ISCHR(info.st_mode) or stat.S_ISBLK(info.st_mode):
                kind = "char" if stat.S_ISCHR(info.st_mode) else "block"
                found[relative] = (kind, oct(stat.S_IMODE(info.st_mode)),
                                   os.major(info.st_rdev), os.minor(info.st_rdev))
            else:
                found[relative] = ("file",)
    return found


def test_scan_without_rules_makes_every_node_under_its_own_name(machine):
    result = run_mdev(machine, "mdev -s")
    assert (result.status, result.stderr) == (0, "")
    assert nodes(machine) == {
        "widget": ("char", "0o660", LOCAL, 1),
        "sdb": ("block", "0o660", LOCAL + 1, 0),
        "sdb1": ("block", "0o660", LOCAL + 1, 1),
        "sdc": ("block", "0o660", LOCAL + 1, 16),
        "input/event3": ("char", "0o660", LOCAL + 2, 67),
        "ttyX5": ("char", "0o660", LOCAL + 3, 5),
    }


RULES = (
    "# a comment line\n"
    # Whole-name match: sd[a-z] takes the disks, not the partition.
    "sd[a-z] 0:0 640 =disks/\n"
    # A number rule with a minor range, moved and linked under its own name.
    f"@{LOCAL + 3},0-9 0:0 0600 >serial/port%1\n"
    # Keep matching: the command runs, then the next rule decides the node.
    "-widget 0:0 666 @echo first $MDEV >> /tmp/commands\n"
    "widget 0:0 u=rw,g=r,o= =gadgets/%0\n"
    # A condition on a variable only has to occur in it.
    "SUBSYSTEM=inp;input/event([0-9]+) 0:0 444 =input/ev-%1\n"
    # A variable rule on the environment; "!" makes no node.
    "$SUBSYSTEM=bl.ck 0:0 644 ! *echo seen $MDEV >> /tmp/commands\n"
)


def test_scan_applies_rules_in_order(machine):
    machine.write("etc/mdev.conf", RULES)
    result = run_mdev(machine, "mdev -s")
    assert (result.status, result.stderr) == (0, "")
    assert nodes(machine) == {
        "disks/sdb": ("block", "0o640", LOCAL + 1, 0),
        "disks/sdc": ("block", "0o640", LOCAL + 1, 16),
        # ">" with %1 from a number rule (no groups) keeps the text.
        "serial/port%1": ("char", "0o600", LOCAL + 3, 5),
        "ttyX5": ("link", "serial/port%1"),
        # The "-" rule acts too, then the next one.
        "widget": ("char", "0o666", LOCAL, 1),
        "gadgets/widget": ("char", "0o640", LOCAL, 1),
        "input/ev-3": ("char", "0o444", LOCAL + 2, 67),
    }
    assert sorted(machine.read("tmp/commands").decode().splitlines()) == [
        "first widget", "seen sdb1"]


@pytest.mark.parametrize("line,message", [
    ("@x 0:0 660", "bad @maj,min on line 1"),
    ("$NOEQUALS 0:0 660", "bad $envvar=regex on line 1"),
    ("widget nosuchuser:0 660", "unknown user/group 'nosuchuser:0' on line 1"),
    ("widget 0:0 660 =x junk", "bad line 1"),
    ("widget 0:0 660 notacommand", "bad line 1"),
    ("widget 0:0", "bad line 1: 2 tokens found, 3 needed"),
    ("widget 0:0 9z9", "bad mode '9z9' on line 1"),
])
def test_bad_rule_lines_are_reported_and_dropped(machine, line, message):
    machine.write("etc/mdev.conf", line + "\nwidget 0:0 600\n")
    result = run_mdev(machine, "mdev -s")
    assert result.status == 0
    assert result.stderr == f"mdev: {message}\n"
    assert nodes(machine)["widget"] == ("char", "0o600", LOCAL, 1)


def test_bad_expression_is_fatal(machine):
    machine.write("etc/mdev.conf", "wid(get 0:0 660\n")
    result = run_mdev(machine, "mdev -s")
    assert result.status == 1
    assert "bad regex 'wid(get'" in result.stderr


HOTPLUG = {"SUBSYSTEM": "misc", "DEVPATH": "/devices/virtual/misc/widget",
           "DEVNAME": "widget"}


def hotplug(machine, command="mdev", **env):
    return run_mdev(machine, command, env={**HOTPLUG, **env})


def test_hotplug_add_and_remove_with_a_link(machine):
    machine.write("etc/mdev.conf", "widget 0:0 600 >things/ *echo $ACTION $MDEV >> /tmp/log\n")
    assert hotplug(machine, ACTION="add").status == 0
    assert nodes(machine) == {"things/widget": ("char", "0o600", LOCAL, 1),
                              "widget": ("link", "things/widget")}
    assert hotplug(machine, ACTION="change").status == 0
    assert hotplug(machine, ACTION="remove").status == 0
    assert nodes(machine) == {}
    assert machine.read("tmp/log") == (b"add things/widget\nchange things/widget\n"
                                       b"remove things/widget\n")


def test_hotplug_remove_with_bang_runs_the_command_and_unlinks_nothing(machine):
    machine.write("etc/mdev.conf", "widget 0:0 600 ! $echo gone >> /tmp/log\n")
    os.mknod(machine.path("devices/widget"), 0o600 | stat.S_IFCHR, os.makedev(LOCAL, 1))
    assert hotplug(machine, ACTION="remove").status == 0
    assert "widget" in nodes(machine)
    assert machine.read("tmp/log") == b"gone\n"


def test_device_without_numbers_makes_no_node_but_runs_add_commands(machine):
    add_device(machine, "virtual/net/lo9", "char", 0, 0, "lo9", "net", with_dev=False)
    machine.write("etc/mdev.conf", "lo9 0:0 600 @echo added $MDEV >> /tmp/log\n")
    result = hotplug(machine, ACTION="add", DEVPATH="/devices/virtual/net/lo9", DEVNAME="lo9")
    assert result.status == 0
    assert nodes(machine) == {}
    assert machine.read("tmp/log") == b"added lo9\n"


def test_hotplug_without_action_or_devpath_is_a_usage_error(machine):
    result = run_mdev(machine, "mdev", env={"DEVPATH": "/devices/virtual/misc/widget"})
    assert result.status == 1
    assert "Usage" in result.stderr or "usage" in result.stderr


def test_remove_event_with_firmware_does_nothing(machine):
    os.mknod(machine.path("devices/widget"), 0o600 | stat.S_IFCHR, os.makedev(LOCAL, 1))
    assert hotplug(machine, ACTION="remove", FIRMWARE="blob.bin").status == 0
    assert "widget" in nodes(machine)


@pytest.mark.parametrize("in_file,seqnum,after", [
    # The file holds this event's number: it acts and advances the file.
    ("7", "7", "8"),
    # An empty file takes the first number.
    ("", "12", "13"),
    # A late event acts at once and leaves the file alone.
    ("9", "5", "9"),
])
def test_sequence_file_orders_events(machine, in_file, seqnum, after):
    machine.write("devices/mdev.seq", in_file)
    result = hotplug(machine, ACTION="add", SEQNUM=seqnum)
    assert result.status == 0
    assert "widget" in nodes(machine)
    assert machine.read("devices/mdev.seq").decode().strip("\0\n") == after


def test_log_file_traces_the_event(machine):
    machine.write("devices/mdev.log", "")
    machine.write("etc/mdev.conf", "widget 0:0 600\n")
    assert hotplug(machine, ACTION="add", SEQNUM="41").status == 0
    log = machine.read("devices/mdev.log").decode()
    assert "mdev[41]: " in log
    assert "ACTION:add SEQNUM:41 SUBSYSTEM:misc DEVNAME:widget" in log
    assert "rule matched, line 1" in log
    assert f"mknod widget ({LOCAL},1) 20600 0:0" in log
    assert "exiting" in log


@pytest.mark.parametrize("firmware,loading,data", [
    ("blob.bin", "10", b"\x01firmware\x00bytes"),
    ("missing.bin", "-1", b""),
])
def test_firmware_is_fed_to_the_loading_interface(machine, firmware, loading, data):
    machine.write("lib/firmware/blob.bin", b"\x01firmware\x00bytes")
    machine.write("sys/devices/virtual/misc/widget/loading", "")
    machine.write("sys/devices/virtual/misc/widget/data", "")
    result = hotplug(machine, ACTION="add", FIRMWARE=firmware)
    assert (result.status, result.stderr) == (0, "")
    assert machine.read("sys/devices/virtual/misc/widget/loading").decode() == loading
    assert machine.read("sys/devices/virtual/misc/widget/data") == data


def test_daemon_follows_kernel_events_and_survives_bad_ones(machine):
    machine.write("etc/mdev.conf", "ttyX5 0:0 600 @echo ran $MDEV >> /tmp/log\n"
                  "x 0:0 600 *echo stray $MDEV >> /tmp/log\n")
    with Background(machine, ["sh", "-c", "mount -o bind /devices /dev && cd / && mdev -df"]) \
            as daemon:
        wait_for(lambda: listener_ready(daemon), "the event socket")
        # The start-up scan made the nodes already there; an event handled
        # means the scan is over.
        wait_for(lambda: "ttyX5" in nodes(machine), "the scan")
        # Without ACTION, first after the scan: the scan's own is not taken.
        send_event(daemon, "kernel", "add@/devices/x", "DEVPATH=/devices/x", "DEVNAME=x")
        send_event(daemon, "kernel", "remove@/devices/virtual/tty/ttyX5", "ACTION=remove",
                   "DEVPATH=/devices/virtual/tty/ttyX5", "SUBSYSTEM=tty", "DEVNAME=ttyX5")
        wait_for(lambda: "ttyX5" not in nodes(machine), "the remove event")
        os.unlink(machine.path("devices/sdc"))
        mdev = daemon.pid_of("mdev")
        descriptors = daemon.open_descriptors(mdev)
        # From another process: its strings must not reach the rules' commands.
        send_event(daemon, "forged", "add@/devices/pci0/host0/block/sdc", "ACTION=add",
                   "DEVPATH=/devices/pci0/host0/block/sdc", "SUBSYSTEM=block", "DEVNAME=sdc")
        # Without ACTION, and a firmware request for a device that is gone.
        send_event(daemon, "kernel", "add@/devices/x", "DEVPATH=/devices/x", "DEVNAME=x")
        machine.write("lib/firmware/blob.bin", b"data")
        send_event(daemon, "kernel", "add@/devices/gone", "ACTION=add", "DEVPATH=/devices/gone",
                   "DEVNAME=gone", "FIRMWARE=blob.bin")
        # A firmware request that is served: its descriptors are closed after.
        machine.write("sys/devices/virtual/misc/widget/loading", "")
        machine.write("sys/devices/virtual/misc/widget/data", "")
        send_event(daemon, "kernel", "add@/devices/virtual/misc/widget", "ACTION=add",
                   "DEVPATH=/devices/virtual/misc/widget", "SUBSYSTEM=misc", "DEVNAME=widget",
                   "FIRMWARE=blob.bin")
        wait_for(lambda: machine.read("sys/devices/virtual/misc/widget/loading") == b"10",
                 "the firmware")
        assert machine.read("sys/devices/virtual/misc/widget/data") == b"data"
        send_event(daemon, "kernel", "add@/devices/virtual/tty/ttyX5", "ACTION=add",
                   "DEVPATH=/devices/virtual/tty/ttyX5", "SUBSYSTEM=tty", "DEVNAME=ttyX5")
        # The node comes before the rule's command.
        wait_for(lambda: machine.read("tmp/log").count(b"\n") >= 2, "the add event")
        assert daemon.pid_of("mdev") == mdev
        assert daemon.open_descriptors(mdev) == descriptors
        assert "sdc" not in nodes(machine)
        assert machine.read("tmp/log") == b"ran ttyX5\nran ttyX5\n"
        assert "can't change directory to '/sys/devices/gone'" in daemon.stderr


def test_a_later_event_waits_for_the_earlier_one(machine):
    add_device(machine, "virtual/misc/other", "char", LOCAL, 2, "other", "misc")
    machine.write("devices/mdev.seq", "5")
    machine.write("devices/mdev.log", "")
    # The shell gives a background command /dev/null for its input.
    os.mknod(machine.path("devices/null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    script = (
        "ACTION=add SEQNUM=6 DEVPATH=/devices/virtual/misc/other mdev & "
        "until grep -q \"need '6'\" /dev/mdev.log; do sleep 0.01; done; "
        "ACTION=add SEQNUM=5 DEVPATH=/devices/virtual/misc/widget mdev; wait")
    result = run_mdev(machine, script)
    assert (result.status, result.stderr) == (0, "")
    log = machine.read("devices/mdev.log").decode()
    assert log.index("ACTION:add SEQNUM:5") < log.index("ACTION:add SEQNUM:6")
    # Woken by the first, not timed out.
    assert "timed out" not in log
    assert machine.read("devices/mdev.seq").decode() == "7"
    assert {"widget", "other"} <= set(nodes(machine))
