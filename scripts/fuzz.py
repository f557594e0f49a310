"""Mutates valid samples of each archive and compression format and runs the
sanitizer build on them inside a sandbox, until the time given is spent.

    python3 scripts/fuzz.py BUILD_DIR SECONDS [FORMAT...]

An input that makes a sanitizer report, a crash, a status other than 0 and 1,
or a hang is kept under BUILD_DIR/fuzz/FORMAT/, with the report beside it.
Exits with 1 when any was found.
"""

import bz2
import gzip
import io
import lzma
import os
import random
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "harness"))
from sandbox import Sandbox  # noqa: E402

BATCH = 200
BATCH_TIMEOUT = 300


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

# Each format: its samples and the command run on an input ($F) in a fresh
# directory ($D).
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
    "lzop": ([subprocess.run(["/usr/bin/lzop", "-c"], input=TEXT, capture_output=True,
                             check=True).stdout], "lzop -dcF $F"),
    "rpm": ([rpm_sample(gzip.compress, b"gzip"), rpm_sample(lzma.compress, b"xz"),
             rpm_sample(lambda d: lzma.compress(d, format=lzma.FORMAT_ALONE), b"lzma")],
            "rpm -qpil $F && rpm -qpdc $F; rpm2cpio $F > /dev/null"),
    "deb": ([deb_sample(gzip.compress, b".gz"), deb_sample(lzma.compress, b".xz"),
             deb_sample(lambda d: d, b"")],
            "dpkg-deb -c $F; dpkg-deb -f $F; dpkg-deb -X $F $D; mkdir -p /var/lib/dpkg && "
            "touch /var/lib/dpkg/status && dpkg -i $F; dpkg --force-depends -i $F"),
}


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        choice = rng.random()
        if choice < 0.4 and data:
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif choice < 0.7 and data:
            data[rng.randrange(len(data))] = rng.choice(
                [0, 0xFF, 0x80, 0x7F, ord("0"), ord("7"), ord("9"), ord(" "), rng.randrange(256)])
        elif choice < 0.85:
            del data[rng.randrange(len(data) + 1):]
        else:
            at = rng.randrange(len(data) + 1)
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
    return bytes(data)


def run_batch(binary, command, inputs, keep_dir):
    """Runs the command on every input in one sandbox; keeps the bad ones."""
    work = tempfile.mkdtemp(prefix="korvane-fuzz-")
    try:
        box = Sandbox(os.path.join(work, "root"), binary)
        for i, data in enumerate(inputs):
            box.write(f"tmp/in/{i}", data)
            os.makedirs(box.path(f"tmp/out/{i}"))
        run = command.replace("$F", "/tmp/in/$i").replace("$D", "/tmp/out/$i")
        script = (f"i=0; while [ $i -lt {len(inputs)} ]; do ({run}) >/dev/null 2>&1; s=$?; "
                  "for r in /tmp/.sanitizer*; do [ -e $r ] && mv $r /tmp/report.$i; done; "
                  "echo $i $s >> /tmp/progress; i=$((i+1)); done")
        try:
            subprocess.run(box.command_line(["sh", "-c", script]), env=box.environment(),
                           capture_output=True, timeout=BATCH_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        done = {}
        if os.path.exists(box.path("tmp/progress")):
            for line in open(box.path("tmp/progress")):
                index, status = line.split()
                done[int(index)] = int(status)
        bad = 0
        for i, data in enumerate(inputs):
            report = box.path(f"tmp/report.{i}")
            why = None
            if os.path.exists(report):
                why = "report"
            elif i not in done:
                why = "hang" if i == len(done) else None
            elif done[i] not in (0, 1):
                why = f"status {done[i]}"
            if why:
                bad += 1
                os.makedirs(keep_dir, exist_ok=True)
                kept = os.path.join(keep_dir, f"{why.replace(' ', '-')}-{time.time_ns()}")
                with open(kept + ".input", "wb") as f:
                    f.write(data)
                if os.path.exists(report):
                    shutil.copy(report, kept + ".report")
        return len(done), bad
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    build, seconds, wanted = sys.argv[1], float(sys.argv[2]), sys.argv[3:] or list(FORMATS)
    binary = os.path.join(build, "korvane")
    rng = random.Random(time.time_ns())
    share = seconds / len(wanted)
    found = 0
    for name in wanted:
        samples, command = FORMATS[name]
        end, runs, bad = time.monotonic() + share, 0, 0
        while time.monotonic() < end:
            inputs = [mutate(rng, rng.choice(samples)) for _ in range(BATCH)]
            done, batch_bad = run_batch(binary, command, inputs,
                                        os.path.join(build, "fuzz", name))
            runs, bad = runs + done, bad + batch_bad
        print(f"{name:8} {runs:7} inputs {bad:4} kept")
        found += bad
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
