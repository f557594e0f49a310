"""telnetd spoken to by a scripted Telnet client on the loopback of the
sandbox, with a login program that puts its terminal in raw mode and echoes
what it is typed, so that the client sees exactly what reached the
terminal."""

import sys
import textwrap

import pytest

from peers import run_peer
from daemons import Background, private_memory_kib, wait_for, wake_ups
from served import Served
from socket_clients import run_socket_client

PORT = 2323
NEGOTIATION = bytes.fromhex("fffd01 fffd1f fffb01 fffb03")

# The login program: raw mode, a READY line, then the size of the terminal
# once one byte has come (the client sends its window size before it), then
# everything typed, echoed back.
PROBE = """#!/bin/sh
stty raw -echo
echo READY
head -c 1 >/dev/null
stty size
exec cat
"""

# Runs in the sandbox's network namespace. Arguments: a list of chunks
# (python bytes literals), each sent after a short pause; prints the
# greeting and the window size line, then what came back for the chunks up
# to the marker "|", as python reprs.
CLIENT = textwrap.dedent(r"""
    import ast, socket, sys, time
    chunks = ast.literal_eval(sys.argv[1])
    for attempt in range(100):
        try:
            sock = socket.create_connection(("127.0.0.1", %d), timeout=20)
            break
        except ConnectionRefusedError:
            time.sleep(0.1)
    def until(marker):
        got = b""
        while marker not in got:
            more = sock.recv(4096)
            if not more:
                break
            got += more
        return got
    print(repr(until(b"READY\n")))
    sock.sendall(b"\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0x")
    print(repr(until(b"\n")))
    for chunk in chunks:
        sock.sendall(chunk)
        time.sleep(0.2)
    sock.sendall(b"|")
    print(repr(until(b"|")))
""" % PORT)


@pytest.fixture
def telnetd(sandbox):
    sandbox.write("bin/probe", PROBE, mode=0o755)
    sandbox.write("etc/issue.net", "Welcome\n")
    with Background(sandbox, f"telnetd -F -p {PORT} -l /bin/probe") as daemon:
        wait_for(lambda: daemon.pid_of("telnetd"), "telnetd")
        yield daemon


def converse(daemon, chunks):
    result = daemon.enter(["net"], [sys.executable, "-c", CLIENT, repr(chunks)], timeout=60)
    assert result.returncode == 0, result.stderr.decode() + daemon.stderr
    return [eval(line) for line in result.stdout.decode().splitlines()]


@pytest.mark.parametrize("chunks, typed", [
    ([b"a\r\nb\r\0c"], b"a\rb\rc"),
    ([b"d\r", b"\ne"], b"d\re"),
    # One FF on the terminal, doubled again on its way back.
    ([b"f\xff\xffg"], b"f\xff\xffg"),
    ([b"h\0"], b"h"),
    ([b"i\xff\xfb\x18\xff\xfd\x01j\xff\xf1k"], b"ijk"),
    ([b"l\xff", b"\xfb\x18m"], b"lm"),
    ([b"n\xff\xfb", b"\x18o"], b"no"),
    ([b"p\xff\xfa\x1f\x00", b"\x84\x00\x30\xff\xf0q"], b"pq"),
    ([b"r\xff\xfa\x1f\x00\x84\x00", b"\x30\xff\xf0s"], b"rs"),
], ids=["cr-lf-and-cr-nul", "cr-lf-split", "ff-both-ways", "trailing-nul", "commands-dropped",
        "split-after-iac", "split-after-command", "split-window-size",
        "split-window-size-after-nul"])
def test_relays_through_the_terminal(telnetd, chunks, typed):
    greeting, size, echoed = converse(telnetd, chunks)
    assert greeting.startswith(NEGOTIATION)
    assert b"Welcome\r\n" in greeting and greeting.endswith(b"READY\n")
    assert size == b"24 80\n"
    assert echoed == typed + b"|"


def test_window_size_and_are_you_there(telnetd):
    _, _, echoed = converse(
        telnetd, [b"\xff\xfa\x1f\x00\x84\x00\x30\xff\xf0", b"\xff\xf6"])
    assert echoed == b"\xff\xf1|"
    _, _, echoed = converse(telnetd, [b"a", b"\xff\xf6"])
    assert echoed == b"a\xff\xf1|"


def test_sessions_end_cleanly_and_a_failed_pty_drops_one_connection(telnetd):
    converse(telnetd, [b"x"])
    pid = telnetd.pid_of("telnetd")
    before = telnetd.open_descriptors(pid)
    assert telnetd.run_inside("mv /dev/ptmx /dev/ptmx.off").returncode == 0
    refused = telnetd.enter(["net"], [sys.executable, "-c", textwrap.dedent(f"""
        import socket
        sock = socket.create_connection(("127.0.0.1", {PORT}), timeout=20)
        print(repr(sock.recv(100)))
    """)], timeout=30)
    assert refused.stdout == b"b''\n"
    assert telnetd.run_inside("mv /dev/ptmx.off /dev/ptmx").returncode == 0
    for _ in range(3):
        assert converse(telnetd, [b"y"])[2] == b"y|"
    assert "can't find free pty" in telnetd.stderr
    wait_for(lambda: telnetd.open_descriptors(pid) == before, "the descriptors to close")
    assert wake_ups(pid, 1) == 0
    if not telnetd.sandbox.dynamic:  # the sanitizers' own bookkeeping is larger
        assert private_memory_kib(pid) < 512
    wait_for(lambda: not telnetd.pids_of("cat"), "the login programs to end")


