"""fbset and fbsplash on the emulated display's framebuffer (1280x800, 32
bits per pixel, 5120 bytes a line), in one guest boot: modes set from the
command line and from a modes file and read back, pictures and the progress
bar drawn and read back from /dev/fb0, and drawing that would leave the
screen clipped to it. A second card, a Cirrus chip (/dev/fb1, 640x480),
changes its depth: the same drawing at 16, 24 and 8 bits a pixel, with the
colour map of 8 bits."""

import gzip

from guest import Guest

# Four pixels a row, two rows; the header has comment lines between its fields.
PICTURE = (b"P6\n# made by hand\n4 # width\n2\n# the maximum\n255\n" +
           bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3,
                  10, 20, 30, 40, 50, 60, 70, 80, 90, 255, 255, 255]))

MODES = """\
# a longer name that only starts with the wanted one comes first
mode "800x600-long"
    geometry 640 480 1280 800 32
    timings 0 9 9 9 9 9 9
endmode

mode "800x600"
    geometry 800 600 1280 800 32
    timings 0 1 2 3 4 5 6
    hsync high
    vsync high
    rgba 8/16,8/8,8/0,0/0
endmode

mode "low"
    hsync low
    vsync low
    extsync true
endmode

mode "unterminated"
    geometry 1024 768 1280 800 32
"""

BAR = "BAR_LEFT=100\nBAR_TOP=100\nBAR_WIDTH=13\nBAR_HEIGHT=8\nBAR_R=200\nBAR_G=100\nBAR_B=50\n"

