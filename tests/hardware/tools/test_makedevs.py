"""makedevs building a tree under a private root in the sandbox."""

import os
import stat

TABLE = """\
# name type mode uid gid major minor start inc count
/dev d 755 0 0
/dev/pts d 700 nobody nogroup
/dev/tty c 666 0 0 5 0 0 0 0
/dev/ttyS c 620 0 65534 4 64 0 1 4
/dev/hd b 640 0 0 3 0 1 2 3
/dev/initctl p 600 0 0
/etc/config f 640 nobody 0
/etc/missing f 644
/dev/odd x 644
/dev/big c 644 0 0 256 0
/dev/blank c 600 - - 1 3 - - -
"""


def test_makedevs_table(sandbox):
    os.makedirs(sandbox.path("tmp/root/etc"))
    sandbox.write("tmp/root/etc/config", "setting\n")
    # A relative table is read from where the command was given.
    sandbox.write("tmp/table", TABLE)
    result = sandbox.run("makedevs -d table /tmp/root")
    assert result.stdout == "rootdir=/tmp/root\ntable='table'\n"
    assert result.stderr == (
        "makedevs: line 9: regular file 'etc/missing' does not exist\n"
        "makedevs: line 10: unsupported file type x\n"
        "makedevs: invalid line 11: '/dev/big c 644 0 0 256 0'\n")
    assert result.status == 1

    def node(name):
        return os.lstat(sandbox.path("tmp/root", name))

    def shape(name):
        s = node(name)
        kind = stat.S_IFMT(s.st_mode)
        number = (os.major(s.st_rdev), os.minor(s.st_rdev)) if kind in (
            stat.S_IFCHR, stat.S_IFBLK) else None
        return kind, stat.S_IMODE(s.st_mode), s.st_uid, s.st_gid, number

    assert shape("dev") == (stat.S_IFDIR, 0o755, 0, 0, None)
    assert shape("dev/pts") == (stat.S_IFDIR, 0o700, 65534, 65534, None)
    assert shape("dev/tty") == (stat.S_IFCHR, 0o666, 0, 0, (5, 0))
    assert [shape(f"dev/ttyS{i}") for i in range(4)] == [
        (stat.S_IFCHR, 0o620, 0, 65534, (4, 64 + i)) for i in range(4)]
    assert not os.path.lexists(sandbox.path("tmp/root/dev/ttyS4"))
    assert [shape(f"dev/hd{i}") for i in (1, 2, 3)] == [
        (stat.S_IFBLK, 0o640, 0, 0, (3, minor)) for minor in (0, 2, 4)]
    assert shape("dev/initctl") == (stat.S_IFIFO, 0o600, 0, 0, None)
    assert shape("etc/config") == (stat.S_IFREG, 0o640, 65534, 0, None)
    assert not os.path.lexists(sandbox.path("tmp/root/dev/odd"))
    # "-" marks a blank entry: the owner is the caller's.
    assert shape("dev/blank") == (stat.S_IFCHR, 0o600, 0, 0, (1, 3))

    # Run again over what exists: nodes are kept, modes set anew.
    sandbox.write("tmp/again", "/dev/tty c 600 0 0 5 0\n")
    result = sandbox.run("makedevs -d /tmp/again /tmp/root")
    assert (result.status, result.stderr) == (0, "")
    assert shape("dev/tty") == (stat.S_IFCHR, 0o600, 0, 0, (5, 0))


def test_makedevs_standard_input_and_usage(sandbox):
    os.makedirs(sandbox.path("tmp/root"))
    result = sandbox.run("makedevs /tmp/root", stdin="fifo p\n\nbare\n")
    assert result.stdout == "rootdir=/tmp/root\ntable=<stdin>\n"
    assert result.stderr == "makedevs: invalid line 3: 'bare'\n"
    assert result.status == 1
    assert stat.S_ISFIFO(os.lstat(sandbox.path("tmp/root/fifo")).st_mode)
    for command in ("makedevs", "makedevs /tmp/root /tmp"):
        result = sandbox.run(command)
        assert result.status == 1 and "Usage:" in result.stderr
    result = sandbox.run("makedevs -d /tmp/nosuch /tmp/root")
    assert result.status == 1
    assert result.stderr == "makedevs: /tmp/nosuch: No such file or directory\n"
    result = sandbox.run("makedevs /tmp/nosuch", stdin="")
    assert result.stderr == ("makedevs: can't change directory to '/tmp/nosuch': "
                             "No such file or directory\n")
