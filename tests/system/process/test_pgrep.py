import pytest

from processes import run_beside

# Pids 2, 3 and 4 in the sandbox's pid namespace; the driver is 1.
BESIDE = [":/bin/sleep 100", "=bash:/bin/bash -c x", "s:/usr/bin/sleep 5"]


@pytest.mark.parametrize("command, status, stdout", [
    (["pgrep", "sleep"], 0, "2\n4\n"),
    # -x takes argv[0] whole, then the command name whole.
    (["pgrep", "-x", "sleep"], 0, "2\n4\n"),
    (["pgrep", "-x", "sh"], 1, ""),
    (["pgrep", "-x", "/bin/bash"], 0, "3\n"),
    (["pgrep", "-x", "sle"], 1, ""),
    (["pgrep", "ba.h$"], 0, "3\n"),
    # -l and -a print argv[0], -a with -f the whole command line.
    (["pgrep", "-l", "sl"], 0, "2 /bin/sleep\n4 /usr/bin/sleep\n"),
    (["pgrep", "-a", "^/usr"], 0, "4 /usr/bin/sleep\n"),
    (["pgrep", "-a", "-f", "^/bin/bash"], 0, "3 /bin/bash -c x\n"),
    (["pgrep", "-f", "-l", "sleep 5$"], 0, "4 /usr/bin/sleep\n"),
    (["pgrep", "sleep 5"], 1, ""),
    # Newest and oldest are the highest and the lowest pid.
    (["pgrep", "-n", "sleep"], 0, "4\n"),
    (["pgrep", "-o", "sleep"], 0, "2\n"),
    (["pgrep", "-P", "1", "bash"], 0, "3\n"),
    (["pgrep", "-P", "1"], 0, "2\n3\n4\n"),
    (["pgrep", "-v", "-P", "1"], 0, "1\n"),
    (["pgrep", "-v", "sleep"], 0, "1\n3\n"),
    # Session 0 is the caller's: the driver's, which all but pid 4 share.
    (["pgrep", "-s", "0"], 0, "1\n2\n3\n"),
    (["pgrep", "-s", "4"], 0, "4\n"),
    (["pgrep", "-s", "0", "sleep"], 0, "2\n"),
    (["pgrep", "nosuch"], 1, ""),
])
def test_pgrep(sandbox, command, status, stdout):
    outcome = run_beside(sandbox, BESIDE, command)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (status, stdout, "")
    assert outcome.processes == ["alive"] * 3


@pytest.mark.parametrize("command, status, processes", [
    (["pkill", "sleep"], 0, ["signal 15", "alive", "signal 15"]),
    (["pkill", "-9", "-x", "sleep"], 0, ["signal 9", "alive", "signal 9"]),
    (["pkill", "-HUP", "-n", "sleep"], 0, ["alive", "alive", "signal 1"]),
    (["pkill", "-o", "sleep"], 0, ["signal 15", "alive", "alive"]),
    (["pkill", "-USR1", "-f", "h -c x$"], 0, ["alive", "signal 10", "alive"]),
    (["pkill", "-s", "4"], 0, ["alive", "alive", "signal 15"]),
    (["pkill", "nosuch"], 1, ["alive", "alive", "alive"]),
])
def test_pkill(sandbox, command, status, processes):
    outcome = run_beside(sandbox, BESIDE, command)
    assert (outcome.status, outcome.stderr, outcome.processes) == (status, "", processes)


@pytest.mark.parametrize("command", [["pgrep"], ["pgrep", "a", "b"], ["pkill", "-9"]])
def test_a_pattern_is_needed_without_filters(sandbox, command):
    result = sandbox.run(command)
    assert result.status == 1
    assert "Usage:" in result.stderr


def test_pkill_lists_signals(sandbox):
    result = sandbox.run("pkill -l")
    assert result.status == 0 and " 9) KILL\n" in result.stdout


@pytest.mark.parametrize("command, status, stdout", [
    # The highest pid first; names count by command name, argv[0] or program.
    (["pidof", "sleep"], 0, "4 2\n"),
    (["pidof", "sleep", "bash"], 0, "4 2 3\n"),
    (["pidof", "-s", "sleep", "bash"], 0, "4 3\n"),
    (["pidof", "-o", "4", "-o", "3", "sleep", "bash"], 0, "2\n"),
    # Every process here runs the driver's program; %PPID is the driver.
    (["pidof", "-o", "%PPID", "process_driver"], 0, "4 3 2\n"),
    (["pidof", "nosuch"], 1, ""),
    (["pidof"], 1, ""),
])
def test_pidof(sandbox, command, status, stdout):
    outcome = run_beside(sandbox, BESIDE, command)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (status, stdout, "")


def test_pidof_bad_omission_is_fatal(sandbox):
    result = sandbox.run("pidof -o 1x sh")
    assert (result.status, result.stderr) == (1, "pidof: invalid number '1x'\n")
