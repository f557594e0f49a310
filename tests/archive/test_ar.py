import fcntl
import os
import stat
import subprocess
import termios

import pytest

from cases import case, cases, contains
from peers import peer, run_peer
from test_tar import snapshot

MAGIC = b"!<arch>\n"


def ar_member(name, data=b"", mode=b"100644", mtime=b"0", uid=b"0", gid=b"0", size=None,
              terminator=b"`\n"):
    """One member, forged field by field; name is the 16-byte field's text."""
    name = name.encode() if isinstance(name, str) else name
    size = str(len(data)).encode() if size is None else size
    head = (name.ljust(16) + mtime.ljust(12) + uid.ljust(6) + gid.ljust(6) + mode.ljust(8) +
            size.ljust(10) + terminator)
    assert len(head) == 60
    return head + data + (b"\n" if len(data) % 2 else b"")


def ar_archive(*members):
    return MAGIC + b"".join(members)


def long_name_table(*names):
    table = b"".join(n.encode() + b"/\n" for n in names)
    return ar_member("//", table, mode=b"", mtime=b"", uid=b"", gid=b"")


def peer_list(sandbox, archive):
    return run_peer("ar", "t", sandbox.path(archive), check=True, text=True).stdout.split("\n")[:-1]


def peer_print(sandbox, archive, member):
    return run_peer("ar", "p", sandbox.path(archive), member, check=True).stdout


NAMES = ["a.o", "a_name_of_twenty_.o", "my file", "odd"]


@pytest.fixture
def peer_archive(sandbox):
    """An archive the machine's ar wrote, with a long name, a blank in a name
    and a member of odd size."""
    for name in NAMES:
        sandbox.write(f"tmp/src/{name}", f"<{name}>\n" if name != "odd" else "odd")
    run_peer("ar", "rcS", sandbox.path("tmp/peer.a"), *NAMES, check=True, cwd=sandbox.path("tmp/src"))
    return "tmp/peer.a"


def test_reads_what_the_peer_writes(sandbox, peer_archive):
    listed = sandbox.run("ar t /tmp/peer.a")
    assert (listed.status, listed.stdout.split("\n")[:-1]) == (0, NAMES)
    printed = sandbox.run("ar p /tmp/peer.a 'my file' odd")
    assert printed.stdout == "<my file>\nodd"
    os.makedirs(sandbox.path("tmp/out"))
    extracted = sandbox.run("ar x /tmp/peer.a", cwd="/tmp/out")
    assert extracted.status == 0, extracted.stderr
    for name in NAMES:
        assert sandbox.read(f"tmp/out/{name}") == sandbox.read(f"tmp/src/{name}")


def test_verbose_listing(sandbox):
    sandbox.write("tmp/v.a", ar_archive(ar_member("x.o/", b"abc", mode=b"100640", uid=b"1000",
                                                  gid=b"100", mtime=b"86400")))
    result = sandbox.run("ar tv /tmp/v.a", env={"TZ": "UTC"})
    assert result.stdout == "rw-r----- 1000/100      3 Jan  2 00:00 1970 x.o\n"


def test_replacing_keeps_the_others_whole(sandbox, peer_archive):
    sandbox.write("tmp/sub/a.o", "new a\n")
    sandbox.write("tmp/b_file_longer_than_15", "cut\n")
    result = sandbox.run("ar r /tmp/peer.a sub/a.o b_file_longer_than_15")
    assert result.status == 0, result.stderr
    # The operand sub/a.o replaces the member a.o, which moves to the end;
    # the peer's long names survive; a new name is cut at 15.
    assert peer_list(sandbox, peer_archive) == NAMES[1:] + ["a.o", "b_file_longer_t"]
    assert peer_print(sandbox, peer_archive, "a.o") == b"new a\n"
    assert peer_print(sandbox, peer_archive, "a_name_of_twenty_.o") == b"<a_name_of_twenty_.o>\n"
    assert peer_print(sandbox, peer_archive, "odd") == b"odd"
    assert sorted(os.listdir(sandbox.path("tmp"))) == ["b_file_longer_than_15", "peer.a", "src",
                                                       "sub"]


