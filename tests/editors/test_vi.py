"""vi on a terminal, judged by the file it writes, the screen and the
terminal it leaves behind."""

import os
import re
import termios

import pytest

from vi_terminal import ESC, STATUS_ROW


def edit(vi, content, keys, extra_files=None, sandbox=None):
    """Types keys (every ESC ends insert or replace mode), writes and quits;
    returns the file."""
    editor = vi(content)
    for name, text in (extra_files or {}).items():
        editor.sandbox.write(name, text)
    parts = re.split(ESC + r"(?!\[|O[A-DHF])", keys)
    for part in parts[:-1]:
        editor.insert(part)
    editor.type(parts[-1])
    assert editor.quit(":wq\r") == 0
    return editor.file()


@pytest.mark.parametrize("content, keys, expected", [
    pytest.param("abc\n", f"iX{ESC}", "Xabc\n", id="insert"),
    pytest.param("a\nb\n", "Gddu", "a\nb\n", id="dd on the last line and u restore its newline"),
    pytest.param("a\nb", "", "a\nb\n", id="a last line gets its newline"),
    pytest.param("abc\n", "ddu", "abc\n", id="dd of the only line and u"),
    pytest.param("one two\n", "dw", "two\n", id="dw leaves the second word"),
    pytest.param("one two\n", f"cwX{ESC}", "X two\n", id="cw keeps the blank"),
    pytest.param("a\n   b\n", "J", "a b\n", id="J joins with one blank"),
    pytest.param("abcdefgh\n", "3x.", "gh\n", id="dot repeats 3x"),
    pytest.param("abc\nd\n", "l5x", "a\nd\n", id="5x stops at the line end"),
    pytest.param("\nx\n", "d$x", "\nx\n", id="d$ and x on an empty line"),
    pytest.param("1\n2\n3\n", "ddp", "2\n1\n3\n", id="ddp"),
    pytest.param("1\n2\n", "jyyP", "1\n2\n2\n", id="yyP"),
    pytest.param("1\n2\n3\n", "j3dd", "1\n", id="3dd past the end"),
    pytest.param("1\n2\n\n3\n", "d}", "3\n", id="d to the paragraph end"),
    pytest.param("a\n", ">>", "\ta\n", id="shift right"),
    pytest.param("a\n", ">>u", "a\n", id="shift right undone"),
    pytest.param("\t\tb\n        c\n", "<<j<<", "\tb\nc\n", id="shift left"),
    pytest.param("a\n  b\n", "j<<u", "a\n  b\n", id="shift left undone"),
    pytest.param("aB\n", "~~", "Ab\n", id="tilde"),
    pytest.param("abc\n", "lrX", "aXc\n", id="r"),
    pytest.param("abc\n", "xp", "bac\n", id="xp"),
    pytest.param("abc def\n", "wD", "abc \n", id="D"),
    pytest.param("abc def\n", f"wCx{ESC}", "abc x\n", id="C"),
    pytest.param("a\n", f"ob{ESC}Oc{ESC}", "a\nc\nb\n", id="o and O"),
    pytest.param("a\n", f"Ab{ESC}", "ab\n", id="A"),
    pytest.param("abc\n", f"RXYZW{ESC}", "XYZW\n", id="R replaces, then extends"),
    pytest.param("abc\n", f"A\x7f\x7f\x7f{ESC}u", "abc\n", id="backspaces undone in order"),
    pytest.param("", f"i{'x' * 300}{ESC}u", "x" * 256 + "\n", id="undo of typing in runs of 256"),
    pytest.param("", f"i{'x' * 300}{ESC}uu", "\n", id="two undos remove all typing"),
    pytest.param("1\n2\n", '"ayyj"ap', "1\n2\n1\n", id="named register"),
    pytest.param("1\n2\n3\n4\n", "majj:'a,.d\r", "4\n", id="mark as ex address"),
    pytest.param("abc foo\n", "/foo\rx", "abc oo\n", id="search"),
    pytest.param("abc\n", "xxU", "abc\n", id="U restores the line"),
    pytest.param("ABC\n", ":s/b/x/\r", "AxC\n", id="search ignores case by default"),
    pytest.param("ABC b\n", ":set noic\r:s/b/x/\r", "ABC x\n", id="set noic"),
    pytest.param("aaa\n", ":s/a/b/\r", "baa\n", id="s first"),
    pytest.param("aaa\n", ":s/a/b/g\r", "bbb\n", id="s global"),
    pytest.param("aaa\n", ":s/a/bab/g\ru", "aaa\n", id="s undone at once"),
    pytest.param("a1\na2\nc\n", ":%s/a/xy/g\r", "xy1\nxy2\nc\n", id="s on all lines"),
    pytest.param("a b\n", ":s/ /-/\r", "a-b\n", id="s takes blanks"),
    pytest.param("ab\n", ":s//x/g\r", "xab\n", id="empty find text does not loop"),
    pytest.param("1\n2\n3\n4\n", ":1,3d\r", "4\n", id="ex delete"),
    pytest.param("1\n2\n3\n", ":$\rx", "1\n2\n\n", id="dollar address"),
    pytest.param("1\n2\n", ":%y\rGp", "1\n2\n1\n2\n", id="ex yank"),
    pytest.param("x\n", f"i\x16\x01{ESC}", "\x01x\n", id="ctrl-v inserts literally"),
    pytest.param("x\n", f"i\xe9{ESC}", "\xe9x\n", id="high bytes are inserted"),
    pytest.param("  a\n", f":set ai\rA\rx{ESC}", "  a\n  x\n", id="autoindent"),
    pytest.param("x\n", f"iab{ESC}[Dc{ESC}u", "abx\n", id="a cursor key ends the run of typing"),
    pytest.param("ab\n", f"a{ESC}[3~{ESC}", "a\n", id="the delete key in insert mode"),
])
def test_editing(vi, content, keys, expected):
    assert edit(vi, content, keys) == expected.encode("latin-1")


