import os
import time

import pytest

from cases import case, cases, contains
from peers import run_peer

DAY = 86400


def make_tree(sandbox):
    """A small tree under /tmp/t: sources, headers, sizes, modes and ages."""
    files = {
        "a/main.c": ("int x;\n", 0o644, 0),
        "a/b/util.h": ("", 0o600, 2 * DAY),
        "a/run.sh": ("#!\n", 0o755, 0),
        "s512": ("z" * 512, 0o644, 3 * DAY + 10),
        "s1000": ("z" * 1000, 0o640, 0),
        "s1024": ("z" * 1024, 0o644, 0),
        "READ.ME": ("r\n", 0o444, 0),
    }
    now = time.time()
    for name, (content, mode, age) in files.items():
        path = "tmp/t/" + name
        sandbox.write(path, content, mode)
        os.utime(sandbox.path(path), (now - age, now - age))
    os.makedirs(sandbox.path("tmp/t/empty"))
    os.symlink("a/main.c", sandbox.path("tmp/t/link"))


def find_lines(sandbox, command):
    result = sandbox.run(command, cwd="/tmp/t")
    assert result.status == 0, result.stderr
    return sorted(result.stdout.splitlines())


# Expressions whose output the machine's find gives alike (-size is left out:
# ours compares exact bytes).
PEER_EXPRESSIONS = [
    "", "-name *.c -o -name *.h", "-prune -o -print", "! -prune", "-type f", "-type d",
    "-type l", "-perm 644", "-perm -644", "-perm /111", "-maxdepth 0", "-maxdepth 1",
    "-mindepth 1", "-mindepth 2 -maxdepth 2", "-depth", "-empty", "-mtime 0", "-mtime +0",
    "-mtime -3", "-mmin +60", "-iname read.*", "-path ./a/*", "-ipath */B/*",
    "-regex .*/s[0-9][0-9]*", "-links 1", "-links +1", "( -name a -o -name b ) -prune -o -type f",
    "-type f ! -name *.c", "-not -type f -and -name e*", "-executable -type f", "-L -type l",
    "-follow -type f", "-H . -type l", "-newer s512 -type f", "-user root", "-group 0",
]


@pytest.mark.parametrize("expression", PEER_EXPRESSIONS)
def test_find_matches_the_peer(sandbox, expression):
    make_tree(sandbox)
    words = expression.split()
    peer = run_peer("find", *words, cwd=sandbox.path("tmp/t"), text=True)
    assert peer.returncode == 0, peer.stderr
    assert find_lines(sandbox, ["find", *words]) == sorted(peer.stdout.splitlines())


@pytest.mark.parametrize("expression, expected", [
    ("-size 1", ["./s512"]),
    ("-size -1k -type f", ["./READ.ME", "./a/b/util.h", "./a/main.c", "./a/run.sh",
                           "./s1000", "./s512"]),
    ("-size +1000c -type f", ["./s1024"]),
    ("-size 2w -o -size 1024c", ["./s1024"]),
    ("-inum 1 -o -name READ.ME", ["./READ.ME"]),
])
def test_find_tests_of_size_and_number(sandbox, expression, expected):
    make_tree(sandbox)
    assert find_lines(sandbox, ["find", *expression.split()]) == expected


@cases(
    case("-exec + with two {}", "find . -exec echo {} {} +", status=1,
         stderr="find: only one '{}' allowed for -exec +\n"),
    case("unpaired (", "find . ( -name a", status=1, stderr="find: unpaired '('\n"),
    case("unknown word", "find . -bogus", status=1, stderr=contains("unrecognized: -bogus")),
    case("missing argument", "find . -name", status=1,
         stderr="find: -name requires an argument\n"),
    case("-exec without its end", "find . -exec echo", status=1,
         stderr="find: -exec requires an argument\n"),
    case("bad -type", "find . -type fd", status=1,
         stderr="find: invalid argument 'fd' to '-type'\n"),
    case("bad -perm", "find . -perm 9x", status=1, stderr="find: invalid mode '9x'\n"),
    case("-newer of a missing file", "find . -newer /nosuch", status=1,
         stderr=contains("can't stat '/nosuch'")),
    case("unknown user", "find . -user nosuchuser", status=1, stderr=contains("nosuchuser")),
    case("bad depth", "find . -maxdepth -1", status=1, stderr=contains("-1")),
    case("a size whose bytes pass 64 bits", "find . -size -36028797018963968", status=1,
         stderr=contains("36028797018963968 is not in")),
    case("missing start path", "find /nosuch", status=1, stderr=contains("/nosuch")),
    case("print0 ends each path with NUL", "find /tmp/p -print0", files={"tmp/p/x": ""},
         stdout="/tmp/p\0/tmp/p/x\0"),
)
def test_find_errors_and_output(sandbox, case):
    sandbox.check(case)


