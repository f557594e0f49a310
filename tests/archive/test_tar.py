import gzip
import io
import os
import stat
import subprocess
import tarfile

import pytest

from cases import case, cases, contains
from peers import peer, run_peer
from tar_forge import BLOCK, archive, end, header, member, padded


def snapshot(root, skip):
    """Every entry of the sandbox's etc, tmp, root and var except the tree
    skip: its type, mode, owner, size, link count, mtime and link target."""
    seen = {}
    for top in ("etc", "tmp", "root", "var"):
        for directory, dirs, files in os.walk(os.path.join(root, top)):
            relative = os.path.relpath(directory, root)
            for name in [""] + dirs + files:
                path = os.path.normpath(os.path.join(relative, name))
                if path == skip or path.startswith(skip + "/"):
                    continue
                info = os.lstat(os.path.join(root, path))
                target = os.readlink(os.path.join(root, path)) if stat.S_ISLNK(info.st_mode) else None
                seen[path] = (info.st_mode, info.st_uid, info.st_size, info.st_nlink,
                              info.st_mtime_ns, target)
    return seen


def extract_hostile(sandbox, data, options=""):
    """Extracts the archive into /tmp/x and checks that nothing outside it
    was created or changed."""
    os.makedirs(sandbox.path("tmp/x"))
    sandbox.write("tmp/victim-dir/keep", "keep\n")
    sandbox.write("tmp/evil.tar", data)
    before = snapshot(sandbox.root, "tmp/x")
    result = sandbox.run(f"tar -xf /tmp/evil.tar -C /tmp/x {options}")
    assert snapshot(sandbox.root, "tmp/x") == before
    return result


HOSTILE = {
    "absolute name": (archive(member("/tmp/victim", b"x")), 0, ["tmp/victim"]),
    "dot-dot name": (archive(member("../victim", b"x"), member("a/../../victim2", b"y")), 0,
                     ["victim", "victim2"]),
    "directory named ..": (archive(member("..", typeflag=b"5", mode=0o700),
                                   member("./..", typeflag=b"5", mode=0o700),
                                   member("a/..", typeflag=b"5", mode=0o700)), 0, []),
    "pax name of .. hidden behind a NUL": (archive(
        member("././@PaxHeader", b"13 path=..\0x\n", typeflag=b"x"),
        member("d", typeflag=b"5", mode=0o700, mtime=0)), 0, []),
    "stripped name with a run of slashes": (archive(member("top//tmp/victim", b"x")), 0,
                                            ["tmp/victim"], "--strip-components 1"),
    "stripped hard-link target with a run of slashes": (archive(
        member("top/h", typeflag=b"1", linkname="top//tmp/victim-dir/keep")), 1, [],
        "--strip-components 1"),
    "hard link to an absolute file": (archive(member("h", linkname="/etc/passwd",
                                                     typeflag=b"1")), 1, []),
    "hard link to a dot-dot file": (archive(member("h", linkname="../victim-dir/keep",
                                                   typeflag=b"1")), 1, []),
    "hard link hidden in a regular member": (archive(member("h", linkname="/etc/passwd")), 1,
                                             []),
    # a -> d is made at once, d -> /tmp at the end; a/victim would go through both.
    "queued link through a chain of links": (archive(
        member("a", typeflag=b"2", linkname="d"),
        member("d", typeflag=b"2", linkname="/tmp"),
        member("f", b"data"),
        member("a/victim", typeflag=b"1", linkname="f")), 1, ["f", "a", "d"]),
    "hard link whose target passes an outside link": (archive(
        member("d", typeflag=b"2", linkname="/etc"),
        member("h", typeflag=b"1", linkname="d/passwd")), 1, ["d"]),
}


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_archives_stay_inside(sandbox, name):
    data, status, made, *options = HOSTILE[name]
    result = extract_hostile(sandbox, data, *options)
    assert result.status == status, result.stderr
    for path in made:
        assert os.path.lexists(sandbox.path("tmp/x", path)), (path, result.stderr)


