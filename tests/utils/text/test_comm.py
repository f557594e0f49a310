import pytest

from cases import case, cases, contains
from filter_peers import compare_with_peer

FIRST = b"a\nb\nb\nd\nx\x00y\nzz\n\xe9\n"
SECOND = b"b\nc\nd\nd\nx\x00z\n\xe9\n"


@pytest.mark.parametrize("options", [[], ["-1"], ["-2"], ["-3"], ["-12"], ["-13"], ["-23"]])
def test_comm_matches_the_peer(sandbox, options):
    compare_with_peer(sandbox, "comm", options, files={"first": FIRST, "second": SECOND})


@cases(
    case("identical files: every line after two tabs", "comm /tmp/a /tmp/a",
         files={"tmp/a": "x\ny\n"}, stdout="\t\tx\n\t\ty\n"),
    case("standard input as one file", "comm - /tmp/a", files={"tmp/a": "b\n"}, stdin="a\n",
         stdout="a\n\tb\n"),
    case("one operand", "comm /tmp/a", status=1, stderr=contains("Usage")),
    case("a missing file is fatal", "comm /tmp/nosuch /tmp/nosuch", status=1,
         stderr="comm: can't open '/tmp/nosuch': No such file or directory\n"),
    case("a read error is not the end of the file", "comm / /tmp/a", files={"tmp/a": "b\n"},
         status=1, stderr="comm: can't read '/': Is a directory\n"),
)
def test_comm(sandbox, case):
    sandbox.check(case)
