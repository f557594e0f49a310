import hashlib
import random

import pytest

from cases import case, cases, contains
from peers import run_peer

PEERS = ["md5sum", "sha1sum", "sha256sum", "sha512sum"]
# Lengths around the padding limits of 64- and 128-byte blocks, and a few
# that take many blocks and more than one read.
LENGTHS = [0, 1, 55, 56, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 1000, 70001, 300000]


def content(length):
    return random.Random(length).randbytes(length)


def peer_digest(program, data, tmp_path):
    path = tmp_path / "peer-input"
    path.write_bytes(data)
    out = run_peer(program, path, check=True).stdout
    return out.split()[0].decode()


@pytest.mark.parametrize("program", PEERS)
def test_digests_match_the_peer(sandbox, tmp_path, program):
    names = []
    for length in LENGTHS:
        sandbox.write(f"tmp/f{length}", content(length))
        names.append(f"/tmp/f{length}")
    result = sandbox.run([program] + names)
    assert result.status == 0, result.stderr
    expected = "".join(f"{peer_digest(program, content(n), tmp_path)}  /tmp/f{n}\n"
                       for n in LENGTHS)
    assert result.stdout == expected


@pytest.mark.parametrize("width", [224, 256, 384, 512])
def test_sha3_widths_match_the_peer(sandbox, width):
    data = content(1000)
    sandbox.write("tmp/data", data)
    option = [] if width == 224 else ["-a", str(width)]
    result = sandbox.run(["sha3sum"] + option + ["/tmp/data"])
    expected = hashlib.new(f"sha3_{width}", data).hexdigest()
    assert (result.status, result.stdout) == (0, f"{expected}  /tmp/data\n")


EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e"
ABC_MD5 = "900150983cd24fb0d6963f7d28e17f72"
FILES = {"tmp/empty": "", "tmp/abc": "abc"}


@cases(
    case("empty file", "md5sum /tmp/empty", files=FILES, stdout=f"{EMPTY_MD5}  /tmp/empty\n"),
    case("standard input is named -", "md5sum", stdin="abc", stdout=f"{ABC_MD5}  -\n"),
    case("missing file fails, the rest is printed", "md5sum /tmp/nosuch /tmp/abc", files=FILES,
         stdout=f"{ABC_MD5}  /tmp/abc\n", status=1,
         stderr="md5sum: can't open '/tmp/nosuch': No such file or directory\n"),
    case("check: good and bad lines", "md5sum -c /tmp/list",
         files={**FILES, "tmp/list": f"{ABC_MD5}  /tmp/abc\n{ABC_MD5}  /tmp/empty\n"},
         stdout="/tmp/abc: OK\n/tmp/empty: FAILED\n", status=1,
         stderr="md5sum: WARNING: 1 of 2 computed checksums did NOT match\n"),
    case("check: upper-case digest does not match", "md5sum -c -",
         files=FILES, stdin=f"{ABC_MD5.upper()}  /tmp/abc\n", stdout="/tmp/abc: FAILED\n",
         status=1, stderr=contains("1 of 1 computed checksums did NOT match")),
    case("check: binary marker", "md5sum -c", files=FILES, stdin=f"{ABC_MD5} */tmp/abc\n",
         stdout="/tmp/abc: OK\n"),
    case("check: silent", "md5sum -c -s", files=FILES,
         stdin=f"{ABC_MD5}  /tmp/abc\n{ABC_MD5}  /tmp/empty\n", status=1),
    case("check: badly formatted line, warned", "md5sum -c -w", files=FILES,
         stdin=f"{ABC_MD5}  /tmp/abc\nno separator here\n", stdout="/tmp/abc: OK\n", status=1,
         stderr="md5sum: invalid format\n"
                "md5sum: WARNING: 1 of 2 computed checksums did NOT match\n"),
    case("check: missing listed file", "md5sum -c", stdin=f"{ABC_MD5}  /tmp/gone\n",
         stdout="/tmp/gone: FAILED\n", status=1,
         stderr=contains("can't open '/tmp/gone'", "1 of 1 computed")),
    case("check: empty list", "md5sum -c -", status=1,
         stderr="md5sum: -: no checksum lines found\n"),
    case("unreadable file fails", "md5sum /tmp /tmp/abc", files=FILES,
         stdout=f"{ABC_MD5}  /tmp/abc\n", status=1,
         stderr="md5sum: can't read '/tmp': Is a directory\n"),
    case("check: a read error in the list is reported", "md5sum -c /tmp", status=1,
         stderr="md5sum: can't read '/tmp': Is a directory\n"),
    case("check: unopenable list is fatal", "md5sum -c /tmp/nolist /tmp/nolist2", status=1,
         stderr="md5sum: can't open '/tmp/nolist': No such file or directory\n"),
    case("-s needs -c", "md5sum -s /tmp/abc", files=FILES, status=1,
         stderr=contains("\n\nUsage: md5sum ")),
    case("-w needs -c", "sha1sum -w /tmp/abc", files=FILES, status=1,
         stderr=contains("\n\nUsage: sha1sum ")),
    case("-b and -t are accepted", "sha256sum -b -t /tmp/empty", files=FILES,
         stdout="e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  /tmp/empty\n"),
    case("sha3sum width not a multiple of 32", "sha3sum -a 100 /tmp/abc", files=FILES,
         status=1, stderr="sha3sum: bad -a100\n"),
    case("sha3sum width 0", "sha3sum -a 0 /tmp/abc", files=FILES, status=1,
         stderr="sha3sum: bad -a0\n"),
    case("sha3sum width of 800 bits", "sha3sum -a 800 /tmp/abc",
         files=FILES, status=1, stderr="sha3sum: bad -a800\n"),
)
def test_md5sum(sandbox, case):
    sandbox.check(case)


