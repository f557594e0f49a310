"""ntpd setting the clock, in the guest only: a slew through the kernel's
discipline for a small offset, then a step for a large one. The peer is the
guest helper's NTP server on the guest's loopback, its clock ahead by a
given shift."""

import re

from guest import Guest

# Waits up to 200 seconds for a line of ntpd's log.
SCRIPT = r"""
/guest/helper up lo
wait_log() {
    i=0
    until grep -q "$1" /tmp/ntpd.log; do
        i=$((i + 1)); [ $i -gt 400 ] && { echo "no '$1'"; cat /tmp/ntpd.log; exit 1; }
        sleep 0.5
    done
}
/guest/helper ntp-server 12301 0.3 &
ntpd -n -d -d -p 127.0.0.1:12301 >/tmp/ntpd.log 2>&1 &
wait_log "update from:127.0.0.1 offset:+0.3"
echo "slew: $(/guest/helper clock)"
kill $!
grep -c "setting time" /tmp/ntpd.log
/guest/helper ntp-server 12300 3600 &
before=$(date +%s)
ntpd -n -d -d -p 127.0.0.1:12300 >/tmp/ntpd.log 2>&1 &
wait_log "setting time to"
echo "step: $(/guest/helper clock)"
echo "moved $(( $(date +%s) - before ))"
grep -e "setting time" -e "update from:" /tmp/ntpd.log
"""


def test_a_small_offset_is_slewed_and_a_large_one_stepped(tmp_path):
    result = Guest(tmp_path).boot(SCRIPT, timeout=600)
    assert result.status == 0, result
    out = result.output
    slew = re.search(r"slew: offset (-?\d+) status (0x[0-9a-f]+)", out)
    assert slew, out
    # The kernel slews the 0.3 s away bit by bit; what it has left lies
    # between the two, and the phase-locked loop is on.
    assert 100000 < int(slew.group(1)) <= 310000, out
    assert int(slew.group(2), 16) & 0x1, out
    assert "\n0\n" in out, "a 0.3 s offset stepped the clock"

    step = re.search(r"step: offset (-?\d+) status (0x[0-9a-f]+)", out)
    assert step, out
    # After the step the kernel is told offset 0: the step applied it all.
    assert abs(int(step.group(1))) < 50000, out
    moved = int(re.search(r"moved (-?\d+)", out).group(1))
    assert 3600 <= moved < 3600 + 200, out
    assert re.search(r"setting time to \S+ \S+ \(offset \+(3599\.9|3600\.0)\d+s\)", out), out
