"""sendmail against a scripted SMTP server on its helper pipes, and against
the machine's aiosmtpd over the sandbox's loopback."""

import json
import os
import socket
import subprocess
import sys

import pytest

from daemons import Background, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))

# Greets before it is asked, logs every line it gets to /tmp/log and answers
# as a server would; a recipient beginning with "bad" is refused, and so is
# DATA when REFUSE_DATA is set.
SCRIPTED_SERVER = r"""#!/bin/sh
cr=$(printf '\r')
reply() { printf '%s\r\n' "$1"; }
reply "220 scripted ready"
while IFS= read -r line; do
    printf '%s\n' "${line%$cr}" >> /tmp/log
    case $line in
    EHLO*) reply "250-scripted"; reply "250-SIZE 100000"; reply "250 HELP" ;;
    "RCPT TO:<bad"*) reply "550 no such user" ;;
    DATA*)
        if [ -n "$REFUSE_DATA" ]; then reply "554 no thanks"; continue; fi
        reply "354 go ahead"
        while IFS= read -r line; do
            printf '%s\n' "${line%$cr}" >> /tmp/log
            [ "$line" = ".$cr" ] && break
        done
        reply "250 queued" ;;
    QUIT*) reply "221 bye"; exit 0 ;;
    *) reply "250 ok" ;;
    esac
done
"""


@pytest.fixture
def scripted(sandbox):
    sandbox.write("bin/smtp-script", SCRIPTED_SERVER, mode=0o755)
    return sandbox


def conversation(box):
    return box.read("tmp/log").decode().splitlines()


def envelope(log):
    return [line for line in log if line.split(" ")[0] in ("EHLO", "MAIL", "RCPT", "DATA")]


def data_of(log):
    start = log.index("DATA") + 1
    return log[start:log.index(".", start)]


def test_headers_generated_recipients_and_dot_stuffing(scripted):
    message = "Subject: hi\r\n\r\n.\r\n..two\r\nlast"
    result = scripted.run("sendmail -H smtp-script -f me@here.example a@x.example b@y.example",
                          stdin=message)
    assert result.status == 0, result.stderr
    log = conversation(scripted)
    # The greeting came before the NOOP's answer.
    assert log[0] == "NOOP"
    assert envelope(log)[1:] == ["MAIL FROM:<me@here.example>", "RCPT TO:<a@x.example>",
                                 "RCPT TO:<b@y.example>", "DATA"]
    assert data_of(log) == ["Subject: hi", "To: a@x.example,", " b@y.example", "", "..",
                            "...two", "last"]
    assert log[-1] == "QUIT"


@pytest.mark.parametrize("message, headers, recipients", [
    # A quoted comma is no separator; the address inside angle brackets is taken.
    ("To: \"Doe, Jane\" <jane@x.example>, joe@y.example\nSubject: s\n\nbody\n",
     ["To: \"Doe, Jane\" <jane@x.example>, joe@y.example", "Subject: s"],
     ["jane@x.example", "joe@y.example"]),
    # Bcc lines and their continuations name recipients but are not sent.
    ("Bcc: hidden@x.example,\n more@x.example\ncc: seen@y.example\nTo: to@z.example\n\nb\n",
     ["cc: seen@y.example", "To: to@z.example"],
     ["hidden@x.example", "more@x.example", "seen@y.example", "to@z.example"]),
    # CR LF input: the empty line ends the headers, so a body line that looks
    # like a header names no recipient.
    ("To: a@x.example\r\n\r\ncc: body@x.example\r\n",
     ["To: a@x.example"], ["a@x.example"]),
])
def test_recipients_from_headers(scripted, message, headers, recipients):
    result = scripted.run("sendmail -t -H smtp-script -f me@here.example", stdin=message)
    assert result.status == 0, result.stderr
    log = conversation(scripted)
    assert [line[9:-1] for line in log if line.startswith("RCPT")] == recipients
    data = data_of(log)
    assert data[:data.index("")] == headers


@pytest.mark.parametrize("message, data", [
    # A line that is no header ends the headers; an empty line parts them.
    ("Subject: s\nplain text\n", ["Subject: s", "", "plain text"]),
    # A header line that begins with a dot is stuffed as well.
    (".X: y\n\nb\n", ["..X: y", "", "b"]),
    # Input that ends during the headers: they, an empty line, the end.
    ("Subject: only\n", ["Subject: only", ""]),
])
def test_data_layout(scripted, message, data):
    result = scripted.run("sendmail -H smtp-script -f me@here.example To@x.example",
                          stdin="To: To@x.example\n" + message)
    assert result.status == 0, result.stderr
    assert data_of(conversation(scripted)) == ["To: To@x.example"] + data


@pytest.mark.parametrize("what, arguments, message, env, stderr, delivered", [
    ("a refused recipient", ["bad@x.example", "good@x.example"], "To: x\n\nb\n", {},
     "Bad recipient: <bad@x.example>", True),
    ("a malformed recipient", ["sp ace@x.example", "good@x.example"], "To: x\n\nb\n", {},
     "bad address 'sp ace@x.example'", True),
    ("a refused DATA", ["good@x.example"], "To: x\n\nb\n", {"REFUSE_DATA": "1"},
     "DATA failed", False),
    ("too many header lines", ["good@x.example"], "X: y\n" * 256 + "\nb\n", {},
     "more than 255 header lines", False),
])
def test_failures_give_status_1(scripted, what, arguments, message, env, stderr, delivered):
    result = scripted.run(["sendmail", "-H", "smtp-script", "-f", "me@x.example", *arguments],
                          stdin=message, env=env)
    assert result.status == 1, what
    assert stderr in result.stderr
    log = conversation(scripted)
    assert ("RCPT TO:<good@x.example>" in log) == (what != "too many header lines")
    assert ("." in log) == delivered
    assert log[-1] == "QUIT"


