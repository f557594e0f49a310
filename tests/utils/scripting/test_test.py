import os

import pytest

from cases import case, cases, contains
from peers import run_peer

# Expressions on which the machine's test agrees with ours.
SHARED = [
    [], [""], ["x"], ["!"], ["-f"], ["--help"], ["!", ""], ["!", "x"], ["!", "!", "x"],
    ["(", "=", "("], ["!", "=", "!"], ["a", "=", "a"], ["a", "!=", "a"], ["-n", ""], ["-z", ""], ["-n", "x"], ["08", "-eq", "8"],
    [" 5 ", "-eq", "5"], ["-3", "-lt", "2"], ["2", "-ge", "2"], ["2", "-gt", "2"],
    ["1", "-ne", "1"], ["2", "-le", "1"], ["(", "-n", "x", ")"], ["(", "!", "x", ")"],
    ["a", "-a", "", "-o", "b"], ["", "-o", "", "-a", "x"],
    ["(", "a", "-a", "(", "", "-o", "b", ")", ")"], ["!", "(", "-z", "x", ")"],
    ["-d", "/tmp"], ["-d", "/tmp/file"], ["-f", "/tmp/file"], ["-e", "/nosuch"],
    ["-s", "/tmp/file"], ["-s", "/tmp/empty"], ["-h", "/tmp/link"], ["-L", "/tmp/file"],
    ["-c", "/dev/null"], ["-b", "/dev/null"], ["-p", "/tmp/fifo"], ["-S", "/tmp/fifo"],
    ["-k", "/tmp"], ["-u", "/tmp/file"], ["-e", "/tmp/link"], ["-f", "/tmp/dangling"],
    ["-h", "/tmp/dangling"], ["/tmp/file", "-ef", "/tmp/link"],
    ["/tmp/file", "-ef", "/tmp/empty"], ["/tmp/new", "-nt", "/tmp/file"],
    ["/tmp/new", "-ot", "/tmp/file"], ["-t", "5"], ["-O", "/tmp/file"], ["-G", "/tmp/file"],
]


def make_files(sandbox):
    sandbox.write("tmp/file", "data")
    sandbox.write("tmp/empty", "")
    sandbox.write("tmp/new", "newer")
    os.utime(sandbox.path("tmp/file"), (1000, 1000))
    os.utime(sandbox.path("tmp/new"), (2000, 2000))
    os.symlink("file", sandbox.path("tmp/link"))
    os.symlink("nosuch", sandbox.path("tmp/dangling"))
    os.mkfifo(sandbox.path("tmp/fifo"))


@pytest.mark.parametrize("words", SHARED, ids=[" ".join(w) or "(none)" for w in SHARED])
def test_status_matches_the_peer(sandbox, words):
    make_files(sandbox)
    # The peer sees the same files through the sandbox's root.
    peer_words = [sandbox.path(w) if w.startswith("/tmp") else w for w in words]
    expected = run_peer("test", *peer_words).returncode
    assert sandbox.run(["test", *words]).status == expected


@cases(
    case("a dangling operand after -a", ["test", "x", "-a"], status=2,
         stderr="test: argument expected\n"),
    case("a word left over", ["test", "1", "2"], status=2, stderr="test: 2: unknown operand\n"),
    case("a word left over after a comparison", ["test", "3", "-lt", "5", "6"], status=2,
         stderr="test: 6: unknown operand\n"),
    case("not a number", ["test", "1x", "-eq", "1"], status=2, stderr="test: 1x: bad number\n"),
    case("an empty number", ["test", "", "-eq", "1"], status=2, stderr="test: bad number\n"),
    case("a number out of range", ["test", "1", "-eq", "99999999999999999999"], status=2,
         stderr="test: 99999999999999999999: out of range\n"),
    case("a bad number deep in a chain", ["test", "x", "-o", "a", "-eq", "1"], status=2,
         stderr="test: a: bad number\n"),
    case("a binary operator without its right side", ["test", "x", "-o", "a", "="], status=2,
         stderr="test: =: argument expected\n"),
    case("an unclosed group", ["test", "(", "x", "-a", "y"], status=2,
         stderr="test: closing paren expected\n"),
    case("a leading ! binds to the first term alone", ["test", "!", "a", "-o", "b"]),
    case("strings sort bytewise", ["test", "B", "<", "a", "-a", "b", ">", "a"]),
    case("a string after another", ["test", "a", "<", "B"], status=1),
    case("a trailing lone ! is true", ["test", "", "-o", "!"]),
    case("a unary operator at the end is a string", ["test", "x", "-a", "-f"]),
    case("[ needs its ]", ["[", "1"], status=2, stderr="[: missing ]\n"),
    case("[ with ]", ["[", "1", "]"]),
    case("[ with nothing inside", ["[", "]"], status=1),
    case("[[ needs ]]", ["[[", "1", "]"], status=2, stderr="[[: missing ]]\n"),
    case("[[ with ]]", ["[[", "a", "=", "a", "]]"]),
    case("-nt with a missing file is false", ["test", "/tmp/f", "-nt", "/tmp/nosuch"],
         files={"tmp/f": ""}, status=1),
    case("-t on a bad descriptor number", ["test", "-t", "x"], status=2,
         stderr="test: x: bad number\n"),
)
def test_test(sandbox, case):
    sandbox.check(case)


# As root, -r and -w always hold and -x needs some execute bit; another user
# gets the bits of the class that applies to it.
@pytest.mark.parametrize("user, mode, expected", [
    (None, 0o000, {"-r": 0, "-w": 0, "-x": 1}),
    (None, 0o001, {"-r": 0, "-w": 0, "-x": 0}),
    (None, 0o644, {"-r": 0, "-w": 0, "-x": 1}),
    ((65534, 65534), 0o604, {"-r": 0, "-w": 0, "-x": 1}),
    ((65534, 65534), 0o462, {"-r": 0, "-w": 1, "-x": 1}),
    ((0o1234, 65534), 0o071, {"-r": 0, "-w": 0, "-x": 0}),
    ((0o1234, 0o1234), 0o775, {"-r": 0, "-w": 1, "-x": 0}),
    ((0o1234, 0o1234), 0o770, {"-r": 1, "-w": 1, "-x": 1}),
])
def test_access_by_class(sandbox, user, mode, expected):
    sandbox.write("tmp/f", "", mode=mode)
    os.chown(sandbox.path("tmp/f"), 65534, 65534)
    for test, status in expected.items():
        result = sandbox.run(["test", test, "/tmp/f"], user=user)
        assert result.status == status, (test, result.stderr)
