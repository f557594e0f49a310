"""ip route in the sandbox's own network namespace, linked by a veth pair to
a neighbour (10.0.0.2, fd00::2); every change is read back with the
machine's ip."""

import json
import subprocess

import pytest

from daemons import Background, wait_for
from network import ip_in


class Host:
    """The sandbox with eth0 at 10.0.0.1/24 and fd00::1/64."""

    def __init__(self, sandbox, network):
        self.idle = Background(sandbox, "sleep 600")
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")
        self.neighbour = network.namespace()
        network.link(self.idle, "eth0", "10.0.0.1/24", self.neighbour, "eth0", "10.0.0.2/24")
        ip_in(self.idle, "address", "add", "fd00::1/64", "dev", "eth0", "nodad")
        ip_in(self.neighbour, "address", "add", "fd00::2/64", "dev", "eth0", "nodad")

    def run(self, command, user=None):
        """Runs the command in the sandbox, as root or as the user id."""
        if not user:
            return self.idle.run_inside(command, timeout=60)
        argv, settings = self.idle.inside(command)
        at = argv.index("--wd") + 1
        argv[at:at] = ["-S", str(user), "-G", str(user)]
        result = subprocess.run(argv, capture_output=True, text=True, timeout=60, **settings)
        self.idle.sandbox.check_sanitizer_reports()
        return result

    def peer_ip(self, *arguments):
        return ip_in(self.idle, *arguments)

    def routes(self, *selection, family="-4"):
        """The routes the machine's ip lists, as its JSON records."""
        return json.loads(self.peer_ip("-j", "-d", family, "route", "show", *selection))

    def route(self, destination, family="-4", table="all"):
        found = [r for r in self.routes("table", table, family=family)
                 if r["dst"] == destination]
        assert len(found) == 1, found
        return found[0]


@pytest.fixture
def host(sandbox, network):
    host = Host(sandbox, network)
    yield host
    host.idle.stop()


# Each row: the command, the destination as the peer lists it, and the
# fields the route must have (absent ones take the peer's defaults).
ADDED = [
    ("ip route add 10.1.0.0/16 via 10.0.0.2", "10.1.0.0/16",
     {"gateway": "10.0.0.2", "scope": "global", "protocol": "boot", "type": "unicast"}),
    ("ip route add 10.2.0.0/16 dev eth0", "10.2.0.0/16",
     {"dev": "eth0", "scope": "link", "protocol": "boot"}),
    ("ip route add local 10.9.9.9 dev lo", "10.9.9.9",
     {"type": "local", "scope": "host", "table": "main"}),
    ("ip route add unreachable 10.3.0.0/16", "10.3.0.0/16",
     {"type": "unreachable", "scope": "global"}),
    ("ip route add 10.4.0.0/16 via 10.0.0.2 table 1000", "10.4.0.0/16",
     {"table": "1000", "gateway": "10.0.0.2"}),
    ("ip r add 10.5.0.0/16 via 10.0.0.2 table 7 metric 30 src 10.0.0.1 protocol static",
     "10.5.0.0/16", {"table": "7", "metric": 30, "prefsrc": "10.0.0.1", "protocol": "static"}),
    ("ip route add 10.6.0.0/16 via 10.0.0.2 mtu lock 1400 advmss 1300", "10.6.0.0/16",
     {"metrics": [{"mtu": 1400, "advmss": 1300}]}),
    ("ip route add 10.7.0.0/16 via 10.0.0.2 dev eth0 onlink", "10.7.0.0/16",
     {"scope": "global", "flags": ["onlink"]}),
    ("ip route add 10.9.0.0/16 dev eth0 scope host", "10.9.0.0/16", {"scope": "host"}),
    ("iproute add to blackhole 10.8.0.0/16", "10.8.0.0/16", {"type": "blackhole"}),
]


