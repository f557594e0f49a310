"""nc against itself and against netcat-openbsd, on the loopback of the
sandbox: TCP and UDP, listening and connecting, programs on connections,
port checks, paced lines, the traffic dump and the ways it ends."""

import subprocess
import sys
import time

import pytest

from cases import case, cases, contains
from daemons import Background, read_line, read_or_empty, wait_for
from peers import peer

# The listener is up once its port shows in the table of its protocol.
WAIT_TCP = "while ! grep -q ':1388 .* 0A ' /proc/net/tcp; do sleep 0.05; done"
WAIT_UDP = "while ! grep -q ':1388 ' /proc/net/udp; do sleep 0.05; done"


def script(text):
    return ["sh", "-c", text]


@cases(
    case("one connection each way",
         script(f"nc -l -p 5000 >got & {WAIT_TCP}; echo ping | nc 127.0.0.1 5000; wait; cat got"),
         stdout="ping\n"),
    case("the listener's side flows back",
         script(f"echo pong | nc -l -p 5000 & {WAIT_TCP}; nc 127.0.0.1 5000 </dev/null; wait"),
         stdout="pong\n"),
    case("UDP datagrams",
         script(f"nc -u -l -p 5000 >got 2>/dev/null & {WAIT_UDP}; echo dgram | nc -u -w 1 127.0.0.1 5000;"
                " while ! [ -s got ]; do sleep 0.05; done; kill $!; wait 2>/dev/null; cat got"),
         stdout="dgram\n"),
    case("a program per connection with -lk",
         script(f"nc -lk -p 5000 -e echo served 2>/dev/null & {WAIT_TCP};"
                " nc 127.0.0.1 5000 </dev/null; nc 127.0.0.1 5000 </dev/null; nc 127.0.0.1 5000"
                " </dev/null; kill $!; wait"),
         stdout="served\nserved\nserved\n"),
    case("a program on the connecting side, from a cluster ending in e",
         script(f"nc -l -p 5000 </dev/null >got & {WAIT_TCP}; nc 127.0.0.1 5000 -ve echo hi"
                " 2>/dev/null; wait; cat got"),
         stdout="hi\n"),
    case("an open port with -z -v, nothing sent",
         script(f"nc -l -p 5000 >got & {WAIT_TCP}; nc -n -z -v 127.0.0.1 5000; wait;"
                " wc -c <got"),
         stdout="0\n", stderr="127.0.0.1 (127.0.0.1) open\n"),
    case("a refused port is silent with -v",
         "nc -n -z -v 127.0.0.1 5001", status=1, stderr=""),
    case("and reported with -vv",
         "nc -n -z -vv 127.0.0.1 5001", status=1,
         stderr="nc: 127.0.0.1 (127.0.0.1): Connection refused\n"),
    case("the counts with -vv",
         script(f"nc -l -p 5000 >/dev/null 2>/dev/null & {WAIT_TCP};"
                " printf abc | nc -n -vv 127.0.0.1 5000; wait"),
         stderr="127.0.0.1 (127.0.0.1) open\nsent 3, rcvd 0\n"),
    case("an idle connection ends after two time-outs",
         script(f"nc -l -p 5000 >/dev/null 2>&1 & {WAIT_TCP};"
                " sleep 5 | nc -n -vv -w 1 127.0.0.1 5000; wait"),
         stderr="127.0.0.1 (127.0.0.1) open\nnet timeout\nsent 0, rcvd 0\n"),
    case("a wrong peer is turned away",
         script(f"nc -v -l -p 5000 127.0.0.2 5002 2>err & {WAIT_TCP};"
                " nc 127.0.0.1 5000 </dev/null; kill $!; wait; cat err"),
         stdout=contains("connect from wrong ip/port 127.0.0.1:", "punt!")),
    case("a listener's time-out", "nc -l -w 1 -p 5000", status=1, stderr="nc: timeout\n"),
    case("an unknown local port", "nc -p nosuch 127.0.0.1 5000", status=1,
         stderr="nc: bad local port 'nosuch'\n"),
    case("an interval out of range", "nc -i 0 127.0.0.1 5000", status=1,
         stderr=contains("'0'")),
    case("connecting without a host shows the usage", "nc", status=1,
         stderr=contains("Usage")),
    case("three operands", "nc a b c", status=1, stderr=contains("Usage")),
)
def test_nc(sandbox, case):
    sandbox.check(case)


