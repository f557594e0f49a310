"""The links that the host's kernel lacks, at their real jobs in the guest,
whose kernel has them: VLAN and VRF links through ip link, the ipip, gre and
sit tunnels through ip tunnel, vconfig and slattach, ifenslave with the
bonding driver and by hand on a master of no bonding version, ifplugd's
automatic detection on a dummy link, and ifup's IPv6-in-IPv4 tunnel method.
The machine boots once for all of them: its script runs every section in
turn, each in a subshell of its own, and each test holds its own section of
the one transcript.

The sections share the machine, so each names only its own links: the
VLAN and VRF links sit on d0, vconfig works on dummy0 and removes what it
added before the bond takes dummy0 and dummy1; the bond lets dummy1 go
again for the master that is no bond."""

import fcntl
import json
import re

import pytest

from guest import Guest

SECTION_MARK = "#### section "
END_MARK = "#### end "
BOOT_TIMEOUT = 900

VLAN_AND_VRF = r"""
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

TUNNELS = r"""
step() { echo "== $*"; "$@" 2>&1; echo "status $?"; }
ip link set lo up
step ip tunnel add gre1 mode gre remote 10.0.0.2 local 10.0.0.1 ttl 64 key 1.2.3.4
cat /sys/class/net/gre1/type
step ip tunnel add gre3 mode gre remote 10.0.0.6 local 10.0.0.1 key 16909060
step ip tunnel show gre1
step ip tunnel show gre3
step ip tunnel add ipip1 mode ipip remote 10.0.0.3 local 10.0.0.1 nopmtudisc
step iptunnel add sit1 remote 10.0.0.4 local any
step ip tunl add gre2 mode gre remote 10.0.0.5 dev lo
step ip tunnel add t1 mode gre remote 239.1.1.1 local 10.0.0.1
cat /sys/class/net/ipip1/type /sys/class/net/sit1/type
step ip tunnel show ipip1 mode ipip
step ip tunnel show sit1
step ip tunnel show gre2
step ip tunnel show t1
step ip tunnel change gre1 remote 10.0.0.9 seq csum
step ip tunnel show gre1
ip tunnel show > /tmp/all
grep -o '^[a-z0-9]*:' /tmp/all | sort | tr -d ':' | tr '\n' ' '; echo
step ip tunnel del gre1
test -e /sys/class/net/gre1 || echo "gre1 gone"
step ip tunnel del ipip1 mode ipip
test -e /sys/class/net/ipip1 || echo "ipip1 gone"
step ip tunnel del mode sit remote 10.0.0.4
test -e /sys/class/net/sit1 || echo "sit1 gone"
step ip tunnel add mygre remote 1.2.3.4
step ip tunnel add tun0 mode ipip key 5
step ip tunnel add x1 mode gre mode ipip
step ip tunnel add x1 mode frob
step ip tunnel add x1 mode gre ttl 64 nopmtudisc
step ip tunnel add x1 mode gre ttl 300
step ip tunnel add x1 mode gre remote 239.1.1.1
step ip tunnel add x1 mode gre remote 10.0.0.1 x2
step ip tunnel show nosuch mode gre
step ip tunnel frob
step ip tunnel add gre-abcdefghijklm mode gre remote 10.0.0.7 local 10.0.0.1
step ip tunnel add x1 mode gre remote 10.0.0.7 dev gre-abcdefghijklm
ls /sys/class/net | tr '\n' ' '; echo
"""

TUNNELS_EXPECTED = """\
== ip tunnel add gre1 mode gre remote 10.0.0.2 local 10.0.0.1 ttl 64 key 1.2.3.4
status 0
778
== ip tunnel add gre3 mode gre remote 10.0.0.6 local 10.0.0.1 key 16909060
status 0
== ip tunnel show gre1
gre1: gre/ip  remote 10.0.0.2  local 10.0.0.1  ttl 64  key 1.2.3.4
status 0
== ip tunnel show gre3
gre3: gre/ip  remote 10.0.0.6  local 10.0.0.1  ttl inherit  key 1.2.3.4
status 0
== ip tunnel add ipip1 mode ipip remote 10.0.0.3 local 10.0.0.1 nopmtudisc
status 0
== iptunnel add sit1 remote 10.0.0.4 local any
status 0
== ip tunl add gre2 mode gre remote 10.0.0.5 dev lo
status 0
== ip tunnel add t1 mode gre remote 239.1.1.1 local 10.0.0.1
status 0
768
776
== ip tunnel show ipip1 mode ipip
ipip1: ip/ip  remote 10.0.0.3  local 10.0.0.1  ttl inherit  nopmtudisc
status 0
== ip tunnel show sit1
sit1: ipv6/ip  remote 10.0.0.4  local any  ttl inherit 
status 0
== ip tunnel show gre2
gre2: gre/ip  remote 10.0.0.5  local any  dev lo  ttl inherit 
status 0
== ip tunnel show t1
t1: gre/ip  remote 239.1.1.1  local 10.0.0.1  ttl inherit  key 239.1.1.1
status 0
== ip tunnel change gre1 remote 10.0.0.9 seq csum
status 0
== ip tunnel show gre1
gre1: gre/ip  remote 10.0.0.9  local 10.0.0.1  ttl 64  key 1.2.3.4
  Drop packets out of sequence.

  Checksum in received packet is required.
  Sequence packets on output.
  Checksum output packets.
