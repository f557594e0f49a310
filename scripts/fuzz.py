"""Mutates valid samples of each format (archives, compressed streams,
programs, scripts, patches, volumes) and runs the sanitizer build on them
inside sandboxes, several batches at a time, until the time given is spent
or each format has had the number of inputs asked for.

    python3 scripts/fuzz.py BUILD_DIR [--inputs N] [--jobs J] [--hang S] [SECONDS] [FORMAT...]

An input that makes a sanitizer report, a crash, a status other than 0 and 1,
or a hang is kept under BUILD_DIR/fuzz/FORMAT/, with the report beside it.
The figures of each format are printed at the end. Exits with 1 when any
input was kept.
"""

import argparse
import bz2
import email.mime.application
import email.mime.multipart
import email.mime.text
import concurrent.futures
import gzip
import io
import lzma
import os
import random
import shutil
import signal
import struct
import subprocess
import threading
import sys
import tarfile
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "harness"))
from sandbox import Sandbox  # noqa: E402
import xmodem  # noqa: E402

BATCH = 200
# An input that has not finished after this many seconds is taken for a
# hang: its sandbox is ended and the batch goes on with the next input.
HANG_SECONDS = 8
# Mutations of a large sample (a volume image) fall mostly into its head,
# where the headers that a reader trusts lie.
HEAD = 128 * 1024
# The sandboxes running, ended at once when the campaign is stopped.
LIVE = set()
LIVE_LOCK = threading.Lock()
stopping = threading.Event()


def tar_sample(format_, compress=None):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=format_) as archive:
        for name, data in (("d" * 120 + "/" + "n" * 130, b"x" * 700), ("dir/f", b"hello\n")):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
        for name, kind, target in (("l", tarfile.SYMTYPE, "t" * 120), ("h", tarfile.LNKTYPE,
                                                                        "dir/f")):
            info = tarfile.TarInfo(name)
            info.type, info.linkname = kind, target
            archive.addfile(info)
    data = out.getvalue()
    return compress(data) if compress else data


def newc(name, data=b"", mode=0o100644, ino=1, nlink=1):
    fields = [ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
    head = b"070701" + b"".join(b"%08X" % f for f in fields) + name + b"\0"
    head += b"\0" * (-len(head) % 4)
    return head + data + b"\0" * (-len(data) % 4)


def cpio_sample():
    return (newc(b"a", b"data", ino=3, nlink=2) + newc(b"b", ino=3, nlink=2) +
            newc(b"l", b"target", mode=0o120777) + newc(b"d", mode=0o40755) +
            newc(b"TRAILER!!!", mode=0))


def ar_member(name, data):
    head = b"%-16s%-12d%-6d%-6d%-8o%-10d`\n" % (name, 0, 0, 0, 0o100644, len(data))
    return head + data + b"\n" * (len(data) % 2)


def ar_sample():
    names = b"a_member_with_a_long_name.o/\n"
    return (b"!<arch>\n" + ar_member(b"/", b"\0\0\0\0") + ar_member(b"//", names) +
            ar_member(b"/0", b"long") + ar_member(b"odd/", b"odd") + ar_member(b"b.o/", b"b"))


def zip_sample():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED),
                             ("bzip2", zipfile.ZIP_BZIP2)):
            archive.writestr(zipfile.ZipInfo(name), TEXT[:3000], compress_type=method)
        archive.writestr(zipfile.ZipInfo("dir/"), b"")
        link = zipfile.ZipInfo("link")
        link.create_system, link.external_attr = 3, 0o120777 << 16
        archive.writestr(link, b"stored")
    return out.getvalue()


TEXT = b"".join(b"line %d of the sample\n" % i for i in range(3000)) + bytes(range(256)) * 20

# A short text for the editors and for diff and patch, and two edits of it.
LINES = b"".join(b"%d: the %s line\tof %d\n" % (i, b"odd" if i % 2 else b"even", i % 7)
                 for i in range(1, 121))
EDITED = LINES.replace(b"7: the odd", b"7: an odd").replace(b"60: ", b"") + b"tail\n"
REWORKED = b"head\n" + LINES[200:].replace(b"even", b"EVEN", 9)

# Files that every sandbox holds, for the commands to read.
FILES = {"tmp/lines": LINES,
         "tmp/dnsd.conf": b"host.lan 10.0.0.1\nmail.lan 1.2.3.4\n* 10.9.9.9\n"}
# Test programs put beside Korvane in every sandbox, when the build has them.
HELPERS = ["accept_once", "dhcp_peer", "netlink_replay"]
# $F, $G, ... name an input's parts, $D its directory, $I its number.
PART_NAMES = "FGHJKLMN"
# The build being fuzzed, for the formats whose samples it records.
BUILD = None


def host_output(argv, data=None, ok=(0,)):
    completed = subprocess.run(argv, input=data, capture_output=True)
    assert completed.returncode in ok, completed
    return completed.stdout


def random_blocks(seed):
    rng = random.Random(seed)
    return b"".join(rng.choice([bytes(rng.randrange(256) for _ in range(rng.randint(1, 300))),
                                TEXT[rng.randrange(len(TEXT)):][:rng.randint(1, 5000)],
                                bytes([rng.randrange(256)]) * rng.randint(1, 3000)])
                    for _ in range(rng.randint(1, 12)))


def patch_samples():
    """Patches of the fixed file, made by the machine's diff."""
    with tempfile.TemporaryDirectory() as work:
        original = os.path.join(work, "f")
        with open(original, "wb") as f:
            f.write(LINES)
        patches = []
        for new in (EDITED, REWORKED, b""):
            changed = os.path.join(work, "g")
            with open(changed, "wb") as f:
                f.write(new)
            text = host_output(["/usr/bin/diff", "-u", original, changed], ok=(1,))
            # Header lines that name the file as the command sees it.
            body = text.split(b"\n", 2)[2]
            patches.append(b"--- f\n+++ f\n" + body)
        return patches


# ---- Volumes made by the machine's own mkfs programs ----------------------

# (mkfs argument list with {image}, image size in KiB); each image is cut
# to its first VOLUME_KEEP bytes, which hold every superblock a probe reads.
VOLUME_MAKERS = [
    (["mkfs.ext2", "-q", "-L", "x", "{image}"], 1024),
    (["mkfs.ext4", "-q", "-L", "x", "-O", "^has_journal", "{image}"], 2048),
    (["mkfs.vfat", "-n", "x", "{image}"], 1024),
    (["mkfs.vfat", "-F", "32", "-n", "x", "{image}"], 34 * 1024),
    (["mkfs.exfat", "-L", "x", "{image}"], 4096),
    (["mkfs.ntfs", "-q", "-F", "-f", "-L", "x", "{image}"], 2048),
    (["mkfs.btrfs", "-q", "-L", "x", "{image}"], 128 * 1024),
    (["mkfs.xfs", "-q", "-L", "x", "{image}"], 300 * 1024),
    (["mkfs.f2fs", "-q", "-l", "x", "{image}"], 64 * 1024),
    (["mkfs.minix", "{image}"], 1024),
    (["mkswap", "-q", "-L", "x", "{image}"], 1024),
]
VOLUME_KEEP = 320 * 1024


def volume_samples():
    samples = []
    with tempfile.TemporaryDirectory() as work:
        image = os.path.join(work, "image")
        for maker, size in VOLUME_MAKERS:
            program = shutil.which(maker[0], path="/usr/sbin:/sbin:/usr/bin:/bin")
            if not program:
                continue
            with open(image, "wb") as f:
                f.truncate(size * 1024)
            argv = [program] + [a.replace("{image}", image) for a in maker[1:]]
            if subprocess.run(argv, capture_output=True).returncode == 0:
                with open(image, "rb") as f:
                    samples.append(f.read(VOLUME_KEEP))
            os.unlink(image)
    return samples + own_volume_samples()


# Volumes of our own makers, made in a sandbox by the build being fuzzed.
OWN_VOLUME_MAKERS = [
    ("mke2fs -F -L x /tmp/image", 1024),
    ("mke2fs -F -b 4096 -I 256 -L x /tmp/image", 1024),
    ("mkfs.vfat -n x /tmp/image", 1024),
    ("mkfs.vfat -n x /tmp/image", 34 * 1024),
    ("mkswap -L x /tmp/image", 1024),
]
OWN_VOLUME_BINARY = None


def own_volume_samples():
    samples = []
    with tempfile.TemporaryDirectory() as work:
        box = Sandbox(os.path.join(work, "root"), OWN_VOLUME_BINARY)
        for command, size in OWN_VOLUME_MAKERS:
            with open(box.path("tmp/image"), "wb") as f:
                f.truncate(size * 1024)
            if box.run(command).status == 0:
                with open(box.path("tmp/image"), "rb") as f:
                    samples.append(f.read(VOLUME_KEEP))
    return samples


def minix_samples():
    """Small minix images of both versions holding every kind of file, a
    file with indirect blocks and a second link."""
    import stat
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "hardware", "filesystems"))
    from minix_image import MinixImage
    samples = []
    with tempfile.TemporaryDirectory() as work:
        for version, namelen in ((1, 14), (1, 30), (2, 14), (2, 30)):
            image = MinixImage(256, 64, version, namelen)
            directory = image.mkdir(image.root, "dir")
            big = image.file(directory, "big", TEXT[:12000])
            image.link(image.root, "link", big)
            image.symlink(directory, "sym", "big")
            image.node(image.root, "tty", stat.S_IFCHR | 0o600, 0x0401)
            image.node(image.root, "fifo", stat.S_IFIFO | 0o600, 0)
            for i in range(20):
                image.file(directory, f"f{i}", TEXT[:i * 50])
            path = os.path.join(work, "image")
            image.write(path)
            with open(path, "rb") as f:
                samples.append(f.read())
    return samples


