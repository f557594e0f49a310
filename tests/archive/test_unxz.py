import lzma as lzma_module
import os
import random
import struct

import pytest

from cases import case, cases, contains
from peers import run_peer

TEXT = b"".join(b"line %d of some text, repeated words words words\n" % i for i in range(20000))
RANDOM = random.Random(5).randbytes(300000)
MIXED = TEXT[:400000] + RANDOM + b"\0" * 70000 + TEXT

INPUTS = {"empty": b"", "one byte": b"x", "text": TEXT, "mixed": MIXED}


def alone(data, size=None, dictionary=1 << 16, body=None):
    """A ".lzma" file: our own header over the peer's raw LZMA data (which ends
    in an end marker); size None is the unknown size."""
    if body is None:
        filters = [{"id": lzma_module.FILTER_LZMA1, "dict_size": max(dictionary, 4096)}]
        body = lzma_module.compress(data, format=lzma_module.FORMAT_RAW, filters=filters)
    size = 0xFFFFFFFFFFFFFFFF if size is None else size
    return struct.pack("<BIQ", 93, dictionary, size) + body


class range_encoder:
    """LZMA's range encoder, each bit with a fresh probability: enough for the
    first symbols of a stream, whose model entries are all distinct."""

    def __init__(self):
        self.low, self.range, self.cache, self.pending, self.out = 0, 0xFFFFFFFF, 0, 1, bytearray()

    def shift_low(self):
        if self.low < 0xFF000000 or self.low >= 1 << 32:
            carry, byte = self.low >> 32, self.cache
            while self.pending:
                self.out.append((byte + carry) & 0xFF)
                byte, self.pending = 0xFF, self.pending - 1
            self.cache = (self.low >> 24) & 0xFF
        self.pending += 1
        self.low = (self.low << 8) & 0xFFFFFFFF

    def bits(self, text):
        for bit in text:
            bound = (self.range >> 11) * 1024
            if bit == "0":
                self.range = bound
            else:
                self.low, self.range = self.low + bound, self.range - bound
            while self.range < 1 << 24:
                self.range = (self.range << 8) & 0xFFFFFFFF
                self.shift_low()
        return self

    def finish(self):
        for _ in range(5):
            self.shift_low()
        return bytes(self.out)


# Literal "a" (is-match 0, eight tree bits), then a match of length 2
# (is-match 1, is-rep 0, length choice 0, low tree 000) at distance slot
# DISTANCE (six tree bits).
LITERAL_A = "0" + format(ord("a"), "08b")
MATCH_OF_TWO = "1" + "0" + "0" + "000"


def forged(bits, size):
    return alone(None, size=size, body=range_encoder().bits(bits).finish() + bytes(8))


def xz_peer(data, *args):
    return run_peer("xz", "-c", *args, input=data, check=True).stdout


@pytest.mark.parametrize("name", INPUTS)
@pytest.mark.parametrize("command", ["unlzma -c", "lzcat", "lzma -dc"])
def test_lzma_of_the_peer(sandbox, name, command):
    data = INPUTS[name]
    sandbox.write("tmp/in.lzma", run_peer("lzma", "-c", input=data, check=True).stdout)
    result = sandbox.run(command + " /tmp/in.lzma")
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout_bytes == data


@pytest.mark.parametrize("name", INPUTS)
@pytest.mark.parametrize("settings", [["-0"], ["-6", "--check=crc32"], ["--check=none"],
                                      ["--check=sha256", "--block-size=100000"],
                                      ["-e", "--lzma2=dict=64MiB,lc=1,lp=3"],
                                      ["--lzma2=dict=4KiB"]])
def test_xz_of_the_peer(sandbox, name, settings):
    data = INPUTS[name]
    sandbox.write("tmp/in.xz", xz_peer(data, *settings))
    result = sandbox.run("xzcat /tmp/in.xz")
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout_bytes == data


def test_lzma_header_fields(sandbox):
    # A known size stops the decoder there, before the end marker; a
    # dictionary of 0 works as 1 (runs of one byte need no more).
    sandbox.write("tmp/known.lzma", alone(TEXT, size=1000))
    sandbox.write("tmp/zero.lzma", alone(b"a" * 5000, dictionary=0))
    sandbox.write("tmp/forged.lzma", forged(LITERAL_A + MATCH_OF_TWO + "000000", 3))
    result = sandbox.run("lzcat /tmp/known.lzma /tmp/zero.lzma /tmp/forged.lzma")
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout_bytes == TEXT[:1000] + b"a" * 5000 + b"aaa"


