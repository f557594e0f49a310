from cases import case, cases, contains

FILES = {"tmp/a": "abcdef\nghi\n", "tmp/b": "abcdef\nGhI\n", "tmp/p": "abc"}


@cases(
    case("identical files", "cmp /tmp/a /tmp/a", files=FILES),
    case("the first difference, its byte and line", "cmp /tmp/a /tmp/b", files=FILES,
         stdout="/tmp/a /tmp/b differ: char 8, line 2\n", status=1),
    case("every difference in octal", "cmp -l /tmp/a /tmp/b", files=FILES,
         stdout="8 147 107\n10 151 111\n", status=1),
    case("a prefix ends first", "cmp /tmp/p /tmp/a", files=FILES, status=1,
         stderr="cmp: EOF on /tmp/p\n"),
    case("-l lists, then the end of the shorter", "cmp -l /tmp/a /tmp/p", files=FILES,
         stdout="", stderr="cmp: EOF on /tmp/p\n", status=1),
    case("silent", "cmp -s /tmp/p /tmp/a", files=FILES, status=1),
    case("skips count before the positions", "cmp /tmp/a /tmp/b 8 8", files=FILES,
         stdout="/tmp/a /tmp/b differ: char 2, line 1\n", status=1),
    case("skips past a difference", "cmp /tmp/a /tmp/b 9 9", files=FILES, status=1,
         stdout="/tmp/a /tmp/b differ: char 1, line 1\n"),
    case("the second file is stdin", "cmp /tmp/a", files=FILES, stdin="abcdef\nghi\n"),
    case("both stdin", "cmp - -", stdin="x"),
    case("a missing file is trouble", "cmp /tmp/nosuch /tmp/a", files=FILES, status=2,
         stderr="cmp: /tmp/nosuch: No such file or directory\n"),
    case("and silent with -s", "cmp -s /tmp/nosuch /tmp/a", files=FILES, status=2),
    case("a bad skip", "cmp /tmp/a /tmp/b x", files=FILES, status=2,
         stderr=contains("invalid number 'x'")),
    case("-l and -s exclude each other", "cmp -l -s /tmp/a /tmp/b", files=FILES, status=2,
         stderr=contains("Usage")),
    case("a read error", "cmp /tmp /tmp/a", files=FILES, status=2,
         stderr="cmp: /tmp: I/O error\n"),
    case("lost output", ["sh", "-c", "cmp /tmp/a /tmp/b >/dev/full"], files=FILES, status=2,
         stderr=contains("write error")),
)
def test_cmp(sandbox, case):
    sandbox.check(case)


def test_cmp_counts_lines_across_blocks(sandbox):
    line = "x" * 99 + "\n"
    sandbox.write("tmp/a", line * 2000 + "a\n")
    sandbox.write("tmp/b", line * 2000 + "b\n")
    result = sandbox.run("cmp /tmp/a /tmp/b")
    assert result.stdout == "/tmp/a /tmp/b differ: char 200001, line 2001\n"
    assert result.status == 1
