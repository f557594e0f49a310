import gzip as gzip_module
import lzma as lzma_module
import os
import random
import struct
import zlib

import pytest

from cases import case, cases, contains
from peers import run_peer

TEXT = b"".join(b"line %d of some text, repeated words words words\n" % i for i in range(5000))
RANDOM = random.Random(5).randbytes(200000)

INPUTS = {
    "empty": b"",
    "one byte": b"x",
    "text": TEXT,
    "incompressible": RANDOM,
    "one repeated byte": b"a" * 300000,
    "mixed": TEXT[:70000] + RANDOM[:40000] + b"\0" * 70000 + TEXT,
}


def member(data, flags=0, extra=b"", name=b"", comment=b"", mtime=0, size=None, crc=None):
    """A gzip member written here byte by byte, with raw deflate data from zlib."""
    header = struct.pack("<BBBBIBB", 0x1F, 0x8B, 8, flags, mtime, 0, 3)
    if flags & 4:
        header += struct.pack("<H", len(extra)) + extra
    if flags & 8:
        header += name + b"\0"
    if flags & 16:
        header += comment + b"\0"
    if flags & 2:
        header += b"\xde\xad"  # a wrong header CRC, which is not checked
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = compressor.compress(data) + compressor.flush()
    crc = zlib.crc32(data) if crc is None else crc
    size = len(data) if size is None else size
    return header + body + struct.pack("<II", crc, size & 0xFFFFFFFF)


