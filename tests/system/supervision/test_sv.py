import os
import re
import time

import pytest

from cases import check_text, contains
from services import Daemon, make_service, status_of, wait_for, wait_for_state

SVDIR = {"SVDIR": "/srv"}


def like(pattern, text):
    assert re.fullmatch(pattern, text, re.S), f"{text!r} does not match {pattern!r}"


@pytest.fixture
def service(sandbox):
    """A running service with a log service under runsv; its name is svc."""
    make_service(sandbox, "srv/svc", "exec sleep 1000\n", log_run="exec cat > /dev/null\n")
    with Daemon(sandbox, ["runsv", "/srv/svc"]) as daemon:
        wait_for_state(sandbox, "srv/svc", "run")
        wait_for_state(sandbox, "srv/svc/log", "run")
        yield daemon


def sv(sandbox, command, cwd="/tmp"):
    return sandbox.run(command, env=SVDIR, cwd=cwd)


@pytest.mark.parametrize("command, cwd", [
    ("sv status svc", "/tmp"),
    ("sv s ./svc", "/srv"),
    ("sv stat /srv/svc/", "/tmp"),
])
def test_sv_status_of_a_running_service(sandbox, service, command, cwd):
    result = sv(sandbox, command, cwd)
    name = re.escape(command.split()[-1])
    main, log = status_of(sandbox, "srv/svc")["pid"], status_of(sandbox, "srv/svc/log")["pid"]
    like(rf"run: {name}: \(pid {main}\) \d+s; run: log: \(pid {log}\) \d+s\n", result.stdout)
    assert result.status == 0


def test_sv_commands_that_wait(sandbox, service):
    first = status_of(sandbox, "srv/svc")["pid"]
    result = sv(sandbox, "sv restart svc")
    second = status_of(sandbox, "srv/svc")["pid"]
    assert second != first
    like(rf"ok: run: svc: \(pid {second}\) \d+s\n", result.stdout)
    assert result.status == 0

    result = sv(sandbox, "sv stop svc")
    like(r"ok: down: svc: \d+s, normally up\n", result.stdout)
    assert (result.status, status_of(sandbox, "srv/svc")["want"]) == (0, "d")
    result = sv(sandbox, "sv status svc")
    like(r"down: svc: \d+s, normally up; run: log: \(pid \d+\) \d+s\n", result.stdout)

    result = sv(sandbox, "sv start svc")
    like(r"ok: run: svc: \(pid \d+\) \d+s\n", result.stdout)


def test_sv_commands_that_do_not_wait(sandbox, service):
    assert sv(sandbox, "sv pause svc").stdout == ""
    wait_for_state(sandbox, "srv/svc", "run", paused=1)
    like(r"run: svc: \(pid \d+\) \d+s, paused; .*", sv(sandbox, "sv status svc").stdout)
    result = sv(sandbox, "sv -v cont svc")
    like(r"ok: run: svc: \(pid \d+\) \d+s\n", result.stdout)
    assert status_of(sandbox, "srv/svc")["paused"] == 0


def test_sv_exit_ends_the_supervisor(sandbox, service):
    result = sv(sandbox, "sv shutdown svc")
    assert (result.stdout, result.status) == ("ok: svc: runsv not running\n", 0)
    assert service.wait() == 0
    # Without a supervisor, exit is done and up fails.
    assert sv(sandbox, "sv exit svc").stdout == "ok: svc: runsv not running\n"
    result = sv(sandbox, "sv up svc")
    assert (result.stdout, result.status) == ("fail: svc: runsv not running\n", 1)
    assert sandbox.run("svok /srv/svc").status == 100


@pytest.mark.parametrize("command, prefix, killed", [
    ("sv -w 1 stop svc", "timeout: ", False),
    ("sv -w 1 force-stop svc", "kill: ", True),
])
def test_sv_time_out(sandbox, command, prefix, killed):
    make_service(sandbox, "srv/svc", "trap '' TERM\n: > ready\nexec sleep 1000\n")
    with Daemon(sandbox, ["runsv", "/srv/svc"]):
        wait_for_state(sandbox, "srv/svc", "run")
        wait_for(lambda: os.path.exists(sandbox.path("srv/svc/ready")), "the trap")
        began = time.monotonic()
        result = sv(sandbox, command)
        assert time.monotonic() - began >= 1
        like(prefix + r"run: svc: \(pid \d+\) \d+s, want down, got TERM\n", result.stdout)
        assert result.status == 1
        if killed:
            wait_for_state(sandbox, "srv/svc", "down", pid=0)
        else:
            assert status_of(sandbox, "srv/svc")["state"] == "run"


