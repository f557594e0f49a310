"""hdparm: IDENTIFY blocks decoded from standard input, option values, and
settings, drive commands and read timing on the test's own loop device (which
refuses the ATA requests, so their failure is what shows). The drives of an
emulated IDE bus are tried in the guest (test_block_guest.py)."""

import re

import pytest

from cases import case, cases, contains, matches
from loop_devices import device_node, loop_device

DISK_SECTORS = 2097152  # 1 GiB


def text_words(text, count):
    """A text field: two characters per word, the first in the high byte."""
    text = text.ljust(count * 2)
    return [(ord(text[2 * i]) << 8) | ord(text[2 * i + 1]) for i in range(count)]


def identify(**words):
    """An IDENTIFY block of a small ATA-7 disk as hexadecimal text, with the
    given word numbers ("w0" ...) replaced."""
    w = [0] * 256
    w[0] = 0x0040  # fixed drive
    w[1], w[3], w[6] = 16383, 16, 63
    w[10:20] = text_words("SER-42", 10)
    w[23:27] = text_words("1.0", 4)
    w[27:47] = text_words("KORVANE TEST DISK", 20)
    w[47] = 0x8010  # up to 16 sectors a transfer
    w[49] = 0x0B00  # DMA, LBA, IORDY
    w[51] = 0x0200
    w[53] = 0x0007
    w[54], w[55], w[56] = 16383, 16, 63
    chs = 16383 * 16 * 63
    w[57], w[58] = chs & 0xFFFF, chs >> 16
    w[59] = 0x0110  # multiple sectors: 16, valid
    w[60], w[61] = DISK_SECTORS & 0xFFFF, DISK_SECTORS >> 16
    w[62], w[63], w[64] = 0x0007, 0x0407, 0x0003
    w[65] = w[66] = w[67] = w[68] = 120
    w[80], w[81] = 0x00F0, 0x0016  # ATA-4 to 7; ATA/ATAPI-5 published
    w[82], w[83], w[84] = 0x4021, 0x7400, 0x4000
    w[85], w[86], w[87] = 0x4001, 0x3400, 0x4000  # write cache supported, not enabled
    w[88] = 0x203F  # udma0-5, udma5 current
    w[93] = 0x603B
    w[100], w[101] = DISK_SECTORS & 0xFFFF, DISK_SECTORS >> 16
    for name, value in words.items():
        w[int(name[1:])] = value
    return "".join("%04x\n" % v for v in w)


def test_full_report_of_a_disk(sandbox):
    result = sandbox.run("hdparm", stdin=identify())
    assert (result.status, result.stderr) == (0, "")
    out = result.stdout
    assert out.startswith("\nATA device, with non-removable media\n"
                          "\tModel Number:       KORVANE TEST DISK")
    # Text fields keep their trailing blanks.
    assert "\n\tSerial Number:      SER-42    " in out
    assert "\n\tFirmware Revision:  1.0     \n" in out
    for line in ["\tUsed: ATA/ATAPI-5 published, ANSI INCITS 340-2000 ",
                 "\tSupported: 7 6 5 4 ",
                 "\tcylinders\t16383\t16383",
                 "\tCHS current addressable sectors:   16514064",
                 "\tLBA    user addressable sectors:    2097152",
                 "\tLBA48  user addressable sectors:    2097152",
                 "\tdevice size with M = 1024*1024:        1024 MBytes",
                 "\tdevice size with M = 1000*1000:        1073 MBytes (1 GB)",
                 "\tR/W multiple sector transfer: Max = 16\tCurrent = 16",
                 "\tPIO: pio0 pio1 pio2 pio3 pio4 ",
                 "\t\tCycle time: no flow control=120ns  IORDY flow control=120ns",
                 "Commands/features:",
                 "\t\tWrite cache",  # supported, not enabled
                 "\t   *\tNOP cmd",
                 "\t   *\t48-bit Address feature set ",
                 "\tDevice num = 0 determined by the jumper"]:
        assert line + "\n" in out, line
    # The current multi-word and Ultra modes are both marked: inconsistent.
    assert re.search(r"\tDMA: sdma0 sdma1 sdma2 mdma0 mdma1 \*mdma2 udma0 .* \*udma5 \(\?\)\n", out)
    # Word 84 is valid but names nothing supported here.
    assert "General Purpose Logging" not in out


