"""blkid and findfs: volumes made by the machine's own mkfs programs are
identified as its blkid identifies them; forged superblocks show the rules
of the probes; mutated ones crash nothing."""

import hashlib
import os
import random
import shutil
import struct
import subprocess

import pytest

from cases import case, cases, contains
from guest import Guest
from peers import peer, run_peer

# (name, mkfs argument list with {image}, image size in MiB); the label is in
# every command line.
MAKERS = [
    ("ext2", ["mkfs.ext2", "-q", "-L", "e2label", "{image}"], 8),
    ("ext3", ["mkfs.ext3", "-q", "-L", "e3label", "{image}"], 16),
    ("ext4", ["mkfs.ext4", "-q", "-L", "rootfs", "{image}"], 32),
    ("swap", ["mkswap", "-q", "-L", "swp", "{image}"], 8),
    ("vfat16", ["mkfs.vfat", "-F", "16", "-n", "MYFAT16", "{image}"], 40),
    ("vfat32", ["mkfs.vfat", "-F", "32", "-n", "SMALL32", "{image}"], 33),
    # Fewer clusters than FAT16 allows: FAT32 is told by its layout.
    ("vfat32-few-clusters", ["mkfs.vfat", "-F", "32", "-n", "TINY32", "{image}"], 20),
    ("exfat", ["mkfs.exfat", "-L", "exlab", "{image}"], 20),
    ("ntfs", ["mkfs.ntfs", "-q", "-F", "-f", "-L", "ntlab", "{image}"], 20),
    ("xfs", ["mkfs.xfs", "-q", "-L", "xf", "{image}"], 300),
    ("btrfs", ["mkfs.btrfs", "-q", "-L", "bt", "{image}"], 300),
    ("f2fs", ["mkfs.f2fs", "-q", "-l", "f2lab", "{image}"], 100),
    ("minix", ["mkfs.minix", "{image}"], 8),
]


def make_image(path, maker, size_mib):
    with open(path, "wb") as f:
        f.truncate(size_mib << 20)
    argv = [a.replace("{image}", str(path)) for a in maker]
    subprocess.run([peer(argv[0]), *argv[1:]], check=True, capture_output=True)


def peer_fields(path):
    out = run_peer("blkid", "-o", "export", path, text=True).stdout
    fields = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return {k: fields[k] for k in ("LABEL", "UUID", "TYPE") if k in fields}


def our_fields(line):
    fields = {}
    for word in line.split(" ")[1:]:
        key, _, value = word.partition("=")
        fields[key] = value.strip('"')
    return fields


@pytest.mark.parametrize("name,maker,size", MAKERS, ids=[m[0] for m in MAKERS])
def test_volumes_of_real_mkfs_programs_agree_with_the_peer(sandbox, name, maker, size):
    image = sandbox.path("tmp", f"{name}.img")
    make_image(image, maker, size)
    result = sandbox.run(f"blkid /tmp/{name}.img")
    assert result.status == 0
    assert result.stdout.startswith(f"/tmp/{name}.img:")
    assert our_fields(result.stdout.strip()) == peer_fields(image)


def test_squashfs_and_iso9660_images(sandbox, tmp_path):
    content = tmp_path / "content"
    content.mkdir()
    (content / "file").write_text("hello\n")
    subprocess.run([peer("mksquashfs"), content, sandbox.path("tmp", "sq.img"), "-quiet"],
                   check=True, capture_output=True)
    subprocess.run([peer("genisoimage"), "-quiet", "-V", "ISOLAB", "-J", "-o",
                    sandbox.path("tmp", "cd.img"), content], check=True, capture_output=True)
    result = sandbox.run("blkid /tmp/sq.img /tmp/nosuch /tmp/cd.img")
    assert result.status == 0
    # The image's UUID of the other tool is its creation date, which no
    # field of the descriptor that these probes read carries.
    assert result.stdout == ('/tmp/sq.img: TYPE="squashfs"\n'
                             '/tmp/cd.img: LABEL="ISOLAB" TYPE="iso9660"\n')


# ---- forged superblocks -----------------------------------------------------

def blank(size=80 * 1024):
    return bytearray(size)


def put(image, offset, data):
    image[offset:offset + len(data)] = data


