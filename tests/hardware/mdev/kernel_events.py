"""Sends device events on the kernel object-event netlink family, run inside
a test's network namespace (send_event runs this file there):

    kernel_events.py kernel|forged STRING...

"kernel" sends the strings, behind a netlink header, to the kernel (port 0),
which relays them to the listeners as its own message; "forged" sends them
straight to the listeners' multicast group from this process's own port, as
any local program could. Each STRING is one NUL-ended string of the message;
"@FILE" takes the message's bytes from a file."""

import os
import socket
import struct
import sys

NETLINK_KOBJECT_UEVENT = 15
EVENT_GROUP = 1
NLM_F_REQUEST = 1
# Types below 16 are the family's control messages, which the kernel
# ignores; anything above is passed on.
MESSAGE_TYPE = 16


def main():
    how, strings = sys.argv[1], sys.argv[2:]
    if strings and strings[0].startswith("@"):
        with open(strings[0][1:], "rb") as f:
            payload = f.read()
    else:
        payload = b"".join(s.encode() + b"\0" for s in strings)
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_KOBJECT_UEVENT)
    sock.bind((0, 0))
    if how == "kernel":
        header = struct.pack("=IHHII", 16 + len(payload), MESSAGE_TYPE, NLM_F_REQUEST, 1, 0)
        sock.sendto(header + payload, (0, 0))
    else:
        sock.sendto(payload, (0, EVENT_GROUP))


def listener_ready(daemon):
    """Whether a socket of the sandbox's network namespace, other than the
    kernel's own, has joined the event group."""
    for pid in daemon.host_pids():
        try:
            with open(f"/proc/{pid}/net/netlink") as f:
                rows = [line.split() for line in f.readlines()[1:]]
        except OSError:
            continue
        return any(row[1] == str(NETLINK_KOBJECT_UEVENT) and row[2] != "0" and
                   int(row[3], 16) & EVENT_GROUP for row in rows)
    return False


def send_event(daemon, how, *strings):
    """Sends one message from inside the daemon's network namespace."""
    completed = daemon.enter(["net"], [sys.executable, os.path.abspath(__file__), how, *strings])
    assert completed.returncode == 0, completed.stderr


if __name__ == "__main__":
    main()
