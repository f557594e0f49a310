from cases import case, cases, contains


def lines_of(text, end="\n"):
    return sorted(text.split(end)[:-1])


@cases(
    case("a reversed range", "shuf -i 5-1", status=1, stderr="shuf: bad range '5-1'\n"),
    case("a range without a dash", "shuf -i 5", status=1, stderr="shuf: bad range '5'\n"),
    case("a range with a sign", "shuf -i -1-3", status=1, stderr="shuf: bad range '-1-3'\n"),
    case("-n 0 prints nothing", "shuf -n 0 -e a b", stdout=""),
    case("-e and -i exclude each other", "shuf -e -i 1-2 a", status=1,
         stderr=contains("Usage: shuf")),
    case("two input files", "shuf /tmp/a /tmp/b", status=1, stderr=contains("Usage: shuf")),
    case("a missing input file", "shuf /tmp/nosuch", status=1,
         stderr="shuf: can't open '/tmp/nosuch': No such file or directory\n"),
    case("one line", "shuf", stdin="only", stdout="only\n"),
)
def test_shuf_rows(sandbox, case):
    sandbox.check(case)


def test_shuf_range_is_a_permutation(sandbox):
    result = sandbox.run("shuf -i 1-50")
    assert result.status == 0
    assert sorted(int(n) for n in result.stdout.split()) == list(range(1, 51))


def test_shuf_range_reaches_the_top_of_64_bits(sandbox):
    result = sandbox.run("shuf -i 18446744073709551613-18446744073709551615")
    assert lines_of(result.stdout) == ["18446744073709551613", "18446744073709551614",
                                       "18446744073709551615"]
    # A range of every 64-bit number costs nothing when few are drawn.
    result = sandbox.run("shuf -n 3 -i 0-18446744073709551615")
    assert result.status == 0 and len(set(result.stdout.split())) == 3


def test_shuf_input_lines_are_permuted_and_order_changes(sandbox):
    data = "".join(f"line {n}\n" for n in range(200))
    outputs = set()
    for _ in range(2):
        result = sandbox.run("shuf", stdin=data)
        assert lines_of(result.stdout) == lines_of(data)
        outputs.add(result.stdout)
    assert len(outputs) == 2, "two runs gave the same order"


def test_shuf_options_and_output_file(sandbox):
    sandbox.write("tmp/in", "a\nb\nc\n")
    result = sandbox.run("shuf -n 2 -z -o /tmp/in /tmp/in")
    assert result.status == 0 and result.stdout == ""
    picked = sandbox.read("tmp/in").split(b"\0")
    assert picked[-1] == b"" and len(picked) == 3 and set(picked[:2]) <= {b"a", b"b", b"c"}
    result = sandbox.run("shuf -e x y z")
    assert lines_of(result.stdout) == ["x", "y", "z"]


def test_shuf_lost_output_fails(sandbox):
    result = sandbox.run("shuf -i 1-100000", stdout_path="/dev/full")
    assert result.status == 1 and "No space left on device" in result.stderr
