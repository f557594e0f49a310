import re
import time

from cases import case, cases, contains, matches


@cases(
    case("-s counts from zero", "ts -s", stdin="a\nb\n",
         stdout=matches(r"^00:00:0\d a\n00:00:0\d b\n$")),
    case("-i gives the gap", "ts -i %.S", stdin="a\nb\n", stdout=matches(r"^0\d\.\d{6} a\n0\d\.\d{6} b\n$")),
    case("the default absolute stamp", "ts", stdin="x\n",
         stdout=matches(r"^[A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d x\n$")),
    case("a format ending in %.S gets microseconds", "ts %H:%M:%.S", stdin="x\n",
         stdout=matches(r"^\d\d:\d\d:\d\d\.\d{6} x\n$")),
    case("a last line without a newline keeps it so", "ts -s", stdin="x",
         stdout=matches(r"^00:00:00 x$")),
    case("a stamp beyond 1024 bytes", ["ts", "-s", "%H" * 700], stdin="x\n",
         stdout="00" * 700 + " x\n"),
    case("two formats", "ts a b", status=1, stderr=contains("Usage: ts")),
)
def test_ts(sandbox, case):
    sandbox.check(case)


def test_ts_stamps_each_line_when_it_comes(sandbox):
    start = time.time()
    result = sandbox.run(["sh", "-c", "{ echo a; sleep 1.2; echo b; } | ts -s %.s"])
    first, second = (float(line.split()[0]) for line in result.stdout.splitlines())
    assert first < 1.0 <= second < time.time() - start + 1
    absolute = sandbox.run("ts %s", stdin="x\n").stdout
    assert abs(int(absolute.split()[0]) - time.time()) < 30


def test_ts_lost_output_fails(sandbox):
    result = sandbox.run("ts", stdin="x\n", stdout_path="/dev/full")
    assert result.status == 1
    assert result.stderr == "ts: standard output: No space left on device\n"
