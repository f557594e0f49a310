"""The console tools: fonts, screen maps and keymaps loaded into the console
driver and read back, virtual terminals switched, opened and freed, the
keyboard's mode and key codes, all in one guest boot with a VGA console; and
clear, reset, resize and showkey -a on a pseudo-terminal of the host."""

import gzip
import struct

import pytest

from guest import Guest

ROWS = 16


def glyphs(count, height=ROWS, seed=0):
    """count glyphs of height rows, each row a different byte."""
    return bytes((glyph * 7 + row + seed) & 0xff for glyph in range(count) for row in range(height))


def glyph_rows(glyph, seed, height=ROWS):
    rows = " ".join(f"{(glyph * 7 + row + seed) & 0xff:02x}" for row in range(height))
    return f"glyph {glyph} {rows}" + " 00" * (32 - height)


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
    data = psf2_header(count, ROWS, ROWS, flags=1 if table is not None else 0)
    data += glyphs(count, seed=2)
    if table is not None:
        for glyph in range(count):
            data += table.get(glyph, b"") + b"\xff"
    return data


FONTS = {
    "raw": glyphs(256),
    "raw-long": glyphs(256) + b"x",
    "three-size": three_size_font(),
    "psf1-512": psf1_font(3, {65: [0x41, 0xc1], 300: [0x263a]}),
    "psf1-mode": psf1_font(6),
    "psf2": psf2_font({66: "B".encode(), 67: "\u20ac\U0001f600".encode()}),
    "psf2-version": psf2_header(256, 16, 16, version=1) + glyphs(256),
    "psf2-tall": psf2_header(256, 33, 33) + bytes(256 * 33),
    # Glyphs larger than their slot, a count whose data would pass 2^32
    # bytes, and a header that claims to be longer than the file.
    "psf2-wide-glyph": psf2_header(16, 64, 16) + bytes(16 * 64),
    "psf2-overflow": psf2_header(0x40000000, 16, 16) + bytes(4096),
    # Glyphs of no bytes: the header alone would ask for 2^32 slots.
    "psf2-empty-glyphs": psf2_header(0xffffffff, 0, 16),
    "psf2-header": psf2_header(256, 16, 16, header_size=0xfffffff0) + bytes(4096),
    "psf2-short": psf2_header(256, 16, 16) + bytes(4095),
    "psf2-bad-utf8": psf2_font({1: b"\x80"}),
    "psf2-cut-utf8": psf2_font({1: b"\xe2\x82"}),
    "psf2-sequence": psf2_font({1: b"\xfe"}),
    # The table stops short: it is read up to the file's end and no further.
    "psf2-cut-table": psf2_font({66: b"B"})[:32 + 4096 + 70],
}

MAPS = {
    "bytes": bytes((i + 1) & 0xff for i in range(256)),
    "wide": struct.pack("<256H", *[0x2500 + i for i in range(256)]),
    "text-wide": b"# box\n0x41 U+263A\n'b' 0x42\n",
    "text-narrow": b"65 66\n",
    "text-bad": b"65 zz\n",
    "text-range": b"300 1\n",
    "text-short": b"65\n",
}

