import pytest

from pty_runs import on_terminal

CHARACTERS = ("intr = ^C; quit = ^\\; erase = ^?; kill = ^U; eof = ^D; eol = <undef>;\n"
              "eol2 = <undef>; swtch = <undef>; start = ^Q; stop = ^S; susp = ^Z; rprnt = ^R;\n"
              "werase = ^W; lnext = ^V; flush = ^O; min = 1; time = 0;\n")
# A new terminal's settings differ from "sane" in these.
DEFAULT = "speed 38400 baud; line = 0;\n" + CHARACTERS + "-brkint -imaxbel\n"
ALL = ("speed 38400 baud; rows 0; columns 0; line = 0;\n" + CHARACTERS +
       "-parenb -parodd -cmspar cs8 -hupcl -cstopb cread -clocal -crtscts\n"
       "-ignbrk -brkint -ignpar -parmrk -inpck -istrip -inlcr -igncr icrnl ixon -ixoff\n"
       "-iuclc -ixany -imaxbel -iutf8\n"
       "opost -olcuc -ocrnl onlcr -onocr -onlret -ofill -ofdel nl0 cr0 tab0 bs0 vt0 ff0\n"
       "isig icanon iexten echo echoe echok -echonl -noflsh -xcase -tostop -echoprt\n"
       "echoctl echoke -flusho\n")
RECOVERABLE = ("500:5:bf:8a3b:3:1c:7f:15:4:0:1:0:11:13:1a:0:12:f:17:16" + ":0" * 16 + "\n")


def stty(box, script):
    result = on_terminal(box, script)
    return result.status, result.stdout, result.stderr


@pytest.mark.parametrize("command, expected", [
    ("stty", DEFAULT),
    ("stty -a", ALL),
    ("stty -g", RECOVERABLE),
    ("stty -F /dev/pts/0 -g </dev/null", RECOVERABLE),
    ("stty -F/dev/pts/0 -a </dev/null", ALL),
])
def test_displays(tty_box, command, expected):
    assert stty(tty_box, command) == (0, expected, "")


@pytest.mark.parametrize("setting, shown", [
    ("raw", "-brkint -icrnl -imaxbel\n-opost\n-isig -icanon\n"),
    ("raw -raw", "-imaxbel\n"),
    ("-cooked", "-brkint -icrnl -imaxbel\n-opost\n-isig -icanon\n"),
    ("nl", "-brkint -icrnl -imaxbel\n-onlcr\n"),
    ("inlcr ocrnl -nl", "-brkint -imaxbel\n"),
    ("cbreak", "-brkint -imaxbel\n-icanon\n"),
    ("-tabs", "-brkint -imaxbel\ntab3\n"),
    ("lcase", "-brkint iuclc -imaxbel\nolcuc\nxcase\n"),
    ("-echoe -echoctl -echoke crt", "-brkint -imaxbel\n"),
    ("-decctlq", "-brkint ixany -imaxbel\n"),
    ("ixany dec", "-brkint -imaxbel\n"),
    ("-isig -icanon -echo ixoff ignbrk -opost sane", ""),
])
def test_modes_take_effect(tty_box, setting, shown):
    status, out, err = stty(tty_box, f"stty {setting} && stty")
    assert (status, err) == (0, "")
    assert out == "speed 38400 baud; line = 0;\n" + CHARACTERS + shown


def test_control_characters(tty_box):
    status, out, err = stty(tty_box, "stty intr ^- erase ^h kill ^? eof x quit 07 susp undef "
                            "min 2 time 1 && stty")
    assert (status, err) == (0, ""), err
    assert out.startswith("speed 38400 baud; line = 0;\n"
                          "intr = <undef>; quit = ^G; erase = ^H; kill = ^?; eof = x;")
    assert "susp = <undef>;" in out and "min = 2; time = 1;" in out
    status, out, err = stty(tty_box, "stty time 10 min 0 ek && stty -a")
    assert "erase = ^?; kill = ^U;" in out and "min = 0; time = 10;" in out


