import os
import random
import struct
import zlib

import pytest

from cases import case, cases, contains
from peers import run_peer

TEXT = b"".join(b"line %d of some text, repeated words words words\n" % i for i in range(20000))
RANDOM = random.Random(5).randbytes(300000)
INPUTS = {
    "empty": b"",
    "one byte": b"x",
    "thirteen bytes": b"abcdefghijklm",
    "text": TEXT,
    "incompressible": RANDOM,
    "mixed": TEXT[:300000] + RANDOM + b"\0" * 70000 + b"ab" * 40000 + TEXT,
    # Repeats beyond the reach of a match (and beyond 64 KiB) in one block,
    # then a period that divides 64 KiB.
    "far repeats": RANDOM[:70000] * 3 + b"0123456789abcdef" * 8000,
}
MAGIC = b"\x89LZO\0\r\n\x1a\n"


def header(flags=0x03000001, method=1, level=5, version=0x1010, needed=0x0940, name=b"",
           extra=None, crc=False):
    """A container header, its checksum and (after it) an extra field."""
    if crc:
        flags |= 0x1000
    if extra is not None:
        flags |= 0x40
    body = struct.pack(">HHHBBIIIIB", version, 0x2030, needed, method, level, flags, 0,
                       0, 0, len(name)) + name
    check = zlib.crc32 if crc else zlib.adler32
    out = MAGIC + body + struct.pack(">I", check(body))
    if extra is not None:
        field = struct.pack(">I", len(extra)) + extra
        out += field + struct.pack(">I", check(field))
    return out


def stored_block(data, flags=0x03000001):
    sums = struct.pack(">I", zlib.adler32(data)) if flags & 1 else b""
    return struct.pack(">II", len(data), len(data)) + sums + data


def peer_lzop(data, *args):
    return run_peer("lzop", "-c", *args, input=data, check=True).stdout


@pytest.mark.parametrize("name", INPUTS)
@pytest.mark.parametrize("settings", [[], ["-1"], ["-C"], ["-F"], ["-1", "-C"]])
def test_the_peer_reads_ours(sandbox, name, settings):
    data = INPUTS[name]
    result = sandbox.run(["lzop", "-c", *settings], stdin=data)
    assert (result.status, result.stderr) == (0, "")
    packed = result.stdout_bytes
    assert run_peer("lzop", "-dc", input=packed, check=True).stdout == data
    assert run_peer("lzop", "-t", input=packed).returncode == 0


@pytest.mark.parametrize("name", INPUTS)
@pytest.mark.parametrize("settings", [["-3"], ["-1"], ["-9"], ["--crc32"], ["-F"]])
def test_we_read_the_peer(sandbox, name, settings):
    data = INPUTS[name]
    sandbox.write("tmp/in.lzo", peer_lzop(data, *settings))
    result = sandbox.run("lzop -dc /tmp/in.lzo")
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout_bytes == data


def test_layout_of_what_we_write(sandbox):
    # Empty input: the magic, the header and its checksum, a zero length.
    assert sandbox.run("lzop -c", stdin=b"").stdout_bytes == header() + bytes(4)
    # A block that does not shrink is stored, without a checksum of the
    # compressed data even with -C.
    result = sandbox.run("lzop -c -C", stdin=RANDOM[:1000])
    assert result.stdout_bytes == header(flags=0x03000003) + stored_block(RANDOM[:1000]) + bytes(4)
    # Levels 2 to 6 are the default.
    assert sandbox.run("lzop -c -4", stdin=TEXT).stdout_bytes == \
        sandbox.run("lzop -c", stdin=TEXT).stdout_bytes


def test_header_fields_we_accept(sandbox):
    sandbox.write("tmp/named.lzo", header(name=b"some name") + stored_block(b"A\n") + bytes(4))
    sandbox.write("tmp/crc.lzo", header(crc=True) + stored_block(b"B\n") + bytes(4))
    # The extra field follows the header's checksum.
    sandbox.write("tmp/extra.lzo", header(extra=b"x" * 10) + stored_block(b"C\n") + bytes(4))
    sandbox.write("tmp/level0.lzo", header(level=0) + stored_block(b"D\n") + bytes(4))
    result = sandbox.run("lzop -dc /tmp/named.lzo /tmp/crc.lzo /tmp/extra.lzo /tmp/level0.lzo")
    assert (result.status, result.stderr, result.stdout) == (0, "", "A\nB\nC\nD\n")


GOOD = peer_lzop(TEXT[:50000]) if os.path.exists("/usr/bin/lzop") else b""


def damaged(at, value=None):
    data = bytearray(GOOD)
    data[at] = data[at] ^ 0x10 if value is None else value
    return bytes(data)


