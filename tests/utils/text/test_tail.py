import os
import subprocess
import time

import pytest

from cases import case, cases, contains
from filter_peers import compare_with_peer

TEXT = b"".join(b"%d\n" % i for i in range(1, 3000)) + b"x" * 300000 + b"\nno newline"
# Lines far longer than the 64 KiB a line that a guessed start would allow.
LONG_LINES = b"A" * 200000 + b"\n" + b"B" * 150000 + b"\n" + b"C" * 100000 + b"\n"


@pytest.mark.parametrize("options", [
    [], ["-n", "3"], ["-n", "+3"], ["-c", "5"], ["-c", "+5"], ["-n", "+0"], ["-n", "2999"],
    ["-c", "100000"], ["-n", "1k"], ["-q", "-n1"], ["-c", "+1"],
])
def test_tail_matches_the_peer(sandbox, options):
    compare_with_peer(sandbox, "tail", options, files={"text": TEXT, "short": b"a\nb"})


@pytest.mark.parametrize("options", [["-n", "3"], ["-n", "+2995"], ["-c", "70000"], ["-n", "0"],
                                     ["-n", "5000"]])
def test_tail_of_a_pipe_matches_the_peer(sandbox, options):
    compare_with_peer(sandbox, "tail", options, stdin=TEXT)


@pytest.mark.parametrize("options", [["-n", "2"], ["-n", "3"], ["-n", "1"]])
def test_tail_keeps_whole_long_lines(sandbox, options):
    compare_with_peer(sandbox, "tail", options, files={"long": LONG_LINES})


@cases(
    case("last two of three", "tail -n 2 /tmp/f", files={"tmp/f": "1\n2\n3\n"},
         stdout="2\n3\n"),
    case("bytes of a file without a last newline", "tail -c 3 /tmp/f",
         files={"tmp/f": "ab\ncd"}, stdout="\ncd"),
    case("headers of two files", "tail -n1 /tmp/a /tmp/b",
         files={"tmp/a": "1\n", "tmp/b": "2\n"}, stdout="==> /tmp/a <==\n1\n\n==> /tmp/b <==\n2\n"),
    case("nothing for -n 0", "tail -n 0 /tmp/f", files={"tmp/f": "1\n"}),
    case("old-style -N", "tail -2 /tmp/f", files={"tmp/f": "1\n2\n3\n"}, stdout="2\n3\n"),
    case("old-style +N", "tail +2 /tmp/f", files={"tmp/f": "1\n2\n3\n"}, stdout="2\n3\n"),
    case("-c and -n: the count of -n in bytes", "tail -c 9 -n 2 /tmp/f",
         files={"tmp/f": "12345"}, stdout="45"),
    case("only missing files", "tail /tmp/nosuch", status=1,
         stderr="tail: can't open '/tmp/nosuch': No such file or directory\ntail: no files\n"),
    case("a directory is a read error", "tail /", status=1, stderr=contains("Is a directory")),
)
def test_tail(sandbox, case):
    sandbox.check(case)


def wait_for(condition, what, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def start_following(sandbox, command):
    """Starts the command with its output and errors in files of the root;
    returns the process and the two host paths."""
    out, errors = sandbox.path("tmp/out"), sandbox.path("tmp/errors")
    open(out, "wb").close()
    with open(errors, "wb") as error_file:
        process = subprocess.Popen(sandbox.command_line(command, stdout_path="/tmp/out"),
                                   stderr=error_file, env=sandbox.environment())
    return process, out, errors


def output_of(path):
    with open(path, "rb") as f:
        return f.read()


def test_tail_follows_growth_and_truncation(sandbox):
    sandbox.write("tmp/log", b"one\n")
    process, out, _ = start_following(sandbox, "tail -f -s 0 /tmp/log")
    try:
        wait_for(lambda: output_of(out) == b"one\n", "the first line")
        with open(sandbox.path("tmp/log"), "ab") as f:
            f.write(b"two\n")
        wait_for(lambda: output_of(out) == b"one\ntwo\n", "the appended line")
        with open(sandbox.path("tmp/log"), "wb") as f:
            f.write(b"3\n")
        wait_for(lambda: output_of(out) == b"one\ntwo\n3\n", "the truncated file's start")
    finally:
        process.kill()
        process.wait()


def test_tail_follows_a_file_that_appears(sandbox):
    process, out, errors = start_following(sandbox, "tail -F -s 0 /tmp/late")
    try:
        wait_for(lambda: b"can't open" in output_of(errors), "the missing file's report")
        with open(sandbox.path("tmp/late"), "wb") as f:
            f.write(b"here\n")
        wait_for(lambda: output_of(out) == b"here\n", "the new file")
        wait_for(lambda: b"tail: /tmp/late has appeared; following end of new file\n"
                 in output_of(errors), "the report of the new file")
    finally:
        process.kill()
        process.wait()
