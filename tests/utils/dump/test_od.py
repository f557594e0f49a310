import random

import pytest

from cases import case, cases, contains
from dump_peers import compare_with_peer

DATA = bytes(random.Random(133).randrange(256) for _ in range(301)) + b"\0" * 64 + b"tail"


@pytest.mark.parametrize("options", [
    [], ["-tx1z"], ["-td1"], ["-td2"], ["-to4"], ["-tu8"], ["-tx8"], ["-ta"], ["-tc"], ["-c"],
    ["-b"], ["-d"], ["-x", "-w8"], ["-Ad", "-tx2"], ["-Ax", "-td4"], ["-An", "-tu1"],
    ["-N", "13", "-j", "7", "-tx1"], ["-j", "0x10", "-N", "1k"], ["-v", "-tx4"], ["-w32", "-tx1"],
    ["--traditional", "+10"], ["--traditional", "10", "20"],
])
def test_od_matches_the_peer(sandbox, options):
    compare_with_peer(sandbox, "od", options, files={"data": DATA})


@cases(
    case("the default: octal shorts, 16 bytes a line", "od", stdin=bytes(range(8)),
         stdout="0000000 000400 001402 002404 003406\n0000010\n"),
    case("no addresses", "od -An -tx1", stdin="AB", stdout=" 41 42\n"),
    case("repeated blocks are one *", "od -tx1", stdin=b"a" * 48 + b"b" * 16,
         stdout="0000000" + " 61" * 16 + "\n*\n0000060" + " 62" * 16 + "\n0000100\n"),
    case("-v prints them all", "od -v -An -tx1", stdin=b"a" * 32,
         stdout=(" 61" * 16 + "\n") * 2),
    case("the trailer of a short block is aligned", "od -An -tx1z", stdin=b"a" * 17,
         stdout=" 61" * 16 + "  >" + "a" * 16 + "<\n 61" + " " * 45 + "  >a<\n"),
    case("types in their fixed order, not aligned", "od -x -c -An", stdin="ab",
         stdout="   a   b\n 6261\n"),
    case("-i is d2 and -l is d4", "od -An -l -i", stdin=b"\xff\xff\xff\xff",
         stdout="     -1     -1\n          -1\n"),
    case("floats in e-form", "od -An -tf4", stdin=b"\0\0\x80\x3f",
         stdout="   1.0000000e+00\n"),
    case("doubles", "od -An -tfD", stdin=b"\0\0\0\0\0\0\xf0\x3f",
         stdout="   1.000000000000000e+00\n"),
    case("named characters", "od -An -ta", stdin=b"\0 \x7f\x8a~",
         stdout=" nul  sp del  nl   ~\n"),
    case("escaped characters", "od -An -tc", stdin=b"\0\a\t\x01z",
         stdout="  \\0  \\a  \\t 001   z\n"),
    case("-N pads a short block to the element size", "od -N 3 -tx2", stdin="abcdef",
         stdout="0000000 6261 0063\n0000003\n"),
    case("--traditional offset and label", "od --traditional -tx1 /tmp/f 10 20",
         files={"tmp/f": bytes(range(12))}, stdout="0000010 (0000020) 08 09 0a 0b\n"
                                                   "0000014 (0000024)\n"),
    case("-S: strings ended by NUL", "od -S 3", stdin=b"ab\0abc\0xyzw\1qrs\0",
         stdout="0000003 abc\n0000014 qrs\n"),
    case("-S within -N", "od -S 3 -N 4", stdin=b"abc\0def\0", stdout="0000000 abc\n"),
    case("a skip that ends with the input", "od -j 3", stdin="abc", stdout="0000003\n"),
    case("a skip past the input", "od -j 4 /tmp/f", files={"tmp/f": "abc"}, status=1,
         stderr="od: can't skip past end of combined input\n"),
    case("a width that is no multiple", "od -w6 -tx4 -An", stdin="abcd",
         stderr="od: warning: invalid width 6; using 4 instead\n", stdout=" 64636261\n"),
    case("a bad radix", "od -A q", status=1,
         stderr="od: bad output address radix 'q' (must be [doxn])\n"),
    case("a bad type letter", "od -t q", status=1,
         stderr="od: invalid character 'q' in type string 'q'\n"),
    case("a bad integer size", "od -t d3", status=1,
         stderr="od: invalid type string 'd3'; 3-byte integral type is not supported\n"),
    case("a bad float size", "od -t f2", status=1,
         stderr="od: invalid type string 'f2'; 2-byte floating point type is not supported\n"),
    case("a bad second traditional operand", "od --traditional a b", status=1,
         stderr="od: invalid second argument 'b'\n"),
    case("traditional operands that must be offsets", "od --traditional a b c", status=1,
         stderr="od: the last two arguments must be offsets\n"),
    case("too many traditional operands", "od --traditional a b c d", status=1,
         stderr="od: too many arguments\n"),
    case("skip and size overflow", "od -j 1 -N 18446744073709551615", status=1,
         stderr="od: SKIP + SIZE is too large\n"),
    case("a missing file fails, the others are dumped", "od -c /tmp/nosuch /tmp/f",
         files={"tmp/f": "x"}, stdout="0000000   x\n0000001\n", status=1,
         stderr="od: can't open '/tmp/nosuch': No such file or directory\n"),
    case("a directory is a read error", "od /", status=1, stdout="0000000\n",
         stderr="od: /: read error\n"),
)
def test_od(sandbox, case):
    sandbox.check(case)


def test_od_lost_output_fails(sandbox):
    result = sandbox.run("od", stdin="abc", stdout_path="/dev/full")
    assert result.status == 1
    assert result.stderr == "od: write error\n"
