"""dnsd answered by dig and by a scripted client, on the loopback of its
sandbox."""

import os
import sys
import textwrap

import pytest

from daemons import Background, private_memory_kib, udp_port_bound, wait_for, wake_ups
from peers import peer

PORT = 5353
CONFIG = "host.lan 10.0.0.1\nmail.lan 1.2.3.4\nbad.lan 300.1.2.3\n* 10.9.9.9\n"

# Sends each datagram (hex, one per argument) and prints the reply in hex,
# or "none" when nothing came within a second.
CLIENT = textwrap.dedent("""
    import socket, sys
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(1)
    for datagram in sys.argv[2:]:
        client.sendto(bytes.fromhex(datagram), ("127.0.0.1", int(sys.argv[1])))
        try:
            print(client.recv(4096).hex())
        except socket.timeout:
            print("none")
""")


@pytest.fixture
def dnsd(sandbox):
    started = []

    def start(options="-v", command="dnsd -p {port} {options}"):
        sandbox.write("etc/dnsd.conf", CONFIG)
        started.append(Background(sandbox, command.format(port=PORT, options=options)))
        wait_for(lambda: udp_port_bound(started[-1], PORT), "dnsd")
        return started[-1]

    yield start
    for daemon in started:
        daemon.stop()
        sandbox.check_sanitizer_reports()


def dig(daemon, *arguments):
    result = daemon.enter(["net"], [peer("dig"), "-p", str(PORT), "+tries=1", "+time=5",
                                    *arguments], text=True)
    return result.stdout


def answers(daemon, *arguments):
    return dig(daemon, "@127.0.0.1", "+noall", "+answer", *arguments).split("\n")[0].split()


def status_of(daemon, *arguments):
    output = dig(daemon, "@127.0.0.1", *arguments)
    return output.split("status: ")[1].split(",")[0]


@pytest.mark.parametrize("question, answer", [
    (["host.lan", "A"], ["host.lan.", "120", "IN", "A", "10.0.0.1"]),
    (["HOST.Lan", "A"], ["HOST.Lan.", "120", "IN", "A", "10.0.0.1"]),
    # Names the table lacks get the wildcard's address; an earlier line wins.
    (["other.lan", "A"], ["other.lan.", "120", "IN", "A", "10.9.9.9"]),
    (["-x", "1.2.3.4"], ["4.3.2.1.in-addr.arpa.", "120", "IN", "PTR", "mail.lan."]),
], ids=["by name", "any case", "wildcard", "ptr"])
def test_answers(dnsd, question, answer):
    daemon = dnsd()
    assert answers(daemon, *question) == answer


@pytest.mark.parametrize("question, status", [
    (["host.lan", "AAAA"], "NOTIMP"),
    (["host.lan", "MX"], "NOTIMP"),
    (["host.lan", "A", "-c", "CH"], "NOTIMP"),
    (["-x", "5.6.7.8"], "NXDOMAIN"),
])
def test_errors(dnsd, question, status):
    daemon = dnsd()
    assert status_of(daemon, *question) == status


def test_ttl_and_reply_from_the_address_asked(dnsd):
    daemon = dnsd("-t 300 -i 0.0.0.0")
    # dig takes a reply only from the address it asked.
    output = dig(daemon, "@127.0.0.2", "+noall", "+answer", "host.lan", "A")
    assert output.split() == ["host.lan.", "300", "IN", "A", "10.0.0.1"]


def test_configuration_error_and_verbose_lines(dnsd):
    daemon = dnsd()
    answers(daemon, "host.lan", "A")
    wait_for(lambda: "returning positive reply" in daemon.stderr, "the verbose line")
    assert "dnsd: error at line 3, skipping" in daemon.stderr
    assert "dnsd: name:host.lan, ip:10.0.0.1" in daemon.stderr
    assert "accepting UDP packets on 0.0.0.0:5353" in daemon.stderr


QUERY_HEADER = "12340100000100000000000000"[:24]


def question(name_hex, tail="00010001"):
    return QUERY_HEADER + name_hex + tail


@pytest.mark.parametrize("datagram, reply, log", [
    ("00" * 11, "none", "packet size 11, ignored"),
    (question("04686f7374036c616e00") + "00" * 487, "none", "packet size 513, ignored"),
    ("1234010000000000" + "00000000", "none", "packet has 0 queries, ignored"),
    ("1234818000010000" + "00000000" + "04686f7374036c616e0000010001", "none",
     "response packet, ignored"),
    # The name's labels run past the end of the datagram; no NUL ends them.
    (QUERY_HEADER + "3f" + "61" * 20, "none", "malformed question, ignored"),
    (question("04686f7374036c616e00", tail="00"), "none", "malformed question, ignored"),
    # A compression pointer has no place in a question.
    (question("c00c"), "none", "malformed question, ignored"),
], ids=["too short", "too long", "no question", "a response", "name past the end",
        "type past the end", "pointer"])
def test_bad_datagrams(dnsd, datagram, reply, log):
    daemon = dnsd()
    good = question("04686f7374036c616e00")
    result = daemon.enter(["net"], [sys.executable, "-c", CLIENT, str(PORT), datagram, good],
                          text=True)
    bad_reply, good_reply = result.stdout.split()
    assert bad_reply == reply
    # The server goes on answering: header, question, one A record.
    assert good_reply.startswith("1234" + "8500" + "0001" + "0001")
    assert good_reply.endswith("00000078" + "0004" + "0a000001")
    wait_for(lambda: log in daemon.stderr, log)


def test_silent_drops_error_replies(dnsd):
    daemon = dnsd("-s")
    aaaa = question("04686f7374036c616e00", tail="001c0001")
    result = daemon.enter(["net"], [sys.executable, "-c", CLIENT, str(PORT), aaaa], text=True)
    assert result.stdout.split() == ["none"]


def test_idle_memory_and_wake_ups(dnsd, sandbox):
    daemon = dnsd("")
    answers(daemon, "host.lan", "A")
    pid = wait_for(lambda: daemon.pid_of("dnsd"), "dnsd")
    if not sandbox.dynamic:  # the sanitizers' own bookkeeping is larger
        assert private_memory_kib(pid) < 512
    # Idle, it sleeps in its read: no timer wakes it.
    assert wake_ups(pid, 2) <= 1


def test_detached_logs_to_syslog(dnsd):
    # The shell stays, so that the sandbox lives on after dnsd has detached.
    daemon = dnsd("-d -v", command="sh -c 'dnsd -p {port} {options}; sleep 600'")
    assert answers(daemon, "host.lan", "A")[-1] == "10.0.0.1"
    assert daemon.stderr == ""
