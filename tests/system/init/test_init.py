"""init: the inittab's actions in order, supervision, reaping, reload, the
shutdown sequence and the signals that end it, as process 1 of a pid
namespace."""

import pytest

from boot_root import HALT_DEATH, RESTART_DEATH, boot, log, prepare
from cases import case, cases
from daemons import Background, private_memory_kib, wait_for, wake_ups

# Waits, in a script of the machine, until a command succeeds.
UNTIL = 'until {}; do sleep 0.05; done'

SHUTDOWN_TEXT = ("The system is going down NOW!\n"
                 "Sent SIGTERM to all processes\n"
                 "Sent SIGKILL to all processes\n")


def test_actions_run_in_their_order_and_the_table_is_read_as_written(sandbox):
    prepare(sandbox, inittab=(
        "# a comment line\n"
        "::once:echo once >> /tmp/log\n"
        "::sysinit:echo sysinit >> /tmp/log # a comment after the command\n"
        "::wait:/bin/sh -c 'sleep 0.2; echo wait >> /tmp/log'\n"
        "::sysinit:echo second sysinit >> /tmp/log\n"
        "bad line here\n"
        "::nosuch:/bin/true\n"
        "::once:\n"
        "::once:/tmp/show  a   b\tc\n"
        "::once:/tmp/driver\n"
        "::respawn:/tmp/respawner\n"
        "::shutdown:echo shutdown >> /tmp/log\n"
        # The same command and terminal again: one entry, the later action.
        "::shutdown:echo once >> /tmp/log\n"
        "tty9::once:/tmp/show on tty9\n"), files={
        "tmp/show": '#!/bin/sh\necho "$# $*" >> /tmp/log\n',
        "tmp/respawner": "#!/bin/sh\necho respawn >> /tmp/log\n",
        # An orphan that init must reap, then three runs of the respawner.
        "tmp/driver": "#!/bin/sh\n"
                      "/bin/sh -c 'sleep 0.2 & echo $! > /tmp/orphan'\n"
                      "orphan=$(cat /tmp/orphan)\n"
                      + UNTIL.format('[ ! -e /proc/$orphan ]') + "\n"
                      "echo orphan reaped >> /tmp/log\n"
                      + UNTIL.format('[ "$(grep -c respawn /tmp/log)" -ge 3 ]') + "\n"
                      "kill -TERM 1\n"})
    status, stdout, stderr = boot(sandbox)
    assert status == RESTART_DEATH
    assert stderr == ("Bad inittab entry at line 6\n"
                      "Bad inittab entry at line 7\n"
                      "Bad inittab entry at line 8\n"
                      "can't open /dev/tty9\n"
                      + SHUTDOWN_TEXT + "Requesting system reboot\n")
    lines = log(sandbox)
    assert lines[:3] == ["sysinit", "second sysinit", "wait"]
    assert "3 a b c" in lines and "orphan reaped" in lines
    assert lines.count("respawn") >= 3
    # A respawned child started just before the shutdown may still write.
    assert [line for line in lines if line != "respawn"][-2:] == ["shutdown", "once"]
    assert "once" not in lines[:-1]


@pytest.mark.parametrize("signal_name, word, death", [
    ("USR1", "halt", HALT_DEATH),
    ("PWR", "halt", HALT_DEATH),
    ("USR2", "poweroff", HALT_DEATH),
    ("TERM", "reboot", RESTART_DEATH),
])
def test_signals_that_bring_the_system_down(sandbox, signal_name, word, death):
    prepare(sandbox, inittab=(f"::once:kill -{signal_name} 1\n"
                              "::respawn:/bin/sleep 1000\n"
                              "::shutdown:echo shutdown >> /tmp/log\n"))
    status, _, stderr = boot(sandbox)
    assert (status, stderr) == (death, SHUTDOWN_TEXT + f"Requesting system {word}\n")
    assert log(sandbox) == ["shutdown"]


@pytest.mark.parametrize("console, on_console", [("/tmp/console", True),
                                                 ("/tmp/nosuch", False)])
def test_the_console_named_by_the_environment(sandbox, console, on_console):
    prepare(sandbox, inittab="::once:kill -USR1 1\n::shutdown:echo shutdown\n")
    sandbox.write("tmp/console", "")
    status, stdout, stderr = boot(sandbox, env={"CONSOLE": console})
    written = sandbox.read("tmp/console").decode().replace("\r", "")
    expected = "shutdown\n", SHUTDOWN_TEXT + "Requesting system halt\n"
    assert status == HALT_DEATH
    assert (written, (stdout, stderr)) == (("".join(expected), ("", "")) if on_console
                                           else ("", expected))


