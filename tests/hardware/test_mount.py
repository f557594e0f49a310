"""mount, mountpoint and umount in the sandbox's own mount namespace; loop
devices, swap, every mount of the table and the switch to a real root in the
guest."""

import os
import subprocess

import pytest

from cases import case, cases, contains
from guest import Guest
from peers import peer

NOBODY = (65534, 65534)


def mounts_of(result_text, target):
    """The /proc/mounts line of a target, from a `cat /proc/mounts` output."""
    lines = [line for line in result_text.splitlines() if line.split(" ")[1:2] == [target]]
    return lines[-1] if lines else None


def run_script(sandbox, script, **settings):
    sandbox.write("tmp/script", script)
    return sandbox.run(["sh", "/tmp/script"], **settings)


def test_listing_and_types(sandbox):
    result = run_script(sandbox, "mkdir -p /mnt/a && mount -t tmpfs -o size=1m,NOEXEC,RO x /mnt/a\n"
                                 "mount -t tmpfs\n")
    assert result.status == 0, result.stderr
    assert "x on /mnt/a type tmpfs (ro," in result.stdout
    line = [l for l in result.stdout.splitlines() if "/mnt/a" in l][0]
    assert "noexec" in line and "size=1024k" in line
    assert all(" type tmpfs " in l for l in result.stdout.splitlines())


@pytest.mark.parametrize("options,expected", [
    ("-o ro,rw -r", "ro"),  # the word given last decides
    ("-o ro -w", "rw"),
    ("--ro", "ro"),
    ("-o loud,nosuid", "nosuid"),
])
def test_option_words(sandbox, options, expected):
    result = run_script(sandbox, f"mkdir -p /mnt/a && mount -t tmpfs {options} x /mnt/a && "
                                 "grep ' /mnt/a ' /proc/mounts\n")
    assert result.status == 0, result.stderr
    assert expected in result.stdout.split(" ")[3].split(",")


def test_bind_and_directories_and_colons(sandbox):
    result = run_script(sandbox, """
mkdir -p /tmp/src /tmp/a:b /mnt/b1 /mnt/b2 /mnt/b3 /mnt/b4 /mnt/b5
echo in-source > /tmp/src/file
echo in-colon > /tmp/a:b/file
mount --bind /tmp/src /mnt/b1 && cat /mnt/b1/file
mount /tmp/src /mnt/b2 && cat /mnt/b2/file
mount /tmp/a:b /mnt/b3 && cat /mnt/b3/file
cd /tmp && mount --bind a:b /mnt/b4 && cat /mnt/b4/file
mount --bind //tmp/src /mnt/b5 && cat /mnt/b5/file
""")
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout == "in-source\nin-source\nin-colon\nin-colon\nin-source\n"


def test_the_table(sandbox):
    sandbox.write("etc/fstab", """\
# device  directory  type  options
tmpfs   /mnt/t1  tmpfs  size=2m  0 0
tmpfs   /mnt/t2  tmpfs  noauto   0 0
/dev/sw none     swap   sw       0 0
tmpfs   /mnt/t3  tmpfs  sw       0 0
/nosuch /mnt/t4  ext4   nofail   0 0
tmpfs   /mnt/t5  tmpfs  ro,user  0 0
""")
    result = run_script(sandbox, """
mkdir -p /mnt/t1 /mnt/t2 /mnt/t3 /mnt/t4 /mnt/t5
mount -a; echo "all $?"
mount -a; echo "again $?"
mount -av 2>&1 | grep -c 'already mounted'
grep -c ' /mnt/t[1-5] ' /proc/mounts
mount /mnt/t2; echo "one $?"
grep ' /mnt/t2 ' /proc/mounts | cut -d' ' -f1-3
mount /mnt/nowhere; echo "missing $?"
mount -o remount,ro /mnt/t1; echo "remount $?"
grep ' /mnt/t1 ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1
""")
    assert result.stdout == ("all 0\nagain 0\n2\n2\none 0\ntmpfs /mnt/t2 tmpfs\nmissing 1\n"
                             "remount 0\nro\n")
    assert "mount: can't find /mnt/nowhere in /etc/fstab" in result.stderr


def test_failures_and_the_dry_run(sandbox):
    result = run_script(sandbox, """
mkdir -p /mnt/a
mount -t nosuchfs x /mnt/a; echo "bad type $?"
mount -f -vv -t tmpfs -o size=1m x /mnt/a; echo "fake $?"
grep -c ' /mnt/a ' /proc/mounts
mount -t tmpfs x /mnt/missing; echo "no target $?"
""")
    assert result.stdout == "bad type 255\nfake 0\n0\nno target 255\n"
    assert "mount: mounting x on /mnt/a failed: No such device" in result.stderr
    assert "mount: would do mount('x','/mnt/a','tmpfs',0x00008000,'size=1m')" in result.stderr


def test_the_failure_count_of_the_whole_table_stops_at_255(sandbox):
    sandbox.write("etc/fstab", "x /mnt/f nosuchfs defaults 0 0\n" * 256)
    result = run_script(sandbox, "mkdir -p /mnt/f; mount -a 2>/dev/null; echo $?\n")
    assert result.stdout == "255\n"