def test_find_exec_runs_per_file_and_in_batches(runner):
    runner.write("tmp/e/one", "")
    runner.write("tmp/e/two", "")
    per_file = runner.run("find /tmp/e -type f -exec show-args <{}> ;")
    assert sorted(per_file.stdout.splitlines()) == ["[</tmp/e/one>]", "[</tmp/e/two>]"]
    batch = runner.run("find /tmp/e -type f -exec show-args x {} y +")
    lines = batch.stdout.splitlines()
    assert lines[0] == "[x]" and lines[-1] == "[y]"
    assert sorted(lines[1:-1]) == ["[/tmp/e/one]", "[/tmp/e/two]"]
    failing = runner.run("find /tmp/e -type f -exec exit-with 3 ; -print")
    assert failing.status == 0 and failing.stdout == ""


def test_find_prints_before_a_command_writes(runner):
    runner.write("tmp/o/f", "")
    result = runner.run("find /tmp/o/f -print -exec show-args {} ; -print")
    assert result.stdout == "/tmp/o/f\n[/tmp/o/f]\n/tmp/o/f\n"


def test_find_quit_runs_pending_batches_first(runner):
    runner.write("tmp/q/f", "")
    result = runner.run("find /tmp/q -type f ( -exec show-args {} + ) -quit")
    assert result.stdout == "[/tmp/q/f]\n"


def test_find_every_last_batch_runs_after_a_failure(runner):
    runner.write("tmp/q/f", "")
    result = runner.run("find /tmp/q -type f -exec exit-with 1 {} + -exec show-args {} +")
    assert result.stdout == "[/tmp/q/f]\n"
    assert result.status == 1


def test_find_delete_removes_contents_first(sandbox):
    sandbox.write("tmp/d/sub/deep/f", "")
    sandbox.write("tmp/d/keep", "")
    result = sandbox.run("find /tmp/d/sub -delete")
    assert result.status == 0, result.stderr
    assert os.listdir(sandbox.path("tmp/d")) == ["keep"]


def test_find_failed_delete_fails(sandbox):
    result = sandbox.run("find /proc/version -delete")
    assert result.status == 1
    assert "/proc/version" in result.stderr


# /proc is another file system inside the sandbox's root.
@pytest.mark.parametrize("order", ["", "-depth"])
def test_find_xdev_does_not_enter_other_file_systems(sandbox, order):
    result = sandbox.run(f"find / -xdev {order} -name version".split())
    assert "/proc" not in result.stdout
    listed = sandbox.run(f"find / -xdev {order} -maxdepth 1 -name proc".split())
    assert listed.stdout == "/proc\n"


def test_find_maxdepth_holds_after_contents(sandbox):
    sandbox.write("tmp/m/a/b/c", "")
    result = sandbox.run("find /tmp/m -depth -maxdepth 1")
    assert result.stdout == "/tmp/m/a\n/tmp/m\n"


def test_find_failed_write_is_reported(sandbox):
    result = sandbox.run("find /", stdout_path="/dev/full")
    assert result.status == 1
    assert "standard output" in result.stderr


def test_find_failed_batch_before_the_last_fails(sandbox):
    # A small stack makes the argument space small: 700 long names need two
    # batches, of which only the first (the larger) fails.
    for n in range(700):
        sandbox.write(f"tmp/b/{n:0200d}", "")
    script = ("ulimit -s 256; find /tmp/b -type f "
              "-exec sh -c 'echo $#; [ $# -lt 300 ]' sh {} +")
    result = sandbox.run(["sh", "-c", script])
    counts = [int(n) for n in result.stdout.split()]
    assert len(counts) == 2 and counts[0] >= 300 > counts[1], counts
    assert result.status == 1
