"""tc in the sandbox's network namespace, with disciplines and classes set
up by the machine's tc and held against its JSON listing."""

import json
import subprocess

import pytest

from daemons import Background, wait_for
from network import namespace_path
from peers import peer


class Shaped:
    """eth0 with an htb discipline 1:, classes 1:10 and 1:20 under it and
    pfifo 20: as the leaf of 1:20; eth1 with pfifo_fast as 5:."""

    def __init__(self, sandbox, network):
        self.idle = Background(sandbox, "sleep 600")
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")
        network.link(self.idle, "eth0", None, network.namespace(), "eth0", None)
        network.link(self.idle, "eth1", None, network.namespace(), "eth0", None)
        self.peer_tc("qdisc", "add", "dev", "eth0", "root", "handle", "1:", "htb")
        self.peer_tc("class", "add", "dev", "eth0", "parent", "1:", "classid", "1:10",
                     "htb", "rate", "1mbit")
        self.peer_tc("class", "add", "dev", "eth0", "parent", "1:10", "classid", "1:20",
                     "htb", "rate", "1mbit")
        self.peer_tc("qdisc", "add", "dev", "eth0", "parent", "1:20", "handle", "20:", "pfifo")
        self.peer_tc("qdisc", "add", "dev", "eth1", "root", "handle", "5:", "pfifo_fast")

    def peer_tc(self, *arguments):
        result = subprocess.run([peer("nsenter"), f"--net={namespace_path(self.idle)}",
                                 peer("tc"), *arguments], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        return result.stdout

    def peer_json(self, *arguments):
        return json.loads(self.peer_tc("-j", *arguments))

    def run(self, command):
        return self.idle.run_inside(command, timeout=60)

    def settings(self):
        """What a change would show in: the disciplines and the classes,
        without their packet counts."""
        qdiscs = [(q["kind"], q["handle"], q["dev"], q.get("parent"), q.get("refcnt"))
                  for q in self.peer_json("qdisc", "show")]
        return qdiscs, self.peer_tc("class", "show", "dev", "eth0")


@pytest.fixture
def shaped(sandbox, network):
    shaped = Shaped(sandbox, network)
    yield shaped
    shaped.idle.stop()


def qdisc_line(record, with_device=True):
    line = f"qdisc {record['kind']} {record['handle']} "
    if with_device:
        line += f"dev {record['dev']} "
    line += "root " if record.get("root") else f"parent {record['parent']} "
    if record.get("refcnt", 1) != 1:
        line += f"refcnt {record['refcnt']} "
    if record["kind"] == "pfifo_fast":
        line += "bands 3 priomap " + "".join(f" {band}" for band in record["options"]["priomap"])
    return line + "\n"


def test_qdisc_listing(shaped):
    records = shaped.peer_json("qdisc", "show")
    every = shaped.run("tc qdisc")
    assert every.returncode == 0
    assert every.stdout == "".join(qdisc_line(record) for record in records)
    # htb's options are not among those shown.
    assert "tc: unknown htb\n" in every.stderr

    eth1 = shaped.run("tc q show dev eth1")
    assert (eth1.returncode, eth1.stderr) == (0, "")
    assert eth1.stdout == "".join(qdisc_line(record, False) for record in records
                                  if record["dev"] == "eth1")
    assert eth1.stdout.startswith("qdisc pfifo_fast 5: root ")
    assert "priomap  1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1\n" in eth1.stdout


def test_class_listing(shaped):
    leaf = "20"
    listed = shaped.run("tc class show dev eth0")
    assert listed.returncode == 0
    assert listed.stdout == ("class htb 1:10 root \n"
                             f"class htb 1:20 parent 1:10 leaf {leaf} \n")
    assert listed.stderr.count("tc: unknown htb\n") == 2
    chosen = shaped.run("tc class list dev eth0 qdisc 1:")
    assert chosen.stdout == f"class htb :10 root \nclass htb :20 parent :10 leaf {leaf} \n"
    assert shaped.run("tc class show dev eth0 qdisc 2").stdout == ""
    # The kernel lists classes only for a named device.
    every = shaped.run("tc c")
    assert (every.returncode, every.stdout) == (0, "")


def test_filters_are_not_shown(shaped):
    shaped.peer_tc("filter", "add", "dev", "eth0", "parent", "1:", "protocol", "ip", "prio",
                   "1", "u32", "match", "ip", "dst", "10.0.0.1/32", "flowid", "1:20")
    result = shaped.run("tc filter show dev eth0 parent 1: pref 1 protocol ip")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.parametrize("command, message", [
    ("tc qdisc delete dev eth0", "tc: 'delete' is not supported\n"),
    ("tc qdisc change dev eth0 handle 1:", "tc: 'change' is not supported\n"),
    ("tc class add dev eth0 parent 1:", "tc: 'add' is not supported\n"),
    ("tc filter replace dev eth0 root pref 1 protocol ip", "tc: 'replace' is not supported\n"),
    ("tc filter link dev eth0", "tc: 'link' is not supported\n"),
    ("tc qdisc add dev eth0 root handle 2: htb", "tc: invalid argument 'root' to 'command'\n"),
    ("tc class change dev eth0 classid 1:10 parent 1:",
     "tc: invalid argument '1:10' to 'command'\n"),
    ("tc qdisc frob", "tc: invalid argument 'frob' to 'qdisc'\n"),
    ("tc class show parent zz:", "tc: invalid argument 'zz:' to 'parent'\n"),
    ("tc class show parent 1:10000", "tc: invalid argument '1:10000' to 'parent'\n"),
    ("tc class show qdisc 1:2", "tc: invalid argument '1:2' to 'qdisc'\n"),
    ("tc class show root parent 1:",
     "tc: duplicate \"parent\": \"1:\" is the second value\n"),
    ("tc qdisc show dev eth0 dev eth1",
     "tc: either \"dev\" is duplicate, or \"eth1\" is garbage\n"),
    ("tc filter show protocol bogus", "tc: invalid argument 'bogus' to 'protocol'\n"),
    ("tc filter show pref 1 priority 2", "tc: duplicate \"priority\": \"2\" is the second value\n"),
    ("tc qdisc show parent 1:", "tc: invalid argument 'parent' to 'command'\n"),
    ("tc qdisc show dev", "tc: command line is not complete, try \"help\"\n"),
    ("tc qdisc show dev nosuch", "tc: can't find device 'nosuch'\n"),
])
def test_errors_change_nothing(shaped, command, message):
    before = shaped.settings()
    result = shaped.run(command)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == message
    assert shaped.settings() == before


@pytest.mark.parametrize("command", ["tc", "tc frob", "tc --help"])
def test_usage(sandbox, command):
    result = sandbox.run(command)
    assert "Show traffic control settings" in result.stderr
    assert result.status == (0 if "help" in command else 1)
