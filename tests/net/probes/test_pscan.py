"""pscan on the sandbox's loopback and on the neighbour namespace."""

import os
import sys

import pytest

from daemons import wait_for

# Listens on the port and accepts whatever comes; READY once bound.
LISTENER = """
import socket, sys
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[1], int(sys.argv[2])))
listener.listen(16)
open(sys.argv[3], "w").close()
while True:
    listener.accept()[0].close()
"""
HEADER = "Scanning {host} ports {first} to {last}\n Port\tProto\tState\tService\n"


def listen(lan, where, address, port):
    ready = lan.sandbox.path(f"tmp/listener-{port}.ready")
    argv = [sys.executable, "-c", LISTENER, address, str(port), ready]
    if where == "sandbox":
        lan.idle.popen_inside(["net"], argv)
    else:
        lan.peer.popen(argv)
    wait_for(lambda: os.path.exists(ready), "the listener")


@pytest.mark.parametrize("options, lines, summary", [
    ("-c", [" 2000\ttcp\tclosed\tunknown", " 2001\ttcp\topen\tsvc-a",
            " 2002\ttcp\tclosed\tsvc-b"], "2 closed, 1 open, 0 timed out (or blocked) ports"),
    ("", [" 2001\ttcp\topen\tsvc-a"], "2 closed, 1 open, 0 timed out (or blocked) ports"),
], ids=["closed shown", "open only"])
def test_loopback(lan, sandbox, options, lines, summary):
    sandbox.write("etc/services", "svc-a 2001/tcp\nsvc-b 2002/udp  # any protocol\n")
    listen(lan, "sandbox", "127.0.0.1", 2001)
    result = lan.run(f"pscan {options} -p 2000 -P 2002 127.0.0.1")
    assert result.stdout == (HEADER.format(host="127.0.0.1", first=2000, last=2002)
                             + "".join(line + "\n" for line in lines) + summary + "\n")
    assert result.returncode == 0


def test_namespace(lan):
    listen(lan, "peer", "10.0.0.2", 7)
    result = lan.run("pscan -p 5 -P 8 10.0.0.2")
    assert result.stdout == (HEADER.format(host="10.0.0.2", first=5, last=8)
                             + "    7\ttcp\topen\tunknown\n"
                             + "3 closed, 1 open, 0 timed out (or blocked) ports\n")


def test_silent_host_is_blocked(lan):
    result = lan.run("pscan -b -t 300 -T 100 -p 1 -P 2 10.0.0.9")
    assert result.stdout.splitlines()[2:] == [
        "    1\ttcp\tblocked\tunknown", "    2\ttcp\tblocked\tunknown",
        "0 closed, 0 open, 2 timed out (or blocked) ports"]
    # Each port waited at least its limit, which never fell below -T.
    assert result.elapsed >= 0.2


def test_longest_wait_bounds_a_larger_shortest(lan):
    result = lan.run("pscan -b -t 20 -T 5000 -p 1 -P 3 10.0.0.9")
    assert result.stdout.endswith("0 closed, 0 open, 3 timed out (or blocked) ports\n")
    assert result.returncode == 0
    # Every port waited about 20 ms, none the 5 seconds of -T.
    assert result.elapsed < 4


@pytest.mark.parametrize("command", [
    "pscan -p 5 -P 3 127.0.0.1",
    "pscan -P 70000 127.0.0.1",
    "pscan -t 0 127.0.0.1",
    "pscan -T 600000 127.0.0.1",
])
def test_ranges(sandbox, command):
    result = sandbox.run(command)
    assert result.status == 1
    assert "range" in result.stderr
