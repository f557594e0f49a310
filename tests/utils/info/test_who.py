"""who, w, users, tty, uname, arch and yes."""

import os
import time

import pytest

from cases import case, cases, contains
from login_records import DEAD_PROCESS, LOGIN_PROCESS, USER_PROCESS, record

HEADER = "USER\t\tTTY\t\tIDLE\tTIME\t\t HOST\n"
# Thu Jan  2 03:04:05 2025 UTC
LOGIN_TIME = 1735787045


@pytest.fixture
def logins(sandbox):
    now = time.time()
    for name, idle in (("t1", 2 * 3600 + 5 * 60 + 30), ("t2", 86400 + 10)):
        sandbox.write(f"tmp/{name}", "")
        os.utime(sandbox.path(f"tmp/{name}"), (now - idle, now - idle))
    sandbox.write("var/run/utmp",
                  record(USER_PROCESS, "/tmp/t1", "alice", "far.example", LOGIN_TIME) +
                  record(LOGIN_PROCESS, "tty1", "LOGIN", "", LOGIN_TIME) +
                  record(USER_PROCESS, "/tmp/t2", "bob", "", LOGIN_TIME + 60) +
                  record(DEAD_PROCESS, "pts/7", "", "", LOGIN_TIME) +
                  record(USER_PROCESS, "nosuch", "carol" * 7, "h" * 256, LOGIN_TIME))
    return sandbox


ALICE = "alice           /tmp/t1         02:05   Jan  2 03:04:05  far.example\n"
BOB = "bob             /tmp/t2         old     Jan  2 03:05:05  \n"
CAROL = ("carolcarolcarolcarolcarolcarolca nosuch          ?       Jan  2 03:04:05  "
         + "h" * 256 + "\n")
LOGIN = "LOGIN           tty1            ?       Jan  2 03:04:05  \n"


@cases(
    case("who", "who", stdout=ALICE + BOB + CAROL),
    case("who -H", "who -H", stdout=HEADER + ALICE + BOB + CAROL),
    case("who -a takes every record with a user", "who -a", stdout=ALICE + LOGIN + BOB + CAROL),
    case("w always has the header", "w", stdout=HEADER + ALICE + BOB + CAROL),
    case("users on one line", "users", stdout="alice bob " + "carol" * 6 + "ca\n"),
    case("who takes no operands", "who am", status=1, stderr=contains("Usage:")),
    case("w takes no options", "w -a", status=1, stderr=contains("Usage:")),
)
def test_who_w_users(logins, case):
    logins.check(case)


@cases(
    case("who without records", "who"),
    case("who -H without records", "who -H", stdout=HEADER),
    case("w without records", "w", stdout=HEADER),
    case("users without records", "users"),
)
def test_no_login_records(sandbox, case):
    sandbox.write("var/run/utmp", "")
    sandbox.check(case)


@cases(
    case("not a terminal", "tty", status=1, stdout="not a tty\n"),
    case("silent", "tty -s", status=1),
    case("operands are ignored", "tty x", status=1, stdout="not a tty\n",
         stderr="tty: ignoring all arguments\n"),
    case("a bad option", "tty -x", status=2, stderr=contains("Usage:")),
)
def test_tty_without_a_terminal(sandbox, case):
    sandbox.check(case)


def test_tty_on_a_terminal(sandbox):
    from terminal import driver_path
    sandbox.install(driver_path("pty_driver"))
    result = sandbox.run(["pty_driver", "sh", "-c", "tty; echo $?; tty -s; echo $?"])
    assert (result.status, result.stdout) == (0, "/dev/pts/0\n0\n0\n")


def test_uname(sandbox):
    info = os.uname()
    everything = f"{info.sysname} {info.nodename} {info.release} {info.version} {info.machine}"
    expected = [
        ("uname", info.sysname),
        ("uname -a", everything + " GNU/Linux"),
        ("uname --all", everything + " GNU/Linux"),
        ("uname -snrvm", everything),
        ("uname -m -s", f"{info.sysname} {info.machine}"),
        ("uname --kernel-release --release --nodename", f"{info.nodename} {info.release}"),
        ("uname -p", "unknown"),
        ("uname --processor --hardware-platform --operating-system", "unknown unknown GNU/Linux"),
        ("arch", info.machine),
    ]
    for command, line in expected:
        result = sandbox.run(command)
        assert (result.status, result.stdout) == (0, line + "\n"), command
    result = sandbox.run("uname x")
    assert result.status == 1 and "Usage:" in result.stderr


@pytest.mark.parametrize("command, line", [("yes", "y\n"), ("yes a  b", "a b\n"),
                                           (["yes", ""], "\n")])
def test_yes(sandbox, command, line):
    result = sandbox.run(["sh", "-c", '"$@" | head -c 100000', "sh"] +
                         (command.split() if isinstance(command, str) else command))
    assert result.stdout == (line * 100000)[:100000]


def test_yes_fails_on_a_full_disk(sandbox):
    result = sandbox.run("yes", stdout_path="/dev/full")
    assert result.status == 1
    assert result.stderr == "yes: No space left on device\n"


@pytest.mark.parametrize("command", ["who -a", "users", "uname -a", "arch", "tty"])
def test_lost_output(logins, command):
    result = logins.run(command, stdout_path="/dev/full")
    assert result.status == 1 and "standard output" in result.stderr