@pytest.mark.parametrize("command, destination, fields", ADDED, ids=[row[0] for row in ADDED])
def test_add(host, command, destination, fields):
    result = host.run(command)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    route = host.route(destination)
    route.setdefault("type", "unicast")
    route.setdefault("table", "main")
    for key, value in fields.items():
        assert route.get(key) == value, (key, route)


def test_metric_locks(host):
    assert host.run("ip route add 10.6.0.0/16 via 10.0.0.2 mtu lock 1400 advmss lock 1300"
                    ).returncode == 0
    assert "mtu lock 1400 advmss lock 1300" in host.peer_ip("route", "show", "10.6.0.0/16")


def test_add_inet6_and_metric(host):
    assert host.run("ip -6 route add fd10::/64 via fd00::2 metric 5").returncode == 0
    route = host.route("fd10::/64", family="-6")
    assert (route["gateway"], route["metric"], route["protocol"]) == ("fd00::2", 5, "boot")


def test_modify_commands(host):
    """change, replace, prepend, append, test and delete, each read back."""
    assert host.run("ip route add 10.1.0.0/16 via 10.0.0.2").returncode == 0
    again = host.run("ip route add 10.1.0.0/16 via 10.0.0.2")
    assert again.returncode == 2 and "RTNETLINK answers: File exists" in again.stderr
    assert host.run("ip route test 10.1.0.0/16 via 10.0.0.2").returncode == 2
    assert host.run("ip route change 10.1.0.0/16 via 10.0.0.2 metric 0 mtu 1000").returncode == 0
    assert host.route("10.1.0.0/16")["metrics"] == [{"mtu": 1000}]
    assert host.run("ip route change 10.99.0.0/16 via 10.0.0.2").returncode == 2
    assert host.run("ip route replace 10.99.0.0/16 dev eth0").returncode == 0
    assert host.route("10.99.0.0/16")["scope"] == "link"
    assert host.run("ip route append 10.1.0.0/16 via 10.0.0.2 metric 9").returncode == 0
    assert host.run("ip route prepend 10.1.0.0/16 via 10.0.0.2 metric 8").returncode == 0
    metrics = sorted(r.get("metric", 0) for r in host.routes() if r["dst"] == "10.1.0.0/16")
    assert metrics == [0, 8, 9]
    assert host.run("ip route delete 10.1.0.0/16 metric 8").returncode == 0
    assert host.run("ip route del 10.99.0.0/16").returncode == 0
    remaining = [r.get("metric", 0) for r in host.routes() if r["dst"].startswith("10.")]
    # 10.0.0.0/24, and the first 10.1.0.0/16 with its metric 9 twin.
    assert sorted(remaining) == [0, 0, 9]
    gone = host.run("ip route delete 10.99.0.0/16")
    assert gone.returncode == 2 and "RTNETLINK answers: No such process" in gone.stderr


@pytest.mark.parametrize("command, message", [
    ("ip route frob", "ip: invalid argument 'frob' to 'ip'\n"),
    ("ip route add 10.1.0.0/16 via 10.0.0.2 table nosuch",
     "ip: invalid argument 'nosuch' to 'table'\n"),
    ("ip route add 10.1.0.0/16 via 10.0.0.2 scope galaxy",
     "ip: invalid argument 'galaxy' to 'scope'\n"),
    ("ip route add 10.1.0.0/16 via 10.0.0.2 metric many",
     "ip: invalid argument 'many' to 'metric'\n"),
    ("ip route add 10.1.0.0/16 via 10.0.0.2 mtu lock", "command line is not complete"),
    ("ip route add 10.1.0.0/16 10.2.0.0/16",
     "ip: either \"to\" is duplicate, or \"10.2.0.0/16\" is garbage\n"),
    ("ip route add 10.1.0.0/16 via 10.0.0.2 dev nosuch", "nosuch"),
    ("ip route flush", "ip: \"ip route flush\" requires an argument\n"),
    ("ip route show protocol nosuch", "ip: invalid argument 'nosuch' to 'protocol'\n"),
    ("ip route get", "ip: need at least destination address\n"),
    ("iproute get from 10.0.0.1", "iproute: need at least destination address\n"),
], ids=lambda value: value if value.startswith(("ip", "iproute")) else "")
def test_errors_change_nothing(host, command, message):
    before = host.routes("table", "all")
    result = host.run(command)
    assert result.returncode == 1, result.stderr
    assert message in result.stderr
    assert host.routes("table", "all") == before


