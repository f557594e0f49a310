import os
import shlex
import stat
import subprocess

import pytest

from cases import case, cases, contains
from peers import peer, run_peer
from test_tar import snapshot


def newc(name, data=b"", mode=0o100644, ino=1, nlink=1, dev=(0, 0), rdev=(0, 0), mtime=0,
         magic=b"070701", namesize=None):
    """One newc member, padded, forged byte by byte."""
    name = name.encode() if isinstance(name, str) else name
    fields = [ino, mode, 0, 0, nlink, mtime, len(data), dev[0], dev[1], rdev[0], rdev[1],
              len(name) + 1 if namesize is None else namesize, 0]
    head = magic + b"".join(b"%08X" % f for f in fields) + name + b"\0"
    head += b"\0" * (-len(head) % 4)
    return head + data + b"\0" * (-len(data) % 4)


def trailer():
    return newc("TRAILER!!!", mode=0, nlink=1)


def cpio_archive(*members, end=True):
    return b"".join(members) + (trailer() if end else b"")


HOSTILE = {
    "dot-dot and absolute names": (cpio_archive(newc("../victim", b"x"), newc("/tmp/victim", b"y"),
                                                newc("a/../../victim2", b"z")), 0,
                                   ["victim", "tmp/victim", "victim2"]),
    "directory named ..": (cpio_archive(newc("..", mode=0o40700), newc("./..", mode=0o40700)),
                           0, []),
    "hard link to a dot-dot name": (cpio_archive(newc("f", b"data", ino=5, nlink=2),
                                                 newc("../victim", ino=5, nlink=2)), 0,
                                    ["f", "victim"]),
    # d -> /tmp is queued; so is d/victim, which would then be made through it.
    "queued link through an outside link": (cpio_archive(
        newc("d", b"/tmp", mode=0o120777), newc("d/victim", b"/etc/passwd", mode=0o120777)), 1,
        ["d"]),
}


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_archives_stay_inside(sandbox, name):
    data, status, made = HOSTILE[name]
    os.makedirs(sandbox.path("tmp/x"))
    sandbox.write("tmp/evil.cpio", data)
    before = snapshot(sandbox.root, "tmp/x")
    options = "-i" if name.startswith("queued") else "-id"
    result = sandbox.run(f"sh -c 'cd /tmp/x && cpio {options} < /tmp/evil.cpio'")
    assert snapshot(sandbox.root, "tmp/x") == before
    assert result.status == status, result.stderr
    for path in made:
        assert os.path.lexists(sandbox.path("tmp/x", path)), (path, result.stderr)


def test_a_node_that_may_not_be_made_fails_the_extraction(sandbox):
    sandbox.write("tmp/n.cpio", cpio_archive(newc("null", mode=0o20644, rdev=(1, 3)),
                                             newc("after", b"x\n")))
    os.makedirs(sandbox.path("tmp/o"))
    os.chown(sandbox.path("tmp/o"), 65534, 65534)
    result = sandbox.run("sh -c 'cd /tmp/o && cpio -i --quiet < /tmp/n.cpio'", user=(65534, 65534))
    assert (result.status, result.stderr) == (
        1, "cpio: can't create node null: Operation not permitted\n")
    assert sorted(os.listdir(sandbox.path("tmp/o"))) == ["after"]


def test_hard_links_listed_and_made(sandbox):
    data = cpio_archive(newc("one", ino=7, nlink=3), newc("two", ino=7, nlink=3),
                        newc("three", b"shared\n", ino=7, nlink=3),
                        # Same inode on another device: a file of its own.
                        newc("other", b"other\n", ino=7, nlink=2, dev=(0, 9)),
                        newc("link", b"three", mode=0o120777, ino=8, nlink=2))
    sandbox.write("tmp/h.cpio", data)
    result = sandbox.run("cpio -t -F /tmp/h.cpio")
    assert sorted(result.stdout.split()) == ["link", "one", "other", "three", "two"]
    assert result.stderr == "2 blocks\n"
    os.makedirs(sandbox.path("tmp/o"))
    result = sandbox.run("sh -c 'cd /tmp/o && cpio -iv < /tmp/h.cpio'")
    assert (result.status, sorted(result.stdout.split())) == (
        0, ["link", "one", "other", "three", "two"])
    inode = os.stat(sandbox.path("tmp/o/three")).st_ino
    assert [os.stat(sandbox.path("tmp/o", n)).st_ino == inode for n in ("one", "two")] == [True] * 2
    assert sandbox.read("tmp/o/other") == b"other\n"
    assert os.readlink(sandbox.path("tmp/o/link")) == "three"
    # Names selected without the one that carries the data: the first gets it.
    os.makedirs(sandbox.path("tmp/sel"))
    result = sandbox.run("sh -c 'cd /tmp/sel && cpio -i --quiet two one < /tmp/h.cpio'")
    assert (result.status, result.stderr) == (0, "")
    assert sorted(os.listdir(sandbox.path("tmp/sel"))) == ["one", "two"]
    assert sandbox.read("tmp/sel/one") == b"shared\n"
    assert os.stat(sandbox.path("tmp/sel/one")).st_ino == os.stat(sandbox.path("tmp/sel/two")).st_ino


