"""Font, screen map and keymap files for the console tests."""

import struct

ROWS = 16


def glyphs(count, height=ROWS, seed=0):
    """count glyphs of height rows, each row a different byte."""
    return bytes((glyph * 7 + row + seed) & 0xff for glyph in range(count) for row in range(height))


def raw_font(height=ROWS):
    return glyphs(256, height)


def three_size_font():
    """The 9780-byte file: only the 8x16 glyphs from byte 40 count."""
    data = bytearray(9780)
    data[40:40 + 4096] = glyphs(256, seed=3)
    return bytes(data)


def psf1_font(mode, table=None):
    count = 512 if mode & 1 else 256
    data = bytes([0x36, 0x04, mode, ROWS]) + glyphs(count, seed=1)
    if table is not None:
        for glyph in range(count):
            for code in table.get(glyph, ()):
                data += struct.pack("<H", code)
            data += b"\xff\xff"
    return data


def psf2_header(count, glyph_bytes, height, width=8, flags=0, header_size=32, version=0):
    return struct.pack("<8I", 0x864ab572, version, header_size, flags, count, glyph_bytes, height,
                       width)


def psf2_font(table=None, count=256):
    """A font with an optional table: {glyph: UTF-8 bytes of its list}."""
    data = psf2_header(count, ROWS, ROWS, flags=1 if table is not None else 0) + glyphs(count, seed=2)
    if table is not None:
        for glyph in range(count):
            data += table.get(glyph, b"") + b"\xff"
    return data


def keymap(values):
    """A keymap of table 0 only: {index: value}."""
    flags = bytearray(256)
    flags[0] = 1
    keys = [values.get(i, 0) for i in range(128)]
    return b"bkeymap" + bytes(flags) + struct.pack("<128H", *keys)
