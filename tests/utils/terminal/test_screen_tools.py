"""clear, reset and resize, and showkey's byte display: what they write, and
the terminal settings they leave behind."""

from pty_runs import on_terminal

CLEAR = "\x1b[H\x1b[J"
RESET = "\x1bc\x1b(B\x1b[m\x1b[J\x1b[?25h"


def test_clear_writes_home_and_clear_and_fails_when_it_cannot(sandbox):
    result = sandbox.run("clear")
    assert (result.status, result.stdout) == (0, CLEAR)
    assert sandbox.run("clear >&-").status == 1


def test_reset_does_nothing_off_a_terminal(sandbox):
    result = sandbox.run("reset")
    assert (result.status, result.stdout, result.stderr) == (0, "", "")


def test_reset_sends_the_reset_and_makes_the_settings_sane(tty_box):
    result = on_terminal(tty_box, "stty -echo -icanon raw; reset >/dev/pts/0; echo $?; stty -a")
    assert result.status == 0, result.stderr
    lines = result.stdout.split("\n")
    assert lines[0] == "0"
    settings = result.stdout.split()
    assert "icanon" in settings and "echo" in settings and "opost" in settings


def test_reset_output(terminal):
    term = terminal("sh -c 'stty -echo; reset; stty -a'")
    term.wait_for_text("isig icanon iexten echo")
    assert RESET.encode() in term.output


def test_resize_sets_the_size_the_cursor_reached(terminal):
    term = terminal("sh -c 'resize; stty size'")
    term.wait_for_output("\x1b7\x1b[r\x1b[999;999H\x1b[6n")
    term.send("\x1b[40;100R")
    term.wait_for_text("COLUMNS=100;LINES=40;export COLUMNS LINES;")
    term.wait_for_text("40 100")
    assert term.wait_exit() == 0


def test_resize_sets_nothing_for_an_answer_that_is_no_position(terminal):
    term = terminal("sh -c 'resize; echo status $?; stty size'")
    term.wait_for_output("\x1b[6n")
    term.send("\x1b[40xR")
    term.wait_for_text("status 1")
    term.wait_for_text("24 80")


def test_resize_gives_up_after_three_seconds_with_the_settings_restored(terminal):
    term = terminal("sh -c 'resize; echo status $?; stty -a'", timeout=20)
    term.wait_for_output("status 1")
    term.wait_for_text("isig icanon iexten echo")


def test_showkey_shows_each_byte_until_control_d(terminal):
    term = terminal("sh -c 'showkey -a; echo status $?; stty -a'")
    term.wait_for_text("Press any keys, program terminates on EOF (ctrl-D):")
    term.send("A\x1b")
    term.wait_for_text(" 65 0101 0x41")
    term.wait_for_text(" 27 0033 0x1b")
    term.send("\x04")
    term.wait_for_text("status 0")
    term.wait_for_text("isig icanon iexten echo")


def test_showkey_needs_a_console_keyboard_for_key_codes(terminal):
    """The failure leaves the terminal as it found it, not raw."""
    term = terminal("sh -c 'showkey -k; echo status $?; stty -a'")
    term.wait_for_text("showkey: KDGKBMODE: ")
    term.wait_for_text("status 1")
    term.wait_for_text("isig icanon iexten echo")
