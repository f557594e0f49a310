"""ed, driven through standard input: it prints its ": " prompt there too."""

import os
import subprocess

import pytest

from cases import case, cases, contains
from peers import peer

THREE = {"tmp/f": "a\nb\nc\n"}


@cases(
    case("empty commands walk on", "ed /tmp/f", files=THREE, stdin="2\n\n\n",
         stdout='"/tmp/f", 3 lines, 6 chars\n: b\n: c\n: : ',
         stderr=contains("line number 4 does not exist")),
    case("print all, count, search from the current line", "ed /tmp/f", files=THREE,
         stdin="1,$p\n$=\n1\n/a/\n/c\n", stdout='"/tmp/f", 3 lines, 6 chars\n: a\nb\nc\n: 3\n'
         ": a\n: a\n: c\n: "),
    case("relative addresses", "ed /tmp/f", files=THREE, stdin="$-1p\n1+1,$ - 0 p\n",
         stdout='"/tmp/f", 3 lines, 6 chars\n: b\n: b\nc\n: '),
    case("substitute", "ed /tmp/f", files={"tmp/f": "aaa\naaa\n"},
         stdin="1s/a/b/\n2s/a/b/gp\n,p\n", stdout='"/tmp/f", 2 lines, 8 chars\n: : bbb\n: baa\nbbb\n: '),
    case("no substitution", "ed /tmp/f", files=THREE, stdin="s/x/y/\n",
         stderr=contains('no substitutions found for "x"'), stdout=contains(": ")),
    case("bad delimiter and missing one", "ed /tmp/f", files=THREE, stdin="s a b\ns/a\n",
         stderr=contains("bad delimiter for substitute", "missing 2nd delimiter for substitute"),
         stdout=contains(": ")),
    case("a change asks before quitting", "ed /tmp/f", files=THREE, stdin="1d\nq\nn\nq\ny\n",
         stdout='"/tmp/f", 3 lines, 6 chars\n: : Really quit? : Really quit? '),
    case("written, it quits at once", "ed /tmp/f", files=THREE, stdin="1d\nw\nq\n",
         stdout='"/tmp/f", 3 lines, 6 chars\n: : "/tmp/f", 2 lines, 4 chars\n: ',
         expect_files={"tmp/f": "b\nc\n"}),
    case("z- near the top", "ed /tmp/f", files=THREE, stdin="z-\n",
         stderr=contains("bad line range for print"), stdout=contains(": ")),
    case("marks keep their numbers", "ed /tmp/f", files={"tmp/f": "1\n2\n3\n4\n"},
         stdin="3ka\n1d\n'ap\n", stdout='"/tmp/f", 4 lines, 8 chars\n: : : 4\n: '),
    case("e is not built", "ed", stdin="e /tmp/f\n", stderr=contains("unimplemented command"),
         stdout=": : "),
    case("list form", "ed /tmp/f", files={"tmp/f": b"a\x01\xe9\tz\n"}, stdin="l\n",
         stdout='"/tmp/f", 1 lines, 6 chars\n: a^AM-i^Iz$\n: '),
    case("insert into an empty buffer, append at 0, change", "ed", stdin="i\nb\n.\n0a\na\n.\n"
         "2c\nB\n.\n,p\nf\nw /tmp/out\n",
         stdout=': : : : a\nB\n: No file name\n: "/tmp/out", 2 lines, 4 chars\n: ',
         expect_files={"tmp/out": "a\nB\n"}),
    case("deleting moves the current line", "ed /tmp/f", files=THREE, stdin="2\n2d\n.\n$d\n.\n",
         stdout='"/tmp/f", 3 lines, 6 chars\n: b\n: : c\n: : a\n: '),
    case("a last line without newline gets one when a line follows", "ed /tmp/f",
         files={"tmp/f": "a\nb", "tmp/g": "c"}, stdin="$a\nx\n.\n$r /tmp/g\nw\n",
         stdout='"/tmp/f", 2 lines (incomplete), 3 chars\n: : "/tmp/g", 1 lines (incomplete),'
         ' 1 chars\n: "/tmp/f", 4 lines, 7 chars\n: ', expect_files={"tmp/f": "a\nb\nx\nc"}),
    case("a last line without newline emptied by s, then a line after it", "ed /tmp/f",
         files={"tmp/f": "a\nb"}, stdin="2s/b//\n$a\nx\n.\nw\n",
         stdout=contains('"/tmp/f", 3 lines, 5 chars'), expect_files={"tmp/f": "a\n\nx\n"}),
    case("a failed write leaves the buffer dirty", "ed /tmp/f", files=THREE,
         stdin="w /dev/full\n1d\nw /dev/full\nq\n", stdout=contains("Really quit? "),
         stderr=contains("/dev/full: No space left on device"), status=1),
    case("a failed write ends ed with status 1", "ed /tmp/f", files=THREE,
         stdin="w /dev/full\nq\n", stdout='"/tmp/f", 3 lines, 6 chars\n: "/dev/full", : ',
         stderr=contains("/dev/full: No space left on device"), status=1),
    case("a long line is not cut", "ed", stdin="a\n" + "x" * 3000 + "\n.\nw /tmp/out\n",
         stdout=contains("1 lines, 3001 chars"), expect_files={"tmp/out": "x" * 3000 + "\n"}),
    case("a missing file ends ed with status 1", "ed /tmp/nosuch", status=1,
         stderr=contains("/tmp/nosuch: No such file or directory")),
    case("a directory ends ed with status 1", "ed /tmp", status=1, stdout='"/tmp", 0 lines, 0 chars\n',
         stderr=contains("/tmp: Is a directory")),
)
def test_ed(sandbox, case):
    sandbox.check(case)


