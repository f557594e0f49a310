"""blkid and findfs: volumes made by the machine's own mkfs programs are
identified as its blkid identifies them; forged superblocks show the rules
of the probes; mutated ones crash nothing."""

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
    # Small enough to have fewer clusters than FAT16 allows: told by its layout.
    ("vfat32", ["mkfs.vfat", "-F", "32", "-n", "SMALL32", "{image}"], 33),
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
    guest = Guest(tmp_path)
    device = guest.add_disk(str(disk))
    result = guest.boot(
        "findfs LABEL=MYFAT16; echo $?; findfs LABEL=myfat16; echo $?\n"
        "findfs UUID=abcd-1234; echo $?; findfs UUID=; echo $?\n"
        "blkid | grep -v '^/dev/ram'\n")
    assert result.status == 0, result
    assert result.output == (f"{device}\n0\n1\n{device}\n0\n1\n"
                             f'{device}: LABEL="MYFAT16" UUID="ABCD-1234" TYPE="vfat"\n')
