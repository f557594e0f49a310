import os
import time

from cases import case, cases, contains


def elapsed(sandbox, command):
    start = time.monotonic()
    result = sandbox.run(command)
    return result, time.monotonic() - start


def test_sleep_adds_its_durations(sandbox):
    result, seconds = elapsed(sandbox, "sleep 0.3 0.2 0.005m")
    assert result.status == 0 and result.stderr == ""
    assert seconds >= 0.8


@cases(
    case("no operand", "sleep", status=1, stderr=contains("Usage: sleep")),
    case("a bad duration", "sleep 1x", status=1, stderr="sleep: invalid number '1x'\n"),
    case("usleep without an operand", "usleep", status=1, stderr=contains("Usage: usleep")),
    case("usleep with a bad number", "usleep -1", status=1, stderr="usleep: invalid number '-1'\n"),
    case("usleep", "usleep 1000"),
)
def test_sleep_rows(sandbox, case):
    sandbox.check(case)


# The command under test is never the sandbox's first process, which the
# kernel shields from signals it does not handle.
@cases(
    case("sleep inf lasts until it is stopped", ["sh", "-c", "timeout 1 sleep INF; echo $?"],
         stdout="143\n"),
    case("-s picks the signal", ["sh", "-c", "timeout -s KILL 1 sleep 30; echo $?"],
         stdout="137\n"),
    case("a signal by number, a part second counts as one", ["sh", "-c", "timeout -s 10 0.5 sleep 30; echo $?"],
         stdout="138\n"),
    case("a stopped command is continued to take the signal",
         ["sh", "-c", "timeout 1 sh -c 'kill -STOP $$'; echo $?"], stdout="143\n"),
    case("the command's own status", ["sh", "-c", "timeout 5 sh -c 'exit 3'; echo $?"],
         stdout="3\n"),
    case("the command keeps the pid", ["sh", "-c", "timeout 5 sh -c 'echo $$' & echo $!; wait"],
         stdout=contains("\n")),
    case("an unknown signal", "timeout -s NOPE 1 true", status=1,
         stderr="timeout: unknown signal 'NOPE'\n"),
    case("a missing command", "timeout 1", status=1, stderr=contains("Usage: timeout")),
    case("a command that is not found", ["sh", "-c", "timeout 1 nosuch; echo $?"],
         stdout="127\n", stderr=contains("can't execute 'nosuch'")),
)
def test_timeout(sandbox, case):
    result = sandbox.check(case)
    if "$!" in case.command[2]:
        pids = result.stdout.split()
        assert len(pids) == 2 and pids[0] == pids[1]


def test_timeout_ends_a_long_command_after_its_time(sandbox):
    result, seconds = elapsed(sandbox, ["sh", "-c", "timeout 2 sleep 30; echo $?"])
    assert result.stdout == "143\n"
    assert 1.5 <= seconds < 20


def test_nice(sandbox):
    base = os.getpriority(os.PRIO_PROCESS, 0)
    assert sandbox.run("nice").stdout == f"{base}\n"
    for command, shift in [("nice -n 5 nice", 5), ("nice -7 nice", 7), ("nice nice", 10),
                           ("nice --3 nice", -3), ("nice -n -2 nice", -2)]:
        result = sandbox.run(command)
        assert result.stdout == f"{min(base + shift, 19)}\n", command


@cases(
    case("-n without a number", "nice -n", status=1, stderr=contains("Usage: nice")),
    case("an adjustment without a command", "nice -5", status=1, stderr=contains("Usage: nice")),
    case("a bad adjustment", "nice -n x true", status=1, stderr="nice: invalid number 'x'\n"),
    case("refused by the kernel", "nice -n -5 true", status=1,
         stderr=contains("nice: setpriority(")),
)
def test_nice_errors(sandbox, case):
    if "-5 true" in case.command:
        result = sandbox.run(case.command, user=(65534, 65534))
        assert result.status == 1 and "setpriority(" in result.stderr
        assert "Permission denied" in result.stderr
        return
    sandbox.check(case)


def test_nproc(sandbox):
    usable = len(os.sched_getaffinity(0))
    assert sandbox.run("nproc").stdout == f"{usable}\n"
    # Without the directory the count is 0, which is shown as 1.
    assert sandbox.run("nproc --all").stdout == "1\n"
    for name in ("cpu0", "cpu1", "cpu12", "cpufreq", "cpuidle", "online", "hotplug1"):
        os.makedirs(sandbox.path("sys/devices/system/cpu", name))
    assert sandbox.run("nproc --all").stdout == "3\n"
    assert sandbox.run("nproc --all --ignore=1").stdout == "2\n"
    assert sandbox.run(f"nproc --ignore={usable - 1}").stdout == "1\n"
    assert sandbox.run(f"nproc --ignore {usable + 5}").stdout == "1\n"
    assert sandbox.run("nproc extra").status == 1


def test_nohup_without_a_terminal_passes_output_through(sandbox):
    result = sandbox.run(["nohup", "sh", "-c", "echo out; echo err >&2; exit 4"])
    assert (result.status, result.stdout, result.stderr) == (4, "out\n", "err\n")


@cases(
    case("no command", "nohup", status=127, stderr=contains("Usage: nohup")),
    case("a command that is not found", "nohup nosuch", status=127,
         stderr=contains("can't execute 'nosuch'")),
)
def test_nohup_errors(sandbox, case):
    sandbox.check(case)


def test_nohup_on_a_terminal_appends_to_nohup_out(terminal, sandbox):
    sandbox.write("tmp/nohup.out", "old\n")
    term = terminal(["nohup", "sh", "-c", "echo out; echo err >&2; kill -HUP $$; echo alive"])
    assert term.wait_exit() == 0
    assert "nohup: appending output to nohup.out" in term.text()
    assert sandbox.read("tmp/nohup.out") == b"old\nout\nerr\nalive\n"


def test_nohup_falls_back_to_home(terminal, sandbox):
    os.makedirs(sandbox.path("tmp/ro"))
    os.chmod(sandbox.path("tmp/ro"), 0o555)
    os.makedirs(sandbox.path("tmp/home"))
    os.chown(sandbox.path("tmp/home"), 65534, 65534)
    term = terminal(["nohup", "sh", "-c", "echo out"], cwd="/tmp/ro", user=(65534, 65534),
                    env={"HOME": "/tmp/home"})
    assert term.wait_exit() == 0
    assert "appending output to /tmp/home/nohup.out" in term.text()
    assert sandbox.read("tmp/home/nohup.out") == b"out\n"
    assert os.stat(sandbox.path("tmp/home/nohup.out")).st_mode & 0o777 == 0o600
