"""mkfs.minix and fsck.minix: images of either program pass the machine's
own maker and checker both ways, also after a repair; damaged images are
reported and mended; hard links, device nodes, directory cycles and deep
trees are walked soundly."""

import os
import stat
import struct

import pytest

from cases import contains
from loop_devices import device_node, loop_device
from minix_image import BLOCK, MinixImage
from peers import run_peer
from terminal import Terminal

FLAVOURS = [(1, 14), (1, 30), (2, 14), (2, 30)]
FLAVOUR_IDS = [f"v{v}-{n}" for v, n in FLAVOURS]
HEADER_LINES = 2  # the banner and "Forcing filesystem check on ..."


def maker_flags(version, namelen):
    return (["-v"] if version == 2 else []) + ["-n", str(namelen)]


def peer_check(path, *flags):
    return run_peer("fsck.minix", *flags, path, text=True)


def image_path(sandbox, name="fs.img"):
    return sandbox.path("tmp", name)


def empty_image(sandbox):
    """An empty image file, which the size operand grows."""
    sandbox.write("tmp/fs.img", b"")


def sample_image(version, namelen, blocks=4096):
    """A tree with what a checker must tell apart: a file large enough for
    indirect blocks and linked twice, a symbolic link, device nodes whose
    numbers look like zones, a FIFO, and a directory of small files."""
    image = MinixImage(blocks, 512, version, namelen)
    directory = image.mkdir(image.root, "dir")
    big = image.file(directory, "big", bytes(range(256)) * 4 * 300)
    image.link(image.root, "hardlink", big)
    image.symlink(directory, "sym", "big")
    image.node(image.root, "tty", stat.S_IFCHR | 0o600, 0x0401)
    image.node(image.root, "low", stat.S_IFBLK | 0o600, 3)
    image.node(image.root, "fifo", stat.S_IFIFO | 0o600, 0)
    for i in range(40):
        image.file(directory, f"file{i}", b"x" * (i * 100))
    return image


# ---- Both ways with the machine's programs -------------------------------

@pytest.mark.parametrize("version,namelen", FLAVOURS, ids=FLAVOUR_IDS)
@pytest.mark.parametrize("blocks,inodes", [(1440, None), (20000, "100"), (65535, "70000")])
def test_our_images_pass_the_peer_checker(sandbox, version, namelen, blocks, inodes):
    empty_image(sandbox)
    flags = maker_flags(version, namelen) + (["-i", inodes] if inodes else [])
    made = sandbox.run(["mkfs.minix", *flags, "/tmp/fs.img", str(blocks)])
    assert made.status == 0, made.stderr
    peer = peer_check(image_path(sandbox), "-fs")
    assert peer.returncode == 0, peer.stdout
    # The layout we print is the one the peer reads back.
    layout = peer.stdout.splitlines()[1:6]
    assert made.stdout.splitlines() == layout
    ours = sandbox.run("fsck.minix -f /tmp/fs.img")
    assert ours.status == 0, ours.stdout


@pytest.mark.parametrize("version,namelen", FLAVOURS, ids=FLAVOUR_IDS)
def test_peer_images_pass_our_checker(sandbox, version, namelen):
    path = image_path(sandbox)
    with open(path, "wb") as f:
        f.truncate(3000 * BLOCK)
    run_peer("mkfs.minix", f"-{version}", "-n", namelen, path, check=True)
    ours = sandbox.run("fsck.minix -fsv /tmp/fs.img")
    assert ours.status == 0, ours.stdout
    peer = peer_check(path, "-fsv")
    assert ours.stdout.splitlines()[HEADER_LINES:] == peer.stdout.splitlines()[1:]


@pytest.mark.parametrize("version,namelen", FLAVOURS, ids=FLAVOUR_IDS)
def test_a_populated_tree_is_listed_and_counted_as_the_peer_does(sandbox, version, namelen):
    path = image_path(sandbox)
    sample_image(version, namelen).write(path)
    before = open(path, "rb").read()
    for flags in ("-fv", "-flv"):
        peer = peer_check(path, flags)
        assert peer.returncode == 0, peer.stdout
        ours = sandbox.run(f"fsck.minix {flags} /tmp/fs.img")
        assert ours.status == 0, ours.stdout
        assert ours.stdout.splitlines()[HEADER_LINES:] == peer.stdout.splitlines()[1:]
    # A second link and a device's number are no reused or stray blocks:
    # an automatic repair finds nothing to mend.
    repaired = sandbox.run("fsck.minix -af /tmp/fs.img")
    assert repaired.status == 0, repaired.stdout
    assert "FILE SYSTEM HAS BEEN CHANGED" not in repaired.stdout
    assert open(path, "rb").read()[2 * BLOCK:] == before[2 * BLOCK:]


