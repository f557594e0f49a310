import os
import time

import pytest

from services import (SHELL_WAIT, Daemon, make_service, read_file, send, status_of, wait_for,
                      wait_for_state)

SERVICE = "srv/svc"


def start_runsv(sandbox):
    return Daemon(sandbox, ["runsv", "/" + SERVICE])


def test_runsv_runs_stops_and_finishes(sandbox):
    make_service(sandbox, SERVICE, "exec sleep 1000\n", finish='echo "$@" >> finished\n')
    with start_runsv(sandbox):
        status = wait_for_state(sandbox, SERVICE, "run", want="u")
        assert read_file(sandbox, f"{SERVICE}/supervise/pid") == b"%d\n" % status["pid"]
        assert read_file(sandbox, f"{SERVICE}/supervise/stat") == b"run\n"
        send(sandbox, SERVICE, "d")
        # TERM ends the sleep; ./finish hears of the signal, then the state is down.
        wait_for(lambda: read_file(sandbox, f"{SERVICE}/finished") == b"-1 15\n", "./finish")
        wait_for_state(sandbox, SERVICE, "down", want="d", pid=0, term=0)
        assert read_file(sandbox, f"{SERVICE}/supervise/pid") == b""
        assert read_file(sandbox, f"{SERVICE}/supervise/stat") == b"down\n"
        assert os.stat(sandbox.path(f"{SERVICE}/supervise")).st_mode & 0o777 == 0o700


def test_runsv_down_file_and_once(sandbox):
    make_service(sandbox, SERVICE, "echo started >> count\nexec sleep 1000\n", down=True)
    with start_runsv(sandbox):
        wait_for(lambda: status_of(sandbox, SERVICE), "the first status")
        assert status_of(sandbox, SERVICE)["state"] == "down"
        assert read_file(sandbox, f"{SERVICE}/count") is None
        send(sandbox, SERVICE, "o")
        first = wait_for_state(sandbox, SERVICE, "run", want="d")
        wait_for(lambda: read_file(sandbox, f"{SERVICE}/count") == b"started\n", "the start")
        # Run once: killed, it is not started again.
        send(sandbox, SERVICE, "k")
        wait_for_state(sandbox, SERVICE, "down", pid=0)
        send(sandbox, SERVICE, "u")
        second = wait_for_state(sandbox, SERVICE, "run", want="u")
        assert second["pid"] != first["pid"]
        wait_for(lambda: read_file(sandbox, f"{SERVICE}/count") == b"started\nstarted\n",
                 "the second start")


def test_runsv_restarts_a_failing_service_once_a_second(sandbox):
    # The uptime to the hundredth: whole seconds of date would put two starts
    # a second apart into one second when the first one is slow to begin.
    make_service(sandbox, SERVICE, "read up rest < /proc/uptime; echo $up >> starts\n")
    with start_runsv(sandbox):
        wait_for(lambda: (read_file(sandbox, f"{SERVICE}/starts") or b"").count(b"\n") >= 4,
                 "four starts")
    starts = [float(n) for n in read_file(sandbox, f"{SERVICE}/starts").split()]
    # A start that comes in the same second as the one before waits for the
    # next second; one that comes in a later second does not wait, so two
    # starts may lie just either side of a change of second. Four starts thus
    # lie in four different seconds and span more than two seconds, less
    # what the first start may lag behind the supervisor.
    assert starts[3] - starts[0] >= 1.5, starts


def test_runsv_pause_continue_and_signals(sandbox):
    make_service(sandbox, SERVICE, "trap 'echo hup >> got' HUP\n: > ready\n"
                 "while :; do sleep 1 & wait; done\n")
    with start_runsv(sandbox):
        wait_for_state(sandbox, SERVICE, "run")
        wait_for(lambda: read_file(sandbox, f"{SERVICE}/ready") is not None, "the trap")
        send(sandbox, SERVICE, "p")
        wait_for_state(sandbox, SERVICE, "run", paused=1)
        assert read_file(sandbox, f"{SERVICE}/supervise/stat") == b"run, paused\n"
        send(sandbox, SERVICE, "c")
        wait_for_state(sandbox, SERVICE, "run", paused=0)
        send(sandbox, SERVICE, "h")
        wait_for(lambda: read_file(sandbox, f"{SERVICE}/got") == b"hup\n", "the HUP")


