"""ip link: links made, changed and deleted, read back with the machine's ip."""

import pytest


# One byte more than a link request carries.
LONG_ADDRESS = ":".join(["02"] * 33)


def veth(box, name="v0", peer_name="v1"):
    box.host("link", "add", name, "type", "veth", "peer", "name", peer_name)


def test_add_and_delete(box):
    assert box.ok("ip link add name br0 address 02:00:00:00:00:05 type bridge") == ""
    link = box.link("br0")
    assert link["linkinfo"]["info_kind"] == "bridge"
    assert link["address"] == "02:00:00:00:00:05"
    box.ok("ip link add br1 type bridge")
    assert box.link("br1")["linkinfo"]["info_kind"] == "bridge"
    result = box.run("ip link add br1 type bridge")
    assert (result.returncode, result.stderr) == (2, "ip: RTNETLINK answers: File exists\n")
    box.ok("ip link delete br0")
    box.ok("ip link del name br1")
    names = [link["ifname"] for link in box.host_json("link", "show")]
    assert names == ["lo"]


@pytest.mark.parametrize("command, status, message", [
    ("ip link delete", 1, ""),
    ("ip link add name abcdefghijklmnop type bridge", 2,
     "ip: invalid argument 'abcdefghijklmnop' to 'name'\n"),
    ("ip link add br0 dev br1 type bridge", 2, 'ip: duplicate "dev": "br1" is the second value\n'),
    ("ip link add name br0 address 02:00:zz type bridge", 255, 'ip: "zz" is invalid lladdr\n'),
    (f"ip link add name br0 address {LONG_ADDRESS} type bridge", 255,
     f'ip: "{LONG_ADDRESS}" is invalid lladdr\n'),
    ("ip link add link nosuch0 name v5 type vlan id 5", 2, "ip: can't find device 'nosuch0'\n"),
    ("ip link add link lo name v5 type vlan id 5 protocol 802.1x", 2,
     "ip: unknown VLAN encapsulation protocol '802.1x'\n"),
    ("ip link add link lo name v5 type vlan id 5 reorder_hdr yes", 2,
     'ip: argument of "reorder_hdr" must be "on" or "off"\n'),
    ("ip link add link lo name v5 type vlan id 70000", 2, "ip: invalid argument '70000' to 'id'\n"),
    ("ip link add link lo name v5 type vlan frob 1", 2,
     "ip: invalid argument 'frob' to 'type vlan'\n"),
    ("ip link add name blue type vrf tbl 10", 2, "ip: invalid argument 'tbl' to 'type vrf'\n"),
    ("ip link add name blue type vrf table x", 2, "ip: invalid argument 'x' to 'table'\n"),
    ("ip link frob", 2, "ip: invalid argument 'frob' to 'ip'\n"),
    ("ip link set mtu 1400", 2, 'ip: "dev" requires an argument\n'),
    ("ip link set lo mtu 1400 mtu 1500", 2, 'ip: duplicate "mtu": "1500" is the second value\n'),
    ("ip link set lo mtu -5", 2, "ip: invalid argument '-5' to 'mtu'\n"),
    ("ip link set lo qlen 1x", 2, "ip: invalid argument '1x' to 'qlen'\n"),
    ("ip link set lo arp maybe", 2, 'ip: argument of "arp" must be "on" or "off"\n'),
    ("ip link set lo lo", 2, 'ip: either "dev" is duplicate, or "lo" is garbage\n'),
    ("ip link set lo master nosuch0", 2, "ip: can't find device 'nosuch0'\n"),
    ("ip link show nosuch0", 2, "ip: can't find device 'nosuch0'\n"),
])
def test_refused(box, command, status, message):
    before = box.host_json("-d", "link", "show")
    result = box.run(command)
    assert (result.returncode, result.stderr) == (status, message)
    assert box.host_json("-d", "link", "show") == before


