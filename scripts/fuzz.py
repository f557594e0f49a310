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
    # A program that runs past the time allowed is no fault: it may loop.
    "bc": (bc_samples(), "timeout -s KILL 10 bc $F < /dev/null; s=$?; [ $s != 137 ] || s=0; "
                         "exit $s"),
    "dc": (dc_samples(), "timeout -s KILL 10 dc $F < /dev/null; s=$?; [ $s != 137 ] || s=0; "
                         "exit $s"),
    "lzop": ([subprocess.run(["/usr/bin/lzop", "-c"], input=TEXT, capture_output=True,
                             check=True).stdout], "lzop -dcF $F"),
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
