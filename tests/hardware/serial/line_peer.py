"""A scripted peer on a pseudo-terminal pair: a command of the sandbox runs
with its standard input and output (or a device it opens) on the slave, and
the test talks on the master."""

import os
import select
import subprocess
import time
import tty

from daemons import pids_in_root, wait_for

DEFAULT_TIMEOUT = 20


class LinePeer:
    def __init__(self, sandbox, command, device=False, stdin_pair=True, raw=True,
                 before_start=None, host_prefix=()):
        """With device, the slave of a second pair is passed in as a
        descriptor, which "{line}" in the command names (/dev/fd/N), and
        standard input and output are on the first. before_start is called
        with the peer just before the command starts. host_prefix is a host
        program's argument list that runs the sandbox (a tracer), with
        "{line}" too."""
        self.master, slave = os.openpty()
        if raw:
            tty.setraw(slave)
        self.received = bytearray()
        self.line = self.line_received = None
        fds = ()
        line_slave = None
        if device:
            self.line, line_slave = os.openpty()
            tty.setraw(line_slave)
            fds = (line_slave,)
            self.line_number = line_slave
            self.line_path = f"/dev/fd/{line_slave}"
            command = command.format(line=self.line_path)
            host_prefix = [word.format(line=self.line_path) for word in host_prefix]
            self.line_received = bytearray()
        if before_start:
            before_start(self)
        self.process = subprocess.Popen(
            [*host_prefix, *sandbox.command_line(command)], stdin=slave if stdin_pair else subprocess.DEVNULL,
            stdout=slave, stderr=subprocess.PIPE, env=sandbox.environment(), pass_fds=fds)
        os.close(slave)
        if device:
            os.close(line_slave)
        self.sandbox = sandbox

    def _pump(self, fd, into, wait):
        ready, _, _ = select.select([fd], [], [], wait)
        if not ready:
            return True
        try:
            data = os.read(fd, 65536)
        except OSError:
            return False
        into += data
        return bool(data)

    def wait_for(self, data, on_line=False, timeout=DEFAULT_TIMEOUT):
        """Waits until the terminal (or the line) has received data, and
        consumes what came up to its end."""
        fd, buffer = (self.line, self.line_received) if on_line else (self.master, self.received)
        deadline = time.monotonic() + timeout
        while data not in buffer:
            if time.monotonic() > deadline or not self._pump(fd, buffer, 0.05):
                if data in buffer:
                    break
                raise AssertionError(f"waited for {data!r}, got {bytes(buffer)!r}")
        end = buffer.index(data) + len(data)
        taken = bytes(buffer[:end])
        del buffer[:end]
        return taken

    def wait_until(self, condition, what, timeout=DEFAULT_TIMEOUT):
        """Polls a condition on the peer (a terminal setting, say)."""
        deadline = time.monotonic() + timeout
        while not condition(self):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError(f"waited for {what}")
            time.sleep(0.02)

    def pids(self, name):
        """The host's pids of the command's processes of that name."""
        return pids_in_root(os.path.realpath(self.sandbox.root), name)

    def waiting_pid(self, name, timeout=DEFAULT_TIMEOUT):
        """The host's pid of the command's process of that name once it
        sleeps in poll: waiting for input, for room to write, or pausing."""
        def waiting():
            for pid in self.pids(name):
                try:
                    with open(f"/proc/{pid}/wchan") as f:
                        if f.read() == "do_sys_poll":
                            return pid
                except OSError:
                    pass
            return None
        return wait_for(waiting, f"{name} waiting", timeout)

    def send(self, data, on_line=False):
        os.write(self.line if on_line else self.master, data)

    def finish(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the end; returns the status, the rest of what the
        terminal received and standard error."""
        deadline = time.monotonic() + timeout
        while self._pump(self.master, self.received, 0.05):
            if self.process.poll() is not None and not select.select([self.master], [], [], 0)[0]:
                break
            if time.monotonic() > deadline:
                self.process.kill()
                raise AssertionError("the command did not end")
        stderr = self.process.communicate(timeout=timeout)[1].decode()
        self.sandbox.check_sanitizer_reports()
        return self.process.returncode, bytes(self.received), stderr

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for fd in (self.master, self.line):
            if fd is not None:
                os.close(fd)
