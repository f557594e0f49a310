import re
import signal
import subprocess
import sys

from cases import case, cases, contains
from daemons import read_line, wait_for
from log_daemon import send, start_syslogd

RING_DATA = 4096 - 9
START_LINE_LENGTH = len("Dec 29 00:00:00 syslogd started: Korvane v1.32.0\n")


@cases(
    case("no ring", "logread", status=1,
         stderr="logread: can't find syslogd buffer: No such file or directory\n"),
    case("an unknown option", "logread -x", status=1, stderr=contains("Usage:")),
)
def test_logread_without_a_ring(sandbox, case):
    sandbox.check(case)


def message(n):
    return f"<14>Jan  1 00:00:00 message {n:04} {'p' * (n % 50)}".encode()


def line(n):
    return message(n)[4:].decode() + "\n"


def test_prints_the_ring_oldest_first(sandbox):
    with start_syslogd(sandbox, "-S -C4") as daemon:
        send(sandbox, *[message(n) for n in range(5)])
        out = wait_for(lambda: (r := daemon.run_inside("logread")).stdout.endswith(line(4))
                       and r.stdout, "the messages")
    lines = out.splitlines(keepends=True)
    assert lines[0].endswith(" syslogd started: Korvane v1.32.0\n")
    assert lines[1:] == [line(n) for n in range(5)]


def test_a_wrapped_ring_prints_from_its_first_complete_message(sandbox):
    count = 120
    with start_syslogd(sandbox, "-S -C4") as daemon:
        send(sandbox, *[message(n) for n in range(count)])
        out = wait_for(lambda: (r := daemon.run_inside("logread")).stdout.endswith(
            line(count - 1)) and r.stdout, "the last message")
    # The ring keeps the last RING_DATA bytes written (each line with a NUL);
    # the message at the tail, cut or not, is skipped.
    written = START_LINE_LENGTH + 1 + sum(len(line(n)) + 1 for n in range(count))
    oldest_kept = written - RING_DATA
    starts, offset = [], START_LINE_LENGTH + 1
    for n in range(count):
        starts.append(offset)
        offset += len(line(n)) + 1
    expected = [line(n) for n in range(count) if starts[n] > oldest_kept]
    assert out == "".join(expected)


CLOCK_NANOSLEEP = 230  # on x86-64


def sleeping(daemon, command_name):
    """Whether the one process of that name waits in a sleep: a reader that
    has taken the tail and found nothing new."""
    pid = daemon.pid_of(command_name)
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[0] == str(CLOCK_NANOSLEEP)
    except (OSError, IndexError):
        return False


def test_follow_prints_only_what_arrives(sandbox):
    with start_syslogd(sandbox, "-S -C") as daemon:
        send(sandbox, message(1))
        wait_for(lambda: line(1) in daemon.run_inside("logread").stdout, "the first message")
        for option in ("-f", "-F"):
            argv, settings = daemon.inside(["logread", option])
            follower = subprocess.Popen(argv, stdout=subprocess.PIPE, **settings)
            try:
                if option == "-F":
                    assert read_line(follower.stdout).endswith(" syslogd started: Korvane v1.32.0\n")
                    assert read_line(follower.stdout) == line(1)
                wait_for(lambda: sleeping(daemon, "logread"), "the reader's first sleep")
                send(sandbox, message(2))
                assert read_line(follower.stdout) == line(2)
                send(sandbox, message(3))
                assert read_line(follower.stdout) == line(3)
                daemon.signal("logread", signal.SIGTERM)
                # nsenter ends as its child did.
                assert follower.wait(timeout=20) == -signal.SIGTERM
            finally:
                daemon.kill_all("logread")
                follower.wait(timeout=20)


SPOIL = """
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
segment = libc.shmget(0x414e4547, 0, 0)
base = libc.shmat(segment, None, 0)
size, tail = (int(x) for x in sys.argv[1:])
ctypes.c_int32.from_address(base).value = size
ctypes.c_int32.from_address(base + 4).value = tail
"""


def test_spoiled_fields_are_caught(sandbox):
    with start_syslogd(sandbox, "-S -C4") as daemon:
        send(sandbox, message(1))
        wait_for(lambda: line(1) in daemon.run_inside("logread").stdout, "the message")
        for size, tail in ((100000, 0), (50, 60), (-5, 0), (4000, -2)):
            daemon.enter(["ipc"], ["python3", "-c", SPOIL, str(size), str(tail)], check=True)
            result = daemon.run_inside("logread")
            assert (result.returncode, result.stderr) == (1, "logread: bad syslogd buffer\n")
            # The writer starts the ring anew and goes on.
            send(sandbox, message(2))
            wait_for(lambda: daemon.run_inside("logread").stdout == line(2), "a fresh ring")
        assert daemon.pid_of("syslogd")


