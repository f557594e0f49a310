import random

import pytest

from cases import case, cases, contains
from filter_peers import compare_with_peer

# Fields of words and plain numbers, tabs, NULs, high bytes, ties in the keys,
# lines longer than the eight bytes compared at a time and equal to them for
# longer still, and a last line without newline.
_chance = random.Random(132)
_WORDS = ["pear", "Apple", "apple", "fig", "banana", "date", "-3", "10", "9", "0.5", "-0.25",
          "007", "", "x\xe9", "a\x00b", "common-prefix-common-prefix-1", "common-prefix-common-prefix-2"]
LINES = "".join(
    " ".join(_chance.choice(_WORDS) for _ in range(_chance.randint(0, 4))) +
    ("\t" + _chance.choice(_WORDS) if _chance.random() < 0.3 else "") + "\n"
    for _ in range(3000)).encode("utf-8", "surrogateescape") + b"last line"
COLON_LINES = "".join(
    ":".join(_chance.choice(_WORDS[:12]) for _ in range(_chance.randint(1, 4))) + "\n"
    for _ in range(2000)).encode()


@pytest.mark.parametrize("options", [
    [], ["-r"], ["-f"], ["-d"], ["-i"], ["-fd"], ["-s", "-k2,2"], ["-k2"], ["-k2,2", "-k1,1r"],
    ["-k2n"], ["-k2,2n", "-k3,3"], ["-rk3,3n"], ["-u"], ["-s", "-u", "-k2,2"],
    ["-n"], ["-g"], ["-k1.2,1.4"], ["-k2.3"], ["-s", "-r", "-k2,2f"],
])
def test_sort_matches_the_peer(sandbox, options):
    compare_with_peer(sandbox, "sort", options, files={"lines": LINES})


@pytest.mark.parametrize("options", [
    ["-t:", "-k2,2"], ["-t:", "-k2"], ["-t:", "-k3n", "-k1,1"], ["-t:", "-k2.2,2.3"],
    ["-t:", "-s", "-u", "-k1,1"], ["-z", "-t:", "-k2,2"],
])
def test_sort_with_a_separator_matches_the_peer(sandbox, options):
    compare_with_peer(sandbox, "sort", options, files={"lines": COLON_LINES})


def test_sort_nan_under_n_keeps_a_consistent_order(sandbox):
    # NaN compares unequal to everything; taken as it is, a sort is handed an
    # order that is no order. NaNs go first, then the numbers.
    numbers = [str(n) for n in range(-1000, 1000)]
    nans = ["nan"] * 60 + ["-nan"] * 5 + ["NAN"] * 5
    lines = numbers + nans
    random.Random(7).shuffle(lines)
    result = sandbox.run("sort -n", stdin="\n".join(lines) + "\n")
    expected = ["-nan"] * 5 + ["NAN"] * 5 + ["nan"] * 60 + numbers
    assert result.stdout.split("\n")[:-1] == expected
    assert result.status == 0