# fsck.minix reports what it found in its status (3, 4, 7 or 8): only
# another status is a finding.
MINIX_STATUS = "s=$?; case $s in 0|3|4|7|8) ;; *) exit $s;; esac; "

SED_SCRIPTS = [
    b"s/line \\([0-9]*\\)/L\\1/g\n/5$/d\ny/abc/xyz/\n2,10{p;n;}\n$!N;P;D\n",
    b"#n\n/odd/,/even/{s/o/0/2p;}\n/^1[0-9]:/{h;G;x;p;}\n$=\n",
    b":a\ns/\\t/ /\nta\n/7/c\\\nchanged\n/9/i\\\nbefore\n/3/a\\\nafter\n20q\n",
    b"/3/w out\n/\\(.\\)\\1/s//<&>/\n10,+4!d\n/^$/r /tmp/lines\ns/[[:digit:]]\\{2,\\}/N/g\n",
]

AWK_PROGRAMS = [
    b'BEGIN { FS = "[ \\t]" } { n[$3]++; s += $1 } END { for (k in n) print k, n[k]; '
    b'printf "%d %5.2f %s %c\\n", s, s / NR, substr($0, 2, 5), 65 }\n',
    b'function f(x) { return x <= 1 ? 1 : x * f(x - 1) } NR % 7 == 0 { print f(NR % 12), '
    b'toupper($2), length($0); gsub(/e+/, "<&>"); print; next } /odd/ { sub(/[0-9]+/, "#") }'
    b' { split($0, a, ":"); if (a[1] ~ /^1/) delete a; else print a[2] }\n',
    b'BEGIN { while ((getline line < "/tmp/lines") > 0 && c < 5000) c++; close("/tmp/lines"); '
    b'x = sprintf("%x-%o-%e", c, c, c); print x; print index(x, "-"), match(x, /[0-9]+/), '
    b'RSTART, RLENGTH; OFS = "|" } { $2 = $2; print > "out"; print | "cat" } '
    b'END { print 1e300 * 1e300, -log(0), int("0x1A"), 010 + 0 }\n',
]

ED_SCRIPTS = [
    b"1,5d\n/odd/s/the/THE/\n$a\nadded\n.\n3,4p\nw\nq\n",
    b"/7:/\n.,$p\nkx\n'x,$s/o/0/g\n=\nl\nz\n2z\nf name\nw out\nq\n",
    b"2,10s/e/E/\n$r /tmp/lines\n5c\nchanged\n.\n/^1/i\nin\n.\n1,$l\n\n\nw\nq\n",
]

DIFF_PAIRS = [(LINES, EDITED), (LINES, REWORKED), (EDITED[:900], REWORKED[:600])]

# A kernel profile (the sampling step, the buckets, the samples outside the
# text) and the symbol map it is read with.
PROFILE_MAP = b"".join(
    b"%016x %s %s\n" % (0xFFFFFFFF81000000 + offset, kind, name) for offset, kind, name in (
        (-0x10000, b"t", b"before"), (0, b"T", b"_stext"), (0, b"A", b"absolute"),
        (0, b"T", b"start"), (0x40, b"T", b"a"), (0x80, b"t", b"b"), (0x80, b"W", b"weak"),
        (0xC0, b"T", b"c"), (0x100, b"A", b"end"), (0x140, b"T", b"after")))
PROFILES = [(struct.pack(f"<{n + 2}I", 16, *range(n), 7), PROFILE_MAP) for n in (11, 3)]

# Keys typed to vi on its standard input, a pipe; each sample ends vi.
VI_KEYS = [
    b"3Gdd2jpGo\x16\x01new line\x1b:%s/odd/ODD/g\r:2,5d\ruu/even\rnx.:w\r:q\r",
    b"qaA!\x1bjq3@a10G>>J~xp:g/e/s/l/L/\r\"ayy\"aP:1,$y\rGp:set ai\rO  x\ry\x1b:wq\r",
    b"5Gma10Gd'aKcwnew\x1bRover\x1b0D$a end\x1b:r /tmp/lines\r:e!\r:3\r:x\r",
]

def rpm_header(entries):
    """A header structure of (tag, type, value) entries: strings, lists of
    strings (types 8 and 9) or lists of 32-bit numbers (type 4)."""
    index, store = b"", b""
    for tag, kind, value in entries:
        if kind == 4:
            store += b"\0" * (-len(store) % 4)
            data, count = b"".join(v.to_bytes(4, "big") for v in value), len(value)
        elif kind == 6:
            data, count = value + b"\0", 1
        else:
            data, count = b"".join(v + b"\0" for v in value), len(value)
        index += b"".join(v.to_bytes(4, "big") for v in (tag, kind, len(store), count))
        store += data
    intro = b"\x8e\xad\xe8\x01\0\0\0\0" + len(entries).to_bytes(4, "big")
    return intro + len(store).to_bytes(4, "big") + index + store, len(store)


def dos_table(entries):
    """A table sector of (boot, type, start, size) entries."""
    sector = bytearray(512)
    for index, (boot, kind, start, size) in enumerate(entries):
        struct.pack_into("<BBBBBBBBII", sector, 446 + 16 * index, boot, 1, 1, 0, kind, 254, 63,
                         0, start, size)
    sector[510:512] = b"\x55\xaa"
    return sector


def partition_disk(tables, size):
    image = bytearray(size)
    for sector, table in tables.items():
        image[sector * 512:sector * 512 + 512] = table
    return bytes(image)


def partition_samples():
    """DOS tables: primaries only, an extended chain, a chain that loops back
    on itself, and disks of odd sizes, all inside the mutated head."""
    chain = {0: dos_table([(0x80, 0x83, 2, 20), (0, 0x05, 40, 200), (0, 0x0B, 240, 10)]),
             40: dos_table([(0, 0x83, 2, 30), (0, 0x05, 40, 60)]),
             80: dos_table([(0, 0x82, 2, 30), (0, 0x05, 80, 60)]),
             120: dos_table([(0, 0x8E, 2, 100)])}
    looping = {0: dos_table([(0, 0x0F, 16, 100)]),
               16: dos_table([(0, 0x83, 1, 10), (0, 0x05, 20, 20)]),
               36: dos_table([(0, 0x83, 1, 10), (0, 0x85, 0, 20)])}
    return [partition_disk({0: dos_table([(0, 0x83, 63, 100), (0, 0x07, 200, 50)])}, 256 * 512),
            partition_disk(chain, 256 * 512),
            partition_disk(looping, 256 * 512 + 300),
            partition_disk({0: dos_table([(0, 0x05, 1, 0xFFFFFFFF)])}, 1536)]


def rpm_sample(compress, compressor):
    payload = (newc(b"./etc/s.conf", b"conf\n") + newc(b"./usr/bin/s", b"#!/bin/sh\n") +
               newc(b"./usr/bin/l", b"/etc/s.conf", mode=0o120777) + newc(b"TRAILER!!!", mode=0))
    signature, size = rpm_header([(1000, 4, [len(payload)])])
    signature += b"\0" * (-size % 8)
    main, _ = rpm_header([
        (1000, 6, b"sample"), (1001, 6, b"1.0"), (1002, 6, b"1"), (1004, 9, [b"A sample"]),
        (1005, 9, [b"Its description."]), (1006, 4, [1600000000]), (1009, 4, [30]),
        (1037, 4, [1, 0, 0]), (1039, 8, [b"root"] * 3), (1040, 8, [b"root"] * 3),
        (1044, 6, b"sample-1.0-1.src.rpm"), (1098, 8, [b"/usr"]), (1116, 4, [0, 1, 1]),
        (1117, 8, [b"s.conf", b"s", b"l"]), (1118, 8, [b"/etc/", b"/usr/bin/"]),
        (1125, 6, compressor)])
    return b"\xed\xab\xee\xdb" + b"\0" * 92 + signature + main + compress(payload)


def tar_bytes(files, compress=gzip.compress):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as archive:
        for name, data, kind, target in files:
            info = tarfile.TarInfo(name)
            info.type, info.linkname, info.size = kind, target, len(data)
            archive.addfile(info, io.BytesIO(data))
    return compress(out.getvalue())


def deb_sample(compress, ending):
    control = tar_bytes([("./", b"", tarfile.DIRTYPE, ""), ("./control", b"Package: s\n"
                        b"Version: 1.0-1\nDepends: a (>= 1), b | c\nDescription: x\n y\n",
                         tarfile.REGTYPE, ""), ("./conffiles", b"/etc/s.conf\n", tarfile.REGTYPE,
                                                "")])
    data = tar_bytes([("./", b"", tarfile.DIRTYPE, ""), ("./etc/", b"", tarfile.DIRTYPE, ""),
                      ("./etc/s.conf", b"conf\n", tarfile.REGTYPE, ""),
                      ("./etc/l", b"", tarfile.SYMTYPE, "/etc/s.conf"),
                      ("./etc/h", b"", tarfile.LNKTYPE, "./etc/s.conf")], compress)
    return (b"!<arch>\n" + ar_member(b"debian-binary/", b"2.0\n") +
            ar_member(b"control.tar.gz/", control) + ar_member(b"data.tar" + ending + b"/", data))


