"""arp: the ARP cache of the sandbox's namespace, set and deleted through
the ARP ioctls and read back with the machine's ip."""

import pytest


@pytest.fixture
def lan(box):
    box.ip("address", "add", "10.9.0.1/24", "dev", "eth0")
    box.ip("link", "set", "eth0", "up")
    return box


def neighbours(box):
    return {n["dst"]: (n.get("lladdr"), tuple(n.get("state", [])))
            for n in box.ip_json("-4", "neigh", "show", "dev", "eth0")}


def arp(box, words, status=0):
    result = box.run("arp " + words)
    assert result.returncode == status, result.stderr
    return result


def test_set_and_show(lan):
    arp(lan, "-s 10.9.0.5 00:11:22:33:44:55")
    arp(lan, "-s 10.9.0.6 00:11:22:33:44:66 temp")
    found = neighbours(lan)
    assert found["10.9.0.5"] == ("00:11:22:33:44:55", ("PERMANENT",))
    assert found["10.9.0.6"][0] == "00:11:22:33:44:66"
    assert found["10.9.0.6"][1] != ("PERMANENT",)
    lan.ip("neigh", "add", "10.9.0.7", "dev", "eth0", "nud", "incomplete")
    text = arp(lan, "-n").stdout.splitlines()
    assert "? (10.9.0.5) at 00:11:22:33:44:55 [ether] PERM on eth0" in text
    assert "? (10.9.0.6) at 00:11:22:33:44:66 [ether]  on eth0" in text
    assert "? (10.9.0.7) at <incomplete>  on eth0" in text
    assert arp(lan, "-a -n 10.9.0.5").stdout == \
        "? (10.9.0.5) at 00:11:22:33:44:55 [ether] PERM on eth0\n"


def test_names_from_hosts_file(lan):
    lan.sandbox.write("etc/hosts", "10.9.0.5 printer\n")
    arp(lan, "-s 10.9.0.5 00:11:22:33:44:55")
    assert arp(lan, "-a").stdout == "printer (10.9.0.5) at 00:11:22:33:44:55 [ether] PERM on eth0\n"


def test_no_match(lan):
    arp(lan, "-s 10.9.0.5 00:11:22:33:44:55")
    assert arp(lan, "-H ether 10.9.9.9").stdout == "No match found in 1 entries\n"
    assert arp(lan, "-n -i eth9").stdout == "No match found in 1 entries\n"


def test_published_entry(lan):
    arp(lan, "-s 10.9.0.8 -D eth0 pub")
    proxies = lan.ip_json("-4", "neigh", "show", "proxy")
    assert [p["dst"] for p in proxies] == ["10.9.0.8"]
    arp(lan, "-i eth0 -d 10.9.0.8 pub")
    assert lan.ip_json("-4", "neigh", "show", "proxy") == []


def test_hardware_address_from_interface(lan):
    arp(lan, "-s 10.9.0.5 -D eth0")
    own = lan.link()["address"]
    assert neighbours(lan)["10.9.0.5"][0] == own
    result = arp(lan, "-H infiniband -s 10.9.0.6 -D eth0", status=1)
    assert "arp: protocol type mismatch" in result.stderr
    assert "10.9.0.6" not in neighbours(lan)


def test_delete(lan):
    arp(lan, "-s 10.9.0.5 00:11:22:33:44:55")
    arp(lan, "-d 10.9.0.5")
    assert "10.9.0.5" not in neighbours(lan) or neighbours(lan)["10.9.0.5"][0] is None
    result = arp(lan, "-d 10.9.0.5 priv", status=255)
    assert result.stdout == "No ARP entry for 10.9.0.5\n"


@pytest.mark.parametrize("words, message", [
    ("-A inet6", "arp: inet6: kernel only supports 'inet'"),
    ("-A ipx", "arp: ipx: unknown address family"),
    ("-H tr", "arp: tr: unknown hardware type"),
    ("-H loop -a", "arp: loop: hardware type without ARP support"),
    ("-s", "arp: need host name"),
    ("-s 10.9.0.5", "arp: need hardware address"),
    ("-s 10.9.0.5 00:11:22", "arp: invalid hardware address"),
    ("-s 10.9.0.5 00:11:22:33:44:55:66", "arp: invalid hardware address"),
    # A 20-byte address does not fit the request's hardware address.
    ("-H infiniband -s 10.9.0.5 " + ":".join(["01"] * 20), "arp: invalid hardware address"),
    ("-s 10.9.0.5 -D eth9", "arp: can't get HW-Address for 'eth9': No such device"),
    ("-s 10.9.0.5 00:11:22:33:44:55 dev eth9", "arp: SIOCSARP: No such device"),
])
def test_errors_change_nothing(lan, words, message):
    result = arp(lan, words, status=1)
    assert message in result.stderr
    assert neighbours(lan) == {}


@pytest.mark.parametrize("words", ["-s 10.9.0.5 00:11:22:33:44:55 bogus",
                                   "-s 10.9.0.5 00:11:22:33:44:55 netmask",
                                   "-d 10.9.0.5 dev"])
def test_usage(lan, words):
    result = arp(lan, words, status=1)
    assert "Usage: arp" in result.stderr
    assert neighbours(lan) == {}


def test_unsupported_words_are_reported_and_ignored(lan):
    result = arp(lan, "-s 10.9.0.5 00:11:22:33:44:55 dontpub auto")
    assert "arp: feature ATF_DONTPUB is not supported" in result.stderr
    assert "arp: feature ATF_MAGIC is not supported" in result.stderr
    assert neighbours(lan)["10.9.0.5"][0] == "00:11:22:33:44:55"
