"""ip rule and ip neigh in the sandbox's network namespace; every change is
read back with the machine's ip."""

import json
import re

import pytest

from daemons import Background, wait_for
from network import ip_in


class Host:
    """The sandbox with eth0 at 10.0.0.1/24 and fd00::1/64, linked to a
    neighbour namespace."""

    def __init__(self, sandbox, network):
        self.idle = Background(sandbox, "sleep 600")
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")
        network.link(self.idle, "eth0", "10.0.0.1/24", network.namespace(), "eth0",
                     "10.0.0.2/24")
        ip_in(self.idle, "address", "add", "fd00::1/64", "dev", "eth0", "nodad")

    def run(self, command):
        return self.idle.run_inside(command, timeout=60)

    def peer_ip(self, *arguments):
        return ip_in(self.idle, *arguments)

    def rules(self, family="-4"):
        return json.loads(self.peer_ip("-j", family, "rule", "show"))

    def neighbours(self):
        """The entries the machine's ip lists, but for the multicast ones
        that the kernel adds by itself at any time."""
        return {(n["dst"], n["dev"]): n["state"]
                for n in json.loads(self.peer_ip("-j", "neigh", "show", "nud", "all"))
                if not n["dst"].startswith("ff")}


@pytest.fixture
def host(sandbox, network):
    host = Host(sandbox, network)
    yield host
    host.idle.stop()


DEFAULT_RULES = [{"priority": 0, "src": "all", "table": "local"},
                 {"priority": 32766, "src": "all", "table": "main"},
                 {"priority": 32767, "src": "all", "table": "default"}]


def test_rule_add_delete_and_list(host):
    for command in ("ip rule add from 10.0.0.0/8 table 100 priority 1000",
                    "ip ru add from 10.0.0.0/8 pref 999",
                    "iprule add to 10.1.0.0/16 fwmark 5 iif lo lookup 300 order 1001",
                    "ip rule add from 10.2.0.1 tos 0x10 realms 1/2 table main "
                    "suppress_prefixlength 0 pref 1002",
                    "ip rule add type prohibit from 10.3.0.0/16 pref 1003",
                    "ip -6 rule add from fd00::/64 table 7 pref 5"):
        result = host.run(command)
        assert (result.returncode, result.stdout, result.stderr) == (0, "", ""), command
    rules = {rule["priority"]: rule for rule in host.rules()}
    assert rules[1000] == {"priority": 1000, "src": "10.0.0.0", "srclen": 8, "table": "100"}
    # Without a table a new rule looks up main.
    assert rules[999]["table"] == "main"
    assert rules[1001] == {"priority": 1001, "src": "all", "dst": "10.1.0.0", "dstlen": 16,
                           "fwmark": "0x5", "iif": "lo", "table": "300"}
    assert (rules[1002]["tos"], rules[1002]["flow_from"], rules[1002]["flow_to"],
            rules[1002]["suppress_prefixlen"]) == ("0x10", "1", "2", 0)
    assert rules[1003]["action"] == "prohibit"
    assert {"priority": 5, "src": "fd00::", "srclen": 64, "table": "7"} in host.rules("-6")

    listing = host.run("ip rule")
    assert listing.returncode == 0
    tos = re.search(r"tos (\S+) ", listing.stdout).group(1)
    assert listing.stdout == (
        "0:\tfrom all lookup local \n"
        "999:\tfrom 10.0.0.0/8 lookup main \n"
        "1000:\tfrom 10.0.0.0/8 lookup 100 \n"
        "1001:\tfrom all to 10.1.0.0/16 fwmark 0x5 iif lo lookup 300 \n"
        f"1002:\tfrom 10.2.0.1 tos {tos} lookup main suppress_prefixlength 0 realms 1/2 \n"
        "1003:\tfrom 10.3.0.0/16 lookup main prohibit\n"
        "32766:\tfrom all lookup main \n"
        "32767:\tfrom all lookup default \n")
    assert tos in ("16", "0x10")
    assert host.run("ip -6 rule list").stdout.startswith(
        "0:\tfrom all lookup local \n5:\tfrom fd00::/64 lookup 7 \n")

    for priority in (999, 1000, 1001, 1002, 1003):
        assert host.run(f"ip rule del pref {priority}").returncode == 0
    assert host.rules() == DEFAULT_RULES
    missing = host.run("ip rule delete pref 4242")
    assert missing.returncode == 2 and "RTNETLINK answers: " in missing.stderr


def test_rule_nat(host):
    assert host.run("ip rule add nat 1.2.3.4 from 10.0.0.1 pref 7").returncode == 0
    rule = next(rule for rule in host.rules() if rule["priority"] == 7)
    assert (rule["src"], rule["table"], "masquerade" in rule) == ("10.0.0.1", "main", True)
    # The kernel keeps no address for the rule, so none is shown.
    assert "7:\tfrom 10.0.0.1 lookup main masquerade\n" in host.run("ip rule").stdout


