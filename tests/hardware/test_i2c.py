"""The I2C bus tools: operand and mode errors on the host, where they come
before any bus is opened, and every tool at its job in the guest, on the
kernel's SMBus stub with two chips and on the DDC bus of an emulated Radeon
card, a plain I2C adapter with the monitor's EDID at 0x50 and a board
management controller at 0x42, whose FRU store keeps what i2ctransfer
writes."""

import pytest

from cases import case, cases, contains
from guest import Guest

BLOCK_33 = " ".join(str(n) for n in range(1, 34))


@cases(
    case("chip below the range", "i2cget -y 0 0x02", status=1, stderr=contains("0x02")),
    case("chip above the range", "i2cget -y 0 78", status=1, stderr=contains("78")),
    case("bus beyond the limit", "i2cget -y 1048576 0x50", status=1,
         stderr=contains("1048576")),
    case("get mode unknown", "i2cget -y 0 0x50 0 s", status=1, stderr=contains("invalid mode")),
    case("set block of 33 bytes", f"i2cset -y 0 0x50 0 {BLOCK_33} i", status=1,
         stderr=contains("Usage")),
    case("set SMBus block of 33 bytes", f"i2cset -y 0 0x50 0 {BLOCK_33} s", status=1,
         stderr=contains("Usage")),
    case("set I2C block with PEC", "i2cset -y 0 0x50 0 1 2 ip", status=1,
         stderr=contains("PEC not supported for I2C block writes")),
    case("set block with a mask", "i2cset -y -m 3 0 0x50 0 1 2 s", status=1,
         stderr=contains("mask not supported for block writes")),
    case("set byte value too large", "i2cset -y 0 0x50 0 256", status=1,
         stderr=contains("256")),
    case("set word mask too large", "i2cset -y -m 0x10000 0 0x50 0 1 w", status=1,
         stderr=contains("0x10000")),
    case("dump words as bytes, odd start", "i2cdump -y -r 0x11-0x1f 0 0x50 W", status=1,
         stderr=contains("range not compatible with selected mode")),
    case("dump range in block mode", "i2cdump -y -r 0-15 0 0x50 s", status=1,
         stderr=contains("range not compatible with selected mode")),
    case("dump range without a dash", "i2cdump -y -r 16 0 0x50", status=1,
         stderr=contains("invalid range")),
    case("dump PEC with W", "i2cdump -y 0 0x50 Wp", status=1,
         stderr=contains("pec not supported for -W and -i")),
    case("detect -q with -r", "i2cdetect -q -r 0", status=1, stderr=contains("Usage")),
    case("no such bus", "i2cdetect -F 7", status=1, stderr=contains("can't open '/dev/i2c/7'")),
)
def test_i2c_operands(sandbox, case):
    sandbox.check(case)


SCRIPT = r"""
step() { echo "== $*"; }
status() { echo "status $?"; }
stub=$(for d in /sys/class/i2c-dev/*; do grep -q 'SMBus stub' $d/name && basename $d; done)
ddc=$(for d in /sys/class/i2c-dev/*; do grep -qx 'radeonfb dvi' $d/name && basename $d; done)
stub=${stub#i2c-} ddc=${ddc#i2c-}

step list
i2cdetect -l | grep stub | sed 's/^i2c-[0-9]*/i2c-N/'
step functions
i2cdetect -F $stub
step scan
i2cdetect -y $stub
i2cdetect -y -r $stub 40 4f | grep '^40'; status
step byte and word
i2cset -y $stub 0x48 0x10 0xab; status
i2cget -y $stub 48 10; status
i2cset -y $stub 48 20 0x1234 w; status
i2cget -y $stub 0x48 0x20 w
i2cget -y $stub 0x48 0x21
i2cset -y -r -m 0x0f $stub 0x48 0x10 0x05; status
i2cget -y $stub 0x48 0x10 c
step send and receive byte
i2cset -y $stub 0x48 0x10; status
i2cget -y $stub 0x48
i2cset -y -r $stub 0x48 0x30; status
step blocks
i2cset -y $stub 0x50 0 0x41 0x42 0x43 0x00 0xff 0x7f i; status
i2cdump -y -r 0x00-0x0f $stub 0x50
i2cset -y $stub 0x50 0x20 BLOCK33 i 2>/dev/null; status
i2cget -y $stub 0x50 0x20
i2cset -y $stub 0x48 0 0x61 0x62 0x63 s; status
i2cdump -y $stub 0x48 s
i2cset -y $stub 0x48 0 BLOCK33 s 2>/dev/null; status
i2cdump -y $stub 0x48 s | tail -1
step dumps
i2cdump -y -r 0x10-0x1f $stub 0x48 w
i2cdump -y -r 0x20-0x21 $stub 0x48 W
i2cdump -y $stub 0x50 i | head -3
step confirmation
echo n | i2cset $stub 0x48 0x10 0x11; status
i2cget -y $stub 0x48 0x10
echo y | i2cset $stub 0x48 0x10 0x11; status
i2cget -y $stub 0x48 0x10
echo y | i2cget $stub 0x50 0 bp; status
i2cget -y $stub 0x50 0 bp; status
i2ctransfer -y $stub w1@0x50 0 r1; status
step ddc
[ -n "$ddc" ] && echo found
i2ctransfer -y $ddc w1@0x50 0 r8; status
i2ctransfer -y $ddc w4@0x50 0x05+ r3; status
i2ctransfer -y $ddc w1@0x50 0x08 r3; status
i2ctransfer -y $ddc w1@0x50 8 r1 r2; status
i2ctransfer -y $ddc w2@0x50 0x08 2>/dev/null; status
i2ctransfer -y $ddc w2@0x50 0x08x; status
i2ctransfer -y $ddc r1; status
step fru
# The controller speaks IPMI over SMBus: a request is written as 0x02, its
# length, the function (storage, 0x28), the command, then its data; the
# answer is read after 0x03. "Write FRU data" (0x12) takes the store's
# number, a 16-bit offset and the bytes, here eight from each pattern.
# The controller takes no second write before a stop, so each request is a
# transfer of its own.
for fill in "0 0x41=" "8 0xfe+" "16 0x01-" "24 0x55p"; do
    i2ctransfer -y $ddc w15@0x42 0x02 13 0x28 0x12 0 ${fill% *} 0 ${fill#* }; status
    i2ctransfer -y $ddc w1@0x42 0x03 r5; status
done
# "Read FRU data" (0x11): the store, the offset and a count; the answer
# holds the count and the bytes.
i2ctransfer -y $ddc w8@0x42 0x02 6 0x28 0x11 0 0 0 16; status
i2ctransfer -y $ddc w1@0x42 0x03 r21@0x42; status
i2ctransfer -y $ddc w8@0x42 0x02 6 0x28 0x11 0 16 0 16; status
i2ctransfer -y $ddc w1@0x42 0x03 r21; status
""".replace("BLOCK33", " ".join(f"0x{n:02x}" for n in range(1, 34)))

