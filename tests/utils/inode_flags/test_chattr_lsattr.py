import os

import pytest

from cases import case, cases, contains
from mounts import TMPFS, run_with_mounts
from peers import peer

IMMUTABLE, APPEND, NO_DUMP, NO_ATIME = 0x10, 0x20, 0x40, 0x80
SYNC, DIRSYNC, SECURE, UNDELETE, NO_TAIL, TOP = 0x8, 0x10000, 0x1, 0x2, 0x8000, 0x20000
EXTENTS = 0x80000

# Prints each named path under $MNT with its inode flags, read by the
# kernel's own request, and its version with -v.
FLAGS = '''python3 -c '
import fcntl, os, struct, sys
for name in sys.argv[1:]:
    fd = os.open(os.path.join(os.environ["MNT"], name), os.O_RDONLY)
    flags = struct.unpack("i", fcntl.ioctl(fd, 0x80086601, bytes(4)))[0]
    try:
        version = struct.unpack("i", fcntl.ioctl(fd, 0x80087601, bytes(4)))[0]
    except OSError:
        version = -1
    os.close(fd)
    print(name, hex(flags), version)
' '''

TREE = TMPFS + '; cd "$MNT"; echo data >f; mkdir -p d/sub; echo x >d/g; echo y >outside; ' \
    'ln -s ../outside d/link'


def flags_of(listing):
    return {name: int(flags, 16) for name, flags, _ in (line.split() for line in
                                                         listing.splitlines())}


def run(sandbox, command, names, setup=TREE):
    result, listing = run_with_mounts(sandbox, command, setup=setup,
                                      after=FLAGS + " ".join(names))
    return result, flags_of(listing)


def test_chattr_adds_and_removes_on_tmpfs(sandbox):
    result, flags = run(sandbox, ["sh", "-c", "chattr +ia /mnt/f && echo more >>/mnt/f"], ["f"])
    assert result.status != 0 and "Operation not permitted" in result.stderr
    assert flags["f"] == IMMUTABLE | APPEND
    result, flags = run(sandbox, ["sh", "-c", "chattr +adA /mnt/f; chattr -a /mnt/f; "
                                  "echo more >>/mnt/f; lsattr /mnt/f; lsattr -l /mnt/f"], ["f"])
    assert result.status == 0, result.stderr
    assert flags["f"] == NO_DUMP | NO_ATIME
    assert result.stdout == ("-------dA---- /mnt/f\n"
                             "/mnt/f                       No_Dump, No_Atime\n")


def test_chattr_equals_sets_exactly(sandbox):
    result, flags = run(sandbox, "chattr =d /mnt/f", ["f"],
                        setup=TREE + '; chattr +iA "$MNT/f"')
    assert result.status == 0 and flags["f"] == NO_DUMP


def test_chattr_recursion_does_not_follow_links(sandbox):
    result, flags = run(sandbox, "chattr -R +d /mnt/d", ["d", "d/sub", "d/g", "outside"])
    assert result.status == 0, result.stderr
    assert flags == {"d": NO_DUMP, "d/sub": NO_DUMP, "d/g": NO_DUMP, "outside": 0}
    # A link named without -R is followed.
    result, flags = run(sandbox, "chattr +d /mnt/d/link", ["outside"])
    assert flags["outside"] == NO_DUMP


@cases(
    case("+ and - of one flag", "chattr +i -i /mnt/f", status=1,
         stderr="chattr: can't set and unset a flag\n"),
    case("= with +", "chattr =a +d /mnt/f", status=1,
         stderr="chattr: = is incompatible with - and +\n"),
    case("nothing to do", "chattr -R /mnt/f", status=1,
         stderr="chattr: must use '-v', =, - or +\n"),
    case("an unknown flag", "chattr +z /mnt/f", status=1, stderr=contains("Usage: chattr")),
    case("I cannot be set", "chattr +I /mnt/f", status=1, stderr=contains("Usage: chattr")),
    case("no file", "chattr +i", status=1, stderr=contains("Usage: chattr")),
    case("-v without a number", "chattr -v", status=1, stderr=contains("Usage: chattr")),
    case("a bad version", "chattr -v x /mnt/f", status=1, stderr="chattr: invalid number 'x'\n"),
)
def test_chattr_usage_errors(sandbox, case):
    result, flags = run(sandbox, case.command, ["f"])
    assert (result.status, result.stderr) == (case.status, case.stderr) or \
        case.stderr.matches(result.stderr)
    assert flags["f"] == 0