FTP_COMMANDS = [
    b"USER anonymous\r\nPASS x\r\nSYST\r\nPWD\r\nTYPE I\r\nMKD a\r\nCWD a\r\nXPWD\r\nCDUP\r\n"
    b"RNFR a\r\nRNTO b\r\nRMD b\r\nSTAT\r\nSTAT -la /\r\nFEAT\r\nHELP\r\nNOOP\r\nQUIT\r\n",
    b"SIZE nosuch\r\nMDTM .\r\nREST 100\r\nRETR x\r\nPORT 127,0,0,1,4,1\r\nDELE x\r\n"
    b"STOR \xff\xf4\xff\xffname\0x\r\nEPSV\r\nPASV\r\nALLO 5\r\nSTRU F\r\nMODE S\r\nbogus\r\n",
    b"cwd \xff\xf1dir\0name\r\npwd\r\nstou\r\nappe f\r\nlist -l\r\nnlst\r\nquit\r\n",
]

FTP_REPLIES = [
    b"220-Welcome\r\n220 Ready\r\n331 Password\r\n230 Logged in\r\n200 Type set\r\n"
    b"229 Entering Extended Passive Mode (|||2101|)\r\n213 10\r\n350 Restarting\r\n"
    b"150 Opening\r\n226 Done\r\n221 Bye\r\n",
    b"220 Ready\r\n230 In\r\n200 Ok\r\n500 No EPSV\r\n"
    b"227 Entering Passive Mode (127,0,0,1,8,53)\r\n550 No\r\n",
]

# What a Telnet client sends a server, and a server a client: negotiation,
# escaped bytes, window sizes, line ends.
TELNET_FROM_CLIENT = [
    b"\xff\xfb\x18\xff\xfd\x01\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0root\r\0pw\r\n",
    b"a\xff\xffb\xff\xf6\xff\xf1c\r\nd\0\xff\xfa\x18\x00vt100\xff\xf0\xff",
]
TELNET_FROM_SERVER = [
    b"\xff\xfb\x01\xff\xfb\x03\xff\xfd\x1f\xff\xfd\x18\xff\xfa\x18\x01\xff\xf0"
    b"\xff\xfd\x27\xff\xfa\x27\x01\xff\xf0login: x\r\0y\xff\xff\r\n",
    b"\xff\xfc\x01\xff\xfe\x03\xff\xfb\x63\xff\xf6text\r\n\xff\xfa\x63\xff\xff\xff",
]


def datagrams(*packets):
    """Packets for accept_once -d: each with its 16-bit length in front."""
    return b"".join(len(p).to_bytes(2, "big") + p for p in packets)


def tftp_data(number, size):
    return b"\0\3" + number.to_bytes(2, "big") + bytes(range(256)) * (size // 256) + \
        b"x" * (size % 256)


# inetd configurations: every field form, host lists and default hosts,
# unix sockets (relative, so in the input's own directory), continuations
# and more arguments than a line may have.
INTERFACES_FILES = [
    b"auto lo eth0 eth1\niface lo inet loopback\n# LAN\niface eth0 inet static\n"
    b"    address 192.168.1.10\n    netmask 255.255.255.0\n    gateway 192.168.1.1\n"
    b"    metric 5\n    hwaddress ether 02:00:00:00:00:01\n    up echo %iface% [[x]]\n"
    b"    post-up echo two \\\n three\n    pre-down echo down\n"
    b"iface eth1 inet dhcp\n    hostname box\n    varelc_opts -q\n"
    b"iface eth2 inet6 static\n    address fd00::2\n    netmask 64\n    gateway fd00::1\n",
    b"auto t0 p0\nmapping eth* wl*\n    script /bin/true\n    map a b\n"
    b"iface t0 inet6 v4tunnel\n    endpoint 10.0.0.1\n    address fd01::1\n    netmask 64\n"
    b"    ttl 64\niface p0 inet ppp\n    provider isp\niface w0 inet wvdial\n"
    b"iface b0 inet bootp\n    server 10.0.0.9\niface m0 inet manual\n    foo-bar 1\n"
    b"iface l6 inet6 loopback\niface n0 link none\n"
    b"iface x0 inet static\n    address 10.0.0.2\n    netmask 255.0.255.0\n",
]
INETD_CONFIGS = [
    b"# services\n127.0.0.1:\necho stream tcp nowait root internal\n"
    b"echo dgram udp wait root internal\ndaytime stream tcp nowait.10 root internal\n"
    b"127.0.0.1,127.0.0.2:5000 stream tcp nowait root.root /bin/cat cat -u\n"
    b"*:5001 dgram udp wait nobody:nogroup /bin/true true a b c\n"
    b"::1:5002 stream tcp6 nowait root /bin/cat\n"
    b"s.sock stream unix nowait root /bin/sh sh -c x # comment\n",
    b"*:\n5003 stream tcp wait.3 root /bin/cat cat \\\n a b\n"
    b"5004 stream rpc/tcp nowait root /bin/cat\nchargen dgram udp nowait root internal\n"
    b"5005 seqpacket unix nowait root internal\nd.sock dgram unix wait root /bin/cat\n"
    b"time stream tcp nowait root internalx\n"
    b"5006 stream tcp nowait root /bin/echo " + b"x " * 30 + b"\n\t  \n:\n",
]

# The answers of a TFTP server to a get (with options, and without) and to
# a put of /tmp/lines.
TFTP_REPLIES = [
    datagrams(b"\0\6blksize\0" b"1024\0tsize\0" b"1500\0", tftp_data(1, 1024),
              tftp_data(2, 476)),
    datagrams(tftp_data(1, 512), tftp_data(2, 512), tftp_data(3, 0)),
    datagrams(b"\0\6blksize\0" b"512\0", b"\0\4\0\1", b"\0\4\0\2", b"\0\4\0\3",
              b"\0\5\0\3disk full\0"),
    datagrams(b"\0\4\0\0", b"\0\4\0\1", b"\0\4\0\2"),
]

def dhcp_reply(kind, options, file=b"", overload=False):
    """A DHCP reply offering 127.0.0.9 to the loopback's client."""
    head = bytes([2, 1, 6, 0]) + bytes(8) + bytes(4) + bytes([127, 0, 0, 9]) + bytes(8)
    head += bytes(16) + bytes(64) + file.ljust(128, b"\0") + bytes([99, 130, 83, 99])
    area = bytes([53, 1, kind, 54, 4, 127, 0, 0, 1, 51, 4, 0, 0, 14, 16])
    if overload:
        area += bytes([52, 1, 1])
    return head + area + options + b"\xff"


def dhcp_option(code, value):
    return bytes([code, len(value)]) + value


DHCP_OPTIONS = b"".join([
    dhcp_option(1, bytes([255, 255, 255, 0])), dhcp_option(3, bytes([127, 0, 0, 1] * 2)),
    dhcp_option(6, bytes([127, 0, 0, 1])), dhcp_option(12, b"box"), dhcp_option(15, b"lan"),
    dhcp_option(2, b"\xff\xff\xff\xf0"), dhcp_option(26, b"\x05\xdc"),
    dhcp_option(33, bytes([10, 1, 0, 0, 127, 0, 0, 1])),
    dhcp_option(119, b"\x03lan\x07example\x00\x01a\xc0\x00"),
    dhcp_option(120, b"\x00\x03sip\x07example\x00"), dhcp_option(120, b"\x01\x7f\x00\x00\x01"),
    dhcp_option(121, bytes([24, 10, 2, 3, 127, 0, 0, 1, 0, 127, 0, 0, 2])),
    dhcp_option(212, bytes([8, 32]) + bytes(range(16)) + bytes([127, 0, 0, 1])),
    dhcp_option(56, b"text as it is"), dhcp_option(224, b"\x01\x02"),
])
# Answers to a discover and a request: plain, with the file field
# overloaded, and a NAK.
DHCP_REPLIES = [
    datagrams(dhcp_reply(2, DHCP_OPTIONS), dhcp_reply(5, DHCP_OPTIONS)),
    datagrams(dhcp_reply(2, b""), dhcp_reply(5, b"", dhcp_option(66, b"boot") +
                                              dhcp_option(67, b"f") + b"\xff", overload=True)),
    datagrams(dhcp_reply(2, b""), dhcp_reply(6, dhcp_option(56, b"no"))),
]


def dhcp6_option(code, value):
    return code.to_bytes(2, "big") + len(value).to_bytes(2, "big") + value


DHCP6_OPTIONS = b"".join([
    dhcp6_option(2, b"\x00\x03\x00\x01\x02\x00\x00\x00\x00\x01"),
    dhcp6_option(3, bytes(4) + bytes(8) + dhcp6_option(5, bytes([0xfd] + [0] * 14 + [9]) +
                                                       bytes([0, 0, 1, 0, 0, 0, 2, 0]))),
    dhcp6_option(25, bytes(4) + bytes(8) + dhcp6_option(26, bytes([0, 0, 1, 0, 0, 0, 2, 0, 56]) +
                                                        bytes([0xfd, 7, 0, 1]) + bytes(12))),
    dhcp6_option(23, bytes([0xfd] + [0] * 14 + [1])),
    dhcp6_option(24, b"\x03lan\x07example\x00\x01b\xc0\x00"),
    dhcp6_option(39, b"\x00\x03box\x00"), dhcp6_option(41, b"CET-1"), dhcp6_option(42, b"Europe"),
    dhcp6_option(59, b"tftp://x/f"), dhcp6_option(13, b"\x00\x00ok"),
])
# Answers to a solicit and a request: an address and a prefix, and a NAK.
DHCP6_REPLIES = [
    datagrams(b"\x02\0\0\0" + DHCP6_OPTIONS, b"\x07\0\0\0" + DHCP6_OPTIONS),
    datagrams(b"\x02\0\0\0" + DHCP6_OPTIONS,
              b"\x07\0\0\0" + DHCP6_OPTIONS[:14] + dhcp6_option(13, b"\x00\x02no")),
]
# Each client on the loopback against a server that plays a file; the
# client ends with its lease (-q), after a failed series (-n), or when
# timeout ends it.
DHCP_CLIENT = ("rm -f /tmp/dhcp_peer.ready; dhcp_peer -{family} $F & "
               "while [ ! -e /tmp/dhcp_peer.ready ]; do sleep 0.01; done; "
               "timeout 6 {client} -i lo -q -n -f -t 2 -T 1 -s /bin/true -v -v {flags}; "
               "s=$?; wait; [ $s = 124 ] && s=0; exit $s")

TFTP_REQUESTS = [
    b"\0\1lines\0octet\0blksize\0" b"1024\0tsize\0" b"0\0",
    b"\0\2new\0OCTET\0blksize\0" b"65464\0",
    b"\0\1a/b\0netascii\0",
]


# Ident queries: whole, two in one read, without a line end.
IDENT_QUERIES = [b"6191, 23\r\n", b"22, 4711\n1, 2\r\n", b"113 , 4242"]

# An NBD server's greetings, fixed-newstyle with the export reply, and
# old-style.
NBD_GREETINGS = [
    b"NBDMAGICIHAVEOPT\0\3" + (1 << 20).to_bytes(8, "big") + b"\0\3" + bytes(124),
    b"NBDMAGIC\0\0\x42\x02\x81\x86\x12\x53" + (1 << 20).to_bytes(8, "big") + bytes(128),
]


def bc_samples():
    return [b"""scale=20
define f(n) { auto i, s[]; for (i = 0; i < n; i++) { s[i] = i ^ 2 / 3; if (i % 2) continue }
  return (s[n - 1] + sqrt(n)) }
define void p(*a[], x) { print "value ", a[0] * x, "\\n"; a[1] = x-- }
x = f(12); b[0] = 1.5; p(b[], -x); b[1]; obase = 16; x; obase = 10; ibase = 8; 17.4
while (x > 1) x /= 3; if (x < 2 && !0 || 1) { "yes\\n" } else halt
length(x); scale(x); last; limits
""", b"""define e(x) { auto a, b, i; a = 1; b = 1; for (i = 1; i < 30; i++) { a = a * x / i; b += a }
  return (b) }
scale = 50; e(1) - e(-1); 2 ^ -3; (7.5 % 2.25) * 10 ^ 60 / 3
obase = 999; 123456789 * 987654321; obase = 2; .1
"""]


def dc_samples():
    return [b"""16i FF 2o p Ai 10k 2v p 1 3 / p _5 3 ~ f c
[d1-d1<f*]sf 10 lfx p 0 0:a 5 1:a 1;a 0;a + p
[q]sq [lap 1+ sa la 10>b]sb 0sa lbx
2 100 97 | p [abc]P 65 a p [x]sx 3 4 <x 1 2 =x ex z X Z K I O
""", b"""[la 1 + d sa 100 >l]sl 0 sa llx la p
1 sA 2 SA LA p lA p [[1 p 2 Q 3 p] x 4 p] x 5 p
[? p] x 3 2 G ( { p f 12 34 * 56 / 78 % 9 ^ n R c q
"""]


def tls_record(kind, content):
    return bytes([kind, 3, 3]) + len(content).to_bytes(2, "big") + content


def tls_message(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, "big") + body


def tls_server_samples():
    """What a server sends a client: its hello, a chain of real certificates
    of a throw-away CA, its key exchange and hello done, and for the RSA
    suites a change of cipher and a protected record; the messages joined in
    one record, one to a record, or split over two. The second part is the
    CA's PEM file, the client's trust store."""
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as work:
        def der(name):
            return host_output(["openssl", "x509", "-in", os.path.join(work, name + ".pem"),
                                "-outform", "DER"])

        ca = os.path.join(work, "ca")
        host_output(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                     ca + ".key", "-subj", "/CN=fuzz CA", "-days", "3650", "-out", ca + ".pem"])
        names = os.path.join(work, "names.ext")
        with open(names, "w") as f:
            f.write("subjectAltName = DNS:localhost, IP:127.0.0.1\n"
                    "keyUsage = critical, digitalSignature, keyEncipherment\n"
                    "extendedKeyUsage = serverAuth\n")
        for leaf, key in (("rsa", "rsa:2048"), ("ec", "ec")):
            path = os.path.join(work, leaf)
            extra = ["-pkeyopt", "ec_paramgen_curve:P-256"] if key == "ec" else []
            host_output(["openssl", "req", "-newkey", key, *extra, "-nodes", "-keyout",
                         path + ".key", "-subj", "/CN=localhost", "-out", path + ".csr"])
            host_output(["openssl", "x509", "-req", "-in", path + ".csr", "-CA", ca + ".pem",
                         "-CAkey", ca + ".key", "-CAcreateserial", "-days", "3650", "-extfile",
                         names, "-out", path + ".pem"])
        with open(ca + ".pem", "rb") as f:
            ca_pem = f.read()
        chains = {leaf: der(leaf) for leaf in ("rsa", "ec")}
        ca_der = der("ca")

    def hello(suite):
        return tls_message(2, b"\x03\x03" + rng.randbytes(32) + b"\x00" + suite + b"\x00\x00\x00")

    def certificates(leaf):
        entries = b"".join(len(d).to_bytes(3, "big") + d for d in (chains[leaf], ca_der))
        return tls_message(11, len(entries).to_bytes(3, "big") + entries)

    def key_exchange(scheme, signature):
        params = b"\x03\x00\x1d\x20" + rng.randbytes(32)
        return tls_message(12, params + scheme + len(signature).to_bytes(2, "big") + signature)

    done = tls_message(14, b"")
    ccs = tls_record(20, b"\x01")
    rsa_signature = rng.randbytes(256)
    ec_signature = bytes.fromhex("3044022011") + rng.randbytes(31) + b"\x02\x20" + \
        rng.randbytes(32)
    joined = tls_record(22, hello(b"\xc0\x2f") + certificates("rsa")
                        + key_exchange(b"\x04\x01", rsa_signature) + done)
    each = b"".join(tls_record(22, m) for m in (hello(b"\x00\x3c"), certificates("rsa"), done))
    cert = certificates("ec")
    split = tls_record(22, hello(b"\xc0\x2b") + cert[:700]) + tls_record(22, cert[700:]) + \
        tls_record(22, key_exchange(b"\x04\x03", ec_signature) + done)
    gcm = b"".join(tls_record(22, m) for m in (hello(b"\x00\x9c"), certificates("rsa"), done))
    return [(joined, ca_pem), (each + ccs + tls_record(22, rng.randbytes(64)), ca_pem),
            (split, ca_pem), (gcm + ccs + tls_record(22, rng.randbytes(40)), ca_pem)]