def test_read_is_recorded_and_undone(vi):
    editor = vi("1\n2\n")
    editor.sandbox.write("tmp/g", "x\ny")
    editor.ex("r /tmp/g")
    editor.wait_status("'/tmp/g' 2L, 4C")
    editor.ex("w /tmp/read")
    editor.type("u")
    editor.wait_status("Undo")
    assert editor.quit(":wq\r") == 0
    assert editor.file("tmp/read") == b"1\nx\ny\n2\n"
    assert editor.file() == b"1\n2\n"


@pytest.mark.parametrize("keys, quits", [
    pytest.param(":r /tmp/g\r", False, id="read"),
    pytest.param("x:w\rux", False, id="write, undo and one more change"),
    pytest.param("x:w /tmp/other\r", False, id="written to another file"),
    pytest.param(":f /tmp/new\r", False, id="renamed"),
    pytest.param("xu", True, id="undone to the loaded text"),
    pytest.param("x:w\r", True, id="written"),
    pytest.param("x:w\rxu", True, id="back to the written text"),
])
def test_modified_state(vi, keys, quits):
    editor = vi("abc\n")
    editor.sandbox.write("tmp/g", "g\n")
    editor.type(keys)
    editor.ex("q")
    if quits:
        assert editor.quit("") == 0
        return
    editor.wait_status("No write since last change (:q! overrides)")
    assert editor.quit() == 0


def test_long_bottom_line_and_initial_commands_are_not_cut(vi):
    long_name = "/tmp/" + "n" * 200
    editor = vi("a\n", args="-c :s/a/" + "b" * 150 + "/",
                env={"EXINIT": ":s/a/" + "c" * 150 + "a/"})
    editor.ex("w " + long_name)
    editor.term.wait_for_text("[Hit return to continue]")
    editor.type("\r")
    assert editor.quit() == 0
    assert editor.file(long_name) == b"c" * 150 + b"b" * 150 + b"\n"


