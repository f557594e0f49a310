"""Loop devices for tests: an image file bound to a free loop device that
clears itself when the last descriptor of it closes, so a test that dies
leaves nothing bound. The device can be given to a sandbox as a node of its
own inside the root."""

import contextlib
import fcntl
import os
import stat
import struct

LOOP_CTL_GET_FREE = 0x4C82
LOOP_SET_FD = 0x4C00
LOOP_SET_STATUS64 = 0x4C04
LOOP_SET_BLOCK_SIZE = 0x4C09
LO_FLAGS_AUTOCLEAR = 4
LOOP_MAJOR = 7
# struct loop_info64: five u64, four u32 (lo_flags the last), three names
# and keys, two u64.
LOOP_INFO64 = struct.Struct("=5Q4I64s64s32s2Q")
ATTEMPTS = 20


@contextlib.contextmanager
def loop_device(image, block_size=None):
    """Binds image to a free loop device for the time of the block and
    yields its minor number; block_size sets the device's logical sector
    size."""
    control = os.open("/dev/loop-control", os.O_RDWR)
    backing = os.open(image, os.O_RDWR)
    try:
        for _ in range(ATTEMPTS):
            number = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
            device = os.open(f"/dev/loop{number}", os.O_RDWR)
            try:
                fcntl.ioctl(device, LOOP_SET_FD, backing)
            except OSError:
                # Another process took it between the two calls.
                os.close(device)
                continue
            break
        else:
            raise OSError("no free loop device")
        try:
            info = LOOP_INFO64.pack(0, 0, 0, 0, 0, 0, 0, 0, LO_FLAGS_AUTOCLEAR, b"", b"", b"", 0, 0)
            fcntl.ioctl(device, LOOP_SET_STATUS64, info)
            if block_size:
                fcntl.ioctl(device, LOOP_SET_BLOCK_SIZE, block_size)
            yield number
        finally:
            os.close(device)
    finally:
        os.close(backing)
        os.close(control)


def device_node(path, number):
    """A block node for loop device number at path."""
    os.mknod(path, 0o600 | stat.S_IFBLK, os.makedev(LOOP_MAJOR, number))