def test_ctrl_alt_del_entries_then_restart_replaces_init(sandbox):
    prepare(sandbox, inittab=(
        "::once:/tmp/driver\n"
        "::ctrlaltdel:echo ctrlaltdel >> /tmp/log\n"
        "::shutdown:echo shutdown >> /tmp/log\n"
        "::restart:/tmp/restarted\n"), files={
        "tmp/driver": "#!/bin/sh\nkill -INT 1\n"
                      + UNTIL.format("grep -qs ctrlaltdel /tmp/log") + "\nkill -QUIT 1\n",
        "tmp/restarted": '#!/bin/sh\necho "restarted as $$" >> /tmp/log\nexit 7\n'})
    status, _, stderr = boot(sandbox)
    assert (status, stderr) == (7, SHUTDOWN_TEXT)
    assert log(sandbox) == ["ctrlaltdel", "shutdown", "restarted as 1"]


def test_reload_keeps_running_children_and_drops_removed_entries(sandbox):
    kept = "::respawn:/tmp/service kept\n"
    prepare(sandbox, inittab=kept + "::respawn:/tmp/service removed\n::once:/tmp/driver\n", files={
        "tmp/service": '#!/bin/sh\necho "$1 $$" >> /tmp/log\nsleep 1000\n',
        "tmp/driver": "#!/bin/sh\n"
                      + UNTIL.format('[ "$(grep -c . /tmp/log)" -ge 2 ]') + "\n"
                      f"printf '{kept}::respawn:/tmp/service added\\n' > /etc/inittab\n"
                      "init -q\n"
                      + UNTIL.format("grep -qs added /tmp/log") + "\n"
                      # The removed entry's child is never restarted; the
                      # kept one is, once it ends.
                      "pkill -f 'service removed'\n"
                      "pkill -f 'service kept'\n"
                      + UNTIL.format('[ "$(grep -c kept /tmp/log)" -ge 2 ]') + "\n"
                      "kill -USR2 1\n"})
    status, _, _ = boot(sandbox)
    assert status == HALT_DEATH
    names = [line.split()[0] for line in log(sandbox)]
    assert sorted(names[:2]) == ["kept", "removed"]
    assert names[2:] == ["added", "kept"]


def test_a_stop_pauses_supervision_until_it_continues(sandbox):
    prepare(sandbox, inittab="::respawn:/tmp/service\n::once:/tmp/driver\n", files={
        "tmp/service": "#!/bin/sh\necho run >> /tmp/log\nexec sleep 1000\n",
        "tmp/driver": "#!/bin/sh\n"
                      + UNTIL.format("grep -qs run /tmp/log") + "\n"
                      "kill -TSTP 1\npkill sleep\n"
                      # Nothing restarts while stopped: this much time
                      # is what a restart would take at most.
                      "sleep 1.5\ngrep -c run /tmp/log >> /tmp/log\n"
                      "kill -CONT 1\n"
                      + UNTIL.format('[ "$(grep -c run /tmp/log)" -ge 2 ]') + "\n"
                      "kill -USR1 1\n"})
    status, _, _ = boot(sandbox)
    assert status == HALT_DEATH
    assert log(sandbox) == ["run", "1", "run"]


def test_built_in_table_without_an_inittab(sandbox):
    prepare(sandbox, files={
        "etc/init.d/rcS": "#!/bin/sh\necho rcS >> /tmp/log\n",
        # The console's login shell reads it; then the shell's end.
        "etc/profile": 'echo "$0 $HOME $PATH $SHELL $USER $TERM" >> /tmp/log\nkill -USR2 1\n'})
    status, stdout, stderr = boot(sandbox, env={"TERM": "linux"})
    assert status == HALT_DEATH
    assert "\nPlease press Enter to activate this console. " in stdout
    for tty in ("tty2", "tty3", "tty4"):
        assert f"can't open /dev/{tty}\n" in stderr
    # A console's child started just before the shutdown may still say so
    # while init goes down.
    init_lines = "".join(line for line in stderr.splitlines(keepends=True)
                         if not line.startswith("can't open /dev/tty"))
    assert init_lines.endswith("can't run 'umount': No such file or directory\n"
                               "can't run 'swapoff': No such file or directory\n"
                               + SHUTDOWN_TEXT + "Requesting system poweroff\n")
    assert log(sandbox)[:2] == ["rcS", "-/bin/sh / /sbin:/usr/sbin:/bin:/usr/bin /bin/sh root vt102"]


