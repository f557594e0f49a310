"""nameif: interfaces renamed by their selectors, from the arguments and
from a mactab file, read back with the machine's ip."""

import pytest

MAC_A = "02:00:00:00:00:0a"
MAC_B = "02:00:00:00:00:0b"


@pytest.fixture
def pair(links):
    """Two veth ends, oa and ob, with known hardware addresses."""
    links.ip("link", "add", "oa", "address", MAC_A, "type", "veth", "peer", "name", "ob",
             "address", MAC_B)
    return links


def renamed(links, command):
    result = links.run(command)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return [name for name in links.names() if name != "lo"]


@pytest.mark.parametrize("command, names", [
    (f"nameif lan0 {MAC_A}", ["lan0", "ob"]),
    (f"nameif lan0 mac={MAC_A.upper()} lan1 {MAC_B}", ["lan0", "lan1"]),
    (f"nameif lan0 'driver=veth mac={MAC_B}'", ["lan0", "oa"]),
    (f"nameif lan0 'driver=e1000 mac={MAC_B}'", ["oa", "ob"]),
    (f"nameif lan0 'phyaddr=0 mac={MAC_A}'", ["lan0", "ob"]),
    ("nameif lan0 phyaddr=3", ["oa", "ob"]),
    ("nameif lan0 bus=0000:00:03.0", ["oa", "ob"]),
    # A later selector of a kind replaces the earlier one.
    (f"nameif lan0 'mac={MAC_A} mac={MAC_B}'", ["lan0", "oa"]),
    # The entry given last is tried first, and each entry renames one interface.
    ("nameif first driver=veth second driver=veth", ["first", "second"]),
    # An interface that has the name already is left alone and uses the entry up.
    (f"nameif oa {MAC_A} lan1 driver=veth", ["lan1", "oa"]),
])
def test_selectors(pair, command, names):
    assert sorted(renamed(pair, command)) == sorted(names)


def listed_first(links):
    """Of oa and ob, the one that /proc/net/dev lists first."""
    return min(("oa", "ob"), key=lambda name: links.link(name)["ifindex"])


def test_last_entry_wins_and_the_other_stays_for_later(pair):
    first = listed_first(pair)
    second = "ob" if first == "oa" else "oa"
    mac_of = {"oa": MAC_A, "ob": MAC_B}
    # Both entries match the first interface; the one added last renames it,
    # and the other is left for the second.
    command = f"nameif early {mac_of[second]} late driver=veth"
    assert sorted(renamed(pair, command)) == ["early", "late"]
    assert pair.link("late")["address"] == mac_of[first]
    assert pair.link("early")["address"] == mac_of[second]


def test_driver_alone_renames_the_first_interface_only(pair):
    first = listed_first(pair)
    assert sorted(renamed(pair, "nameif lan0 driver=veth")) == sorted(
        ["lan0", "ob" if first == "oa" else "oa"])


def test_mactab(pair):
    pair.sandbox.write("etc/mactab", f"# the LAN\n\nlan0 {MAC_A}   # first port\n"
                       f"lan1\tmac={MAC_B} driver=veth\n")
    pair.sandbox.write("tmp/other", f"wan0 {MAC_B}\n")
    assert renamed(pair, "nameif") == ["lan0", "lan1"]
    assert renamed(pair, "nameif -c /tmp/other") == ["lan0", "wan0"]


@pytest.mark.parametrize("command, message", [
    ("nameif interface-name-too-long 02:00:00:00:00:0a",
     "nameif: interface name 'interface-name-too-long' too long\n"),
    ("nameif lan0 02:00:00:00:00", "nameif: can't parse 02:00:00:00:00\n"),
    ("nameif lan0 phyaddr=-1", "nameif: invalid number '-1'\n"),
    ("nameif lan0 '  '", "nameif: no selectors found for lan0\n"),
    ("nameif lan0", "Usage: nameif"),
    (f"nameif lo {MAC_A}", "nameif: can't change ifname oa to lo: File exists\n"),
])
def test_errors(pair, command, message):
    result = pair.run(command)
    assert result.returncode == 1 and message in result.stderr, result.stderr
    assert pair.names() == ["lo", "oa", "ob"]


def test_missing_mactab_is_warned_about(pair):
    result = pair.run("nameif -c /etc/nosuch")
    assert result.returncode == 0 and "/etc/nosuch" in result.stderr
    assert pair.names() == ["lo", "oa", "ob"]