def test_refused_links_are_named(sandbox):
    result = extract_hostile(sandbox, HOSTILE["queued link through a chain of links"][0])
    assert "refusing hardlink 'a/victim' to 'f'" in result.stderr
    # The links of the archive that lead out, made on purpose, are still made.
    assert os.readlink(sandbox.path("tmp/x/d")) == "/tmp"


def test_sanitiser_notice_once_and_names_kept(sandbox):
    sandbox.write("tmp/a.tar", archive(member("/etc/one", b"1"), member("/etc/two", b"2")))
    result = sandbox.run("tar -xvf /tmp/a.tar")
    assert result.status == 0
    assert result.stdout == "etc/one\netc/two\n"
    assert result.stderr == "tar: removing leading '/' from member names\n"
    assert sandbox.read("tmp/etc/two") == b"2"


BAD_HEADERS = {
    "negative base-256 size": (header("f", size_field=b"\xff" * 12) + end(),
                               "invalid size in tar header"),
    "huge long name": (header("././@LongLink", typeflag=b"L", size=1 << 30) + end(),
                       "long name in tar header too long"),
    "symbolic link without target": (archive(member("l", typeflag=b"2")),
                                     "symbolic link without target in tar header"),
    "bad checksum": (header("f")[:148] + b"0000000\0" + header("f")[156:] + end(),
                     "invalid tar header checksum"),
    "not a tar file": (b"plain text\n" * 100, "invalid tar magic"),
    "octal digit 9": (header("f", size_field=b"00000000009\0") + end(),
                      "corrupted octal value in tar header"),
    "unknown typeflag": (archive(member("f", typeflag=b"Z")), "unknown typeflag: 0x5a"),
    "data cut short": (header("f", size=5000) + b"x" * 600, "short read"),
}


@pytest.mark.parametrize("name", BAD_HEADERS)
def test_bad_headers_are_fatal(sandbox, name):
    data, message = BAD_HEADERS[name]
    sandbox.write("tmp/bad.tar", data)
    for command in ("tar -xf /tmp/bad.tar -C /tmp", "tar -tf -"):
        result = sandbox.run(command, stdin=data, timeout=20)
        assert (result.status, result.stderr) == (1, f"tar: {message}\n"), command


def test_base256_and_odd_headers(sandbox):
    data = archive(
        header("one", size_field=b"\x80" + b"\0" * 10 + b"\x01") + padded(b"A"),
        # A pax record too long for its header: dropped, the member is read.
        member("././@PaxHeader", b"99 path=ignored\n", typeflag=b"x"),
        member("plain", b"p"),
        member("././@PaxHeader", b"18 path=pax-named\n", typeflag=b"x"),
        member("short", b"q"),
        member("././@LongLink", b"L" * 150 + b"\0", typeflag=b"L"),
        member("cut", b"r"),
        member("dir/", typeflag=b"5"),
        header("signed", size=1, uname=b"\xe9t\xe9") + padded(b"s"),
    )
    sandbox.write("tmp/odd.tar", data)
    result = sandbox.run("tar -tf /tmp/odd.tar")
    assert result.stderr == "tar: malformed extended header, skipped\n"
    assert result.stdout == "one\nplain\npax-named\n" + "L" * 150 + "\ndir/\nsigned\n"
    assert result.status == 0


def test_pax_size_beyond_the_header(sandbox):
    """From 8 GiB on, a pax writer leaves the header's size 0 and gives the
    size in an extended record."""
    data = archive(member("././@PaxHeader", b"10 size=9\n", typeflag=b"x"),
                   header("big", size=0) + padded(b"pax sized"), member("after", b"!"),
                   member("././@PaxHeader", b"11 size=1x\n", typeflag=b"x"), member("bad"))
    sandbox.write("tmp/p.tar", data)
    result = sandbox.run("tar -xOf /tmp/p.tar")
    assert (result.stdout, result.stderr, result.status) == (
        "pax sized!", "tar: invalid size in tar header\n", 1)


