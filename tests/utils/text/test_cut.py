import pytest

from cases import case, cases, contains
from filter_peers import compare_with_peer

LINES = (b"alpha:beta:gamma:delta\nno delimiter here\n::\n\xff\x00:\xe9\n" + b"y:" * 40000 +
         b"\nlast:without:newline")


@pytest.mark.parametrize("options", [
    ["-b", "2-4,1,7-"], ["-c", "3"], ["-b", "-3,5-6"], ["-f", "2"], ["-d", ":", "-f", "1,3-"],
    ["-d", ":", "-s", "-f", "2"], ["-d", ":", "-f", "4-,2"], ["-d", ":", "-f", "39999-"],
])
def test_cut_matches_the_peer(sandbox, options):
    compare_with_peer(sandbox, "cut", options, files={"lines": LINES})


@cases(
    case("a range ending before its start selects the start", "cut -c3-1", stdin="abcdef\n",
         stdout="c\n"),
    case("a position is printed once", "cut -c1,1", stdin="abc\n", stdout="a\n"),
    case("open range to the end", "cut -b2-", stdin="abc\n", stdout="bc\n"),
    case("a line without the delimiter is whole", "cut -d : -f 2", stdin="abc\n",
         stdout="abc\n"),
    case("-s drops a line without the delimiter", "cut -s -d : -f 2", stdin="abc\n"),
    case("newline as delimiter selects lines", "cut -d '\n' -f 2,4", stdin="a\nb\nc\nd\n",
         stdout="b\nd\n"),
    case("empty -d is the NUL byte", ["cut", "-d", "", "-f", "2"], stdin=b"a\0b\0c\n",
         stdout="b\n"),
    case("no list", "cut /tmp/f", status=1,
         stderr="cut: expected a list of bytes, characters, or fields\n"),
    case("two lists", "cut -b1 -c1", status=1, stderr=contains("Usage")),
    case("long delimiter", "cut -d ab -f1", status=1,
         stderr="cut: the delimiter must be a single character\n"),
    case("-s only with fields", "cut -s -b1", status=1,
         stderr="cut: suppressing non-delimited lines makes sense only when operating on fields\n"),
    case("-d only with fields", "cut -d : -b1", status=1,
         stderr="cut: a delimiter may be specified only when operating on fields\n"),
    case("only commas", "cut -b ,,", status=1, stderr="cut: missing list of positions\n"),
    case("a bad number", "cut -b 1x", status=1, stderr=contains("1x")),
    case("a directory is a read error", "cut -b1 / /tmp/f", files={"tmp/f": "xy\n"},
         stdout="x\n", status=1, stderr="cut: can't read '/': Is a directory\n"),
)
def test_cut(sandbox, case):
    sandbox.check(case)