class bits:
    """Deflate's bit order: values least significant bit first, Huffman
    codes most significant bit first."""

    def __init__(self):
        self.value, self.count = 0, 0

    def put(self, value, count):
        self.value |= value << self.count
        self.count += count
        return self

    def code(self, code, length):
        return self.put(int(format(code, f"0{length}b")[::-1], 2), length)

    def bytes(self):
        return self.value.to_bytes((self.count + 7) // 8, "little")


def raw_member(deflate_data, data):
    return (struct.pack("<BBBBIBB", 0x1F, 0x8B, 8, 0, 0, 0, 3) + deflate_data +
            struct.pack("<II", zlib.crc32(data), len(data)))


@pytest.mark.parametrize("name", INPUTS)
def test_our_gzip_is_read_by_the_peer(sandbox, name):
    data = INPUTS[name]
    result = sandbox.run("gzip -c", stdin=data)
    assert result.status == 0, result.stderr
    packed = result.stdout_bytes
    assert packed[:10] == b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"
    assert run_peer("gzip", "-dc", input=packed, check=True).stdout == data
    if name == "empty":
        assert len(packed) == 20
    if name == "incompressible":
        assert len(packed) < len(data) + len(data) // 1000 + 64
    if name == "one repeated byte":
        assert len(packed) < 1000


@pytest.mark.parametrize("name", INPUTS)
@pytest.mark.parametrize("level", ["-1", "-9"])
def test_peer_gzip_is_read_by_us(sandbox, name, level):
    data = INPUTS[name]
    sandbox.write("tmp/in.gz", run_peer("gzip", level, "-c", input=data, check=True).stdout)
    result = sandbox.run("gunzip -c /tmp/in.gz")
    assert result.status == 0, result.stderr
    assert result.stdout_bytes == data


def test_members_and_header_fields(sandbox):
    # Concatenated members, every optional header field, an extra field larger
    # than any input buffer, and stray bytes after the last member.
    packed = (member(b"first\n", flags=2 | 4 | 8 | 16, extra=b"E" * 65535, name=b"n",
                     comment=b"c") +
              member(b"") + member(TEXT) + b"\0\0\0garbage")
    sandbox.write("tmp/in.gz", packed)
    result = sandbox.run("zcat /tmp/in.gz")
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout_bytes == b"first\n" + TEXT


def stored(payload, final=1):
    return bytes([final]) + struct.pack("<HH", len(payload), len(payload) ^ 0xFFFF) + payload


BAD_STREAMS = {
    # A match at distance 1 before any output: fixed block, length 3, distance 1.
    "distance beyond the output": (raw_member(bits().put(1, 1).put(1, 2).code(1, 7).code(0, 5)
                                              .code(0, 7).bytes(), b""), "corrupted data"),
    "stored length without its complement": (raw_member(b"\x01\x03\x00\x00\x00abc", b"abc"),
                                             "corrupted data"),
    "block type 3": (raw_member(b"\x07\0\0", b""), "corrupted data"),
    "wrong crc": (member(TEXT, crc=1), "crc error"),
    "wrong length": (member(TEXT, size=5), "incorrect length"),
    "cut inside the deflate data": (member(TEXT)[:200], "unexpected end of file"),
    "cut inside the trailer": (member(TEXT)[:-3], "corrupted data"),
    "method other than deflate": (b"\x1f\x8b\x07" + member(b"x")[3:], "corrupted data"),
    "not gzip": (b"plain text\n", "invalid magic"),
}


@pytest.mark.parametrize("name", BAD_STREAMS)
def test_damaged_input_keeps_the_source(sandbox, name):
    packed, message = BAD_STREAMS[name]
    sandbox.write("tmp/in.gz", packed)
    result = sandbox.run("gunzip /tmp/in.gz")
    assert result.status == 1
    assert result.stderr == f"gunzip: {message}\n"
    assert sandbox.read("tmp/in.gz") == packed
    assert not os.path.exists(sandbox.path("tmp/in"))


def test_valid_odd_streams(sandbox):
    # An empty stored block, a match crossing the 32 KiB mark, a run at distance 1.
    run = bits().put(0, 1).put(1, 2).code(ord("z") + 0x30, 8)
    for _ in range(2):  # length 258 (code 285), distance 1
        run.code(0b11000101, 8).code(0, 5)
    run.code(0, 7)  # end of block
    run.put(1, 1).put(0, 2)  # a final stored block of length 0 follows
    data_run = b"z" * 517
    first = stored(b"", final=0) + stored(RANDOM[:40000], final=0)
    packed = raw_member(first + run.bytes() + b"\0\0\xff\xff", RANDOM[:40000] + data_run)
    sandbox.write("tmp/in.gz", packed)
    result = sandbox.run("gunzip -c /tmp/in.gz")
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout_bytes == RANDOM[:40000] + data_run


def test_a_wrong_length_still_decodes_the_next_member(sandbox):
    sandbox.write("tmp/in.gz", member(b"one\n", size=9) + member(b"two\n"))
    result = sandbox.run("gunzip -c /tmp/in.gz")
    assert result.status == 1
    assert result.stdout == "one\ntwo\n"
    assert result.stderr == "gunzip: incorrect length\n"


def test_single_byte_damage_never_crashes(sandbox):
    # Under the sanitizer build this also shows that no damage reads or
    # writes out of bounds; every result is a clean success or failure.
    good = member(TEXT[:20000]) + member(RANDOM[:3000])
    rng = random.Random(11)
    names = []
    for i in range(300):
        damaged = bytearray(good)
        position = rng.randrange(10, len(good))
        damaged[position] ^= 1 << rng.randrange(8)
        names.append(f"/tmp/d{i}.gz")
        sandbox.write(names[-1], bytes(damaged))
    result = sandbox.run(["gunzip", "-t", *names], timeout=120)
    assert result.status in (0, 1)
    for line in result.stderr.splitlines():
        assert line in ("gunzip: corrupted data", "gunzip: crc error",
                        "gunzip: incorrect length", "gunzip: unexpected end of file"), line


@cases(
    case("gz suffix is removed and the source removed", "gunzip /tmp/a.gz",
         files={"tmp/a.gz": member(b"A\n")}, expect_files={"tmp/a": "A\n"}),
    case("tgz becomes tar", "gunzip /tmp/b.tgz", files={"tmp/b.tgz": member(b"B\n")},
         expect_files={"tmp/b.tar": "B\n"}),
    case("unknown suffix", "gunzip /tmp/c.txt /tmp/a.gz",
         files={"tmp/c.txt": member(b"C\n"), "tmp/a.gz": member(b"A\n")}, status=1,
         stderr="gunzip: /tmp/c.txt: unknown suffix - ignored\n", expect_files={"tmp/a": "A\n"}),
    case("existing output needs -f", "gunzip /tmp/a.gz",
         files={"tmp/a.gz": member(b"A\n"), "tmp/a": "old"}, status=1,
         stderr="gunzip: can't open '/tmp/a': File exists\n",
         expect_files={"tmp/a": "old", "tmp/a.gz": member(b"A\n")}),
    case("-f replaces it", "gunzip -f /tmp/a.gz",
         files={"tmp/a.gz": member(b"A\n"), "tmp/a": "old"}, expect_files={"tmp/a": "A\n"}),
    case("-k keeps the source", "gunzip -k /tmp/a.gz", files={"tmp/a.gz": member(b"A\n")},
         expect_files={"tmp/a": "A\n", "tmp/a.gz": member(b"A\n")}),
    case("-t writes nothing", "gunzip -t /tmp/a.gz", files={"tmp/a.gz": member(b"A\n")},
         stdout="", expect_files={"tmp/a.gz": member(b"A\n")}),
    case("missing file", "gunzip /tmp/none.gz", status=1,
         stderr="gunzip: /tmp/none.gz: No such file or directory\n"),
    case("gzip -d takes gunzip's long options", "gzip --decompress --verbose --quiet -c /tmp/a.gz",
         files={"tmp/a.gz": member(b"A\n")}, stdout="A\n"),
    case("gzip -d refuses a level", "gzip -d -5 /tmp/a.gz", files={"tmp/a.gz": member(b"A\n")},
         status=1, stderr=contains("Usage:")),
    case("- after a file is still standard input", "zcat /tmp/a.gz - /tmp/a.gz",
         files={"tmp/a.gz": member(b"A\n")}, stdin=member(b"in\n"), stdout="A\nin\nA\n"),
    case("zcat tells LZMA data by the name", "zcat /tmp/h.lzma /tmp/a.gz",
         files={"tmp/h.lzma": lzma_module.compress(b"L\n", format=lzma_module.FORMAT_ALONE),
                "tmp/a.gz": member(b"A\n")}, stdout="L\nA\n"),
    case("zcat of unknown data", "zcat", stdin="plain", status=1,
         stderr="zcat: no gzip/bzip2/xz magic\n"),
    case("-v reports the saving", "gunzip -v /tmp/z.gz",
         files={"tmp/z.gz": member(b"\0" * 1000)},
         stderr=f"/tmp/z.gz: {100 - len(member(bytes(1000))) * 100 // 1000}% - replaced "
                "with /tmp/z\n"),
    case("-v on an empty file is 0%", "gzip -v /tmp/e", files={"tmp/e": ""},
         stderr="/tmp/e: 0% - replaced with /tmp/e.gz\n"),
)
def test_file_handling(sandbox, case):
    sandbox.check(case)
    for name in case.files:
        if name not in case.expect_files and case.status == 0 and "-k" not in case.command \
                and "-t" not in case.command and "-c" not in case.command \
                and not case.command.startswith("zcat"):
            assert not os.path.exists(sandbox.path(name)), name


def test_gzip_replaces_a_file_and_keeps_its_mode(sandbox):
    sandbox.write("tmp/f", TEXT, mode=0o640)
    result = sandbox.run("gzip /tmp/f")
    assert (result.status, result.stderr) == (0, "")
    assert not os.path.exists(sandbox.path("tmp/f"))
    assert os.stat(sandbox.path("tmp/f.gz")).st_mode & 0o7777 == 0o640
    assert gzip_module.decompress(sandbox.read("tmp/f.gz")) == TEXT


@pytest.mark.parametrize("owner, group, mode", [(1000, 1000, 0o755), (0, 1000, 0o4755),
                                                (1000, 0, 0o2755), (0, 0, 0o6755)])
def test_unpacking_another_users_set_id_file_drops_the_bit(sandbox, owner, group, mode):
    if os.geteuid() != 0 or os.getegid() != 0:
        pytest.skip("needs root to own files as another user")
    sandbox.write("tmp/p.gz", member(b"#!/bin/sh\n"))
    os.chown(sandbox.path("tmp/p.gz"), owner, group)
    os.chmod(sandbox.path("tmp/p.gz"), 0o6755)
    result = sandbox.run("gunzip /tmp/p.gz")
    assert result.status == 0, result.stderr
    assert os.stat(sandbox.path("tmp/p")).st_mode & 0o7777 == mode


def test_mtime_of_the_member_is_set(sandbox):
    sandbox.write("tmp/t.gz", member(b"T\n", mtime=1234567890))
    assert sandbox.run("gunzip /tmp/t.gz").status == 0
    assert os.stat(sandbox.path("tmp/t")).st_mtime == 1234567890


def test_a_read_error_keeps_the_source(sandbox):
    # A directory opens but cannot be read.
    os.makedirs(sandbox.path("tmp/dir"))
    result = sandbox.run("gzip /tmp/dir")
    assert result.status == 1
    assert result.stderr == "gzip: read error: Is a directory\n"
    assert os.path.isdir(sandbox.path("tmp/dir"))
    assert not os.path.exists(sandbox.path("tmp/dir.gz"))


def test_terminal_on_standard_input_needs_force(sandbox):
    import pty
    leader, follower = pty.openpty()
    try:
        command = sandbox.command_line("gunzip")
        import subprocess
        completed = subprocess.run(command, stdin=follower, capture_output=True,
                                   env=sandbox.environment(), timeout=30)
    finally:
        os.close(leader)
        os.close(follower)
    assert completed.returncode == 1
    assert b"compressed data not read from terminal, use -f to force it" in completed.stderr


@pytest.mark.parametrize("command", ["bunzip2 -c /tmp/in.bz2", "bzcat /tmp/in.bz2",
                                     "zcat /tmp/in.bz2"])
def test_bzip2_data_from_the_peer(sandbox, command):
    sandbox.write("tmp/in.bz2", run_peer("bzip2", "-c", input=TEXT, check=True).stdout)
    result = sandbox.run(command)
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout_bytes == TEXT


def test_bunzip2_replaces_the_file_and_keeps_it_when_cut(sandbox):
    packed = run_peer("bzip2", "-c", input=TEXT, check=True).stdout
    sandbox.write("tmp/a.bz2", packed)
    sandbox.write("tmp/cut.bz2", packed[:len(packed) // 2])
    result = sandbox.run("bunzip2 /tmp/a.bz2 /tmp/cut.bz2")
    assert result.status == 1
    assert sandbox.read("tmp/a") == TEXT
    assert not os.path.exists(sandbox.path("tmp/a.bz2"))
    assert sandbox.read("tmp/cut.bz2") == packed[:len(packed) // 2]
    assert not os.path.exists(sandbox.path("tmp/cut"))
