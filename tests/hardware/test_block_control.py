"""blockdev, fstrim, fsfreeze, fallocate and the other block control commands
on the test's own loop devices and files, in the sandbox. What needs the
kernel's own disks, RAM disks, floppies, CD drives and FAT is in
test_block_guest.py."""

import os
import re
import subprocess

import pytest

from cases import case, cases, contains, matches
from loop_devices import device_node, loop_device
from peers import peer

IMAGE_BYTES = (8 << 20) + 1536  # not a whole number of 4 KiB blocks


@pytest.fixture
def disk(sandbox, tmp_path):
    image = tmp_path / "disk.img"
    image.write_bytes(bytes(IMAGE_BYTES))
    with loop_device(str(image)) as number:
        device_node(sandbox.path("tmp/disk"), number)
        yield "/tmp/disk"


def script(sandbox, text, **settings):
    sandbox.write("tmp/script", text)
    return sandbox.run(["sh", "/tmp/script"], **settings)


def test_blockdev_queries_and_settings(sandbox, disk):
    result = script(sandbox, f"""
for command in getsz getsize getsize64 getss getro; do blockdev --$command {disk}; done
blockdev --setro {disk} && blockdev --getro {disk}
blockdev --setrw {disk} && blockdev --getro {disk}
blockdev --setbsz 1024 {disk} && blockdev --getbsz {disk}
blockdev --flushbufs {disk}; echo "flushed $?"
""")
    sectors = IMAGE_BYTES // 512
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout == f"{sectors}\n{sectors}\n{IMAGE_BYTES}\n512\n0\n1\n0\n1024\nflushed 0\n"


@cases(
    case("setbsz without a device", "blockdev --setbsz 4096", status=1, stderr=contains("Usage:")),
    case("one operand too many", "blockdev --getss /tmp/disk /tmp/disk", status=1,
         stderr=contains("Usage:")),
    case("no leading dashes", "blockdev getss /tmp/disk", status=1, stderr=contains("Usage:")),
    case("unknown command", "blockdev --getsize32 /tmp/disk", status=1,
         stderr=contains("Usage:")),
    # The value is read before the device is opened.
    case("negative block size", "blockdev --setbsz -1 /nosuch", status=1,
         stderr="blockdev: invalid number '-1'\n"),
    case("missing device", "blockdev --getsz /nosuch", status=1,
         stderr="blockdev: can't open '/nosuch': No such file or directory\n"),
)
def test_blockdev_usage(sandbox, disk, case):
    sandbox.check(case)


def test_blockdev_refused_request(sandbox, disk):
    # A loop device bound without a partition scan has no table to read.
    result = sandbox.run(f"blockdev --rereadpt {disk}")
    assert (result.status, result.stdout) == (1, "")
    assert result.stderr == f"blockdev: {disk}: Invalid argument\n"


@pytest.fixture
def mounted(sandbox, tmp_path):
    """An ext4 filesystem of the machine's mke2fs on a loop device; the
    script given to run() finds it mounted on /mnt."""
    image = tmp_path / "fs.img"
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    subprocess.run([peer("mke2fs"), "-q", "-F", "-t", "ext4", "-E", "nodiscard", str(image)],
                   check=True)
    with loop_device(str(image)) as number:
        device_node(sandbox.path("tmp/fs"), number)
        os.makedirs(sandbox.path("mnt"), exist_ok=True)

        def run(text):
            # The filesystem is thawed whatever the script did, or it would
            # outlive the sandbox frozen.
            return script(sandbox, "mount -t ext4 /tmp/fs /mnt || exit 9\n"
                                   f"(\n{text}\n)\nstatus=$?\n"
                                   "fsfreeze --unfreeze /mnt 2>/dev/null\n"
                                   "umount /mnt\nexit $status\n")
        yield run, image


def allocated(path):
    return os.stat(path).st_blocks * 512


def test_fstrim_gives_freed_blocks_back(mounted):
    run, image = mounted
    result = run("dd if=/dev/zero of=/mnt/big bs=1M count=24 2>/dev/null && sync\n"
                 "rm /mnt/big && sync && fstrim -v /mnt && fstrim --offset=2G /mnt")
    assert result.status == 1
    trimmed = re.fullmatch(r"/mnt: (\d+) bytes trimmed\n", result.stdout)
    assert trimmed and int(trimmed.group(1)) >= 24 << 20, result.stdout
    # The loop device punches the discarded ranges out of its image.
    assert allocated(image) < 24 << 20
    # An offset past the end of the filesystem: 2G is 2^31 bytes.
    assert result.stderr == "fstrim: FITRIM: Invalid argument\n"


@pytest.mark.parametrize("length,most", [("1M", 1 << 20), ("1MB", 1000000), ("8k", 8192)])
def test_fstrim_length_suffixes(mounted, length, most):
    run, _ = mounted
    result = run(f"fstrim -v -l {length} /mnt")
    assert result.status == 0, result.stderr
    trimmed = int(re.fullmatch(r"/mnt: (\d+) bytes trimmed\n", result.stdout).group(1))
    assert 0 <= trimmed <= most