@cases(
    case("empty archive file", "tar -tf /tmp/empty.tar", status=1, stderr="tar: short read\n",
         files={"tmp/empty.tar": b""}),
    case("one end block, no second", "tar -tf /tmp/one.tar", stdout="f\n",
         files={"tmp/one.tar": member("f", b"x") + b"\0" * BLOCK}),
    case("no end blocks at all", "tar -tf /tmp/none.tar", stdout="f\n",
         files={"tmp/none.tar": member("f", b"x")}),
    case("missing archive", "tar -tf /tmp/nosuch", status=1,
         stderr="tar: can't open '/tmp/nosuch': No such file or directory\n"),
    case("two modes", "tar -tx", status=1, stderr=contains("Usage: tar")),
    case("no mode", "tar -f x", status=1, stderr=contains("Usage: tar")),
    case("create nothing", "tar -cf /tmp/o.tar", status=1, stderr="tar: empty archive\n"),
    case("version", "tar --version", stdout="tar (korvane) 1.32.0\n"),
)
def test_tar_cases(sandbox, case):
    sandbox.check(case)


SELECTED = archive(member("dir/", typeflag=b"5"), member("dir/a.txt", b"a"),
                   member("dir/b.log", b"b"), member("top.txt", b"t"), member("dirx", b"x"),
                   member("sub/x", b"x"))


@pytest.mark.parametrize("operands, listed, status, message", [
    ("dir", "dir/\ndir/a.txt\ndir/b.log\n", 0, ""),
    ("dir/", "dir/\ndir/a.txt\ndir/b.log\n", 0, ""),
    # A pattern covers as many components as it has.
    ("'*.txt'", "top.txt\n", 0, ""),
    ("'dir/*.txt'", "dir/a.txt\n", 0, ""),
    ("dir/a.txt nosuch", "dir/a.txt\n", 1, "tar: nosuch: not found in archive\n"),
    ("--exclude 'dir/*.log' dir", "dir/\ndir/a.txt\n", 0, ""),
    ("--exclude dir", "top.txt\ndirx\nsub/x\n", 0, ""),
    ("--exclude 'dir*' dir/a.txt", "", 0, ""),
    # Found through a member below it, without a member of its own.
    ("sub", "sub/x\n", 0, ""),
])
def test_operands_and_exclusions(sandbox, operands, listed, status, message):
    sandbox.write("tmp/s.tar", SELECTED)
    result = sandbox.run(f"sh -c \"tar -tf /tmp/s.tar {operands}\"")
    assert (result.stdout, result.stderr, result.status) == (listed, message, status)


def test_operands_from_files(sandbox):
    sandbox.write("tmp/s.tar", SELECTED)
    sandbox.write("tmp/names", "dir/\ntop.txt\n")
    sandbox.write("tmp/excluded", "*/*.log\n")
    result = sandbox.run("tar -tf /tmp/s.tar -T /tmp/names -X /tmp/excluded")
    assert (result.stdout, result.status) == ("dir/\ndir/a.txt\ntop.txt\n", 0)


def test_verbose_listing(sandbox):
    data = archive(header("f", size=3, uname=b"", gname=b"", mtime=0) + padded(b"abc"),
                   member("l", typeflag=b"2", linkname="f", mode=0o777, mtime=0))
    sandbox.write("tmp/v.tar", data)
    result = sandbox.run("tar -tvvf /tmp/v.tar", env={"TZ": "UTC"})
    assert result.stdout == (
        "-rw-r--r-- 0/0         3 1970-01-01 00:00:00 f\n"
        "lrwxrwxrwx root/root         0 1970-01-01 00:00:00 l -> f\n")