status 0
gre0 gre1 gre2 gre3 ipip1 sit0 sit1 t1 tunl0 
== ip tunnel del gre1
status 0
gre1 gone
== ip tunnel del ipip1 mode ipip
status 0
ipip1 gone
== ip tunnel del mode sit remote 10.0.0.4
status 0
sit1 gone
== ip tunnel add mygre remote 1.2.3.4
ip: can't determine tunnel mode (ipip, gre or sit)
status 1
== ip tunnel add tun0 mode ipip key 5
ip: keys are not allowed with ipip and sit
status 1
== ip tunnel add x1 mode gre mode ipip
ip: you managed to ask for more than one tunnel mode
status 1
== ip tunnel add x1 mode frob
ip: can't guess tunnel mode
status 1
== ip tunnel add x1 mode gre ttl 64 nopmtudisc
ip: ttl != 0 and noptmudisc are incompatible
status 1
== ip tunnel add x1 mode gre ttl 300
ip: invalid argument '300' to 'TTL'
status 1
== ip tunnel add x1 mode gre remote 239.1.1.1
ip: broadcast tunnel requires a source address
status 1
== ip tunnel add x1 mode gre remote 10.0.0.1 x2
ip: either "name" is duplicate, or "x2" is garbage
status 1
== ip tunnel show nosuch mode gre
ip: SIOCGETTUNNEL: No such device
status 255
== ip tunnel frob
ip: invalid argument 'frob' to 'ip'
status 1
== ip tunnel add gre-abcdefghijklm mode gre remote 10.0.0.7 local 10.0.0.1
ip: invalid argument 'gre-abcdefghijklm' to 'name'
status 1
== ip tunnel add x1 mode gre remote 10.0.0.7 dev gre-abcdefghijklm
ip: invalid argument 'gre-abcdefghijklm' to 'dev'
status 1
"""

VCONFIG_AND_SLATTACH = r"""
vlans() { ls /sys/class/net | grep -E '^(dummy0|vlan)' | tr '\n' ' '; echo; }
vlan_line() { grep "$1" /proc/net/vlan/dummy0.5 | tr -s ' \t' ' '; }
vconfig add dummy0 5; echo "add $?"
vlans
grep '^Name-Type' /proc/net/vlan/config
vconfig SET_EGRESS_MAP dummy0.5 3 5; echo "egress $?"; vlan_line EGRESS
vconfig set_ingress_map dummy0.5 2 4; echo "ingress $?"; vlan_line INGRESS
vconfig set_flag dummy0.5 1 0; echo "flag $?"; grep -o "REORDER_HDR: [01]" /proc/net/vlan/dummy0.5
vconfig set_name_type VLAN_PLUS_VID; echo "name type $?"
vconfig add dummy0 4094; echo "add 4094 $?"
vconfig add dummy0 4095 2>&1; echo "add 4095 $?"
vconfig add dummy0 4096 2>&1; echo "add 4096 $?"
vlans
vconfig rem dummy0.5; echo "rem $?"
vconfig rem dummy0.5 2>&1; echo "rem again $?"
vlans
vconfig rem vlan4094; echo "rem 4094 $?"

mkdir -p /dev/pts && /guest/helper mount devpts /dev/pts devpts || exit 2
script -q -c 'sh /etc/line' /tmp/typescript >/dev/null 2>&1
cat /tmp/line.out
"""

# Run on a terminal of its own; a line left in the SLIP discipline takes no
# more text, so the results go to a file.
SLATTACH_ON_A_TERMINAL = r"""exec >/tmp/line.out 2>&1
line=$(tty)
slattach -p slip6 -s 9600 $line &
n=0; until [ -e /sys/class/net/sl0 ] || [ $n = 100 ]; do sleep 0.1; n=$((n+1)); done
cat /sys/class/net/sl0/type
kill -TERM $!; wait $!; echo "hold ended $?"
[ -e /sys/class/net/sl0 ] || echo "line put back"
# A terminal has no modem lines to ask: the watch ends at once, runs the
# script and puts the line back.
slattach -p slip -h -c 'echo "hung up" > /tmp/hung' $line; echo "slattach -h $?"
cat /tmp/hung
[ -e /sys/class/net/sl0 ] || echo "line put back after the watch"
slattach -e -p adaptive $line; echo "slattach -e $?"
cat /sys/class/net/sl0/type
"""

BONDING = r"""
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

