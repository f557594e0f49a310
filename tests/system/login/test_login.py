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


def test_the_whole_road_on_a_real_serial_line(tmp_path):
    """init respawns getty on the machine's second serial line (a break on
    the console's line is the kernel's); a line break moves it to its next
    speed; login lets a user in, and after the user's logout a new getty
    lets root in to power the machine off."""
    import io
    import json
    import socket
    import time

    import pexpect
    from pexpect import fdpexpect
    from accounts import hash_of
    from guest import Guest

    guest = Guest(tmp_path)
    guest.add_file("/etc/inittab", "::sysinit:/bin/echo booted\n"
                                   "ttyS1::respawn:/sbin/getty -L 115200,9600 ttyS1 vt100\n"
                                   "::shutdown:/bin/echo shutdown ran\n")
    guest.add_file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                  "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n")
    guest.add_file("/etc/shadow", f"root:{hash_of(PASSWORDS['root'])}:19000::::::\n"
                                  f"alice:{hash_of(PASSWORDS['alice'])}:19000::::::\n", 0o600)
    guest.add_file("/etc/group", "root:x:0:\nalice:x:1000:\n")
    guest.add_file("/etc/profile", 'echo "logged in as $(id -un) on $(tty)"\n')
    guest.add_file("/var/run/utmp", "")
    guest.add_file("/var/log/wtmp", "")
    guest.image.directory("home/alice")
    qmp = os.path.join(str(tmp_path), "qmp")
    line_socket = os.path.join(str(tmp_path), "line")
    argv = guest.command("", init="/sbin/init") + [
        "-qmp", f"unix:{qmp},server=on,wait=off",
        "-chardev", f"socket,id=line,path={line_socket},server=on,wait=off",
        "-serial", "chardev:line"]
    console = pexpect.spawn(argv[0], argv[1:], timeout=60, encoding="utf-8",
                            codec_errors="replace")
    line = socket.socket(socket.AF_UNIX)
    deadline = time.monotonic() + 30
    while True:
        try:
            line.connect(line_socket)
            break
        except OSError:
            assert time.monotonic() < deadline, "no second serial line"
            time.sleep(0.05)
    terminal = fdpexpect.fdspawn(line.fileno(), timeout=60, encoding="utf-8",
                                 codec_errors="replace")
    terminal.logfile_read = seen = io.StringIO()

    def send_break():
        with socket.socket(socket.AF_UNIX) as control:
            control.connect(qmp)
            replies = control.makefile("r")
            replies.readline()
            for command in ({"execute": "qmp_capabilities"},
                            {"execute": "chardev-send-break", "arguments": {"id": "line"}}):
                control.sendall(json.dumps(command).encode() + b"\n")
                assert "return" in json.loads(replies.readline())

    def log_in(name):
        terminal.expect("login: ")
        terminal.send(name + "\r")
        terminal.expect("Password: ")
        terminal.send(PASSWORDS[name] + "\r")
        terminal.expect(f"logged in as {name} on /dev/ttyS1")

    try:
        console.expect("booted")
        terminal.expect("login: ")
        send_break()
        log_in("alice")
        terminal.send("stty speed; exit\r")
        terminal.expect("\n9600\r")
        log_in("root")
        terminal.send("who; poweroff\r")
        terminal.expect(r"root\s+ttyS1")
        console.expect("shutdown ran")
        console.expect(pexpect.EOF)
        assert "logged in as alice" in seen.getvalue()
        assert PASSWORDS["alice"] not in seen.getvalue()
    finally:
        console.close(force=True)
        line.close()


def test_the_hook_before_the_switch_and_the_remote_host(sandbox, terminal):
    make_accounts(sandbox)
    sandbox.write("tmp/hook", '#!/bin/sh\necho "$(id -u) $LOGIN_TTY $LOGIN_USER $LOGIN_UID '
                  '$LOGIN_GID $LOGIN_SHELL" > /tmp/hooked\n', 0o755)
    sandbox.write("etc/profile", 'echo "left [$LOGIN_USER$LOGIN_TTY]"\nexit 0\n')
    term = start(sandbox, terminal, "-p -h far.example -f alice",
                 env={"LOGIN_PRE_SUID_SCRIPT": "/tmp/hook"})
    assert term.wait_exit() == 0
    assert sandbox.read("tmp/hooked") == b"0 /dev/pts/0 alice 1000 1000 /bin/sh\n"
    assert "left []" in term.text()
    [record] = records(sandbox, "var/run/utmp")
    assert record[5].rstrip(b"\0") == b"far.example"


def test_a_host_named_by_an_ordinary_user_is_not_recorded(sandbox, terminal):
    make_accounts(sandbox)
    make_setuid(sandbox)
    term = terminal(f"{relay(sandbox)} login -h forged.example alice", user=NOBODY, columns=160)
    term.wait_for_text("Password:")
    term.send(PASSWORDS["alice"] + "\r")
    assert term.wait_exit() == 0
    assert "shell -sh as 1000:1000" in term.text()
    [record] = records(sandbox, "var/run/utmp")
    assert (record[4].rstrip(b"\0"), record[5].rstrip(b"\0")) == (b"alice", b"")