SCRIPT = r"""
step() { echo "== $*"; "$@" 2>&1; echo "status $?"; }
usage() { "$@" 2>&1 | grep -q '^Usage: '; echo "usage of $1 shown"; "$@" 2>/dev/null; echo "status $?"; }
h=/guest/helper
# The framebuffer console is let go, so that nothing but the tests draws.
for c in /sys/class/vtconsole/vtcon*; do
    grep -q 'frame buffer' $c/name && echo 0 > $c/bind
done
# px X Y...: the bytes of pixels (blue, green, red, unused).
px() { while [ $# -gt 1 ]; do
    echo "$1,$2 $(dd if=/dev/fb0 bs=4 skip=$(($2 * 1280 + $1)) count=1 2>/dev/null | od -An -tx1)"
    shift 2; done; }
clear_screen() { dd if=/dev/zero of=/dev/fb0 bs=5120 count=800 2>/dev/null; }
shape() { fbset -s | sed -n 's/^\t\(geometry\|timings\)/\1/p'; }

step fbset
step fbset -xres 800
shape
step fbset -db /etc/fb.modes 800x600
shape
$h fb-sync /dev/fb0
step fbset -hsync low
$h fb-sync /dev/fb0
step fbset -vsync high -hsync high
$h fb-sync /dev/fb0
step fbset -db /etc/fb.modes low
$h fb-sync /dev/fb0
step fbset -db /etc/fb.modes 800x60
step fbset -db /etc/fb.modes unterminated
step fbset -db /etc/nosuch 800x600
shape
step fbset -accel false -laced true -i -match -g 1280 800 1280 800 32 -t 0 0 0 0 0 0 0
shape
usage fbset -g 1 2 3 4
usage fbset -bogus
usage fbset -hsync
usage fbset one two
step fbset -fb /dev/nosuch

clear_screen
step fbsplash -s /etc/picture.ppm -i /etc/at-10-20
px 10 20 11 20 12 20 13 20 10 21 13 21 14 20 9 20 10 22
clear_screen
step fbsplash -s /etc/picture.ppm.gz
px 0 0 3 1
clear_screen
fbsplash -s - < /etc/picture.ppm; echo "status $?"
px 1 0
clear_screen
# Right and bottom edges: only what lies on the screen is drawn.
step fbsplash -s /etc/picture.ppm -i /etc/corner
px 1278 798 1279 799 0 799 1 799 0 798
step fbsplash -s /etc/picture.ppm -i /etc/right
px 1278 0 1279 1 0 1 1 1
step fbsplash -s /etc/picture.ppm -i /etc/beyond
step fbsplash -s /etc/picture.ppm -i /etc/far-left
px 0 0 0 1
clear_screen

mkfifo /tmp/fifo
fbsplash -c -s /etc/picture.ppm -i /etc/bar -f /tmp/fifo > /tmp/out & pid=$!
printf 'exit\n' > /tmp/fifo; wait $pid; echo "status $?"
od -An -c /tmp/out
echo "at 0 %"
px 100 100 112 107 101 101 111 106 100 104 112 104 113 104 100 108
fbsplash -s /etc/picture.ppm -i /etc/bar -f /tmp/fifo & pid=$!
{ echo 50; echo 101; echo x; echo; } > /tmp/fifo
printf 'exit\n' > /tmp/fifo; wait $pid; echo "status $?"
echo "at 50 %"
px 101 101 105 106 106 101 108 101 111 103 112 103
printf '100\nexit\n' | fbsplash -s /etc/picture.ppm -i /etc/bar -f -; echo "status $?"
echo "at 100 %"
px 101 101 110 106 111 101 111 106 112 101
clear_screen
# A bar that runs off the right and the bottom edge.
printf '100\nexit\n' | fbsplash -s /etc/picture.ppm -i /etc/bar-corner -f -; echo "status $?"
px 1270 790 1279 799 1275 795 0 791 0 799
printf '100\nexit\n' | fbsplash -s /etc/picture.ppm -i /etc/bar-beyond -f -; echo "status $?"

step fbsplash -s /etc/bad.ppm
step fbsplash -s /etc/short.ppm
step fbsplash -s /etc/nosuch.ppm
step fbsplash -s /etc/picture.ppm -i /etc/bad-key
step fbsplash -s /etc/picture.ppm -i /etc/bad-line
step fbsplash -s /etc/picture.ppm -d /dev/null
usage fbsplash -i /etc/bar

# The Cirrus card at each depth that fbset gives it (the display's own
# driver keeps 32 bits whatever is asked); 640 pixels a line.
fb=/dev/fb1
cat /sys/class/graphics/fb1/name
# pxd X Y...: pixels of $b bytes each, lowest byte first.
pxd() { while [ $# -gt 1 ]; do
    echo "$1,$2 $(dd if=$fb bs=$b skip=$(($2 * 640 + $1)) count=1 2>/dev/null | od -An -tx1)"
    shift 2; done; }
for depth in 16 24 8; do
    step fbset -fb $fb -depth $depth
    fbset -fb $fb -s | sed -n 's/^\t\(geometry\|rgba\)/\1/p'
    b=$((depth / 8))
    dd if=/dev/zero of=$fb bs=640 count=$((480 * b)) 2>/dev/null
    step fbsplash -d $fb -s /etc/picture.ppm -i /etc/at-10-20
    pxd 10 20 11 20 12 20 13 20 10 21 11 21 12 21 13 21 14 20
    printf '50\nexit\n' | fbsplash -d $fb -s /etc/picture.ppm -i /etc/bar -f -; echo "status $?"
    pxd 100 100 101 101 105 106 106 101
done
$h fb-cmap $fb 0 0x49 0xe0 0xff
fbset -fb $fb -depth 1
step fbsplash -d $fb -s /etc/picture.ppm
"""

