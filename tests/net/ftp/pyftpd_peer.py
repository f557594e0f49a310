"""An independent FTP server for the tests of the FTP clients, run in a
sandbox's network namespace: the machine's pyftpdlib serving a folder of
the sandbox on the loopback.

    python3 pyftpd_peer.py ROOT PORT READY LOG [QUIRK...]

serves ROOT to the account alice (password "secret") and to anonymous
logins, writes every command line it receives (one a line) to LOG, and
creates READY once it listens. A quirk changes one answer: "no-epsv"
refuses EPSV, "no-rest" refuses REST, "no-size" refuses SIZE.
"""

import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    root, port, ready, log = sys.argv[1:5]
    quirks = set(sys.argv[5:])

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            with open(log, "a") as f:
                f.write(line + "\n")
            refused = {"EPSV": "no-epsv", "REST": "no-rest", "SIZE": "no-size"}
            if refused.get(cmd) in quirks:
                self.respond("502 Command not implemented.")
                return
            super().pre_process_command(line, cmd, arg)

    authorizer = DummyAuthorizer()
    authorizer.add_user("alice", "secret", root, perm="elradfmwMT")
    authorizer.add_anonymous(root, perm="elradfmw")
    Handler.authorizer = authorizer
    server = FTPServer(("127.0.0.1", int(port)), Handler)
    open(ready, "w").close()
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main()
