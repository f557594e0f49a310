"""popmaildir against a scripted POP3 server on its standard input and
output, and through a helper program."""

import hashlib
import os
import re
import subprocess

import pytest

MESSAGES = [b"Subject: one\r\n\r\nfirst\r\n",
            b"Subject: two\r\n\r\n..dotted\r\n.\r\nbare\nlf\r\n",
            b"Subject: three\r\n\r\nthird\r\n"]
PASSWORD = "s3cret word"


def stuffed(message):
    return b"".join(b"." + line if line.startswith(b".") else line
                    for line in message.splitlines(keepends=True))


class Pop3Server:
    """Answers popmaildir's commands, keeping them in `commands`; cut, a
    message number, makes the server hang up in the middle of that message."""

    def __init__(self, messages=MESSAGES, greeting="+OK ready", cut=None):
        self.messages = messages
        self.greeting = greeting
        self.cut = cut
        self.commands = []

    def answer(self, command):
        verb, _, rest = command.partition(" ")
        if verb == "PASS":
            return b"+OK in\r\n" if rest == PASSWORD else b"-ERR wrong password\r\n"
        if verb == "APOP":
            stamp = re.search(r"<[^>]*>", self.greeting).group(0)
            digest = hashlib.md5((stamp + PASSWORD).encode()).hexdigest()
            return b"+OK in\r\n" if rest == f"alice {digest}" else b"-ERR no\r\n"
        if verb == "STAT":
            return b"+OK %d 100\r\n" % len(self.messages)
        if verb in ("RETR", "TOP"):
            n = int(rest.split()[0])
            body = stuffed(self.messages[n - 1])
            if n == self.cut:
                return b"+OK\r\n" + body[:10]
            return b"+OK\r\n" + body + b".\r\n"
        return b"+OK\r\n"

    def serve(self, process):
        try:
            self.converse(process)
        except BrokenPipeError:
            pass  # popmaildir ended early; its status tells why

    def converse(self, process):
        process.stdin.write(self.greeting.encode() + b"\r\n")
        process.stdin.flush()
        for line in process.stdout:
            command = line.decode().rstrip("\r\n")
            self.commands.append(command)
            reply = self.answer(command)
            process.stdin.write(reply)
            process.stdin.flush()
            if command.split()[0] in ("RETR", "TOP") and int(command.split()[1]) == self.cut:
                process.stdin.close()
                break
            if command == "QUIT":
                break


@pytest.fixture
def maildir(sandbox):
    for sub in ("tmp", "new", "cur"):
        os.makedirs(sandbox.path("tmp/md", sub))
    sandbox.write("tmp/credentials", f"alice\n{PASSWORD}\n")
    return sandbox


def fetch(box, options="", server=None, before=""):
    server = server or Pop3Server()
    command = f"{before}exec popmaildir {options} /tmp/md 3</tmp/credentials"
    with subprocess.Popen(box.command_line(["sh", "-c", command]), stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=box.environment()) as process:
        server.serve(process)
        if not process.stdin.closed:
            process.stdin.close()
        status = process.wait(timeout=30)
        errors = process.stderr.read().decode()
    box.check_sanitizer_reports()
    return server.commands, status, errors


def stored(box, sub="new"):
    directory = box.path("tmp/md", sub)
    names = sorted(os.listdir(directory))
    for name in names:
        assert re.fullmatch(r"\d+\.\d+\.[^/]+", name), name
    return [box.read(f"tmp/md/{sub}/{name}") for name in names]


def test_messages_are_stored_newest_first_and_deleted(maildir):
    commands, status, errors = fetch(maildir)
    assert status == 0, errors
    assert commands == ["USER alice", f"PASS {PASSWORD}", "STAT", "RETR 3", "DELE 3",
                        "RETR 2", "DELE 2", "RETR 1", "DELE 1", "QUIT"]
    # File names grow with the clock: fetched first, the last sorts first.
    assert stored(maildir) == MESSAGES[::-1]
    assert stored(maildir, "tmp") == []


@pytest.mark.parametrize("options, server, expected", [
    ("-k", Pop3Server(), ["STAT", "RETR 3", "RETR 2", "RETR 1", "QUIT"]),
    ("-k -T -H 5", Pop3Server(), ["STAT", "TOP 3 5", "TOP 2 5", "TOP 1 5", "QUIT"]),
    ("-s -k", Pop3Server(MESSAGES[:1]), ["STAT", "RETR 1", "QUIT"]),
])
def test_fetch_commands(maildir, options, server, expected):
    commands, status, errors = fetch(maildir, options, server)
    assert status == 0, errors
    assert [c for c in commands if c.split()[0] not in ("USER", "PASS")] == expected
    assert ("USER alice" in commands) == ("-s" not in options)
    assert len(stored(maildir)) == len(server.messages)


@pytest.mark.parametrize("greeting, login", [
    ("+OK <1896.697170952@pop.example> ready", "APOP alice "
     + hashlib.md5(f"<1896.697170952@pop.example>{PASSWORD}".encode()).hexdigest()),
    ("+OK ready, no stamp", "USER alice"),
])
def test_apop_when_the_greeting_offers_it(maildir, greeting, login):
    commands, status, errors = fetch(maildir, "-a", Pop3Server(greeting=greeting))
    assert status == 0, errors
    assert commands[0] == login