EXPECTED = """\
== fbset

mode "1280x800-0"
	# D: 0.000 MHz, H: 0.000 kHz, V: 0.000 Hz
	geometry 1280 800 1280 800 32
	timings 0 0 0 0 0 0 0
	accel true
	rgba 8/16,8/8,8/0,0/0
endmode

status 0
== fbset -xres 800
status 0
geometry 800 800 1280 800 32
timings 0 0 0 0 0 0 0
== fbset -db /etc/fb.modes 800x600
status 0
geometry 800 600 1280 800 32
timings 0 1 2 3 4 5 6
sync 0x3 vmode 0x0
== fbset -hsync low
status 0
sync 0x2 vmode 0x0
== fbset -vsync high -hsync high
status 0
sync 0x3 vmode 0x0
== fbset -db /etc/fb.modes low
status 0
sync 0x4 vmode 0x0
== fbset -db /etc/fb.modes 800x60
fbset: unknown video mode '800x60'
status 1
== fbset -db /etc/fb.modes unterminated
fbset: unknown video mode 'unterminated'
status 1
== fbset -db /etc/nosuch 800x600
fbset: /etc/nosuch: No such file or directory
fbset: unknown video mode '800x600'
status 1
geometry 800 600 1280 800 32
timings 0 1 2 3 4 5 6
== fbset -accel false -laced true -i -match -g 1280 800 1280 800 32 -t 0 0 0 0 0 0 0
status 0
geometry 1280 800 1280 800 32
timings 0 1 2 3 4 5 6
usage of fbset shown
status 1
usage of fbset shown
status 1
usage of fbset shown
status 1
usage of fbset shown
status 1
== fbset -fb /dev/nosuch
fbset: can't open '/dev/nosuch': No such file or directory
status 1
== fbsplash -s /etc/picture.ppm -i /etc/at-10-20
status 0
10,20  00 00 ff 00
11,20  00 ff 00 00
12,20  ff 00 00 00
13,20  03 02 01 00
10,21  1e 14 0a 00
13,21  ff ff ff 00
14,20  00 00 00 00
9,20  00 00 00 00
10,22  00 00 00 00
== fbsplash -s /etc/picture.ppm.gz
status 0
0,0  00 00 ff 00
3,1  ff ff ff 00
status 0
1,0  00 ff 00 00
== fbsplash -s /etc/picture.ppm -i /etc/corner
status 0
1278,798  00 00 ff 00
1279,799  3c 32 28 00
0,799  00 00 00 00
1,799  00 00 00 00
0,798  00 00 00 00
== fbsplash -s /etc/picture.ppm -i /etc/right
status 0
1278,0  00 00 ff 00
1279,1  3c 32 28 00
0,1  00 00 00 00
1,1  00 00 00 00
== fbsplash -s /etc/picture.ppm -i /etc/beyond
status 0
== fbsplash -s /etc/picture.ppm -i /etc/far-left
status 0
0,0  00 00 00 00
0,1  00 00 00 00
status 0
 033   [   ?   2   5   l 033   [   ?   2   5   h
at 0 %
100,100  19 32 64 00
112,107  19 32 64 00
101,101  32 64 c8 00
111,106  32 64 c8 00
100,104  19 32 64 00
112,104  19 32 64 00
113,104  00 00 00 00
100,108  00 00 00 00
status 0
at 50 %
101,101  c8 c8 c8 00
105,106  64 64 64 00
106,101  32 64 c8 00
108,101  32 64 c8 00
111,103  32 64 c8 00
112,103  19 32 64 00
status 0
at 100 %
101,101  c8 c8 c8 00
110,106  64 64 64 00
111,101  32 64 c8 00
111,106  32 64 c8 00
112,101  19 32 64 00
status 0
1270,790  19 32 64 00
1279,799  98 98 98 00
1275,795  b0 b0 b0 00
0,791  00 00 00 00
0,799  00 00 00 00
status 0
== fbsplash -s /etc/bad.ppm
fbsplash: bad PPM file '/etc/bad.ppm'
status 1
== fbsplash -s /etc/short.ppm
fbsplash: bad PPM file '/etc/short.ppm'
status 1
== fbsplash -s /etc/nosuch.ppm
fbsplash: can't open '/etc/nosuch.ppm': No such file or directory
status 1
== fbsplash -s /etc/picture.ppm -i /etc/bad-key
fbsplash: syntax error: IMG_RIGHT
status 1
== fbsplash -s /etc/picture.ppm -i /etc/bad-line
fbsplash: bad line 1: 1 tokens found, 2 needed
status 1
== fbsplash -s /etc/picture.ppm -d /dev/null
fbsplash: FBIOGET_VSCREENINFO: Inappropriate ioctl for device
status 1
usage of fbsplash shown
status 1
CL Picasso4
== fbset -fb /dev/fb1 -depth 16
status 0
geometry 640 480 640 480 16
rgba 5/11,6/5,5/0,0/0
== fbsplash -d /dev/fb1 -s /etc/picture.ppm -i /etc/at-10-20
status 0
10,20  00 f8
11,20  e0 07
12,20  1f 00
13,20  00 00
10,21  a3 08
11,21  87 29
12,21  8b 42
13,21  ff ff
14,20  00 00
status 0
100,100  83 61
101,101  59 ce
105,106  2c 63
106,101  26 cb
== fbset -fb /dev/fb1 -depth 24
status 0
geometry 640 480 640 480 24
rgba 8/16,8/8,8/0,0/0
== fbsplash -d /dev/fb1 -s /etc/picture.ppm -i /etc/at-10-20
status 0
10,20  00 00 ff
11,20  00 ff 00
12,20  ff 00 00
13,20  03 02 01
10,21  1e 14 0a
11,21  3c 32 28
12,21  5a 50 46
13,21  ff ff ff
14,20  00 00 00
status 0
100,100  19 32 64
101,101  c8 c8 c8
105,106  64 64 64
106,101  32 64 c8
== fbset -fb /dev/fb1 -depth 8
status 0
geometry 640 480 640 480 8
rgba 8/0,8/0,8/0,0/0
== fbsplash -d /dev/fb1 -s /etc/picture.ppm -i /etc/at-10-20
status 0
10,20  e0
11,20  1c
12,20  03
13,20  00
10,21  00
11,21  24
12,21  49
13,21  ff
14,20  00
status 0
100,100  64
101,101  db
105,106  6d
106,101  cc
00 0000 0000 0000
49 4924 4924 5555
e0 ffff 0000 0000
ff ffff ffff ffff
== fbsplash -d /dev/fb1 -s /etc/picture.ppm
fbsplash: unsupported 1 bpp
status 1
"""