def test_xz_streams_padding_and_trailing_bytes(sandbox):
    one, two = xz_peer(TEXT[:5000]), xz_peer(RANDOM[:3000], "--check=crc64")
    # Padding of any length is skipped; what follows and is no stream, ignored.
    sandbox.write("tmp/in.xz", one + bytes(4) + two + bytes(3) + one + b"trailing")
    result = sandbox.run("xzcat /tmp/in.xz")
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout_bytes == TEXT[:5000] + RANDOM[:3000] + TEXT[:5000]


def test_xz_files_one_after_another(sandbox):
    # Each file starts from a clean window whatever the one before left in
    # it: a larger or smaller dictionary, or a window that had wrapped. The
    # first repeats with a period just short of its dictionary and a changed
    # byte every 37, so that its short matches read the oldest bytes of the
    # full window, just past the end of the match before.
    periodic = bytearray(RANDOM[:4093] * 30)
    for at in range(4093, len(periodic), 37):
        periodic[at] ^= 0x55
    files = [(bytes(periodic), "--lzma2=dict=4KiB"), (MIXED, "--lzma2=dict=4KiB"),
             (TEXT[:5000], "-0"), (MIXED, "-6"), (b"x", "-0"), (RANDOM, "-1")]
    for i, (data, setting) in enumerate(files):
        sandbox.write(f"tmp/{i}.xz", xz_peer(data, setting))
    result = sandbox.run("xzcat " + " ".join(f"/tmp/{i}.xz" for i in range(len(files))))
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout_bytes == b"".join(data for data, _ in files)


def test_long_matches_whose_source_lies_past_the_wrap(sandbox):
    # A period just short of a full window: after the window wraps, each long
    # match copies from a few bytes ahead of where it writes, the two runs
    # overlapping in the buffer.
    data = RANDOM[:4090] * 30
    sandbox.write("tmp/in.xz", xz_peer(data, "--lzma2=dict=4KiB"))
    sandbox.write("tmp/in.lzma", alone(data, dictionary=4096))
    for command in ("xzcat /tmp/in.xz", "lzcat /tmp/in.lzma"):
        result = sandbox.run(command)
        assert (result.status, result.stderr, result.stdout_bytes) == (0, "", data)


def test_zcat_reads_xz(sandbox):
    sandbox.write("tmp/in.xz", xz_peer(TEXT))
    result = sandbox.run("zcat /tmp/in.xz - /tmp/in.xz", stdin=xz_peer(b"middle\n"))
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout_bytes == TEXT + b"middle\n" + TEXT


BAD_XZ = {
    "cut short": xz_peer(TEXT)[:-20],
    "cut in the data": xz_peer(TEXT)[:3000],
    "a damaged data byte": (lambda p: p[:500] + bytes([p[500] ^ 0x40]) + p[501:])(xz_peer(TEXT)),
    "a wrong CRC-32 of the data": (lambda p: p[:-40] + bytes([p[-40] ^ 1]) + p[-39:])(
        xz_peer(TEXT[:100], "--check=crc32")),
    "a BCJ filter": xz_peer(TEXT, "--x86", "--lzma2"),
    "a delta filter": xz_peer(TEXT, "--delta", "--lzma2"),
    "a dictionary of 128 MiB": xz_peer(b"x", "--lzma2=dict=128MiB"),
    "not xz at all": b"\xfd7zXZ\0 not really",
}


@pytest.mark.parametrize("name", BAD_XZ)
def test_damaged_xz_keeps_the_source(sandbox, name):
    sandbox.write("tmp/in.xz", BAD_XZ[name])
    result = sandbox.run("unxz /tmp/in.xz")
    assert (result.status, result.stderr) == (1, "unxz: corrupted data\n")
    assert sandbox.read("tmp/in.xz") == BAD_XZ[name]
    assert not os.path.exists(sandbox.path("tmp/in"))