BAD = {
    "bad magic": (b"\x89LZX" + GOOD[4:], "bad magic number"),
    "a header cut short": (GOOD[:20], "short read"),
    "an old version": (header(version=0x0900) + bytes(4), "header_error 3"),
    "a newer version needed": (header(needed=0x2000) + bytes(4), "header_error 16"),
    "method 0": (header(method=0) + bytes(4), "header_error 14"),
    "method 9": (header(method=9) + bytes(4), "header_error -1"),
    "level 10": (header(level=10) + bytes(4), "header_error 15"),
    "a filter": (header(flags=0x03000801) + bytes(4), "header_error 16"),
    "reserved flags": (header(flags=0x03004001) + bytes(4), "header_error -13"),
    "a wrong header checksum": (damaged(len(MAGIC) + 26), "header_error 2"),
    "a wrong extra field checksum": (header(extra=b"x")[:-1] + b"\0" + bytes(4),
                                     "header_error 3"),
    "a split file": (header() + b"\xff\xff\xff\xff", "this file is a split lzop file"),
    "a block above 64 MiB": (header() + struct.pack(">II", 0x4000001, 10), "corrupted data"),
    "a compressed length of 0": (header() + struct.pack(">II", 10, 0), "corrupted data"),
    "a wrong data checksum": (header() + struct.pack(">III", 2, 2, 1) + b"A\n", "checksum error"),
    "damaged LZO data": (damaged(len(GOOD) - 100), "corrupted data"),
    "cut in a block": (GOOD[:-300], "short read"),
}


@pytest.mark.parametrize("name", BAD)
def test_damaged_input(sandbox, name):
    packed, message = BAD[name]
    sandbox.write("tmp/in.lzo", packed)
    result = sandbox.run("lzop -d /tmp/in.lzo")
    assert (result.status, result.stderr) == (1, f"lzop: {message}\n")
    assert sandbox.read("tmp/in.lzo") == packed


def test_no_checksums_with_capital_f(sandbox):
    # A wrong checksum goes unnoticed with -F; corrupt data is still caught.
    sandbox.write("tmp/sum.lzo", header() + struct.pack(">III", 2, 2, 1) + b"A\n" + bytes(4))
    sandbox.write("tmp/data.lzo", BAD["damaged LZO data"][0])
    result = sandbox.run("lzop -dcF /tmp/sum.lzo")
    assert (result.status, result.stdout) == (0, "A\n")
    result = sandbox.run("lzop -dcF /tmp/data.lzo")
    assert (result.status, result.stderr) == (1, "lzop: corrupted data\n")


def test_single_byte_damage_never_crashes(sandbox):
    rng = random.Random(3)
    sample = peer_lzop(INPUTS["mixed"][:200000])
    for i in range(150):
        data = bytearray(sample)
        data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        sandbox.write(f"tmp/{i}.lzo", bytes(data))
        result = sandbox.run(f"lzop -tF /tmp/{i}.lzo")
        assert result.status in (0, 1)


def test_a_read_error_keeps_the_source(sandbox):
    os.makedirs(sandbox.path("tmp/dir"))
    result = sandbox.run("lzop -U /tmp/dir")
    assert (result.status, result.stderr) == (1, "lzop: read error: Is a directory\n")
    assert os.path.isdir(sandbox.path("tmp/dir"))


A_LZO = header() + stored_block(b"A\n") + bytes(4)
ABSENT = {"-U removes the source": "tmp/a.lzo", "-t writes nothing": "tmp/a"}


@cases(
    case("compressing keeps the source", "lzop /tmp/a", files={"tmp/a": "A\n"},
         expect_files={"tmp/a": "A\n"}),
    case("-d cuts the suffix", "lzop -d /tmp/a.lzo", files={"tmp/a.lzo": A_LZO},
         expect_files={"tmp/a": "A\n", "tmp/a.lzo": A_LZO}),
    case("-d of another name adds .out", "lzop -d /tmp/a.bin", files={"tmp/a.bin": A_LZO},
         expect_files={"tmp/a.bin.out": "A\n"}),
    case("-U removes the source", "lzop -dU /tmp/a.lzo", files={"tmp/a.lzo": A_LZO},
         expect_files={"tmp/a": "A\n"}),
    case("-k wins over -U", "lzop -dUk /tmp/a.lzo", files={"tmp/a.lzo": A_LZO},
         expect_files={"tmp/a": "A\n", "tmp/a.lzo": A_LZO}),
    case("-t writes nothing", "lzop -t /tmp/a.lzo", files={"tmp/a.lzo": A_LZO}, stdout=""),
    case("high levels are refused", "lzop -7 -c", stdin="x", status=1,
         stderr="lzop: high compression not compiled in\n"),
    case("- after a file is standard input", "lzop -dc /tmp/a.lzo - /tmp/a.lzo",
         files={"tmp/a.lzo": A_LZO}, stdin=header() + stored_block(b"in\n") + bytes(4),
         stdout="A\nin\nA\n"),
    case("-v gives the saving", "lzop -v -d /tmp/a.lzo", files={"tmp/a.lzo": A_LZO},
         stderr="/tmp/a.lzo: 0% - replaced with /tmp/a\n"),
)
def test_file_handling(sandbox, case):
    sandbox.check(case)
    if case.what in ABSENT:
        assert not os.path.exists(sandbox.path(ABSENT[case.what]))