@pytest.mark.parametrize("hook, handled", [
    ("exit 0\n", True),
    ("exit 1\n", False),
    # A hook killed by a signal handled nothing, although its exit byte is 0.
    ("kill -9 $$\n", False),
])
def test_runsv_control_hook_for_term(sandbox, hook, handled):
    make_service(sandbox, SERVICE, "exec sleep 1000\n",
                 files={"control/t": ("#!/bin/sh\necho hook >> hooked\n" + hook, 0o755)})
    with start_runsv(sandbox):
        first = wait_for_state(sandbox, SERVICE, "run")
        send(sandbox, SERVICE, "t")
        wait_for(lambda: read_file(sandbox, f"{SERVICE}/hooked"), "the hook")
        if handled:
            send(sandbox, SERVICE, "h")  # a round trip: the 't' has been handled
            wait_for(lambda: read_file(sandbox, f"{SERVICE}/hooked") == b"hook\n", "the hook")
            assert status_of(sandbox, SERVICE)["pid"] == first["pid"]
            assert status_of(sandbox, SERVICE)["term"] == 0
        else:
            second = wait_for(lambda: (s := status_of(sandbox, SERVICE)) and s["state"] == "run"
                              and s["pid"] != first["pid"] and s, "a restart")
            assert second["want"] == "u"


def test_runsv_log_service_and_exit(sandbox):
    make_service(sandbox, SERVICE, "echo line one\nexec sleep 1000\n",
                 log_run="exec cat >> logged\n")
    with start_runsv(sandbox) as daemon:
        main = wait_for_state(sandbox, SERVICE, "run")
        log = wait_for_state(sandbox, SERVICE + "/log", "run")
        # Each slot's pid file is its own.
        assert read_file(sandbox, f"{SERVICE}/supervise/pid") == b"%d\n" % main["pid"]
        assert read_file(sandbox, f"{SERVICE}/log/supervise/pid") == b"%d\n" % log["pid"]
        wait_for(lambda: read_file(sandbox, f"{SERVICE}/log/logged") == b"line one\n", "the log")
        send(sandbox, SERVICE, "x")
        assert daemon.wait() == 0
        assert status_of(sandbox, SERVICE)["state"] == "down"
        assert status_of(sandbox, SERVICE + "/log")["state"] == "down"
        assert daemon.errors() == ""


def test_runsv_sigterm_and_the_lock(sandbox):
    make_service(sandbox, SERVICE, "exec sleep 1000\n")
    script = (f"runsv /{SERVICE} & pid=$!\n"
              f"while [ ! -s /{SERVICE}/supervise/pid ]; do usleep 10000; done\n"
              f"runsv /{SERVICE}; echo second $?\n"
              "kill $pid; wait $pid; echo first $?\n")
    result = sandbox.run(["sh", "-c", script])
    assert result.stdout == "second 1\nfirst 0\n"
    assert result.stderr == (f"runsv: /{SERVICE}: fatal: can't lock supervise/lock: "
                             "Resource temporarily unavailable\n")


@pytest.mark.parametrize("prepare, message", [
    (lambda sandbox: os.symlink("../elsewhere", sandbox.path(SERVICE + "/supervise")), None),
    (lambda sandbox: sandbox.write(SERVICE + "/supervise/control", ""),
     "fatal: supervise/control exists but is not a fifo"),
    (lambda sandbox: os.symlink("x" * 300, sandbox.path(SERVICE + "/supervise")),
     "fatal: can't readlink ./supervise: name too long"),
    (lambda sandbox: sandbox.write(SERVICE + "/log", ""),
     "warning: can't stat log/down: log is not a directory"),
])
def test_runsv_supervise_directory(sandbox, prepare, message):
    make_service(sandbox, SERVICE, "exit 0\n", down=True)
    prepare(sandbox)
    with start_runsv(sandbox) as daemon:
        if message and "fatal" in message:
            assert daemon.wait() == 1
            assert daemon.errors() == f"runsv: /{SERVICE}: {message}\n"
            return
        wait_for(lambda: status_of(sandbox, SERVICE), "the status")
        if message:
            wait_for(lambda: message in daemon.errors(), "the warning")
        else:
            assert os.path.isdir(sandbox.path("srv/elsewhere"))
            assert os.path.exists(sandbox.path("srv/elsewhere/lock"))