def test_new_archive_the_peer_reads(sandbox):
    sandbox.write("tmp/one", "1\n")
    sandbox.write("tmp/three", "333")
    result = sandbox.run("sh -c 'umask 022 && ar -r new.a one three && ar r new.a one'")
    assert result.status == 0, result.stderr
    assert peer_list(sandbox, "tmp/new.a") == ["three", "one"]
    assert peer_print(sandbox, "tmp/new.a", "three") == b"333"
    assert stat.S_IMODE(os.stat(sandbox.path("tmp/new.a")).st_mode) == 0o644


@pytest.mark.parametrize("command, message", [
    ("ar r notes.txt one", "invalid ar magic"),
    ("ar r lib.a one missing", "missing"),
    ("ar r cut.a one", "short read"),
])
def test_failed_replace_keeps_the_archive(sandbox, command, message):
    sandbox.write("tmp/notes.txt", "my notes, not an archive\n")
    library = ar_archive(ar_member("keep.o/", b"kept"))
    sandbox.write("tmp/lib.a", library)
    sandbox.write("tmp/cut.a", library[:40])
    sandbox.write("tmp/one", "1")
    before = {n: sandbox.read(f"tmp/{n}") for n in os.listdir(sandbox.path("tmp"))}
    result = sandbox.run(command)
    assert result.status == 1 and message in result.stderr
    after = {n: sandbox.read(f"tmp/{n}") for n in os.listdir(sandbox.path("tmp"))}
    assert after == before


def test_member_of_4_gib_is_refused(sandbox):
    library = ar_archive(ar_member("keep.o/", b"kept"))
    sandbox.write("tmp/lib.a", library)
    with open(sandbox.path("tmp/huge"), "wb") as f:
        f.truncate(4 << 30)
    result = sandbox.run("ar r lib.a huge")
    assert (result.status, result.stderr) == (1, "ar: 'huge' is bigger than ar can handle\n")
    assert sandbox.read("tmp/lib.a") == library
    assert sorted(os.listdir(sandbox.path("tmp"))) == ["huge", "lib.a"]


def test_names_and_types_from_forged_headers(sandbox):
    data = ar_archive(
        long_name_table("a long name with blanks.o"),
        ar_member("/0", b"long"),
        ar_member("my file/", b"blank"),
        ar_member("bsd name", b"no slash"),
        # A device node's or a link's mode still makes a plain file.
        ar_member("dev/", b"dev", mode=b"20644"),
        ar_member("link/", b"target", mode=b"120777"),
        ar_member("plain/", b"x", mode=b"644"))
    sandbox.write("tmp/f.a", data)
    listed = sandbox.run("ar t /tmp/f.a")
    assert listed.stdout.split("\n")[:-1] == ["a long name with blanks.o", "my file", "bsd name",
                                               "dev", "link", "plain"]
    os.makedirs(sandbox.path("tmp/out"))
    result = sandbox.run("ar x /tmp/f.a", cwd="/tmp/out")
    assert result.status == 0, result.stderr
    for name, content in [("dev", b"dev"), ("link", b"target"), ("plain", b"x"),
                          ("my file", b"blank")]:
        path = sandbox.path("tmp/out", name)
        assert stat.S_ISREG(os.lstat(path).st_mode) and sandbox.read(f"tmp/out/{name}") == content


