"""The flash and UBI tools: operand errors and volname on the host, and
every tool at its job in the guest, on a simulated NAND chip with bad
blocks cut in two: raw pages on the first part, UBI on the second."""

import random

from cases import case, cases, contains
from guest import Guest


@cases(
    case("dump without a device", "nanddump", status=1, stderr=contains("Usage")),
    case("dump with an unknown bad-block policy", "nanddump --bb=keepbad /dev/null", status=1,
         stderr=contains("Usage")),
    case("dump of no flash", "nanddump /dev/null", status=1, stderr=contains("MEMGETINFO")),
    case("rmvol of no UBI node", "ubirmvol -n 0 /dev/nosuch", status=1,
         stderr=contains("can't open '/dev/nosuch'")),
    case("rename with an odd name count", "ubirename /dev/ubi0 a", status=1,
         stderr=contains("Usage")),
    case("volname of a missing device", "volname /nosuch", status=1,
         stderr=contains("can't open '/nosuch'")),
    case("volname with two operands", "volname a b", status=1, stderr=contains("Usage")),
)
def test_flash_operands(sandbox, case):
    sandbox.check(case)


def test_volname_reads_the_primary_volume_descriptor(sandbox):
    image = bytearray(40000)
    image[32808:32840] = b"KORVANE_DISC".ljust(32)
    with open(sandbox.path("tmp/disc.iso"), "wb") as f:
        f.write(image)
    result = sandbox.run("volname /tmp/disc.iso")
    assert (result.status, result.stdout) == (0, "KORVANE_DISC" + " " * 20 + "\n")
    # A label cut short by the end of the device is an error, not a guess.
    with open(sandbox.path("tmp/short.iso"), "wb") as f:
        f.write(bytes(32820))
    assert sandbox.run("volname /tmp/short.iso").status == 1


SCRIPT = r"""
step() { echo "== $*"; }
status() { echo "status $?"; }
same() { cmp "$1" "$2" && echo same; }
block=$(cat /sys/class/mtd/mtd0/erasesize) page=$(cat /sys/class/mtd/mtd0/writesize)
echo "mtd0 $(cat /sys/class/mtd/mtd0/size) block $block page $page oob $(cat /sys/class/mtd/mtd0/oobsize)"

step nandwrite
nandwrite /dev/mtd0 /root/image; status
head -c 1000 /root/image >/root/odd
nandwrite -s $((4 * block)) /dev/mtd0 /root/odd; status
nandwrite -p -s $((4 * block)) /dev/mtd0 /root/odd; status
nandwrite -s 100 /dev/mtd0 /root/odd; status

step nanddump
nanddump -l 40960 -f /root/skipped /dev/mtd0; status
same /root/image /root/skipped
nanddump --bb=padbad -l $((block + 40960)) /dev/mtd0 >/root/padded; status
head -c $block /root/padded | od -An -tx1 | sort -u
tail -c 40960 /root/padded >/root/tail && same /root/image /root/tail
nanddump -s $((4 * block)) -l $((2 * page)) /dev/mtd0 | od -An -tx1 -j 992
nanddump -o -s $((2 * block)) -l $page /dev/mtd0 | wc -c
nanddump -n -s $((2 * block)) -l $page /dev/mtd0 | wc -c
nanddump -s 100 /dev/mtd0; status
nanddump -s $((5 * block)) -l $page /dev/mtd0 | head -c 16 | od -An -tx1

step no room
size=$(cat /sys/class/mtd/mtd0/size)
dd if=/dev/zero of=/root/big bs=1 count=1 seek=$size 2>/dev/null
nandwrite -p /dev/mtd0 /root/big >/root/log; status
grep -c Writing /root/log
dd if=/dev/zero of=/root/over bs=1 count=1 seek=$((size - 2 * block)) 2>/dev/null
nandwrite /dev/mtd0 /root/over >/dev/null; status

step attach
ubiattach /dev/ubi_ctrl; status
ubiattach -m 1 /dev/ubi_ctrl; status
cat /sys/class/ubi/ubi0/mtd_num

step mkvol
ubimkvol -N first -s 64KiB /dev/ubi0; status
ubimkvol -s 1 /dev/ubi0; status
ubimkvol -N x /dev/ubi0; status
ubimkvol -N NAME128 -s 1 /dev/ubi0 2>/root/err; status
cut -c1-40 /root/err
ubimkvol -N still -t static -n 5 -s 20000 /dev/ubi0; status
for v in 0 5; do echo "$v $(cat /sys/class/ubi/ubi0_$v/name) $(cat /sys/class/ubi/ubi0_$v/type)"; done
ubimkvol -N rest -m /dev/ubi0; status
cat /sys/class/ubi/ubi0/avail_eraseblocks

step rmvol and rsvol
ubirmvol /dev/ubi0; status
ubirsvol -s 1 /dev/ubi0; status
ls /sys/class/ubi | grep _
ubirmvol -N rest /dev/ubi0; status
ubirmvol -N rest /dev/ubi0; status
ls /sys/class/ubi | grep _
before=$(cat /sys/class/ubi/ubi0_0/reserved_ebs)
ubirsvol -N first -s 128KiB /dev/ubi0; status
[ $(cat /sys/class/ubi/ubi0_0/reserved_ebs) -gt $before ] && echo grown
ubirsvol -n 0 /dev/ubi0; status

step updatevol
{ dd bs=1000 count=1 of=/dev/null 2>/dev/null; ubiupdatevol /dev/ubi0_0 -; } </root/image; status
tail -c 39960 /root/image >/root/rest && head -c 39960 /dev/ubi0_0 >/root/volume &&
    same /root/rest /root/volume
ubiupdatevol /dev/ubi0_0 /root/image; status
head -c 40960 /dev/ubi0_0 >/root/volume && same /root/image /root/volume
cat /root/image | ubiupdatevol /dev/ubi0_0 -; status
head -c 40960 /dev/ubi0_0 >/root/volume && same /root/image /root/volume
ubiupdatevol -s 50000 /dev/ubi0_0 /root/image; status
head -c 40960 /dev/ubi0_0 >/root/volume && same /root/image /root/volume
cat /root/odd | ubiupdatevol -a -s 1000 /dev/ubi0_5 -; status
cat /dev/ubi0_5 | wc -c
same /root/odd /dev/ubi0_5
ubiupdatevol -s 1000 /dev/ubi0_5 /root/image; status
cat /dev/ubi0_5 | wc -c
head -c 1000 /root/image | cmp - /dev/ubi0_5 && echo same
head -c 1000 /root/image | ubiupdatevol -s 40960 /dev/ubi0_0 -; status
ubiupdatevol -t /dev/ubi0_0; status
head -c 4 /dev/ubi0_0 | od -An -tx1
ubiupdatevol /dev/ubi0 /root/image; status

step rename
ubirename /dev/ubi0 first one still two; status
for v in 0 5; do cat /sys/class/ubi/ubi0_$v/name; done
ubirename /dev/ubi0 nosuch three; status

step detach
ubidetach /dev/ubi_ctrl; status
ubidetach -d 0 /dev/ubi_ctrl; status
[ -e /sys/class/ubi/ubi0 ] || echo detached
ubiattach -m 1 -d 3 -O $(cat /sys/class/mtd/mtd1/subpagesize) /dev/ubi_ctrl; status
cat /sys/class/ubi/ubi3_5/name
ubidetach -d 3 /dev/ubi_ctrl; status
""".replace("NAME128", "n" * 128)

