"""A sandbox that stays up, linked by a veth pair (eth0 here, eth0 in a peer
namespace) for the interface and routing commands; every change is read back
with the machine's ip in the sandbox's network namespace."""

import json
import subprocess

import pytest

from daemons import Background, wait_for
from network import ip_in, namespace_path
from peers import peer


class Box:
    def __init__(self, sandbox, network):
        self.sandbox = sandbox
        self.idle = Background(sandbox, "sleep 600")
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")
        self.peer = network.namespace()
        # The sandbox's end stays down from the start: once up, even for a
        # moment, it may send a packet of its own that its counters show.
        self.ip("link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns",
                namespace_path(self.peer))
        ip_in(self.peer, "link", "set", "eth0", "up")

    def run(self, command):
        return self.idle.run_inside(command, timeout=60)

    def ip(self, *arguments):
        return ip_in(self.idle, *arguments)

    def ip_json(self, *arguments):
        return json.loads(self.ip("-j", *arguments))

    def link(self, name="eth0"):
        return self.ip_json("-d", "link", "show", name)[0]

    def addresses(self, name="eth0", family="-4"):
        return [(a["local"], a["prefixlen"], a.get("broadcast"))
                for entry in self.ip_json(family, "address", "show", "dev", name)
                for a in entry["addr_info"]]

    def sysctl(self, *settings):
        self.idle.enter(["net"], [peer("sysctl"), "-qw", *settings], check=True)

    def proc(self, name):
        """A /proc/net file as the sandbox's namespace shows it."""
        return self.idle.enter(["net"], ["cat", f"/proc/net/{name}"],
                               text=True, check=True).stdout


@pytest.fixture
def box(sandbox, network):
    b = Box(sandbox, network)
    yield b
    b.idle.stop()