@cases(
    case("a /N without a table", "ar t /tmp/t.a", status=1,
         stderr=contains("can't resolve long filename"),
         files={"tmp/t.a": ar_archive(ar_member("/4", b"x"))}),
    case("a bad terminator", "ar t /tmp/t.a", status=1, stderr=contains("invalid ar header"),
         files={"tmp/t.a": ar_archive(ar_member("a/", b"x", terminator=b"`x"))}),
    case("a size that is not a number", "ar t /tmp/t.a", status=1,
         stderr=contains("invalid ar header"),
         files={"tmp/t.a": ar_archive(ar_member("a/", b"x", size=b"1x"))}),
    case("data shorter than the size", "ar p /tmp/t.a", status=1, stdout="x\n",
         stderr=contains("short read"),
         files={"tmp/t.a": ar_archive(ar_member("a/", b"x", size=b"100"))}),
    case("not an archive", "ar t /tmp/t.a", status=1, stderr=contains("invalid ar magic"),
         files={"tmp/t.a": "hello, world\n"}),
    case("no archive", "ar t", status=1, stderr=contains("Usage")),
    case("two modes", "ar tx /tmp/t.a", status=1, stderr=contains("Usage"),
         files={"tmp/t.a": MAGIC}),
    case("selected members", "ar p /tmp/t.a b", stdout="B",
         files={"tmp/t.a": ar_archive(ar_member("a/", b"A"), ar_member("b/", b"B"))}),
)
def test_errors_and_selection(sandbox, case):
    sandbox.check(case)


def test_hostile_members_stay_inside(sandbox):
    os.makedirs(sandbox.path("tmp/x/out"))
    os.symlink("/etc/passwd", sandbox.path("tmp/x/out/planted"))
    data = ar_archive(long_name_table("../../victim", "/tmp/victim"),
                      ar_member("/0", b"evil"), ar_member("/14", b"evil"),
                      ar_member("../", b"evil"), ar_member("..", b"evil"),
                      ar_member("/etc/passwd", b"evil"),
                      ar_member("planted/", b"evil"))
    sandbox.write("tmp/x/evil.a", data)
    before = snapshot(sandbox.root, "tmp/x/out")
    result = sandbox.run("ar x /tmp/x/evil.a", cwd="/tmp/x/out")
    assert snapshot(sandbox.root, "tmp/x/out") == before
    # The planted link is not followed: the member cannot be created.
    assert result.status == 1 and "can't open 'planted'" in result.stderr
    assert os.listdir(sandbox.path("tmp/x/out")) == ["planted"]


def test_members_with_names_outside_are_reported(sandbox):
    data = ar_archive(long_name_table("../../victim", "/tmp/victim", "a/../../b"),
                      ar_member("/0", b"evil"), ar_member("/14", b"evil"),
                      ar_member("/27", b"evil"), ar_member("../", b"evil"),
                      ar_member("/etc/passwd", b"evil"), ar_member("ok/", b"good"))
    sandbox.write("tmp/x/evil.a", data)
    os.makedirs(sandbox.path("tmp/x/out"))
    refused = "".join(f"ar: refusing member '{name}': not a name below the directory\n"
                      for name in ("../../victim", "/tmp/victim", "a/../../b", "..", "/etc/passwd"))
    result = sandbox.run("ar x /tmp/x/evil.a", cwd="/tmp/x/out")
    assert (result.status, result.stderr) == (1, refused)
    assert os.listdir(sandbox.path("tmp/x/out")) == ["ok"]
    assert not os.path.exists(sandbox.path("tmp/victim"))
    result = sandbox.run("ar t /tmp/x/evil.a")
    assert (result.status, result.stdout, result.stderr) == (1, "ok\n", refused)
    # Members not asked for are not looked at.
    result = sandbox.run("ar p /tmp/x/evil.a ok")
    assert (result.status, result.stdout, result.stderr) == (0, "good", "")


def test_header_read_whole_from_a_pipe(sandbox):
    """A header that comes in two pieces is one header, not the end."""
    os.mkfifo(sandbox.path("tmp/fifo"))
    data = ar_archive(ar_member("first/", b"1"), ar_member("second/", b"2"))
    command = sandbox.command_line("ar t /tmp/fifo")
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=sandbox.environment()) as process:
        with open(sandbox.path("tmp/fifo"), "wb", buffering=0) as fifo:
            fifo.write(data[:8 + 30])
            pending = bytearray(4)
            while True:  # until the reader has taken the first piece
                fcntl.ioctl(fifo, termios.FIONREAD, pending)
                if int.from_bytes(pending, "little") == 0:
                    break
                process.poll()
                assert process.returncode is None
            fifo.write(data[8 + 30:])
        out, err = process.communicate(timeout=30)
    assert (process.returncode, out) == (0, b"first\nsecond\n"), err