@cases(
    case("a CD-ROM drive", "hdparm", stdin=identify(w0=0x8580, w49=0x0F00),
         stdout=matches(r"^\nATAPI CD-ROM, with removable media\n.*"
                        r"Standards:\n\tLikely used CD-ROM ATAPI-1\n"
                        r"Configuration:\n\tDRQ response: 3ms\n\tPacket size: 12 bytes\n")),
    case("compact flash", "hdparm", stdin=identify(w0=0x848A),
         stdout=contains("\nCompactFlash ATA device, with removable media\n")),
    case("no named standard: guessed from the features", "hdparm",
         stdin=identify(w80=0, w81=0), stdout=contains("Standards:\n\tLikely used: 6\n")),
    case("a standard below the features shown", "hdparm",
         stdin=identify(w80=0, w81=0x0012), stdout=contains("\tUsed: ATA/ATAPI-4 published, "
                                                            "ANSI INCITS 317-1998 & some of 6\n")),
    case("security words", "hdparm", stdin=identify(w128=0x0109, w89=255, w90=10),
         stdout=contains("Security:\n\t\tsupported\n\tnot\tenabled\n\tnot\tlocked\n\t\tfrozen\n",
                         "\tSecurity level maximum\n",
                         "\t508min for SECURITY ERASE UNIT. 20min for ENHANCED SECURITY ERASE "
                         "UNIT. \n")),
    case("checksum over the whole block", "hdparm", stdin=identify(w255=0x00A5),
         stdout=contains("Checksum: incorrect\n")),
    case("an unknown kind of device", "hdparm", stdin=identify(w0=0xC000),
         stdout="\n", stderr="hdparm: unknown device type\n", status=1),
    case("a short block", "hdparm", stdin=identify()[:1279],
         stderr="hdparm: short read\n", status=1),
    case("an upper-case digit", "hdparm", stdin="00A0\n" + identify()[5:],
         stderr="hdparm: bad char: 'A' 0x41\n", status=1),
)
def test_identify_blocks(sandbox, case):
    sandbox.check(case)


def test_checksum_that_adds_up(sandbox):
    words = [int(line, 16) for line in identify(w255=0x00A5).split()]
    total = sum((v & 0xFF) + (v >> 8) for v in words)
    fixed = identify(w255=0x00A5 | ((-total) & 0xFF) << 8)
    result = sandbox.run("hdparm", stdin=fixed)
    assert "Checksum: correct\n" in result.stdout


@cases(
    case("standby timeout out of range", "hdparm -S 256 /nosuch", status=1,
         stderr="hdparm: number 256 is not in 0..255 range\n"),
    case("APM level 0", "hdparm -B 0 /nosuch", status=1,
         stderr="hdparm: number 0 is not in 1..255 range\n"),
    case("DMA value", "hdparm -d10 /nosuch", status=1,
         stderr="hdparm: number 10 is not in 0..9 range\n"),
    case("bus state needs its value", "hdparm -b", status=1, stderr=contains("Usage:")),
    case("-R needs three values", "hdparm -R 1 2", status=1, stderr=contains("Usage:")),
    # An optional value must be attached: here the 1 is a device.
    case("detached value is a device", "hdparm -r 1", status=1,
         stdout="\n1:\n", stderr="hdparm: can't open '1': No such file or directory\n"),
    case("unknown option", "hdparm -q /nosuch", status=1, stderr=contains("Usage:")),
    # The mode travels in one byte: 320 would reach the drive as 0x40, UltraDMA mode0.
    case("transfer mode beyond a byte", "hdparm -X320 /nosuch", status=1,
         stderr="hdparm: number 320 is not in 0..255 range\n"),
    case("prefetch beyond a byte", "hdparm -P256 /nosuch", status=1,
         stderr="hdparm: number 256 is not in 0..255 range\n"),
)
def test_option_values(sandbox, case):
    sandbox.check(case)


@pytest.fixture
def disk(sandbox, tmp_path):
    image = tmp_path / "disk.img"
    image.write_bytes(bytes(4 << 20))
    with loop_device(str(image)) as number:
        device_node(sandbox.path("tmp/disk"), number)
        yield "/tmp/disk"


def test_default_gets_on_a_disk_without_ata(sandbox, disk):
    result = sandbox.run(f"hdparm {disk}")
    # Failed gets are reported but leave the status alone.
    assert result.status == 0, result.stderr
    assert re.fullmatch(f"\n{disk}:\n readonly\t=  0 \\(off\\)\n readahead\t= +\\d+ \\(on\\)\n",
                        result.stdout), result.stdout
    assert [line.split(": ")[1] for line in result.stderr.splitlines()] == [
        request for request in ("HDIO_GET_MULTCOUNT", "HDIO_GET_32BIT", "HDIO_GET_UNMASKINTR",
                        "HDIO_GET_DMA", "HDIO_GET_KEEPSETTINGS", "HDIO_GETGEO")]


