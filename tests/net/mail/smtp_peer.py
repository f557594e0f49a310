"""An SMTP server of the machine's own Python for sendmail to talk to:

    smtp_peer.py PORT RECORD

listens on 127.0.0.1:PORT, accepts AUTH LOGIN and PLAIN for alice with the
password "open sesame", refuses recipients whose address begins with "bad",
and appends each message it takes to RECORD as one JSON line (sender,
recipients, data, whether the session logged in). It prints "ready" once it
listens and stops when its standard input closes."""

import json
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Recorder:
    def __init__(self, record):
        self.record = record

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith("bad"):
            return "550 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with open(self.record, "a") as f:
            json.dump({"sender": envelope.mail_from, "recipients": envelope.rcpt_tos,
                       "data": envelope.original_content.decode("utf-8", "surrogateescape"),
                       "authenticated": bool(session.authenticated)}, f)
            f.write("\n")
        return "250 Message accepted"


def authenticate(server, session, envelope, mechanism, auth_data):
    good = auth_data.login == b"alice" and auth_data.password == b"open sesame"
    return AuthResult(success=good, handled=False)


def main():
    port, record = int(sys.argv[1]), sys.argv[2]
    controller = Controller(Recorder(record), hostname="127.0.0.1", port=port,
                            authenticator=authenticate, auth_require_tls=False,
                            decode_data=False)
    controller.start()
    print("ready", flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
