"""The ip commands run in a sandbox whose network namespace lives on, so
that each change can be read back with the machine's own ip."""

import json

import pytest

from daemons import Background, wait_for
from network import ip_in


class Box:
    """A sandbox kept alive by an idle process: run() runs Korvane's
    commands in it, host() the machine's ip in its network namespace."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.idle = Background(sandbox, "sleep 600")
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")

    def run(self, command):
        return self.idle.run_inside(["sh", "-c", command])

    def ok(self, command):
        result = self.run(command)
        assert result.returncode == 0, f"{command}: {result.stderr}"
        return result.stdout

    def host(self, *arguments):
        return ip_in(self.idle, *arguments)

    def host_json(self, *arguments):
        return json.loads(self.host("-j", *arguments))

    def link(self, name):
        return self.host_json("-d", "link", "show", "dev", name)[0]

    def addresses(self, name, family="inet"):
        """(local, prefix length, broadcast, scope, label) of each address."""
        found = self.host_json("address", "show", "dev", name)[0].get("addr_info", [])
        return [(a["local"], a["prefixlen"], a.get("broadcast"), a["scope"], a.get("label"))
                for a in found if a["family"] == family]

    def close(self):
        self.idle.stop()
        self.sandbox.check_sanitizer_reports()


@pytest.fixture
def box(sandbox):
    made = Box(sandbox)
    yield made
    made.close()
