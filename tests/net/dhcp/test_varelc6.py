"""varelc6 against dnsmasq's DHCPv6 server (an address) and a scripted
server (a delegated prefix, and replies that are short, lying or carry
names a script must not take), on a veth pair."""

import ipaddress
import signal
import struct

import pytest

from daemons import wait_for
from dhcp_lan import SERVER6, Lan
from network import ip_in

CLIENT = "varelc6 -i eth0 -s /etc/client.script -T 1"
SERVER_ID = struct.pack("!HHHH6s", 2, 10, 3, 1, b"\x02\x00\x00\x00\x00\x01")


@pytest.fixture
def lan(sandbox, network, tmp_path):
    segment = Lan(sandbox, network, tmp_path)
    segment.wait_for_link_local()
    yield segment
    segment.close()


def option(code, value):
    return struct.pack("!HH", code, len(value)) + value


def address(text):
    import socket
    return socket.inet_pton(socket.AF_INET6, text)


def ia_prefix(prefix, length, valid=600):
    return option(26, struct.pack("!II", 300, valid) + bytes([length]) + address(prefix))


def ia_pd(*inner):
    return option(25, struct.pack("!III", 7, 0, 0) + b"".join(inner))


def ia_na(*inner):
    return option(3, struct.pack("!III", 5, 0, 0) + b"".join(inner))


def ia_address(text, valid=900):
    return option(5, address(text) + struct.pack("!II", 450, valid))


def names(*texts):
    return b"".join(b"".join(bytes([len(label)]) + label.encode() for label in text.split("."))
                    + b"\0" for text in texts)


def test_varelc6_gets_renews_and_releases_an_address_from_dnsmasq(lan):
    lan.start_dnsmasq("--dhcp-range=fd07::100,fd07::1ff,2m",
                      f"--dhcp-option=option6:dns-server,[{SERVER6}]",
                      "--dhcp-option=option6:domain-search,lan.example")
    client = lan.start_client(CLIENT + " -f -v")
    bound = lan.wait_for_command("bound")
    leased = bound["ipv6"]
    assert leased.startswith("fd07:0000:0000:0000:0000:0000:0000:01")
    assert (bound["lease"], bound["search"]) == ("120", "lan.example")
    assert bound["dns"] == "fd07:0000:0000:0000:0000:0000:0000:0001"
    assert f"inet6 {ipaddress.IPv6Address(leased)}/128" in lan.addresses("-6")

    lan.idle.signal("varelc6", signal.SIGUSR1)
    assert lan.wait_for_command("renew")["ipv6"] == leased
    lan.idle.signal("varelc6", signal.SIGUSR2)
    wait_for(lambda: lan.commands()[-1] == "deconfig" and len(lan.commands()) == 4,
             "the deconfig of the release", 60)
    wait_for(lambda: lan.dnsmasq_said(r"DHCPRELEASE\(eth0\)"), "the release at the server", 60)
    lan.idle.signal("varelc6", signal.SIGTERM)
    assert client.wait(timeout=20) == 0
    assert lan.commands() == ["deconfig", "bound", "renew", "deconfig"]


def test_varelc6_keeps_a_prefix_only_lease_from_the_link_local_address(lan):
    lan.start_scripted_server6(SERVER_ID + ia_pd(ia_prefix("fd07:1::", 56)))
    client = lan.start_client(CLIENT + " -f -r no -d -v -v")
    bound = lan.wait_for_command("bound")
    assert bound["ipv6prefix"] == "fd07:0001:0000:0000:0000:0000:0000:0000/56"
    assert bound["ipv6prefix_lease"] == "600" and "ipv6" not in bound
    assert "prefix obtained, lease time 600" in lan.stderr(client)

    lan.idle.signal("varelc6", signal.SIGUSR1)
    lan.wait_for_command("renew")
    lan.idle.signal("varelc6", signal.SIGUSR2)
    wait_for(lambda: any(kind == 8 for kind, _ in lan.server6_received()), "the release", 60)
    received = lan.server6_received()
    # Solicit and request by multicast, then renew (a REQUEST too) and
    # release by unicast from the link-local address, the only one the
    # client has. A slow answer may bring a retransmitted request.
    kinds = [kind for kind, _ in received]
    assert kinds[0] == 1 and kinds[-1] == 8 and set(kinds[1:-1]) == {3}, kinds
    assert len(kinds) >= 4, kinds
    assert all(source.startswith("fe80:") for _, source in received)
    lan.idle.signal("varelc6", signal.SIGTERM)
    assert client.wait(timeout=20) == 0


GOOD_PD = ia_pd(ia_prefix("fd07:1::", 56))

