import os
import time

import pytest

from cases import case, cases, contains, matches
from peers import run_peer

OLD = 1000000000  # Sun Sep  9 01:46:40 2001 UTC


def make_tree(sandbox, names, base="tmp/x"):
    """Files (or directories, ending in "/") under base, with distinct sizes
    and times: the later in the list, the larger and newer."""
    for n, name in enumerate(names):
        path = sandbox.path(base, name)
        if name.endswith("/"):
            os.makedirs(path, exist_ok=True)
        else:
            sandbox.write(os.path.join(base, name), "x" * (n + 1))
        os.utime(path, (OLD + n * 100, OLD + n * 100))


NAMES = ["b", "a10", "a2", "a1", ".hidden", "C", "d/", "d/inner", "e.tar.gz", "e.c", "f"]


@pytest.mark.parametrize("options", ["-1", "-1a", "-1A", "-1r", "-1S", "-1t", "-1tr", "-1Sr",
                                     "-1v", "-1R", "-1d", "-1aR", "-1p", "-1F"])
def test_ls_orders_match_the_peer(sandbox, options):
    make_tree(sandbox, NAMES)
    os.chmod(sandbox.path("tmp/x/f"), 0o755)
    peer = run_peer("ls", options, "x", "x/d", cwd=sandbox.path("tmp"), check=True,
                    env={"LC_ALL": "C"})
    ours = sandbox.run(f"ls {options} x x/d")
    assert ours.status == 0, ours.stderr
    assert ours.stdout_bytes == peer.stdout


@cases(
    case("no operand lists the current directory", "ls", stdout="a\nb\n"),
    case("a single directory has no header", "ls /tmp/x", stdout="a\nb\n"),
    case("with -R it has one, with no blank line before it", "ls -R /tmp/x",
         stdout="/tmp/x:\na\nb\n"),
    case("files first, then each directory under its header", "ls /tmp/x/b /tmp/x /tmp/y",
         stdout="/tmp/x/b\n\n/tmp/x:\na\nb\n\n/tmp/y:\n"),
    case("-d with no operand prints . only", "ls -d", stdout=".\n"),
    case("-dR does not recurse", "ls -dR /tmp/x", stdout="/tmp/x\n"),
    case("a missing operand is reported, the rest listed", "ls /tmp/nosuch /tmp/x/a",
         status=1, stdout="/tmp/x/a\n",
         stderr="ls: /tmp/nosuch: No such file or directory\n"),
    case("-X takes the extension from the first dot; none sorts first",
         "ls -X /tmp/e", stdout="z\nb.a\na.b\nc.tar.gz\na.zip\n"),
    case("-Q quotes and escapes", "ls -Q /tmp/q", stdout='"a\\"b"\n"c\\\\d"\n'),
    case("unprintable bytes are shown as ?", "ls /tmp/u", stdout="a?b\n"),
    case("--group-directories-first", "ls --group-directories-first /tmp/g",
         stdout="z\na\n"),
    case("... and -r puts directories last", "ls -r --group-directories-first /tmp/g",
         stdout="a\nz\n"),
    case("an unknown option", "ls -Z", status=1, stderr=contains("Usage: ls")),
)
def test_ls_listing(sandbox, case):
    make_tree(sandbox, ["a", "b"], "tmp/x")
    os.makedirs(sandbox.path("tmp/y"))
    make_tree(sandbox, ["a.zip", "c.tar.gz", "a.b", "b.a", "z"], "tmp/e")
    make_tree(sandbox, ['a"b', "c\\d"], "tmp/q")
    make_tree(sandbox, ["a\x01b"], "tmp/u")
    make_tree(sandbox, ["a", "z/"], "tmp/g")
    if case.command == "ls":
        result = sandbox.run("ls", cwd="/tmp/x")
        assert (result.status, result.stdout) == (0, case.stdout)
        return
    sandbox.check(case)


