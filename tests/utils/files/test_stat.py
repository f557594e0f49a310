import os

import pytest

from cases import case, cases, contains, matches
from peers import run_peer

# The directives that mean the same to the peer.
SHARED_FORMAT = "%n|%s|%b|%B|%f|%u|%g|%D|%d|%i|%h|%t|%T|%X|%Y|%Z|%o|%a|%A|%F|%x|%y|%z"


@pytest.mark.parametrize("name", ["file", "empty", "dir", "link", "fifo"])
def test_stat_matches_the_peer(sandbox, name):
    sandbox.write("tmp/file", "hello")
    sandbox.write("tmp/empty", "")
    os.makedirs(sandbox.path("tmp/dir"))
    os.symlink("file", sandbox.path("tmp/link"))
    os.mkfifo(sandbox.path("tmp/fifo"))
    os.chmod(sandbox.path("tmp/file"), 0o4751)
    os.utime(sandbox.path("tmp/file"), ns=(1, 1602546438123456789))
    for format in (SHARED_FORMAT, "%-8s|%08i|%5h|%#x|%-3a"):
        theirs = run_peer("stat", "-c", format, name, cwd=sandbox.path("tmp"),
                          env={"TZ": "UTC0", "LC_ALL": "C"})
        ours = sandbox.run(["stat", "-c", format, name], env={"TZ": "UTC0"})
        assert ours.stdout == theirs.stdout.decode()
        assert ours.status == 0


def test_stat_file_system_matches_the_peer(sandbox):
    format = "%n|%l|%t|%s|%S|%b|%c|%T"
    theirs = run_peer("stat", "-f", "-c", format, "/proc")
    ours = sandbox.run(["stat", "-f", "-c", format, "/proc"])
    assert ours.stdout == theirs.stdout.decode()


@cases(
    case("a format with words", "stat -c '%n has %s bytes' /tmp/f", files={"tmp/f": "12345"},
         stdout="/tmp/f has 5 bytes\n"),
    case("a lone % at the end", "stat -c 'x%' /tmp/f", files={"tmp/f": ""}, stdout="x%\n"),
    case("%% and an unknown letter", "stat -c '%%|%Q|%5Q' /tmp/f", files={"tmp/f": ""},
         stdout="%|Q|Q\n"),
    case("%N of a plain file", "stat -c %N /tmp/f", files={"tmp/f": ""}, stdout="/tmp/f\n"),
    case("-t: one line of 15 fields", "stat -t /tmp/f", files={"tmp/f": "12345"},
         stdout=matches(r"^/tmp/f 5 \d+ 81a4 0 0 [0-9a-f]+ \d+ 1 0 0 \d+ \d+ \d+ \d+\n$")),
    case("-f names proc", "stat -f -c %T /proc", stdout="proc\n"),
    case("-f -t", "stat -f -t /proc", stdout=matches(r"^/proc [0-9a-f]+ 255 9fa0 \d+ ")),
    case("the default layout", "stat /tmp/f", files={"tmp/f": "12345"}, env={"TZ": "UTC0"},
         stdout=matches(r"^  File: /tmp/f\n  Size: 5         \tBlocks: \d+ +IO Block: \d+ +"
                        r"regular file\nDevice: [0-9a-f]+h/\d+d\tInode: \d+ +Links: 1\n"
                        r"Access: \(0644/-rw-r--r--\)  Uid: \(    0/ +\w+\)   Gid: \(    0/ +\w+\)\n"
                        r"Access: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9} \+0000\nModify: .*\n"
                        r"Change: .*\n$")),
    case("the layout of a device", "stat /dev/null",
         stdout=matches(r"character special file\n.*Links: 1     Device type: 1,3\n")),
    case("the file system layout", "stat -f /proc",
         stdout=matches(r'^  File: "/proc"\n    ID: [0-9a-f]+ +Namelen: 255     Type: proc\n'
                        r"Block size: \d+ *\nBlocks: Total: ")),
    case("no operand", "stat", status=1, stderr=contains("Usage")),
    case("one missing operand among others", "stat -c %n /tmp/nosuch /tmp/f",
         files={"tmp/f": ""}, stdout="/tmp/f\n", status=1,
         stderr="stat: can't stat '/tmp/nosuch': No such file or directory\n"),
    case("-f of a missing operand", "stat -f /tmp/nosuch", status=1,
         stderr="stat: can't read file system information for '/tmp/nosuch': "
                "No such file or directory\n"),
)
def test_stat(sandbox, case):
    sandbox.check(case)


def test_stat_of_a_link_and_through_it(sandbox):
    sandbox.write("tmp/f", "12345")
    os.symlink("f", sandbox.path("tmp/l"))
    assert sandbox.run("stat -c %N|%F /tmp/l").stdout == "'/tmp/l' -> 'f'|symbolic link\n"
    assert sandbox.run("stat -L -c %N|%F|%s /tmp/l").stdout == "/tmp/l|regular file|5\n"


def test_stat_lost_output_fails(sandbox):
    result = sandbox.run("stat /", stdout_path="/dev/full")
    assert result.status == 1
    assert "No space left on device" in result.stderr