@cases(
    case("byte order", "sort", stdin="b\na\nB\n", stdout="B\na\nb\n"),
    case("-f: a tie goes to the whole line", "sort -f", stdin="a\nA\nb\n", stdout="A\na\nb\n"),
    case("-n: no number is 0, ties by the line", "sort -n", stdin="10\n9\n-1\nx\n0\n",
         stdout="-1\n0\nx\n9\n10\n"),
    case("-n reads numbers as atof does", "sort -n", stdin="1e3\n0x10\n99\ninf\n-inf\n",
         stdout="-inf\n0x10\n99\n1e3\ninf\n"),
    case("-g: no number, nan, -inf, numbers, inf", "sort -g",
         stdin="inf\n5\nx\nnan\n-inf\n-5\n", stdout="x\nnan\n-inf\n-5\n5\ninf\n"),
    case("-M: months by number, others first", "sort -k2M",
         stdin="a Mar\nb jan\nc Dec\nd xyz\ne FEB\n", stdout="d xyz\nb jan\ne FEB\na Mar\nc Dec\n"),
    case("-V: version order", "sort -V", stdin="a10\na9\na1.2\na1.10\n",
         stdout="a1.2\na1.10\na9\na10\n"),
    case("-b: leading and trailing blanks do not count", "sort -b", stdin="  b\na  \n",
         stdout="a  \n  b\n"),
    case("a key's own r is not reversed again by -r", "sort -r -k2n", stdin="x 2\ny 1\nz 3\n",
         stdout="y 1\nx 2\nz 3\n"),
    case("-u: lines equal in the key are duplicates", "sort -u -k1,1",
         stdin="b 2\na 2\nb 1\n", stdout="a 2\nb 1\n"),
    case("-c on sorted input", "sort -c", stdin="a\nb\nb\n"),
    case("-c: the 0-based index of the line out of order", "sort -c", stdin="a\nc\nb\n",
         stderr="Check line 2\n", status=1),
    case("-c -u: equal neighbours are out of order", "sort -cu", stdin="a\na\n",
         stderr="Check line 1\n", status=1),
    case("-z: NUL-ended records, newlines inside", "sort -z", stdin="b\nx\0a\0",
         stdout="a\0b\nx\0"),
    case("NUL bytes inside lines are kept and compared", "sort", stdin=b"a\0c\na\0b\na\n",
         stdout="a\na\0b\na\0c\n"),
    case("a last line without newline", "sort", stdin="b\na", stdout="a\nb\n"),
    case("files and standard input together", "sort /tmp/one - /tmp/two", stdin="b\n",
         files={"tmp/one": "c\n", "tmp/two": "a"}, stdout="a\nb\nc\n"),
    case("-o may name an input", "sort -o /tmp/one /tmp/one", files={"tmp/one": "b\na\n"},
         expect_files={"tmp/one": b"a\nb\n"}),
    case("empty input", "sort"),
    case("field 0", "sort -k1.0", status=2, stderr="sort: bad field specification\n"),
    case("a missing field number", "sort -k,2", status=2,
         stderr="sort: bad field specification\n"),
    case("an unknown key letter", "sort -k1x", status=2, stderr="sort: unknown key option\n"),
    case("a second comma", "sort -k1,2,3", status=2, stderr="sort: unknown key option\n"),
    case("a sort letter a key cannot take", "sort -k1V", status=2,
         stderr="sort: unknown sort type\n"),
    case("two sort types", "sort -nM", status=2, stderr="sort: unknown sort type\n"),
    case("-t of two characters", "sort -t ab", status=2, stderr="sort: bad -t parameter\n"),
    case("-o twice", "sort -o /tmp/a -o /tmp/b", status=2, stderr=contains("Usage")),
    case("a missing input is reported by its name", "sort /tmp/nosuch", status=2,
         stderr="sort: /tmp/nosuch: No such file or directory\n"),
    case("a directory is a read error, not an empty input", "sort /", status=2,
         stderr=contains("Is a directory")),
)
def test_sort(sandbox, case):
    sandbox.check(case)


def test_sort_lost_output_fails(sandbox):
    result = sandbox.run("sort", stdin="b\na\n", stdout_path="/dev/full")
    assert result.status == 2
    assert "No space left on device" in result.stderr


def test_sort_of_many_long_equal_prefixes(sandbox):
    # Runs that tie for many bytes are sorted by radix eight bytes deeper each
    # time, and by comparison beyond; lengths that differ only by NULs.
    chance = random.Random(5)
    lines = [b"p" * chance.randint(0, 90) + bytes([chance.choice(b"\0ab")]) * chance.randint(0, 3)
             for _ in range(5000)]
    result = sandbox.run("sort", stdin=b"\n".join(lines) + b"\n")
    assert result.stdout_bytes == b"\n".join(sorted(lines)) + b"\n"
    result = sandbox.run("sort -r", stdin=b"\n".join(lines) + b"\n")
    assert result.stdout_bytes == b"\n".join(sorted(lines, reverse=True)) + b"\n"
    # Texts the bytes compared hold whole, told apart by their lengths alone.
    short = [b"ab" + b"\0" * chance.randint(0, 6) for _ in range(3000)] + [b"ab\0\0x"] * 300
    chance.shuffle(short)
    for options, reverse in (("", False), ("-r", True)):
        result = sandbox.run(f"sort {options}", stdin=b"\n".join(short) + b"\n")
        assert result.stdout_bytes == b"\n".join(sorted(short, reverse=reverse)) + b"\n"
