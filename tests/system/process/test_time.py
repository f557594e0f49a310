import re

from cases import case, cases, contains, matches

CLOCK = r"\d+m \d+\.\d\ds"
DEFAULT_REPORT = rf"^real\t{CLOCK}\nuser\t{CLOCK}\nsys\t{CLOCK}\n$"


@cases(
    case("the default report", "time true", stderr=matches(DEFAULT_REPORT)),
    case("a failing command's status is its own", ["time", "sh", "-c", "exit 3"], status=3,
         stderr=matches(r"^Command exited with non-zero status 3\nreal\t")),
    # Run below a shell: the sandbox's first process is shielded from signals.
    case("a killed command gives the bare signal number",
         ["sh", "-c", "time sh -c 'kill -9 $$'; echo $?"], stdout="9\n",
         stderr=matches(r"^Command terminated by signal 9\nreal\t")),
    case("a command that is not found", "time nosuch", status=127,
         stderr=matches(r"^time: can't execute 'nosuch': No such file or directory\n"
                        r"Command exited with non-zero status 127\nreal")),
    case("-p", "time -p true", stderr=matches(r"^real \d+\.\d\d\nuser \d+\.\d\d\nsys \d+\.\d\d\n$")),
    case("options after the command are the command's", "time echo -p x", stdout="-p x\n",
         stderr=matches(DEFAULT_REPORT)),
    case("TIME gives the format", "time true", env={"TIME": "<%C>"}, stderr="<true>\n"),
    case("-f beats TIME", "time -f [%x] true", env={"TIME": "<%C>"}, stderr="[0]\n"),
    case("-p beats -f", "time -f %x -p true", stderr=matches(r"^real ")),
    case("%% and unknown letters print nothing, a backslash quotes", ["time", "-f", r"a%%b%qc\%d\\%", "true"],
         stderr="abc%d\\\n"),
    case("-v", "time -v sh -c 'exit 2'", status=2,
         stderr=contains("Command exited with non-zero status 2\n",
                         '\tCommand being timed: "sh -c exit 2"\n', "\tExit status: 2\n",
                         "\tPage size (bytes): 4096\n")),
    case("no command", "time", status=1, stderr=contains("Usage: time")),
)
def test_time(sandbox, case):
    sandbox.check(case)


def test_time_appends_reports_to_a_file(sandbox):
    for _ in range(2):
        result = sandbox.run("time -a -o /tmp/report -f %C:%x echo hi")
        assert (result.status, result.stdout, result.stderr) == (0, "hi\n", "")
    assert sandbox.read("tmp/report") == b"echo hi:0\necho hi:0\n"
    assert sandbox.run("time -o /tmp/report -f %x true").status == 0
    assert sandbox.read("tmp/report") == b"0\n"
    result = sandbox.run("time -o /nosuch/report true")
    assert result.status == 1 and "can't open '/nosuch/report'" in result.stderr


def test_time_maximum_resident_size_is_in_kilobytes(sandbox):
    # shuf holds its whole input: some 32 MiB.
    sandbox.write("tmp/big", (b"x" * (1 << 20) + b"\n") * 32)
    result = sandbox.run("time -f %M shuf -o /dev/null /tmp/big")
    assert result.status == 0
    kilobytes = int(result.stderr)
    assert 30 * 1024 <= kilobytes <= 120 * 1024


def test_time_elapsed_and_percentage(sandbox):
    result = sandbox.run("time -f %e/%E/%P sleep 0.3")
    elapsed, clock, percent = result.stderr.strip().split("/")
    assert 0.3 <= float(elapsed) < 10
    assert re.fullmatch(CLOCK, clock) and re.fullmatch(r"\d+%", percent)