def test_an_ordinary_user_mounts_only_as_the_table_says(sandbox):
    sandbox.make_private_binary()
    os.chmod(sandbox.path("bin/korvane"), 0o4755)
    sandbox.write("etc/fstab", "tmpfs /mnt/u tmpfs nosuid,nodev,user 0 0\n")
    os.makedirs(sandbox.path("mnt/u"))
    for command, message in [("mount -o suid /mnt/u", "you must be root"),
                             ("mount -w /mnt/u", "you must be root"),
                             ("mount -o mode=4777 /mnt/u", "you must be root"),
                             ("mount --exec /mnt/u", "you must be root"),
                             ("mount tmpfs /mnt/u", "you must be root"),
                             ("mount -a", "you must be root")]:
        result = sandbox.run(command, user=NOBODY)
        assert result.status != 0 and message in result.stderr, command
    result = sandbox.run("mount /mnt/u", user=NOBODY)
    assert result.status == 0, result.stderr
    sandbox.write("etc/fstab", "")
    assert sandbox.run("mount -a", user=NOBODY).status == 0


@pytest.mark.parametrize("words, expected", [
    ("user", {"nosuid", "nodev", "noexec"}),
    ("users", {"nosuid", "nodev", "noexec"}),
    ("user,exec", {"nosuid", "nodev"}),
    ("suid,dev,users", {"nosuid", "nodev", "noexec"}),
    ("users,suid,dev,exec", set()),
])
def test_an_entry_for_users_is_mounted_nosuid_nodev_noexec(sandbox, words, expected):
    """A user who owns what is mounted must not run it as root; only a later
    word of the entry itself allows it."""
    sandbox.make_private_binary()
    os.chmod(sandbox.path("bin/korvane"), 0o4755)
    sandbox.write("etc/fstab", f"tmpfs /mnt/u tmpfs {words} 0 0\n")
    os.makedirs(sandbox.path("mnt/u"))
    for user in (NOBODY, None):
        result = run_script(sandbox, "mount /mnt/u && grep ' /mnt/u ' /proc/mounts\n", user=user)
        assert result.status == 0, result.stderr
        options = set(result.stdout.split(" ")[3].split(","))
        assert options & {"nosuid", "nodev", "noexec"} == expected, (user, result.stdout)


@cases(
    case("the root", "mountpoint /", stdout="/ is a mountpoint\n"),
    case("a plain directory", "mountpoint /tmp/d", status=1, stdout="/tmp/d is not a mountpoint\n"),
    case("quiet", "mountpoint -q /tmp/d", status=1),
    case("a file", "mountpoint /tmp/f", status=1, stderr=contains("/tmp/f")),
    case("quiet file", "mountpoint -q /tmp/f", status=1),
    case("-x on no device", "mountpoint -x /tmp/f", status=1, stderr=contains("/tmp/f")),
    case("-x on a block device", "mountpoint -x /tmp/blk", stdout="7:5\n"),
    case("-d of the root", "mountpoint -d /proc", stdout=contains(":")),
    case("no operand", "mountpoint", status=1, stderr=contains("Usage")),
)
def test_mountpoint(sandbox, case):
    os.makedirs(sandbox.path("tmp/d"))
    sandbox.write("tmp/f", "")
    os.mknod(sandbox.path("tmp/blk"), 0o600 | 0o060000, os.makedev(7, 5))
    sandbox.check(case)


def test_umount(sandbox):
    result = run_script(sandbox, """
mkdir -p /mnt/a /mnt/b /mnt/c /tmp/src
mount -t tmpfs first /mnt/a
mount --bind /tmp/src /mnt/b
umount /mnt/a; echo "dir $?"
umount /tmp/nothing; echo "not mounted $?"
mount -t tmpfs shared /mnt/a && mount -t tmpfs shared /mnt/c
cd /mnt/c && umount /mnt/c; echo "busy $?"
umount -r /mnt/c; echo "busy remount $?"
cd / && grep -c ' /mnt/[abc] ' /proc/mounts
umount; echo "no operand $?"
""")
    assert result.stdout == ("dir 0\nnot mounted 1\nbusy 1\nbusy remount 0\n3\nno operand 1\n")
    assert "umount: can't unmount /tmp/nothing: " in result.stderr
    assert "umount: shared busy - remounted read-only" in result.stderr


# ---- in the guest -----------------------------------------------------------

def make_image(path, size_mib, *mkfs):
    with open(path, "wb") as f:
        f.truncate(size_mib << 20)
    subprocess.run([peer(mkfs[0]), *mkfs[1:], str(path)], check=True, capture_output=True)


