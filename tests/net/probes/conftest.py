"""The network of the probe tests: the sandbox, a neighbour namespace that
routes, and a far namespace behind it."""

import os
import subprocess
import sys
import time

import pytest

from daemons import Background, read_or_empty, wait_for
from network import ip_in
from peers import peer

RESPONDER = os.path.join(os.path.dirname(__file__), "icmp_responder.py")
# Logs "port ttl data" for each UDP datagram that reaches the namespace.
UDP_SNIFFER = """
import socket, sys
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
log = open(sys.argv[2], "a")
open(sys.argv[1], "w").close()
while True:
    packet = raw.recv(65536)
    at = (packet[0] & 0xf) * 4
    port = int.from_bytes(packet[at + 2:at + 4], "big")
    log.write(f"{port} {packet[8]} {packet[at + 8:].hex()}\\n")
    log.flush()
"""


class Lan:
    """The sandbox (10.0.0.1, fd00::1) linked to a peer namespace (10.0.0.2,
    fd00::2), and behind the peer as a router a far namespace (10.0.1.2,
    fd01::2)."""

    def __init__(self, sandbox, network):
        self.sandbox = sandbox
        self.idle = Background(sandbox, "sleep 600")
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")
        self.peer = network.namespace()
        self.far = network.namespace()
        network.link(self.idle, "eth0", "10.0.0.1/24", self.peer, "eth0", "10.0.0.2/24")
        network.link(self.peer, "eth1", "10.0.1.1/24", self.far, "eth0", "10.0.1.2/24")
        for end, device, address in ((self.idle, "eth0", "fd00::1/64"),
                                     (self.peer, "eth0", "fd00::2/64"),
                                     (self.peer, "eth1", "fd01::1/64"),
                                     (self.far, "eth0", "fd01::2/64")):
            ip_in(end, "address", "add", address, "dev", device, "nodad")
        ip_in(self.idle, "route", "add", "default", "via", "10.0.0.2")
        ip_in(self.idle, "-6", "route", "add", "default", "via", "fd00::2")
        ip_in(self.far, "route", "add", "default", "via", "10.0.1.1")
        ip_in(self.far, "-6", "route", "add", "default", "via", "fd01::1")
        self.peer.run([peer("sysctl"), "-qw", "net.ipv4.ip_forward=1",
                       "net.ipv6.conf.all.forwarding=1"], check=True)
        # Every probe of a test gets its ICMP error, however fast they come.
        for end in (self.peer, self.far):
            end.run([peer("sysctl"), "-qw", "net.ipv4.icmp_ratelimit=0",
                     "net.ipv6.icmp.ratelimit=0"], check=True)
        self.log_path = sandbox.path("tmp/requests.log")

    def run(self, command, user=None):
        """Runs the command in the sandbox, as root or as the user id."""
        start = time.monotonic()
        if user:
            argv, settings = self.idle.inside(command)
            at = argv.index("--wd") + 1
            argv[at:at] = ["-S", str(user), "-G", str(user)]
            result = subprocess.run(argv, capture_output=True, text=True, timeout=60, **settings)
            self.sandbox.check_sanitizer_reports()
        else:
            result = self.idle.run_inside(command, timeout=60)
        result.elapsed = time.monotonic() - start
        return result

    def respond(self, mode):
        """Answers echo requests to 10.0.0.2 with the scripted responder."""
        self.peer.run([peer("sysctl"), "-qw", "net.ipv4.icmp_echo_ignore_all=1"], check=True)
        ready = self.sandbox.path("tmp/responder.ready")
        self.peer.popen([sys.executable, RESPONDER, mode, ready, self.log_path])
        wait_for(lambda: os.path.exists(ready), "the responder")

    def sniff_udp(self):
        """Logs the UDP datagrams that reach the neighbour."""
        ready = self.sandbox.path("tmp/sniffer.ready")
        self.peer.popen([sys.executable, "-c", UDP_SNIFFER, ready, self.log_path])
        wait_for(lambda: os.path.exists(ready), "the sniffer")

    def logged(self):
        return read_or_empty(self.log_path).decode().splitlines()

    def requests(self):
        return [bytes.fromhex(line) for line in read_or_empty(self.log_path).decode().split()]


@pytest.fixture
def lan(sandbox, network):
    space = Lan(sandbox, network)
    yield space
    space.idle.stop()


