"""Networks of namespaces for the tests of network commands: the sandbox's
own network namespace linked by veth pairs (and, where a test needs a
segment, bridges) to further namespaces, in which the machine's programs
play the peers.

    with Network() as net:
        daemon = Background(sandbox, "sleep 1000")
        lan = net.namespace()
        net.link(daemon, "eth0", "10.0.0.2/24", lan, "eth0", "10.0.0.1/24")
        lan.popen([peer("dnsmasq"), ...])
        daemon.run_inside("ping -c 1 10.0.0.1")

Every link is made from inside one of its two namespaces, so nothing ever
appears in the host's own network namespace, and the names of interfaces
need to be unique only within each namespace. Leaving the block ends every
program started through a namespace and deletes the namespaces, and with
them their links.
"""

import os
import subprocess
import uuid

from peers import peer

NETNS_DIRECTORY = "/run/netns"


def namespace_path(end):
    """The network namespace file of a Namespace or of a Background
    sandbox (through its first process)."""
    if isinstance(end, Namespace):
        return end.path
    return f"/proc/{end.host_pids()[0]}/ns/net"


class Namespace:
    """A named network namespace of the host's, with its loopback up."""

    def __init__(self, network):
        self.network = network
        self.name = "korvane-" + uuid.uuid4().hex[:12]
        self.path = os.path.join(NETNS_DIRECTORY, self.name)
        subprocess.run([peer("ip"), "netns", "add", self.name], check=True)
        self.ip("link", "set", "lo", "up")

    def command(self, argv):
        return [peer("ip"), "netns", "exec", self.name, *map(str, argv)]

    def run(self, argv, **settings):
        """Runs a host program in the namespace and returns the completed
        process (output captured as text unless the caller says)."""
        settings.setdefault("capture_output", True)
        settings.setdefault("text", True)
        return subprocess.run(self.command(argv), **settings)

    def popen(self, argv, **settings):
        """Starts a host program in the namespace; it is ended when the
        network is closed."""
        process = subprocess.Popen(self.command(argv), **settings)
        self.network.processes.append(process)
        return process

    def ip(self, *arguments):
        """Runs the machine's ip in the namespace; a failure fails the test."""
        result = self.run([peer("ip"), *arguments])
        assert result.returncode == 0, f"ip {' '.join(map(str, arguments))}: {result.stderr}"
        return result.stdout

    def delete(self):
        subprocess.run([peer("ip"), "netns", "delete", self.name], capture_output=True)


def ip_in(end, *arguments):
    """Runs the machine's ip in the namespace of either kind of end."""
    if isinstance(end, Namespace):
        return end.ip(*arguments)
    result = subprocess.run([peer("nsenter"), f"--net={namespace_path(end)}", peer("ip"),
                             *map(str, arguments)], capture_output=True, text=True)
    assert result.returncode == 0, f"ip {' '.join(map(str, arguments))}: {result.stderr}"
    return result.stdout


class Network:
    def __init__(self):
        self.namespaces = []
        self.processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def namespace(self):
        self.namespaces.append(Namespace(self))
        return self.namespaces[-1]

    def link(self, a, a_name, a_address, b, b_name, b_address):
        """Joins two ends (Namespace or Background) by a veth pair named
        a_name on a's side and b_name on b's, gives each side its address
        (a CIDR text, or None for none) and brings both up."""
        ip_in(a, "link", "add", a_name, "type", "veth", "peer", "name", b_name, "netns",
              namespace_path(b))
        for end, name, address in ((a, a_name, a_address), (b, b_name, b_address)):
            if address:
                ip_in(end, "address", "add", address, "dev", name)
            ip_in(end, "link", "set", name, "up")

    def bridge(self, end, name, *ports):
        """Makes a bridge in one end's namespace with those of its
        interfaces as ports, and brings it up."""
        ip_in(end, "link", "add", name, "type", "bridge")
        for port in ports:
            ip_in(end, "link", "set", port, "master", name)
        ip_in(end, "link", "set", name, "up")

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        for namespace in self.namespaces:
            namespace.delete()
        self.processes.clear()
        self.namespaces.clear()