# ---- Damage, reports and repairs -------------------------------------------

class Poke:
    """Byte surgery on a written sample image."""

    def __init__(self, image, path):
        self.image, self.path = image, path

    def _rw(self, offset, fmt, value=None):
        with open(self.path, "r+b") as f:
            f.seek(offset)
            if value is None:
                return struct.unpack(fmt, f.read(struct.calcsize(fmt)))[0]
            f.write(struct.pack(fmt, value))

    def zone_bit(self, zone, on):
        bit = zone - self.image.first_zone + 1
        self._bit((2 + self.image.imap_blocks) * BLOCK, bit, on)

    def inode_bit(self, number, on):
        self._bit(2 * BLOCK, number, on)

    def _bit(self, base, bit, on):
        byte = self._rw(base + (bit >> 3), "<B")
        byte = byte | (1 << (bit & 7)) if on else byte & ~(1 << (bit & 7))
        self._rw(base + (bit >> 3), "<B", byte)

    def inode_field(self, number, name, value=None):
        image = self.image
        base = (2 + image.imap_blocks + image.zmap_blocks) * BLOCK
        if image.version == 1:
            size = 32
            fields = {"links": (13, "<B"), "zone0": (14, "<H"), "mode": (0, "<H")}
        else:
            size = 64
            fields = {"links": (2, "<H"), "zone0": (24, "<I"), "mode": (0, "<H")}
        offset, fmt = fields[name]
        return self._rw(base + (number - 1) * size + offset, fmt, value)

    def entry_inode(self, directory, index, value):
        zone = self.image.nodes[directory]["zones"][0]
        self._rw(zone * BLOCK + index * (self.image.namelen + 2), "<H", value)


def damage_cases():
    # (name, damage(poke, numbers), a text of the report)
    return [
        ("stray zone", lambda p, n: p.zone_bit(p.image.blocks - 1, True),
         "is marked 'in use', but no file uses it"),
        ("used zone unmarked", lambda p, n: p.zone_bit(p.image.nodes[n["big"]]["zones"][3], False),
         "in file '/dir/big' is marked as 'unused'"),
        ("used inode unmarked", lambda p, n: p.inode_bit(n["sym"], False),
         "is marked as 'unused', but it is used for file '/dir/sym'"),
        ("unused inode marked", lambda p, n: p.inode_bit(p.image.inodes - 1, True),
         "is marked as 'used' in the bitmap"),
        ("wrong link count", lambda p, n: p.inode_field(n["big"], "links", 1),
         "i_nlinks=1, counted=2"),
        ("zone beyond the end", lambda p, n: p.inode_field(n["small"], "zone0", p.image.blocks + 5),
         "Zone nr >= ZONES in file '/dir/file1'"),
        ("zone in the tables", lambda p, n: p.inode_field(n["small"], "zone0", 3),
         "Zone nr < FIRSTZONE in file '/dir/file1'"),
        ("block shared by two files",
         lambda p, n: p.inode_field(n["small"], "zone0", p.image.nodes[n["other"]]["zones"][0]),
         "Already used block is reused in file"),
        ("bad inode number", lambda p, n: p.entry_inode(p.image.root, 2, 60000),
         "/ contains a bad inode number for file"),
    ]


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("name,damage,report", damage_cases(), ids=[c[0] for c in damage_cases()])
def test_damage_is_reported_and_repaired(sandbox, version, name, damage, report):
    path = image_path(sandbox)
    image = sample_image(version, 30)
    image.write(path)
    names = {"big": 3, "sym": 4}
    names["small"] = next(k for k, v in image.nodes.items() if v["size"] == 100)
    names["other"] = next(k for k, v in image.nodes.items() if v["size"] == 200)
    damage(Poke(image, path), names)
    damaged = open(path, "rb").read()

    checked = sandbox.run("fsck.minix -f /tmp/fs.img")
    assert checked.status == 4, checked.stdout
    assert report in checked.stdout
    assert open(path, "rb").read() == damaged

    repaired = sandbox.run("fsck.minix -af /tmp/fs.img")
    assert repaired.status == 3, repaired.stdout
    assert report in repaired.stdout
    assert "FILE SYSTEM HAS BEEN CHANGED" in repaired.stdout
    peer = peer_check(path, "-f")
    assert peer.returncode == 0, peer.stdout
    again = sandbox.run("fsck.minix -f /tmp/fs.img")
    assert again.status == 0, again.stdout


