"""zcip on a veth pair: a python peer in the namespace at the other end
watches its ARP frames and, where a case asks, claims its addresses."""

import re
import subprocess
import sys
import textwrap
import time

import pytest

from cases import case, cases, contains
from daemons import Background, read_or_empty, wait_for

SCRIPT = """#!/bin/sh
echo "$1 $interface $ip" >> /tmp/events
case "$1" in "$FAIL_ON") exit 3;; esac
exit 0
"""

# Logs every ARP frame on eth0 as "OPERATION SENDER-IP TARGET-IP" and,
# when CLAIMED is given, answers a probe for that address with a reply from
# it; after the first "config" it also claims the address in use TIMES
# times, a second apart, when told to in the file DEFEND.
PEER = textwrap.dedent(r"""
    import os, socket, struct, sys, time
    log, ready, claimed, attack = sys.argv[1:5]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
    s.bind(("eth0", 0))
    mine = bytes([2, 0, 0, 0, 0, 0x99])
    out = open(log, "w")
    open(ready, "w").close()
    def frame(sender_ip, target_ip, operation=2):
        return (b"\xff" * 6 + mine + b"\x08\x06" +
                struct.pack("!HHBBH", 1, 0x0800, 6, 4, operation) +
                mine + socket.inet_aton(sender_ip) + bytes(6) + socket.inet_aton(target_ip))
    s.settimeout(0.2)
    attacked = 0
    while True:
        try:
            data = s.recv(100)
        except socket.timeout:
            data = None
        if data and data[6:12] != mine:
            operation = struct.unpack("!H", data[20:22])[0]
            sender, target = socket.inet_ntoa(data[28:32]), socket.inet_ntoa(data[38:42])
            out.write("%d %s %s\n" % (operation, sender, target)); out.flush()
            if claimed and sender == "0.0.0.0" and target == claimed:
                s.send(frame(claimed, claimed))
        if attack != "-" and os.path.exists(attack) and attacked < int(open(attack).read() or 0):
            address = open(attack + ".ip").read().strip()
            s.send(frame(address, address, 1))
            attacked += 1
            time.sleep(1)
""")


@pytest.fixture
def link(sandbox, network, tmp_path):
    sandbox.write("etc/zcip.script", SCRIPT, mode=0o755)
    holder = Background(sandbox, "sleep 600")
    wait_for(lambda: holder.pid_of("sleep"), "the sandbox")
    holder.other = network.namespace()
    network.link(holder, "eth0", None, holder.other, "eth0", None)
    holder.frames = tmp_path / "frames"
    holder.attack = tmp_path / "attack"
    yield holder
    holder.stop()
    sandbox.check_sanitizer_reports()


def start_peer(link, tmp_path, claimed=""):
    ready = tmp_path / "peer.ready"
    link.other.popen([sys.executable, "-c", PEER, str(link.frames), str(ready), claimed,
                      str(link.attack)])
    wait_for(ready.exists, "the peer")


def events(sandbox):
    return read_or_empty(sandbox.path("tmp/events")).decode().splitlines()


def frames(link):
    return read_or_empty(str(link.frames)).decode().splitlines()


def test_an_address_is_probed_announced_and_configured(link, sandbox, tmp_path):
    start_peer(link, tmp_path)
    started = time.monotonic()
    result = link.run_inside("zcip -f -q eth0 /etc/zcip.script")
    elapsed = time.monotonic() - started
    assert result.returncode == 0, result.stderr
    init, config = events(sandbox)
    assert init == "init eth0 "
    command, interface, address = config.split()
    assert (command, interface) == ("config", "eth0")
    third, fourth = map(int, address.split(".")[2:])
    assert address.startswith("169.254.") and 1 <= third <= 254
    # Three probes a second or two apart, then three announcements two
    # seconds apart.
    assert 3 * 1.0 + 2 * 2.0 <= elapsed < 3 * 2.0 + 3 * 2.0 + 5
    seen = frames(link)
    assert seen == [f"1 0.0.0.0 {address}"] * 3 + [f"1 {address} {address}"] * 3
    assert f"zcip: config eth0 {address}" in result.stderr


def test_a_failed_config_script_fails_zcip_q(link, sandbox):
    result = link.run_inside("env FAIL_ON=config zcip -f -q -r 169.254.7.7 eth0 /etc/zcip.script")
    assert result.returncode == 1
    assert "zcip: script /etc/zcip.script config failed, exitcode=3" in result.stderr
    assert events(sandbox)[-1] == "config eth0 169.254.7.7"


def test_a_claimed_candidate_is_given_up(link, sandbox, tmp_path):
    start_peer(link, tmp_path, claimed="169.254.10.10")
    result = link.run_inside("zcip -f -q -r 169.254.10.10 eth0 /etc/zcip.script")
    assert result.returncode == 0, result.stderr
    address = events(sandbox)[-1].split()[2]
    assert address != "169.254.10.10"
    assert "1 0.0.0.0 169.254.10.10" in frames(link)


def test_conflicts_after_configuration_are_defended_then_given_up(link, sandbox, tmp_path):
    start_peer(link, tmp_path)
    argv, settings = link.inside("zcip -f -r 169.254.20.20 eth0 /etc/zcip.script")
    zcip = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **settings)
    try:
        wait_for(lambda: "config eth0 169.254.20.20" in events(sandbox), "the config", 40)
        (tmp_path / "attack.ip").write_text("169.254.20.20")
        # One conflict: one defending announcement, still configured.
        link.attack.write_text("1")
        wait_for(lambda: frames(link).count("1 169.254.20.20 169.254.20.20") == 4,
                 "the defence")
        assert not any(line.startswith("deconfig") for line in events(sandbox))
        # A second one within ten seconds: the address is given up.
        link.attack.write_text("2")
        wait_for(lambda: "deconfig eth0 169.254.20.20" in events(sandbox), "the deconfig")
        assert zcip.poll() is None
    finally:
        zcip.kill()
        zcip.wait()


@cases(
    case("network whose last bytes are not 0", "zcip -f -l 10.1.2.0 eth0 /bin/true", status=1,
         stderr="zcip: invalid network address\n"),
    case("address outside the network", "zcip -f -r 10.0.0.1 eth0 /bin/true", status=1,
         stderr="zcip: invalid link address\n"),
    case("init fails", "zcip -f lo /bin/false", status=1, stderr="zcip: init lo\n"
         "zcip: script /bin/false init failed, exitcode=1\n"),
    case("one operand", "zcip -f eth0", status=1, stderr=contains("Usage: zcip")),
    case("silenced", "env LOGGING=none zcip -f -l 10.1.2.0 eth0 /bin/true", status=1),
)
def test_zcip_refusals(sandbox, case):
    sandbox.check(case)
