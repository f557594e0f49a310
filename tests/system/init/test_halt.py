"""halt, poweroff and reboot: the shutdown record, the signal to init (or to
root's linuxrc) and the kernel's call with -f, under init as process 1 of a
pid namespace."""

import os
import struct

import pytest

from boot_root import HALT_DEATH, RESTART_DEATH, boot, log, prepare
from login_records import LAYOUT, RUN_LVL

UNTIL = 'until {}; do sleep 0.05; done'
ASKED = ("The system is going down NOW!\n"
         "Sent SIGTERM to all processes\n"
         "Sent SIGKILL to all processes\n"
         "Requesting system {}\n")


def shutdown_records(sandbox):
    data = sandbox.read("var/log/wtmp")
    size = struct.calcsize(LAYOUT)
    return [struct.unpack(LAYOUT, data[at:at + size]) for at in range(0, len(data), size)]


@pytest.mark.parametrize("command, word, death", [
    ("halt", "halt", HALT_DEATH),
    ("halt -i", "halt", HALT_DEATH),
    ("poweroff -n -d 1", "poweroff", HALT_DEATH),
    ("reboot", "reboot", RESTART_DEATH),
])
def test_the_request_goes_to_init_with_a_record(sandbox, command, word, death):
    prepare(sandbox, inittab=f"::once:{command}\n::shutdown:echo shutdown >> /tmp/log\n")
    sandbox.write("var/log/wtmp", "")
    status, _, stderr = boot(sandbox)
    assert (status, stderr) == (death, ASKED.format(word))
    assert log(sandbox) == ["shutdown"]
    [record] = shutdown_records(sandbox)
    kind, pid, line, ident, user, host = record[:6]
    assert (kind, pid, line.rstrip(b"\0"), ident, user.rstrip(b"\0")) == (
        RUN_LVL, 0, b"~~", b"~~\0\0", b"shutdown")
    assert host.rstrip(b"\0").decode() == os.uname().release


@pytest.mark.parametrize("command, death", [("halt -f", HALT_DEATH), ("poweroff -f", HALT_DEATH),
                                            ("reboot -f -n", RESTART_DEATH)])
def test_force_asks_the_kernel_without_init(sandbox, command, death):
    prepare(sandbox, inittab=f"::once:{command}\n::shutdown:echo shutdown >> /tmp/log\n")
    status, _, stderr = boot(sandbox)
    assert (status, stderr, log(sandbox)) == (death, "", [])


def test_w_only_writes_the_record(sandbox):
    # A signal sent to init would be taken after the sysinit entries.
    prepare(sandbox, inittab="::sysinit:reboot -w\n::once:kill -USR1 1\n")
    sandbox.write("var/log/wtmp", "")
    status, _, stderr = boot(sandbox)
    assert (status, stderr) == (HALT_DEATH, ASKED.format("halt"))
    assert len(shutdown_records(sandbox)) == 1


def test_a_linuxrc_that_root_runs_takes_the_request(sandbox):
    prepare(sandbox, inittab="::once:/tmp/linuxrc\n::once:/tmp/driver\n", files={
        "tmp/linuxrc": "#!/bin/sh\n"
                       "trap 'echo linuxrc got USR2 >> /tmp/log; exit' USR2\n"
                       "echo ready > /tmp/ready\n"
                       "while :; do sleep 0.05; done\n",
        "tmp/driver": "#!/bin/sh\n" + UNTIL.format("[ -e /tmp/ready ]") + "\npoweroff\n"
                      + UNTIL.format("grep -qs linuxrc /tmp/log") + "\nkill -TERM 1\n"})
    status, _, stderr = boot(sandbox)
    assert (status, stderr) == (RESTART_DEATH, ASKED.format("reboot"))
    assert log(sandbox) == ["linuxrc got USR2"]


def test_a_linuxrc_of_another_user_cannot_swallow_the_request(sandbox):
    prepare(sandbox, inittab=("::once:su nobody -s /bin/sh -c 'exec /tmp/linuxrc'\n"
                              "::once:/tmp/driver\n"), files={
        "tmp/linuxrc": "#!/bin/sh\n"
                       "trap 'echo linuxrc got USR2 >> /tmp/log; exit' USR2\n"
                       "echo ready > /tmp/ready\n"
                       "while :; do sleep 0.05; done\n",
        "tmp/driver": "#!/bin/sh\n" + UNTIL.format("[ -e /tmp/ready ]") + "\npoweroff\n"})
    status, _, stderr = boot(sandbox)
    assert (status, stderr) == (HALT_DEATH, ASKED.format("poweroff"))
    assert log(sandbox) == []
