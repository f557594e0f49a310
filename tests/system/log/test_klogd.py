"""klogd reads the kernel's own log and sets its console level: only in the
guest."""

import re

from guest import Guest

SCRIPT = r"""
mkdir -p /var/run
# Waits until the log holds the text, or holds it $2 times.
settle() {
    i=0
    while [ "$(grep -c "$1" /tmp/messages 2>/dev/null)" -lt "${2:-1}" ]; do
        sleep 0.1; i=$((i + 1))
        [ $i -gt 300 ] && { echo "missing: $1"; cat /tmp/messages; exit 3; }
    done
}
syslogd -O /tmp/messages
klogd -c 3
settle "klogd started"
read level rest </proc/sys/kernel/printk
echo "console level $level"
echo "<4>korvane warning line" >/dev/kmsg
echo "<2>korvane critical line" >/dev/kmsg
settle "korvane critical line"
kill "$(cat /var/run/klogd.pid)"
settle "klogd: exiting"
[ -e /var/run/klogd.pid ] && echo "pid file left"
klogd -n & pid=$!
settle "klogd started" 2
kill -HUP $pid; wait $pid; echo "foreground status $?"
settle "klogd: exiting" 2
echo "--- messages"
cat /tmp/messages
"""


def test_klogd_copies_the_kernel_log_and_sets_the_console_level(tmp_path):
    result = Guest(tmp_path).boot(SCRIPT)
    assert result.status == 0, result
    output = result.output
    assert "console level 3\n" in output
    assert "pid file left" not in output
    # SIGHUP ends it too, in order and then by that signal.
    assert "foreground status 129\n" in output
    messages = output.split("--- messages\n", 1)[1]
    # Its own notices take the C library's default facility.
    assert re.search(r" \w+\.notice kernel: klogd started: "
                     r"Korvane v1\.32\.0 \(2020-10-12 23:47:18 UTC\)\n", messages)
    # Written to the kernel with a level and no facility: the user facility.
    assert re.search(r" user\.warn kernel: (\[ *\d+\.\d+\] )?korvane warning line\n", messages)
    assert re.search(r" user\.crit kernel: (\[ *\d+\.\d+\] )?korvane critical line\n", messages)
    assert re.search(r" \w+\.notice kernel: klogd: exiting\n", messages)
    # The kernel's own boot lines come first, at their levels.
    assert re.search(r" kern\.\w+ kernel: (\[ *\d+\.\d+\] )?Linux version ", messages)


# syslogd -K hands each message to the kernel's log, with its priority.
KERNEL_LOG_SCRIPT = r"""
mkdir -p /var/run
syslogd -K
i=0
while [ ! -S /dev/log ]; do sleep 0.1; i=$((i + 1)); [ $i -gt 300 ] && exit 3; done
logger -t korvane -p daemon.err "a line for the kernel log"
timeout 2 cat /dev/kmsg >/tmp/kernel-log
grep "a line for the kernel log" /tmp/kernel-log
"""


def test_syslogd_writes_to_the_kernel_log(tmp_path):
    result = Guest(tmp_path).boot(KERNEL_LOG_SCRIPT)
    assert result.status == 0, result
    # A /dev/kmsg record: priority and facility together (daemon.err is 27).
    assert re.search(r"^27,\d+,\d+,[^;]*;.*korvane.*: a line for the kernel log$",
                     result.output, re.M), result.output
