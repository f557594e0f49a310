"""route: routes added and deleted through the routing ioctls, read back
with the machine's ip; the tables beside the machine's route."""

import pytest

from peers import peer


@pytest.fixture
def lan(box):
    box.ip("address", "add", "10.9.0.1/24", "dev", "eth0")
    box.ip("address", "add", "fd00::1/64", "dev", "eth0", "nodad")
    box.ip("link", "set", "eth0", "up")
    box.ip("link", "set", "lo", "up")
    return box


def routes(box, family="-4"):
    found = {}
    for r in box.ip_json(family, "route", "show", "table", "main"):
        if r.get("protocol") == "kernel" or r["dst"].startswith("fe80"):
            continue
        found[r["dst"]] = {k: r[k] for k in ("gateway", "dev", "metric", "type") if k in r}
    return found


@pytest.mark.parametrize("words, dst, expected", [
    ("add -net 10.0.0.0 netmask 255.0.0.0 gw 10.9.0.2", "10.0.0.0/8",
     {"gateway": "10.9.0.2", "dev": "eth0"}),
    ("add -host 10.1.2.3 dev eth0", "10.1.2.3", {"dev": "eth0"}),
    ("add 10.1.2.4 eth0", "10.1.2.4", {"dev": "eth0"}),
    ("add -net 10.20.0.0/16 dev eth0 metric 5", "10.20.0.0/16", {"dev": "eth0", "metric": 5}),
    ("add -net 10.30.0.0/16 reject", "10.30.0.0/16", {"type": "unreachable"}),
    ("add default gw 10.9.0.254", "default", {"gateway": "10.9.0.254", "dev": "eth0"}),
    ("add -net 10.40.0.0/16 dev eth0 mss 1000 window 4096 irtt 100 dyn", "10.40.0.0/16",
     {"dev": "eth0"}),
])
def test_add_ipv4_routes(lan, words, dst, expected):
    result = lan.run("route " + words)
    assert (result.returncode, result.stderr) == (0, "")
    found = routes(lan)
    assert list(found) == [dst]
    for key, value in expected.items():
        assert found[dst].get(key) == value, found


def test_delete_ipv4_route(lan):
    lan.ip("route", "add", "10.50.0.0/16", "via", "10.9.0.2")
    lan.ip("route", "add", "10.50.1.0/24", "via", "10.9.0.2")
    result = lan.run("route del -net 10.50.0.0 netmask 255.255.0.0")
    assert (result.returncode, result.stderr) == (0, "")
    assert list(routes(lan)) == ["10.50.1.0/24"]
    result = lan.run("route delete -net 10.50.0.0/16")
    assert result.returncode == 1 and "SIOCDELRT: No such process" in result.stderr


def test_ipv6_routes(lan):
    result = lan.run("route -A inet6 add 2001:db8:1::/48 gw fd00::2 dev eth0 metric 7")
    assert (result.returncode, result.stderr) == (0, "")
    assert routes(lan, "-6")["2001:db8:1::/48"] == {"gateway": "fd00::2", "dev": "eth0",
                                                     "metric": 7}
    result = lan.run("route -A inet6 add 2001:db8:2::5 eth0")
    assert (result.returncode, result.stderr) == (0, "")
    assert routes(lan, "-6")["2001:db8:2::5"]["dev"] == "eth0"
    result = lan.run("route -A inet6 del 2001:db8:1::/48 gw fd00::2 dev eth0 metric 7")
    assert (result.returncode, result.stderr) == (0, "")
    assert "2001:db8:1::/48" not in routes(lan, "-6")


@pytest.mark.parametrize("words, message", [
    ("add 10.0.0.0/8 gw 10.9.0.2", "route: netmask ff000000 and host route conflict"),
    ("add -net 10.0.0.0 netmask 255.0.255.0", "route: bogus netmask 255.0.255.0"),
    ("add -net 10.1.0.0 netmask 255.0.0.0", "route: netmask and route address conflict"),
    ("add -net 10.0.0.0/8 gw default", "route: gateway default is a NETWORK"),
    ("add -net 10.0.0.0/33", "route: number 33 is not in 0..32 range"),
    ("add -net 10.0.0.0/8 mss 10", "route: number 10 is not in 64..32768 range"),
    ("add -net 10.0.0.0/8 metric x", "route: invalid number 'x'"),
    ("add -net 10.0.0.0/8 dev nosuch0", "route: SIOCADDRT: No such device"),
    ("-A inet6 add 2001:db8::/129", "route: number 129 is not in 0..128 range"),
    ("-A inet6 add 2001:db8::/64 dev nosuch0", "route: SIOCGIFINDEX: No such device"),
])
def test_bad_routes_change_nothing(lan, words, message):
    result = lan.run("route " + words)
    assert result.returncode == 1
    assert message in result.stderr
    assert routes(lan) == {}


@pytest.mark.parametrize("words", [
    "add", "flush 10.0.0.0", "-A ipx", "add -net 10.0.0.0/8 gw 10.9.0.2 gw 10.9.0.3",
    "add -net 10.0.0.0/8 netmask", "add -net 10.0.0.0/8 eth0 extra",
    "-A inet6 add 2001:db8::/64 reject",
])
def test_usage(lan, words):
    result = lan.run("route " + words)
    assert result.returncode == 1 and "Usage: route" in result.stderr
    assert routes(lan) == {}


def peer_route(box, *arguments):
    return box.idle.enter(["net"], [peer("route"), *arguments], text=True, check=True).stdout


def test_tables_beside_peer(lan):
    for words in (["10.0.0.0/8", "via", "10.9.0.2"], ["10.1.2.3", "dev", "eth0"],
                  ["default", "via", "10.9.0.254", "metric", "30"]):
        lan.ip("route", "add", *words)
    for options in ("-n", "-ne"):
        ours = lan.run("route " + options)
        assert ours.returncode == 0
        assert ours.stdout == peer_route(lan, options)


def test_table_columns(lan):
    lan.ip("route", "add", "10.0.0.0/8", "via", "10.9.0.2", "metric", "3")
    lan.ip("route", "add", "unreachable", "10.30.0.0/16")
    text = lan.run("route -n").stdout.splitlines()
    assert text[:2] == ["Kernel IP routing table",
                        "Destination     Gateway         Genmask         Flags Metric Ref"
                        "    Use Iface"]
    assert "10.0.0.0        10.9.0.2        255.0.0.0       UG    3      0        0 eth0" in text
    assert any(line.startswith("10.30.0.0       0.0.0.0         255.255.0.0     !     ")
               for line in text)
    named = lan.run("route").stdout.splitlines()
    assert any(line.startswith("10.9.0.0        *               255.255.255.0   U ")
               for line in named)
    assert lan.run("route -e").stdout.splitlines()[1].endswith("Flags   MSS Window  irtt Iface")


def test_ipv6_table(lan):
    lan.ip("-6", "route", "add", "2001:db8:1::/48", "via", "fd00::2", "metric", "9")
    text = lan.run("route -A inet6").stdout.splitlines()
    assert text[:2] == ["Kernel IPv6 routing table",
                        "Destination                                 Next Hop"
                        "                                Flags Metric Ref    Use Iface"]
    line = next(line for line in text if line.startswith("2001:db8:1::/48 "))
    fields = line.split()
    assert fields[:4] + fields[6:] == ["2001:db8:1::/48", "fd00::2", "UG", "9", "eth0"]
    assert line.startswith("2001:db8:1::/48" + " " * 29 + "fd00::2" + " " * 33 + "UG    9  ")
