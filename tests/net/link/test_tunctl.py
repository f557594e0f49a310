"""tunctl: persistent tap devices, their owner and group read back with the
machine's ip, and removal."""

import pytest


def tun_data(links, name):
    return links.link(name)["linkinfo"]["info_data"]


def test_create_with_name_and_owner(links):
    result = links.run("tunctl -t tap7 -u nobody")
    assert (result.returncode, result.stdout, result.stderr) == (
        0, "Set 'tap7' persistent and owned by uid 65534\n", "")
    data = tun_data(links, "tap7")
    assert data["type"] == "tap" and data["persist"] and not data["pi"]
    assert str(data["user"]) in ("65534", "nobody") and "group" not in data


def test_kernel_picks_the_number_and_brief_prints_only_the_name(links):
    assert links.run("tunctl").stdout == "Set 'tap0' persistent and owned by uid 0\n"
    assert links.run("tunctl -b").stdout == "tap1\n"
    assert {"tap0", "tap1"} <= set(links.names())
    assert str(tun_data(links, "tap1")["user"]) in ("0", "root")


def test_group_without_user_leaves_the_owner_unset(links):
    result = links.run("tunctl -t tapg -g nogroup")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "Set 'tapg' persistent and owned by uid -1 gid 65534\n"
    data = tun_data(links, "tapg")
    assert "user" not in data and str(data["group"]) in ("65534", "nogroup")


def test_group_and_user(links):
    result = links.run("tunctl -t tapb -u nobody -g nogroup")
    assert result.stdout == "Set 'tapb' persistent and owned by uid 65534 gid 65534\n"
    data = tun_data(links, "tapb")
    assert str(data["user"]) in ("65534", "nobody") and str(data["group"]) in ("65534", "nogroup")


def test_delete(links):
    links.run("tunctl -t tapd")
    result = links.run("tunctl -d tapd")
    assert (result.returncode, result.stdout) == (0, "Set 'tapd' nonpersistent\n")
    assert "tapd" not in links.names()


@pytest.mark.parametrize("command, message", [
    ("tunctl -t a -d b", "Usage: tunctl"),
    ("tunctl extra", "Usage: tunctl"),
    ("tunctl -g nosuchgroup", "tunctl: unknown group nosuchgroup"),
    ("tunctl -u nosuchuser", "tunctl: unknown user nosuchuser"),
    ("tunctl -f /dev/nonexistent", "tunctl: can't open '/dev/nonexistent'"),
    ("tunctl -t tap-name-too-long16", "tunctl: interface name 'tap-name-too-long16' too long"),
    ("tunctl -d nosuchtap12345678", "tunctl: interface name"),
])
def test_errors(links, command, message):
    before = links.names()
    result = links.run(command)
    assert result.returncode == 1 and message in result.stderr, result.stderr
    assert links.names() == before
