"""An FTP server for the tests of wget, run in a sandbox's network
namespace: the machine's pyftpdlib serving a folder on the loopback.

    python3 ftp_peer.py ROOT PORT READY LOG [QUIRK...]

serves ROOT to the account "bob" (password "pa+ss") and to anonymous
logins, appends every command line it receives to LOG, and creates READY
once it listens. The quirk "no-rest" refuses REST and "no-epsv" refuses
EPSV.
"""

import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

REFUSED = {"REST": "no-rest", "EPSV": "no-epsv"}


def main():
    root, port, ready, log = sys.argv[1:5]
    quirks = set(sys.argv[5:])

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            with open(log, "a") as f:
                f.write(line + "\n")
            if REFUSED.get(cmd) in quirks:
                self.respond("502 Command not implemented.")
                return
            super().pre_process_command(line, cmd, arg)

    authorizer = DummyAuthorizer()
    authorizer.add_user("bob", "pa+ss", root, perm="elr")
    authorizer.add_anonymous(root, perm="elr")
    Handler.authorizer = authorizer
    server = FTPServer(("127.0.0.1", int(port)), Handler)
    open(ready, "w").close()
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main()
