"""Daemons in a sandbox: a command started in the background in a sandbox of
its own, with its output and errors in files, and the means to find its
processes from outside, to enter its namespaces with a host program, to
signal it and to stop it.

    with Background(sandbox, "syslogd -n") as daemon:
        wait_for(lambda: daemon.pid_of("syslogd"), "the daemon")
        ...

Everything it started ends with the with-block.
"""

import os
import select
import shlex
import signal
import subprocess
import sys
import time

from peers import peer


def wait_for(condition, what, timeout=20):
    """Polls condition until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)


def pids_in_root(root, command_name=None):
    """The host's pids of the processes inside a sandbox's root, or of those
    among them with that command name."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/root") != root:
                continue
            if command_name:
                with open(f"/proc/{name}/comm") as f:
                    if f.read().strip() != command_name:
                        continue
            pids.append(int(name))
        except OSError:
            pass
    return sorted(pids)


def read_line(stream, timeout=20):
    """The next line of a binary pipe, waited for at most timeout seconds."""
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        assert left > 0 and select.select([stream], [], [], left)[0], \
            f"timed out waiting for a line after {line!r}"
        byte = os.read(stream.fileno(), 1)
        if not byte:
            break
        line += byte
    return line.decode("utf-8", "surrogateescape")


def read_or_empty(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def udp_port_bound(daemon, port):
    """Whether a UDP port is bound in the network namespace of a Background
    (false while its sandbox has no process yet), so that a test sends its
    first datagram only once a server can take it."""
    if not daemon.host_pids():
        return False
    probe = f"open('/proc/net/udp').read().find(':{port:04X} ') > 0 or exit(1)"
    return daemon.enter(["net"], [sys.executable, "-c", probe]).returncode == 0


def private_memory_kib(pid):
    """The memory a process has of its own: its heap, stack and written data.
    Pages of the program's file are left out: while a new build's pages are
    not yet written back, the kernel counts them as dirty too."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return sum(int(line.split()[1]) for line in f if line.startswith("Anonymous:"))


def wake_ups(pid, seconds):
    """How often the process was scheduled in a window of that many seconds:
    each wake-up from a sleep counts a context switch."""
    def switches():
        with open(f"/proc/{pid}/status") as f:
            return sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
    before = switches()
    time.sleep(seconds)
    return switches() - before


class Background:
    def __init__(self, sandbox, command, env=None, cwd="/tmp", first_process=False):
        self.sandbox = sandbox
        self.root = os.path.realpath(sandbox.root)
        self.stdout_path = sandbox.path("tmp/.stdout")
        self.stderr_path = sandbox.path("tmp/.stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(sandbox.command_line(command, cwd=cwd,
                                                                 first_process=first_process),
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                            env=sandbox.environment(env))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.sandbox.check_sanitizer_reports()

    @property
    def stdout(self):
        return read_or_empty(self.stdout_path).decode("utf-8", "surrogateescape")

    @property
    def stderr(self):
        return read_or_empty(self.stderr_path).decode("utf-8", "surrogateescape")

    def host_pids(self):
        """The host's pids of the processes inside the sandbox's root."""
        return pids_in_root(self.root)

    def pids_of(self, command_name):
        return pids_in_root(self.root, command_name)

    def pid_of(self, command_name):
        """The host pid of the one process of that name, or None."""
        found = self.pids_of(command_name)
        return found[0] if len(found) == 1 else None

    def port_bound(self, port, protocol="tcp"):
        """Whether a socket of the sandbox's network namespace listens on
        the TCP port, or is bound to the UDP port unconnected: a datagram
        sent before then is lost."""
        state = "0A" if protocol == "tcp" else "07"
        pids = self.host_pids()
        for table in (protocol, protocol + "6"):
            try:
                with open(f"/proc/{pids[0]}/net/{table}") as f:
                    rows = [line.split() for line in f.readlines()[1:]]
            except (IndexError, FileNotFoundError):
                continue
            if any(row[1].endswith(f":{port:04X}") and row[3] == state for row in rows):
                return True
        return False

    def wait_bound(self, port, protocol="tcp"):
        wait_for(lambda: self.port_bound(port, protocol), f"{protocol} port {port}")

    def open_descriptors(self, pid):
        return sorted(int(n) for n in os.listdir(f"/proc/{pid}/fd"))

    def enter(self, namespaces, argv, **settings):
        """Runs a host program in some of the sandbox's namespaces ("ipc",
        "net") and returns the completed process."""
        target = self.host_pids()[0]
        flags = [f"--{ns}" for ns in namespaces]
        settings.setdefault("capture_output", True)
        return subprocess.run([peer("nsenter"), "-t", str(target), *flags, *argv], **settings)

    def popen_inside(self, namespaces, argv, **settings):
        """The same, started in the background."""
        target = self.host_pids()[0]
        flags = [f"--{ns}" for ns in namespaces]
        return subprocess.Popen([peer("nsenter"), "-t", str(target), *flags, *argv], **settings)

    def inside(self, command, **settings):
        """Popen settings and argv that run a command (a list or a text split
        like a shell's words) in all the sandbox's namespaces and its root,
        with the sandbox's environment."""
        argv = shlex.split(command) if isinstance(command, str) else list(command)
        target = self.host_pids()[0]
        settings.setdefault("env", self.sandbox.environment())
        return [peer("nsenter"), "-t", str(target), "--ipc", "--mount", "--net", "--uts",
                "--pid", "--root", "--wd", *argv], settings

    def run_inside(self, command, stdin="", **settings):
        """Runs the command beside the daemon and returns the completed
        process (text output)."""
        argv, settings = self.inside(command, **settings)
        completed = subprocess.run(argv, input=stdin, capture_output=True, text=True, **settings)
        self.sandbox.check_sanitizer_reports()
        return completed

    def kill_all(self, command_name):
        for pid in self.pids_of(command_name):
            os.kill(pid, signal.SIGKILL)

    def signal(self, command_name, number=signal.SIGTERM):
        pid = wait_for(lambda: self.pid_of(command_name), command_name)
        os.kill(pid, number)

    def wait(self, timeout=20):
        """The sandbox's status once its command has ended."""
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
