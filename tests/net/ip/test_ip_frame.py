"""The ip frame: object words, the common options and the word errors;
the netlink library on replies played back in place of the kernel's."""

import os
import struct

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


# Dumps played back to ip in place of the kernel's replies. Each message is
# built with sequence and port 0, which the player turns into the request's
# own; a message given another sequence or port belongs to nobody here.
def netlink_message(kind, body, flags=2, seq=0, port=0):
    return struct.pack("=IHHII", 16 + len(body), kind, flags, seq, port) + body


def attribute(kind, data):
    return struct.pack("=HH", 4 + len(data), kind) + data + bytes(-len(data) % 4)


def new_link(index, name, *more, seq=0, port=0):
    header = struct.pack("=BxHiII", 0, 1, index, 0x10001, 0)
    return netlink_message(16, header + attribute(3, name + b"\0") +
                           attribute(4, struct.pack("=I", 1500)) +
                           attribute(13, struct.pack("=I", 1000)) +
                           attribute(1, bytes([2, 0, 0, 0, 0, index])) + b"".join(more),
                           seq=seq, port=port)


DONE = netlink_message(3, struct.pack("=i", 0))
BIG0 = "7: big0: <UP,LOWER_UP> mtu 1500 qlen 1000\n    link/ether 02:00:00:00:00:07\n"


def error(code, length=20):
    return netlink_message(2, struct.pack("=i", code) + bytes(length - 4))


@pytest.mark.parametrize("datagrams, stdout, stderr, status", [
    # A link message far larger than the first receive buffer arrives whole.
    ([new_link(7, b"big0", attribute(1000, bytes(40000))), DONE], BIG0, "", 0),
    # Messages of another request or another socket are passed over.
    ([new_link(5, b"stray0", seq=99) + new_link(6, b"other0", port=4321) + new_link(7, b"big0"),
      DONE], BIG0, "", 0),
    ([error(-1)], "", "ip: RTNETLINK answers: Operation not permitted\nip: dump terminated\n", 2),
    ([error(-1, length=8)], "", "ip: ERROR truncated\nip: dump terminated\n", 2),
    # The replies end before the dump does.
    ([new_link(7, b"big0")], "", "ip: EOF on netlink\nip: dump terminated\n", 2),
    ([new_link(7, b"big0") + b"\x01\x02"], "", "ip: remnant of size 2!\n", 2),
], ids=["large message", "strays", "error", "short error", "end of replies", "remnant"])
def test_dump_replies(sandbox, datagrams, stdout, stderr, status):
    replay = sandbox.install(os.path.join(os.path.dirname(sandbox.binary), "netlink_replay"))
    sandbox.write("tmp/replies", b"".join(len(d).to_bytes(4, "big") + d for d in datagrams))
    result = sandbox.run([replay, "/tmp/replies", "ip", "link", "show"])
    assert (result.stdout, result.stderr, result.status) == (stdout, stderr, status)