def keccak_reference(rate, data, length):
    """SHA3's sponge with the given rate in bytes, squeezed for length bytes."""
    mask = (1 << 64) - 1
    rotations = [[0, 36, 3, 41, 18], [1, 44, 10, 45, 2], [62, 6, 43, 15, 61],
                 [28, 55, 25, 21, 56], [27, 20, 39, 8, 14]]
    constants, r = [], 1
    for _ in range(24):
        c = 0
        for j in range(7):
            r = ((r << 1) ^ ((r >> 7) * 0x71)) % 256
            if r & 2:
                c |= 1 << ((1 << j) - 1)
        constants.append(c)

    def rotate(v, n):
        return ((v << n) | (v >> (64 - n))) & mask if n else v

    def permute(a):
        for rc in constants:
            c = [a[x][0] ^ a[x][1] ^ a[x][2] ^ a[x][3] ^ a[x][4] for x in range(5)]
            d = [c[(x - 1) % 5] ^ rotate(c[(x + 1) % 5], 1) for x in range(5)]
            a = [[a[x][y] ^ d[x] for y in range(5)] for x in range(5)]
            b = [[0] * 5 for _ in range(5)]
            for x in range(5):
                for y in range(5):
                    b[y][(2 * x + 3 * y) % 5] = rotate(a[x][y], rotations[x][y])
            a = [[b[x][y] ^ (~b[(x + 1) % 5][y] & b[(x + 2) % 5][y]) for y in range(5)]
                 for x in range(5)]
            a[0][0] ^= rc
        return a

    state = [[0] * 5 for _ in range(5)]
    padded = bytearray(data) + b"\x06" + b"\0" * ((-len(data) - 1) % rate)
    padded[-1] |= 0x80
    for block in range(0, len(padded), rate):
        for i in range(rate // 8):
            lane = int.from_bytes(padded[block + 8 * i:block + 8 * i + 8], "little")
            state[i % 5][i // 5] ^= lane
        state = permute(state)
    out = b""
    while True:
        for i in range(rate // 8):
            out += state[i % 5][i // 5].to_bytes(8, "little")
        if len(out) >= length:
            return out[:length]
        state = permute(state)


@pytest.mark.parametrize("width", [544, 608, 768])
def test_sha3_widths_beyond_one_squeeze(sandbox, width):
    data = content(300)
    assert keccak_reference(200 - 256 // 4, data, 32) == hashlib.sha3_256(data).digest()
    sandbox.write("tmp/data", data)
    result = sandbox.run(["sha3sum", "-a", str(width), "/tmp/data"])
    expected = keccak_reference(200 - width // 4, data, width // 8).hex()
    assert (result.status, result.stdout) == (0, f"{expected}  /tmp/data\n")


@pytest.mark.parametrize("command", ["md5sum", "sha3sum -a 768", "sum", "sum -s"])
def test_checksums_lost_output_fails(sandbox, command):
    result = sandbox.run(command, stdin="abc", stdout_path="/dev/full")
    assert result.status == 1
    assert "No space left on device" in result.stderr