def test_recoverable_settings_come_back(tty_box):
    script = ('stty raw -echo intr ^A 9600; g=$(stty -g); stty sane 38400; stty "$g"; '
              'test "$(stty -g)" = "$g" && stty speed')
    assert stty(tty_box, script) == (0, "9600\n", "")


def test_speeds_window_size_and_line(tty_box):
    script = "stty 1200; stty speed; stty ospeed 2400; stty speed; stty rows 30 cols 100; " \
             "stty size; stty columns 7; stty size; stty line 3; stty -a | head -1"
    assert stty(tty_box, script) == (0, "1200\n2400\n30 100\n30 7\n"
                                     "speed 2400 baud; rows 30; columns 7; line = 3;\n", "")
    # An input speed of 0 asks for the output speed, which the terminal gives.
    assert stty(tty_box, "stty 4800; stty ispeed 0; echo $?; stty speed") == (0, "0\n4800\n", "")


@pytest.mark.parametrize("arguments, message", [
    ("-crt", "invalid argument '-crt'"),
    ("-x", "invalid argument '-x'"),
    ("crt -ax", "invalid argument '-ax'"),
    ("nosuch", "invalid number 'nosuch'"),
    ("12345", "invalid argument '12345'"),
    ("ispeed 12345", "invalid argument '12345'"),
    ("ospeed 4801", "invalid argument '4801'"),
    ("ispeed", "ispeed requires an argument"),
    ("intr", "intr requires an argument"),
    ("-F", "-F requires an argument"),
    ("-F /dev/tty -F /dev/tty", "only one device may be specified"),
    ("-a -g", "-a and -g are mutually exclusive"),
    ("-ag", "-a and -g are mutually exclusive"),
    ("-a raw", "modes may not be set when -a or -g is used"),
    ("-g 9600", "modes may not be set when -a or -g is used"),
    ("min 300", "number 300 is not in 0..255 range"),
    ("rows 0", "number 0 is not in 1..2147483647 range"),
    ("500:5:bf:8a3b:3", "invalid number '500:5:bf:8a3b:3'"),
    (RECOVERABLE.strip() + ":0", f"invalid number '{RECOVERABLE.strip()}:0'"),
    (RECOVERABLE.strip() + "x", f"invalid number '{RECOVERABLE.strip()}x'"),
    ("-F /dev/nosuch", "can't open '/dev/nosuch': No such file or directory"),
    ("-F /etc/passwd", "/etc/passwd: Inappropriate ioctl for device"),
])
def test_errors_change_nothing(tty_box, arguments, message):
    # Every argument is checked before the first is applied.
    status, out, err = stty(tty_box, f"stty raw 4800 {arguments}; echo $?; stty")
    assert err == f"stty: {message}\n"
    assert out == "1\n" + DEFAULT


def test_settings_the_terminal_refuses(tty_box):
    # This terminal keeps 8 bits without parity: it refuses the change alone
    # and drops it silently beside another; both must fail.
    assert stty(tty_box, "stty cs7") == (1, "", "stty: standard input: Invalid argument\n")
    assert stty(tty_box, "stty 4800 cs7") == \
        (1, "", "stty: standard input: cannot perform all requested operations\n")


def test_not_a_terminal(sandbox):
    result = sandbox.run("stty", stdin="")
    assert result.status == 1
    assert result.stderr == "stty: standard input: Inappropriate ioctl for device\n"


def test_lost_output(tty_box):
    result = tty_box.run(["pty_driver", "stty", "-a"], stdout_path="/dev/full")
    assert result.status == 1 and "standard output" in result.stderr


def test_lines_wrap_at_the_output_width(tty_box):
    result = tty_box.run(["pty_driver", "stty"], env={"COLUMNS": "40"})
    assert result.stdout.startswith("speed 38400 baud; line = 0;\n"
                                    "intr = ^C; quit = ^\\; erase = ^?;\n"
                                    "kill = ^U; eof = ^D; eol = <undef>;\n"
                                    "eol2 = <undef>; swtch = <undef>;\n")