def test_a_failed_write_is_shown_and_keeps_the_buffer_modified(vi):
    editor = vi("abc\n")
    editor.ex("w /dev/full")
    editor.wait_status("'/dev/full' No space left on device")
    editor.ex("w /nodir/f")
    editor.wait_status("'/nodir/f' No such file or directory")
    editor.type("x")
    editor.ex("f /dev/full")
    editor.type("ZZ")
    editor.wait_status("Write error: No space left on device")
    editor.ex("q")
    editor.wait_status("No write since last change")
    assert editor.quit() == 0
    assert editor.file() == b"abc\n"


def test_screen_shows_tabs_controls_and_high_bytes(vi):
    editor = vi(b"ab\tc\x01d\xe9\n" + b"x" * 200 + b"\n")
    term = editor.term
    term.wait_for(lambda t: t.line(0) == "ab      c^Ad." and t.line(2) == "~")
    assert term.line(1) == "x" * 80
    editor.type("j$")
    term.wait_for(lambda t: t.line(1) == "x" * 80 and t.cursor == (79, 1))
    assert term.line(0) == ""
    editor.type("0")
    term.wait_for(lambda t: t.line(0) == "ab      c^Ad." and t.cursor == (0, 1))
    assert editor.status().startswith("- /tmp/f 2/2 100%")
    assert editor.quit() == 0
    assert editor.modes[3] & termios.ICANON and editor.modes[3] & termios.ECHO
    assert editor.modes[1] & termios.ONLCR and editor.modes[0] & termios.ICRNL
    assert editor.term.output.endswith(b"\x1b[?1049l")


def test_search_messages(vi):
    editor = vi("foo\nbar\nfoo\n")
    editor.type("/nothing\r")
    editor.wait_status("Pattern not found")
    editor.type("G/foo\r")
    editor.wait_status("search hit BOTTOM, continuing at TOP")
    editor.term.wait_for(lambda t: t.cursor == (0, 0))
    editor.type("?bar\r")
    editor.wait_status("search hit TOP, continuing at BOTTOM")
    editor.term.wait_for(lambda t: t.cursor == (0, 1))
    assert editor.quit() == 0


def test_messages_of_commands(vi):
    editor = vi("abc\n")
    editor.type("gx")
    editor.wait_status("'gx' is not implemented")
    editor.ex("set tabstop=40")
    editor.ex("set noai sm")
    editor.ex("set")
    editor.wait_status("noautoindent noflash ignorecase showmatch tabstop=8")
    editor.ex("frob")
    editor.wait_status("'frob' is not implemented")
    editor.type("u")
    editor.wait_status("Already at oldest change")
    editor.insert("A)")
    editor.term.wait_for(lambda t: t.bells > 0, what="a bell for a bracket without partner")
    editor.type("yy")
    editor.wait_status("Yank 1 lines (5 chars) using [D]")
    editor.ex("s/)/)/")
    editor.wait_status("Put 0 lines (1 chars) from [D]")
    editor.type("0:\x7fx")
    editor.term.wait_for(lambda t: t.line(0) == "bc)")
    assert editor.quit() == 0


def test_read_only(vi):
    editor = vi("abc\n", args="-R")
    editor.type("x")
    editor.ex("w")
    editor.wait_status("'/tmp/f' is read only")
    editor.ex("w!")
    editor.wait_status("'/tmp/f' 1L, 3C")
    assert editor.quit(":q\r") == 0
    assert editor.file() == b"bc\n"


def test_a_file_that_could_not_be_read_is_not_written_over(sandbox, vi):
    sandbox.write("tmp/f", "secret\n", mode=0o622)
    editor = vi(user=(65534, 65534))
    editor.wait_status("'/tmp/f' Permission denied")
    editor.ex("wq")
    editor.wait_status("'/tmp/f' is read only")
    assert editor.quit() == 0
    assert sandbox.read("tmp/f") == b"secret\n"


