"""A network daemon served one client at a time, as a super-server would
start it: accept_once hands each connection (or, for UDP, the socket with
the first datagram waiting) to a new instance of the command, again and
again, while host programs talk to it from the sandbox's network namespace.

    service = Served(sandbox, "ftpd -w /srv", 2121)
    result = service.client(["curl", "ftp://127.0.0.1:2121/file"])
    service.stop()

Each instance's errors go to /tmp/served.log, followed by a line
"status N" when it ends.
"""

import os
import sys
import textwrap

from daemons import Background, read_or_empty, wait_for

READY = "tmp/accept_once.ready"
LOG = "tmp/served.log"


class Served:
    def __init__(self, sandbox, command, port, udp=False, before=""):
        """before: shell commands run once, ahead of the first instance."""
        self.sandbox = sandbox
        if not os.path.exists(sandbox.path("bin/accept_once")):
            sandbox.install(os.path.join(os.path.dirname(sandbox.binary), "accept_once"))
        flag = "-u " if udp else ""
        self.daemon = Background(sandbox, ["sh", "-c", f"{before}\n"
                                           f"while :; do accept_once {flag}{port} {command} "
                                           f"2>>/{LOG}; echo \"status $?\" >> /{LOG}; done"])

    def wait_ready(self):
        wait_for(lambda: os.path.exists(self.sandbox.path(READY)), "the listener")
        os.unlink(self.sandbox.path(READY))

    def client(self, argv, timeout=60, **settings):
        """Runs a host program in the network namespace against the next
        instance and returns the completed process (text output unless
        text=False)."""
        self.wait_ready()
        settings.setdefault("text", True)
        return self.daemon.enter(["net"], list(map(str, argv)), timeout=timeout, **settings)

    def python(self, code, **settings):
        """Runs a python script as a client and returns its output."""
        result = self.client([sys.executable, "-c", textwrap.dedent(code)], **settings)
        assert result.returncode == 0, result.stderr
        return result.stdout

    def log(self):
        """What the last instances wrote, once the last one has ended."""
        path = self.sandbox.path(LOG)
        wait_for(lambda: b"status" in read_or_empty(path), "the instance's end")
        return read_or_empty(path).decode("latin-1")

    def clear_log(self):
        if os.path.exists(self.sandbox.path(LOG)):
            os.unlink(self.sandbox.path(LOG))

    def stop(self):
        self.daemon.stop()
