import os

import pytest

from pty_runs import on_terminal
from login_records import DEAD_PROCESS, USER_PROCESS, record

NOBODY = (65534, 65534)


@pytest.mark.parametrize("mode, script, out", [
    (0o620, "mesg", "is y\n"),
    (0o602, "mesg", "is y\n"),
    (0o600, "mesg", "is n\n"),
    (0o622, "mesg n; mesg; ls -l /dev/pts/0", "is n\ncrw-------"),
    (0o600, "mesg y; mesg; ls -l /dev/pts/0", "is y\ncrw--w----"),
    (0o602, "mesg yes; ls -l /dev/pts/0", "crw--w--w-"),
])
def test_mesg_on_a_terminal(tty_box, mode, script, out):
    result = tty_box.run(["pty_driver", "-m", oct(mode)[2:], "sh", "-c", script])
    assert result.status == 0, result.stderr
    assert result.stdout.startswith(out)


def test_mesg_errors(tty_box):
    result = tty_box.run("mesg", stdin="")
    assert (result.status, result.stderr) == (1, "mesg: not a tty\n")
    result = on_terminal(tty_box, "mesg x")
    assert result.status == 1 and "Usage:" in result.stderr
    result = on_terminal(tty_box, "mesg y n")
    assert result.status == 1 and "Usage:" in result.stderr


def wall_box(box, lines):
    box.write("var/run/utmp", b"".join(
        record(kind, line, "user", "", 1735787045, pid=1) for kind, line in lines))
    return box


def screen(box):
    return box.read("tmp/screen")


def test_wall_from_root_reaches_every_terminal_and_reports_stale_ones(tty_box):
    wall_box(tty_box, [(USER_PROCESS, "pts/9"), (DEAD_PROCESS, "pts/0"),
                       (USER_PROCESS, "pts/0")])
    result = tty_box.run(["pty_driver", "-o", "/tmp/screen", "sh", "-c",
                          "printf 'hello\\033[1m\\n' | wall"])
    assert result.status == 1
    assert result.stderr == "wall: can't open '/dev/pts/9': No such file or directory\n"
    # Root's message goes as it is, once (the dead record is no login).
    assert screen(tty_box) == b"hello\x1b[1m\r\n"


def test_wall_reads_a_file(tty_box):
    wall_box(tty_box, [(USER_PROCESS, "pts/0")])
    tty_box.write("tmp/message", "from a file\n")
    result = tty_box.run(["pty_driver", "-o", "/tmp/screen", "wall", "/tmp/message"])
    assert result.status == 0, result.stderr
    assert screen(tty_box) == b"from a file\r\n"


def test_wall_refuses_what_is_no_terminal(tty_box):
    wall_box(tty_box, [(USER_PROCESS, "../etc/passwd"), (USER_PROCESS, "null")])
    before = tty_box.read("etc/passwd")
    result = tty_box.run("wall", stdin="overwritten?\n")
    assert result.status == 1
    assert result.stderr == "wall: /dev/../etc/passwd: not a terminal\n"
    assert tty_box.read("etc/passwd") == before


@pytest.fixture
def setuid_box(tty_box):
    tty_box.make_private_binary()
    os.chmod(tty_box.path("bin/korvane"), 0o4755)
    wall_box(tty_box, [(USER_PROCESS, "pts/0")])
    os.chmod(tty_box.path("tmp"), 0o1777)
    return tty_box


@pytest.mark.parametrize("mode, shown", [
    (0o600, b""),
    (0o620, b"a^[[2Jb\tc\x07\r\r\n^A^?\xc3\xa9M-BM-^[1mM-^[2J\r\n"),
    (0o602, b"a^[[2Jb\tc\x07\r\r\n^A^?\xc3\xa9M-BM-^[1mM-^[2J\r\n"),
])
def test_wall_from_a_user(setuid_box, mode, shown):
    setuid_box.write("tmp/message", b"a\x1b[2Jb\tc\x07\r\n\x01\x7f\xc3\xa9"
                       b"\xc2\x9b1m\x9b2J\n")
    result = setuid_box.run(["pty_driver", "-m", oct(mode)[2:], "-o", "/tmp/screen", "sh", "-c",
                             "wall </tmp/message"], user=NOBODY)
    assert result.status == 0, result.stderr
    written = screen(setuid_box) if os.path.exists(setuid_box.path("tmp/screen")) else b""
    assert written == shown


def test_wall_opens_the_file_as_the_caller(setuid_box):
    setuid_box.write("root/secret", "root only\n", mode=0o600)
    result = setuid_box.run(["wall", "/root/secret"], user=NOBODY)
    assert result.status == 1
    assert result.stderr == "wall: can't open '/root/secret': Permission denied\n"