def test_extraction_details(sandbox):
    data = archive(
        member("a/b/file", b"content", mode=0o4755, mtime=1_000_000_000),
        member("a/link", typeflag=b"2", linkname="b/file"),
        member("a/up", typeflag=b"2", linkname="../a/b/file"),
        member("a/hard", typeflag=b"1", linkname="a/b/file"),
        member("fifo", typeflag=b"6", mode=0o600),
        member("a/dir/", typeflag=b"5", mode=0o750, mtime=1_000_000_000),
    )
    sandbox.write("tmp/d.tar", data)
    os.makedirs(sandbox.path("tmp/o"))
    result = sandbox.run("tar -xf /tmp/d.tar -C /tmp/o")
    assert (result.status, result.stderr) == (0, "")
    info = os.stat(sandbox.path("tmp/o/a/b/file"))
    assert (stat.S_IMODE(info.st_mode), info.st_mtime, info.st_nlink) == (0o4755, 1e9, 2)
    assert os.readlink(sandbox.path("tmp/o/a/link")) == "b/file"
    assert os.readlink(sandbox.path("tmp/o/a/up")) == "../a/b/file"
    assert stat.S_ISFIFO(os.lstat(sandbox.path("tmp/o/fifo")).st_mode)
    info = os.stat(sandbox.path("tmp/o/a/dir"))
    assert (stat.S_IMODE(info.st_mode), info.st_mtime) == (0o750, 1e9)
    # Extracting again replaces the files; -k keeps them and fails.
    assert sandbox.run("tar -xf /tmp/d.tar -C /tmp/o").status == 0
    result = sandbox.run("tar -xkf /tmp/d.tar -C /tmp/o")
    assert result.status == 1 and "can't open 'a/b/file': File exists" in result.stderr


def test_strip_components(sandbox):
    data = archive(member("top", typeflag=b"5"), member("top/", typeflag=b"5"),
                   member("top/a/b", b"b"), member("top/h", typeflag=b"1", linkname="top/a/b"),
                   member("top/gone", typeflag=b"1", linkname="top"))
    sandbox.write("tmp/s.tar", data)
    os.makedirs(sandbox.path("tmp/o"))
    result = sandbox.run("tar -xf /tmp/s.tar -C /tmp/o --strip-components=1")
    assert (result.status, result.stderr) == (0, "")
    assert sorted(os.listdir(sandbox.path("tmp/o"))) == ["a", "h"]
    assert os.stat(sandbox.path("tmp/o/h")).st_ino == os.stat(sandbox.path("tmp/o/a/b")).st_ino


def test_to_stdout_and_to_command(sandbox):
    data = archive(member("d/", typeflag=b"5"), member("d/one", b"first\n"),
                   member("d/l", typeflag=b"2", linkname="one"), member("two", b"second\n"))
    sandbox.write("tmp/c.tar", data)
    assert sandbox.run("tar -xOf /tmp/c.tar").stdout == "first\nsecond\n"
    result = sandbox.run(["tar", "-xf", "/tmp/c.tar", "--to-command",
                          "echo $TAR_FILENAME $TAR_SIZE $TAR_MODE $TAR_FILETYPE; head -c 2"],
                         env={"SHELL": "/bin/sh"})
    assert (result.status, result.stdout) == (0, "d/one 6 100644 f\nfitwo 7 100644 f\nse")
    result = sandbox.run(["tar", "-xf", "/tmp/c.tar", "--to-command", "exit 3"],
                         env={"SHELL": "/bin/sh"})
    assert (result.status, result.stderr) == (1, "tar: 'exit 3' returned status 3\n")
    result = sandbox.run(["tar", "-xf", "/tmp/c.tar", "--to-command", "kill -9 $$"],
                         env={"SHELL": "/bin/sh"})
    assert (result.status, result.stderr) == (1, "tar: 'kill -9 $$' terminated by signal 9\n")


def make_tree(sandbox):
    sandbox.write("tmp/t/src/file", "hello\n")
    sandbox.write("tmp/t/src/empty", "")
    sandbox.write("tmp/t/src/sub/deep", "deep\n")
    long_dir = "d" * 120
    sandbox.write(f"tmp/t/src/{long_dir}/{'n' * 150}", "long\n")
    os.link(sandbox.path("tmp/t/src/file"), sandbox.path("tmp/t/src/sub/hard"))
    os.symlink("file", sandbox.path("tmp/t/src/sym"))
    os.symlink("../" + "x" * 130, sandbox.path("tmp/t/src/longsym"))
    os.utime(sandbox.path("tmp/t/src/file"), (1_500_000_000, 1_500_000_000))


