import os
import signal

import pytest

from services import (SHELL_WAIT, Daemon, make_service, read_file, status_of, wait_for,
                      wait_for_state)


def running_pid(sandbox, service):
    status = status_of(sandbox, service)
    return status and status["state"] == "run" and status["pid"]


def test_runsvdir_follows_the_directory(sandbox):
    make_service(sandbox, "srv/a", "exec sleep 1000\n")
    make_service(sandbox, "srv/.hidden", "exec sleep 1000\n")
    sandbox.write("srv/plain", "")
    with Daemon(sandbox, ["runsvdir", "/srv"]) as daemon:
        first = wait_for(lambda: running_pid(sandbox, "srv/a"), "service a")
        # A new service is started at a later check.
        make_service(sandbox, "srv/b", "exec sleep 1000\n")
        wait_for(lambda: running_pid(sandbox, "srv/b"), "service b")
        # Renamed, a service keeps its supervisor and its process.
        os.rename(sandbox.path("srv/a"), sandbox.path("srv/renamed"))
        os.utime(sandbox.path("srv"))
        # Moved away, a service is stopped: its runsv gets TERM.
        os.rename(sandbox.path("srv/b"), sandbox.path("moved-b"))
        wait_for_state(sandbox, "moved-b", "down", want="d")
        assert running_pid(sandbox, "srv/renamed") == first
        assert not os.path.exists(sandbox.path("srv/.hidden/supervise"))
        assert daemon.process.poll() is None
        assert daemon.errors() == ""


def test_runsvdir_restarts_an_ended_runsv(sandbox):
    make_service(sandbox, "srv/a", "exec sleep 1000\n")
    with Daemon(sandbox, ["runsvdir", "/srv"]):
        first = wait_for(lambda: running_pid(sandbox, "srv/a"), "service a")
        fd = os.open(sandbox.path("srv/a/supervise/control"), os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, b"x")
        os.close(fd)
        # runsv ends with its service; the next check starts another.
        wait_for(lambda: (pid := running_pid(sandbox, "srv/a")) and pid != first and pid,
                 "a new runsv")


SIGNAL_SCRIPT = SHELL_WAIT + """
runsvdir -s /signalled /srv & pid=$!
wait_until '[ -s /srv/a/supervise/pid ]'
kill -{signal} $pid; wait $pid; echo "status $?"
wait_until '[ -s /caught ]'
cat /caught
{after}
"""


@pytest.mark.parametrize("signal, status, after, expected", [
    # TERM leaves the services running.
    ("TERM", 0, "cat /srv/a/supervise/stat", "run\n"),
    # HUP stops them first.
    ("HUP", 111, "wait_until '[ \"$(cat /srv/a/supervise/stat)\" = down ]'; echo stopped",
     "stopped\n"),
])
def test_runsvdir_signals(sandbox, signal, status, after, expected):
    make_service(sandbox, "srv/a", "exec sleep 1000\n")
    sandbox.write("signalled", "#!/bin/sh\necho \"signal $1\" > /caught\n", mode=0o755)
    number = {"TERM": 15, "HUP": 1}[signal]
    result = sandbox.run(["sh", "-c", SIGNAL_SCRIPT.replace("{signal}", signal).replace("{after}", after)])
    assert result.stdout == f"status {status}\nsignal {number}\n{expected}"


TWO_FILE_SYSTEMS = SHELL_WAIT + """
mkdir -p /mnt/a /mnt/b
mount -t tmpfs none /mnt/a && mount -t tmpfs none /mnt/b || exit 98
for fs in a b; do
    mkdir /mnt/$fs/svc
    printf '#!/bin/sh\\nexec sleep 1000\\n' > /mnt/$fs/svc/run
    chmod 755 /mnt/$fs/svc/run
    ln -s /mnt/$fs/svc /srv/$fs
done
ls -di /mnt/a/svc /mnt/b/svc
runsvdir /srv &
wait_until '[ -s /mnt/a/svc/supervise/pid ] && [ -s /mnt/b/svc/supervise/pid ]'
echo both
"""


def test_runsvdir_tells_services_apart_by_device_and_inode(sandbox):
    os.makedirs(sandbox.path("srv"))
    result = sandbox.run(["sh", "-c", TWO_FILE_SYSTEMS])
    lines = result.stdout.splitlines()
    inodes = {line.split()[0] for line in lines[:2]}
    assert len(inodes) == 1, "the two directories should share an inode number"
    assert lines[2:] == ["both"], result.stdout + result.stderr


def test_runsvdir_as_the_first_process_outlives_signals(sandbox):
    make_service(sandbox, "srv/a", "exec sleep 1000\n")
    sandbox.write("signalled", "#!/bin/sh\necho \"$1\" >> /caught\n", mode=0o755)
    with Daemon(sandbox, ["runsvdir", "-s", "/signalled", "/srv"], first_process=True) as daemon:
        first = wait_for(lambda: running_pid(sandbox, "srv/a"), "service a")
        pid = daemon.first_process_pid()
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: read_file(sandbox, "caught") == b"15\n", "the script")
        # SIGHUP stops the services; they are started again.
        os.kill(pid, signal.SIGHUP)
        wait_for(lambda: read_file(sandbox, "caught") == b"15\n1\n", "the script")
        wait_for(lambda: (p := running_pid(sandbox, "srv/a")) and p != first, "a new runsv")
        os.kill(pid, signal.SIGUSR1)
        wait_for(lambda: read_file(sandbox, "caught") == b"15\n1\n10\n", "the script")
        assert daemon.process.poll() is None


@pytest.mark.parametrize("options, own_session", [([], False), (["-P"], True)])
def test_runsvdir_new_sessions(sandbox, options, own_session):
    make_service(sandbox, "srv/a", "read -r pid comm state ppid group sid rest < /proc/self/stat\n"
                 "echo \"$sid $ppid\" > ids\nexec sleep 1000\n")
    with Daemon(sandbox, ["runsvdir", *options, "/srv"]):
        ids = wait_for(lambda: read_file(sandbox, "srv/a/ids"), "the ids")
        session, runsv = ids.split()
        assert (session == runsv) == own_session
