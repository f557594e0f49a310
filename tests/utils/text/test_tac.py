import pytest

from cases import case, cases, contains
from filter_peers import compare_with_peer


@cases(
    case("two lines reversed", "tac", stdin="a\nb\n", stdout="b\na\n"),
    case("a last line without newline stays as it is", "tac", stdin="a\nb", stdout="ba\n"),
    case("each file reversed, files in order", "tac /tmp/one - /tmp/two",
         files={"tmp/one": "1\n2\n", "tmp/two": "3\n4\n"}, stdin="x\ny\n",
         stdout="2\n1\ny\nx\n4\n3\n"),
    case("NUL and high bytes kept", "tac", stdin=b"a\0\xff\n\n\xe9\n", stdout=b"\xe9\n\na\0\xff\n".decode("utf-8", "surrogateescape")),
    case("a missing file fails, the rest is printed", "tac /tmp/nosuch /tmp/one",
         files={"tmp/one": "1\n2\n"}, stdout="2\n1\n", status=1,
         stderr=contains("can't open '/tmp/nosuch'")),
    case("a directory is a read error", "tac /", status=1, stderr="tac: /: Is a directory\n"),
)
def test_tac(sandbox, case):
    sandbox.check(case)


def test_tac_large_input(sandbox):
    lines = [b"%d" % i * (i % 50) for i in range(20000)]
    sandbox.write("tmp/big", b"\n".join(lines) + b"\n")
    result = sandbox.run("tac /tmp/big")
    assert result.stdout_bytes == b"\n".join(reversed(lines)) + b"\n"


@pytest.mark.parametrize("ending", [b"", b"\n", b"\n\n"])
def test_tac_of_long_lines_matches_the_peer(sandbox, ending):
    # Lines longer than a read and newlines at block edges, from a file and a pipe.
    lines = b"\n".join(b"x" * n for n in (0, 1, 65535, 65536, 200000, 3, 0, 131072)) + ending
    compare_with_peer(sandbox, "tac", [], files={"long": lines})
    compare_with_peer(sandbox, "tac", [], stdin=lines)
