import pytest

from cases import case, cases, contains
from filter_peers import compare_with_peer

TEXT = (b"abcdefghijklmnopqrstuvwxyz 0123456789 the quick brown fox\n"
        b"tab\there\tand\tthere and back\n\n"
        b"back\bspace and\rreturn then a long run of words to wrap around\n"
        b"x" * 300 + b"\nno newline at the end of this line either")


@pytest.mark.parametrize("options", [[], ["-w", "10"], ["-s", "-w", "10"], ["-b", "-w", "7"],
                                     ["-bs", "-w", "5"], ["-w1"], ["-15"]])
def test_fold_matches_the_peer(sandbox, options):
    compare_with_peer(sandbox, "fold", options, files={"text": TEXT})


@cases(
    case("width 5", "fold -w5", stdin="abcdefgh\n", stdout="abcde\nfgh\n"),
    case("break after the space", "fold -s -w5", stdin="ab cdefg\n", stdout="ab \ncdefg\n"),
    case("-N is the width", "fold -3", stdin="abcd", stdout="abc\nd"),
    case("continuation bytes take no column", "fold -w2", stdin=b"\xc3\xa9\xc3\xa9\xc3\xa9\n",
         stdout="\xe9\xe9\n\xe9\n"),
    case("-- stops rewriting", "fold -w2 -- -3", status=1, stderr=contains("can't open '-3'")),
    case("width out of range", "fold -w 10001", status=1, stderr=contains("10001")),
    case("a directory is a read error", "fold /", status=1, stderr="fold: /: Is a directory\n"),
)
def test_fold(sandbox, case):
    sandbox.check(case)
