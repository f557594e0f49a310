import pytest

from processes import run_beside
from cases import case, cases, contains


@cases(
    case("the list of signals", "kill -l", stdout=contains(" 9) KILL\n", "15) TERM\n")),
    case("a number becomes its name", "kill -l 9 137 15", stdout="KILL\nKILL\nTERM\n"),
    case("a name becomes its number", "kill -l KILL sigterm", stdout="9\n15\n"),
    case("an unknown name", "kill -l 9 NOSUCH 15", stdout="KILL\n", status=1,
         stderr="kill: unknown signal 'NOSUCH'\n"),
    case("an unknown number", "kill -l 9x", status=1, stderr="kill: unknown signal '9x'\n"),
    case("no pid", "kill -9", status=1, stderr="kill: you need to specify whom to kill\n"),
    case("-s without a name takes s as one", "kill -s", status=1,
         stderr="kill: bad signal name 's'\n"),
    case("a bad signal name", "kill -NOSUCH 1", status=1,
         stderr="kill: bad signal name 'NOSUCH'\n"),
    case("killall5 -x is a bad signal name", "killall5 -x", status=1,
         stderr="killall5: bad signal name 'x'\n"),
    case("killall without a name", "killall -HUP", status=1,
         stderr="killall: you need to specify whom to kill\n"),
    case("killall -q needs an argument", "killall -q", status=1, stderr=contains("Usage:")),
)
def test_kill_arguments(sandbox, case):
    sandbox.check(case)


@pytest.mark.parametrize("specs, command, status, stderr, processes", [
    # The shells' builtin passes a job as one argument of " PID" pieces.
    ([":/bin/sleep 9", ":/bin/sleep 9", ":/bin/sleep 9"], ["kill", " %1 %3"], 0, "",
     ["signal 15", "alive", "signal 15"]),
    ([":a", ":b"], ["kill", "-9", "%1", "%2"], 0, "", ["signal 9", "signal 9"]),
    ([":a"], ["kill", "-s", "HUP", "%1"], 0, "", ["signal 1"]),
    ([":a"], ["kill", "-SIGUSR1", "%1"], 0, "", ["signal 10"]),
    ([":a"], ["kill", "-2", "%1"], 0, "", ["signal 2"]),
    # A negative number names a process group, also after "--".
    ([":a", "g:b", ":c"], ["kill", "-9", "-%2"], 0, "", ["alive", "signal 9", "alive"]),
    ([":a", "g:b"], ["kill", "--", "-%2"], 0, "", ["alive", "signal 15"]),
    # Bad numbers and missing processes are counted; the rest are still sent.
    ([":a", ":b"], ["kill", "12x", "%2"], 1, "kill: invalid number '12x'\n",
     ["alive", "signal 15"]),
    ([":a"], ["kill", " %1 7x 5"], 1, "kill: invalid number '7x 5'\n", ["signal 15"]),
    ([":a"], ["kill", "999", "%1", "998"], 2,
     "kill: can't kill pid 999: No such process\nkill: can't kill pid 998: No such process\n",
     ["signal 15"]),
])
def test_kill(sandbox, specs, command, status, stderr, processes):
    outcome = run_beside(sandbox, specs, command)
    assert (outcome.status, outcome.stderr, outcome.processes) == (status, stderr, processes)


@pytest.mark.parametrize("command, message", [
    (["kill", " ".join(["999"] * 300)], "can't kill pid 999"),
    (["killall", *["nosuch"] * 300], "nosuch: no process killed"),
])
def test_failures_stop_at_255(sandbox, command, message):
    outcome = run_beside(sandbox, [], command)
    assert outcome.status == 255
    assert outcome.stderr.count(message) == 300


@pytest.mark.parametrize("specs, command, status, stderr, processes", [
    # By command name, argv[0]'s base name or the executable's base name.
    ([":/bin/sleep 9", "=other:/usr/bin/sleep", ":/bin/sh", "=sleep:x"], ["killall", "sleep"],
     0, "", ["signal 15", "signal 15", "alive", "signal 15"]),
    ([":a", ":b"], ["killall", "-9", "b", "a"], 0, "", ["signal 9", "signal 9"]),
    ([":a"], ["killall", "-q", "-HUP", "a"], 0, "", ["signal 1"]),
    ([":a"], ["killall", "--", "a"], 0, "", ["signal 15"]),
    ([":a"], ["killall", "nosuch", "a"], 1, "killall: nosuch: no process killed\n",
     ["signal 15"]),
    ([":a"], ["killall", "-q", "nosuch", "other"], 2, "", ["alive"]),
    # It never signals itself, though its own name matches.
    ([":a"], ["killall", "killall"], 0, "", ["alive"]),
])
def test_killall(sandbox, specs, command, status, stderr, processes):
    outcome = run_beside(sandbox, specs, command)
    assert (outcome.status, outcome.stderr, outcome.processes) == (status, stderr, processes)


@pytest.mark.parametrize("specs, command, status, stderr, processes", [
    # Processes of the caller's session are spared; flag s starts a new one.
    (["s:a", ":b", "s:c"], ["killall5"], 0, "", ["signal 15", "alive", "signal 15"]),
    (["s:a", "s:b", "s:c"], ["killall5", "-9", "-o", "%1", "-o%3"], 0, "",
     ["alive", "signal 9", "alive"]),
    (["s:a", "s:b"], ["killall5", "-o", "%1", "-o", "%2"], 2, "", ["alive", "alive"]),
    ([":a"], ["killall5", "-HUP"], 2, "", ["alive"]),
    # A bad omission signals nothing, and every process runs on.
    (["s:a"], ["killall5", "-o", "%1", "-x"], 1, "killall5: bad option '-x'\n", ["alive"]),
    (["s:a"], ["killall5", "-o", "z"], 1, "killall5: invalid number 'z'\n", ["alive"]),
])
def test_killall5(sandbox, specs, command, status, stderr, processes):
    outcome = run_beside(sandbox, specs, command)
    assert (outcome.status, outcome.stderr, outcome.processes) == (status, stderr, processes)