@pytest.mark.parametrize("version,namelen", FLAVOURS, ids=FLAVOUR_IDS)
@pytest.mark.parametrize("repairer", ["peer", "ours"])
def test_a_repair_by_either_checker_satisfies_the_other(sandbox, version, namelen, repairer):
    path = image_path(sandbox)
    with open(path, "wb") as f:
        f.truncate(2000 * BLOCK)
    run_peer("mkfs.minix", f"-{version}", "-n", namelen, path, check=True)
    # A stray zone in use and a wrong link count of the root.
    layout = MinixImage(2000, 1, version, namelen)
    with open(path, "r+b") as f:
        f.seek(BLOCK)
        inodes, _, imap_blocks, zmap_blocks, first_zone = struct.unpack("<5H", f.read(10))
        layout.imap_blocks, layout.zmap_blocks, layout.first_zone = imap_blocks, zmap_blocks, first_zone
    poke = Poke(layout, path)
    poke.zone_bit(1990, True)
    poke.inode_field(1, "links", 5)
    if repairer == "peer":
        assert peer_check(path, "-af").returncode == 3
        result = sandbox.run("fsck.minix -f /tmp/fs.img")
        assert result.status == 0, result.stdout
    else:
        result = sandbox.run("fsck.minix -af /tmp/fs.img")
        assert result.status == 3, result.stdout
        assert "Zone 1990 is marked 'in use', but no file uses it. \n" in result.stdout
        assert "i_nlinks=5, counted=2. \n" in result.stdout
        peer = peer_check(path, "-f")
        assert peer.returncode == 0, peer.stdout


def test_a_directory_cycle_ends_the_walk(sandbox):
    image = MinixImage(1024, 64)
    inner = image.mkdir(image.root, "a")
    image.link(inner, "up", image.root)
    image.link(inner, "self", inner)
    image.file(inner, "f", b"data")
    image.write(image_path(sandbox))
    result = sandbox.run("fsck.minix -fl /tmp/fs.img", timeout=30)
    assert result.status == 0, result.stdout
    assert result.stdout.splitlines()[HEADER_LINES:] == ["/a:", "/a/up:", "/a/self:", "/a/f"]


def test_a_deep_tree_is_walked_without_exhausting_the_stack(sandbox):
    depth = 60000
    image = MinixImage(65535 * 2, depth + 100, version=2, namelen=14)
    parent = image.root
    for _ in range(depth):
        parent = image.mkdir(parent, "d")
    image.file(parent, "leaf", b"end")
    image.write(image_path(sandbox))
    result = sandbox.run("fsck.minix -fl /tmp/fs.img", timeout=120)
    assert result.status == 0, result.stdout[-500:]
    lines = result.stdout.splitlines()
    assert len(lines) == HEADER_LINES + depth + 1
    # Paths show at most 32 levels.
    assert lines[-1] == "/d" * 32


def test_link_counts_beyond_the_counter_are_left_alone(sandbox):
    """Version 2 allows more links than the checker counts (a directory with
    300 subdirectories has 302): a repair must not cut them to the count."""
    path = image_path(sandbox)
    image = MinixImage(8192, 1024, version=2)
    for i in range(300):
        image.mkdir(image.root, f"d{i}")
    shared = image.file(image.root, "f", b"data")
    for i in range(299):
        image.link(image.root, f"l{i}", shared)
    few = image.file(image.root, "few", b"x")
    image.write(path)
    poke = Poke(image, path)
    poke.inode_field(few, "links", 3)  # a link count that is plainly wrong
    result = sandbox.run("fsck.minix -af /tmp/fs.img")
    assert result.status == 7, result.stdout
    assert "Warning: inode count too big\n" in result.stdout
    assert "i_nlinks=302" not in result.stdout and "i_nlinks=300" not in result.stdout
    assert (poke.inode_field(image.root, "links"), poke.inode_field(shared, "links"),
            poke.inode_field(few, "links")) == (302, 300, 1)