def test_x_on_an_unmodified_buffer_writes_nothing(vi):
    editor = vi("abc")
    assert editor.quit(":x\r") == 0
    assert editor.file() == b"abc"


def test_files_in_turn(sandbox, vi):
    sandbox.write("tmp/f", "one\n")
    sandbox.write("tmp/g", "two\n")
    editor = vi(args="-c :s/o/O/ /tmp/f /tmp/g", name="")
    editor.ex("w")
    editor.ex("q")
    editor.wait_status("1 more file(s) to edit")
    editor.ex("n")
    editor.term.wait_for(lambda t: t.line(0) == "two")
    editor.ex("p")
    editor.term.wait_for(lambda t: t.line(0) == "One")
    editor.ex("n")
    editor.term.wait_for(lambda t: t.line(0) == "two")
    editor.ex("n")
    editor.wait_status("No more files to edit")
    assert editor.quit(":q\r") == 0
    assert editor.file() == b"One\n"


def test_resize_and_interrupt(vi):
    editor = vi("abc\n")
    editor.resize(30, 100)
    editor.wait_mode("-")
    editor.type("iX")
    editor.wait_mode("I")
    editor.type("\x03")
    editor.wait_mode("-")
    editor.type("x")
    assert editor.quit(":wq\r") == 0
    assert editor.file() == b"abc\n"


def test_suspend_and_resume_under_a_shell(sandbox, terminal):
    sandbox.write("tmp/f", "abc\n")
    term = terminal(["sh", "-i"], env={"PS1": "$ ", "HOME": "/root"})
    term.wait_for_text("$")
    term.send("vi /tmp/f\r")
    term.wait_for(lambda t: t.line(STATUS_ROW).startswith("- /tmp/f"))
    term.send("x")
    term.wait_for(lambda t: t.line(0) == "bc")
    term.send("\x1a")
    term.wait_for_text("Stopped")
    term.send("fg\r")
    term.wait_for(lambda t: t.line(0) == "bc" and t.line(STATUS_ROW).startswith("- /tmp/f"))
    term.send(":wq\r")
    term.wait_for(lambda t: t.line(STATUS_ROW).startswith("$"))
    term.send("exit\r")
    assert term.wait_exit() == 0
    assert sandbox.read("tmp/f") == b"bc\n"


@pytest.mark.parametrize("content, keys, cursor", [
    ("foo bar.baz qux\n", "w", (4, 0)),
    ("foo bar.baz qux\n", "ww", (7, 0)),
    ("foo bar.baz qux\n", "3w", (8, 0)),
    ("foo bar.baz qux\n", "ee", (6, 0)),
    ("foo bar.baz qux\n", "$bb", (8, 0)),
    ("foo bar.baz qux\n", "$3b", (7, 0)),
    ("foo bar.baz qux\n", "WW", (12, 0)),
    ("foo bar.baz qux\n", "EE", (10, 0)),
    ("foo bar.baz qux\n", "$B", (12, 0)),
    ("foo\n\nbar\n", "w", (0, 1)),
    ("foo\nbar\n", "jb", (0, 0)),
    ("foo  \n  bar\n", "ee", (4, 1)),
    ("a b a b a\n", "fa;", (8, 0)),
    ("a b a b a\n", "fa;,", (4, 0)),
    ("a b a b a\n", "tb", (1, 0)),
    ("a b a b a\n", "tb;", (1, 0)),
    ("(a[b]c)\n", "%", (6, 0)),
    ("x (a)\n", "%", (4, 0)),
    ("1\n2\n3\n4\n", "G", (0, 3)),
    ("1\n2\n3\n4\n", "G2G", (0, 1)),
    ("1\n2\n3\n4\n", "Ggg", (0, 0)),
    ("1\n2\n3\n4\n", ":3\r", (0, 2)),
    ("abcdef\nab\nabcdef\n", "$jj", (1, 2)),
    ("abcdef\n", "5|", (4, 0)),
    ("   abc\n", "$^", (3, 0)),
    ("a\n\nb\n\nc\n", "}}", (0, 3)),
    ("a\n\nb\n\nc\n", "G{", (0, 3)),
    ("1\n2\n3\n4\n5\n", "L", (0, 4)),
    ("1\n2\n3\n4\n5\n", "GH", (0, 0)),
    ("1\n2\n3\n", "jmaggj'a", (0, 1)),
    ("a\tb\n", "l", (7, 0)),
    ("a\tb\n", "ll", (8, 0)),
    ("ab\n", "$l", (1, 0)),
    ("ab\n", "hh", (0, 0)),
    ("1\n  2\n", "+", (2, 1)),
    ("1\n  2\n", "j-", (0, 0)),
    ("".join(f" {n}\n" for n in range(1, 21)), "xGx''", (0, 0)),
    ("".join(f" {n}\n" for n in range(1, 21)), "xGx" + "''" * 2, (1, 19)),
])
def test_motions(vi, content, keys, cursor):
    editor = vi(content)
    editor.type(keys)
    editor.term.wait_for(lambda t: t.cursor == cursor, timeout=3, what=f"cursor at {cursor}")
    assert editor.quit() == 0


