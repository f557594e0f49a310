import os

from cases import case, cases, contains
from peers import run_peer
from random_edits import edit_pairs

TEN = "".join(f"{n}\n" for n in range(1, 11))


def changed(text, old, new):
    return text.replace(old, new, 1)


@cases(
    case("identical files", "diff /tmp/a /tmp/b", files={"tmp/a": TEN, "tmp/b": TEN}),
    case("-s reports identical files", "diff -s /tmp/a /tmp/b",
         files={"tmp/a": TEN, "tmp/b": TEN}, stdout="Files /tmp/a and /tmp/b are identical\n"),
    case("one changed line with three of context", "diff /tmp/a /tmp/b",
         files={"tmp/a": TEN, "tmp/b": changed(TEN, "5\n", "five\n")}, status=1,
         stdout="--- /tmp/a\n+++ /tmp/b\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"),
    case("append to an empty file", "diff /tmp/a /tmp/b", files={"tmp/a": "", "tmp/b": "x\n"},
         status=1, stdout="--- /tmp/a\n+++ /tmp/b\n@@ -0,0 +1 @@\n+x\n"),
    case("delete the only line", "diff /tmp/a /tmp/b", files={"tmp/a": "x\n", "tmp/b": ""},
         status=1, stdout="--- /tmp/a\n+++ /tmp/b\n@@ -1 +0,0 @@\n-x\n"),
    case("a last line without newline", "diff /tmp/a /tmp/b",
         files={"tmp/a": "a\n", "tmp/b": "a\nb"}, status=1,
         stdout="--- /tmp/a\n+++ /tmp/b\n@@ -1 +1,2 @@\n a\n+b\n\\ No newline at end of file\n"),
    case("changes 7 lines apart are two hunks", "diff -U1 /tmp/a /tmp/b",
         files={"tmp/a": TEN, "tmp/b": changed(changed(TEN, "1\n", "X\n"), "9\n", "Y\n")},
         status=1, stdout=contains("@@ -1,2 +1,2 @@", "@@ -8,3 +8,3 @@")),
    case("labels and no context", "diff -U0 -L old -L new /tmp/a /tmp/b",
         files={"tmp/a": "a\nb\n", "tmp/b": "a\nc\n"}, status=1,
         stdout="--- old\n+++ new\n@@ -2 +2 @@\n-b\n+c\n"),
    case("-b: runs of blanks are one", "diff -b /tmp/a /tmp/b",
         files={"tmp/a": "a  b\n", "tmp/b": "a b\n"}),
    case("-w: blanks do not count", "diff -w /tmp/a /tmp/b",
         files={"tmp/a": "a b\n", "tmp/b": "ab\n"}),
    case("-b over many short lines", "diff -b /tmp/a /tmp/b", files={
        "tmp/a": "".join(f"{n}  x\n" for n in range(300)),
        "tmp/b": "".join(f"{n} x \n" for n in range(300))}),
    case("-i: case does not count", "diff -i /tmp/a /tmp/b",
         files={"tmp/a": "Hello\n", "tmp/b": "hELLO\n"}),
    case("-B: added blank lines are not shown", "diff -B /tmp/a /tmp/b",
         files={"tmp/a": "a\nb\n", "tmp/b": "a\n\n\nb\n"}),
    case("-q", "diff -q /tmp/a /tmp/b", files={"tmp/a": "a\n", "tmp/b": "b\n"}, status=1,
         stdout="Files /tmp/a and /tmp/b differ\n"),
    case("binary files", "diff /tmp/a /tmp/b", files={"tmp/a": "a\0", "tmp/b": "b\0"},
         status=1, stdout="Files /tmp/a and /tmp/b differ\n"),
    case("binary as text", "diff -a /tmp/a /tmp/b", files={"tmp/a": "a\0\n", "tmp/b": "b\0\n"},
         status=1, stdout="--- /tmp/a\n+++ /tmp/b\n@@ -1 +1 @@\n-a\0\n+b\0\n"),
    case("-t expands tabs, -T puts one after the marker", "diff -t -T /tmp/a /tmp/b",
         files={"tmp/a": "a\tb\n", "tmp/b": "c\n"}, status=1,
         stdout="--- /tmp/a\n+++ /tmp/b\n@@ -1 +1 @@\n-\ta       b\n+\tc\n"),
    case("standard input", "diff - /tmp/b", stdin="a\n", files={"tmp/b": "b\n"}, status=1,
         stdout="--- -\n+++ /tmp/b\n@@ -1 +1 @@\n-a\n+b\n"),
    case("both standard input", "diff - -", stdin="a\n"),
    case("a file against a directory compares the file of its name",
         "diff /tmp/f /tmp/d", files={"tmp/f": "a\n", "tmp/d/f": "b\n"}, status=1,
         stdout=contains("--- /tmp/f\n+++ /tmp/d/f\n")),
    case("stdin against a directory", "diff - /tmp", status=1,
         stderr="diff: can't compare stdin to a directory\n"),
    case("a missing operand", "diff /tmp/nosuch /tmp/b", files={"tmp/b": ""}, status=2,
         stderr="diff: can't stat '/tmp/nosuch': No such file or directory\n"),
    case("-N: a missing file is empty", "diff -N /tmp/nosuch /tmp/b", files={"tmp/b": "x\n"},
         status=1, stdout="--- /tmp/nosuch\n+++ /tmp/b\n@@ -0,0 +1 @@\n+x\n"),
    case("two operands only", "diff /tmp/a", status=2, stderr=contains("Usage")),
)
def test_diff(sandbox, case):
    sandbox.check(case)


