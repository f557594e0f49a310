"""In the guest, on virtio disks: mke2fs, mkfs.vfat and mkswap format block
devices, the kernel mounts the file systems (ext2 served by the ext4 driver)
and swaps on the area; back on the host the machine's checkers pass what the
guest wrote."""

import re

from guest import Guest
from peers import run_peer
from test_mkfs_vfat import fsck_fat_findings

SCRIPT = r"""
mkdir -p /mnt/e /mnt/f
mke2fs -q -L gext /dev/vda >/dev/null; echo "mke2fs $?"
mount -t ext2 /dev/vda /mnt/e; echo "mount ext2 $?"
ls /mnt/e | cat
echo hello >/mnt/e/note && mkdir /mnt/e/dir && echo inside >/mnt/e/dir/file; echo "write $?"
umount /mnt/e; echo "umount $?"
mount -t ext2 -o ro /dev/vda /mnt/e && cat /mnt/e/note /mnt/e/dir/file && umount /mnt/e
mke2fs -L big /dev/vdd | grep -e '^Block size' -e 'inodes,'
mount -t ext2 /dev/vdd /mnt/e && echo large >/mnt/e/lost+found/x && umount /mnt/e; echo "large $?"
mkfs.vfat -n GFAT /dev/vdb; echo "mkfs.vfat $?"
mount -t vfat /dev/vdb /mnt/f; echo "mount vfat $?"
echo dos >/mnt/f/DOS.TXT && mkdir /mnt/f/SUB && echo deep >/mnt/f/SUB/DEEP.TXT; echo "write $?"
umount /mnt/f; echo "umount $?"
mkswap -L gswap /dev/vdc | sed 's/UUID=.*/UUID/'; echo "mkswap $?"
blkid /dev/vda /dev/vdb /dev/vdc | sed 's/ UUID="[^"]*"//'
swapon /dev/vdc; echo "swapon $?"
grep -c '^/dev/vdc ' /proc/swaps
swapoff /dev/vdc; echo "swapoff $?"
grep -c '^/dev/vdc ' /proc/swaps
true
"""

EXPECTED = """mke2fs 0
mount ext2 0
lost+found
write 0
umount 0
hello
inside
Block size=4096 (log=2)
65536 inodes, 262144 blocks
large 0
mkfs.vfat 0
mount vfat 0
write 0
umount 0
Setting up swapspace version 1, size = 33550336 bytes
UUID
mkswap 0
/dev/vda: LABEL="gext" TYPE="ext2"
/dev/vdb: LABEL="GFAT" TYPE="vfat"
/dev/vdc: LABEL="gswap" TYPE="swap"
swapon 0
1
swapoff 0
0
"""


def blank(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


def test_made_volumes_mount_and_swap_in_the_guest(tmp_path):
    ext2 = blank(tmp_path / "ext2.img", 64 << 20)
    fat = blank(tmp_path / "fat.img", 64 << 20)
    swap = blank(tmp_path / "swap.img", 32 << 20)
    large = blank(tmp_path / "large.img", 1 << 30)
    guest = Guest(tmp_path)
    for module in ("ext4", "vfat", "nls_cp437", "nls_ascii"):
        guest.add_module(module)
    for image in (ext2, fat, swap, large):
        guest.add_disk(image)
    result = guest.boot(SCRIPT)
    assert result.status == 0, result
    assert result.output == EXPECTED, result.output

    checked = run_peer("e2fsck", "-fn", ext2, text=True)
    assert checked.returncode == 0, checked.stdout
    assert re.search(r"gext: 14/\d+ files", checked.stdout), checked.stdout
    checked = run_peer("e2fsck", "-fn", large, text=True)
    assert checked.returncode == 0 and "big: 12/65536 files" in checked.stdout, checked.stdout
    listed = run_peer("mdir", "-i", fat, "-b", "::/SUB", text=True)
    assert listed.stdout == "::/SUB/DEEP.TXT\n", listed.stdout + listed.stderr
    # The label entry, two files and a directory.
    assert fsck_fat_findings(fat, used=4)[:2] == ("", 4)