BAD_LZMA = {
    "a header cut short": (b"]\0\0\1\0\0", "bad lzma header"),
    "a properties byte of 225": (b"\xe1" + alone(TEXT)[1:], "bad lzma header"),
    "cut in the data": (alone(TEXT)[:2000], "unexpected EOF"),
    "no end marker and an unknown size": (alone(TEXT)[:-6], "unexpected EOF"),
    # The distance reaches before the start: nothing of the output is written.
    "a first match before the start": (forged(LITERAL_A + MATCH_OF_TWO + "000011", 100),
                                       "corrupted data"),
    "a short repeat of nothing": (forged("1" + "1" + "0" + "0", 100), "corrupted data"),
}


@pytest.mark.parametrize("name", BAD_LZMA)
def test_damaged_lzma_keeps_the_source(sandbox, name):
    packed, message = BAD_LZMA[name]
    sandbox.write("tmp/in.lzma", packed)
    result = sandbox.run("unlzma /tmp/in.lzma")
    assert (result.status, result.stderr) == (1, f"unlzma: {message}\n")
    assert sandbox.read("tmp/in.lzma") == packed
    assert not os.path.exists(sandbox.path("tmp/in"))
    result = sandbox.run("lzcat /tmp/in.lzma")
    assert result.status == 1
    if message == "corrupted data":
        assert result.stdout_bytes == b""


def test_unexpected_eof_ends_the_command(sandbox):
    sandbox.write("tmp/a.lzma", alone(TEXT)[:2000])
    sandbox.write("tmp/b.lzma", alone(b"B\n"))
    result = sandbox.run("unlzma /tmp/a.lzma /tmp/b.lzma")
    assert (result.status, result.stderr) == (1, "unlzma: unexpected EOF\n")
    assert not os.path.exists(sandbox.path("tmp/a"))
    assert sandbox.read("tmp/b.lzma") == alone(b"B\n")


def test_single_byte_damage_never_crashes(sandbox):
    rng = random.Random(11)
    samples = {"x.xz": xz_peer(MIXED[:60000]), "x.lzma": alone(MIXED[:60000])}
    names = []
    for i in range(150):
        suffix = rng.choice(sorted(samples))
        damaged = bytearray(samples[suffix])
        damaged[rng.randrange(len(damaged))] ^= 1 << rng.randrange(8)
        names.append(f"tmp/{i}{suffix}")
        sandbox.write(names[-1], bytes(damaged))
    for name in names:
        result = sandbox.run(["unlzma" if name.endswith("lzma") else "unxz", "-t", "/" + name])
        assert result.status in (0, 1), name


XZ_A = xz_peer(b"A\n")
LZMA_A = alone(b"A\n")


@cases(
    case("unxz removes the suffix and the source", "unxz /tmp/a.xz", files={"tmp/a.xz": XZ_A},
         expect_files={"tmp/a": "A\n"}),
    case("xz -d", "xz -d /tmp/a.xz", files={"tmp/a.xz": XZ_A}, expect_files={"tmp/a": "A\n"}),
    case("xz only decompresses", "xz /tmp/a", files={"tmp/a": "A\n"}, status=1,
         stderr=contains("Usage:")),
    case("lzma only decompresses", "lzma -c /tmp/a.lzma", files={"tmp/a.lzma": LZMA_A}, status=1,
         stderr=contains("Usage:")),
    case("lzma -d", "lzma -d /tmp/a.lzma", files={"tmp/a.lzma": LZMA_A},
         expect_files={"tmp/a": "A\n"}),
    case("unlzma -k keeps the source", "unlzma -k /tmp/a.lzma", files={"tmp/a.lzma": LZMA_A},
         expect_files={"tmp/a": "A\n", "tmp/a.lzma": LZMA_A}),
    case("-t writes nothing", "unxz -t /tmp/a.xz", files={"tmp/a.xz": XZ_A}, stdout="",
         expect_files={"tmp/a.xz": XZ_A}),
    case("unknown suffix", "unxz /tmp/a.gz /tmp/a.xz", files={"tmp/a.gz": XZ_A, "tmp/a.xz": XZ_A},
         status=1, stderr="unxz: /tmp/a.gz: unknown suffix - ignored\n",
         expect_files={"tmp/a": "A\n"}),
    case("standard input", "unlzma", stdin=LZMA_A, stdout="A\n"),
    case("xzcat of several", "xzcat /tmp/a.xz - /tmp/a.xz", files={"tmp/a.xz": XZ_A},
         stdin=xz_peer(b"in\n"), stdout="A\nin\nA\n"),
)
def test_file_handling(sandbox, case):
    sandbox.check(case)
