import pytest

from cases import case, cases, contains
from filter_peers import compare_with_peer

FILES = {"one": b"1\n2\n3\n", "two": b"a\n", "three": b"x\ny\nz\nw", "empty": b""}


@pytest.mark.parametrize("options", [
    [], ["-s"], ["-d", ",;"], ["-s", "-d", ",;"], ["-d", "\\t\\\\x"], ["-d", "\\0"],
])
def test_paste_matches_the_peer(sandbox, options):
    # Serially, an empty file writes nothing here, while the peer writes a newline.
    files = {n: c for n, c in FILES.items() if c or "-s" not in options}
    compare_with_peer(sandbox, "paste", options, files=files)


@cases(
    # An ended file still gives its empty field, its delimiter and the newline.
    case("a shorter first file keeps the columns", "paste /tmp/short /tmp/long",
         files={"tmp/short": "a\n", "tmp/long": "1\n2\n"}, stdout="a\t1\n\t2\n"),
    case("a shorter last file still ends the row", "paste /tmp/long /tmp/short",
         files={"tmp/short": "a\n", "tmp/long": "1\n2\n"}, stdout="1\ta\n2\t\n"),
    case("- twice reads standard input by turns", "paste - -", stdin="a\nb\nc\n",
         stdout="a\tb\nc\t\n"),
    case("NUL delimiter writes nothing", r"paste -d '\0' /tmp/a /tmp/a",
         files={"tmp/a": "x\n"}, stdout="xx\n"),
    case("serial, an empty file writes nothing", "paste -s /tmp/e /tmp/a",
         files={"tmp/e": "", "tmp/a": "x\ny"}, stdout="x\ty\n"),
    case("empty delimiter list", "paste -d ''", status=1,
         stderr="paste: -d '' is not supported\n"),
    case("a missing file writes nothing", "paste /tmp/a /tmp/nosuch", files={"tmp/a": "x\n"},
         status=1, stderr=contains("can't open '/tmp/nosuch'")),
    case("a read error is not the end of the file", "paste /tmp/a /", files={"tmp/a": "x\n"},
         status=1, stderr="paste: can't read '/': Is a directory\n"),
)
def test_paste(sandbox, case):
    sandbox.check(case)
