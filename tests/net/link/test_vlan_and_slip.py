"""The argument errors of vconfig and slattach; their real jobs need the
VLAN and SLIP drivers, and run in the guest with the other links the host's
kernel lacks."""

from cases import case, cases, contains

USAGE = contains("Usage: ")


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
