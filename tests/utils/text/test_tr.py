import pytest

from cases import case, cases, contains
from filter_peers import compare_with_peer

ALL_BYTES = bytes(range(256)) * 3 + b"aaa   bbb\n\n\nzz"


@pytest.mark.parametrize("options", [
    ["a-z", "A-Z"], ["-d", "\\n"], ["-s", " "], ["abc", "x"], ["-cd", "0-9"],
    ["-s", "a-z"], ["-ds", "a", "b"], ["[:upper:]", "[:lower:]"], ["-d", "[:punct:]"],
    ["-d", "[:cntrl:][:space:]"], ["-c", "[:alnum:]", "_"], ["-d", "[=a=][:xdigit:]"],
    ["\\000-\\177", "\\200-\\377"], ["-s", "\\n", "x"], ["[:blank:]", "@"],
])
def test_tr_matches_the_peer(sandbox, options):
    compare_with_peer(sandbox, "tr", options, stdin=ALL_BYTES)


@cases(
    case("without STRING2 the input is unchanged", "tr x", stdin="xyz\n", stdout="xyz\n"),
    case("an escape as the end of a range", r"tr 'a-\143' X", stdin="abcd\n",
         stdout="XXXd\n"),
    case("a descending range adds nothing", "tr -d z-a", stdin="az\n", stdout="az\n"),
    case("an unknown class is a plain [", "tr -d '[:nosuch:]'", stdin="[n]x\n", stdout="x\n"),
    case("empty STRING2", "tr a ''", status=1, stderr="tr: STRING2 cannot be empty\n"),
    case("bad [= form", "tr -d '[=ab=]'", status=1, stderr=contains("Usage")),
    case("no operand", "tr", status=1, stderr=contains("Usage")),
)
def test_tr(sandbox, case):
    sandbox.check(case)


def test_tr_full_output_fails(sandbox):
    result = sandbox.run("tr a b", stdin="aaa\n", stdout_path="/dev/full")
    assert result.status == 1
    assert "tr: write error: No space left on device" in result.stderr
