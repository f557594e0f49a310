"""ifenslave with the kernel's bonding driver, in one boot: attach, the
refusal of a slave that is already one, change of the active slave, and
detach, which leaves the slave's MTU at 1500."""

from guest import Guest

SCRIPT = r"""
show() { echo "$1: $(cat /sys/class/net/bond0/bonding/$1)"; }
ifconfig bond0 10.7.0.1 netmask 255.255.255.0 up
ifconfig dummy1 mtu 1400
ifenslave bond0 dummy0 dummy1; echo "attach $?"
show slaves
ifenslave bond0 dummy0; echo "again $?"
ifenslave -c bond0 dummy1; echo "change $?"
show active_slave
ifenslave -d bond0 dummy1; echo "detach $?"
show slaves
echo "mtu $(cat /sys/class/net/dummy1/mtu)"
ifenslave -d bond0 dummy1; echo "not $?"
"""


def test_bonding(tmp_path):
    guest = Guest(tmp_path)
    guest.add_module("bonding", "max_bonds=1 mode=1 miimon=100")
    guest.add_module("dummy", "numdummies=2")
    result = guest.boot(SCRIPT)
    assert result.status == 0, result
    out = result.output
    assert "attach 0\n" in out
    assert "slaves: dummy0 dummy1\n" in out
    assert "ifenslave: dummy0 is already a slave\n" in out and "again 1\n" in out
    assert "change 0\n" in out and "active_slave: dummy1\n" in out
    assert "detach 0\n" in out and "slaves: dummy0\n" in out
    assert "mtu 1500\n" in out
    assert "ifenslave: dummy1 is not a slave\n" in out
    assert "ifenslave: can't release dummy1 from bond0" in out and "not 1\n" in out
