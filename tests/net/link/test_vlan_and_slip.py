"""vconfig and slattach at their real jobs in the guest, whose kernel has the
VLAN and SLIP drivers (one boot for both), and their argument errors here."""

import pytest

from cases import case, cases, contains

USAGE = contains("Usage: ")

VCONFIG_IN_THE_GUEST = r"""
vlans() { ls /sys/class/net | grep -v '^lo$' | tr '\n' ' '; echo; }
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
slattach -e -p adaptive $line; echo "slattach -e $?"
cat /sys/class/net/sl0/type
"""


def test_vconfig_and_slattach_in_the_guest(tmp_path):
    from guest import Guest

    guest = Guest(tmp_path)
    guest.add_module("dummy", "numdummies=1")
    guest.add_module("8021q")
    guest.add_module("slip")
    guest.add_file("/etc/line", SLATTACH_ON_A_TERMINAL)
    result = guest.boot(VCONFIG_IN_THE_GUEST)
    assert result.status == 0, result
    assert result.output == (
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
        # The kernel's link types: 258 for SLIP6, 264 for adaptive.
        "258\nhold ended 0\nline put back\nslattach -e 0\n264\n"), result.output


@cases(
    case("vconfig without a command", "vconfig", status=1, stderr=USAGE),
    case("vconfig unknown command", "vconfig frob eth0", status=1, stderr=USAGE),
    case("vconfig wrong word count", "vconfig add eth0", status=1, stderr=USAGE),
    case("vconfig unknown name type", "vconfig set_name_type PLUS", status=1, stderr=USAGE),
    case("vconfig QoS out of range", "vconfig set_egress_map eth0 1 8", status=1,
         stderr=contains("8")),
    case("vconfig on a missing interface", "vconfig add nosuch 5", status=1,
         stderr=contains("vconfig: ioctl error for add: ")),
    case("slattach needs one line", "slattach", status=1, stderr=USAGE),
    case("slattach on a missing line", "slattach -p slip nosuchtty", status=1,
         stderr=contains("/dev/nosuchtty")),
    case("slattach on what is no terminal", "slattach -p slip /tmp/plain",
         files={"tmp/plain": ""}, status=1, stderr=contains("slattach: tcgetattr: ")),
)
def test_link_tool_arguments(sandbox, case):
    sandbox.check(case)
