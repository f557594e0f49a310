"""ifconfig: the interface report and the configuration words, read back
with the machine's ip."""

import socket
import subprocess
import sys

import pytest

from daemons import wait_for


def report(box, *arguments):
    result = box.run(["ifconfig", *arguments])
    assert result.returncode == 0, result.stderr
    return result.stdout


def block(text, name):
    """The lines of one interface's report, up to its empty line."""
    lines = text.split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith(name + " "))
    end = lines.index("", start)
    return "\n".join(lines[start:end + 1]) + "\n"


def test_down_interface_shown_only_with_all(box):
    assert "eth0 " not in report(box)
    assert "eth0 " in report(box, "-a")
    assert "eth0 " in report(box, "eth0")


def test_report_format_of_an_ethernet_interface(box):
    box.ip("link", "set", "eth0", "address", "02:00:00:00:00:0a", "mtu", "1400")
    box.ip("address", "add", "10.1.2.3/16", "broadcast", "10.1.255.255", "dev", "eth0")
    box.ip("link", "set", "eth0", "txqueuelen", "77")
    expected = ("eth0      Link encap:Ethernet  HWaddr 02:00:00:00:00:0A  \n"
                "          inet addr:10.1.2.3  Bcast:10.1.255.255  Mask:255.255.0.0\n"
                "          BROADCAST MULTICAST  MTU:1400  Metric:1\n"
                "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
                "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
                "          collisions:0 txqueuelen:77 \n"
                "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n"
                "\n")
    assert report(box, "eth0") == expected
    assert block(report(box, "-a"), "eth0") == expected


def test_loopback_and_ipv6_lines(box):
    box.ip("link", "set", "lo", "up")
    text = block(report(box, "lo"), "lo")
    assert text.startswith("lo        Link encap:Local Loopback  \n")
    assert "          inet6 addr: ::1/128 Scope:Host\n" in text
    assert "HWaddr" not in text


def test_byte_counts_are_scaled(box):
    """1536 bytes received show as 1.5 KiB: two frames of 768 bytes from
    the peer, with IPv6 off on both ends so that nothing else passes."""
    for end in (box.idle, box.peer):
        if end is box.idle:
            box.sysctl("net.ipv6.conf.eth0.disable_ipv6=1")
        else:
            end.run(["sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1"], check=True)
    box.ip("link", "set", "eth0", "up")
    box.peer.ip("link", "set", "eth0", "up")
    wait_for(lambda: "LOWER_UP" in box.link()["flags"], "the carrier")
    sender = ("import socket\n"
              "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\n"
              "s.bind(('eth0', 0))\n"
              "for _ in range(2):\n"
              "    s.send(b'\\xff' * 6 + b'\\x02' * 6 + b'\\x88\\xb5' + bytes(768 - 14))\n")
    box.peer.run([sys.executable, "-c", sender], check=True)
    wait_for(lambda: "RX bytes:1536 (1.5 KiB)" in report(box, "eth0"), "the frames")


@pytest.mark.parametrize("words, address, up", [
    (["10.0.0.1", "netmask", "255.255.255.0", "broadcast", "+"],
     ("10.0.0.1", 24, "10.0.0.255"), True),
    (["eth0:1-", "10.0.0.2"], ("10.0.0.2", 8, None), False),
])
def test_address_words(box, words, address, up):
    name = "eth0" if words[0] != "eth0:1-" else words.pop(0)
    result = box.run(["ifconfig", name, *words])
    assert result.returncode == 0, result.stderr
    found = box.addresses()
    assert [(a, p) for a, p, _ in found] == [address[:2]]
    if address[2]:
        assert found[0][2] == address[2]
    flags = box.link()["flags"]
    assert ("UP" in flags) == up


def test_ipv6_address_add_and_del(box):
    box.ip("link", "set", "eth0", "up")
    result = box.run(["ifconfig", "eth0", "add", "2001:db8::1/64"])
    assert result.returncode == 0, result.stderr
    assert ("2001:db8::1", 64, None) in box.addresses(family="-6")
    result = box.run(["ifconfig", "eth0", "del", "2001:db8::1/64"])
    assert result.returncode == 0, result.stderr
    assert ("2001:db8::1", 64, None) not in box.addresses(family="-6")


def test_link_words(box):
    result = box.run("ifconfig eth0 mtu 1280 txqueuelen 0x20 hw ether 02:11:22:33:44:55"
                     " promisc allmulti -arp -multicast up")
    assert result.returncode == 0, result.stderr
    link = box.link()
    assert (link["mtu"], link["txqlen"], link["address"]) == (1280, 32, "02:11:22:33:44:55")
    assert {"PROMISC", "ALLMULTI", "NOARP", "UP"} <= set(link["flags"])
    assert "MULTICAST" not in link["flags"]
    result = box.run("ifconfig eth0 -promisc -allmulti arp multicast down")
    assert result.returncode == 0, result.stderr
    flags = set(box.link()["flags"])
    assert not flags & {"PROMISC", "ALLMULTI", "NOARP", "UP"} and "MULTICAST" in flags


@pytest.mark.parametrize("arguments, message", [
    ("eth0 -up", "ifconfig: bad: '-up'"),
    ("eth0 -mtu 1000", "ifconfig: bad: '-mtu'"),
    ("eth0 txqueuelen abc", "ifconfig: invalid number 'abc'"),
    ("eth0 mtu 12x", "ifconfig: invalid number '12x'"),
    ("eth0 irq 256", "ifconfig: number 256 is not in 0..255 range"),
    ("eth0 hw ether 02:11:22", "ifconfig: invalid hw-addr 02:11:22"),
    # 20 bytes read as an InfiniBand address, which an Ethernet link refuses.
    ("eth0 hw inf " + ":".join(["01"] * 20), "ifconfig: SIOCSIFHWADDR: "),
    ("eth0 hw inf " + ":".join(["01"] * 21), "ifconfig: invalid hw-addr 01:"),
    ("eth0 10.0.0.1/24", "10.0.0.1/24"),
    ("eth0 metric 5", "ifconfig: SIOCSIFMETRIC: "),
    ("eth9 up", "ifconfig: SIOCGIFFLAGS: No such device"),
    ("eth9", "ifconfig: eth9: error fetching interface information: Device not found"),
])
def test_bad_words_change_nothing(box, arguments, message):
    before = box.link()
    result = box.run("ifconfig " + arguments)
    assert result.returncode == 1
    assert message in result.stderr
    after = box.link()
    assert (after["txqlen"], after["mtu"], after["address"]) == \
        (before["txqlen"], before["mtu"], before["address"])
    assert box.addresses() == []


@pytest.mark.parametrize("arguments", ["eth0 mtu", "eth0 hw ether", "eth0 hw token 1"])
def test_missing_value_shows_usage(box, arguments):
    result = box.run("ifconfig " + arguments)
    assert result.returncode == 1
    assert "Usage: ifconfig" in result.stderr


def test_none_leaves_addresses_alone(box):
    box.ip("address", "add", "10.1.2.3/16", "dev", "eth0")
    result = box.run("ifconfig eth0 none netmask none broadcast none")
    assert (result.returncode, result.stderr) == (0, "")
    assert box.addresses() == [("10.1.2.3", 16, None)]
    assert "UP" not in box.link()["flags"]