SCRIPT = r"""
step() { echo "== $*"; "$@" 2>&1; echo "status $?"; }
usage() { "$@" 2>&1 | grep -q '^Usage: '; echo "usage of $1 shown"; "$@" 2>/dev/null; echo "status $?"; }
h=/guest/helper
f=/etc/fonts
step loadfont < $f/raw
$h font 0 1 255
step setfont -C /dev/tty1 $f/three-size
$h font 0 255
step setfont -C /dev/tty1 $f/psf1-512
$h font 300
$h unimap 0041 00c1 263a 0042
step setfont -C /dev/tty1 $f/psf2.gz
$h font 67
$h unimap 0042 20ac f600 0041
step setfont -C /dev/tty1 $f/psf2-cut-table
$h unimap 0042
for bad in raw-long psf1-mode psf2-version psf2-tall psf2-wide-glyph psf2-overflow \
           psf2-empty-glyphs psf2-header psf2-short psf2-bad-utf8 psf2-cut-utf8 psf2-sequence; do
    step setfont -C /dev/tty1 $f/$bad
done
$h font 67
step setfont -C /dev/tty1 $f/raw -m /etc/maps/bytes
$h scrnmap 65 66
step setfont -C /dev/tty1 $f/raw -m /etc/maps/wide
$h scrnmap 65
step setfont -C /dev/tty1 $f/raw -m /etc/maps/text-wide
$h scrnmap 65 98 99
step setfont -C /dev/tty1 $f/raw -m /etc/maps/text-narrow
$h scrnmap 65
for bad in text-bad text-range text-short; do step setfont -C /dev/tty1 $f/raw -m /etc/maps/$bad; done
usage setfont
usage loadfont $f/raw

dumpkmap > /tmp/k1; echo "dumpkmap $?"
wc -c < /tmp/k1
step loadkmap < /tmp/k1
dumpkmap > /tmp/k2 && loadkmap < /tmp/k2 && dumpkmap > /tmp/k3 && cmp /tmp/k2 /tmp/k3 &&
    echo "same keymap"
step loadkmap < /etc/keymap
od -An -tx1 -j 323 -N 2 /tmp/k1
dumpkmap | od -An -tx1 -j 323 -N 2
printf 'bkeymaq' > /tmp/bad; step loadkmap < /tmp/bad
printf 'bkey' > /tmp/bad; step loadkmap < /tmp/bad
head -c 2000 /tmp/k1 > /tmp/cut; step loadkmap < /tmp/cut
dumpkmap | od -An -tx1 -j 323 -N 2
step loadkmap < /tmp/k1

step fgconsole
step chvt 2
fgconsole
step chvt 0
step chvt 64
step chvt 1
step deallocvt 2
usage deallocvt 1 2
step openvt -c 3 -s -w -- sh -c 'fgconsole > /tmp/inner; tty >> /tmp/inner'
cat /tmp/inner
fgconsole
test -e /sys/class/vc/vcs3 || echo "tty3 freed"
step openvt -w -- sh -c 'tty > /tmp/free'
openvt -w -- sh -c 'tty > /tmp/free' < /dev/tty1; echo "openvt $?"
cat /tmp/free
step openvt -c 70 true

step kbd_mode -C /dev/tty1
step kbd_mode -C /dev/tty1 -u
kbd_mode -C /dev/tty1
step kbd_mode -C /dev/tty1 -k
kbd_mode -C /dev/tty1
step kbd_mode -C /dev/tty1 -s
kbd_mode -C /dev/tty1
step kbd_mode -C /dev/tty1 -a
kbd_mode -C /dev/tty1

step setkeycodes e001 130
$h keycode 81
step setkeycodes 3a 58
$h keycode 3a
usage setkeycodes e001
step setkeycodes e080 1
step setkeycodes 10 256

step setlogcons 2
$h kmsg-console
step setlogcons
$h kmsg-console
step setlogcons 64
{ setconsole /dev/tty2; echo "setconsole $?"; echo "on the second terminal"
  setconsole -r; echo "reset $?"; }
tr -s ' ' < /dev/vcs2 | grep -o 'setconsole 0 on the second terminal'

showkey -s < /dev/tty1 > /tmp/keys 2>&1 & pid=$!
while ! grep -q 'Press any keys' /tmp/keys; do sleep 0.1; done
kbd_mode -C /dev/tty1
kill -TERM $pid; wait $pid; echo "showkey $?"
cat /tmp/keys | tr -d '\r'
kbd_mode -C /dev/tty1
"""