def test_an_unreadable_file_ends_ed_with_status_1(sandbox):
    sandbox.write("tmp/secret", "x\n", mode=0o000)
    result = sandbox.run("ed /tmp/secret", user=(65534, 65534))
    assert result.status == 1
    assert "Permission denied" in result.stderr


def test_write_keeps_mode_and_replaces_only_when_whole(sandbox):
    sandbox.write("tmp/f", "a\nb\n", mode=0o640)
    result = sandbox.run("ed /tmp/f", stdin="1s/a/A/\nw\nq\n")
    assert result.status == 0
    assert sandbox.read("tmp/f") == b"A\nb\n"
    assert os.stat(sandbox.path("tmp/f")).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(sandbox.path("tmp"))) == ["f"]


@pytest.mark.parametrize("content, script", [
    ("one\ntwo\nthree\n", "2a\nx\ny\n.\n1d\n1,$s/o/0/g\n$a\nend\n.\n1i\nstart\n.\nw\nq\n"),
    ("one\ntwo\nthree\n", "2,3c\nC\n.\n1s/one/1/\nw\nq\n"),
    ("a\nb", "$a\nz\n.\nw\nq\n"),
    ("a\nb\nc\n", "/b/d\n$r /tmp/g\n2s/c/C/gp\nw\nq\n"),
])
def test_ed_agrees_with_the_peer_on_basic_editing(sandbox, tmp_path, content, script):
    ed = peer("ed")
    other = "g1\ng2\n"
    sandbox.write("tmp/f", content)
    sandbox.write("tmp/g", other)
    assert sandbox.run("ed /tmp/f", stdin=script).status == 0
    (tmp_path / "f").write_text(content)
    (tmp_path / "g").write_text(other)
    script = script.replace("/tmp/g", str(tmp_path / "g"))
    subprocess.run([ed, "-s", str(tmp_path / "f")], input=script.encode(), check=True,
                   capture_output=True)
    assert sandbox.read("tmp/f") == (tmp_path / "f").read_bytes()


def test_ed_on_a_terminal(sandbox, terminal):
    term = terminal(["ed", "/tmp/new"])
    term.wait_for_text("/tmp/new: No such file or directory")
    assert term.wait_exit() == 1
    term = terminal(["ed"], send_in_key_mode=True)
    term.wait_for_text(": ")
    term.send("a\r")
    term.send("hello wrold\r")
    term.send(".\r")
    term.send("s/ro/or/p\r")
    term.wait_for_text("hello world")
    term.send("w /tmp/out\r")
    term.wait_for_text('"/tmp/out", 1 lines, 12 chars')
    term.send("q\r")
    assert term.wait_exit() == 0
    assert sandbox.read("tmp/out") == b"hello world\n"


def test_a_write_protected_file_is_not_replaced(sandbox):
    sandbox.write("tmp/ro", "a\nb\n", mode=0o444)
    os.chown(sandbox.path("tmp/ro"), 65534, 65534)
    result = sandbox.run("ed /tmp/ro", stdin="1d\nw\nq\ny\n", user=(65534, 65534))
    assert "/tmp/ro: Permission denied" in result.stderr
    assert sandbox.read("tmp/ro") == b"a\nb\n"