# The serial load balancer is a master whose driver reports no bonding
# interface version: ifenslave takes every step by hand, copies the
# master's addresses and MTU to the slave, and, when the master refuses a
# hardware address, gives the slave its MTU back and the master its up
# state.
IFENSLAVE_BY_HAND = r"""
ifconfig eql 10.9.0.1 netmask 255.255.255.0 up
ifconfig dummy1 mtu 1400 up
ifenslave eql dummy1 2>&1; echo "attach $?"
ip link show eql | grep -o '<UP,'
echo "mtu $(cat /sys/class/net/dummy1/mtu)"
ip -4 address show dev dummy1 | grep -o 'inet 10.9.0.1/24'
"""

# A dummy link answers no ethtool, PHY or wireless request: the automatic
# method falls back to the running flag, which follows the carrier set
# through sysfs.
IFPLUGD_ON_A_DUMMY = r"""
printf '#!/bin/sh\necho "$1 $2 $IFPLUGD_PREVIOUS $IFPLUGD_CURRENT" >> /tmp/plug.actions\n' \
    > /tmp/plug.action && chmod +x /tmp/plug.action
actions() { n=0; until [ "$(cat /tmp/plug.actions 2>/dev/null | wc -l)" -ge $1 ] || [ $n = 300 ]
    do sleep 0.1; n=$((n+1)); done; }
ip link add p0 type dummy || exit 10
ifplugd -n -s -i p0 -u 0 -d 0 -r /tmp/plug.action >/tmp/plug.log 2>&1 &
actions 1
echo 0 > /sys/class/net/p0/carrier
actions 2
kill -QUIT $!; wait $!; echo "ended $?"
cat /tmp/plug.actions
grep -o 'using .* detection mode' /tmp/plug.log
echo "failures $(grep -c failed /tmp/plug.log)"
"""

# ifup and ifdown of an IPv6-in-IPv4 tunnel stanza, for real.
IFUP_V4TUNNEL = r"""
mkdir -p /var/run /etc/network/if-pre-up.d /etc/network/if-up.d /etc/network/if-down.d \
    /etc/network/if-post-down.d
printf 'iface tun6 inet6 v4tunnel\n endpoint 10.0.0.9\n local 10.0.0.1\n ttl 64\n'\
' address fd00:6::1\n netmask 64\n gateway fd00:6::2\n' > /etc/network/interfaces
ifup tun6; echo "up $?"
ip tunnel show tun6
ip -6 address show dev tun6 | grep -o 'inet6 fd00:6::1/64'
ip -6 route show | grep -o 'default via fd00:6::2 dev tun6'
cat /var/run/ifstate
ifdown tun6; echo "down $?"
[ -e /sys/class/net/tun6 ] || echo "tun6 gone"
"""

SECTIONS = {"vlan and vrf": VLAN_AND_VRF, "tunnels": TUNNELS,
            "vconfig and slattach": VCONFIG_AND_SLATTACH, "bonding": BONDING,
            "ifplugd": IFPLUGD_ON_A_DUMMY, "ifup v4tunnel": IFUP_V4TUNNEL,
            "ifenslave by hand": IFENSLAVE_BY_HAND}


def boot(work):
    guest = Guest(work)
    guest.add_module("dummy", "numdummies=2")
    for module in ("8021q", "vrf", "ipip", "ip_gre", "sit", "slip", "eql"):
        guest.add_module(module)
    guest.add_module("bonding", "max_bonds=1 mode=1 miimon=100")
    guest.add_file("/etc/line", SLATTACH_ON_A_TERMINAL)
    script = "".join(f"echo '{SECTION_MARK}{name}'\n(\n{body}\n)\necho \"{END_MARK}$?\"\n"
                     for name, body in SECTIONS.items())
    result = guest.boot(script, timeout=BOOT_TIMEOUT)
    return {"status": result.status, "output": result.output}


