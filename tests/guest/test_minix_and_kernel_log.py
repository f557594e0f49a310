"""In the guest, whose kernel has the minix driver, a real ring buffer and a
profile (booted with "profile=2"): our minix images mount and take files,
and both checkers pass them afterwards; dmesg reads, clears and sets the
level of the kernel's log; readprofile reads the kernel's profile with the kernel's symbols. One boot
runs every check."""

import os
import re

from guest import Guest
from peers import run_peer

SCRIPT = r"""
step() { echo "== $*"; "$@" 2>&1; echo "status $?"; }
fill() {
    mkdir $1/dir && echo hello > $1/dir/file && ln $1/dir/file $1/link &&
    ln -s dir/file $1/sym && mknod $1/null c 1 3 && mkfifo $1/fifo &&
    dd if=/dev/zero of=$1/big bs=1024 count=600 2>/dev/null && echo "filled $1"
}
mkdir -p /mnt/a /mnt/b
step mount -t minix /dev/vda /mnt/a
fill /mnt/a
fsck.minix /dev/vda < /dev/null
step umount /mnt/a
step fsck.minix -f /dev/vda
step mount -t minix /dev/vdb /mnt/b
fill /mnt/b
ls -a /mnt/b | tr '\n' ' '; echo
step umount /mnt/b
step fsck.minix -f /dev/vdb

dmesg -c > /dev/null; echo "cleared $?"
dmesg | wc -c
echo "<5>first" > /dev/kmsg
echo "<6><3>second a<b" > /dev/kmsg
dmesg -r | grep -E 'first|second'
dmesg | grep -E 'first|second'
dmesg -s 100 | grep -c first
dmesg -s 100000000 | grep -c first
step dmesg -n 3
cut -f1 /proc/sys/kernel/printk
step dmesg -n 99

step readprofile -i
# The package's System.map is a placeholder: the kernel's own symbols,
# in address order and without those of modules, stand in for it.
grep -v '\[' /proc/kallsyms | sort > /tmp/map
readprofile -m /tmp/map > /tmp/listing; echo "listing $?"
echo "@@"; cat /tmp/listing; echo "@@"
step readprofile -r
"""

EXPECTED = """\
== mount -t minix /dev/vda /mnt/a
status 0
filled /mnt/a
/dev/vda is mounted. Check aborted
== umount /mnt/a
status 0
== fsck.minix -f /dev/vda
fsck.minix: {banner}
Forcing filesystem check on /dev/vda
status 0
== mount -t minix /dev/vdb /mnt/b
status 0
filled /mnt/b
. .. .badblocks big dir fifo link null sym 
== umount /mnt/b
status 0
== fsck.minix -f /dev/vdb
fsck.minix: {banner}
Forcing filesystem check on /dev/vdb
status 0
cleared 0
0
<13>first
<14><3>second a<b
first
second a<b
1
1
== dmesg -n 3
status 0
3
== dmesg -n 99
dmesg: klogctl: Invalid argument
status 1
== readprofile -i
Sampling_step: 4
status 0
listing 0
"""

LISTING_ROW = re.compile(r"^ *(\d+) (\S+) +\d+\.\d{4}$")


def check_listing(listing):
    """Rows of ticks per function, the samples outside the text, and a total
    that is the sum of the rows."""
    lines = listing.splitlines()
    assert re.fullmatch(r" *\d+ \*unknown\*", lines[-2]), lines[-2:]
    total = LISTING_ROW.match(lines[-1])
    assert total and total.group(2) == "total", lines[-1]
    rows = [LISTING_ROW.match(line) for line in lines[:-2]]
    assert all(rows), listing
    assert sum(int(r.group(1)) for r in rows) == int(total.group(1))
    assert int(total.group(1)) > 0


def test_minix_mounts_and_the_kernel_log_and_profile(sandbox, tmp_path):
    # file, big, and on the second the bad-block file.
    for name, regular in (("v1.img", 2), ("v2.img", 3)):
        sandbox.write(f"tmp/{name}", b"")
    sandbox.write("tmp/bad", "3000\n3001\n")
    for command in ("mkfs.minix /tmp/v1.img 4096", "mkfs.minix -v -n 14 -l /tmp/bad /tmp/v2.img 8192"):
        assert sandbox.run(command).status == 0
    images = [sandbox.path("tmp/v1.img"), sandbox.path("tmp/v2.img")]

    guest = Guest(tmp_path)
    guest.add_module("minix")
    for image in images:
        guest.add_disk(image)
    guest.kernel_arguments += ["profile=2", "printk.time=0"]
    result = guest.boot(SCRIPT, timeout=600)
    assert result.status == 0, result

    banner = sandbox.run("fsck.minix /tmp/v1.img").stdout.splitlines()[0].split(": ", 1)[1]
    transcript, _, rest = result.output.partition("@@\n")
    assert transcript == EXPECTED.format(banner=banner)
    listing, _, tail = rest.partition("@@\n")
    check_listing(listing)
    assert tail == "== readprofile -r\nstatus 0\n"

    # What the kernel wrote passes the machine's checker and ours.
    # file, big, and on the second the bad-block file.
    for name, regular in (("v1.img", 2), ("v2.img", 3)):
        peer = run_peer("fsck.minix", "-f", sandbox.path("tmp", name), text=True)
        assert peer.returncode == 0, peer.stdout
        ours = sandbox.run(f"fsck.minix -fv /tmp/{name}")
        assert ours.status == 0, ours.stdout
        assert f"{regular:6d} regular files\n" in ours.stdout
        assert "     1 links\n     1 symbolic links\n" in ours.stdout