def test_sv_check_program(sandbox):
    make_service(sandbox, "srv/svc", "exec sleep 1000\n",
                 files={"check": ("#!/bin/sh\n[ -e ready ]\n", 0o755)})
    with Daemon(sandbox, ["runsv", "/srv/svc"]):
        wait_for_state(sandbox, "srv/svc", "run")
        result = sv(sandbox, "sv -w 1 check svc")
        like(r"timeout: run: svc: \(pid \d+\) \d+s\n", result.stdout)
        assert result.status == 1
        sandbox.write("srv/svc/ready", "")
        like(r"ok: run: svc: \(pid \d+\) \d+s\n", sv(sandbox, "sv check svc").stdout)


def test_svc_runs_its_letters_in_order(sandbox):
    make_service(sandbox, "srv/svc", "exec sleep 1000\n", down=True)
    with Daemon(sandbox, ["runsv", "/srv/svc"]):
        wait_for(lambda: status_of(sandbox, "srv/svc"), "the status")
        # -u comes first whatever the order given, so -d has the last word.
        result = sandbox.run("svc -d -u /srv/svc")
        assert (result.stdout, result.status) == ("", 0)
        wait_for_state(sandbox, "srv/svc", "down", want="d", pid=0)


@pytest.mark.parametrize("command, status, stdout, stderr", [
    ("sv status nosuch", 1,
     "fail: nosuch: can't change to service directory: No such file or directory\n", ""),
    ("sv up /srv/bare", 1,
     "warning: /srv/bare: can't open supervise/ok: No such file or directory\n", ""),
    ("sv up /srv/stale", 1, "fail: /srv/stale: runsv not running\n", ""),
    ("sv x /srv/stale", 0, "ok: /srv/stale: runsv not running\n", ""),
    ("sv bogus svc", 100, "", contains("Usage: sv")),
    ("sv restartx svc", 100, "", contains("Usage: sv")),
    ("sv status", 100, "", contains("Usage: sv")),
    ("svok /srv/stale", 100, "", ""),
    ("svok /srv/nosuch", 111, "",
     "svok: can't change directory to '/srv/nosuch': No such file or directory\n"),
    ("svc /srv/stale", 1, "", contains("Usage: svc")),
])
def test_sv_errors(sandbox, command, status, stdout, stderr):
    os.makedirs(sandbox.path("srv/bare"))
    os.makedirs(sandbox.path("srv/stale/supervise"))
    os.mkfifo(sandbox.path("srv/stale/supervise/ok"))
    result = sv(sandbox, command)
    assert (result.stdout, result.status) == (stdout, status)
    check_text("stderr", stderr, result.stderr)


def test_svok_sees_a_running_supervisor(sandbox, service):
    assert sandbox.run("svok /srv/svc").status == 0
    # svok does not look at SVDIR.
    assert sandbox.run("svok svc", env=SVDIR).status == 111


@pytest.mark.parametrize("record, stdout, status", [
    (b"\0" * 19, "warning: /srv/fake: can't read supervise/status: bad format\n", 1),
    (b"\0" * 21, "warning: /srv/fake: can't read supervise/status: bad format\n", 1),
    # A state byte out of range shows as down.
    ((0x400000000000000A + 1).to_bytes(8, "big") + bytes(4) + (7).to_bytes(4, "little")
     + b"\0u\0\x09", "down: /srv/fake: ", 0),
])
def test_sv_reads_a_record_of_any_shape(sandbox, record, stdout, status):
    os.makedirs(sandbox.path("srv/fake/supervise"))
    os.mkfifo(sandbox.path("srv/fake/supervise/ok"))
    sandbox.write("srv/fake/supervise/status", record)
    # Something holds "ok" open for reading, as a supervisor would.
    reader = os.open(sandbox.path("srv/fake/supervise/ok"), os.O_RDONLY | os.O_NONBLOCK)
    try:
        result = sandbox.run("sv status /srv/fake")
    finally:
        os.close(reader)
    assert result.stdout.startswith(stdout) and result.status == status, result.stdout