@pytest.fixture(scope="module")
def transcript(tmp_path_factory, request):
    """The one boot's transcript. The workers of a parallel run share the
    run's temporary folder: the first to take the lock boots, the others
    read what it left there."""
    shared = tmp_path_factory.getbasetemp()
    if hasattr(request.config, "workerinput"):
        shared = shared.parent
    with open(shared / "links-in-the-guest.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        kept = shared / "links-in-the-guest.json"
        if kept.exists():
            return json.loads(kept.read_text())
        work = shared / "links-in-the-guest"
        work.mkdir()
        # A boot that fails is kept too: the other workers do not boot again.
        try:
            result = boot(work)
        except Exception as failure:
            result = {"status": None, "output": f"the boot failed: {failure!r}"}
        kept.write_text(json.dumps(result))
        return result


def section(transcript, name):
    """What the section printed, once it ended with status 0."""
    assert transcript["status"] == 0, transcript["output"]
    output = transcript["output"]
    start = output.find(f"{SECTION_MARK}{name}\n")
    assert start >= 0, output
    text = output[start + len(SECTION_MARK) + len(name) + 1:]
    end = text.find(END_MARK)
    assert end >= 0, output
    status = text[end + len(END_MARK):].split("\n", 1)[0]
    assert status == "0", f"section {name} ended with {status}:\n{text[:end]}"
    return text[:end]


def test_vlan_and_vrf_links(transcript):
    output = section(transcript, "vlan and vrf")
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


def test_tunnels(transcript):
    text = section(transcript, "tunnels")
    output, devices = text.rsplit("\n", 2)[0] + "\n", text.rsplit("\n", 2)[1]
    assert output == TUNNELS_EXPECTED, text
    # Only the tunnels still there, beside the kernel's base devices.
    assert "x1" not in devices and "mygre" not in devices and "tun0" not in devices
    # A name too long for an interface is refused, never cut to another.
    assert "gre-abcdefghijk" not in devices
    assert {"gre0", "gre2", "gre3", "t1"} <= set(devices.split())
    assert not {"gre1", "ipip1", "sit1"} & set(devices.split())


def test_vconfig_and_slattach(transcript):
    output = section(transcript, "vconfig and slattach")
    assert output == (
        "add 0\ndummy0 dummy0.5 \n"
        "Name-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"
        "egress 0\n EGRESS priority mappings: 3:5 \n"
        "ingress 0\nINGRESS priority mappings: 0:0 1:0 2:0 3:0 4:2 5:0 6:0 7:0\n"
        "flag 0\nREORDER_HDR: 0\n"
        "name type 0\nadd 4094 0\n"
        # The parser takes 4095; the kernel keeps it for itself.
        "vconfig: ioctl error for add: Numerical result out of range\nadd 4095 1\n"
        "vconfig: number 4096 is not in 0..4095 range\nadd 4096 1\n"
        "dummy0 dummy0.5 vlan4094 \n"
        "rem 0\n"
        "vconfig: ioctl error for rem: No such device\nrem again 1\n"
        "dummy0 vlan4094 \n"
        "rem 4094 0\n"
        # The kernel's link types: 258 for SLIP6, 264 for adaptive.
        "258\nhold ended 0\nline put back\n"
        "slattach -h 0\nhung up\nline put back after the watch\n"
        "slattach -e 0\n264\n"), output


def test_bonding(transcript):
    out = section(transcript, "bonding")
    assert "attach 0\n" in out
    assert "slaves: dummy0 dummy1\n" in out
    assert "ifenslave: dummy0 is already a slave\n" in out and "again 1\n" in out
    assert "change 0\n" in out and "active_slave: dummy1\n" in out
    assert "detach 0\n" in out and "slaves: dummy0\n" in out
    assert "mtu 1500\n" in out
    assert "ifenslave: dummy1 is not a slave\n" in out
    assert "ifenslave: can't release dummy1 from bond0" in out and "not 1\n" in out


def test_ifplugd_on_a_dummy_link(transcript):
    assert section(transcript, "ifplugd") == (
        "ended 1\np0 up down up\np0 down up down\n"
        "using IFF_RUNNING detection mode\nfailures 0\n")


def test_ifup_and_ifdown_of_a_tunnel(transcript):
    assert section(transcript, "ifup v4tunnel") == (
        "up 0\ntun6: ipv6/ip  remote 10.0.0.9  local 10.0.0.1  ttl 64 \n"
        "inet6 fd00:6::1/64\ndefault via fd00:6::2 dev tun6\ntun6=tun6\n"
        "down 0\ntun6 gone\n")


def test_ifenslave_by_hand(transcript):
    assert section(transcript, "ifenslave by hand") == (
        "ifenslave: eql: can't set hw address\n"
        "ifenslave: can't enslave dummy1 to eql: Operation not supported\n"
        "attach 1\n<UP,\nmtu 1400\ninet 10.9.0.1/24\n")
