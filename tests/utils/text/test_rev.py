from cases import case, cases, contains


@cases(
    case("a line", "rev", stdin="abc\n", stdout="cba\n"),
    case("no last newline", "rev", stdin="ab\ncd", stdout="ba\ndc"),
    case("characters, not bytes", "rev", stdin="aé€\n", stdout="€éa\n"),
    case("invalid UTF-8 is left as it is", "rev", stdin=b"ab\xff\n", stdout="ab\udcff\n"),
    case("a NUL is a character", "rev", stdin=b"a\0b\n", stdout="b\0a\n"),
    case("files and -", "rev /tmp/f - /tmp/f", stdin="in\n", stdout="21\nni\n21\n",
         files={"tmp/f": "12\n"}),
    case("a long line", "rev", stdin="x" * 100000 + "y\n", stdout="y" + "x" * 100000 + "\n"),
    case("a missing file", "rev /tmp/nosuch /tmp/f", status=1, stdout="21\n",
         stderr=contains("/tmp/nosuch"), files={"tmp/f": "12\n"}),
    case("a directory", "rev /tmp", status=1, stderr=contains("/tmp")),
)
def test_rev(sandbox, case):
    sandbox.check(case)


def test_rev_reports_lost_output(sandbox):
    result = sandbox.run("rev", stdin="abc\n", stdout_path="/dev/full")
    assert result.status == 1 and "standard output" in result.stderr
