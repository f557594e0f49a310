import os
import stat

import pytest

from cases import case, cases, contains
from file_checks import run_with_tmpfs

MIXED = b"a\r\nb\nc\rd\r\r\n"


@cases(
    case("dos2unix drops every carriage return", "dos2unix", stdin=MIXED, stdout="a\nb\ncd\n"),
    case("unix2dos keeps one per line", "unix2dos", stdin=MIXED,
         stdout="a\r\nb\r\ncd\r\n"),
    case("-d turns dos2unix round", "dos2unix -d", stdin="x\n", stdout="x\r\n"),
    case("-u turns unix2dos round", "unix2dos -u", stdin="x\r\n", stdout="x\n"),
    case("no last newline", "unix2dos", stdin="x", stdout="x"),
    case("-d and -u exclude each other", "dos2unix -d -u", status=1,
         stderr=contains("Usage:")),
    case("a missing file", "dos2unix /tmp/nosuch", status=1,
         stderr="dos2unix: can't open '/tmp/nosuch': No such file or directory\n"),
)
def test_dos2unix_streams(sandbox, case):
    sandbox.check(case)


def test_conversion_in_place_keeps_mode_and_follows_links(sandbox):
    sandbox.write("tmp/f", MIXED, mode=0o640)
    os.symlink("f", sandbox.path("tmp/link"))
    result = sandbox.run("unix2dos /tmp/link")
    assert result.status == 0, result.stderr
    assert os.path.islink(sandbox.path("tmp/link"))
    assert sandbox.read("tmp/f") == b"a\r\nb\r\ncd\r\n"
    assert stat.S_IMODE(os.stat(sandbox.path("tmp/f")).st_mode) == 0o640
    assert sandbox.run("dos2unix /tmp/f").status == 0
    assert sandbox.read("tmp/f") == b"a\nb\ncd\n"
    assert sorted(os.listdir(sandbox.path("tmp"))) == ["f", "link"]


@pytest.mark.parametrize("command", ["dos2unix", "unix2dos"])
def test_a_failed_conversion_keeps_the_original(sandbox, command):
    # A directory opens but cannot be read: nothing may replace it, and no
    # temporary file stays behind.
    os.makedirs(sandbox.path("tmp/dir"))
    result = sandbox.run(f"{command} /tmp/dir")
    assert result.status == 1
    assert "/tmp/dir" in result.stderr
    assert os.path.isdir(sandbox.path("tmp/dir"))
    assert os.listdir(sandbox.path("tmp")) == ["dir"]


def test_a_full_disk_keeps_the_original(sandbox):
    # The converted copy does not fit beside the file on a 16 MiB tmpfs.
    result, after = run_with_tmpfs(sandbox, "unix2dos /mnt/f",
                                   setup='head -c 9000000 /dev/zero | tr "\\0" "\\n" >"$MNT/f"',
                                   after='wc -c <"$MNT/f"; ls "$MNT"')
    assert result.status == 1
    assert "No space left on device" in result.stderr
    assert after.split() == ["9000000", "f"]


def test_lost_output_from_standard_input(sandbox):
    result = sandbox.run("unix2dos", stdin="x\n", stdout_path="/dev/full")
    assert result.status == 1 and "standard output" in result.stderr
