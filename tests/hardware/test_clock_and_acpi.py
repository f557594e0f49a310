"""hwclock, rtcwake and adjtimex on the guest's emulated clock, in UTC and in
local time, and acpid answering the guest's power button, which the test
presses through the emulator's monitor: all in one boot."""

import re
import socket

from guest import Guest, STATUS_MARK

SCRIPT = r"""
step() { echo "== $*"; "$@" 2>&1; echo "status $?"; }
usage() { "$@" 2>&1 | grep -q '^Usage: '; echo "usage of $1 shown"; "$@" 2>/dev/null; echo "status $?"; }
minutes() { cut -c1-16; }
now() { date '+%Y-%m-%d %H:%M'; }
export TZ=EST5
date -s '2027-03-04 05:06:07' >/dev/null

usage hwclock -l -u
usage hwclock -s -w
usage hwclock --show --systohc
step hwclock -u -w
hwclock -u -r | minutes
hwclock --utc --show | minutes
hwclock -l -r | minutes
echo UTC > /etc/adjtime
hwclock -r | minutes
rm /etc/adjtime
hwclock -r | minutes
date -s '2030-01-01 00:00:00' >/dev/null
step hwclock -u -s
now
step hwclock -l -w
hwclock -u -r | minutes
step hwclock -u -t
now
step hwclock -l -t
now
date -s '2027-03-04 05:06:07' >/dev/null
step hwclock -f /dev/rtc9 -r
step hwclock --rtc=/dev/rtc0 -u --systohc

step timeout 30 rtcwake -u -m on -s 2
hwclock -l -w
step timeout 30 rtcwake --local --mode on --seconds 2
hwclock -u -w
alarm=/sys/class/rtc/rtc0/wakealarm
step rtcwake -u -m on -s 100000
usage rtcwake -m on -s 5 -t 100
usage rtcwake -m on
rtcwake -u -m on -t 1000 2>&1 | cut -c1-36
for time in "-s 18446744073709551615" "-s 9223372036854775807" "-t 99999999999999999" \
        "-t -9223372036854775807"; do
    step timeout 30 rtcwake -u -m on $time
done
ln -s rtc0 /dev/rtc
echo disabled > /sys/class/rtc/rtc0/device/power/wakeup
step rtcwake -u -m mem -s 5
echo enabled > /sys/class/rtc/rtc0/device/power/wakeup
step rtcwake -u -d rtc0 -m bogus -s 60
echo 0 > $alarm

step adjtimex -q
usage adjtimex now
step adjtimex -q -t 10001 -f 65536 -p 3
adjtimex | grep -E '^-(t|f|p)'
step adjtimex -q -o 1000
step adjtimex -t x
adjtimex -q -t 10000 -f 0
adjtimex | grep -E '^    (mode|status|return value):'

mkdir -p /etc/acpi/PWRF/00000080 /var/run
printf '#!/bin/sh\necho "the power button was pressed"\n' > /etc/acpi/PWRF/00000080/power
chmod 755 /etc/acpi/PWRF/00000080/power
acpid -d > /tmp/acpid.out 2>&1 &
while ! [ -e /var/run/acpid.pid ]; do sleep 0.1; done
echo "acpid ready"
while ! grep -q pressed /tmp/acpid.out; do sleep 0.1; done
cat /tmp/acpid.out
"""

EXPECTED = """\
usage of hwclock shown
status 1
usage of hwclock shown
status 1
usage of hwclock shown
status 1
== hwclock -u -w
status 0
Thu Mar  4 05:06
Thu Mar  4 05:06
Thu Mar  4 10:06
Thu Mar  4 05:06
Thu Mar  4 10:06
== hwclock -u -s
status 0
2027-03-04 05:06
== hwclock -l -w
status 0
Thu Mar  4 00:06
== hwclock -u -t
status 0
2027-03-04 05:06
== hwclock -l -t
status 0
2027-03-04 10:06
== hwclock -f /dev/rtc9 -r
hwclock: can't open '/dev/rtc9': No such file or directory
status 1
== hwclock --rtc=/dev/rtc0 -u --systohc
status 0
== timeout 30 rtcwake -u -m on -s 2
wakeup from "on" at Thu Mar  4 HH:MM:SS 2027
status 0
== timeout 30 rtcwake --local --mode on --seconds 2
wakeup from "on" at Thu Mar  4 HH:MM:SS 2027
status 0
== rtcwake -u -m on -s 100000
rtcwake: RTC_WKALM_SET: Invalid argument
status 1
usage of rtcwake shown
status 1
usage of rtcwake shown
status 1
rtcwake: time doesn't go backward to
== timeout 30 rtcwake -u -m on -s 18446744073709551615
rtcwake: time out of range: 18446744073709551615
status 1
== timeout 30 rtcwake -u -m on -s 9223372036854775807
rtcwake: time out of range: 9223372036854775807
status 1
== timeout 30 rtcwake -u -m on -t 99999999999999999
rtcwake: time out of range: 99999999999999999
status 1
== timeout 30 rtcwake -u -m on -t -9223372036854775807
rtcwake: time out of range: -9223372036854775807
status 1
== rtcwake -u -m mem -s 5
rtcwake: rtc0 not enabled for wakeup events
status 1
== rtcwake -u -d rtc0 -m bogus -s 60
wakeup from "bogus" at Thu Mar  4 HH:MM:SS 2027
rtcwake: write error: Invalid argument
status 1
== adjtimex -q
status 0
usage of adjtimex shown
status 1
== adjtimex -q -t 10001 -f 65536 -p 3
status 0
-f  freq.adjust:  65536 (65536 = 1ppm)
-p  timeconstant: 7
-t  tick:         10001 us
== adjtimex -q -o 1000
status 0
== adjtimex -t x
adjtimex: invalid number 'x'
status 1
    mode:         0
    status:       64 (UNSYNC)
    return value: 5 (clock not synchronized)
acpid ready
acpid: PWRF/00000080
the power button was pressed
"""


def test_clock_tools_and_the_power_button(tmp_path):
    guest = Guest(tmp_path)
    guest.add_module("evdev")
    guest.add_module("button")
    monitor_path = str(tmp_path / "monitor")
    guest.machine_arguments += ["-monitor", f"unix:{monitor_path},server=on,wait=off"]
    machine = guest.spawn(SCRIPT, timeout=120)
    machine.expect("acpid ready")
    before = machine.before
    monitor = socket.socket(socket.AF_UNIX)
    monitor.connect(monitor_path)
    monitor.sendall(b"system_powerdown\n")
    machine.expect(re.escape(STATUS_MARK) + r"(\d+)")
    output = (before + "acpid ready" + machine.before).replace("\r", "").lstrip("\n")
    monitor.close()
    assert machine.match.group(1) == "0", output
    # The alarms' clock times depend on how fast the machine runs.
    assert re.sub(r"\d\d:\d\d:\d\d (\d{4})", r"HH:MM:SS \1", output) == EXPECTED
