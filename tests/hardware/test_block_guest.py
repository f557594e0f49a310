"""The block control commands and hdparm on the guest's own drives: a
partition table that partprobe makes the kernel read, FAT attributes that
the machine's mtools read back, ATA and ATAPI drives on an emulated IDE bus,
a CD tray, a floppy and a RAM disk. One boot runs every check."""

import re
import subprocess

import pytest

from guest import Guest
from peers import peer

SCRIPT = r"""
step() { echo "== $*"; }
status() { echo "status $?"; }
# A drive with its tray open then refuses to be opened, rather than closing it.
echo 0 >/proc/sys/dev/cdrom/autoclose
readable() { dd if=/dev/sr0 of=/dev/null bs=2048 count=1 2>/dev/null && echo readable || echo unreadable; }

step partprobe
grep -c 'vda[0-9]' /proc/partitions
dd if=/root/table of=/dev/vda bs=512 count=1 conv=notrunc 2>/dev/null
partprobe /dev/vda; status
grep -o 'vda[0-9]' /proc/partitions
partprobe /dev/nosuch; status

step fatattr
mkdir -p /mnt/fat && mount -t vfat /dev/vdb /mnt/fat; status
fatattr /mnt/fat/hello.txt
fatattr +rhs /mnt/fat/hello.txt; status
fatattr /mnt/fat/hello.txt
fatattr +r -ra /mnt/fat/hello.txt; status
fatattr /mnt/fat/hello.txt /mnt/fat/dir
fatattr +x /mnt/fat/hello.txt; status

step rdev
rdev; status
# With the FAT volume as the root, its disk is the root device.
shared="bin sbin usr lib lib64 dev proc tmp"
for d in $shared; do [ -d /$d ] && mkdir -p /mnt/fat/$d && mount --bind /$d /mnt/fat/$d; done
chroot /mnt/fat /usr/sbin/rdev; status
for d in $shared; do [ -d /$d ] && umount /mnt/fat/$d && rmdir /mnt/fat/$d; done
umount /mnt/fat; status

step hdparm disk
hdparm -i /dev/sda; status
hdparm -I /dev/sda | grep -E 'ATA device|Model Number|LBA    user|device size with M = 1024'; status
hdparm -C /dev/sda; status
hdparm -W0 /dev/sda; status
hdparm -I /dev/sda | grep 'Write cache'
hdparm -W1 /dev/sda; status
hdparm -I /dev/sda | grep 'Write cache'
hdparm -y /dev/sda; status
hdparm -c -g /dev/sda; status
hdparm -d1 /dev/sda; status
hdparm -m /dev/sda; status
hdparm -t /dev/sda | grep -o 'disk reads: *[0-9]* MB'

step hdparm cd
hdparm -I /dev/sr0 | grep -E 'ATAPI|Likely used|Packet size'; status

step eject
readable
eject /dev/sr0; status
readable
eject -t /dev/sr0; status
readable
eject -T /dev/sr0; status
readable
eject -T /dev/sr0; status
readable
eject -s /dev/sr0; status
readable
eject -t /dev/sr0; status
eject -s /dev/vda; status

step floppy and ram disk
fdflush /dev/fd0; status
echo data >/dev/ram0 && freeramdisk /dev/ram0; status
fdflush /dev/ram0; status
raidautorun /dev/vda; status
"""

EXPECTED_FIXED = """\
== partprobe
0
status 0
vda1
vda2
partprobe: can't open '/dev/nosuch': No such file or directory
status 1
== fatattr
status 0
     a   /mnt/fat/hello.txt
status 0
rhs  a   /mnt/fat/hello.txt
status 0
 hs      /mnt/fat/hello.txt
    d    /mnt/fat/dir
fatattr: invalid character 'x'
status 1
== rdev
status 1
/dev/vdb /
status 0
status 0
"""