def test_chattr_failures_are_reported_and_the_rest_done(sandbox):
    result, flags = run(sandbox, "chattr +d /mnt/nosuch /mnt/f", ["f"])
    assert result.status == 1
    assert result.stderr == "chattr: stat /mnt/nosuch: No such file or directory\n"
    assert flags["f"] == NO_DUMP
    # tmpfs knows no S.
    result, flags = run(sandbox, "chattr +S /mnt/f /mnt/d", ["f"])
    assert result.status == 1
    assert result.stderr == ("chattr: setting flags on /mnt/f: Operation not supported\n"
                             "chattr: setting flags on /mnt/d: Operation not supported\n")


@cases(
    case("a directory lists its entries", "lsattr /mnt/d",
         stdout=contains("------------- /mnt/d/sub\n", "------------- /mnt/d/g\n")),
    case("-d lists the directory itself", "lsattr -d /mnt/d", stdout="------------- /mnt/d\n"),
    case("a device node is not supported", "lsattr /dev/null /mnt/f", status=1,
         stdout="------------- /mnt/f\n",
         stderr="lsattr: reading /dev/null: Operation not supported\n"),
    case("a missing file", "lsattr /mnt/nosuch", status=1,
         stderr="lsattr: stat /mnt/nosuch: No such file or directory\n"),
    case("-l without flags", "lsattr -l /mnt/f", stdout="/mnt/f                       ---\n"),
)
def test_lsattr(sandbox, case):
    result, _ = run(sandbox, case.command, [])
    assert (result.status, result.stderr) == (case.status, case.stderr)
    assert result.stdout == case.stdout or case.stdout.matches(result.stdout)


def test_lsattr_recursion_and_dot_entries(sandbox):
    result, _ = run(sandbox, "lsattr -R -a /mnt/d", [],
                    setup=TMPFS + '; mkdir -p "$MNT/d/sub"; touch "$MNT/d/sub/x"')
    assert result.status == 0, result.stderr
    out = result.stdout
    for line in ("/mnt/d/.", "/mnt/d/..", "/mnt/d/sub/.", "/mnt/d/sub/..", "/mnt/d/sub/x"):
        assert f"------------- {line}\n" in out
    assert "------------- /mnt/d/sub\n\n/mnt/d/sub:\n" in out and out.endswith("\n\n")
    assert out.count(":\n") == 1
    assert "/mnt/d/.:" not in result.stdout and "/mnt/d/..:" not in result.stdout
    hidden, _ = run(sandbox, "lsattr /mnt/d", [],
                    setup=TMPFS + '; mkdir -p "$MNT/d"; touch "$MNT/d/.hidden" "$MNT/d/shown"')
    assert hidden.stdout == "------------- /mnt/d/shown\n"


EXT4 = 'mount -o loop "$IMAGE" "$MNT"; cd "$MNT"; echo data >f; mkdir d'


@pytest.fixture
def ext4_image(tmp_path):
    image = tmp_path / "ext4.img"
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    # Without metadata checksums the kernel lets the version be set.
    made = os.system(f"{peer('mkfs.ext4')} -q -O ^metadata_csum {image}")
    assert made == 0
    return str(image)


def test_chattr_on_ext4(sandbox, ext4_image):
    result, listing = run_with_mounts(
        sandbox, ["sh", "-c", "chattr +sSuD -v 42 /mnt/f && chattr +DTt /mnt/d && "
                  "lsattr -v /mnt/f && lsattr -d /mnt/d && chattr =t /mnt/f"],
        setup=EXT4, after=FLAGS + "f d", env={"IMAGE": ext4_image})
    assert result.status == 0, result.stderr
    # D is dropped for the file, kept for the directory.
    assert result.stdout == "   42 -suS--------- /mnt/f\n----D------tT /mnt/d\n"
    flags = {name: (int(value, 16), int(version)) for name, value, version in
             (line.split() for line in listing.splitlines())}
    # '=' leaves the file system's own flags alone.
    assert flags["f"] == (NO_TAIL | EXTENTS, 42)
    assert flags["d"][0] == DIRSYNC | NO_TAIL | TOP | EXTENTS
