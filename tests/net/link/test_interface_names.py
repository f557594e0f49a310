"""A name longer than the kernel's interface field would reach it cut short
and name another interface: the link tools refuse it before they act."""

import pytest

LONG = "abcdefghijklmnopq"


@pytest.mark.parametrize("command, status", [
    (f"arping -c 1 -I {LONG} 10.0.0.1", 2),
    (f"zcip -f {LONG} /bin/true", 1),
    (f"ether-wake -i {LONG} 00:11:22:33:44:55", 1),
])
def test_a_long_interface_name_is_refused(sandbox, command, status):
    result = sandbox.run(command)
    name = command.split()[0]
    assert result.status == status
    assert result.stderr.endswith(f"{name}: interface name '{LONG}' too long\n")
