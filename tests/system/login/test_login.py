"""login on a line of the sandbox's own devpts: who gets in, who does not and
what every refusal looks like, the records, files and environment of a
login."""

import os
import struct

import pytest

from accounts import NOBODY, PASSWORDS, make_accounts, make_setuid
from login_records import LAYOUT, USER_PROCESS
from terminal import driver_path


def start(sandbox, terminal, arguments="", env=None):
    return terminal(f"{relay(sandbox)} login {arguments}", env=env, columns=160)


def relay(sandbox):
    if os.path.exists(sandbox.path("bin/pty_relay")):
        return "/bin/pty_relay"
    return sandbox.install(driver_path("pty_relay"))


def records(sandbox, name):
    data = sandbox.read(name)
    size = struct.calcsize(LAYOUT)
    return [struct.unpack(LAYOUT, data[at:at + size]) for at in range(0, len(data), size)]


def test_a_right_password_starts_the_login_shell(sandbox, terminal):
    make_accounts(sandbox)
    sandbox.write("etc/motd", "message of the day\n")
    term = start(sandbox, terminal, env={"KEEP": "lost", "TERM": "vt100"})
    term.wait_for_text("login: ")
    term.send("alice\r")
    term.wait_for_text("Password:")
    term.send(PASSWORDS["alice"] + "\r")
    assert term.wait_exit() == 0
    text = term.text()
    assert "message of the day" in text
    assert ("shell -sh as 1000:1000 user=alice home=/home/alice in /home/alice term=vt100 keep="
            in text)
    assert PASSWORDS["alice"] not in text
    [record] = records(sandbox, "var/run/utmp")
    assert (record[0], record[2].rstrip(b"\0"), record[4].rstrip(b"\0")) == (
        USER_PROCESS, b"pts/0", b"alice")
    assert records(sandbox, "var/log/wtmp") == [record]


@pytest.mark.parametrize("name, asked", [
    ("alice", True),       # a wrong password
    ("nosuch", True),      # an unknown user is asked as well
    ("root:x", True),      # a forged name is no account
    ("locked", False),     # locked in /etc/passwd
    ("slocked", False),    # locked in /etc/shadow
    ("root", False),       # root on a line that /etc/securetty does not list
])
def test_refusals_look_alike(sandbox, terminal, name, asked):
    make_accounts(sandbox)
    sandbox.write("etc/securetty", "console\ntty1\n")
    term = start(sandbox, terminal)
    term.wait_for_text("login: ")
    term.send(name + "\r")
    if asked:
        term.wait_for_text("Password:")
        term.send("wrong\r")
    term.wait_for_text("Login incorrect")
    assert ("Password:" in term.text()) == asked
    assert "shell" not in term.text()
    # The next name is asked at once; the end of input ends the login.
    term.wait_for(lambda t: t.text().count("login:") == 2)
    term.send("\x04")
    assert term.wait_exit() == 1


def test_three_failures_end_the_login(sandbox, terminal):
    make_accounts(sandbox)
    term = start(sandbox, terminal, "alice")
    for attempt in range(3):
        # The name is asked again after a failure.
        if attempt:
            term.wait_for(lambda t: t.text().count("login:") == attempt)
            term.send("alice\r")
        term.wait_for(lambda t: t.text().count("Password:") == attempt + 1)
        term.send("wrong\r")
        term.wait_for(lambda t: t.text().count("Login incorrect") == attempt + 1, timeout=15)
    assert term.wait_exit() == 1
    assert "shell" not in term.text()


def test_root_may_log_in_without_a_password_with_f_and_on_a_listed_line(sandbox, terminal):
    make_accounts(sandbox)
    sandbox.write("etc/securetty", "pts/0\n")
    term = start(sandbox, terminal, "-p -f alice", env={"KEEP": "kept"})
    assert term.wait_exit() == 0
    assert "shell -sh as 1000:1000 user=alice home=/home/alice in /home/alice" in term.text()
    assert "keep=kept" in term.text() and "Password" not in term.text()
    term = start(sandbox, terminal, "root")
    term.wait_for_text("Password:")
    term.send(PASSWORDS["root"] + "\r")
    assert term.wait_exit() == 0
    assert "shell -sh as 0:0 user=root home=/root in /root" in term.text()


def test_nologin_stops_everyone_but_root(sandbox, terminal):
    make_accounts(sandbox)
    sandbox.write("etc/nologin", "")
    term = start(sandbox, terminal, "open")
    assert term.wait_exit() == 1
    assert "System closed for routine maintenance" in term.text()
    sandbox.write("etc/nologin", "back at noon\n")
    term = start(sandbox, terminal, "-f root")
    assert term.wait_exit() == 0
    assert "shell -sh as 0:0" in term.text() and "noon" not in term.text()


def test_f_is_for_root_only(sandbox):
    make_accounts(sandbox)
    make_setuid(sandbox)
    result = sandbox.run("login -f root", user=NOBODY)
    assert (result.status, result.stderr) == (1, "login: -f is for root only\n")


def test_without_a_terminal_login_ends_quietly(sandbox):
    make_accounts(sandbox)
    result = sandbox.run("login alice")
    assert (result.status, result.stdout, result.stderr) == (1, "", "")
