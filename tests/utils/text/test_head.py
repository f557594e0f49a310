import pytest

from cases import case, cases, contains
from filter_peers import compare_with_peer

TEXT = b"".join(b"%d\n" % i for i in range(1, 2000)) + b"x" * 200000 + b"\nno newline"


@pytest.mark.parametrize("options", [
    [], ["-n", "3"], ["-n", "-3"], ["-c", "5"], ["-c", "-5"], ["-n", "-0"], ["-n", "0"],
    ["-n", "-1999"], ["-c", "-100000"], ["-n", "2k"], ["-7"], ["-v", "-n1"], ["-q", "-n1"],
])
def test_head_matches_the_peer(sandbox, options):
    compare_with_peer(sandbox, "head", options, files={"text": TEXT, "short": b"a\nb"})


@pytest.mark.parametrize("options", [["-n", "-3"], ["-c", "-70000"], ["-n", "2"]])
def test_head_of_a_pipe_matches_the_peer(sandbox, options):
    compare_with_peer(sandbox, "head", options, stdin=TEXT)


@cases(
    case("all but the last lines of five", "head -n -2", stdin="1\n2\n3\n4\n5\n",
         stdout="1\n2\n3\n"),
    case("a second file's header follows a blank line", "head -n1 /tmp/a /tmp/b",
         files={"tmp/a": "1\n", "tmp/b": "2\n"}, stdout="==> /tmp/a <==\n1\n\n==> /tmp/b <==\n2\n"),
    case("standard input's header", "head -v -c1", stdin="xy",
         stdout="==> standard input <==\nx"),
    case("a huge all-but count warns and allocates nothing ahead", "head -c -300000000",
         stdin="abc", stderr="head: count is too big: 300000000\n"),
    case("a missing file fails, the rest is printed", "head -n1 /tmp/nosuch /tmp/a",
         files={"tmp/a": "1\n"}, status=1, stdout=contains("1\n"),
         stderr=contains("can't open '/tmp/nosuch'")),
    case("a directory is a read error", "head /", status=1, stderr="head: /: Is a directory\n"),
    case("a bad count", "head -n x", status=1, stderr=contains("x")),
)
def test_head(sandbox, case):
    sandbox.check(case)


def test_head_full_output_fails(sandbox):
    result = sandbox.run("head -n 1", stdin="a\nb\n", stdout_path="/dev/full")
    assert result.status == 1
    assert "No space left" in result.stderr
