import pytest

from cases import case, cases, contains
from peers import run_peer

TEXT = "foo bar\nfoobar\nbar,foo\nBaz\nFOO x\nqux\n"
LINES = "".join(f"line{n}\n" for n in range(1, 13))


@cases(
    case("no pattern is a usage error", "grep", status=2, stderr=contains("Usage")),
    case("nothing selected", "grep zzz", stdin=TEXT, status=1),
    case("count per file names the file", "grep -c foo /tmp/a /tmp/b",
         files={"tmp/a": TEXT, "tmp/b": "foo\n"}, stdout="/tmp/a:3\n/tmp/b:1\n"),
    case("count of one file is bare", "grep -c foo /tmp/a", files={"tmp/a": TEXT},
         stdout="3\n"),
    case("context groups apart get a separator", "grep -A1 -B1 -e line2 -e line8",
         stdin=LINES, stdout="line1\nline2\nline3\n--\nline7\nline8\nline9\n"),
    case("adjacent context groups join", "grep -A1 -e line2 -e line4", stdin=LINES,
         stdout="line2\nline3\nline4\nline5\n"),
    case("-m 0 selects nothing", "grep -m 0 line", stdin=LINES, status=1),
    case("-m1 -A2 stops after the context", "grep -m1 -A2 line1", stdin=LINES,
         stdout="line1\nline2\nline3\n"),
    case("empty -f file selects nothing", "grep -f /tmp/empty", files={"tmp/empty": ""},
         stdin=TEXT, status=1),
    case("-v with an empty -f file selects all", "grep -v -f /tmp/empty",
         files={"tmp/empty": ""}, stdin="a\nb\n", stdout="a\nb\n"),
    case("-w rejects foobar", "grep -w foo", stdin=TEXT, stdout="foo bar\nbar,foo\n"),
    case("-F -x needs the whole line", "grep -F -x foobar", stdin=TEXT, stdout="foobar\n"),
    case("a newline in the pattern makes two", ["grep", "qux\nBaz"], stdin=TEXT,
         stdout="Baz\nqux\n"),
    case("-L lists files without a match; a missing file is status 2",
         "grep -L foo /tmp/a /tmp/nosuch /tmp/b", files={"tmp/a": TEXT, "tmp/b": "x\n"},
         stdout="/tmp/b\n", status=2, stderr="grep: /tmp/nosuch: No such file or directory\n"),
    case("-q exits at the first match, later files unread", "grep -q foo - /tmp/nosuch",
         stdin=TEXT),
    case("-s hides the message, not the status", "grep -s foo /tmp/nosuch", status=2),
    case("fgrep takes the pattern as it is", "fgrep a.c", stdin="abc\na.c\n", stdout="a.c\n"),
    case("egrep is extended", "egrep 'x|q'", stdin=TEXT, stdout="FOO x\nqux\n"),
    case("patterns read from a file", "grep -f /tmp/p", files={"tmp/p": "qux\nBaz\n"},
         stdin=TEXT, stdout="Baz\nqux\n"),
    case("-o -i prints the text of the line, not the pattern", "grep -F -o -i foo",
         stdin="a FoO b\n", stdout="FoO\n"),
    case("-o prints each match", "grep -o -E '[0-9]+'", stdin="a1b22c333\n",
         stdout="1\n22\n333\n"),
    case("-o -v prints nothing of a selected line", "grep -o -v foo", stdin="bar\n"),
    case("bad regular expression", "grep 'a\\{1'", stdin="a\n", status=2,
         stderr=contains("bad regex")),
    case("the last -H or -h wins", "grep -H -h foo /tmp/a", files={"tmp/a": "foo\n"},
         stdout="foo\n"),
    case("-r names the files it finds", "grep -r foo /tmp/d",
         files={"tmp/d/one": "foo\n", "tmp/d/sub/two": "no\nfoo 2\n"},
         stdout=contains("/tmp/d/one:foo\n", "/tmp/d/sub/two:foo 2\n")),
    case("context numbering and separators", "grep -n -B1 line3", stdin=LINES,
         stdout="2-line2\n3:line3\n"),
)
def test_grep(sandbox, case):
    sandbox.check(case)


# Options whose output the machine's grep gives alike.
PEER_OPTIONS = ["", "-n", "-v", "-c", "-i", "-x", "-w", "-o", "-n -v", "-c -v", "-A2", "-B3",
                "-C1 -n", "-m2", "-l", "-L", "-H", "-i -o", "-w -o"]
# Without a last newline, with NUL and non-UTF-8 bytes, a long line.
DATA = (b"alpha beta\nbeta\x00gamma\n\xff\xfebeta\xc3\n" + b"x" * 200000 + b"beta\n"
        b"\n  beta  \nBETA\ndelta\nbetabeta beta\nend beta")


@pytest.mark.parametrize("options", PEER_OPTIONS)
@pytest.mark.parametrize("pattern", ["beta", "-E b(e|x)ta", "-F beta", "-E ^beta", "a$"])
def test_grep_matches_the_peer(sandbox, options, pattern):
    sandbox.write("tmp/data", DATA)
    args = options.split() + pattern.split()
    peer = run_peer("grep", "-a", *args, sandbox.path("tmp/data"), env={"LC_ALL": "C"})
    result = sandbox.run(["grep", *args, "/tmp/data"])
    assert result.stdout_bytes == peer.stdout.replace(sandbox.path("tmp/data").encode(),
                                                      b"/tmp/data")
    assert result.status == peer.returncode


def test_grep_searches_large_input_across_blocks(sandbox):
    lines = [b"%07d %s" % (n, b"needle" if n % 997 == 0 else b"hay") for n in range(200000)]
    sandbox.write("tmp/big", b"\n".join(lines))
    expected = b"".join(b"%d:%s\n" % (n + 1, line) for n, line in enumerate(lines)
                        if b"needle" in line)
    result = sandbox.run("grep -n needle /tmp/big")
    assert result.status == 0
    assert result.stdout_bytes == expected


@cases(
    case("each file's first group is set apart", "grep -n -C1 y /tmp/f1 /tmp/f2",
         files={"tmp/f1": "x\ny\n", "tmp/f2": "x\ny\n"},
         stdout="/tmp/f1-1-x\n/tmp/f1:2:y\n--\n/tmp/f2-1-x\n/tmp/f2:2:y\n"),
    case("matches of one line are one group", "grep -o -A1 b /tmp/f1",
         files={"tmp/f1": "bab\nx\n"}, stdout="b\nb\nx\n"),
)
def test_grep_context_separators(sandbox, case):
    sandbox.check(case)


def test_grep_failed_write_is_reported(sandbox):
    sandbox.write("tmp/a", "foo\n" * 10)
    result = sandbox.run("grep foo /tmp/a", stdout_path="/dev/full")
    assert result.status == 2
    assert "standard output" in result.stderr


def test_grep_read_error_is_not_end_of_input(sandbox):
    result = sandbox.run("grep -c x /")
    assert result.status == 2
    assert "/" in result.stderr


def test_grep_s_keeps_read_errors_quiet(sandbox):
    # A directory opens but cannot be read; the status still tells.
    result = sandbox.run("grep -s x / /nosuch")
    assert result.status == 2
    assert result.stderr == ""