@cases(
    case("no trailer, no block count", "cpio -t", stdin=newc("f", b"x"), stdout="f\n"),
    case("crc format read unchecked", "cpio -t", stdin=cpio_archive(newc("f", magic=b"070702")),
         stdout="f\n", stderr="1 blocks\n"),
    case("odc format", "cpio -t", stdin=b"070707" + b"0" * 200, status=1,
         stderr="cpio: unsupported cpio format, use newc or crc\n"),
    case("bad hex", "cpio -t", stdin=b"070701" + b"G" * 104, status=1,
         stderr="cpio: damaged cpio file\n"),
    case("cut header", "cpio -t", stdin=b"070701" + b"0" * 50, status=1,
         stderr="cpio: short read\n"),
    case("cut data", "cpio -i --to-stdout", stdin=newc("f", b"abcdefgh")[:-6], status=1, stdout="ab",
         stderr="cpio: short read\n"),
    case("name of 8192 reads as empty", "cpio -t --quiet",
         stdin=newc("", namesize=8192) + trailer(), stdout="\n"),
    case("a long name read whole", "cpio -t --quiet", stdin=cpio_archive(newc("n" * 300)),
         stdout="n" * 300 + "\n"),
    case("selected members", "cpio -i --to-stdout --quiet 'b*'",
         stdin=cpio_archive(newc("a", b"1"), newc("b1", b"2"), newc("b2", b"3")), stdout="23"),
    case("data of a directory passed over", "cpio -i --to-stdout --quiet",
         stdin=cpio_archive(newc("d", b"junk", mode=0o40755), newc("f", b"x")), stdout="x"),
    case("create needs -H newc", "cpio -o", status=1, stderr=contains("Usage: cpio")),
    case("no mode", "cpio -d", status=1, stderr=contains("Usage: cpio")),
)
def test_cpio_cases(sandbox, case):
    sandbox.check(case)


def make_tree(sandbox):
    sandbox.write("tmp/t/src/file", "hello\n")
    sandbox.write("tmp/t/src/empty", "")
    sandbox.write("tmp/t/src/sub/deep", "deep\n")
    os.link(sandbox.path("tmp/t/src/file"), sandbox.path("tmp/t/src/sub/hard"))
    os.link(sandbox.path("tmp/t/src/file"), sandbox.path("tmp/t/src/third"))
    os.symlink("file", sandbox.path("tmp/t/src/sym"))
    os.symlink("sym", sandbox.path("tmp/t/src/sym2"))
    os.link(sandbox.path("tmp/t/src/sym"), sandbox.path("tmp/t/src/sub/linked-sym"))
    os.mkfifo(sandbox.path("tmp/t/src/fifo"))


def names_of(tree):
    out = []
    for directory, dirs, files in os.walk(tree):
        for name in dirs + files:
            out.append(os.path.relpath(os.path.join(directory, name), os.path.dirname(tree)))
    return "\n".join(sorted(out)) + "\n"


def compare_trees(original, copy):
    diff = subprocess.run(["diff", "-r", "--no-dereference", "-x", "fifo", original, copy],
                          capture_output=True, text=True)
    assert stat.S_ISFIFO(os.lstat(os.path.join(copy, "fifo")).st_mode)
    assert diff.returncode == 0, diff.stdout + diff.stderr
    assert os.stat(os.path.join(copy, "file")).st_ino == os.stat(
        os.path.join(copy, "sub/hard")).st_ino
    assert os.readlink(os.path.join(copy, "sub/linked-sym")) == "file"


