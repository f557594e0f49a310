import pytest

from cases import case, cases, contains
from peers import run_peer


def trimmed(text):
    return "\n".join(line.rstrip() for line in text.split("\n"))


@pytest.mark.parametrize("arguments", [
    ["9", "1752"], ["2", "1900"], ["2", "1700"], ["2", "2000"], ["1", "1"], ["12", "9999"],
    ["-j", "2", "2024"], ["-j", "12", "2024"], ["-j", "3", "1700"], ["8", "1752"], ["10", "1752"],
])
def test_cal_month_matches_the_peer(sandbox, arguments):
    theirs = run_peer("cal", *arguments, env={"LC_ALL": "C"})
    ours = sandbox.run(["cal", *arguments])
    assert ours.stdout == trimmed(theirs.stdout.decode())
    assert ours.status == 0


@pytest.mark.parametrize("arguments", [["2024"], ["-y", "1752"], ["-j", "2023"], ["1"]])
def test_cal_year_matches_the_peer_below_its_title(sandbox, arguments):
    # The title is centred in the full width of 64 (56) columns, and the rows
    # of months follow each other without a blank line.
    theirs = trimmed(run_peer("cal", *arguments, env={"LC_ALL": "C"}).stdout.decode())
    theirs_rows = [line for line in theirs.split("\n")[1:] if line]
    ours = sandbox.run(["cal", *arguments]).stdout.split("\n")
    year = arguments[-1]
    width = 56 if "-j" in arguments else 64
    assert ours[0] == (" " * ((width - len(year)) // 2) + year).ljust(width)
    assert ours[1] == ""
    rows = 4 if "-j" not in arguments else 6
    assert len(ours) == 2 + rows * 8 + 1
    assert [line.rstrip() for line in ours[2:] if line] == theirs_rows


@cases(
    case("September 1752 in Julian days", "cal -j 9 1752",
         stdout="      September 1752\n Su  Mo  Tu  We  Th  Fr  Sa\n"
                "        245 246 258 259 260\n261 262 263 264 265 266 267\n"
                "268 269 270 271 272 273 274\n\n\n\n"),
    case("a month of four weeks ends in two empty lines", "cal 2 2015",
         stdout="   February 2015\nSu Mo Tu We Th Fr Sa\n 1  2  3  4  5  6  7\n"
                " 8  9 10 11 12 13 14\n15 16 17 18 19 20 21\n22 23 24 25 26 27 28\n\n\n"),
    case("-y with a month operand ignores the month", "cal -y x 2024",
         stdout=contains("January", "December")),
    case("no operand: this month", "cal", stdout=contains("Su Mo Tu We Th Fr Sa\n")),
    case("year 0", "cal 0", status=1, stderr="cal: number 0 is not in 1..9999 range\n"),
    case("year 10000", "cal 10000", status=1, stderr="cal: number 10000 is not in 1..9999 range\n"),
    case("month 13", "cal 13 2000", status=1, stderr="cal: number 13 is not in 1..12 range\n"),
    case("three operands", "cal 1 2 3", status=1, stderr=contains("Usage")),
)
def test_cal(sandbox, case):
    sandbox.check(case)


def test_cal_lost_output_fails(sandbox):
    result = sandbox.run("cal 2024", stdout_path="/dev/full")
    assert result.status == 1
    assert "No space left on device" in result.stderr