def test_listing_formats(host):
    for command in ("route add 10.1.0.0/16 via 10.0.0.2 metric 7",
                    "route add 10.2.0.0/16 dev eth0 table 100",
                    "route add prohibit 10.3.0.0/16",
                    "route add 10.4.0.0/16 via 10.0.0.2 dev eth0 onlink src 10.0.0.1 proto static"):
        host.peer_ip(*command.split())
    listing = host.run("ip route")
    assert listing.returncode == 0
    assert listing.stdout == (
        "10.0.0.0/24 dev eth0 scope link  src 10.0.0.1 \n"
        "10.1.0.0/16 via 10.0.0.2 dev eth0  metric 7 \n"
        "prohibit 10.3.0.0/16 \n"
        "10.4.0.0/16 via 10.0.0.2 dev eth0  src 10.0.0.1 onlink \n")
    assert host.run("ip route list table 100").stdout == "10.2.0.0/16 dev eth0 scope link \n"
    everything = host.run("ip -4 route show table all").stdout
    assert "10.2.0.0/16 dev eth0 table 100 scope link \n" in everything
    assert "local 10.0.0.1 dev eth0 table local scope host  src 10.0.0.1 \n" in everything
    assert "fe80::" not in everything
    assert "fe80::/64 dev eth0 " in host.run("ip route show table all").stdout
    # Each selection: the destinations listed.
    for selection, destinations in (
            ("10.1.0.0/16", ["10.1.0.0/16"]),  # a bare prefix selects like "to"
            ("to exact 10.0.0.0/8", []),
            ("root 10.0.0.0/14", ["10.0.0.0/24", "10.1.0.0/16", "10.3.0.0/16"]),
            ("match 10.1.2.3", ["10.1.0.0/16"]),
            ("dev lo", []),
            ("oif eth0", ["10.0.0.0/24", "10.1.0.0/16", "10.4.0.0/16"]),
            ("protocol static", ["10.4.0.0/16"]),
            ("protocol kernel", ["10.0.0.0/24"]),
            ("protocol all", ["10.0.0.0/24", "10.1.0.0/16", "10.3.0.0/16", "10.4.0.0/16"]),
            ("via 10.0.0.2", ["10.1.0.0/16", "10.4.0.0/16"]),
            ("iif eth0", []),
            ("scope link", ["10.0.0.0/24"]),
            ("table 100 scope all", ["10.2.0.0/16"])):
        result = host.run("ip route list " + selection)
        assert result.returncode == 0, result.stderr
        listed = [next(word for word in line.split() if word[0].isdigit())
                  for line in result.stdout.splitlines()]
        assert listed == destinations, selection
    # A gateway that the selection names whole is not printed again.
    assert host.run("ip route list via 10.0.0.2").stdout == (
        "10.1.0.0/16 dev eth0  metric 7 \n10.4.0.0/16 dev eth0  src 10.0.0.1 onlink \n")
    assert host.run("ip route list via 10.0.0.0/24").stdout.count("via 10.0.0.2") == 2