def test_our_archive_is_read_by_the_peer(sandbox, tmp_path):
    make_tree(sandbox)
    sandbox.write("tmp/names", names_of(sandbox.path("tmp/t/src")))
    result = sandbox.run("sh -c 'cd /tmp/t && cpio -o -H newc < /tmp/names > /tmp/ours.cpio'")
    assert (result.status, result.stderr) == (0, "")
    out = tmp_path / "peer-out"
    out.mkdir()
    with open(sandbox.path("tmp/ours.cpio"), "rb") as f:
        run_peer("cpio", "-idm", "--quiet", stdin=f, cwd=out, check=True)
    compare_trees(sandbox.path("tmp/t/src"), out / "src")


def test_peer_archive_is_read_by_us(sandbox):
    make_tree(sandbox)
    with open(sandbox.path("tmp/peer.cpio"), "wb") as f:
        run_peer("cpio", "-o", "-H", "newc", "--quiet", input=names_of(
            sandbox.path("tmp/t/src")).encode(), stdout=f, cwd=sandbox.path("tmp/t"),
            capture_output=False, check=True)
    os.makedirs(sandbox.path("tmp/o"))
    result = sandbox.run("sh -c 'cd /tmp/o && cpio -id < /tmp/peer.cpio'")
    assert result.status == 0 and result.stderr.endswith(" blocks\n"), result.stderr
    compare_trees(sandbox.path("tmp/t/src"), sandbox.path("tmp/o/src"))


def test_pass_through(sandbox):
    make_tree(sandbox)
    sandbox.write("tmp/names", names_of(sandbox.path("tmp/t/src")))
    result = sandbox.run("sh -c 'cd /tmp/t && cpio -pd /tmp/copy < /tmp/names'")
    assert result.status == 0, result.stderr
    compare_trees(sandbox.path("tmp/t/src"), sandbox.path("tmp/copy/src"))
    # A name that vanished ends the writer: the copy fails.
    sandbox.write("tmp/names", "src/file\nsrc/nosuch\n")
    result = sandbox.run("sh -c 'cd /tmp/t && cpio -pd /tmp/copy2 < /tmp/names'")
    assert result.status == 1
    assert "cpio: src/nosuch: No such file or directory" in result.stderr


def test_owner_and_null_names(sandbox):
    sandbox.write("tmp/t/a", "a")
    sandbox.write("tmp/t/b", "b")
    result = sandbox.run("sh -c 'cd /tmp/t && printf \"./a\\0.//b\\0\" | cpio -o0 -H newc -R 7:8'")
    assert result.status == 0
    head = result.stdout_bytes
    assert head[6 + 16:6 + 32] == b"0000000700000008"
    sandbox.write("tmp/o.cpio", head)
    listing = sandbox.run("cpio -tv -F /tmp/o.cpio", env={"TZ": "UTC"})
    assert [line.split()[1] + " " + line.split()[-1] for line in listing.stdout.splitlines()] == [
        "7/8 a", "7/8 b"]


def test_equal_inodes_on_two_file_systems(sandbox):
    """Two tmpfs mounts give files of equal inode numbers: they are not one file."""
    for d in ("a", "b"):
        os.makedirs(sandbox.path("tmp/t", d))
    inner = " ".join(shlex.quote(w) for w in sandbox.command_line(
        "sh -c 'cd /tmp/t && printf \"a/f\\na/g\\nb/f\\nb/g\\n\" | cpio -o -H newc > /tmp/two.cpio'"))
    script = (f'set -e; for d in a b; do mount -t tmpfs -o size=1m none "$T/$d"; '
              f'echo "content of $d" > "$T/$d/f"; ln "$T/$d/f" "$T/$d/g"; done; '
              f'[ "$(stat -c %i "$T/a/f")" = "$(stat -c %i "$T/b/f")" ]; {inner}')
    completed = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                script], capture_output=True, env=dict(
        sandbox.environment(), T=sandbox.path("tmp/t"), PATH="/usr/sbin:/usr/bin:/sbin:/bin"))
    assert completed.returncode == 0, completed.stderr
    os.makedirs(sandbox.path("tmp/o"))
    result = sandbox.run("sh -c 'cd /tmp/o && cpio -id < /tmp/two.cpio'")
    assert result.status == 0, result.stderr
    for d in ("a", "b"):
        assert sandbox.read(f"tmp/o/{d}/g") == f"content of {d}\n".encode()


def test_file_of_4_gib_is_refused(sandbox):
    with open(sandbox.path("tmp/big"), "wb") as f:
        f.truncate(4 << 30)
    result = sandbox.run("sh -c 'echo big | cpio -o -H newc > /dev/null'", )
    assert (result.status, result.stderr) == (1, "cpio: big: file too large for the newc format\n")
