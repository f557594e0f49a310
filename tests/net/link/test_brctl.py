"""brctl: bridges and ports made through the ioctls and read back with the
machine's ip, values written to sysfs, and the three listings held against
their formats."""

import json
import re
import sys

import pytest

BROADCAST = ("import socket\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)\n"
             "s.sendto(b'x', ('10.0.0.255', 9))\n")
HEADER = "bridge name\tbridge id\t\tSTP enabled\tinterfaces\n"


def bridge_id(links, name):
    """The machine's ip writes "8000.2:0:..." where sysfs has "8000.0200..."."""
    priority, mac = links.link(name)["linkinfo"]["info_data"]["bridge_id"].split(".")
    return priority + "." + "".join(f"{int(octet, 16):02x}" for octet in mac.split(":"))


@pytest.fixture
def bridge(links):
    """br0 with the ports d0 and d1 (veth ends), and an empty br1."""
    for command in ("brctl addbr br0", "brctl addbr br1"):
        assert links.run(command).returncode == 0
    for port in ("d0", "d1"):
        links.ip("link", "add", port, "type", "veth", "peer", "name", port + "p")
        result = links.run(f"brctl addif br0 {port}")
        assert (result.returncode, result.stderr) == (0, "")
    return links


def test_ports_are_read_back(bridge):
    assert bridge.link("br0")["linkinfo"]["info_kind"] == "bridge"
    for port in ("d0", "d1"):
        assert bridge.link(port)["master"] == "br0"
    assert bridge.run("brctl delif br0 d1").returncode == 0
    assert "master" not in bridge.link("d1")
    assert bridge.run("brctl delbr br1").returncode == 0
    assert "br1" not in bridge.names()


def test_show(bridge):
    ids = {name: bridge_id(bridge, name) for name in ("br0", "br1")}
    ports = sorted(json.loads(bridge.ip("-j", "link", "show", "master", "br0")),
                   key=lambda r: r["ifindex"])
    result = bridge.run("brctl show br1 br0")
    first, second = result.stdout.splitlines(True)[2:]
    assert result.stdout.startswith(HEADER + f"br1\t\t{ids['br1']}\tno\n"
                                    f"br0\t\t{ids['br0']}\tno\t\t")
    assert {first.split("\t")[-1], second.strip("\t")} == {"d0\n", "d1\n"}
    assert second.startswith("\t\t\t\t\t\t\t") and len(ports) == 2
    listed = bridge.run("brctl show").stdout
    assert listed.count(HEADER) == 1 and listed.startswith(HEADER)
    assert f"br1\t\t{ids['br1']}\tno\n" in listed


def test_show_of_what_is_no_bridge(bridge):
    result = bridge.run("brctl show d0 br1")
    assert result.returncode == 1
    assert result.stderr == "brctl: bridge d0 does not exist\n"
    assert result.stdout == HEADER + f"br1\t\t{bridge_id(bridge, 'br1')}\tno\n"


@pytest.mark.parametrize("command, read_back", [
    ("brctl stp br0 yes", lambda b: b.link("br0")["linkinfo"]["info_data"]["stp_state"] == 1),
    ("brctl setfd br0 2.5",
     lambda b: b.link("br0")["linkinfo"]["info_data"]["forward_delay"] == 250),
    ("brctl setageing br0 12", lambda b: b.link("br0")["linkinfo"]["info_data"]["ageing_time"]
     == 1200),
    ("brctl sethello br0 1.5", lambda b: b.link("br0")["linkinfo"]["info_data"]["hello_time"]
     == 150),
    ("brctl setmaxage br0 7", lambda b: b.link("br0")["linkinfo"]["info_data"]["max_age"] == 700),
    ("brctl setbridgeprio br0 4096",
     lambda b: b.link("br0")["linkinfo"]["info_data"]["priority"] == 4096),
    ("brctl setpathcost br0 d0 100",
     lambda b: b.link("d0")["linkinfo"]["info_slave_data"]["cost"] == 100),
    ("brctl setportprio br0 d1 9",
     lambda b: b.link("d1")["linkinfo"]["info_slave_data"]["priority"] == 9),
])
def test_settings(bridge, command, read_back):
    result = bridge.run(command)
    assert (result.returncode, result.stderr) == (0, "")
    assert read_back(bridge)


def test_stp_words(bridge):
    for word, state in (("on", 1), ("no", 0), ("y", 1), ("off", 0), ("1", 1), ("n", 0)):
        assert bridge.run(f"brctl stp br0 {word}").returncode == 0
        assert bridge.link("br0")["linkinfo"]["info_data"]["stp_state"] == state
    result = bridge.run("brctl show br0")
    assert result.stdout.splitlines()[1].split("\t")[3] == "no"