def test_clients_that_vanish_mid_command_or_never_send(telnetd):
    converse(telnetd, [b"x"])
    pid = telnetd.pid_of("telnetd")
    before = telnetd.open_descriptors(pid)
    out = run_socket_client(telnetd, "telnetd", """
        silent = [connect() for _ in range(5)]
        for chunk in (b"\\xff", b"\\xff\\xfa\\x1f\\x00", b"\\xff\\xfb", b"a\\r"):
            s = connect()
            s.sendall(chunk)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        flood = connect()
        flood.setblocking(False)
        sent = 0
        try:
            while sent < 4_000_000:
                sent += flood.send(b"z" * 65536)
        except BlockingIOError:
            pass
        flood.close()
        for s in silent:
            s.close()
        print(sent > 0)
    """, port=PORT)
    assert out == "True\n"
    wait_for(lambda: telnetd.open_descriptors(pid) == before, "the descriptors to close")
    wait_for(lambda: not telnetd.pids_of("cat") and not telnetd.pids_of("probe"),
             "the login programs to end")
    assert converse(telnetd, [b"still"])[2] == b"still|"


def test_inetd_mode_serves_the_connection_on_standard_input(sandbox):
    sandbox.write("bin/probe", PROBE, mode=0o755)
    service = Served(sandbox, "telnetd -i -l /bin/probe -f /nosuch", PORT)
    try:
        service.wait_ready()
        greeting, size, echoed = converse(service.daemon, [b"a\r\n"])
        assert greeting == NEGOTIATION + b"\r\r\nREADY\n" and size == b"24 80\n"
        assert echoed == b"a\r|"
        assert "status 0" in service.log()
    finally:
        service.stop()


def test_wait_mode_under_inetd_ends_when_idle(sandbox):
    sandbox.write("bin/probe", PROBE, mode=0o755)
    sandbox.write("etc/inetd.conf", f"127.0.0.1:{PORT} stream tcp wait root /usr/sbin/telnetd "
                  "telnetd -w 1 -l /bin/probe\n")
    with Background(sandbox, "inetd -f -e /etc/inetd.conf") as inetd:
        wait_for(lambda: inetd.pid_of("inetd"), "inetd")
        for _ in range(2):
            assert converse(inetd, [b"a"])[2] == b"a|"
            wait_for(lambda: inetd.pid_of("telnetd"), "telnetd")
            wait_for(lambda: not inetd.pids_of("telnetd"), "telnetd to end when idle")


# Logs in through the login program and runs a command, or gives up on a
# refusal. Arguments: user, password.
LOGIN_CLIENT = textwrap.dedent(r"""
    import socket, sys, time
    user, password = sys.argv[1:3]
    for attempt in range(100):
        try:
            sock = socket.create_connection(("127.0.0.1", %d), timeout=20)
            break
        except ConnectionRefusedError:
            time.sleep(0.1)
    got = b""
    def until(*markers):
        global got
        while not any(m in got for m in markers):
            try:
                more = sock.recv(4096)
            except socket.timeout:
                break
            if not more:
                break
            got += more
    until(b"login: ")
    sock.sendall(user.encode() + b"\r\n")
    until(b"Password: ")
    sock.sendall(password.encode() + b"\r\n")
    sock.sendall(b"echo in-$((6*7)); exit\r\n")
    until(b"in-42", b"incorrect")
    print(repr(got))
""" % PORT)


@pytest.mark.parametrize("user, password, logged_in", [
    ("alice", "secret", True),
    ("alice", "wrong", False),
    ("bob", "secret", False),
], ids=["right-password", "wrong-password", "locked-account"])
def test_login_checks_the_password(sandbox, user, password, logged_in):
    hashed = run_peer("openssl", "passwd", "-6", "-salt", "saltsalt", "secret",
                      text=True).stdout.strip()
    sandbox.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                  "alice:x:1000:1000:Alice:/tmp:/bin/sh\nbob:x:1001:1001:Bob:/tmp:/bin/sh\n")
    sandbox.write("etc/group", "root:x:0:\nalice:x:1000:\n")
    sandbox.write("etc/shadow", f"root:*:1:0:99999:7:::\nalice:{hashed}:1:0:99999:7:::\n"
                  f"bob:!{hashed}:1:0:99999:7:::\n", mode=0o600)
    with Background(sandbox, f"telnetd -F -p {PORT}") as daemon:
        wait_for(lambda: daemon.pid_of("telnetd"), "telnetd")
        result = daemon.enter(["net"], [sys.executable, "-c", LOGIN_CLIENT, user, password],
                              timeout=60)
        assert result.returncode == 0, result.stderr
        shown = eval(result.stdout.decode())
        assert (b"in-42" in shown) == logged_in
        assert (b"Login incorrect" in shown) != logged_in
        assert password.encode() not in shown and password not in daemon.stderr


@pytest.mark.parametrize("options, closed", [("-K", True), ("", False)])
def test_close_when_the_login_program_exits(sandbox, options, closed):
    # The program leaves a child behind that holds the terminal open.
    sandbox.write("bin/brief", "#!/bin/sh\ntrap '' HUP\nsleep 30 &\necho bye\n", mode=0o755)
    with Background(sandbox, f"telnetd -F {options} -p {PORT} -l /bin/brief") as daemon:
        wait_for(lambda: daemon.pid_of("telnetd"), "telnetd")
        result = daemon.enter(["net"], [sys.executable, "-c", textwrap.dedent(f"""
            import socket, time
            for attempt in range(100):
                try:
                    sock = socket.create_connection(("127.0.0.1", {PORT}), timeout=3)
                    break
                except ConnectionRefusedError:
                    time.sleep(0.1)
            got = b""
            try:
                while more := sock.recv(4096):
                    got += more
                print("closed", b"bye" in got)
            except socket.timeout:
                print("open", b"bye" in got)
        """)], timeout=30)
        assert result.stdout.decode() == ("closed True\n" if closed else "open True\n")
