import os
import time

import pytest

from cases import contains
from login_records import BOOT_TIME, DEAD_PROCESS, LOGIN_PROCESS, RUN_LVL, USER_PROCESS, record

# Thu Jan  2 03:04:05 2025 UTC
T = 1735787045
HOUR = 3600


def line(user, tty, host, login, end, duration, width=16):
    return f"{user:<8.8} {tty:<12.12} {host:<{width}.{width}} {login:<16.16} {end:<7.7} {duration}\n"


def begins(when):
    return "\nwtmp begins " + time.asctime(time.gmtime(when)) + "\n"


def run_last(sandbox, records, options=""):
    sandbox.write("var/log/wtmp", b"".join(records))
    return sandbox.run(f"last {options}")


def test_an_empty_history_gives_its_change_time(sandbox):
    sandbox.write("var/log/wtmp", "")
    result = sandbox.run("last")
    ctime = os.stat(sandbox.path("var/log/wtmp")).st_ctime
    assert (result.status, result.stdout) == (0, begins(int(ctime)))


def test_a_logout_ends_the_session(sandbox):
    result = run_last(sandbox, [
        record(USER_PROCESS, "pts/1", "alice", "far.example", T, pid=4000),
        record(LOGIN_PROCESS, "tty1", "LOGIN", "", T + 60),
        record(DEAD_PROCESS, "pts/1", "", "", T + HOUR + 5 * 60),
        record(USER_PROCESS, "pts/1", "bob", "", T + HOUR + 10 * 60, pid=4001),
        record(DEAD_PROCESS, "pts/1", "", "", T + HOUR + 20 * 60),
        record(RUN_LVL, "~", "runlevel", "", T + 2 * HOUR, pid=ord("3")),
        record(USER_PROCESS, "{", "date", "", T + 2 * HOUR),
    ])
    assert result.stdout == (
        line("bob", "pts/1", "", "Thu Jan  2 04:14", "- 04:24", "(0+00:10)") +
        line("alice", "pts/1", "far.example", "Thu Jan  2 03:04", "- 04:09", "(0+01:05)") +
        begins(T))


def test_shutdown_and_reboot_end_open_sessions(sandbox):
    result = run_last(sandbox, [
        record(USER_PROCESS, "tty1", "root", "", T),
        record(BOOT_TIME, "~", "reboot", "6.1", T + 2 * HOUR),
        record(USER_PROCESS, "tty2", "bob", "", T + 2 * HOUR + 60),
        record(RUN_LVL, "~", "shutdown", "6.1", T + 27 * HOUR),
    ])
    assert result.stdout == (
        line("bob", "tty2", "", "Thu Jan  2 05:05", "- down ", "(1+00:59)") +
        line("reboot", "system boot", "6.1", "Thu Jan  2 05:04", "- 06:04", "(1+01:00)") +
        line("root", "tty1", "", "Thu Jan  2 03:04", "- crash", "(0+02:00)") + begins(T))


def test_a_run_level_change_to_0_or_6_is_a_shutdown(sandbox):
    result = run_last(sandbox, [
        record(USER_PROCESS, "tty1", "root", "", T),
        record(RUN_LVL, "~", "", "", T + HOUR, pid=ord("0")),
    ])
    assert result.stdout == line("root", "tty1", "", "Thu Jan  2 03:04", "- down ",
                                 "(0+01:00)") + begins(T)


def test_open_sessions_and_a_later_login_on_the_same_line(sandbox):
    result = run_last(sandbox, [
        record(USER_PROCESS, "pts/0", "alice", "", T, pid=4000),
        record(USER_PROCESS, "pts/0", "bob", "", T + 10 * 60, pid=4001),
        # Process 1 is the command itself in its sandbox.
        record(USER_PROCESS, "pts/1", "carol", "", T + 20 * 60, pid=1),
    ], "-W")
    wide = 46
    assert result.stdout == (
        line("carol", "pts/1", "", "Thu Jan  2 03:24", "  still", "logged in", wide) +
        line("bob", "pts/0", "", "Thu Jan  2 03:14", "   gone", "- no logout", wide) +
        line("alice", "pts/0", "", "Thu Jan  2 03:04", "- 03:14", "(0+00:10)", wide) + begins(T))


def test_a_file_of_its_own_and_a_partial_record(sandbox):
    sandbox.write("tmp/history", record(USER_PROCESS, "tty3", "dave", "", T) +
                  record(DEAD_PROCESS, "tty3", "dave", "", T + 3 * 60) + b"x" * 100)
    result = sandbox.run("last -f /tmp/history")
    assert result.stdout == line("dave", "tty3", "", "Thu Jan  2 03:04", "- 03:07",
                                 "(0+00:03)") + begins(T)


def test_a_missing_history(sandbox):
    result = sandbox.run("last -f /tmp/nosuch")
    assert result.status == 1
    assert result.stderr == "last: can't open '/tmp/nosuch': No such file or directory\n"


def test_lost_output(sandbox):
    sandbox.write("var/log/wtmp", "")
    result = sandbox.run("last", stdout_path="/dev/full")
    assert result.status == 1 and "standard output" in result.stderr
