"""Service directories for the supervision tests, daemons started in the
background of a sandbox, and waiting for what they publish."""

import os
import struct
import subprocess
import sys

from daemons import wait_for  # noqa: F401 (the supervision tests take it from here)

TAI64_OFFSET = 0x400000000000000A
STATES = {0: "down", 1: "run", 2: "finish"}


def make_service(sandbox, directory, run, finish=None, log_run=None, down=False, files=None):
    """A service directory inside the root: run (and finish, log/run) are
    shell script bodies."""
    sandbox.write(f"{directory}/run", "#!/bin/sh\n" + run, mode=0o755)
    if finish is not None:
        sandbox.write(f"{directory}/finish", "#!/bin/sh\n" + finish, mode=0o755)
    if log_run is not None:
        sandbox.write(f"{directory}/log/run", "#!/bin/sh\n" + log_run, mode=0o755)
    if down:
        sandbox.write(f"{directory}/down", "")
    for name, (content, mode) in (files or {}).items():
        sandbox.write(f"{directory}/{name}", content, mode=mode)


class Daemon:
    """A command running in the background of its own sandbox namespace;
    its standard error goes to a file. Ending it ends every process of the
    namespace."""

    def __init__(self, sandbox, command, env=None, cwd="/tmp", first_process=False):
        self.sandbox = sandbox
        self.errors_path = sandbox.path("tmp/.daemon-errors")
        with open(self.errors_path, "wb") as errors:
            self.process = subprocess.Popen(sandbox.command_line(command, cwd=cwd,
                                                                 first_process=first_process),
                                            stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=errors,
                                            env=sandbox.environment(env))

    def errors(self):
        with open(self.errors_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def first_process_pid(self):
        """The host's pid of the namespace's first process: the child of
        the process that made the namespace."""
        def child():
            path = f"/proc/{self.process.pid}/task/{self.process.pid}/children"
            with open(path) as f:
                pids = f.read().split()
            return int(pids[0]) if pids else None
        return wait_for(child, "the namespace's first process")

    def wait(self, timeout=15):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.sandbox.check_sanitizer_reports()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def read_file(sandbox, name):
    try:
        with open(sandbox.path(name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def status_of(sandbox, directory):
    """The supervisor's status record as a dict, or None before it exists."""
    data = read_file(sandbox, f"{directory}/supervise/status")
    if data is None or len(data) != 20:
        return None
    seconds, nanoseconds, pid, paused, want, term, state = struct.unpack(">QL4sBcBB", data)
    return {"time": seconds - TAI64_OFFSET + nanoseconds / 1e9,
            "pid": int.from_bytes(pid, sys.byteorder), "paused": paused, "want": want.decode(),
            "term": term, "state": STATES[state]}


def wait_for_state(sandbox, directory, state, **fields):
    def matches():
        status = status_of(sandbox, directory)
        if status and status["state"] == state and all(status[k] == v
                                                        for k, v in fields.items()):
            return status
        return None
    return wait_for(matches, f"{directory} to be {state} {fields}")


def send(sandbox, directory, commands):
    """Writes command bytes into the supervisor's control FIFO."""
    fd = os.open(sandbox.path(f"{directory}/supervise/control"), os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, commands.encode())
    finally:
        os.close(fd)


# A shell function for scripts run inside a sandbox: waits until the command
# succeeds, for at most about ten seconds, then ends the script with 99.
SHELL_WAIT = ("wait_until() {\n"
              "    n=0\n"
              "    until eval \"$1\"; do\n"
              "        n=$((n + 1)); [ $n -lt 1000 ] || { echo \"timed out: $1\"; exit 99; }\n"
              "        usleep 10000\n"
              "    done\n"
              "}\n")