def test_our_archive_is_read_by_the_peer(sandbox, tmp_path):
    make_tree(sandbox)
    result = sandbox.run("tar -czf /tmp/ours.tgz -C /tmp/t src")
    assert (result.status, result.stderr) == (0, "")
    out = tmp_path / "peer-out"
    out.mkdir()
    run_peer("tar", "-xzf", sandbox.path("tmp/ours.tgz"), "-C", out, check=True)
    listing = run_peer("tar", "-tvzf", sandbox.path("tmp/ours.tgz"), check=True).stdout.decode()
    assert "src/sub/hard link to src/file" in listing or "src/file link to src/sub/hard" in listing
    src = sandbox.path("tmp/t/src")
    for directory, dirs, files in os.walk(src):
        for name in dirs + files:
            path = os.path.join(directory, name)
            copy = os.path.join(out, "src", os.path.relpath(path, src))
            if os.path.islink(path):
                assert os.readlink(copy) == os.readlink(path)
            elif os.path.isfile(path):
                assert open(copy, "rb").read() == open(path, "rb").read()
                assert os.stat(copy).st_mtime == int(os.stat(path).st_mtime)
    assert os.stat(out / "src/file").st_ino == os.stat(out / "src/sub/hard").st_ino


@pytest.mark.parametrize("options", ["-cf", "-czf", "-cjf", "--format=posix -cf",
                                     "--format=ustar -cf"])
def test_peer_archive_is_read_by_us(sandbox, options):
    make_tree(sandbox)
    if "ustar" in options:
        for name in ("d" * 120, "longsym"):
            subprocess.run(["rm", "-rf", sandbox.path("tmp/t/src", name)], check=True)
    run_peer("tar", *options.split(), sandbox.path("tmp/peer.tar"), "-C", sandbox.path("tmp/t"),
             "src", check=True)
    os.makedirs(sandbox.path("tmp/o"))
    result = sandbox.run("tar -xf /tmp/peer.tar -C /tmp/o")
    assert (result.status, result.stderr) == (0, "")
    diff = subprocess.run(["diff", "-r", "--no-dereference", sandbox.path("tmp/t/src"),
                           sandbox.path("tmp/o/src")], capture_output=True, text=True)
    assert diff.returncode == 0, diff.stdout
    assert (os.stat(sandbox.path("tmp/o/src/file")).st_ino ==
            os.stat(sandbox.path("tmp/o/src/sub/hard")).st_ino)


def test_device_nodes_both_ways(sandbox):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as out:
        for name, kind, numbers in (("null", tarfile.CHRTYPE, (1, 3)),
                                    ("blk", tarfile.BLKTYPE, (7, 200))):
            info = tarfile.TarInfo(name)
            info.type, (info.devmajor, info.devminor), info.mode = kind, numbers, 0o640
            out.addfile(info)
    sandbox.write("tmp/nodes.tar", buffer.getvalue())
    os.makedirs(sandbox.path("tmp/o"))
    result = sandbox.run("tar -xf /tmp/nodes.tar -C /tmp/o")
    assert (result.status, result.stderr) == (0, "")
    info = os.lstat(sandbox.path("tmp/o/blk"))
    assert stat.S_ISBLK(info.st_mode) and (os.major(info.st_rdev), os.minor(info.st_rdev)) == (7, 200)
    result = sandbox.run("tar -cf /tmp/again.tar -C /tmp/o null blk")
    assert result.status == 0
    with tarfile.open(sandbox.path("tmp/again.tar")) as back:
        members = {m.name: (m.type, m.devmajor, m.devminor, m.mode) for m in back}
    assert members == {"null": (tarfile.CHRTYPE, 1, 3, 0o640),
                       "blk": (tarfile.BLKTYPE, 7, 200, 0o640)}