EXPECTED = """\
== loadfont
status 0
font 8x16 256
glyph 0 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f
glyph 1 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16
glyph 255 f9 fa fb fc fd fe ff 00 01 02 03 04 05 06 07 08
== setfont -C /dev/tty1 /etc/fonts/three-size
status 0
font 8x16 256
glyph 0 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12
glyph 255 fc fd fe ff 00 01 02 03 04 05 06 07 08 09 0a 0b
== setfont -C /dev/tty1 /etc/fonts/psf1-512
status 0
font 8x16 512
glyph 300 35 36 37 38 39 3a 3b 3c 3d 3e 3f 40 41 42 43 44
unimap 3
U+0041 65
U+00c1 65
U+263a 300
U+0042 -
== setfont -C /dev/tty1 /etc/fonts/psf2.gz
status 0
font 8x16 256
glyph 67 d7 d8 d9 da db dc dd de df e0 e1 e2 e3 e4 e5 e6
unimap 2
U+0042 66
U+20ac 67
U+f600 -
U+0041 -
== setfont -C /dev/tty1 /etc/fonts/psf2-cut-table
status 0
unimap 1
U+0042 66
== setfont -C /dev/tty1 /etc/fonts/raw-long
setfont: input file: bad length or unsupported font type
status 1
== setfont -C /dev/tty1 /etc/fonts/psf1-mode
setfont: unsupported psf file mode
status 1
== setfont -C /dev/tty1 /etc/fonts/psf2-version
setfont: unsupported psf file version
status 1
== setfont -C /dev/tty1 /etc/fonts/psf2-tall
setfont: bad character size 33x8
status 1
== setfont -C /dev/tty1 /etc/fonts/psf2-wide-glyph
setfont: input file: bad length
status 1
== setfont -C /dev/tty1 /etc/fonts/psf2-overflow
setfont: input file: bad length
status 1
== setfont -C /dev/tty1 /etc/fonts/psf2-empty-glyphs
setfont: input file: bad length
status 1
== setfont -C /dev/tty1 /etc/fonts/psf2-header
setfont: input file: bad length
status 1
== setfont -C /dev/tty1 /etc/fonts/psf2-short
setfont: input file: bad length
status 1
== setfont -C /dev/tty1 /etc/fonts/psf2-bad-utf8
setfont: illegal UTF-8 character
status 1
== setfont -C /dev/tty1 /etc/fonts/psf2-cut-utf8
setfont: illegal UTF-8 character
status 1
== setfont -C /dev/tty1 /etc/fonts/psf2-sequence
setfont: unicode sequences not implemented
status 1
font 8x16 256
glyph 67 d7 d8 d9 da db dc dd de df e0 e1 e2 e3 e4 e5 e6
== setfont -C /dev/tty1 /etc/fonts/raw -m /etc/maps/bytes
status 0
map 65 0xf042
map 66 0xf043
== setfont -C /dev/tty1 /etc/fonts/raw -m /etc/maps/wide
status 0
map 65 0x2541
== setfont -C /dev/tty1 /etc/fonts/raw -m /etc/maps/text-wide
status 0
map 65 0x263a
map 98 0x0042
map 99 0xf063
== setfont -C /dev/tty1 /etc/fonts/raw -m /etc/maps/text-narrow
status 0
map 65 0xf042
== setfont -C /dev/tty1 /etc/fonts/raw -m /etc/maps/text-bad
setfont: map format
status 1
== setfont -C /dev/tty1 /etc/fonts/raw -m /etc/maps/text-range
setfont: map format
status 1
== setfont -C /dev/tty1 /etc/fonts/raw -m /etc/maps/text-short
setfont: bad line 1: 1 tokens found, 2 needed
status 1
usage of setfont shown
status 1
usage of loadfont shown
status 1
dumpkmap 0
2823
== loadkmap
status 0
same keymap
== loadkmap
status 0
 61 0b
 62 f0
== loadkmap
loadkmap: not a valid binary keymap
status 1
== loadkmap
loadkmap: short read
status 1
== loadkmap
loadkmap: short read
status 1
 62 f0
== loadkmap
status 0
== fgconsole
1
status 0
== chvt 2
status 0
2
== chvt 0
chvt: number 0 is not in 1..63 range
status 1
== chvt 64
chvt: number 64 is not in 1..63 range
status 1
== chvt 1
status 0
== deallocvt 2
status 0
usage of deallocvt shown
status 1
== openvt -c 3 -s -w -- sh -c fgconsole > /tmp/inner; tty >> /tmp/inner
status 0
3
/dev/tty3
1
tty3 freed
== openvt -w -- sh -c tty > /tmp/free
openvt: can't find open VT
status 1
openvt 0
/dev/tty2
== openvt -c 70 true
openvt: number 70 is not in 1..63 range
status 1
== kbd_mode -C /dev/tty1
The keyboard is in Unicode (UTF-8) mode
status 0
== kbd_mode -C /dev/tty1 -u
status 0
The keyboard is in Unicode (UTF-8) mode
== kbd_mode -C /dev/tty1 -k
status 0
The keyboard is in mediumraw (keycode) mode
== kbd_mode -C /dev/tty1 -s
status 0
The keyboard is in raw (scancode) mode
== kbd_mode -C /dev/tty1 -a
status 0
The keyboard is in default (ASCII) mode
== setkeycodes e001 130
status 0
keycode 130
== setkeycodes 3a 58
status 0
keycode 58
usage of setkeycodes shown
status 1
== setkeycodes e080 1
setkeycodes: number e080 is not in 0..57471 range
status 1
== setkeycodes 10 256
setkeycodes: number 256 is not in 0..255 range
status 1
== setlogcons 2
status 0
kmsg console 2
== setlogcons
status 0
kmsg console 0
== setlogcons 64
setlogcons: number 64 is not in 0..63 range
status 1
reset 0
setconsole 0 on the second terminal
The keyboard is in raw (scancode) mode
showkey 0
Keyboard mode was XLATE.

Press any keys, program terminates 10s after last keypress:

The keyboard is in default (ASCII) mode
"""


def keymap_file():
    """A keymap of table 0 only, in which key 30 types "b"."""
    flags = bytearray(256)
    flags[0] = 1
    keys = [0] * 128
    keys[30] = 0xf062
    return b"bkeymap" + bytes(flags) + struct.pack("<128H", *keys)


def test_console_in_the_guest(tmp_path):
    guest = Guest(tmp_path)
    guest.machine_arguments += ["-vga", "std"]
    for name, data in FONTS.items():
        guest.add_file(f"/etc/fonts/{name}", data)
    guest.add_file("/etc/fonts/psf2.gz", gzip.compress(FONTS["psf2"]))
    for name, data in MAPS.items():
        guest.add_file(f"/etc/maps/{name}", data)
    guest.add_file("/etc/keymap", keymap_file())
    result = guest.boot(SCRIPT)
    assert result.status == 0, result
    assert result.output == EXPECTED
