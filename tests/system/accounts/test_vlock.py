"""vlock on a virtual console of the guest, typed at through the machine's
keyboard: the console stays locked until the user's password is typed, and
with -a no other console can be switched to meanwhile."""

import io
import os
import re
import socket
import subprocess

import pexpect

from guest import Guest
from sandbox import korvane_binary

PASSWORD = "rootpw"

# Each step waits for the host, which types on the keyboard and then sends
# a line on the serial console.
SCRIPT = r"""
until_true() {
    i=0
    until eval "$1"; do
        sleep 0.1; i=$((i + 1))
        [ $i -gt 300 ] && { echo "never: $1"; cat /dev/vcs1; echo; exit 3; }
    done
}
active() { echo "active $(cat /sys/class/tty/tty0/active)"; }
: <>/dev/tty2  # a console exists, to be switched to, once it was opened
setsid sh -c 'exec vlock -a <>/dev/tty1 >&0 2>&1' & pid=$!
until_true 'grep -q "Virtual consoles locked by root." /dev/vcs1'
echo STEP-LOCKED; read -r step
until_true 'grep -q "Incorrect password" /dev/vcs1'
active
echo STEP-REFUSED; read -r step
wait $pid; echo "unlocked $?"
active
setsid sh -c 'exec vlock <>/dev/tty1 >&0 2>&1' & pid=$!
until_true 'grep -q "Virtual console locked by root." /dev/vcs1'
echo STEP-ONE; read -r step
until_true '[ "$(cat /sys/class/tty/tty0/active)" = tty2 ]'
active
kill $pid
"""


def test_a_locked_console_opens_only_to_the_password(tmp_path):
    guest = Guest(tmp_path)
    hashed = subprocess.run([korvane_binary(), "cryptpw", "-m", "sha512", PASSWORD],
                            check=True, capture_output=True, text=True).stdout.strip()
    guest.add_file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
    guest.add_file("/etc/shadow", f"root:{hashed}:19000:0:99999:7:::\n", 0o600)
    monitor = os.path.join(str(tmp_path), "monitor")
    argv = guest.command(SCRIPT) + ["-monitor", f"unix:{monitor},server=on,wait=off"]
    machine = pexpect.spawn(argv[0], argv[1:], timeout=60, encoding="utf-8",
                            codec_errors="replace")
    machine.logfile_read = seen = io.StringIO()
    control = socket.socket(socket.AF_UNIX)

    def keys(*names):
        for name in names:
            control.sendall(f"sendkey {name}\n".encode())

    try:
        machine.expect("STEP-LOCKED")
        control.connect(monitor)
        # A switch to the second console, then a wrong password.
        keys("alt-f2", *"wrong", "ret")
        machine.send("go\r")
        machine.expect("STEP-REFUSED")
        keys(*PASSWORD, "ret")
        machine.send("go\r")
        machine.expect("STEP-ONE")
        keys("alt-f2")
        machine.send("go\r")
        machine.expect("KORVANE-GUEST-STATUS=(\\d+)")
        status = int(machine.match.group(1))
        machine.expect(pexpect.EOF)
    finally:
        control.close()
        machine.close(force=True)
    output = re.sub(r"\r+\n", "\n", seen.getvalue())
    assert status == 0, output
    # Locked with -a the first console stays; without it the switch is let
    # through.
    assert "active tty1\nSTEP-REFUSED" in output, output
    assert "unlocked 0\nactive tty1\n" in output, output
    assert "active tty2\n" in output, output
