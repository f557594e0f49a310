import io
import os
import stat
import struct
import zipfile
import zlib

import pytest

from cases import case, cases, contains
from peers import peer, run_peer
from test_tar import snapshot


def zip_bytes(*members):
    """An archive of (name, data, settings) members written by Python's
    zipfile: settings may give "method", "mode" (Unix, with its type) and
    "crc" or "size" to forge after writing."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data, settings in members:
            info = zipfile.ZipInfo(name, date_time=(2021, 3, 4, 5, 6, 0))
            info.compress_type = settings.get("method", zipfile.ZIP_STORED)
            if "mode" in settings:
                info.create_system = 3
                info.external_attr = settings["mode"] << 16
            archive.writestr(info, data)
    return buffer.getvalue()


def forge_local_field(data, name, offset, value):
    """Overwrites a 32-bit field of name's local header, and the same field
    of its central entry (two bytes further on)."""
    data = bytearray(data)
    encoded = name.encode()
    for magic, name_at, shift in ((b"PK\3\4", 30, 0), (b"PK\1\2", 46, 2)):
        at = data.index(magic)
        while data[at + name_at:at + name_at + len(encoded)] != encoded:
            at = data.index(magic, at + 4)
        struct.pack_into("<I", data, at + offset + shift, value)
    return bytes(data)


CRC_AT, COMPRESSED_AT, UNCOMPRESSED_AT = 14, 18, 22


def raw_deflate(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


def replace_member_data(data, name, old, new):
    assert data.count(old) == 1
    return data.replace(old, new)


@pytest.fixture
def peer_tree(sandbox):
    sandbox.write("tmp/src/top/a.txt", "alpha\n" * 100)
    sandbox.write("tmp/src/top/empty", "")
    sandbox.write("tmp/src/top/sub/b.bin", bytes(range(256)) * 10)
    sandbox.write("tmp/src/top/run.sh", "#!/bin/sh\n", mode=0o755)
    os.symlink("sub/b.bin", sandbox.path("tmp/src/top/link"))
    run_peer("zip", "-qry", sandbox.path("tmp/peer.zip"), "top", check=True,
             cwd=sandbox.path("tmp/src"))
    return sandbox.path("tmp/src/top")


def test_extracts_what_the_peer_writes(sandbox, peer_tree):
    result = sandbox.run("unzip -q /tmp/peer -d /tmp/out")
    assert result.status == 0, result.stderr
    for name in ("a.txt", "empty", "sub/b.bin", "run.sh"):
        assert sandbox.read(f"tmp/out/top/{name}") == sandbox.read(f"tmp/src/top/{name}")
    assert os.stat(sandbox.path("tmp/out/top/run.sh")).st_mode & 0o777 == 0o755
    assert os.readlink(sandbox.path("tmp/out/top/link")) == "sub/b.bin"


def test_listing_matches_the_peer(sandbox, peer_tree):
    ours = sandbox.run("unzip -l /tmp/peer.zip", env={"TZ": "UTC"})
    theirs = run_peer("unzip", "-l", sandbox.path("tmp/peer.zip"), text=True,
                      env={"TZ": "UTC"}).stdout
    # The peer writes its dates in another order: sizes, names and totals.
    strip = lambda text: [(w[0], w[-1]) for w in map(str.split, text.splitlines()[1:])
                          if not w[0].startswith("--")]
    assert ours.status == 0 and strip(ours.stdout) == strip(theirs)


LISTED = zip_bytes(("a", b"12345", {}), ("b/c", b"xy", {}))
LISTED_LINES = ("        5  03-04-2021 05:06   a\n"
                "        2  03-04-2021 05:06   b/c\n")


@cases(
    case("-l frames the lines", "unzip -l /tmp/z.zip", files={"tmp/z.zip": LISTED},
         stdout="Archive:  /tmp/z.zip\n"
                "  Length      Date    Time    Name\n---------  ---------- -----   ----\n"
                + LISTED_LINES + " --------" + " " * 21 + "-------\n"
                "        7" + " " * 21 + "2 files\n"),
    case("-q drops the archive's name", "unzip -lq /tmp/z.zip", files={"tmp/z.zip": LISTED},
         stdout=contains("  Length ", LISTED_LINES, "2 files\n")),
    case("-qq leaves only the lines", "unzip -lqq /tmp/z.zip", files={"tmp/z.zip": LISTED},
         stdout=LISTED_LINES),
)
def test_listing_quietness(sandbox, case):
    sandbox.check(case)


def test_bzip2_members_from_a_pipe(sandbox):
    """From a pipe, each engine stops at its member's end: a bzip2 member
    followed by others does not swallow them."""
    sandbox.write("tmp/src/one", "one\n" * 1000)
    sandbox.write("tmp/src/two", "two\n" * 1000)
    sandbox.write("tmp/src/three", "three\n")
    run_peer("zip", "-qZ", "bzip2", sandbox.path("tmp/b.zip"), "one", "two", check=True,
             cwd=sandbox.path("tmp/src"))
    run_peer("zip", "-q", sandbox.path("tmp/b.zip"), "three", check=True,
             cwd=sandbox.path("tmp/src"))
    data = sandbox.read("tmp/b.zip")
    result = sandbox.run("unzip -p -", stdin=data)
    assert result.status == 0, result.stderr
    assert result.stdout == "one\n" * 1000 + "two\n" * 1000 + "three\n"


def test_verbose_ratio_of_a_large_member(sandbox):
    size = 50_000_000
    packed = zip_bytes(("zeros", b"\0" * size, {"method": zipfile.ZIP_DEFLATED}))
    sandbox.write("tmp/z.zip", packed)
    compressed = zipfile.ZipFile(io.BytesIO(packed)).getinfo("zeros").compress_size
    result = sandbox.run("unzip -qv /tmp/z.zip")
    ratio = (size - compressed) * 100 // size
    assert f"{size:8d}  Defl:N{compressed:9d}{ratio:4d}% 03-04-2021 05:06 " in result.stdout
    assert f"{size:8d}{compressed:17d}{ratio:4d}%" in result.stdout


def test_bad_length_goes_on_and_fails(sandbox):
    data = zip_bytes(("short", b"12345", {}), ("next", b"after", {}))
    sandbox.write("tmp/l.zip", forge_local_field(data, "short", UNCOMPRESSED_AT, 9))
    result = sandbox.run("unzip -q /tmp/l.zip -d /tmp/o")
    assert (result.status, "bad length" in result.stderr) == (1, True)
    assert sandbox.read("tmp/o/next") == b"after"


def forge_method(data, name, method):
    """Sets the method of name's local header and central entry."""
    data = bytearray(data)
    encoded = name.encode()
    for magic, name_at, method_at in ((b"PK\3\4", 30, 8), (b"PK\1\2", 46, 10)):
        at = data.index(magic)
        while data[at + name_at:at + name_at + len(encoded)] != encoded:
            at = data.index(magic, at + 4)
        struct.pack_into("<H", data, at + method_at, method)
    return bytes(data)


