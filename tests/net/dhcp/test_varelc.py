"""varelc against dnsmasq on a veth pair: a lease obtained, renewed,
rebound and released, handed each time to a script that configures the
sandbox's eth0; the exit statuses of -n and -q; and the environment the
script gets from the options a server sends."""

import signal
import socket
import struct

import pytest

from daemons import private_memory_kib, wait_for, wake_ups
from dhcp_lan import SERVER, Lan
from network import ip_in

CLIENT = "varelc -i eth0 -s /etc/client.script -T 1"


@pytest.fixture
def lan(sandbox, network, tmp_path):
    segment = Lan(sandbox, network, tmp_path)
    yield segment
    segment.close()


def leased_address(lan):
    return lan.wait_for_command("bound")["ip"]


def test_varelc_gets_renews_rebinds_and_releases(lan):
    lan.start_dnsmasq(f"--dhcp-option=option:router,{SERVER}", "--dhcp-option=option:dns-server,"
                      f"{SERVER},10.7.0.2", "--domain=lan.example")
    client = lan.start_client(CLIENT + " -f -v")
    bound = lan.wait_for_command("bound")
    assert lan.commands()[0] == "deconfig"
    address = bound["ip"]
    assert address.startswith("10.7.0.5")
    assert (bound["mask"], bound["subnet"], bound["router"]) == ("24", "255.255.255.0", SERVER)
    assert (bound["dns"], bound["domain"]) == (f"{SERVER} 10.7.0.2", "lan.example")
    assert (bound["serverid"], bound["lease"], bound["interface"]) == (SERVER, "120", "eth0")
    assert f"inet {address}/24" in lan.addresses()
    wait_for(lambda: lan.dnsmasq_said(f"DHCPACK\\(eth0\\) {address}"), "the server's ACK")

    # A renewal goes to the server itself.
    lan.idle.signal("varelc", signal.SIGUSR1)
    renewed = lan.wait_for_command("renew")
    assert renewed["ip"] == address
    assert f"sending renew to {SERVER}" in lan.stderr(client)

    # With no way to the server, the renewal fails at once and the client
    # rebinds by broadcast.
    ip_in(lan.idle, "route", "add", "blackhole", SERVER + "/32")
    lan.idle.signal("varelc", signal.SIGUSR1)
    rebound = lan.wait_for_command("renew", 2)
    assert rebound["ip"] == address
    errors = lan.stderr(client)
    assert "entering rebinding state" in errors and "sending renew to 0.0.0.0" in errors
    ip_in(lan.idle, "route", "del", "blackhole", SERVER + "/32")

    lan.idle.signal("varelc", signal.SIGUSR2)
    wait_for(lambda: lan.commands()[-1] == "deconfig" and len(lan.commands()) == 5,
             "the deconfig of the release", 60)
    assert f"unicasting a release of {address} to {SERVER}" in lan.stderr(client)
    wait_for(lambda: lan.dnsmasq_said(f"DHCPRELEASE\\(eth0\\) {address}"), "the release", 60)
    assert "inet " not in lan.addresses()

    lan.idle.signal("varelc", signal.SIGTERM)
    assert client.wait(timeout=20) == 0
    assert lan.commands() == ["deconfig", "bound", "renew", "renew", "deconfig"]


@pytest.mark.parametrize("flags, served, status, message, commands", [
    ("-q -n", True, 0, "obtained, lease time 122", ["deconfig", "bound"]),
    ("-q -R", True, 0, "unicasting a release", ["deconfig", "bound", "deconfig"]),
    ("-n -t 2 -r 10.7.0.99", False, 1, "no lease, failing", ["deconfig", "leasefail"]),
], ids=["-q ends with the lease", "-R releases on the way out", "-n fails without a server"])
def test_varelc_exit_statuses(lan, flags, served, status, message, commands):
    if served:
        lan.start_dnsmasq()
    got, errors = lan.run_client(f"{CLIENT} {flags}")
    assert (got, message in errors) == (status, True), errors
    assert lan.commands() == commands


def test_varelc_fails_when_the_interface_vanishes(lan):
    client = lan.start_client(CLIENT + " -f -t 0")
    wait_for(lambda: lan.stderr(client).count("sending discover") >= 2, "a second discover")
    ip_in(lan.idle, "link", "delete", "eth0")
    assert client.wait(timeout=20) == 1
    lan.sandbox.check_sanitizer_reports()


def ipv4_udp_header(total_length, udp_length):
    """An IPv4 header with a good checksum, from the server to all, and a
    UDP header to the client's port with no checksum."""
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total_length, 0, 0, 64, 17, 0,
                         socket.inet_aton(SERVER), b"\xff" * 4)
    words = sum(struct.unpack("!10H", header))
    while words > 0xffff:
        words = (words & 0xffff) + (words >> 16)
    header = header[:10] + struct.pack("!H", ~words & 0xffff) + header[12:]
    return header + struct.pack("!HHHH", 67, 68, udp_length, 0)


# Frames whose IP and UDP lengths agree with each other but leave no room
# for the UDP header: the client must drop them and carry on.
LYING_FRAMES = [
    pytest.param(ipv4_udp_header(20, 0) + bytes(300), id="UDP length 0"),
    pytest.param(ipv4_udp_header(27, 7) + bytes(300), id="UDP length 7"),
]


