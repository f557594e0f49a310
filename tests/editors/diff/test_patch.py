import os

from cases import case, cases, contains
from peers import run_peer
from random_edits import edit_pairs

TEN = "".join(f"{n}\n" for n in range(1, 11))
FIVE_CHANGED = TEN.replace("5\n", "five\n")
HUNK_FIVE = "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"


def patch_of(old, new, body):
    return f"--- {old}\n+++ {new}\n{body}"


@cases(
    case("a hunk applies", "patch -i /tmp/p", files={"tmp/t": TEN,
         "tmp/p": patch_of("a/t", "b/t", HUNK_FIVE)}, stdout="patching file t\n",
         expect_files={"tmp/t": FIVE_CHANGED}),
    case("context moved down still applies", "patch -i /tmp/p",
         files={"tmp/t": "x\n" * 10 + TEN, "tmp/p": patch_of("t", "t", HUNK_FIVE)},
         stdout="patching file t\n", expect_files={"tmp/t": "x\n" * 10 + FIVE_CHANGED}),
    case("context that is gone fails and keeps the file", "patch -i /tmp/p",
         files={"tmp/t": "a\nb\n", "tmp/p": patch_of("t", "t", HUNK_FIVE)}, status=1,
         stdout="patching file t\n", stderr="Hunk 1 FAILED 2/2.\n" + HUNK_FIVE.split("\n", 1)[1],
         expect_files={"tmp/t": "a\nb\n"}),
    case("applied twice: possibly reversed", "patch -i /tmp/p",
         files={"tmp/t": FIVE_CHANGED, "tmp/p": patch_of("t", "t", HUNK_FIVE)}, status=1,
         stdout="patching file t\n", stderr=contains("Possibly reversed hunk 1 at 5\n",
                                                     "Hunk 1 FAILED 2/2.\n"),
         expect_files={"tmp/t": FIVE_CHANGED}),
    case("-N skips an applied hunk", "patch -N -i /tmp/p",
         files={"tmp/t": FIVE_CHANGED, "tmp/p": patch_of("t", "t", HUNK_FIVE)},
         stdout="patching file t\n", expect_files={"tmp/t": FIVE_CHANGED}),
    case("-R", "patch -R -i /tmp/p",
         files={"tmp/t": FIVE_CHANGED, "tmp/p": patch_of("t", "t", HUNK_FIVE)},
         stdout="patching file t\n", expect_files={"tmp/t": TEN}),
    case("-p1 keeps the directories", "patch -p1 -i /tmp/p",
         files={"tmp/d/t": TEN, "tmp/p": patch_of("a/d/t", "b/d/t", HUNK_FIVE)},
         stdout="patching file d/t\n", expect_files={"tmp/d/t": FIVE_CHANGED}),
    case("FILE names the target", "patch /tmp/other /tmp/p",
         files={"tmp/other": TEN, "tmp/p": patch_of("t", "t", HUNK_FIVE)},
         stdout="patching file /tmp/other\n", expect_files={"tmp/other": FIVE_CHANGED}),
    case("creating from /dev/null, with directories", "patch -p1 -i /tmp/p",
         files={"tmp/p": patch_of("/dev/null", "b/new/dir/f", "@@ -0,0 +1,2 @@\n+a\n+b\n")},
         stdout="creating new/dir/f\n", expect_files={"tmp/new/dir/f": "a\nb\n"}),
    case("an epoch stamp with no lines creates", "patch -i /tmp/p", files={"tmp/p": (
        "--- f\t1970-01-01 00:00:00.000000000 +0000\n+++ f\t2024-01-01 10:00:00\n"
        "@@ -0,0 +1 @@\n+a\n")}, stdout="creating f\n", expect_files={"tmp/f": "a\n"}),
    case("deleting all lines empties", "patch -i /tmp/p", files={"tmp/f": "a\nb\n",
         "tmp/p": patch_of("f", "/dev/null", "@@ -1,2 +0,0 @@\n-a\n-b\n")},
         stdout="patching file f\n", expect_files={"tmp/f": ""}),
    case("and removes with -E", "patch -E -i /tmp/p", files={"tmp/f": "a\nb\n",
         "tmp/p": patch_of("f", "/dev/null", "@@ -1,2 +0,0 @@\n-a\n-b\n")},
         stdout="removing f\n"),
    case("dry run changes nothing", "patch --dry-run -i /tmp/p",
         files={"tmp/t": TEN, "tmp/p": patch_of("t", "t", HUNK_FIVE)},
         stdout="patching file t\n", expect_files={"tmp/t": TEN}),
    case("both lengths zero", "patch -i /tmp/p", files={"tmp/p": patch_of("t", "t",
         "@@ -0,0 +0,0 @@\n")}, status=1, stderr="patch: Really? @@ -0,0 +0,0 @@\n"),
    case("lines that end in carriage returns", "patch -i /tmp/p",
         files={"tmp/t": "a\r\nb\r\n", "tmp/p": patch_of("t", "t", "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n")},
         stdout="patching file t\n", expect_files={"tmp/t": "a\r\nc\r\n"}),
    case("an empty line is empty context", "patch -i /tmp/p",
         files={"tmp/t": "a\n\nb\n", "tmp/p": patch_of("t", "t", "@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n")},
         stdout="patching file t\n", expect_files={"tmp/t": "a\n\nc\n"}),
)
def test_patch(sandbox, case):
    sandbox.check(case)