LZMA_TEXT = b"lzma member " * 500
XZ_TEXT = b"".join(b"xz line %d\n" % i for i in range(800))


def lzma_and_xz_archive():
    """An LZMA member (method 14, with ZIP's own prefix), an xz member
    (method 95: the whole xz stream as its data) and a stored one after them."""
    packed = run_peer("xz", "-c", input=XZ_TEXT, check=True).stdout
    data = zip_bytes(("a", LZMA_TEXT, {"method": zipfile.ZIP_LZMA}), ("b", packed, {}),
                     ("c", b"stored", {}))
    return forge_local_field(forge_method(data, "b", 95), "b", UNCOMPRESSED_AT, len(XZ_TEXT))


@pytest.mark.parametrize("source", ["file", "pipe"])
def test_lzma_and_xz_members(sandbox, source):
    data = lzma_and_xz_archive()
    sandbox.write("tmp/m.zip", data)
    if source == "pipe":
        result = sandbox.run("unzip -p -", stdin=data)
    else:
        result = sandbox.run("unzip -p /tmp/m.zip")
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout.encode() == LZMA_TEXT + XZ_TEXT + b"stored"


@pytest.mark.parametrize("name, method", [("a", 14), ("b", 95)])
def test_damaged_lzma_and_xz_members_fail(sandbox, name, method):
    data = bytearray(lzma_and_xz_archive())
    at = data.index(b"PK\1\2")
    local = struct.unpack_from("<I", data, at + 42)[0]
    while data[at + 46:at + 47] != name.encode():
        at = data.index(b"PK\1\2", at + 4)
        local = struct.unpack_from("<I", data, at + 42)[0]
    size = struct.unpack_from("<I", data, at + 20)[0]
    data[local + 30 + 1 + size // 2] ^= 0x40
    sandbox.write("tmp/bad.zip", bytes(data))
    result = sandbox.run("unzip -p /tmp/bad.zip")
    assert result.status == 1
    assert "inflate error" in result.stderr or "bad length" in result.stderr


def fixed_block_with_early_match():
    """A fixed-Huffman block that starts with a match of length 3 at
    distance 1, before any output."""
    bits = [1, 1, 0]  # BFINAL, BTYPE 01 (least significant bit first)
    bits += [0, 0, 0, 0, 0, 0, 1]  # literal/length 257: 0000001
    bits += [0, 0, 0, 0, 0]  # distance code 0
    bits += [0] * 7  # end of block
    value = sum(bit << i for i, bit in enumerate(bits))
    return value.to_bytes((len(bits) + 7) // 8, "little")


@cases(
    case("a distance before the output", "unzip -q /tmp/bad.zip -d /tmp/o", status=1,
         stderr=contains("corrupted data", "inflate error"), files={"tmp/bad.zip": replace_member_data(
             zip_bytes(("m", b"abc", {"method": zipfile.ZIP_DEFLATED})), "m",
             raw_deflate(b"abc"), fixed_block_with_early_match().ljust(5, b"\0"))}),
    case("a wrong crc", "unzip -q /tmp/bad.zip -d /tmp/o", status=1, stderr=contains("crc error"),
         files={"tmp/bad.zip": forge_local_field(
             zip_bytes(("m", b"abc" * 9, {"method": zipfile.ZIP_DEFLATED})), "m", CRC_AT, 7)}),
    case("an unknown method", "unzip -q /tmp/bad.zip -d /tmp/o", status=1,
         stderr=contains("unsupported method 93"), files={"tmp/bad.zip": forge_method(
             zip_bytes(("m", b"abc", {})), "m", 93)}),
    case("encryption", "unzip -lqq /tmp/bad.zip", status=1,
         stderr=contains("zip flag 1 (encryption) is not supported"),
         files={"tmp/bad.zip": zip_bytes(("m", b"abc", {})).replace(b"PK\3\4\x14\0\0\0",
                                                                     b"PK\3\4\x14\0\1\0")}),
    case("a cut archive", "unzip -lqq /tmp/bad.zip", status=1, stderr=contains("short read"),
         files={"tmp/bad.zip": zip_bytes(("m", b"abc", {}))[:20]}),
    case("no such archive", "unzip /tmp/none", status=1, stderr=contains("can't open /tmp/none[.zip]")),
    case("no archive", "unzip -l", status=1, stderr=contains("Usage")),
    case("selection and exclusion", "unzip -p /tmp/s.zip '*.c' -x b.c", stdout="a",
         files={"tmp/s.zip": zip_bytes(("a.c", b"a", {}), ("b.c", b"b", {}), ("c.h", b"c", {}))}),
)
def test_damage_and_selection(sandbox, case):
    result = sandbox.check(case)
    if os.path.exists(sandbox.path("tmp/o/m")):
        assert b"\0" not in sandbox.read("tmp/o/m")


def test_streamed_descriptors_are_refused(sandbox):
    sandbox.write("tmp/in", "data\n")
    stream = run_peer("zip", "-q", "-", "in", cwd=sandbox.path("tmp"), check=True).stdout
    result = sandbox.run("unzip -", stdin=stream)
    assert result.status == 1 and "zip flag 8 (streaming) is not supported" in result.stderr


def test_overwrite_answers(sandbox):
    sandbox.write("tmp/a.zip", zip_bytes(("f", b"new", {}), ("g", b"new g", {})))
    sandbox.write("tmp/o/f", "old")
    sandbox.write("tmp/o/other", "other")
    sandbox.write("tmp/o/g", "old g")
    # Renaming onto another existing file asks again, so does a bad answer;
    # then "n" keeps g.
    result = sandbox.run("unzip /tmp/a.zip -d /tmp/o", stdin="r\nother\nx\ny\nn\n")
    assert result.status == 0, result.stderr
    assert result.stdout.count("replace ") == 4 and "error: invalid response [x]" in result.stdout
    assert [sandbox.read(f"tmp/o/{n}") for n in ("f", "other", "g")] == [b"old", b"new", b"old g"]
    never = sandbox.run("unzip -n /tmp/a.zip -d /tmp/o")
    assert never.status == 0 and sandbox.read("tmp/o/g") == b"old g"
    always = sandbox.run("unzip -oq /tmp/a.zip -d /tmp/o")
    assert always.status == 0 and sandbox.read("tmp/o/g") == b"new g"


LINK = 0o120777
HOSTILE = {
    "dot-dot and absolute names": (zip_bytes(("../victim", b"x", {}), ("/tmp/x/victim2", b"y", {}),
                                             ("a/../../victim3", b"z", {}), ("..", b"", {}),
                                             ("../", b"", {"mode": 0o40755})), 0,
                                   ["victim", "tmp/x/victim2", "victim3"]),
    "a file through a queued link": (zip_bytes(("d", b"/tmp/x", {"mode": LINK}),
                                               ("d/victim", b"x", {})), 1, ["d/victim"]),
    "a link through a queued link": (zip_bytes(("d", b"../..", {"mode": LINK}),
                                               ("d/victim", b"/etc/passwd", {"mode": LINK})),
                                     1, ["d"]),
    "a planted link": (zip_bytes(("planted", b"x", {})), 1, ["planted"]),
}


@pytest.mark.parametrize("name", HOSTILE)
@pytest.mark.parametrize("overwrite", ["", "-o"])
def test_hostile_archives_stay_inside(sandbox, name, overwrite):
    data, status, made = HOSTILE[name]
    os.makedirs(sandbox.path("tmp/x/out"))
    os.symlink("/tmp/x/victim", sandbox.path("tmp/x/out/planted"))
    sandbox.write("tmp/x/evil.zip", data)
    before = snapshot(sandbox.root, "tmp/x/out")
    result = sandbox.run(f"unzip {overwrite} /tmp/x/evil.zip", cwd="/tmp/x/out")
    assert snapshot(sandbox.root, "tmp/x/out") == before
    assert result.status == status, result.stderr
    for path in made:
        assert os.path.lexists(sandbox.path("tmp/x/out", path)), (path, result.stderr)
