"""mdev and the module tools on the guest's kernel, in one boot: the kernel
package's own modules, compressed with xz and gzip and left plain, are
loaded with their dependencies, aliases, options and blacklists and removed
again; mdev makes /dev from the kernel's devices and events, renames nodes
by its rules and feeds a firmware request."""

import os

from compressed_modules import SUFFIX, stored
from guest import Guest, _module_dependencies

# The modules the checks use, by path below kernel/, and how each is stored.
MODULES = {
    "drivers/mtd/mtd.ko": "xz",
    "lib/bch.ko": "gz",
    "drivers/mtd/nand/nandcore.ko": "plain",
    "drivers/mtd/nand/raw/nand.ko": "gz",
    "drivers/mtd/nand/raw/nandsim.ko": "xz",
    "drivers/mtd/ubi/ubi.ko": "xz",
    "drivers/block/brd.ko": "xz",
    "fs/fat/fat.ko": "xz",
    "fs/fat/vfat.ko": "gz",
    "fs/fat/msdos.ko": "xz",
    "lib/test_firmware.ko": "xz",
}

SCRIPT = r"""
step() { echo "== $*"; "$@" 2>&1; echo "status $?"; }
loaded() { for m in "$@"; do grep -q "^$m " /proc/modules && echo "$m loaded" || echo "$m absent"; done; }
cd /lib/modules/$(uname -r)

echo "-- depmod"
step depmod
grep -c . modules.dep.kv
grep '^kernel/fs/fat/vfat.ko.gz ' modules.dep.kv | cut -d' ' -f1,2
sed -n '/^kernel\/drivers\/mtd\/nand\/raw\/nandsim.ko.xz/{n;p}' modules.dep.kv

echo "-- a chain of dependencies, options of the module and of /etc/modules"
echo erase_delay=3 > /etc/modules/nandsim
step modprobe nandsim access_delay=7
loaded mtd bch nandcore nand nandsim
cat /sys/module/nandsim/parameters/access_delay /sys/module/nandsim/parameters/erase_delay
lsmod | grep -c '^nand'

echo "-- aliases, also a pattern and one already loaded"
step modprobe fs-vfat
loaded fat vfat
step modprobe fs-vfat
step modprobe block-major-1-5 rd_nr=2 rd_size=1024
loaded brd
cat /sys/module/brd/parameters/rd_nr
step modprobe nosuch-module

echo "-- blacklists, with the cache and without"
echo blacklist > /etc/modules/msdos
step modprobe msdos
loaded msdos
mv modules.dep.kv /tmp/saved.kv
step modprobe msdos
loaded msdos
test -e modules.dep.kv || echo "no cache written by a name"

echo "-- without a cache the walk loads a module at once"
step modprobe ubi
loaded ubi
mv /tmp/saved.kv modules.dep.kv

echo "-- removal"
step modprobe -r nandsim
loaded nandsim nand nandcore bch mtd
step modprobe -r mtd
step modprobe -r nosuch
step modprobe -rq nosuch
step rmmod nosuch ubi
loaded ubi
step rmmod -q nosuch
step modprobe -r mtd
loaded mtd

echo "-- insmod and lsmod"
step rmmod vfat fat
loaded fat
step insmod kernel/fs/fat/fat.ko.xz
lsmod | grep -c '^fat '
step insmod kernel/fs/fat/fat.ko.xz
step insmod kernel/nosuch.ko
step insmod kernel/drivers/mtd/nand/raw/nand.ko.gz

echo "-- modinfo"
step modinfo -F depends nandsim vfat
step modinfo -F alias /lib/modules/$(uname -r)/kernel/fs/fat/vfat.ko.gz
step modinfo -n -l fat nosuch

echo "-- a cycle in the cache, and a damaged cache"
cp modules.dep.kv /tmp/saved.kv
printf 'kernel/alpha.ko\nbeta\n\nkernel/beta.ko\nalpha\n\n' > modules.dep.kv
step modprobe alpha
printf 'kernel/alpha.ko\nbeta\nkernel/beta.ko\n' > modules.dep.kv
step modprobe alpha
cp /tmp/saved.kv modules.dep.kv

echo "-- mdev -s"
mount -t tmpfs mdev /dev
cat > /etc/mdev.conf <<'EOF'
null 0:0 666
ram([0-9]+) 0:0 640 >disk/ram%1
-zero 0:0 600 @echo made $MDEV >> /tmp/made
zero 0:0 644
ptmx 0:0 600 =misc/
EOF
step mdev -s
stat -c '%n %F %a %t:%T' /dev/null /dev/zero /dev/misc/ptmx /dev/ram0 /dev/disk/ram0
cat /tmp/made
test -e /dev/ptmx || echo "no ptmx at the top"

echo "-- mdev -d"
rmmod brd
step mdev -d
# Polls for a condition, at most a minute.
wait_for() { n=0; while ! test "$@"; do n=$((n+1)); [ $n -gt 600 ] && echo "timed out: $*" && return; sleep 0.1; done; }
modprobe brd rd_nr=3 rd_size=1024
wait_for -e /dev/disk/ram2
stat -c '%n %F %a %t:%T' /dev/disk/ram2
readlink /dev/ram2
rmmod brd
wait_for ! -e /dev/disk/ram2
test -e /dev/ram2 || echo "ram2 and its link gone"

echo "-- firmware"
modprobe test_firmware
kill $(pidof mdev)
echo 1 > /proc/sys/kernel/firmware_config/force_sysfs_fallback
unshare -m sh -c 'mount -t tmpfs fw /lib/firmware && printf "firmware for the test" > /lib/firmware/korvane-test.bin && mdev -d'
echo -n korvane-test.bin > /sys/devices/virtual/misc/test_firmware/trigger_request && echo "request done"
# The kernel's record of the load; reading the log waits at its end.
timeout 2 cat /dev/kmsg | grep -o 'test_firmware: loaded: [0-9]*'
"""

