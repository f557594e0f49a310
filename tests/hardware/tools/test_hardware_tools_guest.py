"""watchdog on softdog, mt on a scsi_debug tape, beep, devmem and fdformat
on the guest's own devices, and a FAT filesystem on the floppy. One boot
runs every check."""

from guest import Guest

SCRIPT = r"""
step() { echo "== $*"; }
status() { echo "status $?"; }
wd=/sys/class/watchdog/watchdog0
uptime() { cut -d' ' -f1 /proc/uptime; }
mkdir -p /var/run

step watchdog
watchdog -T 10 -t 1 /dev/watchdog; status
cat $wd/state $wd/timeout
watchdog -F /dev/watchdog; status
pid=$(cat /var/run/watchdog.pid)
kill $pid
while [ -e /var/run/watchdog.pid ]; do :; done
cat $wd/state
cd /dev
watchdog -F -T 7000ms watchdog &
while [ "$(cat $wd/state)" != active ]; do :; done
cat $wd/timeout
kill $!; wait $!; status
cat $wd/state
cd /root
watchdog /dev/nosuch; status

step mt
lsscsi
tape() { /guest/helper tape /dev/nst0; }
on_tape() { mt -f /dev/nst0 "$@"; status; tape; }
tape
on_tape nop
on_tape tell
on_tape fsf 3
on_tape weof 2
on_tape bsf 3
on_tape fsr 2
on_tape load
on_tape rewind
mt -f /dev/nst0 spin; status

step beep
t0=$(uptime); beep -r 3 -d 100 -l 50; status; t1=$(uptime)
beep -l 100 -n -f 0 -l 100 -r 2 -d 100; status; t2=$(uptime)
beep -r 0; status
echo "times $t0 $t1 $t2"

step devmem
devmem 0xFFFF0 b; status
devmem 0xFFFF0 16; status
devmem 0xFFFF0; status
devmem 0xFFFF0 L; status
dd if=/dev/mem bs=16 skip=65535 count=1 2>/dev/null | od -An -tx1
devmem 0xFEFFE w; status
dd if=/dev/mem bs=2 skip=$((0xFEFFE / 2)) count=2 2>/dev/null | od -An -tx1
devmem 0xB8000 8 0x4B; status
devmem 0xB8000 b
devmem 0xB8002 h 0x1234; status
devmem 0xB8002 h

step fdformat
fdformat /dev/fd0; status
# The whole floppy, read back from the medium after the format.
echo 3 > /proc/sys/vm/drop_caches
od -tx1 /dev/fd0
step fdformat -n
fdformat -n /dev/fd0; status
step vfat
mkfs.vfat /dev/fd0; status
mkdir /mnt/floppy
mount -t vfat /dev/fd0 /mnt/floppy; status
echo "written on the floppy" > /mnt/floppy/note.txt
umount /mnt/floppy; status
# Read from the medium again, through the other driver.
echo 3 > /proc/sys/vm/drop_caches
mount -t msdos -o ro /dev/fd0 /mnt/floppy; status
ls /mnt/floppy | cat; cat /mnt/floppy/note.txt
umount /mnt/floppy; status
"""

EXPECTED_WATCHDOG = """\
== watchdog
status 0
active
10
watchdog: can't open '/dev/watchdog': Device or resource busy
status 1
inactive
7
status 0
inactive
watchdog: can't open '/dev/nosuch': No such file or directory
status 1
"""

# The emulated drive answers the commands every device knows, and starting
# and stopping, but no tape command: spacing and writing file marks are
# refused ("invalid command operation code"), and reading the position,
# whose code it takes for a disk's command, brings no position back. The
# driver counts a refused space as done (the refusal says nothing of what is
# left), which shows the operation and the count that mt asked for. Loading
# starts the unit and puts the driver at the tape's beginning. A rewind too
# has the code of a disk's command there; the emulation accepts it and then
# reports the unit not ready ("initializing command required"), so the drive
# has no position and is offline after it, and opening it again waits two
# minutes for it to become ready and fails: the rewind comes last.
EXPECTED_TAPE = """\
[0:0:0:0]\ttape\tLinux\tscsi_debug\t0191
file 0 block 0 bot online
status 0
file 0 block 0 bot online
mt: /dev/nst0: Input/output error
status 1
file 0 block 0 bot online
mt: /dev/nst0: Input/output error
status 1
file 3 block -1 online
mt: /dev/nst0: Input/output error
status 1
file 3 block -1 online
mt: /dev/nst0: Input/output error
status 1
file 0 block 0 bot online
mt: /dev/nst0: Input/output error
status 1
file 0 block 2 online
status 0
file 0 block 0 bot online
status 0
file -1 block -1
mt: unrecognized opcode spin
status 1
"""