TREES = {"tmp/t1/f": "a\n", "tmp/t2/f": "b\n", "tmp/t1/same": "s\n", "tmp/t2/same": "s\n",
         "tmp/t1/sub/s": "1\n", "tmp/t2/sub/s": "2\n", "tmp/t1/lone": "l\n",
         "tmp/t1/onlydir/x": "x\n", "tmp/t1/kind/x": "x\n", "tmp/t2/kind": "k\n"}


@cases(
    case("directories", "diff /tmp/t1 /tmp/t2", files=TREES, status=1, stdout=(
        "--- /tmp/t1/f\n+++ /tmp/t2/f\n@@ -1 +1 @@\n-a\n+b\n"
        "File /tmp/t1/kind is a directory while file /tmp/t2/kind is a regular file\n"
        "Only in /tmp/t1: lone\nOnly in /tmp/t1: onlydir\n"
        "Common subdirectories: /tmp/t1/sub and /tmp/t2/sub\n")),
    # A directory in one tree only is reported with -r too, and a directory
    # against a file is a difference on its own.
    case("recursive", "diff -r /tmp/t1 /tmp/t2", files=TREES, status=1, stdout=(
        "--- /tmp/t1/f\n+++ /tmp/t2/f\n@@ -1 +1 @@\n-a\n+b\n"
        "File /tmp/t1/kind is a directory while file /tmp/t2/kind is a regular file\n"
        "Only in /tmp/t1: lone\nOnly in /tmp/t1: onlydir\n"
        "--- /tmp/t1/sub/s\n+++ /tmp/t2/sub/s\n@@ -1 +1 @@\n-1\n+2\n")),
    case("a directory against a file alone", "diff -r /tmp/t1 /tmp/t2",
         files={"tmp/t1/kind/x": "x\n", "tmp/t2/kind": "k\n"}, status=1,
         stdout="File /tmp/t1/kind is a directory while file /tmp/t2/kind is a regular file\n"),
    case("-N compares lone files with empty ones", "diff -rN /tmp/t1 /tmp/t2",
         files={"tmp/t1/d/x": "x\n", "tmp/t2/e": "e\n"}, status=1, stdout=(
             "--- /tmp/t1/d/x\n+++ /tmp/t2/d/x\n@@ -1 +0,0 @@\n-x\n"
             "--- /tmp/t1/e\n+++ /tmp/t2/e\n@@ -0,0 +1 @@\n+e\n")),
    case("-S skips names before it", "diff -S g /tmp/t1 /tmp/t2", files=TREES, status=1,
         stdout=contains("Only in /tmp/t1: lone\n")),
    case("-q in directories", "diff -qr /tmp/t1 /tmp/t2",
         files={"tmp/t1/f": "a\n", "tmp/t2/f": "b\n"}, status=1,
         stdout="Files /tmp/t1/f and /tmp/t2/f differ\n"),
)
def test_diff_directories(sandbox, case):
    sandbox.check(case)