def mime_samples():
    """A message of text, a nested part and a named base64 attachment, and one
    as makemime writes it."""
    outer = email.mime.multipart.MIMEMultipart("mixed")
    outer.preamble = "preamble"
    outer.attach(email.mime.text.MIMEText("text\n-- \nsig\n", "plain", "utf-8"))
    inner = email.mime.multipart.MIMEMultipart("mixed")
    inner.attach(email.mime.text.MIMEText("inner\n"))
    outer.attach(inner)
    attachment = email.mime.application.MIMEApplication(TEXT[:300])
    attachment.add_header("Content-Disposition", "attachment", filename="a b=c")
    outer.attach(attachment)
    made = (b'Mime-Version: 1.0\nContent-Type: multipart/mixed; boundary="1-2-3"\n\n--1-2-3\n'
            b'Content-Type: text/plain; charset=us-ascii\nContent-Disposition: inline; '
            b'filename="f"\nContent-Transfer-Encoding: base64\n\naGVsbG8K\n--1-2-3--\n\n')
    return [outer.as_bytes(), made]


# What a server answers to sendmail with AUTH PLAIN, and to popmaildir
# fetching two messages.
SMTP_REPLIES = (b"220 hi\r\n250 ok\r\n250-x\r\n250 AUTH PLAIN\r\n334 \r\n235 ok\r\n"
                b"250 ok\r\n250 ok\r\n354 go\r\n250 ok\r\n221 bye\r\n")
POP3_REPLIES = (b"+OK hi\r\n+OK\r\n+OK\r\n+OK 2 10\r\n+OK\r\nSubject: a\r\n\r\n..x\r\n"
                b".\r\n+OK\r\n+OK\r\nb\r\n.\r\n+OK\r\n+OK bye\r\n")


def dns_name(name):
    return b"".join(bytes([len(label)]) + label for label in name.split(b".")) + b"\0"


def dns_record(kind, data, owner=b"\xc0\x0c"):
    return owner + kind.to_bytes(2, "big") + b"\0\1" + b"\0\0\1\x2c" + \
        len(data).to_bytes(2, "big") + data


def dns_message(flags, question, records, kind=1):
    return (b"\x12\x34" + flags.to_bytes(2, "big") + b"\0\1" + len(records).to_bytes(2, "big")
            + b"\0\0\0\0" + dns_name(question) + kind.to_bytes(2, "big") + b"\0\1"
            + b"".join(records))