def test_a_refused_password_is_not_shown(maildir):
    maildir.write("tmp/credentials", "alice\nwrong\n")
    commands, status, errors = fetch(maildir)
    assert status == 1
    assert "PASS **** failed, reply was: -ERR wrong password" in errors
    assert "wrong\n" not in errors and "PASS wrong" not in errors
    assert "STAT" not in commands


def test_end_of_input_inside_a_message_keeps_it_on_the_server(maildir):
    commands, status, errors = fetch(maildir, server=Pop3Server(cut=2))
    assert status == 1
    assert "connection closed during message 2" in errors
    assert commands[-2:] == ["DELE 3", "RETR 2"]
    # Only the whole message was stored; nothing half-written is left.
    assert stored(maildir) == [MESSAGES[2]]
    assert stored(maildir, "tmp") == []


def test_a_failed_move_stops_before_delete(maildir):
    os.rmdir(maildir.path("tmp/md/new"))
    commands, status, errors = fetch(maildir)
    assert status == 1
    assert "can't move 'tmp/" in errors
    assert commands[-2:] == ["RETR 3", "QUIT"]


def test_a_failed_write_stops_before_delete(maildir):
    """tmp/ is a tmpfs of one page, too small for the message: the server
    is told to delete nothing, and no part of it is left behind."""
    big = b"Subject: big\r\n\r\n" + b"z" * 20000 + b"\r\n"
    commands, status, errors = fetch(maildir, server=Pop3Server([MESSAGES[0], big]),
                                     before="mount -t tmpfs -o size=4k none /tmp/md/tmp && ")
    assert status == 1
    assert "can't write 'tmp/" in errors and "No space left on device" in errors
    assert commands[-2:] == ["RETR 2", "QUIT"]
    assert stored(maildir) == []


def test_long_lines_are_read_in_bounded_pieces(maildir):
    """A greeting and a message line of 32 MiB pass under a 20 MB limit on
    the address space; the line's CR and LF fall into two pieces, and the
    line after it is still unstuffed."""
    if maildir.dynamic:
        pytest.skip("the address sanitizer cannot run within a limit on the address space")
    long_line = b"y" * (32 * 1024 * 1024 - 1)
    message = b"Subject: long\r\n\r\n" + long_line + b"\r\n.dot\r\n"
    server = Pop3Server([message], greeting="+OK " + "x" * (32 * 1024 * 1024))
    commands, status, errors = fetch(maildir, server=server, before="ulimit -v 20000; ")
    assert status == 0, errors
    assert commands[-3:] == ["RETR 1", "DELE 1", "QUIT"]
    assert stored(maildir) == [message]


DELIVER = ("#!/bin/sh\ncat > /tmp/delivered.$FILENAME.tmp\n"
           "mv /tmp/delivered.$FILENAME.tmp /tmp/out/$(basename $FILENAME)\nexit $STATUS\n")


@pytest.mark.parametrize("delivery_status, status, delivered", [
    (0, 0, 3),
    (99, 0, 1),
    # A failing program is reported and the next message is tried.
    (5, 1, 3),
])
def test_delivery_program(maildir, delivery_status, status, delivered):
    maildir.write("bin/deliver", DELIVER.replace("$STATUS", str(delivery_status)), mode=0o755)
    os.makedirs(maildir.path("tmp/md/tmp/x"), exist_ok=True)
    os.makedirs(maildir.path("tmp/out"))
    os.makedirs(maildir.path("tmp/delivered.tmp"))
    commands, got, errors = fetch(maildir, "-F nothing -M deliver")
    assert got == status, errors
    assert not any(c.startswith("DELE") for c in commands)
    assert commands[-1] == "QUIT"
    out = maildir.path("tmp/out")
    assert sorted(maildir.read(f"tmp/out/{n}") for n in os.listdir(out)) == \
        sorted(MESSAGES[3 - delivered:])
    assert stored(maildir) == []
    if delivery_status == 5:
        assert "delivery helper exited (5)" in errors


POP3_SCRIPT = r"""#!/bin/sh
cr=$(printf '\r')
printf '+OK hello\r\n'
while IFS= read -r line; do
    line=${line%$cr}
    echo "$line" >> /tmp/pop3.log
    case $line in
    "STAT") printf '+OK 1 20\r\n' ;;
    "RETR 1") printf '+OK\r\nSubject: via helper\r\n\r\n..hi\r\n.\r\n' ;;
    "QUIT") printf '+OK bye\r\n'; exit 0 ;;
    *) printf '+OK\r\n' ;;
    esac
done
"""


def test_helper_program_carries_the_conversation(maildir):
    maildir.write("bin/pop3-script", POP3_SCRIPT, mode=0o755)
    result = maildir.run("popmaildir /tmp/md pop3-script", stdin=f"bob\n{PASSWORD}\n")
    assert result.status == 0, result.stderr
    assert stored(maildir) == [b"Subject: via helper\r\n\r\n.hi\r\n"]
    assert maildir.read("tmp/pop3.log").decode().splitlines() == [
        "USER bob", f"PASS {PASSWORD}", "STAT", "RETR 1", "DELE 1", "QUIT"]


def test_bad_maildir(sandbox):
    result = sandbox.run("popmaildir -s /nonexistent", stdin="")
    assert result.status == 1
    assert "can't change directory to '/nonexistent'" in result.stderr
