"""mke2fs and mkfs.ext2: every image passes the machine's e2fsck and shows
in its dumpe2fs the layout asked for; a refused run leaves the target byte
for byte as it was; an older signature does not survive the format."""

import os
import re
import struct
import subprocess

import pytest

from cases import case, cases, contains
from peers import peer, run_peer

IMAGE = "tmp/disk.img"
MIB = 1 << 20


def make_sparse(sandbox, size, name=IMAGE):
    with open(sandbox.path(name), "wb") as f:
        f.truncate(size)
    return sandbox.path(name)


def fill_with_pattern(sandbox, size, name=IMAGE):
    data = bytes(range(256)) * (size // 256)
    sandbox.write(name, data)
    return data


def dumpe2fs_fields(path):
    out = run_peer("dumpe2fs", "-h", path, text=True).stdout
    return dict(re.findall(r"^([^:\n]+):\s*(.*)$", out, re.M))


def e2fsck(path):
    checked = run_peer("e2fsck", "-fn", path, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    return checked.stdout


# The summary of an 8 MiB image: 1024-byte blocks, 4096 bytes per inode, one
# group starting at block 1, no backups.
SUMMARY_8M = (
    "Filesystem label=small\nOS type: Linux\nBlock size=1024 (log=0)\n"
    "Fragment size=1024 (log=0)\n2048 inodes, 8192 blocks\n"
    "409 blocks (5%) reserved for the super user\nFirst data block=1\n"
    "Maximum filesystem blocks=262144\n1 block groups\n"
    "8192 blocks per group, 8192 fragments per group\n2048 inodes per group\n"
    "Superblock backups stored on blocks:\n\t\n")


def test_an_8_mib_image_and_its_summary(sandbox):
    path = make_sparse(sandbox, 8 * MIB)
    result = sandbox.run(f"mke2fs -F -L small /{IMAGE}")
    assert (result.status, result.stderr) == (0, ""), result.stderr
    assert result.stdout == SUMMARY_8M
    e2fsck(path)
    fields = dumpe2fs_fields(path)
    assert fields["Filesystem volume name"] == "small"
    assert (fields["Inode count"], fields["Block count"]) == ("2048", "8192")
    assert fields["Inodes per group"] == "2048"
    assert fields["Inode blocks per group"] == "256"
    assert fields["First block"] == "1"
    assert fields["Filesystem features"].split() == ["dir_index", "filetype", "sparse_super"]
    assert fields["Filesystem state"] == "clean"
    # The UUID is a random version-4 one, the same one that blkid shows.
    uuid = fields["Filesystem UUID"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", uuid)
    shown = run_peer("blkid", "-p", "-o", "export", path, text=True).stdout
    assert f"UUID={uuid}\n" in shown and "TYPE=ext2\n" in shown and "LABEL=small\n" in shown
    assert int(fields["Maximum mount count"]) == int(uuid[-2:], 16) % 20 + 20


# (what, image size, options and operands after the image, dumpe2fs fields
# expected)
LAYOUTS = [
    ("1 GiB: 4096-byte blocks and 256-byte inodes", 1 << 30, "",
     {"Block size": "4096", "Inode size": "256", "Block count": "262144", "Inode count": "65536",
      "Reserved block count": "13107"}),
    ("2048-byte blocks, -i, -m and a long label cut at 15", 64 * MIB,
     "-b 2048 -i 8192 -m 1 -L abcdefghijklmnopq",
     {"Block size": "2048", "Block count": "32768", "Inode count": "8192",
      "Reserved block count": "327", "Filesystem volume name": "abcdefghijklmno"}),
    ("-I sets the inode size", 32 * MIB, "-I 512",
     {"Inode size": "512", "Block size": "1024"}),
    ("a size operand in KiB", 0, "-b 4096 -- 20480",
     {"Block count": "5120", "Block size": "4096"}),
    ("one inode for each block", 64 * MIB, "-i 1024",
     {"Inode count": "65536", "Block count": "65536"}),
    # Big blocks: a group still fits the 16-bit counts of its descriptor,
    # and lost+found has a block.
    ("8192-byte blocks, inodes filling the groups", 1 << 30, "-b 8192 -i 8192",
     {"Block size": "8192", "Blocks per group": "65528"}),
    ("16384-byte blocks", 2 << 30, "-b 16384 -i 16384", {"Block size": "16384"}),
    ("32768-byte blocks", 300 * MIB, "-b 32768 -i 32768", {"Block size": "32768"}),
    ("65536-byte blocks over two groups", 5 << 30, "-b 65536 -i 65536",
     {"Block size": "65536", "Block count": "81920"}),
]


@pytest.mark.parametrize("what,size,options,expected", LAYOUTS, ids=[row[0] for row in LAYOUTS])
def test_layouts_pass_the_checker(sandbox, what, size, options, expected):
    path = make_sparse(sandbox, size)
    before, _, after = options.partition("-- ")
    result = sandbox.run(f"mke2fs -F {before} /{IMAGE} {after}")
    assert result.status == 0, result.stderr
    e2fsck(path)
    fields = dumpe2fs_fields(path)
    for name, value in expected.items():
        assert fields[name] == value, (name, fields[name])
    # lost+found is inode 11, a directory below the root.
    shown = run_peer("debugfs", "-R", "stat /lost+found", path, text=True).stdout
    assert "Inode: 11   Type: directory    Mode:  0755" in shown, shown
    assert "Links: 2" in shown, shown


def test_a_tiny_last_group_is_given_up(sandbox):
    # 8200 blocks from block 1: a second group of 7 blocks cannot hold its
    # bitmaps, inode table and 50 blocks more.
    path = make_sparse(sandbox, 8200 * 1024)
    result = sandbox.run(f"mke2fs -F /{IMAGE}")
    assert result.status == 0, result.stderr
    assert result.stdout.startswith("warning: 7 blocks unused\n\nFilesystem label=\n")
    assert "8193 blocks\n" in result.stdout and "1 block groups\n" in result.stdout
    e2fsck(path)
    assert dumpe2fs_fields(path)["Block count"] == "8193"


def test_inode_size_not_a_power_of_two_keeps_the_default(sandbox):
    path = make_sparse(sandbox, 9 * MIB)
    result = sandbox.run(f"mke2fs -F -I 100 /{IMAGE}")
    assert (result.status, result.stderr) == (0, "mke2fs: -I is bad\n")
    e2fsck(path)
    assert dumpe2fs_fields(path)["Inode size"] == "128"


def test_backups_are_listed_and_identical(sandbox):
    path = make_sparse(sandbox, 200 * MIB)
    result = sandbox.run(f"mkfs.ext2 -F -L many /{IMAGE}")
    assert result.status == 0, result.stderr
    # 25 groups of 8192 blocks: copies in groups 1, 3, 5, 7 and 9.
    assert result.stdout.endswith("Superblock backups stored on blocks:\n"
                                  "\t8193, 24577, 40961, 57345, 73729\n")
    e2fsck(path)
    with open(path, "rb") as f:
        f.seek(1024)
        primary = f.read(1024)
        for block in (8193, 24577, 40961, 57345, 73729):
            f.seek(block * 1024)
            assert f.read(1024) == primary
    for block in (8193, 73729):
        run = run_peer("e2fsck", "-fn", "-b", block, "-B", 1024, path, text=True)
        assert run.returncode == 0, run.stdout


def test_dry_run_prints_the_summary_and_leaves_the_target(sandbox):
    data = fill_with_pattern(sandbox, 8 * MIB)
    result = sandbox.run(f"mke2fs -n -F -L small /{IMAGE}")
    assert (result.status, result.stdout) == (0, SUMMARY_8M)
    assert sandbox.read(IMAGE) == data
    # Not extended either.
    result = sandbox.run(f"mke2fs -n -F -L small /{IMAGE} 16384")
    assert result.status == 0 and "16384 blocks" in result.stdout
    assert sandbox.read(IMAGE) == data


@cases(
    case("not a block device without -F", "mke2fs /tmp/disk.img", status=1,
         stderr="mke2fs: /tmp/disk.img: not a block device\n"),
    case("a block size not a power of two", "mke2fs -F -b 3000 /tmp/disk.img", status=1,
         stderr="mke2fs: blocksize 3000 is bad\n"),
    case("a block size below 1024", "mke2fs -F -b 512 /tmp/disk.img", status=1,
         stderr="mke2fs: blocksize 512 is bad\n"),
    case("a block size above 65536", "mke2fs -F -b 131072 /tmp/disk.img", status=1,
         stderr="mke2fs: blocksize 131072 is bad\n"),
    case("blocks larger than the bytes per inode", "mke2fs -F -b 4096 -i 2048 /tmp/disk.img",
         status=1, stderr="mke2fs: -i is bad\n"),
    case("more than half reserved", "mke2fs -F -m 51 /tmp/disk.img", status=1,
         stderr="mke2fs: -m is bad\n"),
    case("fewer than 60 blocks", "mke2fs -F /tmp/disk.img 59", status=1,
         stderr="mke2fs: need >= 60 blocks\n"),
    case("an image below 16 KiB", "mke2fs -F /tmp/disk.img 15", status=1,
         stderr="mke2fs: image is too small\n"),
    # The only group, 59 blocks, cannot hold its 12 blocks of overhead and
    # 50 more; giving it up would leave no group at all.
    case("the only group too small", "mke2fs -F -i 1024 /tmp/disk.img 60", status=1,
         stderr="mke2fs: filesystem too small for a block group\n"),
    case("an inode table larger than its group", "mke2fs -F -I 1024 -i 1024 /tmp/disk.img",
         status=1, stderr="mke2fs: filesystem too small for a block group\n"),
    case("no device", "mke2fs -F", status=1, stderr=contains("Usage: mke2fs")),
    case("a missing device", "mke2fs -F /tmp/nosuch", status=1,
         stderr=contains("mke2fs: can't open '/tmp/nosuch'")),
)
def test_refused_runs_write_nothing(sandbox, case):
    data = fill_with_pattern(sandbox, 8 * MIB)
    sandbox.check(case)
    assert sandbox.read(IMAGE) == data


def test_a_mounted_target_is_refused(sandbox):
    data = fill_with_pattern(sandbox, 8 * MIB)
    sandbox.write("tmp/other.img", b"")
    result = sandbox.run("sh -c 'mount --bind /tmp/other.img /tmp/disk.img && "
                         "mke2fs -F /tmp/disk.img'")
    assert (result.status, result.stderr) == (1, "mke2fs: can't format mounted filesystem\n")
    assert sandbox.read("tmp/other.img") == b""
    assert sandbox.read(IMAGE) == data


# Earlier volumes whose signatures lie before or around the superblock.
EARLIER = [
    ("FAT32", ["mkfs.fat", "-F", "32", "-n", "OLDFAT"]),
    ("swap", ["mkswap", "-L", "oldswap"]),
    ("FAT16", ["mkfs.fat", "-F", "16", "-n", "OLDFAT"]),
]


@pytest.mark.parametrize("block_size", [1024, 4096])
@pytest.mark.parametrize("kind,maker", EARLIER, ids=[row[0] for row in EARLIER])
def test_no_earlier_signature_survives(sandbox, kind, maker, block_size):
    path = make_sparse(sandbox, 40 * MIB)
    subprocess.run([peer(maker[0]), *maker[1:], path], check=True, capture_output=True)
    result = sandbox.run(f"mke2fs -F -b {block_size} -L fresh /{IMAGE}")
    assert result.status == 0, result.stderr
    # The machine's low-level probe finds one file system only.
    probed = run_peer("blkid", "-p", "-o", "export", path, text=True)
    assert probed.returncode == 0, probed.stderr
    assert "TYPE=ext2\n" in probed.stdout and "LABEL=fresh\n" in probed.stdout, probed.stdout
    ours = sandbox.run(f"blkid /{IMAGE}").stdout
    assert 'LABEL="fresh"' in ours and 'TYPE="ext2"' in ours, ours
    with open(path, "rb") as f:
        head = f.read(max(block_size, 2048))
    assert head[:1024] == bytes(1024)
    assert head[2048:] == bytes(len(head) - 2048)
    e2fsck(path)
