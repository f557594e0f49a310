"""traceroute and traceroute6 across a router namespace to a far one."""

import re

import pytest

from daemons import wait_for
from network import ip_in

TIME = r"  \d+\.\d{3} ms"


def hop(number, host, probes=3, after=""):
    return rf"{number:2d}  {re.escape(host)}" + (TIME + re.escape(after)) * probes + r"\n"


@pytest.mark.parametrize("command, header, hops", [
    ("traceroute -n 10.0.1.2", "traceroute to 10.0.1.2 (10.0.1.2), 30 hops max, 46 byte packets",
     [hop(1, "10.0.0.2"), hop(2, "10.0.1.2")]),
    ("traceroute -n -I -q 2 10.0.1.2", "traceroute to 10.0.1.2 (10.0.1.2), 30 hops max, "
     "46 byte packets", [hop(1, "10.0.0.2", 2), hop(2, "10.0.1.2", 2)]),
    ("traceroute -n -l -q 1 10.0.1.2 100", "traceroute to 10.0.1.2 (10.0.1.2), 30 hops max, "
     "100 byte packets", [hop(1, "10.0.0.2", 1, " (64)"), hop(2, "10.0.1.2", 1, " (63)")]),
    ("traceroute6 -n fd01::2", "traceroute to fd01::2 (fd01::2), 30 hops max, 72 byte packets",
     [hop(1, "fd00::2"), hop(2, "fd01::2")]),
    ("traceroute -n -f 2 -q 1 -s 10.0.0.1 10.0.1.2", "traceroute to 10.0.1.2 (10.0.1.2) from "
     "10.0.0.1, 30 hops max, 46 byte packets", [hop(2, "10.0.1.2", 1)]),
    ("traceroute -q 1 10.0.1.2", "traceroute to 10.0.1.2 (10.0.1.2), 30 hops max, "
     "46 byte packets", [r" 1  router\.lan \(10\.0\.0\.2\)" + TIME + r"\n",
                         r" 2  far\.lan \(10\.0\.1\.2\)" + TIME + r"\n"]),
    # The ICMP messages quote the whole 46-byte probe after their 8 bytes.
    ("traceroute -n -v -q 1 10.0.1.2", "traceroute to 10.0.1.2 (10.0.1.2), 30 hops max, "
     "46 byte packets", [r" 1  10\.0\.0\.2 54 bytes to 10\.0\.0\.1" + TIME + r"\n",
                         r" 2  10\.0\.1\.2 54 bytes to 10\.0\.0\.1" + TIME + r"\n"]),
], ids=["udp", "icmp", "ttl of replies", "ipv6", "first ttl and source", "names", "verbose"])
def test_trace(lan, sandbox, command, header, hops):
    sandbox.write("etc/hosts", "10.0.0.2 router.lan\n10.0.1.2 far.lan\n")
    result = lan.run(command)
    assert re.fullmatch(re.escape(header) + r"\n" + "".join(hops), result.stdout), \
        result.stdout + result.stderr
    assert result.returncode == 0


@pytest.mark.parametrize("route, mark", [("unreachable", "!H"), ("prohibit", "!A")])
def test_unreachable_marks_end_the_trace(lan, route, mark):
    ip_in(lan.peer, "route", "add", route, "10.0.5.0/24")
    result = lan.run("traceroute -n -w 2 10.0.5.1")
    assert re.fullmatch(r"traceroute to .*\n" + hop(1, "10.0.0.2", 3, " " + mark),
                        result.stdout), result.stdout


def test_silence_gives_stars(lan):
    ip_in(lan.peer, "route", "add", "blackhole", "10.0.6.0/24")
    result = lan.run("traceroute -n -q 2 -w 1 -m 2 10.0.6.1")
    assert result.stdout.splitlines()[1:] == [" 1  *  *", " 2  *  *"]
    assert result.returncode == 0


def test_probe_ports_and_data(lan):
    lan.sniff_udp()
    result = lan.run("traceroute -n -q 2 10.0.0.2")
    assert result.returncode == 0
    # Sequence 1 goes to the base port + 1 with TTL 1; its data begins with
    # the sequence and the TTL, and fills 46 bytes with the headers.
    data = "{:02x}01" + "00" * 16
    # The sniffer may log the second probe after traceroute has ended.
    wait_for(lambda: len(lan.logged()) >= 2, "both probes logged")
    assert lan.logged() == [f"33435 1 {data.format(1)}", f"33436 1 {data.format(2)}"]


@pytest.mark.parametrize("command, message", [
    ("traceroute", "Usage"),
    ("traceroute -m 0 10.0.0.2", "range"),
    ("traceroute -f 40 10.0.0.2", "range"),
    ("traceroute -w 0 10.0.0.2", "range"),
    ("traceroute 10.0.0.2 20", "range"),
])
def test_bad_arguments(sandbox, command, message):
    result = sandbox.run(command)
    assert result.status == 1
    assert message in result.stderr
