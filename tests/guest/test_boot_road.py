"""The whole road of a booted system, on the guest's serial line: the kernel
starts init, its inittab runs an rcS that mounts the kernel's file systems
and starts the daemons, getty and login let a user in with a password, the
user works at the shell, and poweroff unmounts and switches the machine off.
Every step waits for what the machine prints, never for a fixed time."""

import io
import os
import re
import subprocess
import tarfile

import pexpect

from guest import Guest
from peers import peer
from sandbox import is_dynamic, korvane_binary

ROOT_PASSWORD = "Root-of-4-trees"
ALICE_PASSWORD = "Tr4vel-by-Rail"
PROMPT = r"\w+@korvane:[^\r\n]*[#$] $"

INITTAB = """\
::sysinit:/etc/init.d/rcS
::respawn:/usr/bin/runsvdir /etc/service
ttyS0::respawn:/sbin/getty -L 115200 ttyS0 vt100
::shutdown:/sbin/swapoff -a
::shutdown:/bin/umount -a -r
"""

# The clock is set a few seconds before a minute ends, so that crond's
# first wake-up, at the minute, finds its job due.
RCS = """\
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
{modules}/guest/helper wait /dev/vda
mount -a
echo korvane >/proc/sys/kernel/hostname
mkdir -p /var/run /var/log/hello /var/spool/cron/crontabs
date -s '2027-03-04 05:06:56' >/dev/null
syslogd
klogd
crond
echo "rcS done"
"""

SERVICE_RUN = '#!/bin/sh\necho "hello service up"\nexec sleep 3600\n'
SERVICE_LOG_RUN = "#!/bin/sh\nexec svlogd -tt /var/log/hello\n"


