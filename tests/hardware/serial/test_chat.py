"""chat against a scripted modem on a pseudo-terminal: the modem waits for
each text the script sends and answers."""

import os
import signal

import pytest

# Each case: the operands, the modem's steps (("wait", text) until chat has
# sent it, ("say", text) to answer), then the exit status and what standard
# error holds. Every byte chat sends must be waited for.
DIALOGUES = [
    ("a whole dialogue",
     "ABORT BUSY '' ATZ OK ATDT123 CONNECT ''",
     [("wait", b"ATZ\r"), ("say", b"ATZ\r\r\nOK\r\n"), ("wait", b"ATDT123\r"),
      ("say", b"\r\nCONNECT 9600\r\n"), ("wait", b"\r")], 0, ""),
    ("an abort string before the expected text: 4 plus its index",
     "ABORT 'NO CARRIER' ABORT BUSY '' ATD CONNECT ''",
     [("wait", b"ATD\r"), ("say", b"BUSY")], 5, ""),
    ("a forgotten abort string no longer counts",
     "ABORT BUSY ABORT NO CLR_ABORT BUSY '' ATD CONNECT ok",
     [("wait", b"ATD\r"), ("say", b"BUSY CONNECT"), ("wait", b"ok\r")], 0, ""),
    ("a time-out",
     "TIMEOUT 1 OK ''", [], 3, ""),
    ("a met alternative skips its send, the other alternatives and the next expect",
     "'' hi -ready go -alt1 x1 -alt2 x2 gate after",
     [("wait", b"hi\r"), ("say", b"ready"), ("wait", b"after\r")], 0, ""),
    ("a met alternative with nothing after it ends the script",
     "'' hi -ready go -alt1 x1", [("wait", b"hi\r"), ("say", b"ready")], 0, ""),
    ("a missed alternative sends its string and the script goes on",
     "TIMEOUT 1 -never retry ok done",
     [("wait", b"retry\r"), ("say", b"ok"), ("wait", b"done\r")], 0, ""),
    ("a missed alternative ended by an abort string goes on too",
     "ABORT BUSY -never retry ok done",
     [("say", b"BUSY"), ("wait", b"retry\r"), ("say", b"ok"), ("wait", b"done\r")], 0, ""),
    ("escapes, and \\c leaves out the carriage return",
     r"'' 'a^Bb\sc\Nd\\e\c' '^C\N' '\d\pdone'",
     [("wait", b"a\x02b c\0d\\e"), ("say", b"x\x03\0"), ("wait", b"done\r")], 0, ""),
    ("a send string from a file, trimmed",
     "'' @/tmp/answer",
     [("wait", b"secret\r")], 0, ""),
    ("SAY and ECHO",
     "SAY hello ECHO ON '' go ok ''",
     [("wait", b"go\r"), ("say", b"ok"), ("wait", b"\r")], 0, "chat: hello"),
    ("a text as long as the window is refused",
     "'" + "x" * 1024 + "' ''", [], 1, ""),
    ("a keyword without its argument",
     "'' go TIMEOUT", [("wait", b"go\r")], 2, "Usage:"),
]


@pytest.mark.parametrize("operands, steps, status, stderr", [d[1:] for d in DIALOGUES],
                         ids=[d[0] for d in DIALOGUES])
def test_dialogue(sandbox, start_on_pty, operands, steps, status, stderr):
    sandbox.write("tmp/answer", "  secret \n")
    chat = start_on_pty("chat " + operands)
    for what, text in steps:
        if what == "wait":
            assert chat.wait_for(text) == text
        else:
            chat.send(text)
    result = chat.finish()
    assert result[0] == status
    # Nothing was sent that the modem did not wait for.
    assert result[1] == b""
    assert stderr in result[2]


def test_echo_and_record(sandbox, start_on_pty):
    chat = start_on_pty("chat RECORD /tmp/log ECHO ON '' go OK '' RECORD OFF")
    assert chat.wait_for(b"go\r") == b"go\r"
    chat.send(b"noise OK")
    assert chat.wait_for(b"\r") == b"\r"
    status, rest, stderr = chat.finish()
    assert (status, rest) == (0, b"")
    assert "noise OK" in stderr
    assert sandbox.read("tmp/log") == b"noise OK"


# Where a signal finds the script: while a text is expected it ends it as a
# time-out does, anywhere else as an error. The modem reads nothing, so a
# long send waits for room on the line.
SIGNALLED = [
    ("while expecting", "OK ''", 3),
    ("while sending", "'' @/tmp/big", 2),
    ("while pausing in a send", r"'' '\d\d\d\d\d\d\d\d\d\dlate'", 2),
]


@pytest.mark.parametrize("number", [signal.SIGHUP, signal.SIGINT, signal.SIGPIPE,
                                    signal.SIGTERM], ids=lambda n: n.name)
@pytest.mark.parametrize("operands, status", [s[1:] for s in SIGNALLED],
                         ids=[s[0] for s in SIGNALLED])
def test_signal(sandbox, start_on_pty, operands, status, number):
    sandbox.write("tmp/big", "x" * (1 << 20))
    chat = start_on_pty("chat " + operands)
    os.kill(chat.waiting_pid("chat"), number)
    result = chat.finish()
    assert result[0] == status
    assert b"late" not in result[1]


def test_hangup_ignored(start_on_pty):
    chat = start_on_pty("chat HANGUP OFF OK done")
    os.kill(chat.waiting_pid("chat"), signal.SIGHUP)
    chat.send(b"OK")
    assert chat.wait_for(b"done\r") == b"done\r"
    assert chat.finish()[0] == 0
