"""ip tunnel in the guest, whose kernel has the ipip, gre and sit tunnels
that the host's lacks: one boot for every check. The kernel's own view is
read from /sys and /proc/net/dev."""

SCRIPT = r"""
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

EXPECTED = """\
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


def test_tunnels_in_the_guest(tmp_path):
    from guest import Guest

    guest = Guest(tmp_path)
    for module in ("ipip", "ip_gre", "sit"):
        guest.add_module(module)
    result = guest.boot(SCRIPT)
    assert result.status == 0, result
    output, devices = result.output.rsplit("\n", 2)[0] + "\n", result.output.rsplit("\n", 2)[1]
    assert output == EXPECTED, result.output
    # Only the tunnels still there, beside the kernel's base devices.
    assert "x1" not in devices and "mygre" not in devices and "tun0" not in devices
    # A name too long for an interface is refused, never cut to another.
    assert "gre-abcdefghijk" not in devices
    assert {"gre0", "gre2", "gre3", "t1"} <= set(devices.split())
    assert not {"gre1", "ipip1", "sit1"} & set(devices.split())
