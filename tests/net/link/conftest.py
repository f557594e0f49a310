"""A sandbox kept alive in the background for the link tools, with its own
sysfs (so that /sys/class/net shows the sandbox's network namespace) and a
tun control device; the machine's ip reads back what the tools changed."""

import json

import pytest

from daemons import Background, wait_for
from network import ip_in

SET_UP = ("mkdir -p /sys /dev/net && mount -t sysfs sysfs /sys"
          " && mknod /dev/net/tun c 10 200")


class Links:
    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.idle = Background(sandbox, "sleep 600")
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")
        result = self.run(["sh", "-c", SET_UP])
        assert result.returncode == 0, result.stderr

    def run(self, command, **settings):
        settings.setdefault("timeout", 60)
        return self.idle.run_inside(command, **settings)

    def ip(self, *arguments):
        return ip_in(self.idle, *arguments)

    def link(self, name):
        """The machine's detailed record of one link."""
        return json.loads(self.ip("-j", "-d", "link", "show", "dev", name))[0]

    def names(self):
        return sorted(record["ifname"] for record in json.loads(self.ip("-j", "link", "show")))

    def stop(self):
        self.idle.stop()


@pytest.fixture
def links(sandbox):
    links = Links(sandbox)
    yield links
    links.stop()
