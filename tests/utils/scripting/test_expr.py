import pytest

from cases import case, cases, contains
from peers import run_peer

# Expressions on which the machine's expr agrees with ours, output and status.
SHARED = [
    ["1", "+", "2"], ["0"], [""], ["-5", "*", "3", "-", "1"], ["7", "/", "-2"],
    ["-7", "%", "3"], ["2", "+", "3", "*", "4"], ["(", "2", "+", "3", ")", "*", "4"],
    ["10", "<", "9"], ["10", "<", "9a"], ["a", "=", "a"], ["a", "!=", "a"], ["2", ">=", "2"],
    ["abc", ">", "abd"], ["3", "<=", "03"], ["1", "|", "2"], ["0", "|", "x"], ["", "|", "0"],
    ["3", "&", "4"], ["3", "&", "0"], ["", "&", "1"], ["abc", ":", "a\\(.\\)"],
    ["abc", ":", "a."], ["abc", ":", "b"], ["aaa", ":", "a*"],
    ["x", "|", "y", "&", "0"], ["9223372036854775807", "+", "0"]
]


@pytest.mark.parametrize("words", SHARED, ids=[" ".join(w) or "(empty)" for w in SHARED])
def test_expr_matches_the_peer(sandbox, words):
    expected = run_peer("expr", *words)
    result = sandbox.run(["expr", *words])
    assert (result.stdout, result.status) == (expected.stdout.decode(), expected.returncode)


@cases(
    case("00 is not null", "expr 00", stdout="00\n"),
    case("a number may have leading blanks and a sign", ["expr", " 5", "+", "+1"],
         stdout="6\n"),
    case("an empty match without its group is its length", ["expr", "abc", ":", "\\(x\\)*"],
         stdout="0\n", status=1),
    case("substr", "expr substr hello 2 3", stdout="ell\n"),
    case("substr past the end", "expr substr hello 4 9", stdout="lo\n"),
    case("substr out of range is empty", "expr substr hello 0 2", stdout="\n", status=1),
    case("substr of non-numbers is empty", "expr substr hello x 2", stdout="\n", status=1),
    case("index", "expr index hello ol", stdout="3\n"),
    case("index without a hit", "expr index hello z", stdout="0\n", status=1),
    case("length", "expr length hello", stdout="5\n"),
    case("match", ["expr", "match", "abc", "a\\(b\\)"], stdout="b\n"),
    case("match without a hit and a group is empty", ["expr", "abc", ":", "\\(x\\)"],
         stdout="\n", status=1),
    case("quote takes a keyword as a string", "expr quote length", stdout="length\n"),
    case("quote needs a token", "expr length quote", status=2, stderr="expr: syntax error\n"),
    case("a leading ^ warns", ["expr", "abc", ":", "^a"], stdout="1\n",
         stderr=contains("expr: warning: '^a': using '^' as the first character\n")),
    case("no argument", "expr", status=2, stderr="expr: too few arguments\n"),
    case("a token left over", "expr 1 2", status=2, stderr="expr: syntax error\n"),
    case("an unclosed group", "expr ( 1", status=2, stderr="expr: syntax error\n"),
    case("a lone )", "expr )", status=2, stderr="expr: syntax error\n"),
    case("division by zero", "expr 10 / 0", status=2, stderr="expr: division by zero\n"),
    case("remainder by zero", "expr 10 % 0", status=2, stderr="expr: division by zero\n"),
    case("a non-number", "expr a + 1", status=2, stderr="expr: non-numeric argument\n"),
    case("a bad pattern", ["expr", "a", ":", "\\("], status=2, stderr=contains("bad regex")),
    # The most negative number divided by -1 wraps instead of trapping.
    case("the smallest number by -1", "expr -9223372036854775808 / -1",
         stdout="-9223372036854775808\n"),
    case("its remainder by -1", "expr -9223372036854775808 % -1", stdout="0\n", status=1),
)
def test_expr(sandbox, case):
    sandbox.check(case)


def test_expr_lost_result_is_an_error(sandbox):
    # Status 1 would say the result was null or zero.
    for words in (["1", "+", "1"], ["0"]):
        result = sandbox.run(["expr", *words], stdout_path="/dev/full")
        assert result.status == 2, words
        assert "standard output" in result.stderr
