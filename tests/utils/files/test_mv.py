import os

from cases import case, cases, contains
from file_checks import GONE, check_files, run_with_tmpfs


@cases(
    case("rename a file", "mv /tmp/a /tmp/b", files={"tmp/a": "1"},
         expect_files={"tmp/a": GONE, "tmp/b": "1"}),
    case("into an existing directory", "mv /tmp/a /tmp/d", files={"tmp/a": "1", "tmp/d/x": ""},
         expect_files={"tmp/a": GONE, "tmp/d/a": "1"}),
    case("several sources into a directory, trailing slash cut", "mv /tmp/a /tmp/s/ /tmp/d",
         files={"tmp/a": "1", "tmp/s/f": "2", "tmp/d/x": ""},
         expect_files={"tmp/d/a": "1", "tmp/d/s/f": "2", "tmp/s": GONE}),
    case("several sources and a file destination fail each", "mv /tmp/a /tmp/b /tmp/c",
         files={"tmp/a": "1", "tmp/b": "2", "tmp/c": "3"}, status=1,
         stderr="mv: can't stat '/tmp/c/a': Not a directory\n"
                "mv: can't stat '/tmp/c/b': Not a directory\n",
         expect_files={"tmp/a": "1", "tmp/b": "2", "tmp/c": "3"}),
    case("-n keeps both, -v still prints", "mv -nv /tmp/a /tmp/b",
         files={"tmp/a": "1", "tmp/b": "2"}, stdout="'/tmp/a' -> '/tmp/b'\n",
         expect_files={"tmp/a": "1", "tmp/b": "2"}),
    case("-f replaces", "mv -f /tmp/a /tmp/b", files={"tmp/a": "1", "tmp/b": "2"},
         expect_files={"tmp/a": GONE, "tmp/b": "1"}),
    case("-i and a no answer leave it", "mv -i /tmp/a /tmp/b", stdin="n\n",
         files={"tmp/a": "1", "tmp/b": "2"}, stderr="mv: overwrite '/tmp/b'? ",
         expect_files={"tmp/a": "1", "tmp/b": "2"}),
    case("-i and yes replace", "mv -i /tmp/a /tmp/b", stdin="y\n",
         files={"tmp/a": "1", "tmp/b": "2"}, stderr="mv: overwrite '/tmp/b'? ",
         expect_files={"tmp/a": GONE, "tmp/b": "1"}),
    case("the last of -f, -i, -n wins", "mv -if /tmp/a /tmp/b",
         files={"tmp/a": "1", "tmp/b": "2"}, expect_files={"tmp/b": "1"}),
    case("missing source", "mv /tmp/nosuch /tmp/b", status=1,
         stderr="mv: can't rename '/tmp/nosuch': No such file or directory\n"),
    case("one operand prints the usage", "mv /tmp/a", status=1, stderr=contains("Usage: mv")),
)
def test_mv(sandbox, case):
    check_files(sandbox, case)


def test_mv_question_that_cannot_be_written_fails_the_source(sandbox):
    sandbox.write("tmp/a", "1")
    sandbox.write("tmp/b", "2")
    result = sandbox.run(["sh", "-c", "mv -i /tmp/a /tmp/b 2>/dev/full"], stdin="y\n")
    assert result.status == 1
    assert sandbox.read("tmp/a") == b"1" and sandbox.read("tmp/b") == b"2"


def test_mv_no_clobber_keeps_a_dangling_link(sandbox):
    sandbox.write("tmp/a", "1")
    os.symlink("/nowhere", sandbox.path("tmp/link"))
    result = sandbox.run("mv -n /tmp/a /tmp/link")
    assert result.status == 0, result.stderr
    assert os.readlink(sandbox.path("tmp/link")) == "/nowhere"
    assert sandbox.read("tmp/a") == b"1"


def test_mv_interactive_asks_for_a_dangling_link(sandbox):
    sandbox.write("tmp/a", "1")
    os.symlink("/nowhere", sandbox.path("tmp/link"))
    result = sandbox.run("mv -i /tmp/a /tmp/link", stdin="n\n")
    assert result.stderr == "mv: overwrite '/tmp/link'? "
    assert os.path.islink(sandbox.path("tmp/link"))


def test_mv_across_file_systems_moves_a_tree(sandbox):
    os.makedirs(sandbox.path("tmp/d/sub"))
    sandbox.write("tmp/d/sub/f", "data")
    os.chmod(sandbox.path("tmp/d/sub/f"), 0o640)
    result, listing = run_with_tmpfs(sandbox, "mv /tmp/d /mnt/d",
                                     after='cat "$MNT/d/sub/f"; stat -c %a "$MNT/d/sub/f"')
    assert result.status == 0, result.stderr
    assert listing == "data640\n"
    assert not os.path.exists(sandbox.path("tmp/d"))


def test_mv_across_file_systems_keeps_the_source_when_the_copy_fails(sandbox):
    # The tmpfs holds 16 MiB: a 20 MiB source cannot be copied whole.
    with open(sandbox.path("tmp/big"), "wb") as f:
        f.write(b"x" * (20 << 20))
    result, listing = run_with_tmpfs(sandbox, "mv /tmp/big /mnt/big",
                                     after='ls "$MNT"')
    assert result.status == 1
    assert "No space left on device" in result.stderr
    assert os.path.getsize(sandbox.path("tmp/big")) == 20 << 20


def test_mv_across_mounts_of_one_file_is_refused(sandbox):
    # /mnt/a and /mnt2/a are one file seen through two mounts of the same tmpfs.
    result, listing = run_with_tmpfs(
        sandbox, "mv /mnt/a /mnt2/a",
        setup='echo keep >"$MNT/a"; mkdir -p "$ROOT/mnt2"; mount --bind "$MNT" "$ROOT/mnt2"',
        after='cat "$MNT/a"')
    assert result.status == 1
    assert result.stderr == "mv: '/mnt/a' and '/mnt2/a' are the same file\n"
    assert listing == "keep\n"


@cases(
    case("a directory onto a file names the target a non-directory", "mv /tmp/d /mnt/f",
         stderr="mv: can't overwrite non-directory with directory\n", status=1),
    case("a file onto a directory", "mv /tmp/f /mnt/d/",
         stderr="mv: can't overwrite directory with non-directory\n", status=1),
)
def test_mv_across_file_systems_refuses_kind_changes(sandbox, case):
    os.makedirs(sandbox.path("tmp/d"))
    sandbox.write("tmp/f", "x")
    result, _ = run_with_tmpfs(sandbox, case.command,
                               setup='echo >"$MNT/f"; mkdir -p "$MNT/d/f"')
    assert (result.status, result.stderr) == (case.status, case.stderr)
    assert os.path.isdir(sandbox.path("tmp/d")) and os.path.isfile(sandbox.path("tmp/f"))