@cases(
    # Names from the patch stay below the working directory; FILE does not.
    case("a .. component is refused", "patch -p1 -i /tmp/p",
         files={"tmp/p": patch_of("a/../../etc/x", "b/../../etc/x", "@@ -0,0 +1 @@\n+x\n")},
         status=1, stderr="patch: refusing the file name 'b/../../etc/x' from the patch\n"),
    case("an absolute name is refused", "patch -p0 -i /tmp/p",
         files={"tmp/p": patch_of("/tmp/victim", "/tmp/victim", HUNK_FIVE),
                "tmp/victim": TEN}, status=1, stderr=contains("refusing"),
         expect_files={"tmp/victim": TEN}),
    case("the last component alone cannot be ..", "patch -i /tmp/p",
         files={"tmp/p": patch_of("a/..", "b/..", "@@ -0,0 +1 @@\n+x\n")}, status=1,
         stderr=contains("refusing")),
    # Hunks without context go where their header says, and their removed
    # lines are checked.
    case("a pure deletion by line number", "patch -i /tmp/p",
         files={"tmp/t": "a\nb\nc\n", "tmp/p": patch_of("t", "t", "@@ -2 +1,0 @@\n-b\n")},
         stdout="patching file t\n", expect_files={"tmp/t": "a\nc\n"}),
    case("a pure insertion by line number", "patch -i /tmp/p",
         files={"tmp/t": "a\nb\nc\n", "tmp/p": patch_of("t", "t", "@@ -1,0 +2 @@\n+new\n")},
         stdout="patching file t\n", expect_files={"tmp/t": "a\nnew\nb\nc\n"}),
    case("an insertion before the first line", "patch -i /tmp/p",
         files={"tmp/t": "a\nb\n", "tmp/p": patch_of("t", "t", "@@ -0,0 +1 @@\n+new\n")},
         stdout="patching file t\n", expect_files={"tmp/t": "new\na\nb\n"}),
    case("removed lines that differ fail", "patch -i /tmp/p",
         files={"tmp/t": "a\nb\nc\n", "tmp/p": patch_of("t", "t", "@@ -2 +1,0 @@\n-x\n")},
         status=1, stdout="patching file t\n", stderr="Hunk 1 FAILED 2/1.\n-x\n",
         expect_files={"tmp/t": "a\nb\nc\n"}),
    # Only removed lines that are the whole file empty it; a stamp of 1970
    # marks a missing side only when that side has no lines.
    case("deleting the first line of three", "patch -E -i /tmp/p", files={
        "tmp/t": "a\nb\nc\n", "tmp/p": "--- t\t2024-01-01\n+++ t\t1970-01-01 00:00:00\n"
        "@@ -1 +0,0 @@\n-a\n"}, stdout="patching file t\n", expect_files={"tmp/t": "b\nc\n"}),
    case("a deletion of a file that has more", "patch -E -i /tmp/p", files={
        "tmp/t": "a\nb\n", "tmp/p": patch_of("t", "/dev/null", "@@ -1 +0,0 @@\n-a\n")},
        stdout="patching file t\n", expect_files={"tmp/t": "b\n"}),
    case("a stamp of 1970 on a side with lines", "patch -i /tmp/p", files={
        "tmp/t": TEN, "tmp/p": "--- t\t1970-01-01 00:00:00\n+++ t\t1970-01-01 00:00:00\n"
        + HUNK_FIVE}, stdout="patching file t\n", expect_files={"tmp/t": FIVE_CHANGED}),
    # "\ No newline at end of file" counts on both sides.
    case("the new side loses its last newline", "patch -i /tmp/p", files={
        "tmp/t": "a\nb\n", "tmp/p": patch_of("t", "t", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n"
                                            "\\ No newline at end of file\n")},
        stdout="patching file t\n", expect_files={"tmp/t": "a\nc"}),
    case("the old side had none", "patch -i /tmp/p", files={
        "tmp/t": "a\nb", "tmp/p": patch_of("t", "t", "@@ -1,2 +1,2 @@\n a\n-b\n"
                                          "\\ No newline at end of file\n+c\n")},
        stdout="patching file t\n", expect_files={"tmp/t": "a\nc\n"}),
    case("a last line with a newline is not the one without", "patch -i /tmp/p", files={
        "tmp/t": "a\nb\n", "tmp/p": patch_of("t", "t", "@@ -1,2 +1,2 @@\n a\n-b\n"
                                            "\\ No newline at end of file\n+c\n")},
        status=1, stdout="patching file t\n", stderr=contains("Hunk 1 FAILED"),
        expect_files={"tmp/t": "a\nb\n"}),
    case("a patch that ends inside a hunk fails it", "patch -i /tmp/p",
         files={"tmp/t": TEN, "tmp/p": patch_of("t", "t", "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n")},
         status=1, stdout="patching file t\n", stderr=contains("Hunk 1 FAILED"),
         expect_files={"tmp/t": TEN}),
    case("a stray line inside a hunk fails it", "patch -i /tmp/p",
         files={"tmp/t": TEN, "tmp/p": patch_of("t", "t", "@@ -2,3 +2,3 @@\n 2\nstray\n 3\n")},
         status=1, stdout="patching file t\n", stderr=contains("Hunk 1 FAILED"),
         expect_files={"tmp/t": TEN}),
    # -R swaps the sides once.
    case("a reversed creation empties", "patch -R -i /tmp/p",
         files={"tmp/f": "a\n", "tmp/p": patch_of("/dev/null", "f", "@@ -0,0 +1 @@\n+a\n")},
         stdout="patching file f\n", expect_files={"tmp/f": ""}),
    case("a reversed deletion creates", "patch -R -i /tmp/p",
         files={"tmp/p": patch_of("f", "/dev/null", "@@ -1 +0,0 @@\n-a\n")},
         stdout="creating f\n", expect_files={"tmp/f": "a\n"}),
    # Every hunk is tried forward, then reversed.
    case("-N applies the hunks not yet applied", "patch -N -i /tmp/p",
         files={"tmp/t": TEN.replace("2\n", "two\n"), "tmp/p": patch_of("t", "t",
                "@@ -2 +2 @@\n-2\n+two\n@@ -9 +9 @@\n-9\n+nine\n")},
         stdout="patching file t\n",
         expect_files={"tmp/t": TEN.replace("2\n", "two\n").replace("9\n", "nine\n")}),
    case("a later applied hunk is possibly reversed", "patch -i /tmp/p",
         files={"tmp/t": TEN.replace("9\n", "nine\n"), "tmp/p": patch_of("t", "t",
                "@@ -2 +2 @@\n-2\n+two\n@@ -9 +9 @@\n-9\n+nine\n")}, status=1,
         stdout="patching file t\n", stderr=contains("Possibly reversed hunk 2 at 9\n"),
         expect_files={"tmp/t": TEN.replace("9\n", "nine\n")}),
    case("creating a file that is already there", "patch -i /tmp/p",
         files={"tmp/f": "a\n", "tmp/p": patch_of("/dev/null", "f", "@@ -0,0 +1 @@\n+a\n")},
         status=1, stdout="creating f\n", stderr="patch: can't open 'f': File exists\n",
         expect_files={"tmp/f": "a\n"}),
    case("an added line after the context is where a reversal shows", "patch -i /tmp/p",
         files={"tmp/t": TEN.replace("4\n", "4\nx\n"), "tmp/p": patch_of("t", "t",
                "@@ -2,6 +2,7 @@\n 2\n 3\n 4\n+x\n 5\n 6\n 7\n")}, status=1,
         stdout="patching file t\n", stderr=contains("Possibly reversed hunk 1 at 5\n"),
         expect_files={"tmp/t": TEN.replace("4\n", "4\nx\n")}),
    case("so is a removal after the context", "patch -i /tmp/p",
         files={"tmp/t": TEN.replace("4\n", ""), "tmp/p": patch_of("t", "t",
                "@@ -2,6 +2,5 @@\n 2\n 3\n-4\n 5\n 6\n 7\n")}, status=1,
         stdout="patching file t\n", stderr=contains("Possibly reversed hunk 1 at 4\n"),
         expect_files={"tmp/t": TEN.replace("4\n", "")}),
    # A line number as large as it can be is still only a hint.
    case("a huge line number after a hunk that moved", "patch -i /tmp/p",
         files={"tmp/t": TEN, "tmp/p": patch_of("t", "t",
                "@@ -1,3 +1,3 @@\n 5\n-6\n+six\n 7\n@@ -9223372036854775807,3 "
                "+9223372036854775807,3 @@\n 8\n-9\n+nine\n 10\n")},
         stdout="patching file t\n",
         expect_files={"tmp/t": TEN.replace("6\n", "six\n").replace("9\n", "nine\n")}),
)
def test_patch_mended_faults(sandbox, case):
    sandbox.check(case)
    leftovers = [n for n in os.listdir(sandbox.path("tmp")) if len(n) > 6 and n[-6:].isalnum()
                 and os.path.exists(sandbox.path("tmp", n[:-6]))]
    assert leftovers == []


