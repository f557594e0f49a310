"""ip address: changes read back with the machine's ip, and listings held
against their exact format."""

import re

import pytest


def bridge(box, name, up=True):
    box.host("link", "add", name, "type", "bridge")
    if up:
        box.host("link", "set", name, "up")
    return box.link(name)


@pytest.mark.parametrize("words, expected", [
    ("10.0.0.1/24", [("10.0.0.1", 24, None, "global", "br0")]),
    ("10.1/16", [("10.1.0.0", 16, None, "global", "br0")]),
    ("10.0.0.1/255.255.0.0", [("10.0.0.1", 16, None, "global", "br0")]),
    ("10.0.0.1", [("10.0.0.1", 32, None, "global", "br0")]),
    ("10.0.0.1/24 brd +", [("10.0.0.1", 24, "10.0.0.255", "global", "br0")]),
    ("10.0.0.1/24 broadcast -", [("10.0.0.1", 24, "10.0.0.0", "global", "br0")]),
    ("local 10.0.0.1/24 brd 10.0.0.127", [("10.0.0.1", 24, "10.0.0.127", "global", "br0")]),
    ("10.0.0.1/24 scope link", [("10.0.0.1", 24, None, "link", "br0")]),
    ("127.0.0.2/8", [("127.0.0.2", 8, None, "host", "br0")]),
    ("10.0.0.1/24 label br0:1", [("10.0.0.1", 24, None, "global", "br0:1")]),
], ids=lambda value: value if isinstance(value, str) else "")
def test_add(box, words, expected):
    bridge(box, "br0")
    assert box.ok(f"ip address add {words} dev br0") == ""
    assert box.addresses("br0") == expected


def test_peer_change_replace_and_delete(box):
    bridge(box, "br0")
    box.ok("ip addr add 10.9.0.1 peer 10.9.0.2/30 dev br0")
    info = box.host_json("address", "show", "dev", "br0")[0]["addr_info"]
    assert [(a["local"], a["address"], a["prefixlen"]) for a in info
            if a["family"] == "inet"] == [("10.9.0.1", "10.9.0.2", 30)]
    box.ok("ip addr add 10.0.0.1/24 dev br0")
    result = box.run("ip addr add 10.0.0.1/24 dev br0")
    assert (result.returncode, result.stderr) == (2, "ip: RTNETLINK answers: File exists\n")
    box.ok("ip addr change 10.0.0.1/24 dev br0")
    box.ok("ip addr chg 10.0.0.1/24 dev br0")
    box.ok("ip addr replace 10.0.0.3/24 dev br0")
    box.ok("ip addr replace 10.0.0.3/24 dev br0")
    box.ok("ip addr del 10.0.0.3/24 dev br0")
    box.ok("ip addr delete 10.0.0.1/24 dev br0")
    assert [a[0] for a in box.addresses("br0")] == ["10.9.0.1"]
    result = box.run("ip addr del 10.0.0.1/24 dev br0")
    assert result.returncode == 2 and "RTNETLINK answers" in result.stderr


@pytest.mark.parametrize("command, message", [
    ("ip addr add 10.0.0.1/24", 'ip: need "dev IFACE"\n'),
    ("ip addr add 10.0.0.1/24 dev br0 label br1:0",
     'ip: "dev" (br0) must match "label" (br1:0)\n'),
    ("ip -6 addr add fd00::1/64 brd + dev br0",
     "ip: broadcast can be set only for IPv4 addresses\n"),
    ("ip addr add 10.0.0.0/255.0.255.0 dev br0",
     'ip: an inet prefix is expected rather than "10.0.0.0/255.0.255.0"\n'),
    ("ip addr add 1.2.3.4.5 dev br0", 'ip: an inet prefix is expected rather than "1.2.3.4.5"\n'),
    ("ip addr add 256.1.1.1 dev br0", 'ip: an inet prefix is expected rather than "256.1.1.1"\n'),
    ("ip addr add 10.0.0.1/33 dev br0", 'ip: an inet prefix is expected rather than "10.0.0.1/33"\n'),
    ("ip -0 addr add 10.0.0.1 dev br0",
     'ip: "10.0.0.1" may be inet prefix, but it is not allowed in this context\n'),
    ("ip addr add 10.0.0.1 10.0.0.2 dev br0",
     'ip: either "local" is duplicate, or "10.0.0.2" is garbage\n'),
    ("ip addr add 10.0.0.1 peer 10.0.0.2 peer 10.0.0.3 dev br0",
     'ip: duplicate "peer": "10.0.0.3" is the second value\n'),
    ("ip addr add 10.0.0.1 scope galaxy dev br0", "ip: invalid argument 'galaxy' to 'scope'\n"),
    ("ip addr show scope galaxy", "ip: invalid argument 'galaxy' to 'scope'\n"),
    ("ip addr show dev br0 lo", 'ip: either "dev" is duplicate, or "lo" is garbage\n'),
    ("ip addr flush", "ip: flush requires an argument\n"),
    ("ip -0 addr flush dev br0", "ip: can't flush link addresses\n"),
    ("ip addr add 10.0.0.1/24 dev nosuch0", "ip: can't find device 'nosuch0'\n"),
])
def test_refused(box, command, message):
    bridge(box, "br0")
    result = box.run(command)
    assert (result.returncode, result.stderr) == (1, message)
    assert box.addresses("br0") == []


def link_line(index, link, flags, qdisc="noqueue"):
    return (f"{index}: {link['ifname']}: <{flags}> mtu {link['mtu']} qdisc {qdisc} qlen 1000\n"
            f"    link/ether {link['address']} brd ff:ff:ff:ff:ff:ff\n")


