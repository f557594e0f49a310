"""mkfs.vfat and mkdosfs: FAT32 images that dosfstools' checker, mtools and
blkid read; the boot sector as laid out; refused runs write nothing."""

import re
import struct

import pytest

from cases import case, cases, contains
from loop_devices import device_node, loop_device
from peers import run_peer

IMAGE = "tmp/fat.img"
MIB = 1 << 20

# The checker of this machine calls a NUL-padded label invalid (it wants
# blanks, and "NO NAME" for none); the padding is kept as the format's
# writers have always made it, so that complaint is the only one allowed.
LABEL_COMPLAINTS = re.compile(
    r"^(Label '[^'\n]*' stored in boot sector is not valid\.\n"
    r"  Auto-removing label from boot sector\.\n"
    r"|Volume label '[^'\n]*' stored in root directory is not valid\.\n"
    r"  Auto-removing label\.\n)")
FEW_CLUSTERS = re.compile(
    r"^Warning: Filesystem is FAT32 according to fat_length and fat32_length fields,\n"
    r"  but has only \d+ clusters, less than the required minimum of 65525\.\n"
    r"  This may lead to problems on some systems\.\n")


def make_sparse(sandbox, size):
    with open(sandbox.path(IMAGE), "wb") as f:
        f.truncate(size)
    return sandbox.path(IMAGE)


def fsck_fat_findings(path, used=1):
    """What dosfstools' checker reports beyond its title, summary and the
    label complaint, the file count and the cluster count; used clusters
    are as given."""
    checked = run_peer("fsck.fat", "-n", path, text=True)
    # A FAT32 with few clusters is only warned about.
    assert FEW_CLUSTERS.sub("", checked.stderr) == ""
    text = re.sub(r"^fsck\.fat [^\n]*\n", "", checked.stdout)
    while LABEL_COMPLAINTS.match(text):
        text = LABEL_COMPLAINTS.sub("", text, count=1)
    text = re.sub(r"^\nLeaving filesystem unchanged\.\n", "", text)
    summary = re.search(rf"^\S+: (\d+) files, {used}/(\d+) clusters\n\Z", text, re.M)
    assert summary, text
    return text[:summary.start()], int(summary.group(1)), int(summary.group(2))


def verbose_fields(stderr):
    return dict(re.findall(r"([a-zA-Z/ ]+):'?([0-9a-fA-F]+|[^',\n]*)'?", stderr))


# (what, image size, label, heads, sectors per track, media, sectors per cluster)
IMAGES = [
    ("a 1440 KiB image is taken for a floppy", 1440 * 1024, None, 2, 18, "f0", 1),
    ("a 360 KiB image: 720 sectors", 360 * 1024, None, 2, 9, "fd", 1),
    ("64 MiB: a disk with one sector per cluster", 64 * MIB, "MYLABEL", 255, 63, "f8", 1),
    ("a small FAT32 keeps its label", 33 * MIB, "SMALL", 255, 63, "f8", 1),
    ("300 MiB: eight sectors per cluster", 300 * MIB, None, 255, 63, "f8", 8),
    ("4 GiB", 4 << 30, "BIG", 255, 63, "f8", 8),
    ("9 GiB: sixteen sectors per cluster", 9 << 30, None, 255, 63, "f8", 16),
]


@pytest.mark.parametrize("what,size,label,heads,sectors,media,cluster", IMAGES,
                         ids=[row[0] for row in IMAGES])
def test_images_pass_the_peers(sandbox, what, size, label, heads, sectors, media, cluster):
    path = make_sparse(sandbox, size)
    name = f"-n {label} " if label else ""
    result = sandbox.run(f"mkfs.vfat -v {name}/{IMAGE}")
    assert result.status == 0, result.stderr
    assert result.stdout == ""
    assert result.stderr.startswith(
        f"Device '/{IMAGE}':\nheads:{heads}, sectors/track:{sectors}, bytes/sector:512\n"
        f"media descriptor:{media}\ntotal sectors:{size // 512}, clusters:"), result.stderr
    clusters = int(re.search(r"clusters:(\d+), sectors/cluster:(\d+)", result.stderr).group(1))
    assert f"sectors/cluster:{cluster}\n" in result.stderr
    volume_id = re.search(r"volumeID:([0-9a-f]{8}), label:'(.*)'\n\Z", result.stderr)
    assert volume_id and volume_id.group(2) == (label or "")

    findings, files, counted = fsck_fat_findings(path)
    assert findings == "" and counted == clusters
    assert files == (1 if label else 0)
    shown = run_peer("blkid", "-p", "-o", "export", path, text=True).stdout
    serial = volume_id.group(1).upper()
    assert "TYPE=vfat\n" in shown and f"UUID={serial[:4]}-{serial[4:]}\n" in shown, shown
    if label:
        assert f"LABEL={label}\n" in shown
    # mtools tells FAT32 by its cluster count, so it reads only the larger ones.
    if clusters >= 65525:
        listed = run_peer("mdir", "-i", path, "::", text=True)
        assert listed.returncode == 0, listed.stderr
        assert (f"Volume in drive : is {label}\n" if label else
                "Volume in drive : has no label\n") in listed.stdout
        assert "Directory for ::/\n" in listed.stdout