def test_settings_that_the_device_takes(sandbox, disk):
    result = sandbox.run(["sh", "-c", f"hdparm -r1 -a128 {disk} && blockdev --getro {disk} && "
                                      f"hdparm -r -a {disk} && hdparm -r0 {disk} >/dev/null && "
                                      f"blockdev --getro {disk}"])
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout == (f"\n{disk}:\n setting fs readahead to 128\n"
                             " setting readonly to 1 (on)\n1\n"
                             f"\n{disk}:\n readonly\t=  1 (on)\n readahead\t= 128 (on)\n0\n")


@pytest.mark.parametrize("options,announced,kernel_request", [
    ("-W0", " setting drive write-caching to 0 (off)\n", "HDIO_DRIVE_CMD"),
    ("-y", " issuing standby command\n", "HDIO_DRIVE_CMD"),
    ("-Y", " issuing sleep command\n", "HDIO_DRIVE_CMD"),
    ("-S241", " setting standby to 241 (0.5 hours)\n", "HDIO_DRIVE_CMD"),
    ("-S252", " setting standby to 252 (21 minutes 0 seconds)\n", "HDIO_DRIVE_CMD"),
    ("-S0", " setting standby to 0 (off)\n", "HDIO_DRIVE_CMD"),
    ("-S253", " setting standby to 253 (vendor-specific)\n", "HDIO_DRIVE_CMD"),
    ("-Xudma5", " setting xfermode to 69 (UltraDMA mode5)\n", "HDIO_DRIVE_CMD"),
    ("-X34", " setting xfermode to 34 (multiword DMA mode2)\n", "HDIO_DRIVE_CMD"),
    ("-B255", " setting APM level to disabled 0xFF (255)\n", "HDIO_DRIVE_CMD"),
    ("-ppio2", " attempting to set PIO mode to 10\n", "HDIO_SET_PIO_MODE"),
    ("-p 250", " attempting to set UDMA mode to 50\n", "HDIO_SET_PIO_MODE"),
    ("-d1", " setting using_dma to 1 (on)\n", "HDIO_SET_DMA"),
    ("-c3", " setting 32-bit IO_support flag to 3\n", "HDIO_SET_32BIT"),
    ("-b2", " setting bus state to 2 (tristate)\n", "HDIO_SET_BUSSTATE"),
    ("-R 496 1014 14", " attempting to scan hwif (0x1f0, 0x3f6, 14)\n", "HDIO_SCAN_HWIF"),
    ("-U 1", " attempting to unregister hwif#1\n", "HDIO_UNREGISTER_HWIF"),
])
def test_failed_settings_and_commands_fail_the_run(sandbox, disk, options, announced, kernel_request):
    result = sandbox.run(f"hdparm {options} {disk}")
    assert result.stdout == f"\n{disk}:\n{announced}"
    assert result.stderr.startswith(f"hdparm: {kernel_request}: ")
    assert result.stderr.count("\n") == 1
    assert result.status == 1


def test_a_failed_setting_does_not_stop_the_others(sandbox, disk):
    result = sandbox.run(f"hdparm -W1 -r {disk} {disk}")
    assert result.status == 1
    assert result.stdout.count(" readonly\t=  0 (off)\n") == 2
    assert result.stderr.count("HDIO_DRIVE_CMD") == 2


def test_bad_transfer_mode_is_not_applied(sandbox, disk):
    result = sandbox.run(f"hdparm -Xfast -pudma9 {disk}")
    assert (result.status, result.stdout, result.stderr) == (0, f"\n{disk}:\n", "")


def test_read_timing(sandbox, disk):
    result = sandbox.run(f"hdparm -T -t {disk}", timeout=120)
    assert result.status == 0, result.stderr
    cache = re.search(r"^Timing buffer-cache reads: +(\d+) MB in +(\d+)\.(\d\d) seconds = "
                      r"(\d+) kB/s$", result.stdout, re.M)
    assert cache and int(cache.group(1)) > 0 and int(cache.group(1)) % 2 == 0, result.stdout
    # The disk test stops at the device's size.
    assert re.search(r"^Timing buffered disk reads: +4 MB in +\d+\.\d\d seconds = \d+ kB/s$",
                     result.stdout, re.M), result.stdout
    # The flush after the timing asks the drive too, which a loop device
    # refuses as an invalid request: not worth a message.
    assert result.stderr == ""