# ---- The maker's options and refusals ----------------------------------------

def test_bad_block_list(sandbox):
    empty_image(sandbox)
    sandbox.write("tmp/bad", "100\n200\n100\n" + "".join(f"{n}\n" for n in range(300, 600)))
    made = sandbox.run("mkfs.minix -l /tmp/bad /tmp/fs.img 2000")
    assert made.status == 0, made.stderr
    assert "302 bad block(s)" in made.stdout
    assert peer_check(image_path(sandbox), "-f").returncode == 0
    listed = sandbox.run("fsck.minix -flv /tmp/fs.img")
    assert listed.status == 0, listed.stdout
    assert "     2 0100000   1 /.badblocks" in listed.stdout
    # The file holds each bad zone once, so the repair finds nothing.
    assert sandbox.run("fsck.minix -af /tmp/fs.img").status == 0


@pytest.mark.parametrize("number", ["5", "2000", "99999999999"])
def test_a_bad_block_outside_the_data_zones_is_fatal(sandbox, number):
    path = image_path(sandbox)
    with open(path, "wb") as f:
        f.write(b"\xa5" * 2000 * BLOCK)
    sandbox.write("tmp/bad", f"100\n{number}\n")
    made = sandbox.run("mkfs.minix -l /tmp/bad /tmp/fs.img")
    assert made.status == 1
    assert "outside the data zones" in made.stderr
    assert open(path, "rb").read() == b"\xa5" * 2000 * BLOCK


def test_surface_check_of_an_image(sandbox):
    empty_image(sandbox)
    made = sandbox.run("mkfs.minix -c /tmp/fs.img 1440")
    assert made.status == 0, made.stderr
    assert made.stdout.endswith("0 bad block(s)\n")
    assert peer_check(image_path(sandbox), "-f").returncode == 0


@pytest.mark.parametrize("command,message", [
    ("mkfs.minix", "Usage:"),
    ("mkfs.minix -n 20 /tmp/fs.img 100", "Usage:"),
    ("mkfs.minix /tmp/fs.img 9", "image is too small"),
    ("mkfs.minix /tmp/nosuch/fs.img 100", "can't open '/tmp/nosuch/fs.img'"),
], ids=["no device", "bad name length", "too small", "cannot open"])
def test_maker_refusals(sandbox, command, message):
    empty_image(sandbox)
    result = sandbox.run(command)
    assert result.status == 1
    assert message in result.stderr


@pytest.mark.parametrize("version", [1, 2])
def test_an_inode_count_of_zero_takes_the_default(sandbox, version):
    empty_image(sandbox)
    flags = "-v " if version == 2 else ""
    default = sandbox.run(f"mkfs.minix {flags}/tmp/fs.img 1024")
    assert default.status == 0, default.stderr
    zero = sandbox.run(f"mkfs.minix {flags}-i 0 /tmp/fs.img 1024")
    assert zero.status == 0, zero.stderr
    assert zero.stdout == default.stdout
    assert peer_check(image_path(sandbox), "-f").returncode == 0


# (what, flags, bad block numbers, size in blocks, whether it is the size of
# the image rather than an operand, message). A refusal must leave the image
# as it was: an empty one not grown, a sparse one with nothing written.
REFUSED_RUNS = [
    ("a bad block outside the zones", "", [100, 5000], 2000, False, "outside the data zones"),
    # More bad zones than a file's direct, single and double indirect zones
    # hold; the root directory's zone is found before that is known.
    ("too many bad blocks for the file", "-v", range(2000, 2000 + 7 + 256 + 65536 + 1), 70000,
     True, "too many bad blocks"),
    ("too many bad blocks, grown", "-v", range(2000, 2000 + 7 + 256 + 65536 + 1), 70000, False,
     "too many bad blocks"),
    # The first data zone would not fit the superblock's 16 bits.
    ("a first data zone beyond 16 bits", "-v", None, 600 * 1024 * 1024, False,
     "too many blocks for a minix filesystem"),
]


