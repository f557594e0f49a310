"""A DHCP load generator for the benchmark: COUNT clients, one after the
other, each sending DISCOVER, REQUEST for the address offered and RELEASE
from a made-up hardware address, by broadcast on INTERFACE. Prints the
number of distinct addresses acknowledged; exits 1 when a client got no
OFFER or no ACK.

    python3 dhcp_load.py INTERFACE COUNT
"""

import socket
import struct
import sys

BROADCAST = ("255.255.255.255", 67)


def message(kind, xid, mac, requested=None, server=None, ciaddr=b"\0" * 4):
    head = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, 1, 6, 0, xid, 0, 0x8000, ciaddr,
                       bytes(4), bytes(4), bytes(4), mac, b"", b"")
    options = bytes([53, 1, kind])
    if requested:
        options += bytes([50, 4]) + requested
    if server:
        options += bytes([54, 4]) + server
    return (head + bytes([99, 130, 83, 99]) + options + b"\xff").ljust(300, b"\0")


def answer(s, xid, wanted):
    while True:
        data = s.recv(2048)
        if len(data) < 240 or struct.unpack("!I", data[4:8])[0] != xid:
            continue
        at, options = 240, {}
        while at + 1 < len(data) and data[at] != 255:
            if data[at] == 0:
                at += 1
                continue
            options.setdefault(data[at], data[at + 2:at + 2 + data[at + 1]])
            at += 2 + data[at + 1]
        if options.get(53) == bytes([wanted]):
            return data[16:20], options.get(54)


def main():
    interface, count = sys.argv[1], int(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, interface.encode())
    s.bind(("0.0.0.0", 68))
    s.settimeout(10)
    acknowledged = set()
    for n in range(count):
        mac = bytes([2, 0, 0, n >> 16 & 255, n >> 8 & 255, n & 255])
        xid = 0x10000 + n
        try:
            s.sendto(message(1, xid, mac), BROADCAST)
            offered, server = answer(s, xid, 2)
            s.sendto(message(3, xid, mac, requested=offered, server=server), BROADCAST)
            address, _ = answer(s, xid, 5)
        except socket.timeout:
            print(f"client {n} got no answer")
            return 1
        acknowledged.add(address)
        s.sendto(message(7, xid, mac, server=server, ciaddr=address), BROADCAST)
    print(len(acknowledged))
    return 0


if __name__ == "__main__":
    sys.exit(main())
