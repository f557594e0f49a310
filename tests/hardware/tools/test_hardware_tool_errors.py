"""What the hardware tools say before they reach a device, in the sandbox.
Their work on real devices is in test_hardware_tools_guest.py."""

from cases import case, cases, contains


@cases(
    case("devmem without an address", "devmem", status=1, stderr=contains("Usage:")),
    case("devmem bad address", "devmem 0x12g", status=1, stderr=contains("Usage:")),
    case("devmem bad width", "devmem 0x1000 12", status=1, stderr="devmem: bad width\n"),
    case("devmem bad width letter", "devmem 0x1000 q", status=1, stderr="devmem: bad width\n"),
    case("devmem empty width", "devmem 0x1000 ''", status=1, stderr="devmem: bad width\n"),
    case("mt without an opcode", "mt", status=1, stderr=contains("Usage:")),
    case("mt -f without an opcode", "mt -f /dev/null", status=1, stderr=contains("Usage:")),
    case("mt unknown opcode", "mt -f /dev/null spin", status=1,
         stderr="mt: unrecognized opcode spin\n"),
    case("mt negative count", "mt -f /dev/null fsf -1", status=1,
         stderr="mt: invalid number '-1'\n"),
    case("mt on no tape", "mt -f /dev/null rewind", status=1,
         stderr="mt: /dev/null: Inappropriate ioctl for device\n"),
    case("mt tell on no tape", "mt -f /dev/null tell", status=1,
         stderr="mt: /dev/null: Inappropriate ioctl for device\n"),
    case("mt default device", "mt rewind", status=1,
         stderr="mt: can't open '/dev/tape': No such file or directory\n"),
    case("fdformat on a file", "fdformat /tmp/file", files={"tmp/file": ""}, status=1,
         stderr="fdformat: /tmp/file: not a block device\n"),
    case("fdformat missing", "fdformat /tmp/nosuch", status=1,
         stderr="fdformat: can't stat '/tmp/nosuch': No such file or directory\n"),
    case("fdformat two devices", "fdformat /tmp/a /tmp/b", status=1, stderr=contains("Usage:")),
    case("watchdog without a device", "watchdog", status=1, stderr=contains("Usage:")),
    case("watchdog bad time-out", "watchdog -T 5s /dev/null", status=1,
         stderr="watchdog: invalid number '5s'\n"),
    # The device is opened before the command detaches, so the caller sees
    # the failure; a relative name is taken from the caller's directory.
    case("watchdog missing device", "watchdog /dev/watchdog", status=1,
         stderr="watchdog: can't open '/dev/watchdog': No such file or directory\n"),
    case("watchdog missing relative device", "watchdog wd", status=1,
         stderr="watchdog: can't open 'wd': No such file or directory\n"),
)
def test_hardware_tool_errors(sandbox, case):
    sandbox.check(case)


def test_watchdog_feeds_and_disarms(sandbox):
    """A regular file stands in for the device: what is written to it is
    the feeding and the disarming, in order."""
    sandbox.write("tmp/script", """
cd /tmp && : >wd
watchdog -T 2 -t 50ms wd; echo "started $?"
while [ "$(wc -c <wd)" -lt 4 ]; do :; done
kill $(cat /var/run/watchdog.pid)
until [ "$(tail -c 1 wd)" = V ]; do :; done
while [ -e /var/run/watchdog.pid ]; do :; done
od -An -c wd | tr -s ' \\n' ' '
""")
    result = sandbox.run(["sh", "/tmp/script"])
    assert result.status == 0, result.stderr
    # Each opening writes from the start: the feeding zero bytes cover the
    # first disarming "V", and the shutdown's "V" follows them.
    started, fed = result.stdout.split("\n", 1)
    assert started == "started 0"
    assert fed.startswith(" \\0 \\0 \\0 \\0") and fed.endswith(" \\0 V "), fed