@pytest.mark.parametrize("what,flags,bad,blocks,sized,message", REFUSED_RUNS,
                         ids=[row[0] for row in REFUSED_RUNS])
def test_refused_runs_leave_the_image_as_it_was(sandbox, what, flags, bad, blocks, sized,
                                                 message):
    path = image_path(sandbox)
    with open(path, "wb") as f:
        f.truncate(blocks * BLOCK if sized else 0)
    if bad is not None:
        sandbox.write("tmp/bad", "".join(f"{n}\n" for n in bad))
        flags += " -l /tmp/bad"
    made = sandbox.run(f"mkfs.minix {flags} /tmp/fs.img {'' if sized else blocks}")
    assert made.status == 1
    assert message in made.stderr
    if sized:
        data = open(path, "rb").read()
        assert len(data) == blocks * BLOCK and data.count(0) == len(data)
    else:
        assert os.path.getsize(path) == 0


# ---- The checker's paths ------------------------------------------------------

def test_clean_dirty_and_fatal_states(sandbox):
    path = image_path(sandbox)
    empty_image(sandbox)
    assert sandbox.run("mkfs.minix /tmp/fs.img 1440").status == 0
    banner = sandbox.run("fsck.minix /tmp/fs.img")
    assert banner.status == 0 and len(banner.stdout.splitlines()) == 1
    assert banner.stdout.startswith("fsck.minix: ")
    skipped = sandbox.run("fsck.minix -a /tmp/fs.img")
    assert "/tmp/fs.img is clean, check is skipped\n" in skipped.stdout

    with open(path, "r+b") as f:
        f.seek(BLOCK + 18)
        f.write(struct.pack("<H", 3))  # valid, with errors
    dirty = sandbox.run("fsck.minix -a /tmp/fs.img")
    assert dirty.status == 0, dirty.stdout
    assert "Filesystem on /tmp/fs.img is dirty, needs checking" in dirty.stdout
    with open(path, "rb") as f:
        f.seek(BLOCK + 18)
        assert struct.unpack("<H", f.read(2))[0] == 1  # the repair run marks it clean

    with open(path, "r+b") as f:
        f.write(b"\0" * (BLOCK + 2))  # no inodes at all, so no root
    rootless = sandbox.run("fsck.minix -f /tmp/fs.img")
    assert rootless.status == 8
    assert "root inode isn't a directory" in rootless.stderr

    with open(path, "r+b") as f:
        f.seek(BLOCK + 16)
        f.write(b"\0\0")
    bad = sandbox.run("fsck.minix /tmp/fs.img")
    assert bad.status == 8
    assert "bad magic number in superblock" in bad.stderr
    assert sandbox.run("fsck.minix -r /tmp/fs.img").stderr.endswith(
        "need terminal for interactive repairs\n")


def test_a_mounted_device_is_left_alone_without_a_terminal(sandbox):
    empty_image(sandbox)
    assert sandbox.run("mkfs.minix /tmp/fs.img 1440").status == 0
    with loop_device(image_path(sandbox)) as number:
        device_node(sandbox.path("tmp/disk"), number)
        # Any filesystem mounted from the device will do.
        result = sandbox.run(["sh", "-c", "mkdir /tmp/m && mount -t tmpfs /tmp/disk /tmp/m && "
                              "fsck.minix -af /tmp/disk"])
    assert result.status == 0, result.stderr
    assert result.stdout == "/tmp/disk is mounted. Check aborted\n"


def test_interactive_repair_asks_each_question(sandbox):
    path = image_path(sandbox)
    image = sample_image(1, 30)
    image.write(path)
    poke = Poke(image, path)
    poke.zone_bit(image.blocks - 1, True)
    poke.inode_field(3, "links", 1)
    term = Terminal(sandbox, "fsck.minix -rf /tmp/fs.img", send_in_key_mode=True)
    term.wait_for_text("Set i_nlinks to count (y/n)? ")
    term.send("x")  # ignored
    term.send("y")
    term.wait_for_text("Unmark (y/n)? ")
    term.send("n")
    assert term.wait_exit() == 7
    assert "Set i_nlinks to count (y/n)? y" in term.text()
    assert "Unmark (y/n)? n" in term.text()
    # The link count was mended, the stray zone was left.
    assert poke.inode_field(3, "links") == 2
    assert "no file uses it" in peer_check(path, "-f").stdout
