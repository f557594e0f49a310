"""The ip frame: object words, the common options and the word errors."""

import pytest

from cases import case, cases, contains

USAGE = contains("Usage: ip ")


@cases(
    case("no object", "ip", status=1, stderr=USAGE),
    case("an unknown object", "ip x", status=1, stderr=USAGE),
    case("an unknown option", "ip -x link", status=1, stderr=USAGE),
    case("family without a name", "ip -family", status=1, stderr=USAGE),
    case("an unknown family", "ip -family foo link", status=1,
         stderr="ip: invalid argument 'foo' to 'family'\n"),
    case("an unknown address command", "ip address frob", status=1,
         stderr="ip: invalid argument 'frob' to 'ip'\n"),
    case("a keyword without its value", "ip address add 10.0.0.1/24 dev", status=1,
         stderr='ip: command line is not complete, try "help"\n'),
    case("a device that is not there", "ip address show dev nosuch0", status=1,
         stderr="ip: can't find device 'nosuch0'\n"),
    case("the single-object applet", "ipaddr frob", status=1,
         stderr="ipaddr: invalid argument 'frob' to 'ipaddr'\n"),
)
def test_words(sandbox, case):
    sandbox.check(case)


LOOPBACK_LINK = ("1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue qlen 1000\n"
                 "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n")
INET6_ONELINE = ("1: lo    inet6 ::1/128 scope host \\"
                 "       valid_lft forever preferred_lft forever\n")


@pytest.mark.parametrize("command, expected", [
    ("ip li", LOOPBACK_LINK),
    ("ip -- link", LOOPBACK_LINK),
    ("ip --0 address", LOOPBACK_LINK),
    ("ip -family link a", LOOPBACK_LINK),
    ("iplink", LOOPBACK_LINK),
    ("ip -6 -o a", INET6_ONELINE),
    ("ip -oneline -f inet6 address list", INET6_ONELINE),
    ("ipaddr -6 -o", INET6_ONELINE),
], ids=lambda value: value if value.startswith("ip") else "")
def test_objects_and_options(box, command, expected):
    box.host("link", "set", "lo", "up")
    assert box.ok(command) == expected
