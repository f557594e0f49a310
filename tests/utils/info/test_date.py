import os

from cases import case, cases, contains, matches

UTC = {"TZ": "UTC0"}
UNPRIVILEGED = (1000, 1000)


@cases(
    case("-I prints the date", "date -I -d @1602546438", env=UTC, stdout="2020-10-12\n"),
    case("-Iseconds adds the time and a numeric zone", "date -Iseconds -d @1602546438",
         env=UTC, stdout="2020-10-12T23:47:18+0000\n"),
    case("-I takes an abbreviation", "date -Imin -d @1602546438", env=UTC,
         stdout="2020-10-12T23:47+0000\n"),
    case("-u -Ih ends in the zone name", "date -u -Ih -d @1602546438",
         stdout="2020-10-12T23UTC\n"),
    case("-R", "date -R -d @1602546438", env=UTC, stdout="Mon, 12 Oct 2020 23:47:18 +0000\n"),
    case("-u -R ends in the zone name", "date -uR -d @1602546438",
         stdout="Mon, 12 Oct 2020 23:47:18 UTC\n"),
    case("the default form", "date -u -d @1602546438", stdout="Mon Oct 12 23:47:18 UTC 2020\n"),
    case("a zone of TZ", "date -d @1602546438", env={"TZ": "EST5"},
         stdout="Mon Oct 12 18:47:18 EST 2020\n"),
    case("a time alone is today at that time", "date -u -d 12:30 +%T", stdout="12:30:00\n"),
    case("a date without time is at midnight", "date -u -d 2020-10-12 +%F.%T",
         stdout="2020-10-12.00:00:00\n"),
    case("-D reads the text with strptime", "date -u -D %d/%m/%Y -d 12/10/2020 +%F",
         stdout="2020-10-12\n"),
    case("-D without a match", "date -D %d/%m -d x", status=1, stderr="date: invalid date 'x'\n"),
    case("a format beginning with %f is replaced whole", "date -u -d @1602546438 +%fjunk",
         stdout="2020.10.12-23:47:18\n"),
    case("an empty format prints an empty line", "date +", stdout="\n"),
    case("output past 1024 bytes is whole", ["date", "-u", "-d", "@0", "+" + "%Y" * 600],
         stdout="1970" * 600 + "\n"),
    case("-r: the file's modification time", "date -r /tmp/f +%s", files={"tmp/f": ""},
         stdout=matches(r"^\d+\n$")),
    case("-r of a missing file", "date -r /tmp/nosuch", status=1,
         stderr="date: can't stat '/tmp/nosuch': No such file or directory\n"),
    case("an unknown text", "date -d junk", status=1, stderr="date: invalid date 'junk'\n"),
    case("a 9-digit operand", "date 123456789", status=1,
         stderr="date: invalid date '123456789'\n"),
    case("-d and -s exclude each other", "date -d 1:00 -s 1:00", status=1,
         stderr=contains("Usage")),
    case("-R and -I exclude each other", "date -R -I", status=1, stderr=contains("Usage")),
    case("an unknown -I precision", "date -Iweeks", status=1, stderr=contains("Usage")),
    case("a second operand", "date +%s 01020304 extra", status=1, stderr=contains("Usage")),
)
def test_date(sandbox, case):
    sandbox.check(case)


def test_date_reference_time_is_the_files(sandbox):
    sandbox.write("tmp/f", "")
    os.utime(sandbox.path("tmp/f"), (0, 1234567890))
    assert sandbox.run("date -r /tmp/f +%s").stdout == "1234567890\n"


# The clock is shared with the host even in namespaces: only its refusal to an
# unprivileged user is tried here.
@cases(
    case("-s: the new time is printed, the refusal fails", "date -u -s 2030-01-02 +%F",
         stdout="2030-01-02\n", stderr="date: can't set date: Operation not permitted\n",
         status=1),
    case("an operand MMDDhhmmCCYY has its year moved to the front", "date -u 010203042030",
         stdout="Wed Jan  2 03:04:00 UTC 2030\n",
         stderr="date: can't set date: Operation not permitted\n", status=1),
    case("MMDDhhmmYY.ss", "date -u +%F.%T 0102030430.59", stdout="2030-01-02.03:04:59\n",
         stderr="date: can't set date: Operation not permitted\n", status=1),
)
def test_date_set_refused_to_an_unprivileged_user(sandbox, case):
    result = sandbox.run(case.command, user=UNPRIVILEGED)
    assert (result.stdout, result.stderr, result.status) == (case.stdout, case.stderr,
                                                             case.status)


def test_date_lost_output_fails(sandbox):
    result = sandbox.run("date", stdout_path="/dev/full")
    assert result.status == 1
    assert "No space left on device" in result.stderr