def fat16_with_labels(root_label, boot_label):
    image = blank(1 << 20)
    put(image, 0, b"\xeb\x3c\x90MSWIN4.1")
    put(image, 11, struct.pack("<HBHBHHBHHH", 512, 4, 1, 2, 512, 2048, 0xF8, 8, 32, 2))
    put(image, 38, b"\x29" + bytes.fromhex("3412cdab") + boot_label + b"FAT16   ")
    root = (1 + 2 * 8) * 512
    put(image, root, root_label + b"\x08")
    return image


def ext_with_features(compatible, incompatible, read_only):
    image = blank()
    put(image, 1024 + 56, struct.pack("<H", 0xEF53))
    put(image, 1024 + 92, struct.pack("<III", compatible, incompatible, read_only))
    put(image, 1024 + 104, bytes(range(1, 17)))
    put(image, 1024 + 120, b"journal")
    return image


def swap2(uuid, label=b"", page=4096):
    image = blank()
    put(image, page - 10, b"SWAPSPACE2")
    put(image, 1036, uuid)
    put(image, 1052, label)
    return image


def nilfs(revision):
    image = blank()
    put(image, 1024, struct.pack("<IHH", revision, 0, 0x3434))
    put(image, 1024 + 152, bytes(range(16)))
    put(image, 1024 + 168, b"nil")
    return image


def small_btrfs():
    image = blank(1 << 20)
    put(image, 65536 + 64, b"_BHRfS_M")
    return image


def small_fat32(per_cluster=1):
    """A FAT32 layout (FAT size 0 at 22) with fewer clusters than FAT16 allows."""
    image = blank(1 << 20)
    put(image, 0, b"\xeb\x58\x90MSWIN4.1")
    put(image, 11, struct.pack("<HBHBHHBHHH", 512, per_cluster, 32, 2, 0, 0, 0xF8, 0, 32, 2))
    put(image, 32, struct.pack("<III", 2048, 16, 0) + struct.pack("<I", 2))
    put(image, 66, b"\x29" + bytes.fromhex("78563412") + b"BOOT32     " + b"FAT32   ")
    put(image, (32 + 2 * 16) * 512, b"ROOT32     \x08")
    return image


def fat16_geometry(sector_size, per_cluster):
    image = fat16_with_labels(b"ROOTLABEL  ", b"BOOTLABEL  ")
    put(image, 11, struct.pack("<HB", sector_size, per_cluster))
    return image


def exfat(label_length, sector_shift=9, cluster_shift=0):
    image = blank()
    put(image, 3, b"EXFAT   ")
    # The root directory at 512, inside what the earlier probes have read.
    put(image, 88, struct.pack("<I", 1))
    put(image, 96, struct.pack("<I", 2))
    put(image, 100, bytes([0x11, 0x22, 0x33, 0x44]))
    put(image, 108, bytes([sector_shift, cluster_shift]))
    root = 1 << 9
    put(image, root, bytes([0x83, label_length]) + "LABELLABELLABEL".encode("utf-16-le"))
    # The next entry, which a label longer than its own entry would run into.
    put(image, root + 32, b"\x81\x00" + "SPILL".encode("utf-16-le"))
    return image


def hfsplus(block_size, name_length):
    image = blank()
    header = 1024
    put(image, header, b"H+")
    put(image, header + 40, struct.pack(">I", block_size))
    put(image, header + 104, bytes(range(1, 9)))
    put(image, header + 288, struct.pack(">II", 4, 4))  # the catalog's first extent
    # What a header node read at 0 (block size 0) would hold.
    put(image, 20, struct.pack(">III", 1, 8, 0) + struct.pack(">H", 512))
    node = 4 * 4096
    put(image, node + 20, struct.pack(">II", 1, 8))  # leaf records, first leaf 8
    put(image, node + 32, struct.pack(">H", 512))
    leaf = 5 * 4096  # 8 x 512 / 4096 = block 1 of the extent
    put(image, leaf + 8, b"\xff")
    put(image, leaf + 10, struct.pack(">H", 1))
    put(image, leaf + 16, struct.pack(">IH", 1, name_length) + "NAME".encode("utf-16-be"))
    return image