def test_boot_sector_information_sector_and_fats(sandbox):
    path = make_sparse(sandbox, 64 * MIB)
    result = sandbox.run(f"mkdosfs -n LAB /{IMAGE}")
    assert result.status == 0, result.stderr
    with open(path, "rb") as f:
        head = f.read(6 * 512)
        boot = head[:512]
        assert boot[:3] == b"\xeb\x58\x90" and boot[3:11] == b"mkdosfs\0"
        (sector, per_cluster, reserved, fats, root_entries, total16, media, fat16, per_track,
         heads, hidden, total32, fat_size, _, _, root_cluster, info, backup) = struct.unpack_from(
            "<HBHBHHBHHHIIIHHIHH", boot, 11)
        assert (sector, reserved, fats, root_entries, total16, media, fat16, hidden, total32) == \
            (512, 6, 2, 0, 0, 0xF8, 0, 0, 131072)
        assert (root_cluster, info, backup) == (2, 1, 3)
        assert boot[66] == 0x29 and boot[71:82] == b"LAB" + bytes(8) and boot[82:90] == b"FAT32   "
        # The boot code prints the text behind it.
        assert boot[90:92] == b"\x0e\x1f" and boot[92:95] == b"\xbe\x77\x7c"
        assert boot[119:149] == b"This is not a bootable disk\r\n\0"
        assert boot[510:] == b"\x55\xaa"
        assert struct.unpack_from("<I", head, 512)[0] == 0x41615252
        assert struct.unpack_from("<III", head, 512 + 484) == (0x61417272,
                                                              clusters_of(boot) - 1, 2)
        assert head[1024:1536] == bytes(512)
        assert head[1536:] == head[:1536]
        for copy in range(2):
            f.seek((6 + copy * fat_size) * 512)
            assert struct.unpack("<III", f.read(12)) == (0x0FFFFFF8, 0xFFFFFFFF, 0x0FFFFFF8)
        f.seek((6 + 2 * fat_size) * 512)
        assert f.read(12) == b"LAB" + bytes(8) + b"\x08"


def clusters_of(boot):
    total, fat_size = struct.unpack_from("<II", boot, 32)
    return (total - 6 - 2 * fat_size) // boot[13]


def test_no_label_leaves_the_label_field_empty(sandbox):
    path = make_sparse(sandbox, 64 * MIB)
    assert sandbox.run(f"mkfs.vfat /{IMAGE}").status == 0
    with open(path, "rb") as f:
        boot = f.read(512)
        assert boot[71:82] == bytes(11)
        fat_size = struct.unpack_from("<I", boot, 36)[0]
        f.seek((6 + 2 * fat_size) * 512)
        assert f.read(512) == bytes(512)


def test_a_size_operand_extends_the_image(sandbox):
    path = make_sparse(sandbox, 0)
    result = sandbox.run(f"mkfs.vfat -n GROWN /{IMAGE} 65536")
    assert result.status == 0, result.stderr
    import os
    assert os.path.getsize(path) == 64 * MIB
    assert fsck_fat_findings(path)[0] == ""


@cases(
    # 2^32 sectors of 512 bytes do not fit the 32-bit total.
    case("a total beyond 32 bits", "mkfs.vfat /tmp/fat.img 2147483648", status=1,
         stderr="mkfs.vfat: the image is too big for FAT32\n"),
    case("the largest total", "mkfs.vfat -v /tmp/fat.img 2147483647", status=0,
         stderr=contains("total sectors:4294967294,")),
    case("an image below 16 KiB", "mkfs.vfat /tmp/fat.img 15", status=1,
         stderr="mkfs.vfat: image is too small\n"),
    case("no operand", "mkfs.vfat -n X", status=1, stderr=contains("Usage: mkfs.vfat")),
    case("a missing image", "mkdosfs /tmp/nosuch", status=1,
         stderr=contains("mkdosfs: can't open '/tmp/nosuch'")),
)
def test_totals_and_refusals(sandbox, case):
    data = bytes(range(256)) * 256
    sandbox.write(IMAGE, data)
    sandbox.check(case)
    if case.status:
        assert sandbox.read(IMAGE) == data


def test_a_device_that_is_no_file_needs_a_size(sandbox):
    result = sandbox.run("mkfs.vfat /dev/null")
    assert (result.status, result.stderr) == (1, "mkfs.vfat: image size must be specified\n")


@pytest.mark.parametrize("sector", [512, 4096])
def test_a_block_device_gives_its_sector_size(sandbox, sector):
    # Large enough for mtools to take it for FAT32 with either sector size.
    size = 3072 * MIB
    path = make_sparse(sandbox, size)
    with loop_device(path, block_size=sector) as number:
        device_node(sandbox.path("tmp/disk"), number)
        result = sandbox.run("mkfs.vfat -v -n DEV /tmp/disk")
    assert result.status == 0, result.stderr
    noted = f"mkfs.vfat: for this device sector size is {sector}\n" if sector > 512 else ""
    assert result.stderr.startswith(
        f"{noted}Device '/tmp/disk':\nheads:255, sectors/track:63, bytes/sector:{sector}\n"
        f"media descriptor:f8\ntotal sectors:{size // sector}, "), result.stderr
    with open(path, "rb") as f:
        boot = f.read(sector * 6)
    assert struct.unpack_from("<H", boot, 11)[0] == sector
    assert boot[510:512] == b"\x55\xaa" and boot[3 * sector:4 * sector] == boot[:sector]
    assert struct.unpack_from("<I", boot, sector + 484)[0] == 0x61417272
    assert fsck_fat_findings(path)[0] == ""
    listed = run_peer("mdir", "-i", path, "::", text=True)
    assert listed.returncode == 0 and "Volume in drive : is DEV\n" in listed.stdout, listed.stderr
