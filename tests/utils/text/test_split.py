import os

from cases import case, cases, contains


def pieces(sandbox, prefix="x"):
    directory = sandbox.path("tmp")
    names = sorted(n for n in os.listdir(directory) if n.startswith(prefix) and n != prefix)
    return {n: sandbox.read(f"tmp/{n}") for n in names}


def test_split_by_bytes(sandbox):
    data = os.urandom(2500)
    sandbox.write("tmp/in", data)
    assert sandbox.run("split -b 1k in").status == 0
    assert pieces(sandbox) == {"xaa": data[:1024], "xab": data[1024:2048], "xac": data[2048:]}


def test_split_by_lines_with_a_prefix(sandbox):
    lines = b"".join(b"line %d\n" % i for i in range(7)) + b"tail"
    assert sandbox.run("split -l 3 - part.", stdin=lines).status == 0
    parts = pieces(sandbox, "part.")
    assert list(parts) == ["part.aa", "part.ab", "part.ac"]
    assert b"".join(parts.values()) == lines
    assert parts["part.ab"] == b"line 3\nline 4\nline 5\n"


def test_split_of_long_lines_across_reads(sandbox):
    lines = (b"a" * 200000 + b"\n") * 3
    assert sandbox.run("split -l 2", stdin=lines).status == 0
    assert pieces(sandbox) == {"xaa": lines[:400002], "xab": lines[400002:]}


def test_split_runs_out_of_names(sandbox):
    result = sandbox.run("split -l 1 -a 1", stdin="".join(f"{i}\n" for i in range(30)))
    assert result.status == 1
    assert result.stderr == "split: suffixes exhausted\n"
    assert list(pieces(sandbox))[-1] == "xz"


@cases(
    # A size of 0 would only make empty files until the names run out.
    case("-l 0 is refused", "split -l 0", stdin="a\n", status=1, stderr=contains("0")),
    case("-b 0 is refused", "split -b 0", stdin="a\n", status=1, stderr=contains("0")),
    case("empty input makes no file", "split", expect_files={}),
    case("suffix too long", "split -a 255 - xx", stdin="a\n", status=1,
         stderr="split: suffix too long\n"),
    case("three operands", "split a b c", status=1, stderr=contains("Usage")),
    case("a missing input", "split /tmp/nosuch", status=1,
         stderr=contains("can't open '/tmp/nosuch'")),
)
def test_split_refusals(sandbox, case):
    sandbox.check(case)
    assert pieces(sandbox) == {}