def test_fsfreeze_freezes_and_thaws(mounted):
    run, _ = mounted
    result = run("fsfreeze --freeze /mnt && echo frozen\n"
                 "fsfreeze --freeze /mnt; echo \"again $?\"\n"
                 "fsfreeze --unfreeze /mnt && echo thawed\n"
                 "fsfreeze --unfreeze /mnt; echo \"again $?\"\n"
                 "echo written >/mnt/file && cat /mnt/file")
    assert result.status == 0, result.stderr
    assert result.stdout == "frozen\nagain 1\nthawed\nagain 1\nwritten\n"
    assert result.stderr == ("fsfreeze: FIFREEZE: Device or resource busy\n"
                             "fsfreeze: FITHAW: Invalid argument\n")


@cases(
    case("both requests", "fsfreeze --freeze --unfreeze /mnt", status=1, stderr=contains("Usage:")),
    case("no request", "fsfreeze /mnt", status=1, stderr=contains("Usage:")),
    case("no mount point", "fsfreeze --freeze", status=1, stderr=contains("Usage:")),
    case("fstrim without a mount point", "fstrim -v", status=1, stderr=contains("Usage:")),
    case("fstrim of a bad size", "fstrim -l 1T /", status=1,
         stderr="fstrim: invalid number '1T'\n"),
    case("fstrim of a missing directory", "fstrim /nosuch", status=1,
         stderr="fstrim: can't open '/nosuch': No such file or directory\n"),
)
def test_freeze_and_trim_usage(sandbox, case):
    sandbox.check(case)


@cases(
    case("whole range", "sh -c 'fallocate -l 1M f && stat -c %s f'", stdout="1048576\n"),
    case("offset and decimal suffix", "sh -c 'fallocate -o 1KiB -l 1KB f && stat -c %s f'",
         stdout="2024\n"),
    case("an existing file only grows", "sh -c 'echo 0123456789 >f && fallocate -l 4 f && cat f'",
         stdout="0123456789\n"),
    case("zero length", "fallocate -l 0 f", status=1,
         stderr="fallocate: fallocate 'f': Invalid argument\n"),
    case("a range beyond any file", "fallocate -o 8E -l 8E f", status=1,
         stderr="fallocate: invalid number '8E'\n"),
    case("an end beyond any file", "fallocate -o 4611686018427387904 -l 4611686018427387904 f",
         status=1, stderr="fallocate: fallocate 'f': File too large\n"),
    case("without a length", "fallocate f", status=1, stderr=contains("Usage:")),
    case("two files", "fallocate -l 1 f g", status=1, stderr=contains("Usage:")),
    case("directory missing", "fallocate -l 1 /nosuch/f", status=1,
         stderr="fallocate: can't open '/nosuch/f': No such file or directory\n"),
)
def test_fallocate(sandbox, case):
    sandbox.check(case)


def test_fallocate_reserves_blocks(sandbox):
    result = sandbox.run(["sh", "-c", "fallocate -l 256K /tmp/f && stat -c '%s %b %B' /tmp/f"])
    size, blocks, unit = map(int, result.stdout.split())
    assert size == 256 << 10 and blocks * unit >= 256 << 10


def test_flushing_and_other_requests_of_a_loop_device(sandbox, disk):
    result = script(sandbox, f"""
freeramdisk {disk}; echo "freeramdisk $?"
fdflush {disk}; echo "fdflush $?"
raidautorun {disk}; echo "raidautorun $?"
eject {disk}; echo "eject $?"
eject -s {disk}; echo "eject -s $?"
partprobe; echo "partprobe $?"
partprobe {disk}; echo "partprobe disk $?"
""")
    assert result.stdout == ("freeramdisk 0\nfdflush 1\nraidautorun 1\neject 1\neject -s 1\n"
                             "partprobe 0\npartprobe disk 1\n")
    # A loop device answers requests it does not know as invalid.
    assert result.stderr == (f"fdflush: {disk}: Invalid argument\n"
                             "raidautorun: RAID_AUTORUN: Invalid argument\n"
                             f"eject: {disk}: Invalid argument\n"
                             "eject: not a sg device or old sg driver\n"
                             f"partprobe: {disk}: Invalid argument\n")


@cases(
    case("eject: close and toggle exclude each other", "eject -t -T /tmp/x", status=1,
         stderr=contains("Usage:")),
    case("eject: one device", "eject /tmp/x /tmp/y", status=1, stderr=contains("Usage:")),
    case("eject: default device", "eject", status=1,
         stderr="eject: can't open '/dev/cdrom': No such file or directory\n"),
    case("fdflush: one device", "fdflush", status=1, stderr=contains("Usage:")),
    case("freeramdisk: one device", "freeramdisk -- a b", status=1, stderr=contains("Usage:")),
    case("raidautorun: missing device", "raidautorun /dev/nosuch", status=1,
         stderr="raidautorun: can't open '/dev/nosuch': No such file or directory\n"),
    case("fatattr: no file", "fatattr +r", status=1, stderr=contains("Usage:")),
    case("fatattr: bad letter", "fatattr +x /tmp/f", status=1,
         stderr="fatattr: invalid character 'x'\n"),
    case("fatattr: not FAT", "sh -c ': >/tmp/f; fatattr /tmp/f'", status=1,
         stderr=matches(r"^fatattr: FAT_IOCTL_GET_ATTRIBUTES: ")),
    # The sandbox's root is no block device.
    case("rdev without a root device", "rdev", status=1),
)
def test_usage_and_failures(sandbox, case):
    sandbox.check(case)