def test_loop_devices_swap_and_the_whole_table(tmp_path):
    make_image(tmp_path / "data.img", 16, "mkfs.ext4", "-q", "-L", "data")
    guest = Guest(tmp_path)
    for module in ("loop", "ext4"):
        guest.add_module(module)
    guest.add_host_file("/root/data.img", tmp_path / "data.img")
    guest.add_file("/etc/fstab", "LABEL=data /mnt/d auto defaults 0 0\n"
                                 "tmpfs /mnt/t tmpfs size=1m 0 0\n"
                                 "/root/swapfile none swap sw 0 0\n")
    result = guest.boot("""
mkdir -p /mnt/img /mnt/d /mnt/t
losetup -f; echo "free $?"
mount /root/data.img /mnt/img; echo "image $?"
grep ' /mnt/img ' /proc/mounts | cut -d' ' -f1,3
losetup -a | cut -d: -f1
umount -d /mnt/img; echo "umount $?"
losetup -a | wc -l
losetup -f /root/data.img && losetup /dev/loop0; echo "bound $?"
blkid /dev/loop0
mount -a; echo "all $?"
grep -c ' /mnt/[dt] ' /proc/mounts
umount -a -t tmpfs; echo "umount tmpfs $?"
grep -c ' /mnt/t ' /proc/mounts
umount /mnt/d && losetup -d /dev/loop0; echo "detached $?"
dd if=/dev/zero of=/root/swapfile bs=1024 count=1024 2>/dev/null
chmod 600 /root/swapfile
truncate -s 1M /root/sparse && chmod 600 /root/sparse
swapon /root/sparse; echo "sparse $?"
swapon -e /root/nosuch; echo "missing $?"
""")
    assert result.status == 0, result
    expected_start = ("/dev/loop0\nfree 0\nimage 0\n/dev/loop0 ext4\n/dev/loop0\numount 0\n0\n"
                      "/dev/loop0: 0 /root/data.img\nbound 0\n")
    assert result.output.startswith(expected_start), result
    assert "swapon: /root/sparse: file has holes" in result.output
    assert "sparse 1\nmissing 0\n" in result.output


def test_swap_areas_go_on_and_off(tmp_path):
    guest = Guest(tmp_path)
    guest.add_module("brd", "rd_nr=2 rd_size=2048")
    # Option words are whole words: "pri" and "noauto" inside another word
    # are neither.
    guest.add_file("/etc/fstab", "/dev/ram0 none swap sw,comment=apri=9,pri=7 0 0\n"
                                 "/dev/ram1 none swap sw,comment=noauto,nodiscard 0 0\n")
    # A swap header: version 1 and the last page at 1024, the mark at the
    # end of the first page.
    result = guest.boot("""
for ram in /dev/ram0 /dev/ram1; do
    printf 'SWAPSPACE2' | dd of=$ram bs=1 seek=4086 conv=notrunc 2>/dev/null
    printf '\\001\\000\\000\\000\\377\\001' | dd of=$ram bs=1 seek=1024 conv=notrunc 2>/dev/null
done
swapon -p 40000 /dev/ram0; echo "on $?"
grep '^/dev/ram0' /proc/swaps | tr -s ' \t' ' ' | cut -d' ' -f5
swapoff /dev/ram0; echo "off $?"
grep -c '^/dev/ram0' /proc/swaps
swapon -a; echo "all $?"
grep '^/dev/ram0' /proc/swaps | tr -s ' \t' ' ' | cut -d' ' -f5
grep -c '^/dev/ram1' /proc/swaps
swapoff -a; echo "all off $?"
grep -c '^/dev/ram' /proc/swaps || true
""")
    assert result.status == 0, result
    assert result.output == "on 0\n32767\noff 0\n0\nall 0\n7\n1\nall off 0\n0\n", result


def test_an_initramfs_enters_a_real_root_found_by_its_label(tmp_path):
    guest = Guest(tmp_path)
    guest.add_module("ext4")
    tree = tmp_path / "tree"
    tree.mkdir()
    guest.export_tree(str(tree), skip=("guest",))
    (tree / "marker").write_text("on the real root\n")
    (tree / "guest").mkdir()
    helper = os.path.join(os.path.dirname(guest.binary), "guest_helper")
    with open(helper, "rb") as source, open(tree / "guest" / "helper", "wb") as target:
        target.write(source.read())
    os.chmod(tree / "guest" / "helper", 0o755)
    disk = tmp_path / "root.img"
    with open(disk, "wb") as f:
        f.truncate(256 << 20)
    made = subprocess.run([peer("mkfs.ext4"), "-q", "-L", "realroot", "-d", str(tree), str(disk)],
                          capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    guest.add_disk(str(disk))
    guest.add_file("/init", "")
    guest.add_file("/initramfs-only", "gone after the switch\n")
    result = guest.boot("""
mkdir /newroot
echo "found $(findfs LABEL=realroot)"
mount LABEL=realroot /newroot || exit 2
mkdir /same-device
switch_root /same-device /bin/sh; echo "same device $?"
exec switch_root /newroot /bin/sh -c '/guest/helper mount proc /proc proc; cat /marker; test -e /initramfs-only || echo cleared;
    echo KORVANE-GUEST-STATUS=0; /guest/helper poweroff'
""", subshell=False)
    assert result.status == 0, result
    assert "found /dev/vda\n" in result.output, result
    assert "on the real root\ncleared\n" in result.output, result
    assert "same device 1" in result.output