def test_framebuffer_in_the_guest(tmp_path):
    guest = Guest(tmp_path)
    # The Cirrus chip holds the legacy VGA ports; the display without them
    # is driven through its memory-mapped registers.
    guest.machine_arguments += ["-vga", "cirrus", "-device", "secondary-vga"]
    guest.add_module("bochs")
    guest.add_module("cirrusfb")
    guest.add_file("/etc/fb.modes", MODES)
    guest.add_file("/etc/picture.ppm", PICTURE)
    guest.add_file("/etc/picture.ppm.gz", gzip.compress(PICTURE))
    guest.add_file("/etc/bad.ppm", b"P5 4 2 255\n" + bytes(24))
    guest.add_file("/etc/short.ppm", PICTURE[:-1])
    settings = {
        "at-10-20": "IMG_LEFT=10\nIMG_TOP=20\n",
        "corner": "# the picture's first column and row are the last of the screen's\n"
                  "IMG_LEFT=1278\nIMG_TOP=798\n",
        "right": "IMG_LEFT=1278\n",
        "beyond": "IMG_LEFT=5000\nIMG_TOP=5000\n",
        "far-left": "IMG_LEFT=4294967295\n",
        "bar": BAR,
        "bar-corner": "BAR_LEFT=1270\nBAR_TOP=790\nBAR_WIDTH=20\nBAR_HEIGHT=20\n"
                      "BAR_R=200\nBAR_G=100\nBAR_B=50\n",
        "bar-beyond": "BAR_LEFT=4294967295\nBAR_TOP=4294967295\nBAR_WIDTH=4294967295\n"
                      "BAR_HEIGHT=4294967295\n",
        "bad-key": "IMG_LEFT=1\nIMG_RIGHT=2\n",
        "bad-line": "IMG_LEFT\n",
    }
    for name, text in settings.items():
        guest.add_file(f"/etc/{name}", text)
    result = guest.boot(SCRIPT)
    assert result.status == 0, result
    assert result.output == EXPECTED