EXPECTED_MODULES = """\
-- depmod
== depmod
status 0
{lines}
kernel/fs/fat/vfat.ko.gz fs_vfat
mtd nand
-- a chain of dependencies, options of the module and of /etc/modules
== modprobe nandsim access_delay=7
status 0
mtd loaded
bch loaded
nandcore loaded
nand loaded
nandsim loaded
7
3
3
-- aliases, also a pattern and one already loaded
== modprobe fs-vfat
status 0
fat loaded
vfat loaded
== modprobe fs-vfat
status 0
== modprobe block-major-1-5 rd_nr=2 rd_size=1024
status 0
brd loaded
2
== modprobe nosuch-module
modprobe: module 'nosuch_module' not found
status 1
-- blacklists, with the cache and without
== modprobe msdos
status 0
msdos absent
== modprobe msdos
status 0
msdos absent
no cache written by a name
-- without a cache the walk loads a module at once
== modprobe ubi
status 0
ubi loaded
-- removal
== modprobe -r nandsim
status 0
nandsim absent
nand absent
nandcore absent
bch absent
mtd loaded
== modprobe -r mtd
modprobe: remove 'mtd': Resource temporarily unavailable
status 1
== modprobe -r nosuch
modprobe: module 'nosuch' not found
status 1
== modprobe -rq nosuch
status 1
== rmmod nosuch ubi
rmmod: remove 'nosuch': No such file or directory
status 1
ubi absent
== rmmod -q nosuch
status 1
== modprobe -r mtd
status 0
mtd absent
-- insmod and lsmod
== rmmod vfat fat
status 0
fat absent
== insmod kernel/fs/fat/fat.ko.xz
status 0
1
== insmod kernel/fs/fat/fat.ko.xz
insmod: can't insert 'kernel/fs/fat/fat.ko.xz': File exists
status 1
== insmod kernel/nosuch.ko
insmod: read error from 'kernel/nosuch.ko': No such file or directory
insmod: can't read 'kernel/nosuch.ko': No such file or directory
status 1
== insmod kernel/drivers/mtd/nand/raw/nand.ko.gz
insmod: can't insert 'kernel/drivers/mtd/nand/raw/nand.ko.gz': unknown symbol in module or invalid parameter
status 1
-- modinfo
== modinfo -F depends nandsim vfat
mtd,nand
fat
status 0
== modinfo -F alias /lib/modules/{release}/kernel/fs/fat/vfat.ko.gz
fs-vfat
status 0
== modinfo -n -l fat nosuch
filename:       kernel/fs/fat/fat.ko.xz
license:        GPL
modinfo: module 'nosuch' not found
status 1
-- a cycle in the cache, and a damaged cache
== modprobe alpha
modprobe: read error from 'kernel/beta.ko': No such file or directory
modprobe: 'kernel/beta.ko': unknown symbol in module or invalid parameter
modprobe: read error from 'kernel/alpha.ko': No such file or directory
modprobe: 'kernel/alpha.ko': unknown symbol in module or invalid parameter
status 1
== modprobe alpha
modprobe: error in modules.dep.kv at 'kernel/beta.ko'
status 1
"""

EXPECTED_DEVICES = """\
-- mdev -s
== mdev -s
status 0
/dev/null character special file 666 1:3
/dev/zero character special file 644 1:5
/dev/misc/ptmx character special file 600 5:2
/dev/ram0 symbolic link 777 0:0
/dev/disk/ram0 block special file 640 1:0
made zero
no ptmx at the top
-- mdev -d
== mdev -d
status 0
/dev/disk/ram2 block special file 640 1:2
disk/ram2
ram2 and its link gone
-- firmware
request done
test_firmware: loaded: 21
"""


def test_device_nodes_and_modules_in_the_guest(tmp_path):
    guest = Guest(tmp_path)
    release = os.path.basename(guest.module_root)
    known = {os.path.basename(p)[:-3].replace("-", "_") for p in MODULES}
    with_dependencies = 0
    for path, how in MODULES.items():
        original = os.path.join(guest.module_root, "kernel", path)
        hard, _ = _module_dependencies(original)
        assert {d.replace("-", "_") for d in hard} <= known, (path, hard)
        with_dependencies += bool(hard)
        with open(original, "rb") as f:
            guest.add_file(f"lib/modules/{release}/kernel/{path}{SUFFIX[how]}",
                           stored(f.read(), how))
    # The kernel build's list, which modinfo reads.
    guest.add_file(f"lib/modules/{release}/modules.dep",
                   "".join(f"kernel/{p}{SUFFIX[h]}:\n" for p, h in MODULES.items()))
    guest.add_file("etc/modules/.keep", "")
    guest.image.directory("lib/firmware")
    result = guest.boot(SCRIPT, timeout=900)
    assert result.status == 0, result
    modules, _, devices = result.output.partition("-- mdev -s\n")
    expected = EXPECTED_MODULES.format(lines=len(MODULES) + with_dependencies, release=release)
    assert modules == expected, result.output
    assert "-- mdev -s\n" + devices == EXPECTED_DEVICES, result.output
