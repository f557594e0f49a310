"""getty on a pseudo-terminal of the sandbox's own devpts: the issue file and
prompt, the keys while the name is read, the modes and arguments the login
program gets, the login record and the ends that are no error."""

import os
import struct
import subprocess

import pytest

from cases import case, cases, contains
from login_records import LAYOUT, LOGIN_PROCESS
from terminal import driver_path

# Stands in for the login program: shows its arguments, the line's input
# mapping of carriage returns and its speed, then waits to be closed.
FAKE_LOGIN = ("#!/bin/sh\n"
              'echo "login [$*] pid $$"\n'
              "stty -a | grep -o -e '-icrnl' -e ' icrnl' -e 'speed [0-9]*'\n"
              "echo done\n"
              "read -r line\n")


def start(sandbox, terminal, options="", operands="38400 {tty}", issue="Welcome\n"):
    """getty on a line of the sandbox's devpts ("{tty}"), or with "-" on the
    test's own terminal."""
    sandbox.write("tmp/login", FAKE_LOGIN, 0o755)
    sandbox.write("etc/issue", issue)
    sandbox.write("var/run/utmp", b"")
    relay = sandbox.install(driver_path("pty_relay"))
    return terminal(f"{relay} getty -l /tmp/login {options} {operands}")


def login_lines(term):
    term.wait_for_text("done")
    return [line for line in term.lines() if line][-4:-1]


@pytest.mark.parametrize("keys, name, icrnl", [
    ("alice\r", "alice", " icrnl"),
    ("bob\n", "bob", "-icrnl"),
    # Erasing keys, and characters that belong in no name.
    ("alx\x7fice\r", "alice", " icrnl"),
    ("aly\x08ice\r", "alice", " icrnl"),
    ("zzz\x15ca\x01rol\x1b\r", "carol", " icrnl"),
])
def test_the_name_read_goes_to_the_login_program(sandbox, terminal, keys, name, icrnl):
    term = start(sandbox, terminal)
    term.wait_for_text("login: ")
    term.send(keys)
    lines = login_lines(term)
    assert lines[0].startswith(f"login [-- {name}] pid ")
    assert lines[1:] == ["speed 38400", icrnl]


def test_the_issue_file_the_prompt_and_the_login_record(sandbox, terminal):
    term = start(sandbox, terminal, options="-H far.example",
                 issue="Welcome to \\l\n")
    term.wait_for_text("login: ")
    text = term.text()
    assert "Welcome to pts/0" in text
    # An empty name asks again.
    term.send("\r")
    term.wait_for(lambda t: t.text().count("login:") == 2)
    term.send("dave\r")
    pid = int(login_lines(term)[0].split()[-1])
    records = [struct.unpack(LAYOUT, r) for r in iter_records(sandbox.read("var/run/utmp"))]
    assert [(r[0], r[1], r[2].rstrip(b"\0"), r[4].rstrip(b"\0"), r[5].rstrip(b"\0"))
            for r in records] == [(LOGIN_PROCESS, pid, b"pts/0", b"LOGIN", b"far.example")]


def iter_records(data):
    size = struct.calcsize(LAYOUT)
    return [data[at:at + size] for at in range(0, len(data), size)]


def test_a_break_moves_to_the_next_speed(sandbox, terminal):
    term = start(sandbox, terminal, operands="{tty} 115200,9600", issue="")
    term.wait_for_text("login: ")
    term.send("ab\x00")
    term.wait_for(lambda t: t.text().count("login:") == 2)
    term.send("erin\r")
    lines = login_lines(term)
    assert lines[0].startswith("login [-- erin] pid ") and lines[1] == "speed 9600"


def test_without_a_name_and_with_an_init_string(sandbox, terminal):
    term = start(sandbox, terminal, options="-n -I 'hello\\tthere\\n'")
    term.wait_for_text("done")
    assert "hello   there" in term.text()
    assert "login: " not in term.text() and "Welcome" not in term.text()
    assert login_lines(term)[0].startswith("login [--] pid ")


@pytest.mark.parametrize("options, keys, operands", [
    ("", "\x04", "38400 {tty}"),
    ("", "\x03", "0 -"),
    ("-t 1", "", "- 0"),
])
def test_ends_that_are_no_error(sandbox, terminal, options, keys, operands):
    term = start(sandbox, terminal, options=options, operands=operands)
    term.wait_for_text("login: ")
    term.send(keys)
    assert term.wait_exit() == 0
    assert "done" not in term.text()


def test_w_waits_for_a_return_before_the_prompt(sandbox, terminal):
    term = start(sandbox, terminal, options="-w -i")
    term.wait_for_key_mode()
    term.send("x\r")
    term.wait_for_text("login: ")
    assert "Welcome" not in term.text()


@cases(
    case("a speed not in the table", "getty 123 -", status=1, stderr="getty: bad speed: 123\n"),
    case("not a number", "getty - 96o0", status=1, stderr="getty: bad speed: 96o0\n"),
    case("eleven speeds", "getty 1200,2400,4800,9600,19200,38400,57600,115200,230400,300,600 -",
         status=1, stderr="getty: too many alternate speeds\n"),
    case("one operand", "getty 9600", status=1, stderr=contains("Usage:")),
)
def test_bad_operands(sandbox, case):
    sandbox.check(case)


def test_m_takes_the_speed_from_the_modem_answer(sandbox, terminal):
    term = start(sandbox, terminal, options="-m -I 'ATDT\\r\\n'", issue="")
    term.wait_for_output("ATDT")
    term.send("CONNECT 9600/ARQ\r\n")
    term.wait_for_text("login: ")
    term.send("frank\r")
    assert login_lines(term)[1] == "speed 9600"


def test_m_sets_a_real_serial_port_to_the_modem_speed(tmp_path):
    """In the guest, on its second serial port: the modem's answer changes
    the speed of the port itself."""
    import socket
    import time

    from pexpect import fdpexpect
    from guest import Guest

    guest = Guest(tmp_path)
    guest.add_file("/root/login", FAKE_LOGIN, 0o755)
    line_socket = os.path.join(str(tmp_path), "line")
    argv = guest.command("setsid getty -L -m -i -I 'ATDT\\r\\n' -l /root/login 115200 ttyS1\n"
                         "echo getty $?") + [
        "-chardev", f"socket,id=line,path={line_socket},server=on,wait=off",
        "-serial", "chardev:line"]
    machine = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    line = socket.socket(socket.AF_UNIX)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                line.connect(line_socket)
                break
            except OSError:
                assert time.monotonic() < deadline, "no second serial port"
                time.sleep(0.05)
        modem = fdpexpect.fdspawn(line.fileno(), timeout=60, encoding="utf-8",
                                  codec_errors="replace")
        modem.expect("ATDT")
        modem.send("CONNECT 2400/ARQ\r\n")
        modem.expect("login: ")
        modem.send("frank\r")
        modem.expect("done")
        shown = modem.before
    finally:
        line.close()
        machine.kill()
        print(machine.communicate()[0].decode(errors="replace"))  # shown when it fails
    assert "login [-- frank]" in shown and "speed 2400" in shown, shown