def test_scrolling(vi):
    editor = vi("".join(f"line {n}\n" for n in range(1, 101)))
    term = editor.term
    editor.type("\x06")
    term.wait_for(lambda t: t.line(0) == "line 23")
    editor.type("\x02")
    term.wait_for(lambda t: t.line(0) == "line 1")
    editor.type("\x04")
    term.wait_for(lambda t: t.line(0) == "line 12")
    editor.type("\x05")
    term.wait_for(lambda t: t.line(0) == "line 13")
    editor.type("\x19\x19")
    term.wait_for(lambda t: t.line(0) == "line 11")
    editor.type("50Gz.")
    term.wait_for(lambda t: t.line(11) == "line 50" and t.cursor == (0, 11))
    editor.type("z\r")
    term.wait_for(lambda t: t.line(0) == "line 50")
    editor.type("G")
    term.wait_for(lambda t: t.line(11) == "line 100" and t.cursor == (0, 11))
    assert editor.quit() == 0


def test_repeat_of_an_insert_and_of_a_change(vi):
    editor = vi("a b c\n")
    editor.insert("ix-")
    editor.type("ww.")
    editor.term.wait_for(lambda t: t.line(0) == "x-a x-b c")
    editor.insert("wcwY")
    editor.type("w.")
    editor.term.wait_for(lambda t: t.line(0) == "x-a x-Y Y")
    assert editor.quit(":wq\r") == 0
    assert editor.file() == b"x-a x-Y Y\n"


def test_ex_file_commands(sandbox, vi):
    sandbox.write("tmp/g", "gee\n")
    editor = vi("eff\n")
    term = editor.term
    editor.ex("=")
    editor.wait_status("1")
    editor.type("x")
    editor.ex("e /tmp/g")
    editor.wait_status("No write since last change (:e! overrides)")
    editor.ex("e! /tmp/g")
    editor.wait_status("'/tmp/g' 1L, 4C")
    term.wait_for(lambda t: t.line(0) == "gee")
    editor.ex("e /tmp/new")
    editor.wait_status("'/tmp/new' [New file] 1L, 1C")
    editor.insert("inew")
    editor.ex("f")
    editor.wait_status("/tmp/new [Modified]")
    editor.ex("1f x")
    editor.wait_status("No address allowed on this command")
    editor.ex("x")
    assert editor.quit("") == 0
    assert sandbox.read("tmp/new") == b"new\n"
    assert sandbox.read("tmp/f") == b"eff\n"


def test_without_a_file_name(sandbox, vi):
    editor = vi(name="")
    editor.insert("ihi")
    editor.type("ZZ")
    editor.wait_status("No current filename")
    editor.ex("w /tmp/named")
    editor.wait_status("'/tmp/named' 1L, 3C")
    assert editor.quit(":q\r") == 0
    assert sandbox.read("tmp/named") == b"hi\n"