def test_255_header_lines_are_sent(scripted):
    result = scripted.run("sendmail -H smtp-script -f me@x.example a@x.example",
                          stdin="X: y\n" * 255 + "\nb\n")
    assert result.status == 0, result.stderr
    assert data_of(conversation(scripted)).count("X: y") == 255


@pytest.mark.parametrize("what, command, stderr", [
    ("a sender with a line break", "sendmail -H smtp-script -f 'a@x\nRCPT TO:<b@y>' c@z",
     "bad sender address"),
    ("a helper that fails", "sendmail -H 'exit 3' -f a@x.example b@x.example",
     "helper exited (3)"),
    ("an unknown AUTH method", "sendmail -H smtp-script -amCRAM a@x.example",
     "unsupported AUTH method CRAM"),
    ("no credentials", "sendmail -H smtp-script -f a@x -auuser b@x", "no username or password"),
    ("a helper that closes its output but runs on",
     "sendmail -H 'echo 250 ok; exec cat >/dev/null' -f a@x b@x", "EHLO "),
    ("a server that stops answering", "sendmail -w 1 -H 'read x; sleep 30' -f a@x b@x",
     "timed out"),
])
def test_fatal_errors(scripted, what, command, stderr):
    result = scripted.run(["sh", "-c", command + " 4</dev/null"], stdin="To: x\n\nb\n")
    assert result.status == 1, what
    assert stderr in result.stderr, result.stderr


def test_verbose_trace(scripted):
    result = scripted.run("sendmail -v -H smtp-script -f a@x.example b@x.example",
                          stdin="Subject: s\n\nb\n")
    assert result.status == 0
    assert "sendmail: send:'MAIL FROM:<a@x.example>'" in result.stderr
    assert "sendmail: recv:'250 HELP'" in result.stderr


def test_default_sender_is_the_user_at_the_canonical_host(scripted):
    host = socket.gethostname()
    scripted.write("etc/hosts", f"127.0.0.1 mail.example {host}\n")
    result = scripted.run("sendmail -H smtp-script b@x.example", stdin="\nb\n")
    assert result.status == 0, result.stderr
    assert "MAIL FROM:<root@mail.example>" in conversation(scripted)


@pytest.fixture
def smtp_peer(sandbox):
    """aiosmtpd listening on port 2525 of the sandbox's loopback."""
    with Background(sandbox, "sleep 600") as daemon:
        wait_for(lambda: daemon.pid_of("sleep"), "the sandbox")
        record = sandbox.path("tmp/received")
        with daemon.popen_inside(["net"], [sys.executable, os.path.join(HERE, "smtp_peer.py"),
                                           "2525", record],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE) as peer:
            assert peer.stdout.readline() == b"ready\n"

            def received():
                if not os.path.exists(record):
                    return []
                with open(record) as f:
                    return [json.loads(line) for line in f]
            daemon.received = received
            yield daemon
            peer.stdin.close()


MESSAGE = "From: me\nTo: you@x.example\nSubject: test\n\nline one\n.\n..\nend\n"


@pytest.mark.parametrize("auth", ["", "-aualice '-apopen sesame'",
                                  "-aualice '-apopen sesame' -amPLAIN"])
def test_delivery_to_aiosmtpd(smtp_peer, auth):
    result = smtp_peer.run_inside(f"sendmail -S 127.0.0.1:2525 {auth} -f me@x.example "
                                  "-t bad@x.example", stdin=MESSAGE)
    # The refused recipient is reported; the accepted one still gets it.
    assert result.returncode == 1
    assert "Bad recipient: <bad@x.example>" in result.stderr
    [got] = smtp_peer.received()
    assert got["sender"] == "me@x.example"
    assert got["recipients"] == ["you@x.example"]
    assert got["authenticated"] == bool(auth)
    assert got["data"] == MESSAGE.replace("\n", "\r\n")


def test_credentials_from_descriptor_4(smtp_peer):
    result = smtp_peer.run_inside(["sh", "-c", "printf 'alice\\nopen sesame\\n' > /tmp/c && "
                                   "sendmail -amLOGIN -S 127.0.0.1:2525 -f me@x y@x.example 4</tmp/c"],
                                  stdin="Subject: s\n\nb\n")
    assert result.returncode == 0, result.stderr
    assert smtp_peer.received()[0]["authenticated"]


def test_wrong_password_is_refused(smtp_peer):
    result = smtp_peer.run_inside("sendmail -aualice -apwrong -S 127.0.0.1:2525 -f me@x y@x",
                                  stdin="b\n")
    assert result.returncode == 1
    assert "sendmail: <password> failed" in result.stderr
    assert "wrong" not in result.stderr
    assert smtp_peer.received() == []