CYLINDER = 2 * 18 * 512

# The emulated controller completes FORMAT TRACK without writing to the
# medium, so the floppy reads back as the host wrote it.
FLOPPY_READ_BACK = """\
0000000 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6
*
0327760 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 00
0330000 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6
*
0374000 00 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6
0374020 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6
*
5500000""".splitlines()


def section(output, name):
    return output.split(f"== {name}\n", 1)[1].split("\n== ", 1)[0].splitlines()


def test_hardware_tools_in_the_guest(tmp_path):
    guest = Guest(tmp_path)
    guest.add_module("softdog")
    guest.add_module("scsi_debug", "ptype=1")
    guest.add_module("st")
    guest.add_module("pcspkr")
    guest.add_module("floppy")
    for module in ("vfat", "msdos", "nls_cp437", "nls_ascii", "nls_utf8"):
        guest.add_module(module)
    guest.awaited += ["/dev/watchdog", "/dev/nst0"]
    guest.machine_arguments += ["-vga", "std"]
    floppy = tmp_path / "floppy.img"
    # Every byte holds the format's filler but two: the last of cylinder 5
    # and the first of cylinder 7 (18 sectors of 512 bytes on each side).
    image = bytearray(b"\xf6" * 1474560)
    image[6 * CYLINDER - 1] = image[7 * CYLINDER] = 0
    floppy.write_bytes(image)
    guest.add_drive(str(floppy), "floppy", "disk", device="/dev/fd0")

    result = guest.boot(SCRIPT, timeout=900)
    out = result.output
    assert result.status == 0, out
    # The daemon was killed with SIGTERM and disarmed the timer: otherwise
    # softdog would have restarted the machine.
    assert out.startswith(EXPECTED_WATCHDOG), out

    assert section(out, "mt") == EXPECTED_TAPE.splitlines()

    beep = section(out, "beep")
    assert beep[:3] == ["status 0"] * 3, beep
    t0, t1, t2 = (float(t) for t in beep[3].split()[1:])
    assert t1 - t0 >= 0.35  # three of 50 ms with two pauses of 100 ms
    assert t2 - t1 >= 0.40  # 100 ms, then two silent 100 ms with a pause

    devmem = section(out, "devmem")
    reset_vector = bytes.fromhex(devmem[8])
    word = int.from_bytes(reset_vector[:8], "little")
    assert devmem[:8] == [
        f"0x{word & 0xFF:02X}", "status 0", f"0x{word & 0xFFFF:04X}", "status 0",
        f"0x{word & 0xFFFFFFFF:08X}", "status 0", f"0x{word:016X}", "status 0"], devmem
    assert reset_vector[0] == 0xEA  # the BIOS's far jump
    # A word across a page boundary.
    crossing = int.from_bytes(bytes.fromhex(devmem[11]), "little")
    assert devmem[9:11] == [f"0x{crossing:08X}", "status 0"], devmem
    # Writes into the display's memory read back.
    assert devmem[12:] == ["status 0", "0x4B", "status 0", "0x1234"], devmem

    fdformat = section(out, "fdformat")
    assert fdformat[0] == "Double-sided, 80 tracks, 18 sec/track. Total capacity 1440 kB"
    progress = "".join(f"{track:3d}\b\b\b" for track in range(80))
    assert fdformat[1] == "Formatting... " + progress + "Done"
    # Each cylinder is read whole and at its place: only the two that hold
    # another byte are reported, and the status says the floppy is bad.
    verified = "\n".join(fdformat[2:-len(FLOPPY_READ_BACK) - 1])
    assert verified == "Verifying... " + "".join(
        f"{track:3d}\b\b\b" + (f"bad data in cyl {track}\nContinuing... " if track in (5, 7) else "")
        for track in range(80)) + "Done"
    assert fdformat[-len(FLOPPY_READ_BACK) - 1:] == ["status 1"] + FLOPPY_READ_BACK, fdformat
    assert section(out, "fdformat -n")[-1] == "status 0"
    assert section(out, "vfat") == ["status 0"] * 3 + ["status 0", "note.txt",
                                                        "written on the floppy", "status 0"]
    # What the guest wrote reached the image; the format left it as it was.
    written = floppy.read_bytes()
    assert written[3:11] == b"mkdosfs\0" and b"written on the floppy\n" in written
    assert written[6 * CYLINDER - 1] == written[7 * CYLINDER] == 0
