"""ip link with the links that the host's kernel lacks (VLAN and VRF), in
one boot of the guest."""

import re

from guest import Guest

SCRIPT = r"""
ip link add d0 type dummy && ip link set d0 up || exit 10
ip link add link d0 name d0.5 type vlan id 5 reorder_hdr off loose_binding on || exit 11
ip link add link d0 name d0.6 type vlan id 6 protocol 802.1AD || exit 12
ip link add name blue type vrf table 10 || exit 13
ip link set d0 master blue || exit 14
echo "== config"; cat /proc/net/vlan/config
echo "== d0.5"; cat /proc/net/vlan/d0.5
echo "== show"; ip link show d0.6; ip link show d0
ip link delete d0.6 || exit 15
echo "== after delete"; cd /sys/class/net && echo *
ip link add link d0 name d0.7 type vlan id 7 protocol 802.1x; echo "protocol status $?"
ip link add name red type vrf; echo "no table status $?"
exit 0
"""


def test_vlan_and_vrf_links(tmp_path):
    guest = Guest(tmp_path)
    for module in ("dummy", "8021q", "vrf"):
        guest.add_module(module)
    result = guest.boot(SCRIPT)
    assert result.status == 0, result
    output = result.output
    config = output.split("== config")[1].split("== d0.5")[0]
    assert re.search(r"^d0\.5\s+\|\s+5\s+\|\s+d0$", config, re.M), config
    assert re.search(r"^d0\.6\s+\|\s+6\s+\|\s+d0$", config, re.M), config
    vlan = output.split("== d0.5")[1].split("== show")[0]
    assert "REORDER_HDR: 0" in vlan, vlan
    show = output.split("== show")[1].split("== after delete")[0]
    assert re.search(r"^\d+: d0\.6@d0: <BROADCAST,NOARP,.*> mtu 1500 qdisc ", show, re.M), show
    assert re.search(r"^\d+: d0: <.*UP,LOWER_UP> mtu 1500 qdisc \S+ master blue ", show, re.M), show
    remaining = output.split("== after delete")[1].split("protocol status")[0].split()
    assert "d0.5" in remaining and "d0.6" not in remaining and "blue" in remaining
    assert "ip: unknown VLAN encapsulation protocol '802.1x'" in output
    assert "protocol status 2" in output
    # A VRF without its table is refused by the kernel.
    assert "no table status 2" in output