def test_ls_long_format(sandbox):
    sandbox.write("tmp/l/f", "hello", mode=0o644)
    os.utime(sandbox.path("tmp/l/f"), (OLD, OLD))
    os.chown(sandbox.path("tmp/l/f"), 65534, 1234)
    os.symlink("f", sandbox.path("tmp/l/link"))
    os.lchown(sandbox.path("tmp/l/link"), 0, 0)
    os.utime(sandbox.path("tmp/l/link"), (OLD, OLD), follow_symlinks=False)
    result = sandbox.run("ls -l /tmp/l")
    assert result.status == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "total %d" % ((os.lstat(sandbox.path("tmp/l/f")).st_blocks + 1) // 2)
    # The owner has a name, the group only a number.
    assert lines[1] == "-rw-r--r--    1 nobody   1234             5 Sep  9  2001 f"
    assert lines[2] == "lrwxrwxrwx    1 root     root             1 Sep  9  2001 link -> f"


@cases(
    case("-n gives numbers", "ls -n /tmp/l/f",
         stdout="-rw-r--r--    1 65534    1234             5 Sep  9  2001 /tmp/l/f\n"),
    case("-g drops the owner", "ls -g /tmp/l/f",
         stdout="-rw-r--r--    1 1234             5 Sep  9  2001 /tmp/l/f\n"),
    case("-ng", "ls -ng /tmp/l/f",
         stdout="-rw-r--r--    1 1234             5 Sep  9  2001 /tmp/l/f\n"),
    case("--full-time", "ls --full-time /tmp/l/f",
         stdout="-rw-r--r--    1 nobody   1234             5 2001-09-09 01:46:40 +0000 /tmp/l/f\n"),
    case("-h", "ls -lh /tmp/l/big",
         stdout="-rw-r--r--    1 root     root        1.5K Sep  9  2001 /tmp/l/big\n"),
    case("-i and -s come first", "ls -is /tmp/l/f", stdout=matches(r"^ *\d+ +\d+ /tmp/l/f\n$")),
    case("devices show major and minor", "ls -l /dev/null",
         stdout=matches(r"^crw-rw-rw-    1 \S+ +\S+ +   1,   3 .{12} /dev/null\n$")),
    case("-F follows the link's target in the long format", "ls -lF /tmp/l/dlink",
         stdout=matches(r" /tmp/l/dlink -> d/\n$")),
)
def test_ls_long_fields(sandbox, case):
    sandbox.write("tmp/l/f", "hello", mode=0o644)
    os.chown(sandbox.path("tmp/l/f"), 65534, 1234)
    sandbox.write("tmp/l/big", "x" * 1536, mode=0o644)
    os.makedirs(sandbox.path("tmp/l/d"))
    os.symlink("d", sandbox.path("tmp/l/dlink"))
    for name in ("f", "big"):
        os.utime(sandbox.path("tmp/l", name), (OLD, OLD))
    sandbox.check(case)


# 899 seconds ahead at the start of the test stays at most that far ahead when
# ls reads the clock; 905 leaves the run a few seconds to start.
@pytest.mark.parametrize("offset, shown", [(899, "%b %e %H:%M"), (905, "%b %e  %Y")])
def test_ls_future_times_show_the_year_from_900_seconds(sandbox, offset, shown):
    sandbox.write("tmp/f", "")
    when = int(time.time()) + offset
    os.utime(sandbox.path("tmp/f"), (when, when))
    result = sandbox.run("ls -l /tmp/f")
    expected = time.strftime(shown, time.gmtime(when))
    assert f" {expected} /tmp/f\n" in result.stdout


def test_ls_change_and_access_times(sandbox):
    # Access times in the opposite order of the names and modification times.
    make_tree(sandbox, ["a", "b", "c"])
    for n, name in enumerate("abc"):
        os.utime(sandbox.path("tmp/x", name), (OLD + 1000 - n, OLD + n))
    assert sandbox.run("ls -u /tmp/x").stdout == "a\nb\nc\n"
    assert [line[-1] for line in sandbox.run("ls -lu /tmp/x").stdout.splitlines()[1:]] == \
        ["a", "b", "c"]
    assert sandbox.run("ls -t /tmp/x").stdout == "c\nb\na\n"
    assert sandbox.run("ls -ltr /tmp/x").stdout.splitlines()[1].endswith(" a")


def test_ls_columns(sandbox):
    make_tree(sandbox, ["a", "bb", "ccc", "dddd", "e"])
    # Column width 6, two columns in 13 characters, filled down or across.
    assert sandbox.run("ls -C -w 13 /tmp/x").stdout == "a     dddd\nbb    e\nccc\n"
    assert sandbox.run("ls -x -w 13 /tmp/x").stdout == "a     bb\nccc   dddd\ne\n"
    assert sandbox.run("ls -C -w 5 /tmp/x").stdout == "a\nbb\nccc\ndddd\ne\n"


@cases(
    case("--color=always colours by type", "ls --color=always /tmp/c",
         stdout="\033[1;34md\033[m\n\033[1;32mexe\033[m\n\033[0;0mplain\033[m\n"),
    case("a dangling link's target is bold red", "ls -l --color=always /tmp/c2",
         stdout=contains("\033[1;36mgone\033[m -> \033[1;31mnowhere\033[m\n")),
    case("--color=auto to a pipe leaves it off", "ls --color=auto /tmp/c",
         stdout="d\nexe\nplain\n"),
    case("--color=never", "ls --color=never /tmp/c", stdout="d\nexe\nplain\n"),
)
def test_ls_color(sandbox, case):
    os.makedirs(sandbox.path("tmp/c/d"))
    sandbox.write("tmp/c/exe", "", mode=0o755)
    sandbox.write("tmp/c/plain", "", mode=0o644)
    os.makedirs(sandbox.path("tmp/c2"))
    os.symlink("nowhere", sandbox.path("tmp/c2/gone"))
    sandbox.check(case)


@pytest.mark.parametrize("env, coloured", [({}, True), ({"LS_COLORS": ""}, False),
                                           ({"LS_COLORS": "none"}, False),
                                           ({"LS_COLORS": "di=1"}, True)])
def test_ls_on_a_terminal(terminal, sandbox, env, coloured):
    make_tree(sandbox, ["one", "two", "three"])
    term = terminal("ls /tmp/x", columns=40, env=env)
    assert term.wait_exit() == 0
    assert (b"\033[" in term.output) == coloured
    assert term.lines()[0].split() == ["one", "three", "two"]


def test_ls_unreadable_directory(sandbox):
    os.makedirs(sandbox.path("tmp/closed"))
    os.chmod(sandbox.path("tmp/closed"), 0o700)
    sandbox.write("tmp/x/a", "")
    result = sandbox.run("ls /tmp/closed /tmp/x", user=(65534, 65534))
    assert result.status == 1
    assert result.stderr == "ls: can't open '/tmp/closed': Permission denied\n"
    assert result.stdout == "/tmp/closed:\n\n/tmp/x:\na\n"


def test_ls_a_full_output_fails(sandbox):
    make_tree(sandbox, ["a"])
    result = sandbox.run("ls -l /tmp/x", stdout_path="/dev/full")
    assert result.status == 1
    assert result.stderr == "ls: standard output: No space left on device\n"


def test_ls_recursion_through_a_link_loop_ends(sandbox):
    sandbox.write("tmp/d/f", "")
    os.symlink("/tmp/d", sandbox.path("tmp/d/loop"))
    result = sandbox.run("ls -RL /tmp/d")
    assert result.status == 1
    assert result.stdout == "/tmp/d:\nf\nloop\n\n/tmp/d/loop:\n"
    assert result.stderr == "ls: /tmp/d/loop: not listing already-listed directory\n"