# Replies from the scripted server, the lease the client makes of them (or
# none) and what the script is given.
REPLIES = [
    ("prefix option cut short", ia_pd(option(26, bytes(24)), option(99, b"")), None,
     "IAPREFIX option is too short:24 bytes", {}),
    ("a second prefix cut short", ia_pd(ia_prefix("fd07:1::", 56), option(26, bytes(9))), 600,
     None, {"ipv6prefix": "fd07:0001:0000:0000:0000:0000:0000:0000/56"}),
    ("prefix length past 128", ia_pd(ia_prefix("fd07:1::", 56), ia_prefix("fd07:2::", 200)), 600,
     None, {"ipv6prefix": "fd07:0001:0000:0000:0000:0000:0000:0000/56"}),
    ("IA_PD without a prefix", ia_pd(), None, "IA_PD option is too short:12 bytes", {}),
    ("good search list", GOOD_PD + option(24, names("a.example", "b.example")), 600, None,
     {"search": "a.example b.example"}),
    ("search with a command", GOOD_PD + option(24, names("a.example", "x;reboot")), 600, None,
     {"search": "bad"}),
    ("search with a newline", GOOD_PD + option(24, names("a\nb.example")), 600, None,
     {"search": "bad"}),
    ("fqdn as names", GOOD_PD + option(39, b"\0" + names("box.example")), 600, None,
     {"fqdn": "box.example"}),
    ("fqdn as bad names", GOOD_PD + option(39, b"\1" + names("$(reboot)")), 600, None,
     {"fqdn": "bad"}),
    ("fqdn as bad text", GOOD_PD + option(39, b"box\nreboot"), 600, None, {"fqdn": "bad"}),
    ("time zone text as it is", GOOD_PD + option(41, b"CET-1"), 600, None, {"tz": "CET-1"}),
]


@pytest.mark.parametrize("sent, lease, message, variables",
                         [row[1:] for row in REPLIES], ids=[row[0] for row in REPLIES])
def test_varelc6_replies_are_checked(lan, sent, lease, message, variables):
    lan.start_scripted_server6(SERVER_ID + sent)
    status, errors = lan.run_client(CLIENT + " -q -n -t 2 -r no -d -O tz -O fqdn")
    if lease is None:
        assert status == 1 and message in errors, errors
        assert "bound" not in lan.commands()
        return
    assert status == 0, errors
    bound = lan.wait_for_command("bound")
    assert bound["ipv6prefix_lease"] == str(lease)
    for name, value in variables.items():
        assert bound.get(name) == value, bound


@pytest.mark.parametrize("sent, message, commands", [
    (ia_na(option(5, bytes(23))), "IA_NA option is too short:39 bytes", ["deconfig", "leasefail"]),
    (ia_na(ia_address("fd07::77")) + option(13, b"\0\2no"), "received DHCP NAK (2)",
     ["deconfig", "nak"]),
    (ia_na(ia_address("fd07::77")) + option(13, b"\0\0ok"), "IPv6 obtained, lease time 900",
     ["deconfig", "bound"]),
], ids=["IA_NA of 39 bytes", "status code 2 is a NAK", "status code 0 is success"])
def test_varelc6_address_replies(lan, sent, message, commands):
    lan.start_scripted_server6(SERVER_ID + sent)
    client = lan.start_client(CLIENT + " -f -t 1 -A 1")
    wait_for(lambda: message in lan.stderr(client), message)
    wait_for(lambda: len(lan.commands()) >= len(commands), "the script runs")
    assert lan.commands()[:len(commands)] == commands


def test_varelc6_fails_when_the_interface_vanishes(lan):
    client = lan.start_client(CLIENT + " -f -t 0")
    wait_for(lambda: lan.stderr(client).count("sending discover") >= 2, "a second solicit")
    ip_in(lan.idle, "link", "delete", "eth0")
    assert client.wait(timeout=20) == 1
    lan.sandbox.check_sanitizer_reports()


def ipv6_udp_header(payload_length, udp_length):
    """An IPv6 header from the server to all nodes and a UDP header to the
    client's port with no checksum."""
    return (struct.pack("!IHBB16s16s", 6 << 28, payload_length, 17, 1, address(SERVER6),
                        address("ff02::1")) + struct.pack("!HHHH", 547, 546, udp_length, 0))


@pytest.mark.parametrize("payload_length", [0, 4], ids=["UDP length 0", "UDP length 4"])
def test_varelc6_drops_frames_too_short_for_their_headers(lan, payload_length):
    """IPv6 and UDP lengths that agree but leave no room for the UDP header:
    the client drops the frame and carries on."""
    frame = ipv6_udp_header(payload_length, payload_length) + bytes(64)
    # Other frames come and go on the link, so the drop is not looked for:
    # the lease shows that the client read past the frame.
    client = lan.start_client_and_send_frame(CLIENT + " -f -t 0 -r no -d -v", 0x86DD, frame)
    lan.start_scripted_server6(SERVER_ID + GOOD_PD)
    assert "ipv6prefix" in lan.wait_for_command("bound")
    assert client.poll() is None


def test_varelc6_stateless_asks_only_for_the_configuration(lan):
    lan.start_scripted_server6(SERVER_ID + option(23, address("fd07::53")))
    status, errors = lan.run_client(CLIENT + " -q -l")
    assert status == 0, errors
    assert lan.commands() == ["deconfig", "renew"]
    assert lan.events()[1][1]["dns"] == "fd07:0000:0000:0000:0000:0000:0000:0053"
    # An information request, and nothing that asks for a lease.
    assert [kind for kind, _ in lan.server6_received()] == [11]