def test_a_node_that_may_not_be_made_fails_the_extraction(sandbox):
    """An ordinary user may not make a device node: the rest is still
    extracted, and the status says that something was not."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as out:
        info = tarfile.TarInfo("null")
        info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
        out.addfile(info)
        info = tarfile.TarInfo("after")
        info.size = 2
        out.addfile(info, io.BytesIO(b"x\n"))
    sandbox.write("tmp/nodes.tar", buffer.getvalue())
    os.makedirs(sandbox.path("tmp/o"))
    os.chown(sandbox.path("tmp/o"), 65534, 65534)
    result = sandbox.run("tar -xf /tmp/nodes.tar -C /tmp/o", user=(65534, 65534))
    assert result.status == 1
    assert "tar: can't create node null: Operation not permitted" in result.stderr
    assert sorted(os.listdir(sandbox.path("tmp/o"))) == ["after"]


def test_creation_hard_links_and_exclusions(sandbox):
    sandbox.write("tmp/t/a", "shared\n")
    os.link(sandbox.path("tmp/t/a"), sandbox.path("tmp/t/b"))
    os.link(sandbox.path("tmp/t/a"), sandbox.path("tmp/t/c"))
    sandbox.write("tmp/t/skip/inner", "x")
    # The first name of the file is excluded: the others carry its data.
    result = sandbox.run("tar -cf /tmp/o.tar --exclude a --exclude /tmp/t/skip /tmp/t")
    assert (result.status, result.stderr) == (0, "tar: removing leading '/' from member names\n")
    with tarfile.open(sandbox.path("tmp/o.tar")) as back:
        members = {m.name: (m.type, m.linkname, m.size) for m in back}
    assert members == {"tmp/t": (tarfile.DIRTYPE, "", 0), "tmp/t/b": (tarfile.REGTYPE, "", 7),
                       "tmp/t/c": (tarfile.LNKTYPE, "tmp/t/b", 0)}


def test_creation_skips_the_archive_and_reports(sandbox):
    sandbox.write("tmp/t/f", "x")
    result = sandbox.run("tar -czvf /tmp/t/self.tgz -C /tmp t")
    assert result.stderr == "tar: t/self.tgz: file is the archive; skipping\n"
    assert sorted(result.stdout.split()) == ["t/", "t/f"]
    result = sandbox.run("tar -cvf - -C /tmp t/f nosuch")
    assert result.status == 1
    assert result.stderr == ("t/f\ntar: nosuch: No such file or directory\n"
                             "tar: error exit delayed from previous errors\n")
    assert result.stdout_bytes[:3] == b"t/f"


def test_name_and_size_fields(sandbox):
    sandbox.write("tmp/t/" + "a" * 99, "")
    sandbox.write("tmp/t/" + "b" * 100, "")
    os.makedirs(sandbox.path("tmp/t/" + "c" * 99))
    result = sandbox.run(["tar", "-cf", "-", "--no-recursion", "-C", "/tmp/t", "a" * 99, "b" * 100,
                          "c" * 99])
    blocks = [result.stdout_bytes[i:i + BLOCK] for i in range(0, len(result.stdout_bytes), BLOCK)]
    names = [b[:100].rstrip(b"\0") for b in blocks if b[257:262] == b"ustar"]
    assert names == [b"a" * 99, b"././@LongLink", b"b" * 100, b"././@LongLink", b"c" * 99 + b"/"]
    assert blocks[2][:101] == b"b" * 100 + b"\0"
    # Six checksum digits, a NUL and a blank, as the format has them.
    for block in (b for b in blocks if b[257:262] == b"ustar"):
        blank_sum = sum(block[:148]) + 8 * ord(" ") + sum(block[156:])
        assert block[148:156] == b"%06o\0 " % blank_sum


@pytest.mark.parametrize("size, field", [
    (8 << 30, b"100000000000"),
    (64 << 30, b"\x80" + b"\0" * 6 + b"\x10" + b"\0" * 4),
])
def test_large_sizes_in_the_header(sandbox, size, field):
    with open(sandbox.path("tmp/big"), "wb") as f:
        f.truncate(size)
    command = sandbox.command_line("tar -cf - big")
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          env=sandbox.environment()) as process:
        first = process.stdout.read(BLOCK)
        process.kill()
    assert first[124:136] == field


def pipe_through(first, second, env):
    producer = subprocess.Popen(first, stdout=subprocess.PIPE, env=env)
    consumer = subprocess.run(second, stdin=producer.stdout, capture_output=True, env=env,
                              timeout=300)
    producer.stdout.close()
    assert producer.wait() == 0
    return consumer


def test_member_beyond_4_gib_both_ways(sandbox):
    size = (4 << 30) + 3
    with open(sandbox.path("tmp/big"), "wb") as f:
        f.seek(size - 3)
        f.write(b"end")
    ours = sandbox.command_line("tar -cf - -C /tmp big")
    listed = pipe_through(ours, [peer("tar"), "-tvf", "-"], sandbox.environment())
    assert listed.returncode == 0 and b" %d " % size in listed.stdout
    theirs = [peer("tar"), "-cf", "-", "-C", sandbox.path("tmp"), "big"]
    listed = pipe_through(theirs, sandbox.command_line("tar -tvf -"), sandbox.environment())
    assert (listed.returncode, listed.stderr) == (0, b"")
    assert b" %d " % size in listed.stdout


def test_compressed_archives(sandbox):
    data = archive(member("f", b"hello\n"))
    sandbox.write("tmp/a.tgz", gzip.compress(data))
    sandbox.write("tmp/a.tbz", run_peer("bzip2", "-c", input=data, check=True).stdout)
    sandbox.write("tmp/a.txz", run_peer("xz", "-c", input=data, check=True).stdout)
    sandbox.write("tmp/a.tlz", run_peer("xz", "--format=lzma", "-c", input=data,
                                        check=True).stdout)
    for command in ("tar -tf /tmp/a.tgz", "tar -tzf /tmp/a.tgz", "tar -tjf /tmp/a.tbz",
                    "tar -tf /tmp/a.tbz", "tar -tJf /tmp/a.txz", "tar -tf /tmp/a.txz",
                    "tar -t --lzma -f /tmp/a.tlz"):
        result = sandbox.run(command)
        assert (result.status, result.stdout) == (0, "f\n"), command
    # On a pipe the compression is not recognised.
    result = sandbox.run("tar -tf -", stdin=gzip.compress(data))
    assert (result.status, result.stderr) == (1, "tar: invalid tar magic\n")
    assert sandbox.run("tar -tzf -", stdin=gzip.compress(data)).stdout == "f\n"
    assert sandbox.run("tar -t --xz -f -", stdin=sandbox.read("tmp/a.txz")).stdout == "f\n"
    # A damaged xz or LZMA stream ends with 1 even when its members were read.
    for option, name in (("-J", "a.txz"), ("--lzma", "a.tlz")):
        packed = bytearray(sandbox.read(f"tmp/{name}"))
        packed[len(packed) // 2] ^= 0x55
        sandbox.write("tmp/bad", bytes(packed))
        result = sandbox.run(f"tar -t {option} -f /tmp/bad")
        assert result.status == 1 and result.stderr != "", option


def test_an_lzma_archive_is_read_by_its_name(sandbox):
    data = archive(member("f", b"hello\n"))
    packed = run_peer("xz", "--format=lzma", "-c", input=data, check=True).stdout
    sandbox.write("tmp/a.tar.lzma", packed)
    assert sandbox.run("tar tf /tmp/a.tar.lzma").stdout == "f\n"
    os.makedirs(sandbox.path("tmp/o"))
    result = sandbox.run("tar xf /tmp/a.tar.lzma -C /tmp/o")
    assert (result.status, result.stderr) == (0, "")
    assert sandbox.read("tmp/o/f") == b"hello\n"
    # Another ending needs the option; a missing file is reported.
    sandbox.write("tmp/a.tlz", packed)
    assert sandbox.run("tar tf /tmp/a.tlz").status == 1
    assert sandbox.run("tar tf /tmp/none.lzma").stderr == (
        "tar: can't open '/tmp/none.lzma': No such file or directory\n")


def test_damaged_compressed_archive_fails_after_reading(sandbox):
    data = archive(member("f", b"hello\n"))
    packed = bytearray(gzip.compress(data))
    packed[-8] ^= 1  # the CRC
    sandbox.write("tmp/bad.tgz", bytes(packed))
    os.makedirs(sandbox.path("tmp/o"))
    result = sandbox.run("tar -xzf /tmp/bad.tgz -C /tmp/o")
    assert (result.status, result.stderr) == (1, "tar: crc error\n")
    assert sandbox.read("tmp/o/f") == b"hello\n"


@pytest.mark.parametrize("option, program", [("-z", None), ("-j", "bzip2"), ("-J", "xz"),
                                             ("-a", "xz")])
def test_compressed_creation_is_read_by_the_peer(sandbox, option, program):
    """-j and -J run the compressor program found on PATH: the machine's own
    is put into the sandbox for them."""
    env = {}
    if program:
        sandbox.install(peer(program))
        env["KORVANE_SANDBOX_LIBRARIES"] = "1"
    sandbox.write("tmp/t/f", "hello\n" * 1000)
    result = sandbox.run(f"tar -c {option} -f /tmp/o.tar.xz -C /tmp t", env=env)
    assert (result.status, result.stderr) == (0, "")
    listing = run_peer("tar", "-tvaf", sandbox.path("tmp/o.tar.xz"), check=True).stdout.decode()
    assert " 6000 " in listing and listing.endswith("t/f\n")


def test_missing_compressor_fails(sandbox):
    sandbox.write("tmp/t/f", "x")
    # Our own xz only decompresses: it refuses "-f" alone with its usage text.
    result = sandbox.run("tar -cJf /tmp/o.txz -C /tmp t")
    assert result.status == 1
    assert "Usage: xz -d" in result.stderr
    sandbox.run("rm /bin/xz /usr/bin/xz")
    result = sandbox.run("tar -cJf /tmp/o.txz -C /tmp t")
    assert result.status == 1
    assert result.stderr == "tar: can't execute 'xz': No such file or directory\n"


def test_ids_beyond_eight_octal_digits(sandbox):
    sandbox.write("tmp/t/f", "x")
    os.chown(sandbox.path("tmp/t/f"), 3_000_000, 70_000_000)
    result = sandbox.run("tar -cf /tmp/o.tar -C /tmp/t f")
    assert result.status == 0
    listing = run_peer("tar", "-tvf", sandbox.path("tmp/o.tar"), "--numeric-owner",
                       check=True).stdout.decode()
    assert listing.startswith("-rw-r--r-- 3000000/70000000 ")
    os.makedirs(sandbox.path("tmp/o"))
    assert sandbox.run("tar -xf /tmp/o.tar -C /tmp/o --numeric-owner").status == 0
    info = os.stat(sandbox.path("tmp/o/f"))
    assert (info.st_uid, info.st_gid) == (3_000_000, 70_000_000)


def test_modes_restored_past_the_umask(sandbox):
    sandbox.write("tmp/m.tar", archive(member("open", b"x", mode=0o644),
                                       member("setid", b"y", mode=0o2711)))
    os.makedirs(sandbox.path("tmp/o"))
    result = sandbox.run("sh -c 'umask 077; tar -xf /tmp/m.tar -C /tmp/o'")
    assert result.status == 0
    modes = [stat.S_IMODE(os.stat(sandbox.path("tmp/o", n)).st_mode) for n in ("open", "setid")]
    assert modes == [0o644, 0o2711]
