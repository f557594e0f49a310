import pytest

from cases import case, cases, contains
from filter_peers import compare_with_peer

TEXT = b"a\tb\na\0b\x01c\td\0\te\n\t\tx\n  \t y\tz\nab\tcd\tef\t\n\tend" + b"\n" + b"w" * 70000 + b"\tt\n"


@pytest.mark.parametrize("options", [[], ["-t4"], ["-i"], ["-t", "1"], ["--tabs=3", "--initial"]])
def test_expand_matches_the_peer(sandbox, options):
    compare_with_peer(sandbox, "expand", options, files={"text": TEXT})


@cases(
    case("tab size 4", "expand -t4", stdin="a\tb\n", stdout="a   b\n"),
    case("a zero tab size", "expand -t0", status=1, stderr=contains("0")),
    case("a directory is a read error", "expand /", status=1,
         stderr="expand: can't read '/': Is a directory\n"),
)
def test_expand(sandbox, case):
    sandbox.check(case)


@cases(
    case("leading blanks become a tab", "unexpand", stdin="        x        y\n",
         stdout="\tx        y\n"),
    case("-a: every run", "unexpand -a", stdin="        x        y\n", stdout="\tx\t y\n"),
    case("after a word that begins the line", "unexpand", stdin="ab      x\n",
         stdout="ab\tx\n"),
    case("-t implies -a", "unexpand -t4", stdin="a   b   c\n", stdout="a\tb\tc\n"),
    case("-f cancels -a", "unexpand -a -f", stdin="        x        y\n",
         stdout="\tx        y\n"),
    case("a lone space before a stop", "unexpand -a", stdin="abcdefg h\n",
         stdout="abcdefg\th\n"),
    case("tabs in a run of blanks", "unexpand", stdin="  \t  x\n", stdout="\t  x\n"),
    case("no last newline", "unexpand", stdin="        x", stdout="\tx"),
)
def test_unexpand(sandbox, case):
    sandbox.check(case)


# Words of different lengths after blanks: the later words must keep their
# columns, whatever came before them on the line.
LAYOUT = (b"ab   cd      efgh  i\n"
          b"x       y   z        w\n"
          b"  one  two    three\t four\n"
          b"longword        next   a\n")


@pytest.mark.parametrize("options", [["-a"], ["-t", "4"], ["-t", "3"], []])
def test_unexpand_keeps_the_layout(sandbox, options):
    sandbox.write("tmp/layout", LAYOUT)
    unexpanded = sandbox.run(["unexpand", *options, "/tmp/layout"])
    assert unexpanded.status == 0, unexpanded.stderr
    tab_size = options[1] if len(options) > 1 else "8"
    expanded = sandbox.run(["expand", "-t", tab_size], stdin=unexpanded.stdout_bytes)
    original = sandbox.run(["expand", "-t", tab_size, "/tmp/layout"])
    assert expanded.stdout_bytes == original.stdout_bytes
    assert len(unexpanded.stdout_bytes) < len(original.stdout_bytes)
