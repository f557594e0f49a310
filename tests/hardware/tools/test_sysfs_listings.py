"""lspci, lsusb and lsscsi over a /sys made by hand in the sandbox's root."""

import os

import pytest


def device(sandbox, bus, name, files):
    """A device directory under /sys/devices and its link in the bus's list,
    as the kernel lays them out."""
    real = sandbox.path("sys/devices", bus, name)
    os.makedirs(real, exist_ok=True)
    for file, text in files.items():
        with open(os.path.join(real, file), "w") as f:
            f.write(text)
    listing = sandbox.path("sys/bus", bus, "devices")
    os.makedirs(listing, exist_ok=True)
    os.symlink(os.path.relpath(real, listing), os.path.join(listing, name))


@pytest.fixture
def pci(sandbox):
    device(sandbox, "pci", "0000:00:01.0", {"uevent": (
        "DRIVER=e1000\nPCI_CLASS=20000\nPCI_ID=8086:100E\nPCI_SUBSYS_ID=1AF4:1100\n"
        "PCI_SLOT_NAME=0000:00:01.0\nMODALIAS=pci:v00008086d0000100Esv00001AF4\n")})
    # A second domain keeps its number; no driver bound.
    device(sandbox, "pci", "0001:02:1f.3", {"uevent": (
        "PCI_CLASS=C0330\nPCI_ID=1b36:000d\nPCI_SUBSYS_ID=1af4:1100\n"
        "PCI_SLOT_NAME=0001:02:1f.3\n")})


@pytest.mark.parametrize("options, lines", [
    ("", ["00:01.0 Class 0200: 8086:100e", "0001:02:1f.3 Class 0c03: 1b36:000d"]),
    ("-k", ["00:01.0 Class 0200: 8086:100e e1000", "0001:02:1f.3 Class 0c03: 1b36:000d"]),
    ("-m", ['00:01.0 "Class 0200" "8086" "100e" "1af4" "1100"',
            '0001:02:1f.3 "Class 0c03" "1b36" "000d" "1af4" "1100"']),
    ("-mk -n -v", ['00:01.0 "Class 0200" "8086" "100e" "1af4" "1100" "e1000"',
                   '0001:02:1f.3 "Class 0c03" "1b36" "000d" "1af4" "1100"']),
])
def test_lspci(sandbox, pci, options, lines):
    result = sandbox.run(f"lspci {options}")
    assert (result.status, result.stderr) == (0, "")
    assert sorted(result.stdout.splitlines()) == sorted(lines)


def test_lsusb(sandbox):
    device(sandbox, "usb", "usb1", {"uevent": (
        "MAJOR=189\nMINOR=0\nDEVNAME=bus/usb/001/001\nDEVTYPE=usb_device\n"
        "PRODUCT=1d6b/2/601\nTYPE=9/0/0\nBUSNUM=001\nDEVNUM=001\n")})
    device(sandbox, "usb", "1-1", {"uevent": (
        "MAJOR=189\nMINOR=1\nPRODUCT=46d/c52b/1201\nBUSNUM=001\nDEVNUM=002\n")})
    # An interface names its type first and is no device.
    device(sandbox, "usb", "1-1:1.0", {"uevent": (
        "DEVTYPE=usb_interface\nPRODUCT=46d/c52b/1201\nBUSNUM=001\nDEVNUM=002\n")})
    # Without a device number there is nothing to show.
    device(sandbox, "usb", "2-1", {"uevent": "PRODUCT=1/2/3\nBUSNUM=002\n"})
    result = sandbox.run("lsusb")
    assert (result.status, result.stderr) == (0, "")
    assert sorted(result.stdout.splitlines()) == [
        "Bus 001 Device 001: ID 1d6b:0002", "Bus 001 Device 002: ID 046d:c52b"]


def test_lsscsi(sandbox):
    def scsi(name, type_text, vendor="ATA     ", model="QEMU HARDDISK   ", rev="2.5+"):
        device(sandbox, "scsi", name, {"type": type_text + "\n", "vendor": vendor + "\n",
                                       "model": model + "\n", "rev": rev + "\n"})
    scsi("0:0:0:0", "0")
    scsi("1:0:0:0", "1", "Linux   ", "scsi_debug      ", "0191")
    scsi("2:0:1:0", "25", "ODD", "Thing", "1")   # no name for 25
    scsi("3:0:0:0", "13", "X", "Box", "9")
    device(sandbox, "scsi", "host0", {"uevent": "DEVTYPE=scsi_host\n"})
    device(sandbox, "scsi", "target0:0:0", {"uevent": "DEVTYPE=scsi_target\n"})
    with open(sandbox.path("sys/bus/scsi/devices/4:0:0:0"), "w") as f:
        f.write("not a directory\n")
    result = sandbox.run("lsscsi")
    assert (result.status, result.stderr) == (0, "")
    assert sorted(result.stdout.splitlines()) == [
        "[0:0:0:0]\tdisk\tATA\tQEMU HARDDISK\t2.5+",
        "[1:0:0:0]\ttape\tLinux\tscsi_debug\t0191",
        "[2:0:1:0]\t(25)\tODD\tThing\t1",
        "[3:0:0:0]\tenclosu\tX\tBox\t9",
    ]


def test_listings_without_the_bus(sandbox):
    result = sandbox.run("lsscsi")
    assert result.status == 1
    assert result.stderr == ("lsscsi: can't change directory to '/sys/bus/scsi/devices': "
                             "No such file or directory\n")
