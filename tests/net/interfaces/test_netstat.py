"""netstat: sockets of the sandbox's namespace as the kernel's tables show
them, the owning programs, and the routing table."""

import subprocess
import sys

import pytest

from daemons import wait_for
from peers import peer

# Listens on TCP 5001 (IPv4) and 5002 (IPv6), binds UDP 5003, connects a
# TCP socket to 5001 and a Unix stream socket that listens on a path with a
# control character; then waits.
SOCKETS = r"""
import socket, sys, time
tcp = socket.socket(); tcp.bind(("127.0.0.1", 5001)); tcp.listen()
tcp6 = socket.socket(socket.AF_INET6); tcp6.bind(("::", 5002)); tcp6.listen()
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); udp.bind(("0.0.0.0", 5003))
client = socket.create_connection(("127.0.0.1", 5001))
server, _ = tcp.accept()
unix = socket.socket(socket.AF_UNIX); unix.bind("\0odd\x01name"); unix.listen()
print("ready", client.getsockname()[1], flush=True)
time.sleep(600)
"""


@pytest.fixture
def sockets(box):
    box.ip("link", "set", "lo", "up")
    process = box.idle.popen_inside(["net"], [sys.executable, "-c", SOCKETS],
                                    stdout=subprocess.PIPE, text=True)
    words = process.stdout.readline().split()
    assert words[0] == "ready"
    yield int(words[1])
    process.kill()
    process.wait()


def lines(box, options):
    result = box.run("netstat " + options)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return result.stdout.splitlines()


def row(proto, local, remote, state):
    return f"{proto}        0      0 {local:<23} {remote:<23} {state:<12}"


def test_listening_and_connected(box, sockets):
    port = sockets
    listening = lines(box, "-tuln")
    assert listening[:2] == [
        "Active Internet connections (only servers)",
        "Proto Recv-Q Send-Q Local Address           Foreign Address         State       "]
    assert row("tcp", "127.0.0.1:5001", "0.0.0.0:*", "LISTEN") in listening
    assert row("tcp", ":::5002", ":::*", "LISTEN") in listening
    assert row("udp", "0.0.0.0:5003", "0.0.0.0:*", "") in listening
    assert not any("ESTABLISHED" in line for line in listening)

    connected = lines(box, "-tn")
    assert connected[0] == "Active Internet connections (w/o servers)"
    assert row("tcp", f"127.0.0.1:{port}", "127.0.0.1:5001", "ESTABLISHED") in connected
    assert row("tcp", f"127.0.0.1:5001", f"127.0.0.1:{port}", "ESTABLISHED") in connected
    assert not any("LISTEN" in line for line in connected)

    both = lines(box, "-tan")
    assert both[0] == "Active Internet connections (servers and established)"
    assert sum("5001" in line for line in both) == 3


def test_names_and_wide_columns(box, sockets):
    named = lines(box, "-tl")
    assert row("tcp", "localhost:5001", "*:*", "LISTEN") in named
    wide = lines(box, "-tlnW")
    assert f"tcp        0      0 {'127.0.0.1:5001':<51} {'0.0.0.0:*':<51} LISTEN      " in wide


def test_unix_sockets(box, sockets):
    text = lines(box, "-xl")
    assert text[:2] == ["Active UNIX domain sockets (only servers)",
                        "Proto RefCnt Flags       Type       State         I-Node Path"]
    line = next(line for line in text if "odd" in line)
    assert line.startswith("unix  2      [ ACC ]     STREAM     LISTENING     ")
    assert line.endswith(" @odd^Aname")
    assert not any("odd" in line for line in lines(box, "-x"))


def test_programs_are_shown_in_visible_form(box):
    """A program name with a control character, which any user can choose,
    is printed in visible form."""
    box.ip("link", "set", "lo", "up")
    box.sandbox.write("tmp/start", "ln -s /bin/korvane '/tmp/korvane\x1b[2J'\n"
                      "exec '/tmp/korvane\x1b[2J' nc -l -p 5005\n", mode=0o755)
    started = subprocess.Popen(box.idle.inside("sh /tmp/start")[0],
                               env=box.sandbox.environment(), stdout=subprocess.DEVNULL)
    try:
        wait_for(lambda: box.idle.port_bound(5005), "the listener")
        text = lines(box, "-tlnp")
        assert text[1].endswith("State       PID/Program name    ")
        line = next(line for line in text if ":5005 " in line)
        assert "\x1b" not in line
        assert line.split()[-1].endswith("/korvane^[[2J")
        assert lines(box, "-tlp")[1] == text[1]
    finally:
        started.kill()
        started.wait()


def test_routes(box):
    box.ip("address", "add", "10.9.0.1/24", "dev", "eth0")
    box.ip("link", "set", "eth0", "up")
    box.ip("route", "add", "10.0.0.0/8", "via", "10.9.0.2")
    extended = lines(box, "-rn")
    assert extended[1] == ("Destination     Gateway         Genmask         Flags"
                           "   MSS Window  irtt Iface")
    assert "10.0.0.0        10.9.0.2        255.0.0.0       UG        0 0          0 eth0" \
        in extended
    short = box.idle.enter(["net"], [peer("netstat"), "-rne"], text=True, check=True).stdout
    assert "\n".join(lines(box, "-rne")) + "\n" == short
