"""basename, dirname, chroot, mkdir, mkfifo, mknod, pwd, readlink, realpath,
sync, fsync and unlink."""

import os
import stat

import pytest

from cases import case, cases, contains


@cases(
    case("trailing slashes go", "basename /usr/lib/", stdout="lib\n"),
    case("the root stays", "basename /", stdout="/\n"),
    case("a suffix is cut", "basename dir/file.c .c", stdout="file\n"),
    case("a suffix as long as the name stays", "basename .c .c", stdout=".c\n"),
    case("a suffix that does not end the name", "basename file.c .h", stdout="file.c\n"),
    case("a first -- is skipped", "basename -- -x", stdout="-x\n"),
    case("no name", "basename", status=1, stderr=contains("Usage:")),
    case("three operands", "basename a b c", status=1, stderr=contains("Usage:")),
    case("dirname of a path", "dirname /usr/lib/", stdout="/usr\n"),
    case("dirname of a bare name", "dirname file", stdout=".\n"),
    case("dirname after --", "dirname -- /a/b", stdout="/a\n"),
    case("dirname of two", "dirname a b", status=1, stderr=contains("Usage:")),
)
def test_basename_dirname(sandbox, case):
    sandbox.check(case)


def test_basename_and_dirname_report_lost_output(sandbox):
    for command in ("basename /a/b", "dirname /a/b"):
        result = sandbox.run(command, stdout_path="/dev/full")
        assert result.status == 1, command
        assert "No space left on device" in result.stderr, command


def test_chroot_runs_a_program_or_the_shell_in_the_new_root(sandbox):
    if sandbox.dynamic:
        pytest.skip("a dynamically linked build does not run in a root without its libraries")
    os.makedirs(sandbox.path("jail/bin"))
    os.link(sandbox.path("bin/korvane"), sandbox.path("jail/bin/sh"))
    os.link(sandbox.path("bin/korvane"), sandbox.path("jail/bin/pwd"))
    sandbox.write("jail/marker", "inside\n")
    result = sandbox.run("chroot /jail /bin/sh -c 'read x </marker; echo $x; pwd'")
    assert (result.status, result.stdout) == (0, "inside\n/\n")
    # Without a program, the shell ($SHELL) runs interactively on the input.
    result = sandbox.run("chroot /jail", stdin="echo $-\n", env={"SHELL": "/bin/sh"})
    assert result.status == 0 and "i" in result.stdout


def test_chroot_failures(sandbox):
    os.makedirs(sandbox.path("jail"))
    result = sandbox.run("chroot /nosuch /bin/sh")
    assert result.status == 1
    assert result.stderr == ("chroot: can't change root directory to '/nosuch': "
                             "No such file or directory\n")
    result = sandbox.run("chroot /jail /bin/nosuch")
    assert result.status == 127
    assert "can't execute '/bin/nosuch'" in result.stderr
    assert sandbox.run("chroot").status == 1


@cases(
    case("an existing one without -p", "mkdir /tmp", status=1, stderr=contains("/tmp")),
    case("a bad mode", "mkdir -m bogus d", status=1, stderr="mkdir: invalid mode 'bogus'\n"),
    case("verbose", "mkdir -v one", stdout=contains("one")),
    case("no operand", "mkdir", status=1, stderr=contains("Usage:")),
    case("mkfifo with a bad mode", "mkfifo -m bogus f", status=1,
         stderr="mkfifo: invalid mode 'bogus'\n"),
    case("mkfifo goes on after a failure", "mkfifo /nosuch/f g", status=1,
         stderr="mkfifo: /nosuch/f: No such file or directory\n"),
    case("mknod wants both numbers", "mknod n c 1", status=1, stderr=contains("Usage:")),
    case("mknod p takes no numbers", "mknod n p 1 2", status=1, stderr=contains("Usage:")),
    case("mknod of an unknown type", "mknod n x 1 2", status=1, stderr=contains("Usage:")),
    case("mknod with a major out of range", "mknod n b 4096 0", status=1,
         stderr=contains("4096")),
    case("mknod that fails", "mknod /nosuch/n p", status=1,
         stderr="mknod: /nosuch/n: No such file or directory\n"),
)
def test_mkdir_mkfifo_mknod_errors(sandbox, case):
    sandbox.check(case)


def test_mkdir_modes_and_parents(sandbox):
    result = sandbox.run(["sh", "-c", "umask 077; mkdir -p a/b/c && mkdir -m 755 m && "
                          "mkdir --mode=1750 --parents x/y"])
    assert result.status == 0, result.stderr
    assert os.path.isdir(sandbox.path("tmp/a/b/c"))
    assert stat.S_IMODE(os.stat(sandbox.path("tmp/m")).st_mode) == 0o755
    assert stat.S_IMODE(os.stat(sandbox.path("tmp/x/y")).st_mode) == 0o1750
    result = sandbox.run("mkdir -p a/b/c")
    assert result.status == 0