def test_patch_keeps_the_mode(sandbox):
    sandbox.write("tmp/t", TEN, mode=0o751)
    sandbox.write("tmp/p", patch_of("t", "t", HUNK_FIVE))
    sandbox.check(case("", "patch -i /tmp/p", stdout="patching file t\n"))
    assert os.stat(sandbox.path("tmp/t")).st_mode & 0o777 == 0o751


def test_patch_round_trips_the_machines_diff(sandbox):
    """The machine's diff, applied by our patch forward to the old text and in
    reverse to the new one."""
    for n, (old, new) in enumerate(edit_pairs(7, 80)):
        sandbox.write("tmp/old", old)
        sandbox.write("tmp/new", new)
        for options in (["-u"], ["-U0"], ["-U1"]):
            made = run_peer("diff", *options, sandbox.path("tmp/old"), sandbox.path("tmp/new"))
            if not made.stdout:
                continue
            sandbox.write("tmp/p", made.stdout)
            sandbox.write("tmp/t", old)
            forward = sandbox.run("patch /tmp/t /tmp/p")
            assert forward.status == 0, (n, options, forward.stderr, made.stdout)
            assert sandbox.read("tmp/t").decode() == new, (n, options, made.stdout)
            backward = sandbox.run("patch -R /tmp/t /tmp/p")
            assert backward.status == 0, (n, options, backward.stderr)
            assert sandbox.read("tmp/t").decode() == old, (n, options, made.stdout)


def test_patch_of_a_tree_made_by_diff(sandbox):
    """diff -rN of two trees, then patch -p1 turns the first into the second."""
    for name, text in {"tmp/a/x": "1\n2\n3\n", "tmp/a/gone": "g\n", "tmp/a/d/y": "y\n",
                       "tmp/b/x": "1\nII\n3\n", "tmp/b/d/y": "y\nz\n", "tmp/b/d/new": "n\n"}.items():
        sandbox.write(name, text)
    made = sandbox.run("diff -rN /tmp/a /tmp/b")
    assert made.status == 1
    sandbox.write("tmp/p", made.stdout)
    applied = sandbox.run("patch -p3 -E -i /tmp/p", cwd="/tmp/a")
    assert applied.status == 0, applied.stderr
    assert sandbox.run("diff -r /tmp/a /tmp/b").status == 0
