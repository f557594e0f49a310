"""setserial and microcom on the guest's emulated serial ports: the console
on ttyS0, a second 16550A on ttyS1 whose output goes to a file, and ttyS2
that the kernel found nothing at. One boot runs every check."""

import re

from guest import Guest

SCRIPT = r"""
status() { echo "status $?"; }
echo "== microcom"
# At a speed that no other port uses, so that the machine's trace of the
# port's registers shows which writes are this line's.
mkdir -p /var/lock
printf 'hi\0yo\030' | microcom -s 1200 /dev/ttyS1; status
ls /var/lock
echo "== show"
setserial /dev/ttyS1; status
setserial -a /dev/ttyS1; status
setserial -G /dev/ttyS1; status
setserial -bg /dev/ttyS0 /dev/ttyS1 /dev/ttyS2; status
setserial /dev/ttyS2; status
echo "== set"
setserial /dev/ttyS1 SPD_HI sak low_latency closing_wait none close_delay 0x20 divisor 010; status
setserial -a /dev/ttyS1
setserial -v /dev/ttyS1 spd_cust ^sak closing_wait infinite; status
setserial -G /dev/ttyS1
setserial -z /dev/ttyS1 spd_normal closing_wait 3000; status
setserial -a /dev/ttyS1
setserial /dev/ttyS1 uart 16450; status
setserial -g /dev/ttyS1
setserial /dev/ttyS1 uart 16550a autoconfig; status
setserial -bg /dev/ttyS1
echo "== errors"
setserial /dev/ttyS1 ^spd_hi; status
setserial /dev/ttyS1 bogus; status
setserial /dev/ttyS1 irq; status
setserial /dev/ttyS1 uart nosuch; status
setserial /dev/ttyS1 irq 100000; status
setserial /dev/nosuch spd_hi; status
setserial /dev/nosuch; status
setserial -b /dev/nosuch; status
setserial -bg /dev/ttyS1 /dev/null; status
setserial -b /dev/ttyS1 /dev/null; status
setserial -G /dev/ttyS1
"""

EXPECTED = """\
== microcom
status 0
== show
/dev/ttyS1, UART: 16550A, Port: 0x02f8, IRQ: 3
status 0
/dev/ttyS1, Line 1, UART: 16550A, Port: 0x02f8, IRQ: 3
\tBaud_base: 115200, close_delay: 50, divisor: 0
\tclosing_wait: 3000
\tFlags: spd_normal skip_test
status 0
/dev/ttyS1 uart 16550A port 0x02f8 irq 3 baud_base 115200 spd_normal skip_test
status 0
/dev/ttyS0 at 0x03f8 (irq = 4) is a 16550A
/dev/ttyS1 at 0x02f8 (irq = 3) is a 16550A
status 0
/dev/ttyS2, UART: unknown, Port: 0x03e8, IRQ: 4
status 0
== set
status 0
/dev/ttyS1, Line 1, UART: 16550A, Port: 0x02f8, IRQ: 3
\tBaud_base: 115200, close_delay: 32, divisor: 8
\tclosing_wait: none
\tFlags: spd_hi sak skip_test low_latency
/dev/ttyS1, UART: 16550A, Port: 0x02f8, IRQ: 3, Flags: spd_cust low_latency
status 0
/dev/ttyS1 uart 16550A port 0x02f8 irq 3 baud_base 115200 spd_cust skip_test low_latency
status 0
/dev/ttyS1, Line 1, UART: 16550A, Port: 0x02f8, IRQ: 3
\tBaud_base: 115200, close_delay: 32, divisor: 8
\tclosing_wait: 3000
\tFlags: spd_normal
status 0
/dev/ttyS1, UART: 16450, Port: 0x02f8, IRQ: 3
status 0
/dev/ttyS1 at 0x02f8 (irq = 3) is a 16550A
== errors
setserial: can't invert spd_hi
status 1
setserial: invalid flag: bogus
status 1
setserial: irq requires an argument
status 1
setserial: illegal UART type: nosuch
status 1
setserial: can't set serial info: Invalid argument
status 1
setserial: /dev/nosuch: No such file or directory
status 201
setserial: /dev/nosuch: No such file or directory
status 1
status 1
/dev/ttyS1 at 0x02f8 (irq = 3) is a 16550A
status 1
setserial: invalid flag: /dev/null
status 1
/dev/ttyS1 uart 16550A port 0x02f8 irq 3 baud_base 115200 spd_normal
"""


# The machine's trace of a register write and of the line settings it makes.
TRACED = re.compile(r"\d+@(\d+\.\d+):serial_write write addr 0x03 val (0x..)\n"
                    r"\d+@\d+\.\d+:serial_update_parameters baudrate=1200 ")
BREAK = 0x40  # the line control register's break bit


def test_serial_ports_of_the_guest(tmp_path):
    guest = Guest(tmp_path)
    line, trace = tmp_path / "ttyS1.out", tmp_path / "trace"
    guest.machine_arguments += [
        "-serial", f"file:{line}", "-msg", "timestamp=on", "-D", str(trace),
        "-trace", "serial_write", "-trace", "serial_update_parameters"]
    result = guest.boot(SCRIPT, timeout=600)
    assert result.status == 0
    assert result.output == EXPECTED
    # microcom sent the keys, and the NUL between them as a break: the
    # break bit of the line's control register went on and, a quarter of a
    # second later, off again, with the line's settings otherwise the same.
    assert line.read_bytes().startswith(b"hiyo")
    writes = [(float(time), int(value, 16)) for time, value in TRACED.findall(trace.read_text())]
    breaks = [n for n, (_, value) in enumerate(writes) if value & BREAK]
    assert len(breaks) == 1, writes
    (on, with_break), (off, without) = writes[breaks[0]:breaks[0] + 2]
    assert with_break == without | BREAK and off - on >= 0.25, writes