@pytest.mark.parametrize("command, status, message", [
    ("ip rule add 10.0.0.0/8", 1, "ip: invalid argument '10.0.0.0/8' to 'ip'\n"),
    ("iprule add frob 1", 1, "iprule: invalid argument 'frob' to 'iprule'\n"),
    ("ip rule frob", 1, "ip: invalid argument 'frob' to 'ip'\n"),
    ("ip rule add from 10.0.0.0/8 table nosuch", 1,
     "ip: invalid argument 'nosuch' to 'table ID'\n"),
    ("ip rule add from 10.0.0.0/8 pref x", 1, "ip: invalid argument 'x' to 'preference'\n"),
    ("ip rule add from 10.0.0.0/8 tos zz", 1, "ip: invalid argument 'zz' to 'TOS'\n"),
    ("ip rule add from 10.0.0.0/8 type nosuch", 1, "ip: invalid argument 'nosuch' to 'type'\n"),
    ("ip rule add from", 1, "ip: command line is not complete, try \"help\"\n"),
    ("ip rule list foo", 255, "ip: ignoring all arguments\n"),
])
def test_rule_errors_change_nothing(host, command, status, message):
    result = host.run(command)
    assert (result.returncode, result.stdout) == (status, "")
    assert message in result.stderr
    assert host.rules() == DEFAULT_RULES


def neighbour_setup(host):
    for address, state in (("10.0.0.5", "permanent"), ("10.0.0.6", "stale"),
                           ("10.0.0.7", "noarp"), ("10.0.0.8", "stale")):
        host.peer_ip("neigh", "add", address, "lladdr", "02:00:00:00:00:0" + address[-1],
                     "dev", "eth0", "nud", state)
    host.peer_ip("neigh", "add", "fd00::9", "lladdr", "02:00:00:00:00:09", "dev", "eth0",
                 "nud", "permanent", "router")


ENTRY = r"{address} dev eth0 lladdr 02:00:00:00:00:0{last}{extra}( ref \d+)? used \d+/\d+/\d+" \
        r"( probes \d+)? {state}\n"


def entry(address, state, extra="", device=True):
    pattern = ENTRY.format(address=re.escape(address), last=address[-1], extra=extra,
                           state=state)
    return pattern if device else pattern.replace(" dev eth0", "")


@pytest.mark.parametrize("command, entries", [
    ("ip -4 neigh", [("10.0.0.5", "PERMANENT"), ("10.0.0.6", "STALE"), ("10.0.0.8", "STALE")]),
    ("ip -4 neigh show nud stale", [("10.0.0.6", "STALE"), ("10.0.0.8", "STALE")]),
    ("ip -4 neigh show nud all", [("10.0.0.5", "PERMANENT"), ("10.0.0.6", "STALE"),
                                  ("10.0.0.7", "NOARP"), ("10.0.0.8", "STALE")]),
    ("ip neigh show nud noarp nud perm to 10.0.0.0/24",
     [("10.0.0.5", "PERMANENT"), ("10.0.0.7", "NOARP")]),
    ("ip neigh show 10.0.0.6", [("10.0.0.6", "STALE")]),
    ("ipneigh show to 10.0.0.4/30", [("10.0.0.5", "PERMANENT"), ("10.0.0.6", "STALE")]),
    ("ip -6 neigh show nud permanent", [("fd00::9", "PERMANENT")]),
])
def test_neighbour_listing(host, command, entries):
    neighbour_setup(host)
    result = host.run(command)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines(keepends=True)
    assert len(lines) == len(entries), result.stdout
    for line, (address, state) in zip(sorted(lines), sorted(entries)):
        extra = " router" if address == "fd00::9" else ""
        assert re.fullmatch(entry(address, state, extra), line), line


def test_neighbour_listing_of_a_device(host):
    neighbour_setup(host)
    result = host.run("ip -4 neigh show dev eth0 nud permanent")
    assert re.fullmatch(entry("10.0.0.5", "PERMANENT", device=False), result.stdout)
    assert host.run("ip -4 neigh show dev lo").stdout == ""


def test_neighbour_flush(host):
    neighbour_setup(host)
    before = host.neighbours()
    flushed = host.run("ip -4 neigh flush dev eth0")
    assert flushed.returncode == 0, flushed.stderr
    lines = flushed.stdout.splitlines(keepends=True)
    assert lines[-1] == "*** Flush is complete after 1 round(s) ***\n"
    assert len(lines) == 3
    for line, address in zip(sorted(lines[:-1]), ("10.0.0.6", "10.0.0.8")):
        assert re.fullmatch(entry(address, "STALE", device=False), line), line
    # Permanent and noarp entries stay unless asked for; other families too.
    left = host.neighbours()
    assert left == {key: state for key, state in before.items()
                    if key[0] not in ("10.0.0.6", "10.0.0.8")}
    again = host.run("ip -4 neigh flush dev eth0")
    assert (again.returncode, again.stdout) == (0, "Nothing to flush\n")
    asked = host.run("ip neigh flush nud permanent to 10.0.0.5")
    assert asked.stdout.endswith("*** Flush is complete after 1 round(s) ***\n")
    assert ("10.0.0.5", "eth0") not in host.neighbours()
    assert ("fd00::9", "eth0") in host.neighbours()


@pytest.mark.parametrize("command, message", [
    ("ip neigh flush", "ip: \"ip neigh flush\" requires an argument\n"),
    ("ip neigh show nud bogus", "ip: invalid argument 'bogus' to 'nud state'\n"),
    ("ip neigh frob", "ip: invalid argument 'frob' to 'ip'\n"),
    ("ip neigh show dev nosuch", "ip: can't find device 'nosuch'\n"),
    ("ip neigh flush to 300.1.1.1", "ip: an inet prefix is expected rather than \"300.1.1.1\"\n"),
])
def test_neighbour_errors_change_nothing(host, command, message):
    neighbour_setup(host)
    before = host.neighbours()
    result = host.run(command)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message)
    assert host.neighbours() == before