def test_block_commands_on_the_guests_drives(tmp_path):
    guest = Guest(tmp_path)
    for module in ("vfat", "nls_cp437", "nls_ascii", "ata_piix", "sd_mod", "sr_mod", "floppy"):
        try:
            guest.add_module(module)
        except FileNotFoundError:
            if module.startswith("nls_"):
                continue  # built in
            raise
    guest.add_module("brd", "rd_nr=1 rd_size=1024")

    table_disk = tmp_path / "table.img"
    with open(table_disk, "wb") as f:
        f.truncate(16 << 20)
    subprocess.run([peer("sfdisk"), "-q", str(table_disk)], check=True, capture_output=True,
                   input=b"label: dos\nstart=2048, size=8192, type=83\nstart=10240, type=c\n")
    guest.add_file("/root/table", table_disk.read_bytes()[:512])
    blank = tmp_path / "blank.img"
    with open(blank, "wb") as f:
        f.truncate(16 << 20)
    guest.add_disk(str(blank))

    fat = tmp_path / "fat.img"
    subprocess.run([peer("mkfs.fat"), "-C", str(fat), "16384"], check=True, capture_output=True)
    (tmp_path / "hello.txt").write_text("hello\n")
    subprocess.run([peer("mcopy"), "-i", str(fat), str(tmp_path / "hello.txt"), "::/hello.txt"],
                   check=True)
    subprocess.run([peer("mmd"), "-i", str(fat), "::/dir"], check=True)
    guest.add_disk(str(fat))

    ata = tmp_path / "ata.img"
    with open(ata, "wb") as f:
        f.truncate(8 << 20)
    guest.add_drive(str(ata), "ide", "disk", device="/dev/sda")
    cd = tmp_path / "cd.img"
    cd.write_bytes(b"korvane!" * 65536)
    guest.add_drive(str(cd), "ide", "cdrom", device="/dev/sr0")
    floppy = tmp_path / "floppy.img"
    floppy.write_bytes(bytes(1474560))
    guest.add_drive(str(floppy), "floppy", "disk", device="/dev/fd0")

    result = guest.boot(SCRIPT, timeout=600)
    assert result.status == 0, result.output
    out = result.output
    assert out.startswith(EXPECTED_FIXED), out

    # What the guest set is what the machine's mtools read.
    listing = subprocess.run([peer("mattrib"), "-i", str(fat), "::/hello.txt"], check=True,
                             capture_output=True, text=True).stdout
    assert listing.split() == ["SH", "::/hello.txt"]

    disk = section(out, "hdparm disk")
    assert disk[0] == "" and disk[1] == "/dev/sda:"
    assert re.match(r" Model=QEMU HARDDISK +, FwRev=\S+ *, SerialNo=QM0000\d", disk[3]), disk
    assert "status 0" == disk[disk.index(" Drive conforms to: " + disk_conforms(disk)) + 1]
    rest = "\n".join(disk) + "\n"
    for expected in [
        "ATA device, with non-removable media\n"
        "\tModel Number:       QEMU HARDDISK",
        "\tLBA    user addressable sectors:      16384\n"
        "\tdevice size with M = 1024*1024:           8 MBytes\nstatus 0\n",
        " drive state is:  active/idle\nstatus 0\n",
        " setting drive write-caching to 0 (off)\nstatus 0\n\t\tWrite cache\n",
        " setting drive write-caching to 1 (on)\nstatus 0\n\t   *\tWrite cache\n",
        " issuing standby command\nstatus 0\n",
        # It no longer has the IDE requests for DMA and the sector count.
        " setting using_dma to 1 (on)\nhdparm: HDIO_SET_DMA: ",
        "\nhdparm: HDIO_GET_MULTCOUNT: ",
        "disk reads:    8 MB\n",
    ]:
        assert expected in rest, expected
    # The kernel keeps the 32-bit setting of an ATA port, and knows the geometry.
    assert re.search(r"\n IO_support\t= +\d \(\d+-bit\)\n geometry\t= \d+/\d+/\d+, "
                     r"sectors = 16384, start = 0\nstatus 0\n", rest)
    assert re.search(r"hdparm: HDIO_SET_DMA: [^\n]*\nstatus 1\n", rest)
    assert re.search(r"hdparm: HDIO_GET_MULTCOUNT: [^\n]*\nstatus 0\n", rest)

    cd_lines = section(out, "hdparm cd")
    assert cd_lines[0] == "ATAPI CD-ROM, with removable media", cd_lines
    assert "\tPacket size: 12 bytes" in cd_lines and cd_lines[-1] == "status 0"

    assert section(out, "eject") == [
        "readable",
        "status 0", "unreadable",  # eject opens the tray
        "status 0", "readable",  # -t closes it
        "status 0", "unreadable",  # -T opens a closed tray
        "status 0", "readable",  # and closes an open one
        "status 0", "unreadable",  # SCSI commands open it too
        "status 0",
        "eject: not a sg device or old sg driver", "status 1",
    ]
    floppy_lines = section(out, "floppy and ram disk")
    assert floppy_lines[:2] == ["status 0", "status 0"], floppy_lines
    assert re.fullmatch(r"fdflush: /dev/ram0: .*", floppy_lines[2]) and floppy_lines[3] == "status 1"
    assert re.fullmatch(r"raidautorun: RAID_AUTORUN: .*", floppy_lines[4])
    assert floppy_lines[5:] == ["status 1"]


def section(output, name):
    """The lines between "== name" and the next step."""
    text = output.split(f"== {name}\n", 1)[1]
    return text.split("\n== ", 1)[0].rstrip("\n").split("\n")


def disk_conforms(lines):
    line = next(l for l in lines if l.startswith(" Drive conforms to: "))
    return line[len(" Drive conforms to: "):]
