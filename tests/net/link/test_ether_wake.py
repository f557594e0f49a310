"""ether-wake on a veth pair: the frame is caught with a packet socket in the
namespace at the other end."""

import subprocess
import sys
import textwrap

import pytest

from cases import case, cases, contains
from daemons import Background, wait_for
from network import ip_in

TARGET = "00:11:22:33:44:55"

# Prints the first Wake-on-LAN frame that arrives on eth0, in hex.
CATCHER = textwrap.dedent(r"""
    import socket, sys
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0842))
    s.bind(("eth0", 0))
    open(sys.argv[1], "w").close()
    s.settimeout(30)
    print(s.recv(2048).hex(), flush=True)
""")


@pytest.mark.parametrize("options,destination,password", [
    ("", TARGET, ""),
    ("-b -p 01:02:03:04:05:06", "ff:ff:ff:ff:ff:ff", "010203040506"),
    ("-p 1.2.3.4", TARGET, "01020304"),
    ("-p ab:cd:ef:01", TARGET, "abcdef01"),
], ids=["plain", "broadcast with six bytes", "four decimal bytes", "four hexadecimal bytes"])
def test_the_magic_packet(sandbox, network, tmp_path, options, destination, password):
    with Background(sandbox, "sleep 600") as holder:
        wait_for(lambda: holder.pid_of("sleep"), "the sandbox")
        other = network.namespace()
        network.link(holder, "eth0", None, other, "eth0", None)
        ready = tmp_path / "ready"
        catcher = other.popen([sys.executable, "-c", CATCHER, str(ready)],
                              stdout=subprocess.PIPE, text=True)
        wait_for(ready.exists, "the catcher")
        source = ip_in(holder, "link", "show", "eth0").split("link/ether ")[1].split()[0]
        result = holder.run_inside(f"ether-wake -i eth0 {options} {TARGET}")
        assert result.returncode == 0, result.stderr
        frame = bytes.fromhex(catcher.stdout.readline().strip())
        target = bytes.fromhex(TARGET.replace(":", ""))
        assert frame[:6] == bytes.fromhex(destination.replace(":", ""))
        assert frame[6:12] == bytes.fromhex(source.replace(":", ""))
        assert frame[12:14] == b"\x08\x42"
        assert frame[14:20] == b"\xff" * 6 and frame[20:116] == target * 16
        assert frame[116:].rstrip(b"\0")[:len(password) // 2] == bytes.fromhex(password)
        assert len(frame) == max(116 + len(password) // 2, 60)


@cases(
    case("no target", "ether-wake", status=1, stderr=contains("Usage: ether-wake")),
    case("neither address nor known host", "ether-wake -i lo nosuchhost", status=1,
         stderr=contains("Usage: ether-wake")),
    case("missing interface", f"ether-wake -i nosuch {TARGET}", status=1,
         stderr="ether-wake: SIOCGIFHWADDR on nosuch failed: No such device\n"),
    case("short password", f"ether-wake -i lo -p 1:2 {TARGET}", status=0,
         stderr="ether-wake: can't read Wake-On-LAN pass\n"),
)
def test_ether_wake_refusals(sandbox, case):
    sandbox.check(case)
