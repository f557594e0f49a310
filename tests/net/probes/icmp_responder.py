"""An ICMP echo responder of the tests' own, for a namespace whose kernel
does not answer echo requests itself: it logs each request (the ICMP
message in hex, a line each) and answers as the mode says.

    icmp_responder.py MODE READY LOG

MODE "twice" answers every request twice, "other" answers with a
timestamp request (type 13) that carries the request's identifier, and
"once" answers once. READY is made once the socket is open.
"""

import socket
import struct
import sys

ECHO_REPLY, ECHO_REQUEST, TIMESTAMP_REQUEST = 0, 8, 13


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xffff)
    total += total >> 16
    return ~total & 0xffff


def message(kind, request):
    body = struct.pack("!BBH", kind, 0, 0) + request[4:]
    return body[:2] + struct.pack("!H", checksum(body)) + body[4:]


def main():
    mode, ready, log_path = sys.argv[1:4]
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    log = open(log_path, "a")
    open(ready, "w").close()
    while True:
        packet, (sender, _) = raw.recvfrom(65536)
        request = packet[(packet[0] & 0xf) * 4:]
        if request[0] != ECHO_REQUEST:
            continue
        log.write(request.hex() + "\n")
        log.flush()
        kind = TIMESTAMP_REQUEST if mode == "other" else ECHO_REPLY
        for _ in range(2 if mode == "twice" else 1):
            raw.sendto(message(kind, request), (sender, 0))


main()