def test_a_segment_made_by_someone_else_is_used_within_its_size(sandbox):
    """A larger segment under the key is taken whole, its fields set anew."""
    make = ("import ctypes\nlibc = ctypes.CDLL(None)\nlibc.shmat.restype = ctypes.c_void_p\n"
            "s = libc.shmget(0x414e4547, 8192, 0o1666)\nb = libc.shmat(s, None, 0)\n"
            "ctypes.c_int32.from_address(b).value = 1 << 30\n"
            "ctypes.c_int32.from_address(b + 4).value = 1 << 29\n")
    with start_syslogd(sandbox, "-S -C4", after="sleep 60") as daemon:
        daemon.signal("syslogd")
        wait_for(lambda: not daemon.pids_of("syslogd"), "the end of the first daemon")
        daemon.enter(["ipc"], ["python3", "-c", make], check=True)
        argv, settings = daemon.inside(["syslogd", "-n", "-S", "-C4"])
        second = subprocess.Popen(argv, **settings)
        try:
            wait_for(lambda: "syslogd started" in daemon.run_inside("logread").stdout,
                     "the second daemon's ring")
            send(sandbox, *[message(n) for n in range(150)])
            out = wait_for(lambda: (r := daemon.run_inside("logread")).stdout.endswith(
                line(149)) and r.stdout, "the last message")
            assert len(out) > 4096
        finally:
            second.kill()
            second.wait()


SEMAPHORES = """
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
class sembuf(ctypes.Structure):
    _fields_ = [("num", ctypes.c_ushort), ("op", ctypes.c_short), ("flg", ctypes.c_short)]
if sys.argv[1] == "make":
    if libc.semget(0x414e4547, 2, 0o1777) < 0:
        sys.exit("semget: %d" % ctypes.get_errno())
else:
    # A reader count taken without undo would stop the writer for good.
    ident = libc.semget(0x414e4547, 0, 0)
    take = sembuf(0, 1, 0)
    if libc.semop(ident, ctypes.byref(take), 1) != 0:
        sys.exit("semop: %d" % ctypes.get_errno())
"""
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def test_no_other_user_can_hold_the_writer_off(sandbox):
    with start_syslogd(sandbox, "-S -C4", after="sleep 60") as daemon:
        send(sandbox, message(1))
        wait_for(lambda: line(1) in daemon.run_inside("logread").stdout, "the message")
        held = daemon.enter(["ipc"], NOBODY + [sys.executable, "-c", SEMAPHORES, "hold"], text=True)
        assert (held.returncode, held.stderr) == (1, "semop: 13\n")
        send(sandbox, message(2))
        wait_for(lambda: line(2) in daemon.run_inside("logread").stdout, "the next message")

        # A set that another user made before the daemon started is not
        # taken over: the daemon makes its own.
        daemon.signal("syslogd")
        wait_for(lambda: not daemon.pids_of("syslogd"), "the end of the first daemon")
        made = daemon.enter(["ipc"], NOBODY + [sys.executable, "-c", SEMAPHORES, "make"], text=True)
        assert made.returncode == 0, made.stderr
        argv, settings = daemon.inside(["syslogd", "-n", "-S", "-C4"])
        second = subprocess.Popen(argv, **settings)
        try:
            wait_for(lambda: "syslogd started" in daemon.run_inside("logread").stdout,
                     "the second daemon's ring")
            semaphores = daemon.enter(["ipc"], ["ipcs", "-s"], text=True).stdout
            assert re.search(r"^0x414e4547 +\d+ +root +600 +2\s*$", semaphores, re.M), semaphores
            held = daemon.enter(["ipc"], NOBODY + [sys.executable, "-c", SEMAPHORES, "hold"],
                                text=True)
            assert held.returncode == 1
            send(sandbox, message(3))
            wait_for(lambda: line(3) in daemon.run_inside("logread").stdout, "a message after")
        finally:
            second.kill()
            second.wait()


def test_a_segment_too_small_for_the_ring_gives_way(sandbox):
    """Left by a daemon with a smaller ring, or made by anyone to keep the
    daemon from starting: the daemon makes its ring anew."""
    make = ("import ctypes, sys\nlibc = ctypes.CDLL(None)\n"
            "sys.exit(libc.shmget(0x414e4547, 1024, 0o1666) < 0)\n")
    with start_syslogd(sandbox, "-S -C4", after="sleep 60") as daemon:
        daemon.signal("syslogd")
        wait_for(lambda: not daemon.pids_of("syslogd"), "the end of the first daemon")
        made = daemon.enter(["ipc"], NOBODY + [sys.executable, "-c", make])
        assert made.returncode == 0
        argv, settings = daemon.inside(["syslogd", "-n", "-S", "-C4"])
        second = subprocess.Popen(argv, **settings)
        try:
            segments = wait_for(lambda: " 4096 " in (out := daemon.enter(
                ["ipc"], ["ipcs", "-m"], text=True).stdout) and out, "the new segment")
            assert re.search(r"^0x414e4547 +\d+ +root +644 +4096 ", segments, re.M), segments
            send(sandbox, message(1))
            wait_for(lambda: line(1) in daemon.run_inside("logread").stdout, "the message")
        finally:
            second.kill()
            second.wait()