# A server's replies to nslookup: the A and AAAA answers of a lookup, and one
# answer of every kind that it prints, with compressed names.
DNS_REPLIES = [
    datagrams(dns_message(0x8180, b"host.lan", [dns_record(5, dns_name(b"real.lan")),
                                                 dns_record(1, b"\x0a\0\0\1", b"\xc0\x26")]),
              dns_message(0x8180, b"host.lan", [dns_record(28, bytes(range(16)))], 28)),
    datagrams(dns_message(0x8580, b"host.lan", [
        dns_record(1, b"\x0a\0\0\1"), dns_record(28, bytes(16)),
        dns_record(2, b"\3ns1\xc0\x11"), dns_record(5, dns_name(b"x.lan")),
        dns_record(6, dns_name(b"ns1.lan") + b"\5admin\xc0\x11" + bytes(range(20))),
        dns_record(12, b"\xc0\x0c"), dns_record(15, b"\0\x0a\4mail\xc0\x11"),
        dns_record(16, b"\x0bhello world\3two"), dns_record(33, b"\0\1\0\2\1\x85\4ldap\xc0\x11"),
        dns_record(99, b"unknown")], 255)),
    datagrams(dns_message(0x8382, b"host.lan", [dns_record(1, b"\x0a\0")]),
              dns_message(0x8183, b"host.lan", [], 28)),
]
# Queries to dnsd: by name, by address, of a type it does not serve, and a
# query with a record after its question.
DNS_QUERIES = [
    datagrams(b"\x12\x34\1\0\0\1\0\0\0\0\0\0" + dns_name(b"host.lan") + b"\0\1\0\1",
              b"\x12\x35\1\0\0\1\0\0\0\0\0\1" + dns_name(b"4.3.2.1.in-addr.arpa")
              + b"\0\x0c\0\1" + b"\0\0\x29\x10\0\0\0\0\0\0\0"),
    datagrams(b"\0\1\1\0\0\1\0\0\0\0\0\0" + dns_name(b"Other.LAN") + b"\0\x1c\0\1",
              b"\0\2\1\0\0\1\0\0\0\0\0\0" + dns_name(b"z" * 60 + b"." + b"y" * 60)
              + b"\0\1\0\1"),
]
# Whois answers: a referral, one to the server asked, none at all.
WHOIS_ANSWERS = [
    b"% comment\r\nDomain Name: EXAMPLE.TEST\r\n   Whois Server: localhost\r\nRegistrar: R\r\n",
    b"domain: example.test\nwhois: 127.0.0.1\n" + b"x" * 3000 + b"\n" + b"line\n" * 200,
    b"No match for example.test\r\n\r\n>>> Last update <<<\r\n",
]
def ntp_message(first, stratum=2, extra=b""):
    stamp = (3976214400).to_bytes(4, "big") + b"\x80\0\0\0"
    return (bytes([first, stratum, 4, 0xec]) + (0x100).to_bytes(4, "big") * 2 + b"TEST" +
            stamp * 4 + extra)


# Queries for ntpd -l, and the replies of a server to ntpd's own queries
# (fed by accept_once -d, the first as the answer to its first query).
NTP_QUERIES = [ntp_message(0x23, 0), ntp_message(0x1b, 0, b"\0\0\0\1" + bytes(16)),
               ntp_message(0x21, 0, b"\0\0\0\2" + bytes(20))]
NTP_REPLIES = [datagrams(ntp_message(0x24), ntp_message(0xe4, 16)),
               datagrams(ntp_message(0x24, 3, b"\0\0\0\1" + bytes(16)))]


def dhcp_request(kind, options=b"", ciaddr=b"\0" * 4, giaddr=b"\0" * 4):
    head = bytes([1, 1, 6, 0]) + b"\1\2\3\4" + b"\0\0\x80\0" + ciaddr + bytes(8) + giaddr
    head += bytes([2, 0, 0, 0, 0, 1]) + bytes(10) + b"sname" + bytes(59) + b"file" + bytes(124)
    return head + b"\x63\x82\x53\x63" + bytes([53, 1, kind]) + options + b"\xff"


# Requests for vareld on the loopback: every message type and the options
# it reads, with option 52 pointing the scan into the file and sname fields.
DHCP_REQUESTS = [
    dhcp_request(1, bytes([50, 4, 127, 0, 0, 12, 12, 5]) + b"host-" + bytes([51, 4, 0, 0, 1, 0])),
    dhcp_request(3, bytes([50, 4, 127, 0, 0, 10, 54, 4, 127, 0, 0, 1])),
    dhcp_request(3, ciaddr=bytes([127, 0, 0, 10])),
    dhcp_request(4, bytes([50, 4, 127, 0, 0, 10, 54, 4, 127, 0, 0, 1])),
    dhcp_request(7, bytes([54, 4, 127, 0, 0, 1]), ciaddr=bytes([127, 0, 0, 10])),
    dhcp_request(8, bytes([52, 1, 3])),
    dhcp_request(1, giaddr=bytes([127, 0, 0, 2])),
]
VARELD_CONFIG = ("interface lo\\nstart 127.0.0.10\\nend 127.0.0.20\\nlease_file /tmp/v.leases\\n"
                 "pidfile /tmp/v.pid\\noption router 127.0.0.1\\n")
# Waits until a UDP port (in hexadecimal) is bound in the sandbox.
WAIT_FOR_UDP = "until grep -q ':%s 0' /proc/net/udp /proc/net/udp6 2>/dev/null; do sleep 0.01; done; "

# A console of three rows by five columns in all colours, and one full of
# Escapes whose header claims more cells than it holds.
CONSOLE_IMAGES = [
    bytes([3, 5, 2, 1]) + bytes(c for i in range(15) for c in (0x41 + i, 0x07 + 16 * (i % 8))),
    bytes([200, 200, 9, 9]) + b"A\x1b" * 40,
]


def module_samples():
    """Module files: a made one whose information entries the tools read, and
    small modules of the guest's kernel package (KORVANE_GUEST_KERNEL), plain
    and compressed."""
    made = (b"\x7fELF" + bytes(60) + b"\0license=GPL\0alias=fs-made\0alias=pci:v[0-9A-F]*d*\0"
            b"depends=fat,nls-base\0parm=level:how much (int)\0\x80author=someone\0"
            b"__ksymtab_made_symbol\0__ksymtab_gpl\0__ksymtab_strings\0")
    samples = [made]
    root = os.environ.get("KORVANE_GUEST_KERNEL", "")
    releases = sorted(os.listdir(os.path.join(root, "lib", "modules"))) if root else []
    if releases:
        kernel = os.path.join(root, "lib", "modules", releases[-1], "kernel")
        for name, pack in (("fs/minix/minix.ko", None), ("drivers/block/brd.ko", gzip.compress),
                           ("fs/fat/msdos.ko", lambda d: lzma.compress(d, check=lzma.CHECK_CRC32))):
            with open(os.path.join(kernel, name), "rb") as f:
                data = f.read()
            samples.append(pack(data) if pack else data)
    return samples


# Rules files of mdev, run over a small made /sys with a private /dev.
MDEV_RULES = [
    b"# rules\n-sd[a-z] 0:0 640 =disks/ @echo $MDEV\nSUBSYSTEM=block;sd([a-z])([0-9]) 0:6 "
    b"u+w >part/%1/%2\n@240,0-9 1:1 600 !\n$DEVNAME=in.*/(ev)([0-9]) 0:0 444 =input/%2%1%9% *true\n"
    b"w.* root:root 0666 =a/b/\\\n continued\n",
    b"widget 0:0 660 >gadgets/ $true\n.* 0:0 600\n",
]
MAKE_SYSFS = ("mk() { mkdir -p /sys/devices/$1 /sys/class/$4 /sys/dev/$5; "
              "echo $2:$3 > /sys/devices/$1/dev; echo DEVNAME=$6 > /sys/devices/$1/uevent; "
              "ln -sf /sys/class/$4 /sys/devices/$1/subsystem; "
              "ln -sf /sys/devices/$1 /sys/dev/$5/$2:$3; }; "
              "mk block/sdb 241 0 block block sdb; mk block/sdb/sdb1 241 1 block block sdb1; "
              "mk misc/widget 240 1 misc char widget; mk input/ev3 242 3 input char input/ev3; ")

# The listings whose route netlink replies are played back mutated, one
# input part each: the links, addresses, routes of every table, policy
# rules, neighbours and traffic control of a namespace set up for them.
NETLINK_LISTINGS = ["ip link show", "ip address show", "ip route show table all",
                    "ip -6 route show", "ip neigh show", "ip rule list", "tc qdisc show",
                    "tc class show dev lo"]
NETLINK_SETUP = [
    "link add v0 type veth peer name v1", "link set v0 up", "link set v1 up",
    "address add 10.9.0.1/24 brd + dev v0", "address add 10.9.0.2/24 dev v0 label v0:1",
    "address add fd00::1/64 dev v0", "address add 10.9.1.1 peer 10.9.1.2/32 dev v1",
    "route add 10.20.0.0/16 via 10.9.0.254 proto static metric 5 mtu lock 1400",
    "route add 10.30.0.0/16 dev v0 table 100 realm 7", "route add blackhole 10.40.0.0/16",
    "route add unreachable 10.50.0.0/16 table 300", "route add fd01::/64 via fd00::2",
    "route add 10.60.0.0/16 nexthop via 10.9.0.253 weight 2 nexthop via 10.9.0.252",
    "rule add from 10.9.0.0/24 table 100 priority 100", "rule add fwmark 5 lookup 300",
    "neigh add 10.9.0.9 lladdr 02:00:00:00:00:09 dev v0 nud permanent",
    "neigh add fd00::9 lladdr 02:00:00:00:00:0a dev v0",
]
# The classes are on the loopback, the one device that the namespace of
# the play back has too.
NETLINK_TC_SETUP = [["qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb"],
                    ["class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb",
                     "rate", "1mbit"],
                    ["class", "add", "dev", "lo", "parent", "1:1", "classid", "1:2", "htb",
                     "rate", "1mbit"],
                    ["qdisc", "add", "dev", "v1", "root", "pfifo_fast"]]


