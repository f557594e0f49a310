"""ping and ping6 on a veth pair to a second namespace, across a router
namespace, and as an unprivileged user through the kernel's ping socket."""

import re

import pytest

from peers import peer

REPLY_LINE = r"64 bytes from {host}: seq={seq} ttl={ttl} time=\d+\.\d\d\d ms\n"


def statistics(host, sent, received, loss, extra=""):
    return (f"\n--- {host} ping statistics ---\n{sent} packets transmitted, "
            f"{received} packets received, {extra}{loss}% packet loss\n")


@pytest.mark.parametrize("command, host, ttl", [
    ("ping -c 3 -i 0.2 10.0.0.2", "10.0.0.2", 64),
    ("ping -c 3 -i 0.2 10.0.1.2", "10.0.1.2", 63),
    ("ping6 -c 3 -i 0.2 fd00::2", "fd00::2", 64),
    ("ping -6 -c 3 -i 0.2 fd01::2", "fd01::2", 63),
], ids=["neighbour", "across the router", "ping6", "ipv6 across the router"])
def test_replies(lan, command, host, ttl):
    result = lan.run(command)
    lines = "".join(REPLY_LINE.format(host=re.escape(host), seq=n, ttl=ttl) for n in range(3))
    pattern = (rf"PING {host} \({host}\): 56 data bytes\n{lines}"
               + re.escape(statistics(host, 3, 3, 0))
               + r"round-trip min/avg/max = \d+\.\d{3}/\d+\.\d{3}/\d+\.\d{3} ms\n")
    assert re.fullmatch(pattern, result.stdout), result.stdout + result.stderr
    assert result.returncode == 0


@pytest.mark.parametrize("size, line", [
    (2, "10 bytes from 10.0.0.2: seq=0 ttl=64\n"),
    (0, "8 bytes from 10.0.0.2: seq=0 ttl=64\n"),
    (3, "11 bytes from 10.0.0.2: seq=0 ttl=64\n"),
])
def test_data_too_small_for_a_time_stamp(lan, size, line):
    lan.respond("once")
    result = lan.run(f"ping -c 1 -s {size} -p 5a 10.0.0.2")
    assert result.stdout == (f"PING 10.0.0.2 (10.0.0.2): {size} data bytes\n{line}"
                             + statistics("10.0.0.2", 1, 1, 0))
    # No time stamp was written over the pattern, nor past the data.
    assert [request[8:] for request in lan.requests()] == [b"\x5a" * size]


def test_request_layout(lan):
    lan.respond("once")
    result = lan.run("ping -c 2 -i 0.2 -s 12 -p a5 10.0.0.2")
    assert result.returncode == 0
    first, second = lan.requests()
    assert first[:2] == b"\x08\x00" and first[6:8] == b"\x00\x00" and second[6:8] == b"\x00\x01"
    assert first[4:6] == second[4:6]
    assert first[12:] == second[12:] == b"\xa5" * 8
    assert first[8:12] != second[8:12]


def test_duplicates(lan):
    lan.respond("twice")
    result = lan.run("ping -c 2 -i 0.3 10.0.0.2")
    assert len(re.findall(r"seq=0 ttl=64 time=\S+ ms \(DUP!\)\n", result.stdout)) == 1
    # The count ends the run at the second distinct reply; its twin may be late.
    assert statistics("10.0.0.2", 2, 2, 0, "1 duplicates, ") in result.stdout
    assert result.returncode == 0


def test_other_icmp_types_are_reported(lan):
    lan.respond("other")
    result = lan.run("ping -c 1 -W 1 10.0.0.2")
    assert "ping: warning: got ICMP 13 (Timestamp Request)\n" in result.stderr
    assert result.stdout.endswith(statistics("10.0.0.2", 1, 0, 100))
    assert result.returncode == 1


def test_unreachable_host_waits_after_the_last_request(lan):
    result = lan.run("ping -c 3 -i 0.2 -W 2 10.0.0.9")
    assert result.stdout == ("PING 10.0.0.9 (10.0.0.9): 56 data bytes\n"
                             + statistics("10.0.0.9", 3, 0, 100))
    assert result.returncode == 1
    assert result.elapsed >= 2.4


def test_ttl_too_small_to_cross_the_router(lan):
    result = lan.run("ping -c 1 -t 1 -W 1 10.0.1.2")
    assert result.stdout.endswith(statistics("10.0.1.2", 1, 0, 100))
    assert result.returncode == 1


@pytest.mark.parametrize("command, status", [
    ("ping -w 2 -i 0.5 10.0.0.2", 0),
    ("ping -w 1 -c 5 -i 0.4 10.0.0.2", 1),
], ids=["deadline alone", "deadline before the count"])
def test_deadline_counts_only_what_was_sent(lan, command, status):
    result = lan.run(command)
    sent, received = map(int, re.search(r"(\d+) packets transmitted, (\d+) packets received",
                                        result.stdout).groups())
    # The request that the deadline stopped is neither sent nor counted lost.
    assert sent == received and sent >= 2
    assert " 0% packet loss" in result.stdout
    assert result.returncode == status


def test_source_interface_and_address(lan):
    by_name = lan.run("ping -c 1 -I eth0 10.0.0.2")
    by_address = lan.run("ping -c 1 -I 10.0.0.1 10.0.0.2")
    assert by_name.returncode == 0 and by_address.returncode == 0
    assert by_address.stdout.startswith("PING 10.0.0.2 (10.0.0.2) from 10.0.0.1: 56 data bytes\n")
    unbound = lan.run("ping -c 1 -W 1 -I lo 10.0.0.2")
    assert unbound.returncode == 1


@pytest.mark.parametrize("host", ["10.0.0.2", "fd00::2"])
def test_unprivileged_ping_socket(lan, host):
    command = f"ping -c 2 -i 0.2 {host}"
    denied = lan.run(command, user=1000)
    assert denied.stderr == "ping: permission denied (are you root?)\n"
    assert denied.returncode == 1
    lan.idle.enter(["net"], [peer("sysctl"), "-qw", "net.ipv4.ping_group_range=0 2147483647"],
                   check=True)
    allowed = lan.run(command, user=1000)
    assert statistics(host, 2, 2, 0) in allowed.stdout, allowed.stderr
    assert len(re.findall(r"bytes from .* time=", allowed.stdout)) == 2
    assert allowed.returncode == 0


@pytest.mark.parametrize("command, message", [
    ("ping", "Usage"),
    ("ping -q -v 10.0.0.2", "Usage"),
    ("ping -p zz 10.0.0.2", "invalid number 'zz'"),
    ("ping -s 70000 10.0.0.2", "range"),
    # A TTL the kernel refuses is not replaced by its default.
    ("ping -c 1 -t 300 127.0.0.1", "setsockopt(IP_MULTICAST_TTL)"),
    ("ping6 -c 1 -t 300 ::1", "setsockopt(IPV6_UNICAST_HOPS)"),
    ("ping nosuch.invalid", "nosuch.invalid"),
])
def test_bad_arguments(sandbox, command, message):
    result = sandbox.run(command)
    assert result.status == 1
    assert message in result.stderr