def hfs_uuid(identifier):
    digest = bytearray(hashlib.md5(bytes.fromhex("b3e20f39f29211d697a400306543ecac")
                                   + identifier).digest())
    digest[6] = (digest[6] & 0x0F) | 0x30
    digest[8] = (digest[8] & 0x3F) | 0x80
    text = digest.hex()
    return f"{text[:8]}-{text[8:12]}-{text[12:16]}-{text[16:20]}-{text[20:]}"


def ntfs(record_size_code, value_offset):
    image = blank()
    put(image, 3, b"NTFS    ")
    put(image, 11, struct.pack("<HB", 512, 1))
    put(image, 48, struct.pack("<Q", 8))
    put(image, 64, struct.pack("<b", record_size_code))
    put(image, 72, bytes(range(1, 9)))
    record = 512 * 8 + 3 * 1024
    put(image, record, b"FILE")
    put(image, record + 20, struct.pack("<H", 56))
    put(image, record + 56, struct.pack("<IIQIH", 0x60, 256, 0, 8, value_offset))
    put(image, record + 56 + value_offset, "LEAK".encode("utf-16-le"))
    put(image, record + 56 + 256, struct.pack("<I", 0xFFFFFFFF))
    return image


FORGED = {
    "fat-no-name": (fat16_with_labels(b"NO NAME    ", b"BOOTLABEL  "),
                    'LABEL="BOOTLABEL" UUID="ABCD-1234" TYPE="vfat"'),
    "fat-root-label": (fat16_with_labels(b"ROOTLABEL  ", b"BOOTLABEL  "),
                       'LABEL="ROOTLABEL" UUID="ABCD-1234" TYPE="vfat"'),
    "ext3": (ext_with_features(0x04, 0, 0), 'LABEL="journal" UUID="01020304-0506-0708-090a-'
             '0b0c0d0e0f10" TYPE="ext3"'),
    "ext4-by-extents": (ext_with_features(0x04, 0x40, 0), 'LABEL="journal" UUID="01020304-'
                        '0506-0708-090a-0b0c0d0e0f10" TYPE="ext4"'),
    "swap-zero-uuid": (swap2(bytes(16), b"sw", page=8192), 'LABEL="sw" TYPE="swap"'),
    "nilfs-revision-3": (nilfs(3), 'LABEL="nil" UUID="00010203-0405-0607-0809-0a0b0c0d0e0f"'),
    # FAT32 is told by its layout too, not only by its cluster count.
    "fat32-few-clusters": (small_fat32(), 'LABEL="ROOT32" UUID="1234-5678" TYPE="vfat"'),
    # Fields that would divide by zero, shift too far or reach past the region
    # read: the volume is still named, its label search ends.
    "fat-no-sectors-per-cluster": (fat16_geometry(512, 0),
                                   'LABEL="BOOTLABEL" UUID="ABCD-1234" TYPE="vfat"'),
    "fat-no-sector-size": (fat16_geometry(0, 4), 'LABEL="BOOTLABEL" UUID="ABCD-1234" TYPE="vfat"'),
    "fat32-no-sectors-per-cluster": (small_fat32(per_cluster=0),
                                     'LABEL="BOOT32" UUID="1234-5678" TYPE="vfat"'),
    "exfat-label": (exfat(15), 'LABEL="LABELLABELLABEL" UUID="4433-2211" TYPE="exfat"'),
    "exfat-label-longer-than-its-entry": (exfat(255),
                                          'LABEL="LABELLABELLABEL" UUID="4433-2211" TYPE="exfat"'),
    "exfat-wild-shifts": (exfat(15, sector_shift=200, cluster_shift=200),
                          'UUID="4433-2211" TYPE="exfat"'),
    "hfsplus-label": (hfsplus(4096, 4), f'LABEL="NAME" UUID="{hfs_uuid(bytes(range(1, 9)))}" '
                      'TYPE="hfsplus"'),
    "hfsplus-no-block-size": (hfsplus(0, 4), f'UUID="{hfs_uuid(bytes(range(1, 9)))}" '
                              'TYPE="hfsplus"'),
    "hfsplus-name-past-its-node": (hfsplus(4096, 300), f'UUID="{hfs_uuid(bytes(range(1, 9)))}" '
                                   'TYPE="hfsplus"'),
    "ntfs-label": (ntfs(-10, 24), 'LABEL="LEAK" UUID="0807060504030201" TYPE="ntfs"'),
    "ntfs-name-past-its-record": (ntfs(-10, 1000), 'UUID="0807060504030201" TYPE="ntfs"'),
    "ntfs-wild-record-size": (ntfs(-128, 24), 'UUID="0807060504030201" TYPE="ntfs"'),
}