@pytest.mark.parametrize("frame", LYING_FRAMES)
def test_varelc_drops_frames_too_short_for_their_headers(lan, frame):
    client = lan.start_client_and_send_frame(CLIENT + " -f -t 0 -v", 0x0800, frame)
    wait_for(lambda: "unrelated/bogus packet, ignoring" in lan.stderr(client), "the drop")
    lan.start_scripted_server(b"")
    assert lan.wait_for_command("bound")["ip"] == "10.7.0.77"
    assert client.poll() is None


@pytest.mark.parametrize("flags", ["-x hostname:box", "-H box"])
def test_varelc_sends_the_host_name(lan, flags):
    lan.start_dnsmasq()
    status, errors = lan.run_client(f"{CLIENT} -q {flags}")
    assert status == 0, errors
    assert lan.dnsmasq_said(r"client provides name: box")
    assert ("deprecated" in errors) == flags.startswith("-H")


def hex_name(*labels):
    return ":".join(f"{len(label):02x}:" + ":".join(f"{ord(c):02x}" for c in label)
                    for label in labels) + ":00"


# Options as dnsmasq sends them (raw hexadecimal where the value is meant to
# be wrong), and the variable each gives the script.
OPTIONS = [
    ("hostname", "12,box-1", "box-1"),
    ("search", "119,lan.example,b.example", "lan.example b.example"),
    ("sipsrv", f"120,00:{hex_name('sip', 'example')}", "sip.example"),
    ("ntpsrv", "42,10.7.0.3,10.7.0.4", "10.7.0.3 10.7.0.4"),
    ("mtu", "26,1400", "1400"),
    ("timezone", "2,ff:ff:ff:f0", "-16"),
    ("staticroutes", "121,10.9.0.0/16,10.7.0.1,0.0.0.0/0,10.7.0.2",
     "10.9.0.0/16 10.7.0.1 0.0.0.0/0 10.7.0.2"),
    ("routes", "33,10.8.0.1,10.7.0.1", "10.8.0.1/10.7.0.1"),
    ("opt224", "224,01:02:ff", "0102ff"),
    ("message", "56,as it is", "as it is"),
]
def name_list(*names):
    """Names in label form, one after another."""
    return b"".join(b"".join(bytes([len(label)]) + label.encode() for label in name.split("."))
                    + b"\0" for name in names)


def option(code, value):
    return bytes([code, len(value)]) + value


# Names that a script would take for commands or words, from a server of our
# own: every one is replaced by "bad".
BAD_NAMES = [
    ("hostname", option(12, b"-rf"), "ba"),
    ("domain", option(15, b"a;rm -rf"), "bad"),
    ("search", option(119, name_list("ok.example", "a;reboot.example")), "bad"),
    ("search", option(119, name_list("a\nb")), "bad"),
    ("sipsrv", option(120, b"\0" + name_list("$(reboot).example")), "bad"),
    ("tftp", option(66, b"a b c"), "bad"),
]


@pytest.mark.parametrize("name, sent, value", BAD_NAMES,
                         ids=[f"{row[0]}-{i}" for i, row in enumerate(BAD_NAMES)])
def test_varelc_vets_names_before_the_script(lan, name, sent, value):
    lan.start_scripted_server(sent)
    status, errors = lan.run_client(CLIENT + " -q -O 66 -O 119 -O 120")
    assert status == 0, errors
    bound = lan.wait_for_command("bound")
    assert (bound["ip"], bound.get(name)) == ("10.7.0.77", value)


def test_varelc_script_environment(lan):
    lan.start_dnsmasq(*[f"--dhcp-option={option}" for _, option, _ in OPTIONS])
    status, errors = lan.run_client(CLIENT + " -q -O 2 -O 26 -O 119 -O 120 -O 121 -O 33 "
                                    "-O 224 -O 56 -O 15 -O 12")
    assert status == 0, errors
    bound = lan.wait_for_command("bound")
    for name, sent, value in OPTIONS:
        assert bound.get(name) == value, (sent, bound)


@pytest.mark.parametrize("taken", [False, True], ids=["free", "in use"])
def test_varelc_probes_the_offered_address(lan, taken):
    if taken:
        lan.server.ip("address", "add", "10.7.0.77/24", "dev", "eth0")
    lan.start_scripted_server(b"")
    client = lan.start_client(CLIENT + " -f -a300 -A 30")
    if taken:
        wait_for(lambda: "offered address is in use (got ARP reply), declining"
                 in lan.stderr(client), "the decline", 60)
        assert "sending decline" in lan.stderr(client)
        assert "bound" not in lan.commands()
    else:
        assert lan.wait_for_command("bound")["ip"] == "10.7.0.77"


def test_varelc_is_small_and_quiet_while_bound(lan):
    lan.start_dnsmasq()
    process = lan.start_client(CLIENT + " -f -v")
    wait_for(lambda: "waiting" in lan.stderr(process).partition("listen mode: none")[2],
             "the wait for the renewal", 60)
    # The next timer is half the lease away: nothing wakes the client
    # before it.
    client = wait_for(lambda: lan.idle.pid_of("varelc"), "the client")
    assert wake_ups(client, 3) == 0
    if not lan.sandbox.dynamic:  # the sanitizers' own bookkeeping is larger
        assert private_memory_kib(client) < 512
