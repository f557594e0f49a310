"""The terminal: a program run in the sandbox on a pty of a given size, with a
screen emulator that follows everything the program writes.

    term = Terminal(sandbox, "vi /tmp/file", rows=24, columns=80)
    term.wait_for_text("~")
    term.send("ihello\\x1b")
    term.wait_for(lambda t: t.line(0).startswith("hello"))
    assert term.cursor == (5, 0)
    term.close()

Every wait is for a condition on the screen (or the program's end), polled
as output arrives, with a deadline; none is for a fixed time. In tests the
`terminal` fixture starts terminals and closes them at the end.
"""

import os
import termios
import time

import pexpect
import pyte

DEFAULT_TIMEOUT = 10
READ_SIZE = 65536
# The longest a single read waits for output before the condition is tested
# again; it bounds a poll, it is not a delay.
POLL_INTERVAL = 0.05


class _Screen(pyte.Screen):
    """A screen that also counts the bells it heard."""

    def __init__(self, columns, rows):
        super().__init__(columns, rows)
        self.bells = 0

    def bell(self, *args):
        self.bells += 1


class TerminalTimeout(AssertionError):
    pass


class Terminal:
    def __init__(self, sandbox, command, rows=24, columns=80, env=None, cwd="/tmp",
                 timeout=DEFAULT_TIMEOUT, send_in_key_mode=False, user=None):
        """With send_in_key_mode, every send first waits until the program
        reads keys one by one (canonical input off): keys typed before it is
        ready would be echoed by the terminal itself. user, a (uid, gid) pair,
        runs the program as that user."""
        self.sandbox = sandbox
        self.send_in_key_mode = send_in_key_mode
        self.timeout = timeout
        self.screen = _Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.output = bytearray()
        argv = sandbox.command_line(command, cwd, user=user)
        environment = sandbox.environment({"TERM": "xterm", **(env or {})})
        self.child = pexpect.spawn(argv[0], argv[1:], env=environment, dimensions=(rows, columns))
        self.exit_status = None

    # Input.

    def send(self, keys):
        """Types keys: text (sent as UTF-8) or bytes."""
        data = keys.encode() if isinstance(keys, str) else keys
        if self.send_in_key_mode:
            self.wait_for_key_mode()
        self.child.send(data)

    def in_key_mode(self):
        """Whether the program has turned canonical input off."""
        return not termios.tcgetattr(self.child.child_fd)[3] & termios.ICANON

    def wait_for_key_mode(self, timeout=None):
        return self.wait_for(lambda t: t.in_key_mode(), timeout, "the terminal in key mode")

    def resize(self, rows, columns):
        """Changes the window size; the program gets SIGWINCH."""
        self.screen.resize(rows, columns)
        self.child.setwinsize(rows, columns)

    # Output.

    def _read(self, wait):
        """Feeds what the program wrote within wait seconds to the screen;
        False at end of output."""
        try:
            data = self.child.read_nonblocking(READ_SIZE, timeout=wait)
        except pexpect.TIMEOUT:
            return True
        except pexpect.EOF:
            return False
        self.output += data
        self.stream.feed(data)
        return True

    def wait_for(self, condition, timeout=None, what=None):
        """Waits until condition(self) holds; fails with the screen shown when
        the deadline passes or the program ends first."""
        deadline = time.monotonic() + (timeout or self.timeout)
        alive = True
        while True:
            if condition(self):
                return self
            if not alive:
                self._fail(f"the program ended before {what or 'the condition'}")
            if time.monotonic() > deadline:
                self._fail(f"timed out waiting for {what or 'the condition'}")
            alive = self._read(POLL_INTERVAL)

    def wait_for_text(self, text, timeout=None):
        """Waits until the screen shows text; it may span rows ("\n" between
        them, trailing blanks of each row not counted)."""
        def shown(t):
            return text in t.text() or text in "\n".join(t.screen.display)
        return self.wait_for(shown, timeout, repr(text))

    def wait_for_output(self, data, timeout=None):
        """Waits until the raw output, from the start, holds data."""
        data = data.encode() if isinstance(data, str) else data
        return self.wait_for(lambda t: data in t.output, timeout, f"output {data!r}")

    def wait_exit(self, timeout=None):
        """Waits for the program to end and returns its exit status."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while self._read(POLL_INTERVAL):
            if time.monotonic() > deadline:
                self._fail("timed out waiting for the program to end")
        self.child.close()
        self.exit_status = self.child.exitstatus
        self.sandbox.check_sanitizer_reports()
        return self.exit_status

    def _fail(self, message):
        raise TerminalTimeout(message + "; the screen:\n" + "\n".join(self.lines()))

    # The screen.

    def lines(self):
        """The rows of the screen, trailing blanks removed."""
        return [row.rstrip() for row in self.screen.display]

    def line(self, row):
        return self.lines()[row]

    def text(self):
        return "\n".join(self.lines())

    @property
    def cursor(self):
        """(column, row) of the terminal cursor, from 0."""
        return self.screen.cursor.x, self.screen.cursor.y

    @property
    def bells(self):
        return self.screen.bells

    def close(self):
        if self.child.isalive():
            self.child.terminate(force=True)
        self.child.close()
        self.sandbox.check_sanitizer_reports()


def driver_path(name):
    """A test driver program built beside Korvane."""
    from sandbox import korvane_binary
    return os.path.join(os.path.dirname(korvane_binary()), name)