def bundle():
    """A gzip-compressed tar with a folder, a file and a link."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz", format=tarfile.USTAR_FORMAT) as archive:
        folder = tarfile.TarInfo("letters")
        folder.type, folder.mode = tarfile.DIRTYPE, 0o755
        archive.addfile(folder)
        text = b"Dear Bob,\nthe train leaves at nine.\n"
        member = tarfile.TarInfo("letters/bob.txt")
        member.size, member.mode = len(text), 0o644
        archive.addfile(member, io.BytesIO(text))
        link = tarfile.TarInfo("letters/latest")
        link.type, link.linkname = tarfile.SYMTYPE, "bob.txt"
        archive.addfile(link)
    return data.getvalue()


def make_machine(tmp_path):
    guest = Guest(tmp_path)
    guest.add_module("ext4")
    home = tmp_path / "home.img"
    with open(home, "wb") as f:
        f.truncate(32 << 20)
    subprocess.run([peer("mkfs.ext4"), "-q", "-L", "home", str(home)], check=True)
    guest.add_disk(str(home))
    guest.add_file("/etc/inittab", INITTAB)
    # No module loader yet: the guest's helper loads them.
    loads = "".join(f"/guest/helper load /guest/modules/{name}.ko\n" for name, _ in guest.modules)
    guest.add_file("/etc/init.d/rcS", RCS.format(modules=loads), 0o755)
    guest.add_file("/etc/fstab", "LABEL=home /home ext4 defaults 0 0\n")
    root_hash = subprocess.run([korvane_binary(), "cryptpw", "-m", "sha512", ROOT_PASSWORD],
                               check=True, capture_output=True, text=True).stdout.strip()
    guest.add_file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
    guest.add_file("/etc/shadow", f"root:{root_hash}:19000:0:99999:7:::\n", 0o600)
    guest.add_file("/etc/group", "root:x:0:\n")
    guest.add_file("/etc/profile", "PS1='\\u@\\h:\\w\\$ '\n")
    guest.image.directory("home")
    guest.add_file("/var/spool/cron/crontabs/root", "* * * * * echo cron job ran | logger -t job\n")
    guest.add_file("/etc/service/hello/run", SERVICE_RUN, 0o755)
    guest.add_file("/etc/service/hello/log/run", SERVICE_LOG_RUN, 0o755)
    guest.add_file("/srv/bundle.tar.gz", bundle())
    # The kernel starts init itself. A sanitizer build needs /proc before
    # its first instruction, which the guest's start program mounts first.
    if is_dynamic(guest.binary):
        argv = guest.command("", init="/sbin/init")
    else:
        guest.kernel_arguments.append("rdinit=/sbin/init")
        argv = guest.command("")
    return argv, home


def log_in(console, name, password):
    console.expect("korvane login: ")
    console.send(name + "\r")
    console.expect("Password: ")
    console.send(password + "\r")
    console.expect(PROMPT)


def run(console, line):
    """Types a command line and returns what it printed before the next
    prompt."""
    console.send(line + "\r")
    console.expect(PROMPT)
    return re.sub(r"\r+\n", "\n", console.before).split("\n", 1)[-1]


def wait_for(console, condition):
    """Runs a shell condition until it holds, for at most 30 seconds."""
    output = run(console, f"i=0; until {condition}; do i=$((i+1)); [ $i -gt 150 ] && break; "
                          "sleep 0.2; done; echo waited $i")
    assert "waited 151" not in output, f"never: {condition}"


def test_init_to_login_to_work_to_power_off(tmp_path):
    argv, home = make_machine(tmp_path)
    console = pexpect.spawn(argv[0], argv[1:], timeout=60, encoding="utf-8",
                            codec_errors="replace")
    console.logfile_read = seen = io.StringIO()
    try:
        console.expect("rcS done")
        # The administrator makes a user and gives her a password.
        log_in(console, "root", ROOT_PASSWORD)
        mounts = run(console, "cut -d' ' -f2,3 /proc/mounts")
        for mount in ("/proc proc", "/sys sysfs", "/dev devtmpfs", "/dev/pts devpts",
                      "/home ext4"):
            assert mount + "\n" in mounts, mounts
        run(console, "adduser -D alice")
        console.send("passwd alice\r")
        console.expect("New password: ")
        console.send(ALICE_PASSWORD + "\r")
        console.expect("Retype password: ")
        console.send(ALICE_PASSWORD + "\r")
        console.expect(PROMPT)
        assert run(console, "echo status $?") == "status 0\n"
        console.send("exit\r")

        # She unpacks an archive and writes a note in vi.
        log_in(console, "alice", ALICE_PASSWORD)
        assert run(console, "id -un; pwd") == "alice\n/home/alice\n"
        assert run(console, "tar xzf /srv/bundle.tar.gz && cat letters/latest") == \
            "Dear Bob,\nthe train leaves at nine.\n"
        console.send("vi note.txt\r")
        # A serial line knows no size: vi asks the terminal for it.
        console.expect_exact("\x1b[6n")
        console.send("\x1b[24;80R")
        console.expect_exact("note.txt")
        console.send("iReply to Bob:\ryes, nine it is.\x1b:wq\r")
        console.expect(PROMPT)
        assert run(console, "cat note.txt") == "Reply to Bob:\nyes, nine it is.\n"
        run(console, "logger -t alice 'the note is written'")
        console.send("exit\r")

        # The logs of the service, of syslogd and of the kernel through klogd.
        log_in(console, "root", ROOT_PASSWORD)
        wait_for(console, "grep -q 'hello service up' /var/log/hello/current")
        wait_for(console, "grep -q 'job: cron job ran' /var/log/messages")
        messages = run(console, "grep -e ' alice: ' -e ' Linux version ' /var/log/messages")
        assert re.search(r" user\.notice alice: the note is written\n", messages), messages
        assert re.search(r" kern\.\w+ kernel: (\[ *\d+\.\d+\] )?Linux version ", messages)
        assert run(console, "date +%Y-%m-%d") == "2027-03-04\n"
        console.send("poweroff\r")
        console.expect(pexpect.EOF)
    finally:
        console.close(force=True)
        print(seen.getvalue())  # shown when the test fails
    assert ROOT_PASSWORD not in seen.getvalue() and ALICE_PASSWORD not in seen.getvalue()
    # The disk was unmounted cleanly and holds what she wrote.
    header = subprocess.run([peer("dumpe2fs"), "-h", str(home)], capture_output=True,
                            text=True).stdout
    assert "needs_recovery" not in header and re.search(r"state:\s+clean\n", header), header
    note = subprocess.run([peer("debugfs"), "-R", "cat /alice/note.txt", str(home)],
                          capture_output=True, text=True).stdout
    assert note == "Reply to Bob:\nyes, nine it is.\n"