def test_wn_and_rewind(sandbox, vi):
    sandbox.write("tmp/f", "f\n")
    sandbox.write("tmp/g", "g\n")
    editor = vi(args="/tmp/f /tmp/g", name="")
    editor.type("x")
    editor.ex("rew")
    editor.wait_status("No write since last change (:rew! overrides)")
    editor.ex("wn")
    editor.term.wait_for(lambda t: t.line(0) == "g")
    editor.ex("rew")
    editor.term.wait_for(lambda t: t.line(0) == "")
    editor.ex("n!")
    editor.term.wait_for(lambda t: t.line(0) == "g")
    assert editor.quit(":q\r") == 0
    assert sandbox.read("tmp/f") == b"\n"


def test_shell_escape_and_features(vi):
    editor = vi("a\n")
    editor.ex("!echo out; exit 3")
    editor.term.wait_for_text("out")
    editor.term.wait_for_text("shell returned 3")
    editor.term.wait_for_text("[Hit return to continue]")
    editor.type("\r")
    editor.term.wait_for(lambda t: t.line(0) == "a")
    editor.ex("features")
    editor.term.wait_for_text("\tJob suspend and resume with ^Z".replace("\t", "        "))
    editor.type("\r")
    editor.term.wait_for(lambda t: t.line(0) == "a")
    editor.ex("version")
    editor.wait_status("Korvane v1.32.0")
    assert editor.quit() == 0


def test_features_option(sandbox):
    result = sandbox.run("vi -H")
    assert result.stdout.startswith("These features are available:\n\tPattern searches")
    assert "Usage: vi" in result.stderr


def test_keys_typed_at_once_after_escape(vi):
    editor = vi("")
    editor.type("iab\x1b[Dc\x1bx\x1bOz\x1bZZ")
    editor.term.wait_for(lambda t: not t.child.isalive(), what="vi to end")
    assert editor.term.wait_exit() == 0
    assert editor.file() == b"z\nab\n"


@pytest.mark.parametrize("keys, expected", [
    ("ix\x1b:wq\r", b"xabc\n"),
    ("ix\x1bx\x1b\x1b:wq\r", b"abc\n"),
    ("A\x1b[Dy\x1bZZ", b"abyc\n"),
])
def test_keys_piped_in_while_the_size_is_asked(sandbox, keys, expected):
    """Without a terminal vi asks for the screen size; the keys already
    waiting, ESC among them, are kept for the editor."""
    sandbox.write("tmp/f", "abc\n")
    result = sandbox.run("vi /tmp/f", stdin=keys.encode(), timeout=30)
    assert (result.status, sandbox.read("tmp/f")) == (0, expected), result.stderr


@pytest.mark.parametrize("command, expected", [
    ("r /tmp/g", "1\nx\n2\n3\n"),
    ("0r /tmp/g", "x\n1\n2\n3\n"),
    ("2r /tmp/g", "1\n2\nx\n3\n"),
    ("$r /tmp/g", "1\n2\n3\nx\n"),
])
def test_read_places(sandbox, vi, command, expected):
    sandbox.write("tmp/g", "x")
    editor = vi("1\n2\n3\n")
    editor.ex(command)
    editor.wait_status("'/tmp/g' 1L, 2C")
    assert editor.quit(":wq\r") == 0
    assert editor.file() == expected.encode()


def test_a_write_protected_file_is_not_replaced_when_forced(sandbox, vi):
    sandbox.write("tmp/f", "abc\n", mode=0o444)
    os.chown(sandbox.path("tmp/f"), 65534, 65534)
    editor = vi(user=(65534, 65534))
    editor.type("x")
    editor.ex("w!")
    editor.wait_status("'/tmp/f' Permission denied")
    assert editor.quit() == 0
    assert sandbox.read("tmp/f") == b"abc\n"
