import bz2
import os
import random

import pytest

from cases import Matcher, case, cases, contains
from peers import run_peer

TEXT = b"".join(b"line %d of some text, repeated words words words\n" % i for i in range(5000))
RANDOM = random.Random(9).randbytes(150000)

# Each input with the level it is packed at: small levels make several
# blocks of a modest input.
INPUTS = {
    "empty": (b"", "-9"),
    "one byte": (b"x", "-9"),
    "two bytes": (b"ab", "-9"),
    "text in blocks of 100k": (TEXT, "-1"),
    "incompressible": (RANDOM, "-2"),
    # Runs of 255 and a remainder, a run cut by the block's end, and every
    # byte value.
    "long runs": (b"a" * 300 + b"b" * 4 + b"c" * 259 + bytes(range(256)) * 3 + b"\0" * 250000,
                  "-1"),
    # A period that does not divide the block: rotations share long prefixes.
    "periodic": (b"abcdefghij" * 30000, "-1"),
    "periodic with an odd byte": (b"xy" * 60000 + b"z" + b"xy" * 60000, "-1"),
    "binary mix": (TEXT[:70000] + RANDOM[:40000] + bytes(70000) + TEXT[:90000], "-1"),
}


@pytest.mark.parametrize("name", INPUTS)
def test_our_bzip2_is_read_by_the_peer_and_by_us(sandbox, name):
    data, level = INPUTS[name]
    result = sandbox.run(f"bzip2 {level} -c", stdin=data)
    assert result.status == 0, result.stderr
    packed = result.stdout_bytes
    assert packed[:4] == b"BZh" + level[1:].encode()
    assert run_peer("bzip2", "-dc", input=packed, check=True).stdout == data
    assert bz2.decompress(packed) == data
    sandbox.write("tmp/ours.bz2", packed)
    ours = sandbox.run("bunzip2 -c /tmp/ours.bz2")
    assert (ours.status, ours.stdout_bytes) == (0, data), ours.stderr
    if name == "empty":
        assert packed == b"BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0"
    if name == "incompressible":
        assert len(packed) < len(data) * 1.01 + 64


def test_peer_data_is_read_by_bzip2_d(sandbox):
    sandbox.write("tmp/in.bz2", run_peer("bzip2", "-c", input=TEXT, check=True).stdout)
    result = sandbox.run("bzip2 -d -c /tmp/in.bz2")
    assert (result.status, result.stdout_bytes) == (0, TEXT), result.stderr


def packs(data):
    """A bzip2 file, any valid one, of data."""
    return Matcher(f"bzip2 of {data!r}", lambda actual: bz2.decompress(actual) == data)


@pytest.mark.parametrize("options, digit", [
    ("", b"9"), ("-1 -9", b"1"), ("-9 -1", b"1"), ("-s", b"2"), ("-s -1", b"1"), ("-5 -s", b"2"),
    ("-75", b"5"), ("-z -q", b"9"),
])
def test_the_lowest_digit_sets_the_level(sandbox, options, digit):
    result = sandbox.run(f"bzip2 {options} -c", stdin=b"level\n")
    assert result.status == 0, result.stderr
    assert result.stdout_bytes[:4] == b"BZh" + digit
    assert bz2.decompress(result.stdout_bytes) == b"level\n"


@cases(
    case("the source is replaced by FILE.bz2", "bzip2 /tmp/a", files={"tmp/a": "A\n"},
         expect_files={"tmp/a.bz2": packs(b"A\n")}),
    case("-k keeps it", "bzip2 -k /tmp/a", files={"tmp/a": "A\n"},
         expect_files={"tmp/a": "A\n", "tmp/a.bz2": packs(b"A\n")}),
    case("an existing output needs -f", "bzip2 /tmp/a",
         files={"tmp/a": "A\n", "tmp/a.bz2": "old"}, status=1,
         stderr="bzip2: can't open '/tmp/a.bz2': File exists\n",
         expect_files={"tmp/a": "A\n", "tmp/a.bz2": "old"}),
    case("-f replaces it", "bzip2 -f /tmp/a", files={"tmp/a": "A\n", "tmp/a.bz2": "old"},
         expect_files={"tmp/a.bz2": packs(b"A\n")}),
    case("-d hands over to bunzip2", "bzip2 -d /tmp/b.bz2",
         files={"tmp/b.bz2": bz2.compress(b"B\n")}, expect_files={"tmp/b": "B\n"}),
    case("-t tests", "bzip2 -t /tmp/b.bz2", files={"tmp/b.bz2": bz2.compress(b"B\n")},
         stdout="", expect_files={"tmp/b.bz2": bz2.compress(b"B\n")}),
    case("-d refuses a level", "bzip2 -d -5 /tmp/b.bz2",
         files={"tmp/b.bz2": bz2.compress(b"B\n")}, status=1, stderr=contains("Usage:")),
    case("a missing file fails, the rest go on", "bzip2 /tmp/none /tmp/a", files={"tmp/a": "A\n"},
         status=1, stderr="bzip2: /tmp/none: No such file or directory\n",
         expect_files={"tmp/a.bz2": packs(b"A\n")}),
    case("-v on an empty file is 0%", "bzip2 -v /tmp/e", files={"tmp/e": ""},
         stderr="/tmp/e: 0% - replaced with /tmp/e.bz2\n"),
    case("-v on data that grows is 0%", "bzip2 -v /tmp/a", files={"tmp/a": "A\n"},
         stderr="/tmp/a: 0% - replaced with /tmp/a.bz2\n"),
)
def test_file_handling(sandbox, case):
    sandbox.check(case)
    if case.status == 0 and not any(flag in case.command for flag in ("-k", "-c", "-t")):
        for name in case.files:
            if name not in case.expect_files:
                assert not os.path.exists(sandbox.path(name)), name


def test_a_read_error_keeps_the_source(sandbox):
    # A directory opens but cannot be read.
    os.makedirs(sandbox.path("tmp/dir"))
    result = sandbox.run("bzip2 /tmp/dir")
    assert (result.status, result.stderr) == (1, "bzip2: read error: Is a directory\n")
    assert os.path.isdir(sandbox.path("tmp/dir"))
    assert not os.path.exists(sandbox.path("tmp/dir.bz2"))


def test_the_figure_is_the_space_saved(sandbox):
    sandbox.write("tmp/t", TEXT)
    result = sandbox.run("bzip2 -v /tmp/t")
    packed = sandbox.read("tmp/t.bz2")
    assert bz2.decompress(packed) == TEXT
    assert result.stderr == (f"/tmp/t: {100 - len(packed) * 100 // len(TEXT)}% - replaced with "
                             "/tmp/t.bz2\n")


def test_standard_output_and_a_dash_after_a_file(sandbox):
    sandbox.write("tmp/a", b"A\n")
    result = sandbox.run("bzip2 -c /tmp/a - /tmp/a", stdin=b"in\n")
    assert result.status == 0, result.stderr
    # Three streams back to back, each with its own header.
    assert result.stdout_bytes.count(b"BZh9") == 3
    assert bz2.decompress(result.stdout_bytes) == b"A\nin\nA\n"
    assert sandbox.read("tmp/a") == b"A\n"


def test_a_write_error_fails_and_keeps_the_source(sandbox):
    sandbox.write("tmp/t", TEXT)
    result = sandbox.run("bzip2 -c /tmp/t", stdout_path="/dev/full")
    assert result.status == 1
    assert result.stderr == "bzip2: write error: No space left on device\n"
    assert sandbox.read("tmp/t") == TEXT