def netlink_samples():
    """The replies of the kernel to each listing, recorded in a namespace
    set up with the machine's ip and tc."""
    # The harness modules for a sandbox that lives on (they need pytest,
    # which no other format does).
    from daemons import Background, wait_for
    from network import ip_in

    work = tempfile.mkdtemp(prefix="korvane-fuzz-")
    try:
        box = Sandbox(os.path.join(work, "root"), os.path.join(BUILD, "korvane"))
        box.install(os.path.join(BUILD, "netlink_replay"))
        idle = Background(box, "sleep 600")
        try:
            wait_for(lambda: idle.pid_of("sleep"), "the sandbox")
            for line in NETLINK_SETUP:
                ip_in(idle, *line.split())
            tc = [shutil.which("nsenter"), f"--net=/proc/{idle.host_pids()[0]}/ns/net",
                  shutil.which("tc", path="/usr/sbin:/sbin:/usr/bin")]
            for words in NETLINK_TC_SETUP:
                subprocess.run(tc + words, check=True, capture_output=True)
            parts = []
            for n, listing in enumerate(NETLINK_LISTINGS):
                done = idle.run_inside(["netlink_replay", "-w", f"/tmp/replies.{n}",
                                        *listing.split()])
                assert done.returncode == 0, (listing, done.stderr)
                parts.append(box.read(f"tmp/replies.{n}"))
            return [tuple(parts)]
        finally:
            idle.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def netlink_command():
    """Each listing on its own part; the worst status counts (a fatal error
    of ip link is its 2)."""
    steps = ["s=0"]
    for letter, listing in zip(PART_NAMES, NETLINK_LISTINGS):
        steps.append(f"netlink_replay ${letter} {listing}; r=$?")
        if listing.startswith("ip link"):
            steps.append("[ $r = 2 ] && r=1")
        steps.append("[ $r -gt $s ] && s=$r")
    return "; ".join(steps) + "; exit $s"


def identify_samples():
    """IDENTIFY blocks of an ATA disk and of an ATAPI CD drive, 256
    little-endian words each."""
    def block(words):
        w = [0] * 256
        for number, value in words.items():
            w[number] = value
        return b"".join(v.to_bytes(2, "little") for v in w)
    disk = {0: 0x0040, 1: 16383, 3: 16, 6: 63, 47: 0x8010, 49: 0x0B00, 51: 0x0200, 53: 7,
            54: 16383, 55: 16, 56: 63, 59: 0x0110, 61: 0x0020, 62: 7, 63: 0x0407, 64: 3,
            65: 120, 67: 120, 80: 0x00F0, 81: 0x16, 82: 0x4021, 83: 0x7408, 84: 0x4000,
            85: 0x4021, 86: 0x3408, 88: 0x203F, 91: 0x4080, 93: 0x603B, 101: 0x20, 128: 0x21,
            160: 0x8100, 255: 0x12A5}
    disk.update({27 + i: 0x4B4F for i in range(20)})
    cd = {0: 0x8580, 49: 0x0F00, 53: 3, 62: 7, 63: 7, 71: 30, 72: 30, 73: 0x1E, 74: 9, 75: 3}
    return [block(disk), block(cd)]


def xmodem_samples():
    """Transfers as a sender puts them on the line: CRC blocks of both sizes
    with a repeat and a padded last block, and checksum blocks after ten
    bytes that answer no CRC request."""
    with_crc = (xmodem.block(1, TEXT[:128]) + xmodem.block(2, TEXT[128:1152], size=1024) * 2 +
                xmodem.block(3, b"end") + xmodem.EOT)
    with_checksum = (b"?" * 10 + xmodem.block(1, TEXT[:128], crc=False) +
                     xmodem.block(2, b"x", crc=False) + xmodem.EOT)
    return [with_crc, with_checksum]


def console_font_samples():
    """Fonts of the four kinds, with Unicode tables of both versions: PSF 1
    with 512 glyphs, PSF 2 (its table in UTF-8), a raw font and the
    three-size file."""
    rows = bytes(range(16))
    psf1 = bytes([0x36, 0x04, 3, 16]) + rows * 512
    psf1 += b"".join((b"A\0\xc1\0" if glyph == 65 else b"") + b"\xff\xff" for glyph in range(512))
    psf2 = struct.pack("<8I", 0x864AB572, 0, 32, 1, 256, 16, 16, 8) + rows * 256
    psf2 += b"".join(("B\u20ac".encode() if glyph == 66 else b"") + b"\xff" for glyph in range(256))
    three_size = bytes(40) + rows * 256 + bytes(9780 - 40 - 4096)
    return [psf1, psf2, rows * 256, three_size]


def keymap_samples():
    """Binary keymaps as a dump writes them (ten tables) and with one table."""
    flags = bytearray(256)
    for table in (0, 1, 2, 4, 5, 6, 8, 9, 10, 12):
        flags[table] = 1
    keys = struct.pack("<128H", *(0xF000 + key for key in range(128)))
    one = bytearray(256)
    one[0] = 1
    return [b"bkeymap" + bytes(flags) + keys * 10, b"bkeymap" + bytes(one) + keys]


