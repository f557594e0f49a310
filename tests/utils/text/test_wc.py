import pytest

from cases import case, cases, contains
from filter_peers import compare_with_peer

# Words around every kind of blank, a NUL, high bytes, UTF-8, a long line and
# no last newline.
MIXED = (b"one two\tthree\n\n a\vb\fc\rd \x00e\xff\xe9t\xc3\xa9\n" + b"x" * 70000 +
         b"\n\t\ttabbed\nlast")


@pytest.mark.parametrize("options", [[], ["-l"], ["-w"], ["-c"], ["-lwc"]])
def test_wc_matches_the_peer(sandbox, options):
    # The peer pads to the widest count; the counts themselves must agree.
    compare_with_peer(sandbox, "wc", options, files={"mixed": MIXED, "second": b"a b\n"},
                      normalise=bytes.split)


@cases(
    case("counts in nine columns with the name", "wc /tmp/f", files={"tmp/f": "a b\n"},
         stdout="        1         2         4 /tmp/f\n"),
    case("one counter of one file is bare", "wc -l /tmp/f", files={"tmp/f": "a\nb\n"},
         stdout="2 /tmp/f\n"),
    case("standard input has no name", "wc -l", stdin="a\nb\n", stdout="2\n"),
    case("two files add a total", "wc -c /tmp/f /tmp/g", files={"tmp/f": "ab", "tmp/g": "c"},
         stdout="        2 /tmp/f\n        1 /tmp/g\n        3 total\n"),
    case("many lines in a row", "wc -l", stdin="\n" * 70001 + "x", stdout="70001\n"),
    case("characters skip continuation bytes", "wc -m", stdin=b"\xc3\xa9\xe2\x82\xac\xff",
         stdout="3\n"),
    case("longest line: tab to the next multiple of 8", "wc -L", stdin="a\tb\nabc\n",
         stdout="9\n"),
    case("longest line ends at carriage return", "wc -L", stdin="abcdef\rab\n", stdout="6\n"),
    case("bytes above 0x7E neither start a word nor take a column", "wc -wL",
         stdin=b"\xff\xfe a\n", stdout="        1         2\n"),
    case("counts in the fixed order l w m c L", "wc -Lcmwl", stdin="ab\n",
         stdout="        1         1         3         3         2\n"),
    case("a directory is reported and fails", "wc -l / /tmp/f", files={"tmp/f": "a\n"},
         stdout="        0 /\n        1 /tmp/f\n        1 total\n",
         stderr="wc: /: Is a directory\n", status=1),
    case("a missing file prints nothing for it", "wc -c /tmp/nosuch", status=1,
         stderr=contains("can't open '/tmp/nosuch'")),
)
def test_wc(sandbox, case):
    sandbox.check(case)


def test_wc_full_output_fails(sandbox):
    result = sandbox.run("wc /dev/null", stdout_path="/dev/full")
    assert result.status == 1
    assert "No space left" in result.stderr
