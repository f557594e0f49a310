
import pytest

from cases import case, cases, contains
from peers import run_peer


@cases(
    case("standard input", "cat", stdin="a\nb\n", stdout="a\nb\n"),
    case("files in order, - is standard input", "cat /tmp/one - /tmp/two",
         files={"tmp/one": "1\n", "tmp/two": "2"}, stdin="in\n", stdout="1\nin\n2"),
    case("binary data passes whole", "cat /tmp/bin", files={"tmp/bin": "\0\xff\n\r"},
         stdout="\0\xff\n\r"),
    case("missing file is reported, the rest still copied", "cat /tmp/nosuch /tmp/one",
         files={"tmp/one": "1\n"}, stdout="1\n", status=1,
         stderr="cat: can't open '/tmp/nosuch': No such file or directory\n"),
    case("unknown option", "cat -X", status=1, stderr=contains("invalid option")),
)
def test_cat(sandbox, case):
    sandbox.check(case)


def test_cat_large_input_is_whole(sandbox):
    data = bytes(range(256)) * 4096 * 3
    sandbox.write("tmp/big", data)
    assert sandbox.run("cat /tmp/big").stdout_bytes == data


# Tabs, empty lines, control and high bytes, DEL, a high tab and newline.
MIXED = b"a\tb\n\n\x01\x1b\x7f\x80\x9b\xff\x89\x8a end\n\n\nlast\n"


@pytest.mark.parametrize("options", ["-n", "-b", "-nb", "-v", "-e", "-t", "-A", "-et"])
def test_cat_modes_match_the_peer(sandbox, options):
    sandbox.write("tmp/first", MIXED)
    sandbox.write("tmp/second", b"\n2nd\tfile\n")
    peer = run_peer("cat", options, sandbox.path("tmp/first"), sandbox.path("tmp/second"),
                    check=True)
    result = sandbox.run(f"cat {options} /tmp/first /tmp/second")
    assert result.status == 0, result.stderr
    assert result.stdout_bytes == peer.stdout



@pytest.mark.parametrize("options", ["-v", "-A"])
def test_cat_visible_mode_of_a_large_input_matches_the_peer(sandbox, options):
    # Runs of plain text and shown bytes across many reads and output blocks.
    sandbox.write("tmp/big", (MIXED + b"x" * 70000) * 3 + MIXED * 20000)
    peer = run_peer("cat", options, sandbox.path("tmp/big"), check=True)
    assert sandbox.run(f"cat {options} /tmp/big").stdout_bytes == peer.stdout

@cases(
    # The visible mode puts two spaces after the number, and -b skips empty lines.
    case("visible numbering runs across files", "cat -vn /tmp/one /tmp/two",
         files={"tmp/one": "a\x01\n\n", "tmp/two": "b"},
         stdout="     1  a^A\n     2  \n     3  b"),
    case("visible numbering of non-empty lines", "cat -eb -", stdin="x\n\ny\n",
         stdout="     1  x$\n$\n     2  y$\n"),
    case("numbering carries over to the next file", "cat -n /tmp/one - /tmp/two",
         files={"tmp/one": "a\n", "tmp/two": "c\n"}, stdin="b\n",
         stdout="     1\ta\n     2\tb\n     3\tc\n"),
    case("numbering reports a read error", "cat -n / /tmp/one", files={"tmp/one": "a\n"},
         stdout="     1\ta\n", stderr="cat: /: Is a directory\n", status=1),
    case("visible mode reports a read error", "cat -v / /tmp/one", files={"tmp/one": "a\n"},
         stdout="a\n", stderr="cat: /: Is a directory\n", status=1),
    case("numbering a missing file", "cat -b /tmp/nosuch", status=1,
         stderr="cat: can't open '/tmp/nosuch': No such file or directory\n"),
)
def test_cat_numbering(sandbox, case):
    sandbox.check(case)