# Each format: its samples (or a function that makes them, called when the
# format is run) and the command run on an input ($F) in a fresh directory
# ($D). A sample made of several parts is written to $F, $G, ... and each
# part is mutated.
FORMATS = {
    "tar": ([tar_sample(tarfile.GNU_FORMAT), tar_sample(tarfile.PAX_FORMAT)],
            "tar -xvf $F -C $D"),
    "tar.gz": ([tar_sample(tarfile.GNU_FORMAT, gzip.compress)], "tar -tvf $F"),
    "cpio": ([cpio_sample()], "cd $D && cpio -idv < $F"),
    "gzip": ([gzip.compress(TEXT), gzip.compress(b"")], "gunzip -c $F"),
    "bzip2": ([bz2.compress(TEXT), bz2.compress(TEXT[:100])], "bunzip2 -c $F"),
    "xz": ([lzma.compress(TEXT, check=lzma.CHECK_CRC32), lzma.compress(TEXT[:100]) * 2],
           "unxz -c $F"),
    "lzma": ([lzma.compress(TEXT, format=lzma.FORMAT_ALONE),
              lzma.compress(TEXT[:100], format=lzma.FORMAT_ALONE)], "unlzma -c $F"),
    "ar": ([ar_sample()], "cd $D && ar xv $F"),
    "zip": ([zip_sample()], "unzip -o -d $D $F"),
    "zip-stream": ([zip_sample()], "unzip -o -d $D - < $F"),
    # A program that runs past the time allowed is no fault: it may loop.
    "bc": (bc_samples(), "timeout -s KILL 10 bc $F < /dev/null; s=$?; [ $s != 137 ] || s=0; "
                         "exit $s"),
    "dc": (dc_samples(), "timeout -s KILL 10 dc $F < /dev/null; s=$?; [ $s != 137 ] || s=0; "
                         "exit $s"),
    "lzop": ([subprocess.run(["/usr/bin/lzop", "-c"], input=TEXT, capture_output=True,
                             check=True).stdout], "lzop -dcF $F"),
    # The compressors, on random input, at a level that changes with the
    # input; what comes back must be what went in (status 3 otherwise).
    "gzip-pack": ([random_blocks(seed) for seed in range(4)],
                  "gzip -$(($I % 9 + 1)) -c $F > $D/z && gunzip -c $D/z | cmp -s - $F || exit 3"),
    "bzip2-pack": ([random_blocks(seed) for seed in range(4)],
                   "bzip2 -$(($I % 9 + 1)) -c $F > $D/z && bunzip2 -c $D/z | cmp -s - $F || "
                   "exit 3"),
    "sed": (SED_SCRIPTS, "cd $D && sed -f $F /tmp/lines"),
    "awk": (AWK_PROGRAMS, "cd $D && awk -f $F /tmp/lines"),
    "ed": (ED_SCRIPTS, "cd $D && cp /tmp/lines f && ed f < $F"),
    "patch": (patch_samples, "cd $D && cp /tmp/lines f && patch < $F"),
    "diff": (DIFF_PAIRS, "diff -u $F $G; u=$?; diff $F $G; n=$?; [ $u -gt $n ] && exit $u; "
             "exit $n"),
    "vi": (VI_KEYS, "cd $D && cp /tmp/lines f && vi f < $F"),
    "blkid": (volume_samples, "blkid $F"),
    # A check that only reads, then an automatic repair of a copy.
    "minix": (minix_samples, "fsck.minix -flsv $F > /dev/null; " + MINIX_STATUS +
              "cp $F $D/r && fsck.minix -afv $D/r > /dev/null; " + MINIX_STATUS + "exit 0"),
    # An IDENTIFY block, given to hdparm as the hexadecimal words it reads.
    "hdparm": (identify_samples, "hexdump -v -e '1/2 \"%04x\\n\"' $F | hdparm"),
    "readprofile": (PROFILES, "readprofile -p $F -m $G; a=$?; readprofile -b -a -v -p $F -m $G; "
                    "b=$?; readprofile -s -n -p $F -m $G; s=$?; [ $a -gt $b ] && exit $a; "
                    "[ $b -gt $s ] && exit $b; exit $s"),
    # XMODEM blocks, read by the receiver from a file as if from the line.
    "xmodem": (xmodem_samples, "rx $D/out < $F > /dev/null"),
    # A font is read whole and checked before the driver sees it; /dev/null
    # refuses the driver's request, so a font that passes ends with status 1.
    "console-font": (console_font_samples, "setfont -C /dev/null $F"),
    # A keymap is read whole and checked before the console is opened; the
    # sandbox has none, so a keymap that passes ends with status 1.
    "keymap": (keymap_samples, "loadkmap < $F"),
    "partition-table": (partition_samples, "fdisk -l $F; a=$?; fdisk -l -u -b 4096 $F; b=$?; "
                        "[ $a -gt $b ] && exit $a; exit $b"),
    "rpm": ([rpm_sample(gzip.compress, b"gzip"), rpm_sample(lzma.compress, b"xz"),
             rpm_sample(lambda d: lzma.compress(d, format=lzma.FORMAT_ALONE), b"lzma")],
            "rpm -qpil $F && rpm -qpdc $F; rpm2cpio $F > /dev/null"),
    # The protocol readers of the FTP, TFTP and Telnet daemons and clients,
    # fed from a file by a client or a server of the tests' own.
    "ftp-commands": (FTP_COMMANDS, "cd $D && accept_once -f $F ftpd -w -A -t 2 -vv $D"),
    "ftp-replies": (FTP_REPLIES,
                    "rm -f /tmp/accept_once.ready; accept_once -s $F 2100 & "
                    "while [ ! -e /tmp/accept_once.ready ]; do sleep 0.01; done; "
                    "ftpget -v -c -P 2100 127.0.0.1 $D/x f; s=$?; wait; exit $s"),
    "tftp-requests": (TFTP_REQUESTS, "accept_once -f $F -u tftpd $D"),
    "tftp-replies": (TFTP_REPLIES,
                     "rm -f /tmp/accept_once.ready; accept_once -d $F 2069 & "
                     "while [ ! -e /tmp/accept_once.ready ]; do sleep 0.01; done; "
                     "if [ $(($I % 2)) = 0 ]; then tftp -g -b 1024 -r f -l $D/x 127.0.0.1 2069; "
                     "else tftp -p -b 1024 -l /tmp/lines -r f 127.0.0.1 2069; fi; s=$?; wait; "
                     "exit $s"),
    # The NTP daemon as a server and as a client; a query or reply it drops
    # leaves it running until the end of the run.
    "ntp-queries": (NTP_QUERIES, "ntpd -n -l & p=$!; " + WAIT_FOR_UDP % "007B" +
                    "nc -u -w 1 127.0.0.1 123 < $F; kill $p; wait $p; s=$?; "
                    "[ $s = 143 ] && exit 0; exit $s"),
    "ntp-replies": (NTP_REPLIES, "rm -f /tmp/accept_once.ready; accept_once -d $F 12300 & a=$!; "
                    "while [ ! -e /tmp/accept_once.ready ]; do sleep 0.01; done; "
                    "timeout -s TERM 3 ntpd -n -w -p 127.0.0.1:12300; s=$?; kill $a; "
                    "[ $s = 143 ] && exit 0; exit $s"),
    "dhcp-requests": (DHCP_REQUESTS, f"printf '{VARELD_CONFIG}' > /tmp/v.conf; "
                      "vareld -f -a 0 /tmp/v.conf & p=$!; " + WAIT_FOR_UDP % "0043" +
                      "nc -u -p 68 -w 1 127.0.0.1 67 < $F; kill $p; wait $p"),
    "dhcp-replies": (DHCP_REPLIES, DHCP_CLIENT.format(family=4, client="varelc", flags="")),
    "dhcpv6-replies": (DHCP6_REPLIES, DHCP_CLIENT.format(family=6, client="varelc6", flags="-d")),
    # The commands are printed, not run; the mapping scripts are left out.
    "interfaces": (INTERFACES_FILES, "ifup -n -m -a -i $F < /dev/null; u=$?; "
                   "ifdown -n -m -f -a -i $F < /dev/null; d=$?; [ $u -gt $d ] && exit $u; exit $d"),
    # inetd reads the file at start and then waits in pselect (270 on
    # x86-64): it is ended there, where SIGTERM must give status 0. An input
    # whose host names are being looked up (poll, 7) is left, as the sandbox
    # has no name server. The limit keeps a socket that is always readable
    # from starting servers without end.
    "inetd-conf": (INETD_CONFIGS,
                   "cd $D && { inetd -f -e -R 20 $F & p=$!; "
                   "while read c r < /proc/$p/syscall; do [ \"$c\" = 270 ] && break; "
                   "read x y z r < /proc/$p/stat; [ \"$z\" = Z ] && break; "
                   "[ \"$c\" = 7 ] && { kill -KILL $p; wait $p; exit 0; }; sleep 0.01; done; "
                   "kill -TERM $p 2>/dev/null; wait $p; exit $?; }"),
    # The ident server as a daemon (it must outlive its clients) and in
    # inetd mode.
    "ident-queries": (IDENT_QUERIES,
                      "fakeidentd -f -b 127.0.0.1 & p=$!; "
                      "while ! grep -q ':0071 .* 0A ' /proc/net/tcp; do sleep 0.01; done; "
                      "nc -w 5 127.0.0.1 113 < $F > /dev/null; nc -w 5 127.0.0.1 113 < $F "
                      "> /dev/null; kill -0 $p || exit 3; kill $p; wait $p; "
                      "accept_once -f $F fakeidentd -i"),
    # nbd-client's negotiation; the device is a plain file, so that no
    # answer gets further than the first device request.
    "nbd-greetings": (NBD_GREETINGS,
                      "rm -f /tmp/accept_once.ready; accept_once -s $F 10809 & "
                      "while [ ! -e /tmp/accept_once.ready ]; do sleep 0.01; done; "
                      ": > $D/nbd0; nbd-client 127.0.0.1 $D/nbd0; s=$?; wait; exit $s"),
    "telnet-input": (TELNET_FROM_CLIENT, "accept_once -f $F telnetd -i -l /bin/cat -f /etc/x"),
    "telnet-replies": (TELNET_FROM_SERVER,
                       "rm -f /tmp/accept_once.ready; accept_once -s $F 2300 & "
                       "while [ ! -e /tmp/accept_once.ready ]; do sleep 0.01; done; "
                       "[ -p /tmp/keys ] || mkfifo /tmp/keys; "
                       "TERM=vt100 telnet -l joe 127.0.0.1 2300 0<>/tmp/keys; s=$?; wait; "
                       "exit $s"),
    "mime": (mime_samples, "reformime -x $D/ < $F"),
    "smtp": ([SMTP_REPLIES], "sendmail -w 5 -t -auu -app -amPLAIN -H 'cat $F; cat >/dev/null' "
             "-f a@x b@x < /tmp/lines"),
    "pop3": ([POP3_REPLIES], "mkdir $D/tmp $D/new && printf 'u\\np\\n' | "
             "popmaildir -t 5 $D sh -c 'cat $F; cat >/dev/null'"),
    "deb": ([deb_sample(gzip.compress, b".gz"), deb_sample(lzma.compress, b".xz"),
             deb_sample(lambda d: d, b"")],
            "dpkg-deb -c $F; dpkg-deb -f $F; dpkg-deb -X $F $D; mkdir -p /var/lib/dpkg && "
            "touch /var/lib/dpkg/status && dpkg -i $F; dpkg --force-depends -i $F"),
    # Console memory images, dumped as conspy reads them from the device.
    "console-image": (CONSOLE_IMAGES,
                      "ln -sf $F /dev/vcsa7 && conspy -d 7 > /dev/null; "
                      "conspy -n -f -d -x 3 -y 1 7 > /dev/null"),
    # The module tools' reader of information entries and alias scan.
    "module-file": (module_samples,
                    "d=/lib/modules/$(uname -r); mkdir -p $d/kernel && : > $d/modules.dep && "
                    "cp $F $d/kernel/m.ko && modinfo $F; i=$?; depmod -n > /dev/null; k=$?; "
                    "[ $i -gt $k ] && exit $i; exit $k"),
    # The nodes go to a private /dev, never to the nodes bound from outside.
    "mdev-conf": (MDEV_RULES, MAKE_SYSFS + "cp $F /etc/mdev.conf && "
                  "unshare -m --propagation unchanged sh -c 'mount -t tmpfs none /dev && mdev -s'"),
    # DNS replies to nslookup, DNS queries to dnsd and whois answers.
    "dns-replies": (DNS_REPLIES,
                    "rm -f /tmp/accept_once.ready; accept_once -D $F 2053 & "
                    "while [ ! -e /tmp/accept_once.ready ]; do sleep 0.01; done; "
                    "if [ $(($I % 2)) = 0 ]; then t=-type=any; else t=-debug; fi; "
                    "nslookup -port=2053 -timeout=2 -retry=1 $t host.lan 127.0.0.1; s=$?; "
                    "wait; exit $s"),
    "dns-queries": (DNS_QUERIES,
                    "dnsd -v -i 127.0.0.1 -p 2054 -c /tmp/dnsd.conf 2> /dev/null & p=$!; "
                    "until grep -q ':0806 ' /proc/net/udp; do sleep 0.01; done; "
                    "accept_once -q $F 2054; kill -0 $p || exit 3; kill $p; wait $p; exit 0"),
    "whois-answers": (WHOIS_ANSWERS,
                      "rm -f /tmp/accept_once.ready; accept_once -s $F 2043 & "
                      "while [ ! -e /tmp/accept_once.ready ]; do sleep 0.01; done; "
                      "whois -i -h 127.0.0.1 -p 2043 example.test; s=$?; wait; exit $s"),
    # Device tables built under a fresh root.
    "makedevs": ([b"/dev d 755 0 0\n/dev/ttyS c 620 0 0 4 64 0 1 4\n/dev/hd b 640 root root 3 0 1 2 3\n"
                  b"# comment\n/dev/fifo p 600\n/etc f 644\n/x q\n"],
                 "makedevs -d $F $D > /dev/null"),
    # Device attributes as sysfs gives them.
    "sysfs-uevent": ([b"DRIVER=e1000\nPCI_CLASS=20000\nPCI_ID=8086:100E\nPCI_SUBSYS_ID=1AF4:1100\n"
                      b"PCI_SLOT_NAME=0000:00:01.0\nPRODUCT=46d/c52b/1201\nBUSNUM=001\nDEVNUM=002\n"],
                     "for b in pci usb; do mkdir -p $D/$b /sys/bus/$b/devices && cp $F $D/$b/uevent && "
                     "ln -sfn $D/$b /sys/bus/$b/devices/0000:00:01.0; done; lspci -mk && lsusb"),
    # The records, messages and certificates of a hostile server, and the
    # trust store: the client's records go to $D/sent.
    "netlink-replies": (netlink_samples, netlink_command()),
    "tls": (tls_server_samples, "SSL_CERT_FILE=$G ssl_client -s 3 -r 0 -n localhost < $F "
            "3> $D/sent"),
}


