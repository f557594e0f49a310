import pytest

from cases import case, cases, contains
from filter_peers import compare_with_peer

LINES = (b"a\na\nb\nA\na\n  x  one\n\tx  one\n  y  one\nz\x00a\nz\x00b\n" + b"L" * 100000 +
         b"\n" + b"L" * 100000 + b"\nlast")


@pytest.mark.parametrize("options", [
    [], ["-c"], ["-d"], ["-u"], ["-i"], ["-f", "1"], ["-s", "2"], ["-w", "1"], ["-f1", "-s1"],
    ["-ci"],
])
def test_uniq_matches_the_peer(sandbox, options):
    compare_with_peer(sandbox, "uniq", options, files={"lines": LINES})


@cases(
    case("counts right-aligned in seven columns", "uniq -c", stdin="a\na\nb\n",
         stdout="      2 a\n      1 b\n"),
    case("output file operand", "uniq - /tmp/out", stdin="a\na\n",
         expect_files={"tmp/out": b"a\n"}),
    case("a third operand", "uniq a b c", status=1, stderr=contains("Usage")),
    case("a missing input", "uniq /tmp/nosuch", status=1,
         stderr=contains("can't open '/tmp/nosuch'")),
    case("a directory input", "uniq /", status=1, stderr=contains("Is a directory")),
)
def test_uniq(sandbox, case):
    sandbox.check(case)