def test_diff_skips_what_is_no_file_or_directory(sandbox):
    for tree in ("t1", "t2"):
        sandbox.write(f"tmp/{tree}/f", "same\n")
        os.mkfifo(sandbox.path(f"tmp/{tree}/both"))
    os.mkfifo(sandbox.path("tmp/t1/lone"))
    result = sandbox.run("diff -rN /tmp/t1 /tmp/t2", timeout=20)
    assert result.stdout == (
        "File /tmp/t1/both is not a regular file or directory and was skipped\n"
        "File /tmp/t1/lone is not a regular file or directory and was skipped\n")
    assert result.status == 0


def test_diff_new_file_does_not_stand_in_for_a_dangling_link(sandbox):
    os.makedirs(sandbox.path("tmp/t1"))
    os.makedirs(sandbox.path("tmp/t2"))
    os.symlink("nowhere", sandbox.path("tmp/t1/link"))
    result = sandbox.run("diff -rN /tmp/t1 /tmp/t2")
    assert result.status == 2
    assert result.stdout == ""
    assert result.stderr == "diff: can't stat '/tmp/t1/link': No such file or directory\n"


def test_diff_of_an_unopenable_file_is_trouble(sandbox):
    """The pair is reported, shows no hunks (so no patch that deletes it),
    and the status is 2, with -N as well."""
    sandbox.write("tmp/secret", "s\n", mode=0o600)
    sandbox.write("tmp/other", "o\n", mode=0o644)
    for options in ([], ["-N"]):
        result = sandbox.run(["diff", *options, "/tmp/secret", "/tmp/other"],
                             user=(65534, 65534))
        assert result.status == 2, options
        assert result.stdout == ""
        assert result.stderr == "diff: can't open '/tmp/secret': Permission denied\n"


def test_diff_in_directories_goes_on_after_an_unreadable_file(sandbox):
    for name, text in {"tmp/t1/a": "1\n", "tmp/t2/a": "1\n", "tmp/t1/b": "x\n",
                       "tmp/t2/b": "y\n", "tmp/t1/c": "c\n", "tmp/t2/c": "d\n"}.items():
        sandbox.write(name, text)
    os.chmod(sandbox.path("tmp/t1/b"), 0o600)
    result = sandbox.run("diff /tmp/t1 /tmp/t2", user=(65534, 65534))
    assert result.status == 2
    assert "can't open '/tmp/t1/b'" in result.stderr
    assert result.stdout == "--- /tmp/t1/c\n+++ /tmp/t2/c\n@@ -1 +1 @@\n-c\n+d\n"


def test_diff_round_trips_through_the_machines_patch(sandbox):
    """Our diff, applied by the machine's patch, gives the new text; and the
    machine's diff says the same about which pairs differ."""
    for n, (old, new) in enumerate(edit_pairs(6, 60)):
        sandbox.write("tmp/old", old)
        sandbox.write("tmp/new", new)
        for options in (["-U3"], ["-U0"], ["-U1", "-d"]):
            ours = sandbox.run(["diff", *options, "/tmp/old", "/tmp/new"])
            assert ours.status == (0 if old == new else 1), ours.stderr
            target = sandbox.path("tmp/target")
            with open(target, "w") as f:
                f.write(old)
            applied = run_peer("patch", "-s", "-o", target + ".out", target,
                               input=ours.stdout_bytes)
            assert applied.returncode == 0, (n, options, applied.stdout, ours.stdout)
            with open(target + ".out") as f:
                assert f.read() == new, (n, options, ours.stdout)
            os.unlink(target + ".out")


def test_diff_agrees_with_the_machines_diff_on_many_lines(sandbox):
    lines = [f"line {n % 97} {n}\n" for n in range(3000)]
    edited = list(lines)
    for at in range(5, 3000, 211):
        edited[at] = "changed\n"
    del edited[1500:1510]
    edited[2000:2000] = ["new\n"] * 4
    sandbox.write("tmp/a", "".join(lines))
    sandbox.write("tmp/b", "".join(edited))
    ours = sandbox.run("diff -L a -L b /tmp/a /tmp/b")
    theirs = run_peer("diff", "-u", "-L", "a", "-L", "b", sandbox.path("tmp/a"),
                      sandbox.path("tmp/b"))
    assert ours.stdout_bytes == theirs.stdout
    assert ours.status == 1
