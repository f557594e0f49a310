import os
import re

import pytest

from cases import case, cases, contains
from file_checks import GONE, check_files


@cases(
    case("files are removed", "rm /tmp/a /tmp/b", files={"tmp/a": "1", "tmp/b": "2"},
         expect_files={"tmp/a": GONE, "tmp/b": GONE}),
    case("-f with no operand succeeds silently", "rm -f"),
    case("no operand prints the usage", "rm", status=1, stderr=contains("Usage: rm")),
    case("missing file fails", "rm /tmp/nosuch", status=1, stderr=contains("/tmp/nosuch")),
    case("-f ignores a missing file", "rm -f /tmp/nosuch"),
    case("a directory needs -r", "rm /tmp/d", files={"tmp/d/f": "x"}, status=1,
         stderr=contains("/tmp/d"), expect_files={"tmp/d/f": "x"}),
    case("-r removes a tree", "rm -r /tmp/d", files={"tmp/d/e/f": "x"},
         expect_files={"tmp/d": GONE}),
    case("-rv names what it removes", "rm -rv /tmp/f", files={"tmp/f": "x"},
         stdout=contains("/tmp/f")),
    case("dir/.. is refused", "rm -r /tmp/d/..", files={"tmp/d/f": "x"}, status=1,
         stderr="rm: can't remove '.' or '..'\n", expect_files={"tmp/d/f": "x"}),
    case("dir/. is refused", "rm -r /tmp/d/.", files={"tmp/d/f": "x"}, status=1,
         stderr="rm: can't remove '.' or '..'\n", expect_files={"tmp/d/f": "x"}),
    case("trailing slashes do not hide ..", "rm -rf /tmp/d/../", files={"tmp/d/f": "x"},
         status=1, stderr="rm: can't remove '.' or '..'\n", expect_files={"tmp/d/f": "x"}),
    case("a name ending in dots is an ordinary name", "rm /tmp/a..", files={"tmp/a..": "x"},
         expect_files={"tmp/a..": GONE}),
)
def test_rm(sandbox, case):
    check_files(sandbox, case)


def test_rmdir_parents_in_order(sandbox):
    os.makedirs(sandbox.path("tmp/a/b/c"))
    result = sandbox.run("rmdir -pv a/b/c")
    assert result.status == 0, result.stderr
    assert result.stdout == ("rmdir: removing directory, 'a/b/c'\n"
                             "rmdir: removing directory, 'a/b'\n"
                             "rmdir: removing directory, 'a'\n")
    assert not os.path.exists(sandbox.path("tmp/a"))


@cases(
    case("no operand prints the usage", "rmdir", status=1, stderr=contains("Usage: rmdir")),
    case("a non-empty directory fails", "rmdir /tmp/d", files={"tmp/d/f": "x"}, status=1,
         stderr="rmdir: '/tmp/d': Directory not empty\n"),
    case("the ignore option skips it silently, the rest goes on",
         "rmdir --ignore-fail-on-non-empty /tmp/d /tmp/e/x", files={"tmp/d/f": "x"},
         status=1, stderr="rmdir: '/tmp/e/x': No such file or directory\n"),
)
def test_rmdir(sandbox, case):
    sandbox.check(case)


def test_rmdir_parents_stop_at_a_non_empty_one(sandbox):
    os.makedirs(sandbox.path("tmp/p/q"))
    sandbox.write("tmp/p/keep", "x")
    result = sandbox.run("rmdir -p /tmp/p/q")
    assert result.status == 1
    assert result.stderr == "rmdir: '/tmp/p': Directory not empty\n"
    assert not os.path.exists(sandbox.path("tmp/p/q"))


def test_mktemp_default_file(sandbox):
    result = sandbox.run("mktemp")
    assert result.status == 0, result.stderr
    name = result.stdout.strip()
    assert re.fullmatch(r"/tmp/tmp\.[A-Za-z0-9]{6}", name)
    assert os.stat(sandbox.path(name)).st_mode & 0o7777 == 0o600


def test_mktemp_under_tmpdir_and_directory(sandbox):
    os.makedirs(sandbox.path("scratch"))
    result = sandbox.run("mktemp -d", env={"TMPDIR": "/scratch"})
    name = result.stdout.strip()
    assert re.fullmatch(r"/scratch/tmp\.[A-Za-z0-9]{6}", name), result.stderr
    path = sandbox.path(name)
    assert os.path.isdir(path) and os.stat(path).st_mode & 0o7777 == 0o700


def test_mktemp_name_only_creates_nothing(sandbox):
    result = sandbox.run("mktemp -u -p /tmp x.XXXXXX")
    name = result.stdout.strip()
    assert re.fullmatch(r"/tmp/x\.[A-Za-z0-9]{6}", name), result.stderr
    assert not os.path.lexists(sandbox.path(name))


@cases(
    case("a template without XXXXXX fails", "mktemp /tmp/plain", status=1,
         stderr="mktemp: Invalid argument\n"),
    case("-q fails silently", "mktemp -q /nodir/tXXXXXX", status=1),
    case("-u also wants the XXXXXX", "mktemp -u /tmp/plain", status=1,
         stderr="mktemp: Invalid argument\n"),
    case("at most one operand", "mktemp a b", status=1, stderr=contains("Usage: mktemp")),
)
def test_mktemp_failures(sandbox, case):
    sandbox.check(case)


NOBODY = (65534, 65534)


# On a terminal a write-protected file is removed only when the person there
# says so, also deep in a tree; without a terminal it goes unasked.
@pytest.mark.parametrize("command, path", [("rm /tmp/x/ro", "x/ro"),
                                           ("rm -r /tmp/x/d", "x/d/ro")])
@pytest.mark.parametrize("answer, kept", [("n", True), ("y", False)])
def test_rm_asks_for_write_protected_files_on_a_terminal(terminal, sandbox, command, path,
                                                         answer, kept):
    sandbox.write("tmp/x/ro", "keep", mode=0o444)
    sandbox.write("tmp/x/d/ro", "keep", mode=0o444)
    for place in ("tmp/x", "tmp/x/d", "tmp/x/ro", "tmp/x/d/ro"):
        os.chown(sandbox.path(place), *NOBODY)
    term = terminal(command, user=NOBODY)
    term.wait_for_text(f"remove '/tmp/{path}'?")
    term.send(answer + "\r")
    status = term.wait_exit()
    assert os.path.exists(sandbox.path(f"tmp/{path}")) == kept
    assert kept or status == 0


def test_rm_without_a_terminal_removes_write_protected_files_unasked(sandbox):
    sandbox.write("tmp/x/d/ro", "gone", mode=0o444)
    for place in ("tmp/x", "tmp/x/d", "tmp/x/d/ro"):
        os.chown(sandbox.path(place), *NOBODY)
    result = sandbox.run("rm -r /tmp/x/d", user=NOBODY)
    assert (result.status, result.stderr) == (0, "")
    assert not os.path.exists(sandbox.path("tmp/x/d"))
