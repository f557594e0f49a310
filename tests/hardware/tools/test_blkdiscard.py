"""blkdiscard on the test's own loop device, in the sandbox."""

import os

import pytest

from cases import case, cases, contains
from loop_devices import device_node, loop_device

MIB = 1 << 20
IMAGE_BYTES = 8 * MIB


@pytest.fixture
def disk(sandbox, tmp_path):
    image = tmp_path / "disk.img"
    image.write_bytes(b"\xa5" * IMAGE_BYTES)
    with loop_device(str(image)) as number:
        device_node(sandbox.path("tmp/disk"), number)
        yield image


def zeroed_mebibytes(image):
    data = image.read_bytes()
    return [i for i in range(IMAGE_BYTES // MIB) if data[i * MIB:(i + 1) * MIB] == bytes(MIB)]


@pytest.mark.parametrize("options, zeroed", [
    ("-o 1M -l 2M", [1, 2]),
    ("-o 2097152 -l 1048576", [2]),
    ("-o 6M", [6, 7]),  # to the end
    ("", list(range(8))),
])
def test_blkdiscard_range(sandbox, disk, options, zeroed):
    result = sandbox.run(f"blkdiscard {options} /tmp/disk")
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    # The loop device punches the range out of its image, which reads back as zeros.
    assert zeroed_mebibytes(disk) == zeroed


@cases(
    case("secure discard unsupported", "blkdiscard -s /tmp/disk", status=1,
         stderr="blkdiscard: /tmp/disk: BLKSECDISCARD failed: Operation not supported\n"),
    case("unaligned length", "blkdiscard -l 1000 /tmp/disk", status=1,
         stderr="blkdiscard: /tmp/disk: BLKDISCARD failed: Invalid argument\n"),
    case("offset at the end", "blkdiscard -o 8M /tmp/disk", status=1,
         stderr="blkdiscard: /tmp/disk: BLKDISCARD failed: Invalid argument\n"),
    case("not a block device", "blkdiscard /tmp/file", status=1,
         files={"tmp/file": "data\n"},
         stderr=contains("blkdiscard: BLKGETSIZE64: ")),
    case("bad suffix", "blkdiscard -o 1X /tmp/disk", status=1,
         stderr="blkdiscard: invalid number '1X'\n"),
    case("no device", "blkdiscard", status=1, stderr=contains("Usage:")),
)
def test_blkdiscard_errors(sandbox, disk, case):
    sandbox.check(case)
    assert zeroed_mebibytes(disk) == []


def test_blkdiscard_exclusive_open(sandbox, disk):
    held = os.open(sandbox.path("tmp/disk"), os.O_RDONLY | os.O_EXCL)
    try:
        result = sandbox.run("blkdiscard /tmp/disk")
    finally:
        os.close(held)
    assert result.status == 1
    assert result.stderr == "blkdiscard: can't open '/tmp/disk': Device or resource busy\n"
    assert zeroed_mebibytes(disk) == []
