"""chrt, ionice, renice and taskset on processes of the sandbox."""

import os

import pytest

from cases import case, cases, contains, matches


def run_script(sandbox, script):
    sandbox.write("tmp/script", script)
    return sandbox.run(["sh", "/tmp/script"])


def test_chrt(sandbox):
    result = run_script(sandbox, """
sleep 30 & pid=$!
chrt -p $pid
chrt -f -p 10 $pid
chrt -f 5 sh -c 'chrt -p $$'
chrt -b -p 0 $pid | tail -n 2
kill $pid
""")
    assert result.stdout == (
        "pid {p}'s current scheduling policy: SCHED_OTHER\n"
        "pid {p}'s current scheduling priority: 0\n"
        "pid {p}'s current scheduling policy: SCHED_OTHER\n"
        "pid {p}'s current scheduling priority: 0\n"
        "pid {p}'s new scheduling policy: SCHED_FIFO\n"
        "pid {p}'s new scheduling priority: 10\n"
        "pid {q}'s current scheduling policy: SCHED_FIFO\n"
        "pid {q}'s current scheduling priority: 5\n"
        "pid {p}'s new scheduling policy: SCHED_BATCH\n"
        "pid {p}'s new scheduling priority: 0\n").format(
            p=result.stdout.split("pid ")[1].split("'")[0],
            q=result.stdout.split("pid ")[7].split("'")[0])


@cases(
    case("priorities of each policy", "chrt -m", stdout=contains(
        "SCHED_OTHER min/max priority\t: 0/0\n", "SCHED_FIFO min/max priority\t: 1/99\n",
        "SCHED_IDLE min/max priority\t: 0/0\n")),
    case("priority out of range", "chrt -f 100 true", status=1, stderr=contains("100")),
    case("two policies", "chrt -f -r 1 true", status=1, stderr=contains("Usage")),
    case("no program", "chrt 5", status=1, stderr=contains("Usage")),
    case("bad pid", "chrt -p 0", status=1, stderr=contains("0")),
    case("bad class", "ionice -c 4 true", status=1, stderr="ionice: bad class 4\n"),
    case("renice without words", "renice", status=1, stderr=contains("Usage")),
    case("renice of an unknown user", "renice 1 -u nosuchuser", status=1,
         stderr="renice: unknown user nosuchuser\n"),
    case("renice of a bad number", "renice 1 -p 12x", status=1,
         stderr="renice: invalid number '12x'\n"),
    case("taskset bad mask", "taskset 0xg true", status=1, stderr="taskset: bad affinity '0xg'\n"),
    case("taskset bad list", "taskset -c 3-1 true", status=1,
         stderr="taskset: bad affinity '3-1'\n"),
    case("taskset bad stride", "taskset -c 0-4:0 true", status=1,
         stderr="taskset: bad affinity '0-4:0'\n"),
)
def test_errors_and_listings(sandbox, case):
    sandbox.check(case)


def test_ionice_and_renice(sandbox):
    # The sleeping program leads a group of its own, so that renice -g
    # reaches it alone.
    result = run_script(sandbox, """
setsid sleep 30 & pid=$!
ionice -p $pid
ionice -c 3 -p $pid; ionice -p $pid
ionice -c 2 -n 5 -p $pid; ionice $pid
ionice -c 1 -n 2 sh -c 'ionice'
nice_of() { cut -d' ' -f19 /proc/$1/stat; }
base=$(nice_of $$)
renice -n 5 -p $pid; echo $(( $(nice_of $pid) - base ))
renice 3 $pid; nice_of $pid
renice 6 -g $pid; nice_of $pid
kill $pid
""")
    assert result.stdout == ("none: prio 0\nidle\nbest-effort: prio 5\nrealtime: prio 2\n"
                             "5\n3\n6\n"), result.stderr


@pytest.mark.skipif(os.cpu_count() < 4, reason="needs four processors")
def test_taskset(sandbox):
    result = run_script(sandbox, """
sleep 30 & pid=$!
taskset -p 0x3 $pid | tail -n 1
taskset -pc 0-2:2 $pid | tail -n 1
taskset -p $pid
taskset 2 sh -c 'taskset -p $$' | sed 's/^pid [0-9]*/pid X/'
taskset -c 1,3 sh -c 'taskset -pc $$' | sed 's/^pid [0-9]*/pid X/'
kill $pid
""")
    pid = result.stdout.split("pid ")[1].split("'")[0]
    assert result.stdout == (f"pid {pid}'s new affinity mask: 3\n"
                             f"pid {pid}'s new affinity list: 0,2\n"
                             f"pid {pid}'s current affinity mask: 5\n"
                             "pid X's current affinity mask: 2\n"
                             "pid X's current affinity list: 1,3\n"), result.stderr