# Every step and its status: the stub keeps what was written, the 33-byte
# blocks leave the chips untouched, and the card's EDID begins with its
# fixed header; four bytes written from 0x05 with "+" leave the EEPROM's
# pointer where one byte 0x08 does. The controller's store gives back each
# pattern: "=" repeats, "+" and "-" wrap at a byte, "p" steps its sequence.
EXPECTED = """\
== list
i2c-N	smbus     	SMBus stub driver               	SMBus adapter
== functions
Functionalities implemented by bus #0
I2C                              no
SMBus quick command              yes
SMBus send byte                  yes
SMBus receive byte               yes
SMBus write byte                 yes
SMBus read byte                  yes
SMBus write word                 yes
SMBus read word                  yes
SMBus process call               no
SMBus block write                yes
SMBus block read                 yes
SMBus block process call         no
SMBus PEC                        no
I2C block write                  yes
I2C block read                   yes
== scan
     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f
00:          -- -- -- -- -- -- -- -- -- -- -- -- -- 
10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
20: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
40: -- -- -- -- -- -- -- -- 48 -- -- -- -- -- -- -- 
50: 50 -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
70: -- -- -- -- -- -- -- --                         
40: -- -- -- -- -- -- -- -- 48 -- -- -- -- -- -- -- 
status 0
== byte and word
status 0
0xab
status 0
status 0
0x1234
0x00
Value 0xa5 written, readback matched
status 0
0xa5
== send and receive byte
status 0
0xa5
Warning - data mismatch - wrote 0x30, read back 0x00
status 0
== blocks
status 0
     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef
00: 41 42 43 00 ff 7f 00 00 00 00 00 00 00 00 00 00    ABC..?..........
status 1
0x00
status 0
     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef
00: 61 62 63                                           abc
status 1
00: 61 62 63                                           abc
== dumps
     0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f
10: 00a5 0000 0000 0000 0000 0000 0000 0000 
18: 0000 0000 0000 0000 0000 0000 0000 0000 
     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef
20: 34 12                                              4?              
     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef
00: 41 42 43 00 ff 7f 00 00 00 00 00 00 00 00 00 00    ABC..?..........
10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00    ................
== confirmation
i2cset: WARNING! This program can confuse your I2C bus
Continue? [y/N] i2cset: aborting
status 1
0xa5
i2cset: WARNING! This program can confuse your I2C bus
Continue? [y/N] status 0
0x11
i2cget: warning: adapter does not support PEC
i2cget: WARNING! This program can confuse your I2C bus
i2cget: this is I2C not smbus - using PEC on I2C devices may result in data loss, aborting
status 1
i2cget: warning: adapter does not support PEC
0x41
status 0
i2ctransfer: adapter does not support I2C transfers
status 1
== ddc
found
0x00 0xff 0xff 0xff 0xff 0xff 0xff 0x00
status 0
0x49 0x14 0x34
status 0
0x49 0x14 0x34
status 0
0x49
0x14 0x34
status 0
status 1
i2ctransfer: invalid data byte suffix: '0x08x'
status 1
i2ctransfer: no address given in 'r1'
status 1
== fru
""" + """\
status 0
0x04 0x2c 0x12 0x00 0x08
status 0
""" * 4 + """\
status 0
0x14 0x2c 0x11 0x00 0x10 0x41 0x41 0x41 0x41 0x41 0x41 0x41 0x41 0xfe 0xff 0x00 0x01 0x02 0x03 0x04 0x05
status 0
status 0
0x14 0x2c 0x11 0x00 0x10 0x01 0x00 0xff 0xfe 0xfd 0xfc 0xfb 0xfa 0x55 0xb6 0x75 0xf6 0xf5 0xf7 0xf3 0xeb
status 0
"""


def test_i2c_tools_in_the_guest(tmp_path):
    guest = Guest(tmp_path)
    guest.add_module("i2c-dev")
    # All the stub can do, SMBus block transfers included.
    guest.add_module("i2c-stub", "chip_addr=0x48,0x50 functionality=0x0f7f0000")
    guest.add_module("radeonfb")
    guest.machine_arguments += ["-device", "ati-vga,model=rv100", "-device", "ipmi-bmc-sim,id=bmc",
                                "-device", "smbus-ipmi,bus=ati-vga.ddc,bmc=bmc,address=0x42"]
    result = guest.boot(SCRIPT, timeout=600)
    assert result.status == 0, result.output
    assert result.output == EXPECTED
