"""cttyhack: the console's terminal for a program."""

from cases import case, cases, contains

CONSOLE = "sys/class/tty/console/active"


@cases(
    case("the last device of the console list", ["cttyhack"], files={CONSOLE: "tty0 ttyS0\n"},
         stdout="/dev/ttyS0\n"),
    case("a console list longer than a short buffer is read whole", ["cttyhack"],
         files={CONSOLE: "tty0 ttyS0 ttyUSB0 ttyAMA0 hvc0 ttyconsole12\n"},
         stdout="/dev/ttyconsole12\n"),
    case("no console information", ["cttyhack"], status=1),
    case("a device that cannot be opened leaves the program as it was",
         ["cttyhack", "vesh", "-c", "echo ran"], files={CONSOLE: "ttyS9\n"},
         stdout="ran\n", stderr="cttyhack: can't open '/dev/ttyS9': No such file or directory\n"),
    case("a program that cannot be run", ["cttyhack", "nosuch"], status=127,
         stderr=contains("can't execute 'nosuch'")),
    # With standard input closed the terminal is opened as descriptor 0,
    # which must stay open for the program.
    case("a terminal opened as descriptor 0 stays open",
         ["vesh", "-c", "cttyhack vesh -c 'echo out; cat; echo $? >&2' <&-"],
         files={CONSOLE: "../tmp/term\n", "tmp/term": ""},
         expect_files={"tmp/term": "out\n0\n"}),
)
def test_cttyhack(sandbox, case):
    sandbox.check(case)


def test_a_controlling_terminal_is_named_as_such(terminal):
    term = terminal(["cttyhack"])
    assert term.wait_exit() == 0
    assert term.lines()[0] == "/dev/tty"


def test_without_the_console_list_the_terminal_is_asked(tmp_path):
    """With /sys hidden, the name comes from the terminal itself: the
    active virtual console of a virtual terminal, the line number of a
    serial port."""
    from guest import Guest

    result = Guest(tmp_path).boot("""
cttyhack; echo "listed $?"
mount -t tmpfs none /sys
cttyhack; echo "serial $?"
cttyhack </dev/tty1; echo "virtual $?"
cttyhack </dev/null; echo "neither $?"
setsid cttyhack sh -c 'tty; : </dev/tty && echo controlling'
""")
    assert result.status == 0, result
    assert result.output == ("/dev/ttyS0\nlisted 0\n/dev/ttyS0\nserial 0\n/dev/tty1\nvirtual 0\n"
                             "neither 1\n/dev/ttyS0\ncontrolling\n"), result