def test_long_names_are_refused(box):
    """A name too long for an interface would be cut to another one's name:
    the interface that bears the cut name is left alone."""
    box.host("link", "add", "abcdefghijklmno", "type", "bridge")
    box.host("link", "set", "abcdefghijklmno", "up")
    def state():
        return [(link["ifname"], link["flags"], link["address"])
                for link in box.host_json("link", "show")]

    before = state()
    for command, keyword in (("ip link set abcdefghijklmnoXYZ down", "dev"),
                             ("ip link set abcdefghijklmnoXYZ address 02:00:00:00:00:09", "dev"),
                             ("ip link set abcdefghijklmno name abcdefghijklmnoXYZ", "name")):
        result = box.run(command)
        assert (result.returncode, result.stderr) == (
            2, f"ip: invalid argument 'abcdefghijklmnoXYZ' to '{keyword}'\n"), command
    assert state() == before


def test_set(box):
    veth(box)
    box.host("link", "add", "br0", "type", "bridge")
    box.ok("ip link set v0 up mtu 1400 qlen 77 arp off promisc on multicast off"
           " address 02:11:22:33:44:55")
    link = box.link("v0")
    assert (link["mtu"], link["txqlen"], link["address"]) == (1400, 77, "02:11:22:33:44:55")
    assert {"UP", "NOARP", "PROMISC"} <= set(link["flags"])
    assert "MULTICAST" not in link["flags"]
    box.ok("ip link set dev v0 down arp on promisc off name w0")
    link = box.link("w0")
    assert not {"UP", "NOARP", "PROMISC"} & set(link["flags"])
    box.ok("ip link set w0 master br0")
    assert box.link("w0")["master"] == "br0"
    box.ok("ip link set w0 nomaster")
    assert "master" not in box.link("w0")


def test_hardware_address_length(box):
    veth(box)
    before = box.link("v0")["address"]
    result = box.run("ip link set v0 address 00:11:22:33:44")
    assert (result.returncode, result.stderr) == (
        2, "ip: wrong address (00:11:22:33:44) length: expected 6 bytes\n")
    result = box.run("ip link set v0 address 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee")
    assert result.returncode == 2 and "expected 6 bytes" in result.stderr
    result = box.run("ip link set v0 address 00:11:2g:33:44:55")
    assert (result.returncode, result.stderr) == (1, 'ip: "2g:33:44:55" is invalid lladdr\n')
    assert box.link("v0")["address"] == before


def expected_link_line(link):
    """The link's two lines as the listing prints them, from the machine's
    view of it."""
    at = f"@{link['link']}" if "link" in link else ""
    master = f" master {link['master']}" if "master" in link else ""
    kind = link["link_type"]
    return (f"{link['ifindex']}: {link['ifname']}{at}: <{','.join(link['flags'])}>"
            f" mtu {link['mtu']} qdisc {link['qdisc']}{master} qlen {link['txqlen']}\n"
            f"    link/{kind} {link['address']} brd {link['broadcast']}\n")


def test_show(box):
    veth(box)
    box.host("link", "add", "br0", "type", "bridge")
    box.host("link", "set", "v0", "master", "br0")
    box.host("link", "set", "v1", "up")
    box.host("link", "set", "v0", "up", "mtu", "1400")
    veth(box, "v2", "v3")
    box.host("link", "set", "v2", "up")
    links = box.host_json("link", "show")
    assert box.ok("ip link") == "".join(map(expected_link_line, links))
    v0 = next(link for link in links if link["ifname"] == "v0")
    expected = expected_link_line(v0)
    assert "v0@v1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1400 qdisc noqueue master br0" in expected
    assert box.ok("ip link show v0") == expected
    assert box.ok("iplink show dev v0") == expected
    assert box.ok("ip -o link show v0") == expected.replace("\n    link", "\\    link")
    # Only the links that are up; a veth whose peer is down has no carrier.
    up = box.ok("ip link show up")
    assert up == "".join(expected_link_line(link) for link in links if "UP" in link["flags"])
    assert "v2@v3: <NO-CARRIER,BROADCAST,MULTICAST,UP,M-DOWN> " in up
