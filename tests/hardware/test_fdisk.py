"""fdisk: tables made through its dialogue are read back by the machine's
sfdisk and partx, tables that sfdisk wrote are listed as sfdisk sees them,
with 512- and 4096-byte sectors; a refused or failed run leaves the disk as
it was, byte for byte."""

import os
import re
import struct

import pytest

from guest import Guest
from loop_devices import device_node, loop_device
from peers import run_peer

MIB = 1 << 20
DISK_SIZE = 64 * MIB


def image(sandbox, name, size=DISK_SIZE, first_sector=b""):
    path = sandbox.path("tmp", name)
    with open(path, "wb") as f:
        f.write(first_sector)
        f.truncate(size)
    return path


def peer_table(device):
    """(number, start, size, type) of every partition that sfdisk -d reads."""
    out = run_peer("sfdisk", "-d", device, text=True, check=True).stdout
    rows = re.findall(r"(\d+) : start=\s*(\d+), size=\s*(\d+), type=(\w+)", out)
    return [(int(n), int(start), int(size), int(kind, 16)) for n, start, size, kind in rows]


def partx_table(path, sector_size):
    """partx's (number, start, sectors), in 512-byte units whatever the sector."""
    out = run_peer("partx", "-g", "-o", "NR,START,SECTORS", "-S", sector_size, path,
                   text=True, check=True).stdout
    return [tuple(map(int, line.split())) for line in out.splitlines()]


def sfdisk_write(device, script):
    run_peer("sfdisk", "-q", device, input="label: dos\n" + script, text=True, check=True)


def our_rows(listing):
    """(number, start, end, sectors, type) of each row of a listing."""
    rows = re.findall(r"^\S+?(\d+)\s+(?:\* |  |[0-9a-f]{2}) \S+\s+\S+\s+(\d+)\s+(\d+)\s+(\d+)\s+"
                      r"\S+\s+([0-9a-f]+) ", listing, re.M)
    return [(int(n), int(s), int(e), int(c), int(t, 16)) for n, s, e, c, t in rows]


def dialogue(*answers):
    return "".join(a + "\n" for a in answers)