def test_nc_dumps_each_direction_with_its_own_offset(sandbox):
    sent = "0123456789abcdefXY\n"
    result = sandbox.run(script(
        f"printf 'hello\\001' | nc -l -p 5000 >/dev/null & {WAIT_TCP};"
        f" printf '{sent}' | nc -o /tmp/dump 127.0.0.1 5000 >/dev/null; wait; cat /tmp/dump"))
    assert result.status == 0, result.stderr
    pad = "   "
    lines = result.stdout.splitlines()
    assert [line for line in lines if line[0] == ">"] == [
        "> 00000000 " + "".join(f"{ord(c):02x} " for c in sent[:16]) + "# " + sent[:16],
        "> 00000010 58 59 0a " + pad * 13 + "# XY.",
    ]
    assert [line for line in lines if line[0] == "<"] == [
        "< 00000000 68 65 6c 6c 6f 01 " + pad * 10 + "# hello.",
    ]


def test_nc_paces_lines_with_an_interval(sandbox):
    start = time.monotonic()
    result = sandbox.run(script(
        f"nc -l -p 5000 >got & {WAIT_TCP}; printf 'a\\nb\\nc\\n' | nc -i 1 127.0.0.1 5000;"
        " wait; cat got"))
    elapsed = time.monotonic() - start
    assert result.stdout == "a\nb\nc\n", result.stderr
    # One second before starting and one after each of the three lines.
    assert elapsed >= 4


def test_nc_ends_by_the_signal_with_punt(sandbox):
    with Background(sandbox, "nc -vv -l -p 5000") as listener:
        wait_for(lambda: listener.host_pids(), "the sandbox")
        listener.wait_bound(5000)
        listener.signal("nc")
        assert listener.wait() != 0
        assert "punt!\n" in listener.stderr
        assert "sent 0, rcvd 0\n" in listener.stderr


@pytest.mark.parametrize("udp", [False, True], ids=["tcp", "udp"])
def test_nc_with_netcat_openbsd(sandbox, udp):
    netcat = peer("nc.openbsd")
    flag = ["-u"] if udp else []
    protocol = "udp" if udp else "tcp"

    def received(process, line, stop):
        # A datagram listener never ends by itself: it is ended once the
        # line is there.
        if not udp:
            return process.communicate(timeout=20)[0] == line
        got = read_line(process.stdout).encode()
        stop()
        process.communicate(timeout=20)
        return got == line

    with Background(sandbox, "sleep 600") as idle:
        wait_for(lambda: idle.pid_of("sleep"), "the sandbox")
        # Theirs listens, ours connects.
        theirs = idle.popen_inside(["net"], [netcat, *flag, "-l", "127.0.0.1", "5000"],
                                   stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        idle.wait_bound(5000, protocol)
        ours = idle.run_inside(["nc", *flag, "-w", "1", "127.0.0.1", "5000"], stdin="to them\n")
        assert ours.returncode == 0, ours.stderr
        assert received(theirs, b"to them\n", theirs.kill)
        # Ours listens, theirs connects.
        argv, settings = idle.inside(["nc", *flag, "-l", "-p", "5000"])
        ours = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                **settings)
        idle.wait_bound(5000, protocol)
        sent = idle.enter(["net"], [netcat, *flag, "-N", "-w", "1", "127.0.0.1", "5000"],
                          input=b"to us\n")
        assert sent.returncode == 0, sent.stderr
        assert received(ours, b"to us\n", lambda: idle.kill_all("nc"))


def test_nc_takes_a_large_datagram_whole(sandbox):
    sender = ("import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
              "[s.sendto(d, ('127.0.0.1', 5000)) for d in (b'x' * 20000, b'END\\n')]")
    with Background(sandbox, "sh -c 'nc -u -l -p 5000 >/tmp/got'") as listener:
        wait_for(lambda: listener.host_pids(), "the sandbox")
        listener.wait_bound(5000, "udp")
        assert listener.enter(["net"], [sys.executable, "-c", sender]).returncode == 0
        got = wait_for(lambda: (data := read_or_empty(sandbox.path("tmp/got"))).endswith(b"END\n")
                       and data, "the datagrams")
        assert got == b"x" * 20000 + b"END\n"