def test_inet6_tables_are_compared(host):
    """The main table of inet6 lists neither other tables nor local routes,
    and a numbered table lists its own routes."""
    host.peer_ip("-6", "route", "add", "fd10::/64", "dev", "eth0", "table", "100")
    host.peer_ip("-6", "route", "add", "fd11::/64", "via", "fd00::2")
    main = host.run("ip -6 route show").stdout
    assert "fd11::/64 via fd00::2 dev eth0 " in main
    assert "fd10::" not in main and "local " not in main
    table = host.run("ip -6 route show table 100").stdout
    assert table.startswith("fd10::/64 dev eth0 ") and table.count("\n") == 1
    local = host.run("ip -6 route show table local").stdout
    assert "local fd00::1 " in local and "fd11::" not in local
    assert host.run("ip -6 route flush table 100").returncode == 0
    left = [r["dst"] for r in host.routes("table", "all", family="-6")]
    assert "fd10::/64" not in left and "fd11::/64" in left and "fd00::/64" in left


# Each row: the flush, then the destinations left in the main table and in
# table 7 (the fault let protocol, via and iif select nothing and so
# flushed the whole table).
MAIN = {"10.0.0.0/24", "10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}
FLUSHED = [
    ("ip route flush protocol static", {"10.0.0.0/24", "10.1.0.0/16"}, {"10.3.0.0/16"}),
    ("ip route flush via 10.0.0.2", {"10.0.0.0/24", "10.3.0.0/16"}, {"10.3.0.0/16"}),
    ("ip route flush iif eth0", MAIN, {"10.3.0.0/16"}),
    ("ip route flush dev eth0", {"10.3.0.0/16"}, {"10.3.0.0/16"}),
    ("ip route flush 10.2.0.0/16", MAIN - {"10.2.0.0/16"}, {"10.3.0.0/16"}),
    ("ip route flush root 10.0.0.0/15", {"10.2.0.0/16", "10.3.0.0/16"}, {"10.3.0.0/16"}),
    ("ip route flush protocol all", set(), {"10.3.0.0/16"}),
    ("ip route flush table 7", MAIN, set()),
    ("ip route flush table all to 10.3.0.0/16", MAIN - {"10.3.0.0/16"}, set()),
]


@pytest.mark.parametrize("command, main, seven", FLUSHED, ids=[row[0] for row in FLUSHED])
def test_flush_filters(host, command, main, seven):
    host.peer_ip("route", "add", "10.1.0.0/16", "via", "10.0.0.2", "protocol", "boot")
    host.peer_ip("route", "add", "10.2.0.0/16", "via", "10.0.0.2", "protocol", "static")
    host.peer_ip("route", "add", "blackhole", "10.3.0.0/16", "protocol", "static")
    host.peer_ip("route", "add", "10.3.0.0/16", "dev", "eth0", "table", "7")
    result = host.run(command)
    assert (result.returncode, result.stdout) == (0, ""), result.stderr
    assert {r["dst"] for r in host.routes()} == main
    assert {r["dst"] for r in host.routes("table", "7")} == seven


def test_flush_cache(host):
    assert host.run("ip -4 route flush cache").returncode == 0
    # As another user the cache cannot be flushed: a failure, not status 0.
    refused = host.run("ip -4 route flush cache", user=65534)
    assert refused.returncode == 1
    assert "can't flush routing cache" in refused.stderr or "Permission denied" in refused.stderr


def test_get(host):
    result = host.run("ip route get 10.0.0.2")
    assert (result.returncode, result.stdout) == (0, "10.0.0.2 dev eth0  src 10.0.0.1 \n")
    sourced = host.run("ip route get 10.0.0.2 from 10.0.0.1 oif eth0")
    assert sourced.stdout == "10.0.0.2 from 10.0.0.1 dev eth0 \n"
    # The route there, then the route back from its preferred source.
    connected = host.run("ip route get 10.0.0.2 connected")
    assert (connected.returncode, connected.stdout) == (
        0, "10.0.0.2 dev eth0  src 10.0.0.1 \n10.0.0.2 from 10.0.0.1 dev eth0 \n")
    unreachable = host.run("ip route get 192.0.2.1")
    assert unreachable.returncode == 2
    assert "RTNETLINK answers: Network is unreachable" in unreachable.stderr
