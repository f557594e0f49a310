"""ifenslave without a bonding driver: the displays, the usage and the
refusals before anything changes. Bonding itself is tried in the guest."""

import pytest


def test_without_master_shows_interfaces_that_are_up(box):
    box.ip("link", "set", "lo", "up")
    result = box.run("ifenslave")
    assert result.returncode == 0
    assert result.stdout.startswith("lo        Link encap:Local Loopback")
    assert "eth0 " not in result.stdout


def test_master_alone_is_shown(box):
    """lo has no driver information, so the interface version is 0."""
    result = box.run("ifenslave lo")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith("lo        Link encap:Local Loopback")


@pytest.mark.parametrize("option", ["-c", "-d"])
def test_change_or_detach_without_slave(box, option):
    box.ip("link", "set", "lo", "up")
    result = box.run(f"ifenslave {option} lo")
    assert result.returncode == 2
    assert "lo " in result.stdout and "eth0 " not in result.stdout


@pytest.mark.parametrize("words, status, message", [
    ("-c -d eth0 lo", 1, "Usage: ifenslave"),
    ("-f -a eth0 lo", 1, "Usage: ifenslave"),
    ("lo eth0", 1, "ifenslave: lo is not a master"),
    ("-d lo eth0", 1, "ifenslave: lo is not a master"),
    # A driver whose version text is no number.
    ("eth0 lo", 1, "ifenslave: eth0: SIOCETHTOOL error\n"),
    ("eth9 lo", 1, "ifenslave: eth9: SIOCETHTOOL error: No such device"),
])
def test_refusals(box, words, status, message):
    before = box.link()
    result = box.run("ifenslave " + words)
    assert result.returncode == status
    assert message in result.stderr
    assert box.link()["flags"] == before["flags"]
