from cases import case, cases, contains


@cases(
    case("LAST alone counts from 1", "seq 3", stdout="1\n2\n3\n"),
    case("a fractional step gives its digits to all", "seq 1 0.5 2", stdout="1.0\n1.5\n2.0\n"),
    case("-w pads to the widest integer part", "seq -w 8 10", stdout="08\n09\n10\n"),
    case("-w with a fraction counts it in the width", "seq -w 1 0.5 10",
         stdout=contains("01.0\n01.5\n", "09.5\n10.0\n")),
    case("-s joins, one newline ends", "seq -s , 3", stdout="1,2,3\n"),
    case("a separator that looks like a number", "seq -s -2 -2 0", stdout="-2-2-1-20\n"),
    case("a range that is empty prints nothing", "seq 5 1", stdout=""),
    case("a negative FIRST is a number, not an option", "seq -2 0", stdout="-2\n-1\n0\n"),
    case("-w counts the sign", "seq -w -2 1", stdout="-2\n-1\n00\n01\n"),
    case("counting down", "seq 3 -1 1", stdout="3\n2\n1\n"),
    # Each value is FIRST + n * INCREMENT, never a running sum: 1 + 3 * 0.1
    # is 1.3 itself in doubles.
    case("values are computed afresh", "seq 1 0.1 1.3", stdout="1.0\n1.1\n1.2\n1.3\n"),
    case("-- ends the options", "seq -- -1 0", stdout="-1\n0\n"),
    case("a number with trailing text", "seq 1x", status=1, stderr=contains("Usage: seq")),
    case("too many operands", "seq 1 2 3 4", status=1, stderr=contains("Usage: seq")),
    case("no operand", "seq", status=1, stderr=contains("Usage: seq")),
)
def test_seq(sandbox, case):
    sandbox.check(case)


def test_seq_lost_output_fails(sandbox):
    result = sandbox.run("seq 100000", stdout_path="/dev/full")
    assert result.status == 1
    assert result.stderr == "seq: standard output: No space left on device\n"
