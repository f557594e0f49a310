import re
import socket

import pytest

STAMP = rb"\w{3} [ \d]\d \d\d:\d\d:\d\d"


def run_logger(sandbox, arguments, stdin=""):
    """Runs logger with "/dev/log" bound by the test; returns the result and
    the datagrams received."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as receiver:
        receiver.bind(sandbox.path("tmp/log.sock"))
        result = sandbox.run(["sh", "-c", "ln -s /tmp/log.sock /dev/log && exec logger " +
                              arguments], stdin=stdin)
        receiver.setblocking(False)
        datagrams = []
        while True:
            try:
                datagrams.append(receiver.recv(4096))
            except BlockingIOError:
                return result, datagrams


@pytest.mark.parametrize("arguments, priority, tag, text", [
    ("hello world", 13, b"root", b"hello world"),
    ("-p local3.err -t mine a  b", 155, b"mine", b"a b"),
    ("-p daemon.info x", 30, b"root", b"x"),
    ("-p warn x", 12, b"root", b"x"),
    ("-p 3 x", 11, b"root", b"x"),
    ("-p 16.3 x", 19, b"root", b"x"),
    ("-p security.emerg x", 32, b"root", b"x"),
])
def test_message_words(sandbox, arguments, priority, tag, text):
    result, datagrams = run_logger(sandbox, arguments)
    assert result.status == 0, result.stderr
    assert len(datagrams) == 1
    assert re.fullmatch(b"<%d>" % priority + STAMP + b" " + tag + b": " + re.escape(text),
                        datagrams[0]), datagrams


def test_standard_input_line_by_line(sandbox):
    result, datagrams = run_logger(sandbox, "-t t -s", stdin="one\n\ntwo\n" + "x" * 1500 + "\n")
    assert result.status == 0
    texts = [d.split(b": ", 1)[1] for d in datagrams]
    # Lines of more than 1023 bytes are sent in pieces; empty lines not at all.
    assert texts == [b"one", b"two", b"x" * 1023, b"x" * 477]
    assert result.stderr.startswith("t: one\nt: two\n")


@pytest.mark.parametrize("arguments, message", [
    ("-p nosuch.err x", "logger: unknown facility name: nosuch\n"),
    ("-p user.loud x", "logger: unknown priority name: loud\n"),
    ("-p loud x", "logger: unknown priority name: loud\n"),
])
def test_unknown_names(sandbox, arguments, message):
    result, datagrams = run_logger(sandbox, arguments)
    assert (result.status, result.stderr, datagrams) == (1, message, [])
