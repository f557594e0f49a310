"""The log daemon in a sandbox, its socket reached from outside: "/dev/log"
inside is a link to "/tmp/log.sock", where the daemon binds."""

import os
import socket

from daemons import Background, read_or_empty, wait_for

HOST = socket.gethostname().split(".")[0]
MARK = b"<14>end of messages"


def start_syslogd(sandbox, options, before="", after=None):
    """Starts syslogd -n with the options (a text) after the shell commands
    of before, and with after, a shell's commands that follow its end;
    returns the Background once the socket is bound."""
    run = f"syslogd -n {options}; {after}" if after else f"exec syslogd -n {options}"
    script = f"{before} ln -s /tmp/log.sock /dev/log && {run}"
    daemon = Background(sandbox, ["sh", "-c", script])
    wait_for(lambda: daemon.pid_of("syslogd") and os.path.exists(sandbox.path("tmp/log.sock"))
             or daemon.process.poll() is not None, "the socket")
    return daemon


def send(sandbox, *datagrams):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        for datagram in datagrams:
            s.sendto(datagram, sandbox.path("tmp/log.sock"))


def lines_of(path):
    """The lines of a file given by its host path."""
    return read_or_empty(path).decode("utf-8", "surrogateescape").splitlines()


def send_and_settle(sandbox, log, *datagrams):
    """Sends the datagrams and a mark, waits until the mark is in the file
    log (a host path) and returns the file's other lines."""
    send(sandbox, *datagrams, MARK)
    wait_for(lambda: any(line.endswith("end of messages") for line in lines_of(log)),
             "the mark in " + log)
    return [line for line in lines_of(log) if not line.endswith("end of messages")]