# Every step and its status. The bad blocks are stepped over on the way in
# and out, or shown as erased with padbad; input one byte beyond the good
# blocks is no room, padded or not; a piped image without a size, a
# size beyond the image and input that ends early each fail before the
# volume is changed or as the copy ends, never with status 0.
EXPECTED = """\
mtd0 524288 block 16384 page 512 oob 16
== nandwrite
Skipping bad block at 0x00000000
Writing at 0x00004000
Writing at 0x00008000
Writing at 0x0000c000
status 0
Writing at 0x00010000
nandwrite: input size is not rounded up to page size, use -p to zero pad
status 1
Writing at 0x00010000
status 0
nandwrite: start address is not page aligned
status 1
== nanddump
status 0
same
status 0
 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff
*
same
 a5 a5 a5 a5 a5 a5 a5 a5 00 00 00 00 00 00 00 00
 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
528
512
nanddump: start address is not page aligned
status 1
 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff
== no room
nandwrite: not enough space in MTD device
status 1
30
nandwrite: not enough space in MTD device
status 1
== attach
ubiattach: MTD device not specified
status 1
status 0
1
== mkvol
status 0
ubimkvol: name not specified
status 1
ubimkvol: size not specified
status 1
status 1
ubimkvol: volume name too long: 'nnnnnnn
status 0
0 first dynamic
5 still static
status 0
0
== rmvol and rsvol
ubirmvol: volume id or name not specified
status 1
ubirsvol: volume id or name not specified
status 1
ubi0_0
ubi0_1
ubi0_5
status 0
ubirmvol: volume 'rest' not found
status 1
ubi0_0
ubi0_5
status 0
grown
ubirsvol: size not specified
status 1
== updatevol
status 0
same
status 0
same
ubiupdatevol: '-' is not a regular file: give its size with -s
status 1
same
ubiupdatevol: '/root/image' is shorter than the size
status 1
same
status 0
1000
same
status 0
1000
same
ubiupdatevol: '-' ended 39960 bytes short of the size
status 1
status 0
 ff ff ff ff
ubiupdatevol: UBI device name '/dev/ubi0' is not /dev/ubiN_M
status 1
== rename
status 0
one
two
ubirename: volume 'nosuch' not found
status 1
== detach
ubidetach: UBI device not specified
status 1
status 0
detached
status 0
two
status 0
"""


def test_flash_tools_in_the_guest(tmp_path):
    guest = Guest(tmp_path)
    # A 16 MiB chip, two devices of 32 and 96 erase blocks at its start; blocks
    # 0 and 5 of the first and block 8 of the second are bad.
    guest.add_module("nandsim", "id_bytes=0x98,0x73 parts=32,96 badblocks=0,5,40")
    guest.add_module("ubi")
    guest.add_file("/root/image", bytes(random.Random(7).randrange(256) for _ in range(40960)))
    result = guest.boot(SCRIPT, timeout=600)
    assert result.status == 0, result.output
    assert result.output == EXPECTED
