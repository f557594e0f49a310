"""An FTP server under TLS from the first byte of its control connection,
for the tests of wget's ftps, written on python's ssl module:

    python3 ftps_peer.py ROOT PORT CERT KEY READY LOG [QUIRK...]

serves the files of ROOT to any login, writes every command line it
receives (one a line) to LOG, and creates READY once it listens. Its data
connections are under TLS after "PROT P" (which it takes only after
"PBSZ"), in the clear before. A quirk changes one answer: "no-prot" refuses
PROT P, "no-size" refuses SIZE, "bad-record" ends each protected transfer
with a record that no key sealed.
"""

import os
import socket
import ssl
import sys


class Session:
    def __init__(self, control, context, root, log, quirks):
        self.control = control
        self.context = context
        self.root = root
        self.log = log
        self.quirks = quirks
        self.reader = control.makefile("rb")
        self.protection_size = False
        self.protected = False
        self.passive = None
        self.offset = 0

    def reply(self, line):
        self.control.sendall(line.encode() + b"\r\n")

    def serve(self):
        self.reply("220 ready")
        while True:
            line = self.reader.readline()
            if not line:
                return
            line = line.decode(errors="replace").rstrip("\r\n")
            with open(self.log, "a") as f:
                f.write(line + "\n")
            verb, _, argument = line.partition(" ")
            handler = getattr(self, "do_" + verb.upper(), None)
            if handler is None:
                self.reply("502 not implemented")
            elif handler(argument) is False:
                return

    def do_USER(self, _):
        self.reply("331 password please")

    def do_PASS(self, _):
        self.reply("230 logged in")

    def do_PBSZ(self, _):
        self.protection_size = True
        self.reply("200 PBSZ=0")

    def do_PROT(self, level):
        if "no-prot" in self.quirks:
            self.reply("534 protection refused")
        elif not self.protection_size:
            self.reply("503 PBSZ first")
        else:
            self.protected = level == "P"
            self.reply("200 protection " + level)

    def do_TYPE(self, _):
        self.reply("200 binary")

    def path(self, name):
        return os.path.join(self.root, os.path.basename(name))

    def do_SIZE(self, name):
        if "no-size" in self.quirks or not os.path.isfile(self.path(name)):
            self.reply("550 no size")
        else:
            self.reply(f"213 {os.path.getsize(self.path(name))}")

    def do_EPSV(self, _):
        self.passive = socket.create_server(("127.0.0.1", 0))
        self.reply(f"229 extended passive (|||{self.passive.getsockname()[1]}|)")

    def do_REST(self, offset):
        self.offset = int(offset)
        self.reply("350 restarting")

    def do_RETR(self, name):
        if not os.path.isfile(self.path(name)) or self.passive is None:
            self.reply("550 no such file")
            return
        self.reply("150 opening data connection")
        data, _ = self.passive.accept()
        self.passive.close()
        self.passive = None
        with open(self.path(name), "rb") as f:
            f.seek(self.offset)
            content = f.read()
        if self.protected:
            data = self.context.wrap_socket(data, server_side=True)
            data.sendall(content)
            if "bad-record" in self.quirks:
                os.write(data.fileno(), b"\x17\x03\x03\x00\x20" + os.urandom(32))
                data.close()
                self.reply("226 sent")
                return
            try:
                data.unwrap()
            except (OSError, ssl.SSLError):
                pass  # a client may end without its own close notification
        else:
            data.sendall(content)
        data.close()
        self.offset = 0
        self.reply("226 sent")

    def do_QUIT(self, _):
        self.reply("221 bye")
        return False


def main():
    root, port, cert, key, ready, log = sys.argv[1:7]
    quirks = set(sys.argv[7:])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", int(port)))
    open(ready, "w").close()
    while True:
        raw, _ = listener.accept()
        try:
            control = context.wrap_socket(raw, server_side=True)
            Session(control, context, root, log, quirks).serve()
        except (OSError, ssl.SSLError):
            pass
        raw.close()


if __name__ == "__main__":
    main()