@pytest.mark.parametrize("command, message", [
    ("brctl stp br0 maybe", "brctl: invalid argument 'maybe' to 'brctl'\n"),
    ("brctl setfd br0 -1", "brctl: invalid argument '-1' to 'timespec'\n"),
    ("brctl setfd br0 2s", "brctl: invalid argument '2s' to 'timespec'\n"),
    ("brctl frob br0", "brctl: invalid argument 'frob' to 'brctl'\n"),
    ("brctl setpathcost br0 d0 -5", "brctl: invalid number '-5'\n"),
    ("brctl addif br0 nosuch", "brctl: iface nosuch: No such device\n"),
    ("brctl addbr br0", "brctl: bridge br0: File exists\n"),
    # Not cut to the kernel's 15 characters, which would make another bridge.
    ("brctl addbr bridge0123456789a", "brctl: interface name 'bridge0123456789a' too long\n"),
    ("brctl addif bridge0123456789a d0", "brctl: interface name 'bridge0123456789a' too long\n"),
    ("brctl showmacs nosuch", "brctl: bridge nosuch does not exist\n"),
    ("brctl showstp d0", "brctl: bridge d0 does not exist\n"),
    ("brctl setfd", "Usage: brctl"),
    ("brctl setpathcost br0 d0", "Usage: brctl"),
    ("brctl", "Usage: brctl"),
])
def test_errors(bridge, command, message):
    before = bridge.ip("-d", "link", "show")
    result = bridge.run(command)
    assert result.returncode == 1 and message in result.stderr, result.stderr
    assert bridge.ip("-d", "link", "show") == before


def test_showmacs_sorted_with_timers(bridge, network):
    far = network.namespace()
    network.link(bridge.idle, "v0", None, far, "v1", "10.0.0.2/24")
    bridge.ip("link", "set", "br0", "up")
    assert bridge.run("brctl addif br0 v0").returncode == 0
    bridge.ip("link", "set", "v0", "up")
    # A broadcast from the far end teaches the bridge its address.
    far.run([sys.executable, "-c", BROADCAST], check=True)
    far_mac = json.loads(far.ip("-j", "link", "show", "v1"))[0]["address"]
    result = bridge.run("brctl showmacs br0")
    lines = result.stdout.splitlines()
    assert lines[0] == "port no\tmac addr\t\tis local?\tageing timer"
    rows = [re.fullmatch(r"( {0,2}\d+)\t([0-9a-f:]{17})\t(yes|no)\t\t( {0,3}\d+\.\d\d)", line)
            for line in lines[1:]]
    assert all(rows), lines
    macs = [row.group(2) for row in rows]
    assert macs == sorted(macs)
    learned = [row for row in rows if row.group(2) == far_mac]
    assert learned and learned[0].group(3) == "no"
    assert {row.group(2) for row in rows if row.group(3) == "yes"} >= {
        json.loads(bridge.ip("-j", "link", "show", port))[0]["address"] for port in ("d0", "v0")}


def test_showstp(bridge):
    bridge.run("brctl setpathcost br0 d0 100")
    result = bridge.run("brctl showstp br0")
    text = result.stdout
    head = re.escape(f"br0\n bridge id\t\t{bridge_id(bridge, 'br0')}\n designated root\t")
    assert re.match(head + r"[0-9a-f.]+\n root port\t\t   0\t\t\tpath cost\t\t   0\n"
                    r" max age\t\t  20\.00\t\t\tbridge max age\t\t  20\.00\n"
                    r" hello time\t\t   2\.00\t\t\tbridge hello time\t   2\.00\n"
                    r" forward delay\t\t  15\.00\t\t\tbridge forward delay\t  15\.00\n"
                    r" ageing time\t\t 300\.00\n"
                    r" hello timer\t\t +\d+\.\d\d\t\t\ttcn timer\t\t +\d+\.\d\d\n"
                    r" topology change timer\t +\d+\.\d\d\t\t\tgc timer\t\t +\d+\.\d\d\n"
                    r" flags\t\t\t[A-Z_ ]*\n\n\n", text), text
    port = re.search(r"d0 \((\d+)\)\n port id\t\t(8[0-9a-f]{3})\t\t\tstate\t\t +disabled\n"
                     r" designated root\t[0-9a-f.]+\tpath cost\t\t 100\n"
                     r" designated bridge\t[0-9a-f.]+\tmessage age timer\t +\d+\.\d\d\n"
                     r" designated port\t8[0-9a-f]{3}\t\t\tforward delay timer\t +\d+\.\d\d\n"
                     r" designated cost\t   0\t\t\thold timer\t\t +\d+\.\d\d\n"
                     r" flags\t\t\t[A-Z_ ]*\n\n", text)
    assert port, text
    assert text.count(" port id") == 2
