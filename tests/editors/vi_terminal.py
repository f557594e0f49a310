"""vi on a 24x80 terminal, for the tests: keys typed and a wait for the mode
the status line shows after each ESC that ends insert or replace mode (so no
key after it is taken for part of an escape sequence), the status line, and
the terminal modes left behind."""

import termios

ESC = "\x1b"
ROWS = 24
STATUS_ROW = ROWS - 1


class Vi:
    def __init__(self, sandbox, terminal, content=None, args="", name="/tmp/f", env=None,
                 user=None):
        self.sandbox = sandbox
        if content is not None:
            sandbox.write(name, content)
        command = ["vi", *args.split(), *([name] if name else [])]
        self.status_row = STATUS_ROW
        self.term = terminal(command, env=env, send_in_key_mode=True, user=user)
        self.term.wait_for(lambda t: t.in_key_mode() and self.status() != "",
                           what="the status line")

    def status(self):
        return self.term.line(self.status_row)

    def resize(self, rows, columns):
        self.term.resize(rows, columns)
        self.status_row = rows - 1

    def type(self, keys):
        """Types keys: text is sent a byte for each character."""
        self.term.send(keys.encode("latin-1") if isinstance(keys, str) else keys)

    def wait_mode(self, letter):
        self.term.wait_for(lambda t: self.status().startswith(letter + " "),
                           what=f"mode {letter}")

    def insert(self, keys):
        """Types keys that end in insert or replace mode, then ESC, and waits
        for command mode."""
        self.type(keys)
        self.term.wait_for(lambda t: self.status()[:2] in ("I ", "R "), what="insert mode")
        self.term.send(ESC)
        self.wait_mode("-")

    def ex(self, command):
        self.type(":" + command + "\r")

    def wait_status(self, text):
        self.term.wait_for(lambda t: text in self.status(), what=f"status {text!r}")

    def quit(self, keys=":q!\r"):
        """Ends vi; returns its status after checking the terminal it left."""
        if keys:
            self.type(keys)
        self.term.wait_for(lambda t: not t.child.isalive(), what="vi to end")
        attributes = termios.tcgetattr(self.term.child.child_fd)
        status = self.term.wait_exit()
        self.modes = attributes
        return status

    def file(self, name="/tmp/f"):
        return self.sandbox.read(name)