@pytest.mark.parametrize("level", ["single", "-s", "1"])
def test_single_user_levels_start_only_a_shell(sandbox, level):
    prepare(sandbox, inittab="::sysinit:echo inittab read >> /tmp/log\n", files={
        "etc/profile": 'echo "shell $RUNLEVEL" >> /tmp/log\nkill -TERM 1\n'})
    status, _, _ = boot(sandbox, level)
    assert status == RESTART_DEATH
    assert log(sandbox) == [f"shell {level}"]


@cases(
    case("only process 1 is init", "init", status=1, stderr="init: must be run as PID 1\n"),
    # Process 1 of the sandbox ignores the signal, so kill succeeds.
    case("-q only signals process 1", "init -q", status=0),
)
def test_init_outside_process_one(sandbox, case):
    sandbox.check(case)


def test_the_console_ctrl_alt_del_and_power_off_of_a_real_machine(tmp_path):
    import os
    import socket
    import pexpect
    from guest import Guest

    guest = Guest(tmp_path)
    guest.add_file("/etc/inittab", "::sysinit:/bin/echo sysinit ran\n"
                                   "::askfirst:-/bin/sh\n"
                                   "::ctrlaltdel:/bin/echo ctrl-alt-del ran\n"
                                   "::shutdown:/bin/echo shutdown ran\n")
    monitor = os.path.join(str(tmp_path), "monitor")
    argv = guest.command("", init="/sbin/init") + [
        "-monitor", f"unix:{monitor},server=on,wait=off"]
    machine = pexpect.spawn(argv[0], argv[1:], timeout=60, encoding="utf-8",
                            codec_errors="replace")
    try:
        machine.expect("sysinit ran")
        machine.expect("Please press Enter to activate this console. ")
        machine.send("\r")
        # A login shell whose controlling terminal is the console.
        machine.send("echo $0; : </dev/tty && echo has a terminal\r")
        machine.expect(r"\n-/bin/sh\r+\nhas a terminal")
        with socket.socket(socket.AF_UNIX) as control:
            control.connect(monitor)
            control.sendall(b"sendkey ctrl-alt-delete\n")
            machine.expect("ctrl-alt-del ran")
        machine.send("poweroff\r")
        machine.expect("shutdown ran")
        machine.expect("Requesting system poweroff")
        machine.expect(pexpect.EOF)
    finally:
        machine.close(force=True)


def test_every_reaped_child_is_marked_dead_in_the_login_records(sandbox):
    import struct
    from login_records import DEAD_PROCESS, LAYOUT
    from terminal import driver_path

    relay = sandbox.install(driver_path("pty_relay"))
    sandbox.write("var/run/utmp", b"")
    # getty records its line as waiting for a login, then its login program
    # (true) ends at once: init must mark the record dead.
    prepare(sandbox, inittab="::once:/tmp/line\n::once:/tmp/driver\n", files={
        "tmp/line": f"#!/bin/sh\n{relay} sleep 100 &\n"
                    + UNTIL.format("[ -e /dev/pts/0 ]") + "\n"
                    "echo $$ > /tmp/getty.pid\n"
                    "exec getty -n -l true 0 /dev/pts/0\n",
        "tmp/driver": "#!/bin/sh\n" + UNTIL.format("[ -s /tmp/getty.pid ]") + "\n"
                      + UNTIL.format("[ ! -e /proc/$(cat /tmp/getty.pid) ]") + "\n"
                      "kill -USR1 1\n"})
    status, _, _ = boot(sandbox)
    assert status == HALT_DEATH
    data = sandbox.read("var/run/utmp")
    [record] = [struct.unpack(LAYOUT, data[at:at + 384]) for at in range(0, len(data), 384)]
    pid = int(sandbox.read("tmp/getty.pid"))
    assert (record[0], record[1], record[2].rstrip(b"\0")) == (DEAD_PROCESS, pid, b"pts/0")


def test_idle_init_is_small_and_sleeps(sandbox):
    """Supervising a child that runs on, init wakes for nothing."""
    prepare(sandbox, inittab="::respawn:/tmp/service\n", files={
        "tmp/service": "#!/bin/sh\necho run >> /tmp/log\nexec sleep 1000\n"})
    with Background(sandbox, ["/sbin/init"], first_process=True) as daemon:
        pid = wait_for(lambda: log(sandbox) == ["run"] and daemon.pid_of("init"), "the service")
        wait_for(lambda: daemon.pid_of("sleep"), "the service's sleep")
        # Its one-second pause after starting the service is over.
        wait_for(lambda: wake_ups(pid, 0.5) == 0, "init's wait for a signal")
        assert wake_ups(pid, 3) == 0
        if not sandbox.dynamic:  # the sanitizers' own bookkeeping is larger
            assert private_memory_kib(pid) < 512