@pytest.mark.parametrize("sector_size", [512, 4096])
def test_dialogue_table_is_read_back_by_the_peers(sandbox, sector_size):
    # The first sector's bytes outside the table survive, also those past
    # the first 512 of a larger sector.
    filler = b"\xcc" * sector_size
    path = image(sandbox, "disk.img", first_sector=filler)
    script = dialogue("n", "p", "1", "", "+10M", "n", "e", "2", "", "", "n", "l", "", "+5M",
                      "n", "l", "", "", "p", "w")
    result = sandbox.run(f"fdisk -u -b {sector_size} /tmp/disk.img", stdin=script)
    # An image file cannot re-read its table: written, warned, status 1.
    assert result.status == 1
    assert "The partition table has been altered." in result.stdout
    assert "WARNING: rereading partition table failed" in result.stdout

    total = DISK_SIZE // sector_size
    first = (63, 10 * MIB // sector_size)
    extended = (first[0] + first[1], total - first[0] - first[1])
    fifth = (extended[0] + 63, 5 * MIB // sector_size)
    sixth_start = fifth[0] + fifth[1] + 63
    sixth = (sixth_start, total - sixth_start)
    expected = [(1, *first, 0x83), (2, *extended, 0x05), (5, *fifth, 0x83), (6, *sixth, 0x83)]
    # The default end of the last one is the disk's last sector, counted in
    # its own sectors: the header shows the true size.
    assert f"{DISK_SIZE} bytes, {total} sectors" in result.stdout

    scale = sector_size // 512
    assert partx_table(path, sector_size) == [(n, s * scale, c * scale) for n, s, c, _ in expected]
    if sector_size == 512:
        assert peer_table(path) == expected
    else:
        with loop_device(path, block_size=sector_size) as number:
            assert peer_table(f"/dev/loop{number}") == expected
    with open(path, "rb") as f:
        sector = f.read(sector_size)
    assert sector[:446] == filler[:446] and sector[512:] == filler[512:]
    assert sector[510:512] == b"\x55\xaa"


SFDISK_SCRIPT = ("start=2048, size=8192, type=83, bootable\n"
                 "start=10240, size=40960, type=5\n"
                 "start=12288, size=4096, type=82\n"
                 "start=18432, size=8192, type=83\n"
                 "start=28672, size=2048, type=7\n"
                 "start=51200, type=b\n")


def expected_rows(table):
    return [(n, start, start + size - 1, size, kind) for n, start, size, kind in table]


def test_lists_a_table_that_sfdisk_wrote(sandbox):
    path = image(sandbox, "s.img")
    sfdisk_write(path, SFDISK_SCRIPT)
    result = sandbox.run("fdisk -l /tmp/s.img")
    assert result.status == 0, result.stderr
    assert our_rows(result.stdout) == expected_rows(peer_table(path))
    assert re.search(r"^/tmp/s.img1  \* ", result.stdout, re.M)
    assert "Disk /tmp/s.img: 64 MB, 67108864 bytes, 131072 sectors\n" in result.stdout


def test_lists_a_4096_byte_sector_disk_that_sfdisk_wrote(sandbox):
    path = image(sandbox, "big.img")
    with loop_device(path, block_size=4096) as number:
        device = f"/dev/loop{number}"
        sfdisk_write(device, "start=256, size=2048, type=83\nstart=4096, type=5\n"
                     "start=4352, size=1024, type=82\nstart=5632, type=83\n")
        device_node(sandbox.path("tmp", "disk"), number)
        result = sandbox.run("fdisk -l /tmp/disk")
        table = peer_table(device)
    assert result.status == 0, result.stderr
    assert "Note: sector size is 4096 (not 512)" in result.stdout
    assert our_rows(result.stdout) == expected_rows(table)
    assert f"{DISK_SIZE} bytes, {DISK_SIZE // 4096} sectors" in result.stdout


def test_listing_goes_on_past_a_disk_it_cannot_read(sandbox):
    sfdisk_write(image(sandbox, "s.img"), SFDISK_SCRIPT)
    image(sandbox, "blank.img", size=MIB)
    image(sandbox, "empty.img", size=0)
    result = sandbox.run("fdisk -l /tmp/nosuch /tmp/s.img /tmp/empty.img /tmp/blank.img")
    assert result.status == 1
    assert "fdisk: can't open '/tmp/nosuch': No such file or directory" in result.stderr
    assert "fdisk: can't read from /tmp/empty.img" in result.stderr
    assert "/tmp/s.img6 " in result.stdout
    assert "Disk /tmp/blank.img doesn't contain a valid partition table\n" in result.stdout
    # A disk without a table alone is no failure.
    assert sandbox.run("fdisk -l /tmp/blank.img").status == 0


def ebr(data=None, link=None):
    """An extended boot record: (type, start, size) of its data and link."""
    sector = bytearray(512)
    for index, entry in enumerate((data, link)):
        if entry:
            kind, start, size = entry
            struct.pack_into("<B3xB3xII", sector, 446 + 16 * index, 0, kind, start, size)
    sector[510:512] = b"\x55\xaa"
    return sector


def forged_disk(path, primaries, records, size=DISK_SIZE):
    """A disk of primaries [(type, start, size)] and records {sector: ebr}."""
    mbr = bytearray(512)
    for index, (kind, start, length) in enumerate(primaries):
        struct.pack_into("<B3xB3xII", mbr, 446 + 16 * index, 0, kind, start, length)
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.write(mbr)
        for sector, record in records.items():
            f.seek(sector * 512)
            f.write(record)
        f.truncate(size)


def test_chains_that_loop_or_point_outside_the_disk(sandbox):
    path = sandbox.path("tmp", "loop.img")
    # The second record links back to the first.
    forged_disk(path, [(5, 2048, 20480)],
                {2048: ebr((0x83, 63, 100), (5, 1000, 500)), 3048: ebr((0x83, 63, 100), (5, 0, 1))})
    result = sandbox.run("fdisk -l /tmp/loop.img")
    assert result.status == 0
    assert "Warning: deleting partitions after 6" in result.stdout
    assert [row[0] for row in our_rows(result.stdout)] == [1, 5, 6]
    # Written back, the chain ends at the record whose link was cleared.
    sandbox.run("fdisk /tmp/loop.img", stdin="w\n")
    assert [row[0] for row in peer_table(path)] == [1, 5, 6]
    assert run_peer("sfdisk", "-V", path).returncode == 0

    outside = sandbox.path("tmp", "outside.img")
    forged_disk(outside, [(0x83, 63, 1000), (5, 2048, 20480)],
                {2048: ebr((0x83, 63, 100), (5, 0xFFFFF000, 500))})
    result = sandbox.run("fdisk -l /tmp/outside.img /tmp/loop.img")
    assert result.status == 1
    assert "can't seek on /tmp/outside.img" in result.stderr
    assert "Disk /tmp/loop.img" in result.stdout


@pytest.mark.parametrize("primaries,records,shown", [
    # Overlapping primaries count their common sectors once; the logical one
    # reaches past its extended partition. The entries carry no CHS values:
    # an end sector of 0 is the 32-bit address before the first.
    ([(0x83, 63, 1000), (0x83, 500, 1000), (5, 2048, 10000)], {2048: ebr((0x83, 63, 20000))},
     ["Warning: partition 1 overlaps partition 2\n",
      "Partition 1: previous sectors 4294967295 disagrees with total 1062\n",
      "Logical partition 5 not entirely in partition 3\n",
      # 8 x 16065 sectors less the first, both primaries, the logical one and
      # its table, and 1062 - 500 given back for the overlap.
      "\n107080 unallocated sectors\n"]),
    ([(0x83, 63, 200000)], {}, ["\nTotal allocated sectors 200001 greater than CHS size 128520\n"]),
])
def test_verify_counts_the_sectors(sandbox, primaries, records, shown):
    forged_disk(sandbox.path("tmp", "v.img"), primaries, records)
    result = sandbox.run("fdisk /tmp/v.img", stdin="v\nq\n")
    assert result.status == 0, result.stderr
    for line in shown:
        assert line in result.stdout, result.stdout


def unchanged_after(sandbox, path, command, script):
    with open(path, "rb") as f:
        before = f.read()
    result = sandbox.run(command, stdin=script)
    with open(path, "rb") as f:
        assert f.read() == before, "the image changed"
    return result


@pytest.mark.parametrize("what,script", [
    ("quit after edits", dialogue("d", "1", "n", "p", "1", "", "", "q")),
    ("answers end in the middle", dialogue("d", "5", "n", "l", "")),
    ("expert quit", dialogue("x", "b", "1", "4096", "y", "q")),
])
def test_refused_runs_change_nothing(sandbox, what, script):
    path = image(sandbox, "s.img")
    sfdisk_write(path, SFDISK_SCRIPT)
    result = unchanged_after(sandbox, path, "fdisk /tmp/s.img", script)
    assert result.status == 0, result.stderr


def test_failed_runs_change_nothing(sandbox):
    blank = image(sandbox, "noise.img", size=16 * MIB, first_sector=os.urandom(510) + b"\0\0")
    result = unchanged_after(sandbox, blank, "fdisk /tmp/noise.img", dialogue("n", "p", "1", "",
                                                                              "", "p", "q"))
    assert result.status == 0
    assert "Building a new DOS disklabel" in result.stdout
    assert "/tmp/noise.img1" in result.stdout

    outside = sandbox.path("tmp", "outside.img")
    forged_disk(outside, [(5, 2048, 20480)], {2048: ebr((0x83, 63, 100), (5, 0xFFFFF000, 500))})
    result = unchanged_after(sandbox, outside, "fdisk /tmp/outside.img", dialogue("w"))
    assert result.status == 1
    assert "fdisk: can't seek on /tmp/outside.img" in result.stderr
    result = sandbox.run("fdisk /tmp/nosuch", stdin="q\n")
    assert result.status == 1
    assert "fdisk: can't open '/tmp/nosuch'" in result.stderr


# Each edit on the sfdisk table (1 primary, 2 extended, 5 to 7 logical,
# 3 primary) and the table that sfdisk reads after w: every record the edit
# touched was written.
FIRST = (1, 2048, 8192, 0x83)
EXTENDED = (2, 10240, 40960, 0x05)
LAST = (3, 51200, 79872, 0x0b)


@pytest.mark.parametrize("what,script,expected", [
    ("delete a middle logical", dialogue("d", "6"),
     [FIRST, EXTENDED, LAST, (5, 12288, 4096, 0x82), (6, 28672, 2048, 0x07)]),
    ("delete the first logical", dialogue("d", "5"),
     [FIRST, EXTENDED, LAST, (5, 18432, 8192, 0x83), (6, 28672, 2048, 0x07)]),
    ("delete the last logical", dialogue("d", "7"),
     [FIRST, EXTENDED, LAST, (5, 12288, 4096, 0x82), (6, 18432, 8192, 0x83)]),
    ("delete the extended one", dialogue("d", "2"), [FIRST, LAST]),
    ("retype a logical", dialogue("t", "6", "8e"),
     [FIRST, EXTENDED, LAST, (5, 12288, 4096, 0x82), (6, 18432, 8192, 0x8e),
      (7, 28672, 2048, 0x07)]),
    ("add a logical in the gap", dialogue("u", "n", "l", "", "+1M"),
     [FIRST, EXTENDED, LAST, (5, 12288, 4096, 0x82), (6, 18432, 8192, 0x83),
      (7, 28672, 2048, 0x07), (8, 30783, 2048, 0x83)]),
])
def test_edits_reach_the_disk(sandbox, what, script, expected):
    path = image(sandbox, "s.img")
    sfdisk_write(path, SFDISK_SCRIPT)
    result = sandbox.run("fdisk /tmp/s.img", stdin=script + "w\n")
    assert result.status == 1, result.stderr
    assert peer_table(path) == expected


def test_boot_flag_of_a_logical_partition_is_written(sandbox):
    path = image(sandbox, "s.img")
    sfdisk_write(path, SFDISK_SCRIPT)
    sandbox.run("fdisk /tmp/s.img", stdin=dialogue("a", "6", "w"))
    out = run_peer("sfdisk", "-d", path, text=True).stdout
    assert re.search(r"img6 : .*bootable", out) and re.search(r"img5 : .*type=82\n", out)
    assert re.search(r"img1 : .*bootable", out)


@pytest.mark.parametrize("what,script,shown", [
    ("a size in megabytes", dialogue("u", "n", "p", "1", "2048", "+50M", "p"),
     r"img1\s+\S+\s+\S+\s+2048\s+104447\s+102400 "),
    ("a sector inside a partition",
     dialogue("u", "n", "p", "2", "10000", "+1M", "n", "p", "1", "10500", "", "", "p"),
     r"Sector 10500 is already allocated\n.*img1\s+\S+\s+\S+\s+12048\s+131071"),
    ("+n without a suffix, in cylinders", dialogue("n", "p", "1", "", "+2", "p"),
     r"First cylinder \(1-8, default 1\).*img1\s+\S+\s+\S+\s+63\s+48194 "),
    ("extended to extended is taken", dialogue("n", "e", "1", "", "", "t", "85", "p"),
     r"Changed system type of partition 1 to 85 \(Linux extended\)"),
    ("extended to data is refused", dialogue("n", "e", "1", "", "", "t", "1", "83"),
     r"You cannot change a partition into an extended one or vice versa"),
    ("data to extended is refused", dialogue("n", "p", "1", "", "", "t", "5"),
     r"You cannot change a partition into an extended one or vice versa"),
])
def test_dialogue_answers(sandbox, what, script, shown):
    image(sandbox, "d.img")
    result = sandbox.run("fdisk /tmp/d.img", stdin=script + "q\n")
    assert result.status == 0, result.stderr
    assert re.search(shown, result.stdout, re.S), result.stdout


def test_a_geometry_beyond_32_bits_offers_no_sector_it_cannot_store(sandbox):
    # 300,000 cylinders of 16065 sectors reach past 2^32: a start there would
    # be cut to 32 bits and land somewhere else on the disk.
    path = image(sandbox, "small.img", size=MIB)
    result = sandbox.run("fdisk -C 300000 /tmp/small.img",
                         stdin=dialogue("n", "p", "1", "270000", "", "", "w"))
    assert result.status == 1, result.stderr
    assert "First cylinder (1-267350, default 1)" in result.stdout
    assert "Value is out of range" in result.stdout
    with open(path, "rb") as f:
        entry = f.read(512)[446:462]
    assert struct.unpack_from("<II", entry, 8) == (63, 0xFFFFFFFE - 63 + 1)


def test_the_partition_count_has_a_limit(sandbox):
    image(sandbox, "d.img", size=16 * MIB)
    logicals = dialogue(*["n", "l", "", "+1"] * 56)
    script = dialogue("u", "n", "p", "1", "", "+100", "n", "p", "2", "", "+100", "n", "p", "3", "",
                      "+100", "n", "e", "", "") + logicals + dialogue("n", "w")
    path = sandbox.path("tmp", "d.img")
    result = sandbox.run("fdisk /tmp/d.img", stdin=script)
    assert "The maximum number of partitions has been created" in result.stdout
    assert result.status == 1
    table = peer_table(path)
    assert len(table) == 60 and table[-1][0] == 60


def proc_partitions(text):
    """{name: 1 KiB blocks} of the vda lines of /proc/partitions."""
    return {name: int(blocks) for blocks, name in re.findall(r"^\s*\d+\s+\d+\s+(\d+)\s+(vd\w+)$",
                                                             text, re.M)}


def test_the_kernel_sees_the_table_on_a_virtio_disk(tmp_path):
    disk = tmp_path / "disk.img"
    with open(disk, "wb") as f:
        f.truncate(DISK_SIZE)
    sfdisk_write(disk, SFDISK_SCRIPT)
    guest = Guest(tmp_path)
    device = guest.add_disk(str(disk))
    # -l without operands finds the disk through /proc/partitions; w makes
    # the kernel read the new table, so the status is 0.
    result = guest.boot(
        "fdisk -l; echo listed $?; echo ==; cat /proc/partitions; echo ==\n"
        f"printf 'n\\nl\\n\\n\\nw\\n' | fdisk -u {device} > /dev/null; echo written $?\n"
        "echo ==; cat /proc/partitions\n")
    assert result.status == 0, result
    listing, before, written, after = result.output.split("==\n")
    assert listing.endswith("listed 0\n") and written == "written 0\n", result
    rows = {f"vda{n}": sectors for n, start, end, sectors, kind in our_rows(listing)}
    kernel = proc_partitions(before)
    assert set(rows) | {"vda"} == set(kernel), result
    # The kernel gives an extended partition one block of its own.
    assert all(kernel[name] == sectors // 2 for name, sectors in rows.items() if name != "vda2")
    grown = proc_partitions(after)
    assert set(grown) == set(kernel) | {"vda8"}
    assert grown["vda8"] == (51199 - (30720 + 63) + 1) // 2


def test_fixing_the_order_rebuilds_a_valid_chain(sandbox):
    path = image(sandbox, "o.img")
    sfdisk_write(path, "start=60000, size=1000, type=83\nstart=10240, size=40960, type=5\n"
                 "start=2048, size=4096, type=7\nstart=30000, size=2000, type=82\n"
                 "start=20063, size=1000, type=83\nstart=12000, size=1000, type=c\n")
    result = sandbox.run("fdisk /tmp/o.img", stdin=dialogue("p", "x", "f", "r", "p", "w"))
    first, fixed = result.stdout.split("Done\n")
    assert "Partition table entries are not in disk order" in first
    assert "not in disk order" not in fixed
    assert peer_table(path) == [(1, 2048, 4096, 0x07), (2, 10240, 40960, 0x05),
                                (3, 60000, 1000, 0x83), (5, 12000, 1000, 0x0c),
                                (6, 20063, 1000, 0x83), (7, 30000, 2000, 0x82)]
    assert run_peer("sfdisk", "-V", path).returncode == 0


@pytest.mark.parametrize("arguments", ["-b 1000 -l /tmp/x", "-b 131072 -l /tmp/x", "", "a b"])
def test_bad_arguments_show_the_usage(sandbox, arguments):
    result = sandbox.run(f"fdisk {arguments}")
    assert result.status == 1 and "Usage" in result.stderr
