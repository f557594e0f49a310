"""arping on a veth pair between the sandbox (10.9.0.2) and a namespace of
the host's (10.9.0.1), whose kernel answers ARP."""

import re
import signal
import subprocess
import time

import pytest

from cases import case, cases, contains
from daemons import Background, wait_for


@pytest.fixture
def link(sandbox, network):
    holder = Background(sandbox, "sleep 600")
    wait_for(lambda: holder.pid_of("sleep"), "the sandbox")
    peer_side = network.namespace()
    network.link(holder, "eth0", "10.9.0.2/24", peer_side, "eth0", "10.9.0.1/24")
    holder.peer_side = peer_side
    yield holder
    holder.stop()
    sandbox.check_sanitizer_reports()


def test_three_probes_a_second_apart_get_three_answers(link):
    mac = link.peer_side.ip("link", "show", "eth0").split("link/ether ")[1].split()[0]
    started = time.monotonic()
    result = link.run_inside("arping -c 3 -I eth0 10.9.0.1")
    elapsed = time.monotonic() - started
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "ARPING 10.9.0.1 from 10.9.0.2 eth0"
    replies = lines[1:4]
    assert all(re.fullmatch(rf"Unicast reply from 10\.9\.0\.1 \[{mac}\] \d+\.\d\d\dms", line)
               for line in replies), replies
    assert lines[4:] == ["Sent 3 probe(s) (1 broadcast(s))",
                         "Received 3 response(s) (0 request(s), 0 broadcast(s))"]
    # The third probe goes out after two seconds, the end one second later.
    assert 2.9 < elapsed < 10


@pytest.mark.parametrize("command,status,last", [
    ("arping -q -D -c 2 -I eth0 10.9.0.1", 1, None),
    ("arping -D -c 2 -I eth0 10.9.0.7", 0,
     "Received 0 response(s) (0 request(s), 0 broadcast(s))"),
    ("arping -f -I eth0 10.9.0.1", 0, "Received 1 response(s) (0 request(s), 0 broadcast(s))"),
    ("arping -U -c 1 -I eth0 10.9.0.2", 0, "Sent 1 probe(s) (1 broadcast(s))"),
    ("arping -A -c 1 -I eth0 10.9.0.2", 0, "Sent 1 probe(s) (1 broadcast(s))"),
], ids=["address in use", "address free", "first reply", "unsolicited", "answer mode"])
def test_detection_and_announcements(link, command, status, last):
    result = link.run_inside(command)
    assert result.returncode == status, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    if last is None:
        assert lines == []
    else:
        assert last in lines[-2:], lines


def test_a_time_out_ends_a_silent_probe(link):
    # Two and a half seconds, not the next turn of the sender at three; the
    # faster of two runs, so that one slow turn of a loaded machine does not
    # count.
    times = []
    for _ in range(2):
        argv, settings = link.inside("arping -w 2 -I eth0 10.9.0.9")
        arping = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, **settings)
        assert arping.stdout.readline() == "ARPING 10.9.0.9 from 10.9.0.2 eth0\n"
        started = time.monotonic()
        rest = arping.stdout.read()
        assert arping.wait(timeout=30) == 1
        times.append(time.monotonic() - started)
        assert rest.splitlines() == ["Sent 3 probe(s) (3 broadcast(s))",
                                     "Received 0 response(s) (0 request(s), 0 broadcast(s))"]
    assert 2.0 < min(times) < 2.9, times


def test_an_interrupt_finishes_with_the_summary(link):
    argv, settings = link.inside("arping -I eth0 10.9.0.1")
    arping = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, **settings)
    try:
        assert arping.stdout.readline().startswith("ARPING 10.9.0.1")
        assert arping.stdout.readline().startswith("Unicast reply from 10.9.0.1")
        link.signal("arping", signal.SIGINT)
        rest = arping.stdout.read().splitlines()
        assert arping.wait(timeout=30) == 0
    finally:
        arping.kill()
        arping.wait()
    assert re.fullmatch(r"Sent (\d+) probe\(s\) \(1 broadcast\(s\)\)", rest[-2]), rest
    assert re.fullmatch(r"Received \d+ response\(s\) \(0 request\(s\), 0 broadcast\(s\)\)",
                        rest[-1]), rest


@cases(
    case("missing interface", "arping -I nosuch 10.0.0.1", status=2,
         stderr="arping: interface nosuch not found\n"),
    case("loopback", "arping -I lo 127.0.0.1", status=2,
         stderr="arping: interface lo is not ARPable\n"),
    case("loopback in detection mode", "arping -D -I lo 127.0.0.1", status=0,
         stderr="arping: interface lo is not ARPable\n"),
    case("no operand", "arping -I lo", status=2, stderr=contains("Usage: arping")),
    case("time-out out of range", "arping -w 2000 -I lo 127.0.0.1", status=2,
         stderr=contains("2000")),
)
def test_arping_refusals(sandbox, case):
    sandbox.check(case)


def test_a_bad_source_is_refused(link):
    result = link.run_inside("arping -s 10.9.0 -I eth0 10.9.0.1")
    assert result.returncode == 2
    assert result.stderr == "arping: invalid source address 10.9.0\n"


@pytest.mark.parametrize("target,status,stderr", [
    ("peer", 0, ""),
    ("nosuch.invalid", 2, "arping: bad address 'nosuch.invalid'\n"),
], ids=["a name of the hosts file", "an unknown name"])
def test_the_target_may_be_a_name(link, sandbox, target, status, stderr):
    sandbox.write("etc/hosts", "10.9.0.1 peer\n")
    result = link.run_inside(f"arping -f -I eth0 {target}")
    assert (result.returncode, result.stderr) == (status, stderr)
    if status == 0:
        assert result.stdout.startswith("ARPING 10.9.0.1 from 10.9.0.2 eth0\nUnicast reply")