@pytest.mark.parametrize("name", FORGED)
def test_forged_superblocks(sandbox, name):
    image, expected = FORGED[name]
    sandbox.write(f"tmp/{name}", bytes(image))
    result = sandbox.run(f"blkid /tmp/{name}")
    assert result.status == 0
    assert result.stdout == f"/tmp/{name}: {expected}\n"


def test_unidentified_devices_are_left_out(sandbox):
    sandbox.write("tmp/btrfs-one-copy", bytes(small_btrfs()))
    sandbox.write("tmp/zeros", bytes(blank()))
    sandbox.write("tmp/short", b"\0" * 4096)
    result = sandbox.run("blkid /tmp/btrfs-one-copy /tmp/zeros /tmp/short")
    assert (result.status, result.stdout, result.stderr) == (0, "", "")


def test_mutated_superblocks_crash_no_probe(sandbox, tmp_path):
    """Random bytes in and near every superblock of real and forged volumes;
    one run reads them all (the sanitizer build checks every access)."""
    samples = []
    for name, maker, size in MAKERS:
        if size > 64:
            continue
        image = tmp_path / f"{name}.img"
        make_image(image, maker, size)
        with open(image, "rb") as f:
            samples.append(bytearray(f.read(256 * 1024)))
    samples += [bytearray(image) for image, _ in FORGED.values()]
    generator = random.Random(8101)
    names = []
    for round in range(400):
        image = bytearray(generator.choice(samples))
        for _ in range(generator.randint(1, 24)):
            spot = generator.choice([0, 512, 1024, 1024 + 64, 4096, 8192, 32768, 65536,
                                     generator.randrange(len(image))])
            at = min(len(image) - 1, spot + generator.randrange(128))
            image[at] = generator.randrange(256)
        names.append(f"/tmp/m{round}")
        sandbox.write(f"tmp/m{round}", bytes(image))
    result = sandbox.run(["blkid", *names], timeout=240)
    assert result.status == 0, result.stderr


# ---- findfs, and blkid over /dev, in the guest ---------------------------

@cases(
    case("no operand", "findfs", status=1, stderr=contains("Usage")),
    case("not a specification", "findfs rootfs", status=1, stderr=contains("Usage")),
    case("a device path is printed unprobed", "findfs /dev/sda1", stdout="/dev/sda1\n"),
)
def test_findfs_operands(sandbox, case):
    sandbox.check(case)


def test_lookups_over_the_devices_of_a_machine(tmp_path):
    disk = tmp_path / "disk.img"
    make_image(disk, ["mkfs.vfat", "-F", "16", "-n", "MYFAT16", "-i", "abcd1234", "{image}"], 20)
    # A volume without a UUID, which an empty UUID must not find.
    plain = tmp_path / "plain.img"
    make_image(plain, ["mkfs.minix", "{image}"], 8)
    guest = Guest(tmp_path)
    device = guest.add_disk(str(disk))
    plain_device = guest.add_disk(str(plain))
    result = guest.boot(
        "findfs LABEL=MYFAT16; echo $?; findfs LABEL=myfat16; echo $?\n"
        "findfs UUID=abcd-1234; echo $?; findfs UUID=; echo $?\n"
        "blkid | grep -v '^/dev/ram'\n")
    assert result.status == 0, result
    lines = result.output.splitlines()
    assert lines[:6] == [device, "0", "1", device, "0", "1"], result
    # The listing is in the order the walk of /dev meets the devices.
    assert sorted(lines[6:]) == [f'{device}: LABEL="MYFAT16" UUID="ABCD-1234" TYPE="vfat"',
                                 f'{plain_device}: TYPE="minix"'], result