def test_listing(box):
    link = bridge(box, "br0")
    box.ok("ip addr add 10.0.0.1/24 brd + dev br0 && ip addr add 10.0.0.7/24 dev br0 label br0:x"
           " && ip addr add 10.9.0.1 peer 10.9.0.2/32 dev br0"
           " && ip -6 addr add fd00::1/64 dev br0")
    box.host("address", "add", "10.5.0.1/24", "dev", "br0", "valid_lft", "100",
             "preferred_lft", "50")
    index = link["ifindex"]
    forever = "       valid_lft forever preferred_lft forever\n"
    head = f"{index}: br0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue qlen 1000\n"
    pattern = (re.escape(head + "    inet 10.0.0.1/24 brd 10.0.0.255 scope global br0\n" + forever
                         + "    inet 10.9.0.1 peer 10.9.0.2/32 scope global br0\n" + forever
                         + "    inet 10.5.0.1/24 scope global dynamic br0\n")
               + r"       valid_lft \d+sec preferred_lft \d+sec\n"
               + re.escape("    inet 10.0.0.7/24 scope global secondary br0:x\n" + forever))
    listing = box.ok("ip -4 addr show dev br0")
    assert re.fullmatch(pattern, listing), listing
    oneline = box.ok("ip -o -4 addr show to 10.0.0.0/24")
    assert oneline == (f"{index}: br0    inet 10.0.0.1/24 brd 10.0.0.255 scope global br0\\"
                       f"{forever}"
                       f"{index}: br0    inet 10.0.0.7/24 scope global secondary br0:x\\{forever}")
    assert box.ok("ip -4 addr show label br0:*") == (
        head + "    inet 10.0.0.7/24 scope global secondary br0:x\n" + forever)
    assert box.ok("ip -6 addr show dev br0 scope global") == (
        head + "    inet6 fd00::1/64 scope global tentative \n" + forever
        if "tentative" in box.host("-6", "addr", "show", "dev", "br0", "scope", "global")
        else head + "    inet6 fd00::1/64 scope global \n" + forever)


def test_up_selects_addresses(box):
    bridge(box, "br0")
    bridge(box, "br1", up=False)
    box.ok("ip addr add 10.0.0.1/24 dev br0 && ip addr add 10.1.0.1/24 dev br1")
    # Neither a listing nor a flush with "up" reaches the interface that is down.
    shown = box.ok("ip -4 addr show up")
    assert "10.0.0.1" in shown and "10.1.0.1" not in shown and "br1" not in shown
    shown = box.ok("ip addr show up")
    assert "10.1.0.1" not in shown and "br1" not in shown
    box.ok("ip -4 addr flush up")
    assert box.addresses("br0") == []
    assert [a[0] for a in box.addresses("br1")] == ["10.1.0.1"]


def test_flush_selects_and_goes_in_rounds(box):
    bridge(box, "br0")
    bridge(box, "br1")
    # Enough deletions for several batches, primaries with secondaries.
    box.ok("for i in $(seq 1 150); do ip addr add 10.2.$((i / 100)).$((i % 100 + 1))/16 dev br0;"
           " done; ip addr add 10.3.0.1/24 dev br1; ip addr add 10.4.0.1/24 dev br1")
    box.ok("ip addr flush dev br1 to 10.4.0.0/24")
    assert [a[0] for a in box.addresses("br1")] == ["10.3.0.1"]
    assert len(box.addresses("br0")) == 150
    assert box.ok("ip -4 addr flush dev br0") == ""
    assert box.addresses("br0") == []
    assert [a[0] for a in box.addresses("br1")] == ["10.3.0.1"]
    box.ok("ip -4 addr flush label br1")
    assert box.addresses("br1") == []


def test_many_links_and_addresses(box):
    """The listing holds every address of many links, each under its own link."""
    box.ok("for i in $(seq 1 40); do ip link add name b$i type bridge;"
           " ip addr add 10.8.$i.1/24 dev b$i; ip addr add 10.9.$i.1/24 dev b$i; done")
    lines = box.ok("ip -4 -o addr").splitlines()
    expected = {f"10.{net}.{i}.1" for i in range(1, 41) for net in (8, 9)}
    found = {line.split()[3].split("/")[0]: line.split()[1] for line in lines}
    assert set(found) - {"127.0.0.1"} == expected
    assert all(found[f"10.8.{i}.1"] == f"b{i}" for i in range(1, 41))


@pytest.mark.parametrize("table, status, listed, stderr", [
    ("# scopes of this site\n100 mine\n0x65\tours # hex\n", 0, "scope mine", ""),
    ("100 mine\n2000 huge\n101 late\n", 0, "scope mine",
     "ip: database scopes is corrupted at line 2\n"),
    ("2000 huge\n100 mine\n", 1, None,
     "ip: database scopes is corrupted at line 1\nip: invalid argument 'mine' to 'scope'\n"),
], ids=["names", "corrupt line stops the reading", "corrupt first line"])
def test_scope_names_from_the_table_file(box, table, status, listed, stderr):
    box.sandbox.write("etc/iproute2/rt_scopes", table)
    bridge(box, "br0")
    result = box.run("ip addr add 10.0.0.1/24 scope mine dev br0")
    assert (result.returncode, result.stderr) == (status, stderr)
    if listed:
        assert box.host_json("address", "show", "dev", "br0")[0]["addr_info"][0]["scope"] == "100"
        shown = box.run("ip -4 -o addr show dev br0")
        assert f" {listed} " in shown.stdout and shown.returncode == 0