def mutate(rng, data):
    data = bytearray(data)

    def spot(end):
        if end > HEAD and rng.random() < 0.9:
            return rng.randrange(HEAD)
        return rng.randrange(end)

    for _ in range(rng.randint(1, 8)):
        choice = rng.random()
        if choice < 0.4 and data:
            data[spot(len(data))] ^= 1 << rng.randrange(8)
        elif choice < 0.7 and data:
            data[spot(len(data))] = rng.choice(
                [0, 0xFF, 0x80, 0x7F, ord("0"), ord("7"), ord("9"), ord(" "), rng.randrange(256)])
        elif choice < 0.85:
            del data[spot(len(data) + 1):]
        else:
            at = spot(len(data) + 1)
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
    return bytes(data)


def mutate_sample(rng, sample):
    if isinstance(sample, tuple):
        return tuple(mutate(rng, part) for part in sample)
    return mutate(rng, sample)


def input_parts(data):
    return data if isinstance(data, tuple) else (data,)


def runner_script(command, parts):
    """The shell script that runs the command on inputs $1 up to $2, and
    notes each one's status; a sanitizer report is moved beside it."""
    run = command.replace("$D", "/tmp/out/$I").replace("$I", "$i")
    for n, letter in enumerate(PART_NAMES[:parts]):
        run = run.replace("$" + letter, f"/tmp/in/$i.{n}")
    # A command that ends with exit runs in a subshell; the rest save the
    # fork of one.
    group = f"({run})" if "exit" in run else f"{{ {run}; }}"
    return ("i=$1; while [ $i -lt $2 ]; do\n"
            f"  {group} </dev/null >/dev/null 2>&1; s=$?\n"
            "  for r in /tmp/.sanitizer*; do [ -e $r ] && mv $r /tmp/report.$i; done\n"
            "  echo $i $s >> /tmp/progress; i=$((i+1))\n"
            "done\n")


def read_progress(path):
    done = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2:
                    done[int(fields[0])] = int(fields[1])
    return done


def run_batch(binary, command, inputs, keep_dir, hang_seconds):
    binary_dir = os.path.dirname(binary)
    """Runs the command on every input in one sandbox; an input that hangs
    ends the sandbox, and the rest of the batch goes on in a new one. Returns
    the counts of inputs run and kept, and the kept ones' reasons."""
    work = tempfile.mkdtemp(prefix="korvane-fuzz-")
    try:
        box = Sandbox(os.path.join(work, "root"), binary)
        for name, content in FILES.items():
            box.write(name, content)
        for helper in HELPERS:
            if os.path.exists(os.path.join(binary_dir, helper)):
                box.install(os.path.join(binary_dir, helper))
        parts = len(input_parts(inputs[0]))
        for i, data in enumerate(inputs):
            for n, part in enumerate(input_parts(data)):
                box.write(f"tmp/in/{i}.{n}", part)
            os.makedirs(box.path(f"tmp/out/{i}"))
        box.write("tmp/runner", runner_script(command, parts))
        progress = box.path("tmp/progress")
        hangs, suspects = set(), set()
        start = 0
        while start < len(inputs) and not stopping.is_set():
            with LIVE_LOCK:
                process = subprocess.Popen(
                    box.command_line(["sh", "/tmp/runner", str(start), str(len(inputs))]),
                    env=box.environment(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                LIVE.add(process)
            seen, since = -1, time.monotonic()
            while process.poll() is None:
                time.sleep(0.1)
                done = len(read_progress(progress))
                if done != seen:
                    seen, since = done, time.monotonic()
                elif time.monotonic() - since > hang_seconds:
                    process.kill()
                    process.wait()
                    break
            with LIVE_LOCK:
                LIVE.discard(process)
            done = read_progress(progress)
            following = max(done, default=start - 1) + 1
            if following >= len(inputs) or stopping.is_set():
                break
            # The input after the last one noted did not end. On a loaded
            # machine that may be a stall of the machine: it is tried once
            # more in a new sandbox before it counts as a hang.
            if following not in suspects:
                suspects.add(following)
                start = following
                continue
            hangs.add(following)
            for name in os.listdir(box.path("tmp")):
                if name.startswith(".sanitizer"):
                    os.replace(box.path("tmp", name), box.path(f"tmp/report.{following}"))
            start = following + 1
        done = read_progress(progress)
        kept = []
        for i, data in enumerate(inputs):
            report = box.path(f"tmp/report.{i}")
            why = None
            if os.path.exists(report):
                why = "report"
            elif i in hangs:
                why = "hang"
            elif i in done and done[i] not in (0, 1):
                why = f"status {done[i]}"
            if why:
                kept.append(why.split()[0])
                os.makedirs(keep_dir, exist_ok=True)
                stem = os.path.join(keep_dir, f"{why.replace(' ', '-')}-{time.time_ns()}")
                for n, part in enumerate(input_parts(data)):
                    with open(f"{stem}.input{'.' + str(n) if n else ''}", "wb") as f:
                        f.write(part)
                if os.path.exists(report):
                    shutil.copy(report, stem + ".report")
        return len(done) + len(hangs), kept
    finally:
        shutil.rmtree(work, ignore_errors=True)


class Tally:
    def __init__(self, name, samples, command):
        self.name, self.samples, self.command = name, samples, command
        self.runs = self.queued = 0
        self.kept = {}
        self.started = self.seconds = None


HEADING = (f"{'format':12} {'inputs':>7} {'kept':>5} {'report':>6} {'hang':>5} {'status':>6}"
           f" {'seconds':>8}")


def figures(tally):
    """A format's line of figures: inputs run, kept, and the kept ones by kind."""
    seconds = tally.seconds
    if seconds is None:
        seconds = time.monotonic() - tally.started if tally.started is not None else 0
    return (f"{tally.name:12} {tally.runs:7} {sum(tally.kept.values()):5}"
            f" {tally.kept.get('report', 0):6} {tally.kept.get('hang', 0):5}"
            f" {tally.kept.get('status', 0):6} {seconds:8.0f}")


def main():
    parser = argparse.ArgumentParser(prog="scripts/fuzz")
    parser.add_argument("build")
    parser.add_argument("--inputs", type=int, help="run each format until it has had N inputs")
    parser.add_argument("--jobs", type=int, default=2, help="batches run at the same time")
    parser.add_argument("--hang", type=float, default=HANG_SECONDS,
                        help="seconds after which an input is taken for a hang")
    parser.add_argument("words", nargs="*", metavar="[SECONDS] FORMAT")
    arguments = parser.parse_intermixed_args()
    words = arguments.words
    seconds = None
    if words and words[0].replace(".", "", 1).isdigit():
        seconds = float(words.pop(0))
    if seconds is None and arguments.inputs is None:
        seconds = 300.0
    for name in words:
        if name not in FORMATS:
            parser.error(f"unknown format {name}: known are {' '.join(FORMATS)}")
    global BUILD
    BUILD = arguments.build
    binary = os.path.join(arguments.build, "korvane")
    global OWN_VOLUME_BINARY
    OWN_VOLUME_BINARY = binary
    rng = random.Random(time.time_ns())
    tallies = [Tally(name, *FORMATS[name]) for name in words or FORMATS]
    share = seconds / len(tallies) if seconds is not None else None

    def wants_more(tally):
        if arguments.inputs is not None:
            return tally.runs + tally.queued < arguments.inputs
        return tally.started is None or time.monotonic() - tally.started < share

    def submit(pool, tally):
        if tally.started is None:
            tally.started = time.monotonic()
            if callable(tally.samples):
                tally.samples = tally.samples()
        inputs = [mutate_sample(rng, rng.choice(tally.samples)) for _ in range(BATCH)]
        tally.queued += len(inputs)
        return pool.submit(run_batch, binary, tally.command, inputs,
                           os.path.join(arguments.build, "fuzz", tally.name), arguments.hang)

    def stop(*_):
        stopping.set()
        with LIVE_LOCK:
            for process in LIVE:
                process.kill()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    running = {}
    queue = list(tallies)
    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        while queue or running:
            if stopping.is_set():
                queue.clear()
            while queue and len(running) < arguments.jobs:
                if wants_more(queue[0]):
                    running[submit(pool, queue[0])] = queue[0]
                else:
                    queue.pop(0)
            if not running:
                continue
            finished, _ = concurrent.futures.wait(
                running, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in finished:
                tally = running.pop(future)
                done, kept = future.result()
                tally.queued -= BATCH
                tally.runs += done
                for why in kept:
                    tally.kept[why] = tally.kept.get(why, 0) + 1
                if tally not in queue and not any(t is tally for t in running.values()):
                    if arguments.inputs is not None and wants_more(tally):
                        queue.append(tally)
                    else:
                        tally.seconds = time.monotonic() - tally.started
                        print(figures(tally), file=sys.stderr, flush=True)

    print(HEADING)
    for tally in tallies:
        print(figures(tally))
    return 1 if any(tally.kept for tally in tallies) else 0


if __name__ == "__main__":
    sys.exit(main())
