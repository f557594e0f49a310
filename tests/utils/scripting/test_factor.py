from cases import case, cases, contains
from peers import run_peer

LARGE = ["18446744073709551615", "18446744073709551557", "18446744030759878681",
         "4611686014132420609", "1000000016000000063", "9223372036854775807"]


@cases(
    case("0 and 1 have no factors", "factor 0 1", stdout="0:\n1:\n"),
    case("small numbers", "factor 2 3 4 121", stdout="2: 2\n3: 3\n4: 2 2\n121: 11 11\n"),
    case("2^64 - 1", "factor 18446744073709551615",
         stdout="18446744073709551615: 3 5 17 257 641 65537 6700417\n"),
    case("a leading + and blanks", ["factor", " +12"], stdout="12: 2 2 3\n"),
    case("words of standard input", "factor", stdin=" 6  10\n\n7\n",
         stdout="6: 2 3\n10: 2 5\n7: 7\n"),
    case("2^64 is out of range", "factor 18446744073709551616", status=1,
         stderr=contains("Usage:")),
    case("not a number", "factor 12x", status=1, stderr=contains("Usage:")),
    case("a negative number", "factor -3", status=1, stderr=contains("Usage:")),
)
def test_factor(sandbox, case):
    sandbox.check(case)


def test_factor_of_large_numbers_agrees_with_the_peer(sandbox):
    # Large primes, products of two large primes and squares of primes.
    expected = run_peer("factor", *LARGE).stdout.decode()
    result = sandbox.run(["factor", *LARGE], timeout=10)
    assert (result.status, result.stdout) == (0, expected)