def test_mkfifo_and_mknod_make_their_nodes(sandbox):
    result = sandbox.run(["sh", "-c", "umask 077; mkfifo -m 644 f g; mknod p p; "
                          "mknod -m 620 c c 1 3; mknod u u 1 5; mknod b b 7 0"])
    assert result.status == 0, result.stderr

    def mode(name):
        return os.stat(sandbox.path("tmp", name)).st_mode

    assert stat.S_ISFIFO(mode("f")) and stat.S_IMODE(mode("f")) == 0o644
    assert stat.S_ISFIFO(mode("g")) and stat.S_IMODE(mode("g")) == 0o644
    assert stat.S_ISFIFO(mode("p")) and stat.S_IMODE(mode("p")) == 0o600
    assert stat.S_ISCHR(mode("c")) and stat.S_IMODE(mode("c")) == 0o620
    assert os.stat(sandbox.path("tmp/c")).st_rdev == os.makedev(1, 3)
    assert stat.S_ISCHR(mode("u")) and os.stat(sandbox.path("tmp/u")).st_rdev == os.makedev(1, 5)
    assert stat.S_ISBLK(mode("b")) and os.stat(sandbox.path("tmp/b")).st_rdev == os.makedev(7, 0)


def test_pwd_logical_and_physical(sandbox):
    os.makedirs(sandbox.path("tmp/real/dir"))
    os.symlink("real/dir", sandbox.path("tmp/link"))
    script = ("cd /tmp/link; /bin/pwd -L; /bin/pwd; /bin/pwd -P; PWD=/tmp/./link /bin/pwd -L; "
              "PWD=/etc /bin/pwd -L")
    result = sandbox.run(["sh", "-c", script])
    assert result.status == 0, result.stderr
    assert result.stdout.splitlines() == ["/tmp/link"] + ["/tmp/real/dir"] * 4


def test_pwd_in_a_removed_directory_fails(sandbox):
    result = sandbox.run(["sh", "-c", "mkdir /tmp/gone; cd /tmp/gone; rmdir /tmp/gone; /bin/pwd"])
    assert result.status == 1
    assert "getcwd" in result.stderr


@cases(
    case("a link's target", "readlink /tmp/link", stdout="target\n"),
    case("no newline", "readlink -n /tmp/link", stdout="target"),
    case("canonical", "readlink -f /tmp/link", stdout="/tmp/target\n"),
    case("canonical with a missing last part", "readlink -f /tmp/dir/none",
         stdout="/tmp/dir/none\n"),
    case("a file that is no link, silently", "readlink /tmp/dir", status=1),
    case("-s and -q are accepted", "readlink -s -q /tmp/dir", status=1),
    case("-v gives the reason", "readlink -v /tmp/dir", status=1, stderr=contains("/tmp/dir")),
    case("exactly one operand", "readlink a b", status=1, stderr=contains("Usage:")),
    case("realpath of each", "realpath /tmp/link /tmp/../tmp/dir/none",
         stdout="/tmp/target\n/tmp/dir/none\n"),
    case("realpath of a missing directory", "realpath /nosuch/x /tmp/dir", status=1,
         stdout="/tmp/dir\n", stderr="realpath: /nosuch/x: No such file or directory\n"),
)
def test_readlink_realpath(sandbox, case):
    os.makedirs(sandbox.path("tmp/dir"))
    sandbox.write("tmp/target", "")
    os.symlink("target", sandbox.path("tmp/link"))
    sandbox.check(case)


@cases(
    case("sync ignores operands", "sync a", stderr="sync: ignoring all arguments\n"),
    case("fsync of files", "fsync /etc/passwd /tmp"),
    case("fsync -d", "fsync -d /etc/passwd"),
    case("fsync of a missing file goes on", "fsync /nosuch /etc/passwd", status=1,
         stderr="fsync: can't open '/nosuch': No such file or directory\n"),
    case("fsync needs a file", "fsync", status=1, stderr=contains("Usage:")),
    case("unlink of a missing file", "unlink /tmp/nosuch", status=1,
         stderr="unlink: can't remove file '/tmp/nosuch': No such file or directory\n"),
    case("unlink takes one operand", "unlink a b", status=1, stderr=contains("Usage:")),
)
def test_sync_fsync_unlink(sandbox, case):
    sandbox.check(case)


def test_unlink_removes_the_entry(sandbox):
    sandbox.write("tmp/f", "x")
    assert sandbox.run("unlink /tmp/f").status == 0
    assert not os.path.lexists(sandbox.path("tmp/f"))
