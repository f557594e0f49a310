"""Hand-made login records in the C library's 384-byte layout."""

import struct

LAYOUT = "<hxxi32s4s32s256shhiii16s20x"
assert struct.calcsize(LAYOUT) == 384

RUN_LVL, BOOT_TIME, LOGIN_PROCESS, USER_PROCESS, DEAD_PROCESS = 1, 2, 6, 7, 8


def record(kind, line="", user="", host="", when=0, pid=0):
    return struct.pack(LAYOUT, kind, pid, line.encode(), b"", user.encode(), host.encode(),
                       0, 0, 0, when, 0, b"")