def test_runsv_children_get_only_their_descriptors(sandbox):
    make_service(sandbox, SERVICE, "ls /proc/self/fd > fds\nexec sleep 1000\n",
                 log_run="ls /proc/self/fd > fds\nexec cat > /dev/null\n",
                 files={"control/u": ("#!/bin/sh\nls /proc/self/fd > hook-fds\nexit 1\n", 0o755)})
    with start_runsv(sandbox):
        for name in ("fds", "log/fds", "hook-fds"):
            # 0 to 2, and the directory that ls reads.
            wait_for(lambda: read_file(sandbox, f"{SERVICE}/{name}") == b"0\n1\n2\n3\n",
                     f"the descriptors of {name}")


FULL_DISK = SHELL_WAIT + """
mkdir -p /srv/svc/supervise
printf '#!/bin/sh\\nexec sleep 1000\\n' > /srv/svc/run; chmod 755 /srv/svc/run
mount -t tmpfs -o size=64k none /srv/svc/supervise || exit 98
runsv /srv/svc 2> /errors & pid=$!
wait_until '[ -s /srv/svc/supervise/pid ]'
cat /dev/zero > /srv/svc/supervise/fill 2> /dev/null
printf p > /srv/svc/supervise/control
wait_until 'grep -q "can.t write" /errors'
cat /srv/svc/supervise/stat
wc -c < /srv/svc/supervise/status
ls /srv/svc/supervise | grep -c new
rm /srv/svc/supervise/fill
printf c > /srv/svc/supervise/control
wait_until '[ "$(cat /srv/svc/supervise/stat)" = run ] && kill -0 $pid'
printf p > /srv/svc/supervise/control
wait_until '[ "$(cat /srv/svc/supervise/stat)" = "run, paused" ]'
echo survived
head -n 1 /errors
"""


def test_runsv_survives_a_full_disk(sandbox):
    result = sandbox.run(["sh", "-c", FULL_DISK])
    # The records stay whole: the failed write left the last complete one.
    assert result.stdout == ("run\n20\n0\nsurvived\n"
                             "runsv: /srv/svc: warning: can't write supervise/stat.new: "
                             "No space left on device\n"), result.stdout + result.stderr


def test_runsv_keeps_no_descriptor_behind(sandbox):
    make_service(sandbox, SERVICE, "exec sleep 1000\n", log_run="exec cat > /dev/null\n",
                 files={"control/h": ("#!/bin/sh\necho >> hooked\n", 0o755)})
    with Daemon(sandbox, ["runsv", "/" + SERVICE], first_process=True) as daemon:
        first = wait_for_state(sandbox, SERVICE, "run")["pid"]
        wait_for_state(sandbox, SERVICE + "/log", "run")
        fds = os.path.join("/proc", str(daemon.first_process_pid()), "fd")
        before = sorted(os.listdir(fds))
        for count in range(1, 21):
            send(sandbox, SERVICE, "hp" if count % 2 else "hc")
            wait_for(lambda: read_file(sandbox, f"{SERVICE}/hooked") == b"\n" * count,
                     "the hook")
        send(sandbox, SERVICE, "t")
        wait_for(lambda: (s := status_of(sandbox, SERVICE)) and s["state"] == "run"
                 and s["pid"] != first, "a restart")
        assert sorted(os.listdir(fds)) == before


def private_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return sum(int(line.split()[1]) for line in f if line.startswith("Private_"))


def context_switches(pid):
    with open(f"/proc/{pid}/status") as f:
        return [line for line in f if "ctxt_switches" in line]


def test_runsv_idles_small_and_asleep(sandbox):
    make_service(sandbox, SERVICE, "exec sleep 1000\n", log_run="exec cat > /dev/null\n")
    with Daemon(sandbox, ["runsv", "/" + SERVICE], first_process=True) as daemon:
        wait_for_state(sandbox, SERVICE, "run")
        wait_for_state(sandbox, SERVICE + "/log", "run")
        pid = daemon.first_process_pid()
        # Both children have started: the supervisor waits in its poll.
        wait_for(lambda: "S" in open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1][:3],
                 "the supervisor's sleep")
        before = context_switches(pid)
        # Nothing is due for an hour: a second and a half passes without a
        # single wake-up.
        time.sleep(1.5)
        assert context_switches(pid) == before
        if not sandbox.dynamic:  # the sanitizers' own memory
            assert private_kib(pid) < 512
