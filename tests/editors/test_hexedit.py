"""hexedit on a terminal: the lines it shows, and the file it leaves after
digits typed in place, past the end, and across its 64 KiB window."""

import pytest

from cases import case, cases, contains

CTRL_X = "\x18"
UP, DOWN, RIGHT, LEFT, PAGE_DOWN = "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1b[6~"


@cases(
    case("no operand", "hexedit", status=1, stderr=contains("Usage")),
    case("two operands", "hexedit /tmp/a /tmp/b", status=1, stderr=contains("Usage")),
    case("a missing file", "hexedit /tmp/nosuch", status=1, stderr=contains("/tmp/nosuch")),
)
def test_hexedit_refuses(sandbox, case):
    sandbox.check(case)


def hex_line(offset, data):
    """The line for 16 bytes from offset, as the screen shows it."""
    digits = "".join(f"{b:02X} " for b in data).ljust(48)
    chars = "".join(chr(b) if 0x20 <= b <= 0x7E else "." for b in data)
    return f"{offset:08x} {digits}{chars}".rstrip()


def editor(terminal, sandbox, content, rows=24):
    sandbox.write("tmp/f", content)
    term = terminal("hexedit /tmp/f", rows=rows, columns=80, send_in_key_mode=True)
    term.wait_for(lambda t: t.line(0) == hex_line(0, content[:16]), what="the first line")
    return term


def finish(term, sandbox):
    term.send(CTRL_X)
    assert term.wait_exit() == 0
    return sandbox.read("tmp/f")


def test_lines_and_cursor(terminal, sandbox):
    content = b"Hello, world!\x00\xff\x7f" + b"second line"
    term = editor(terminal, sandbox, content)
    assert term.lines()[:3] == [hex_line(0, content[:16]), hex_line(16, content[16:]),
                                "00000020"]
    assert term.screen.cursor.y == 0 and term.screen.cursor.x == 9
    term.send(RIGHT)
    term.wait_for(lambda t: t.screen.cursor.x == 10)
    term.send(RIGHT)
    term.wait_for(lambda t: t.screen.cursor.x == 12)
    term.send(LEFT + LEFT)
    term.wait_for(lambda t: t.screen.cursor.x == 9)
    term.send(DOWN)
    term.wait_for(lambda t: t.screen.cursor.y == 1)
    assert finish(term, sandbox) == content


@pytest.mark.parametrize("content, keys, expected", [
    pytest.param(b"ABC", "61", b"aBC", id="both digits of a byte"),
    pytest.param(b"ABC", RIGHT + RIGHT + "Ff", b"A\xffC", id="upper case digits"),
    pytest.param(b"ABC", "6" + LEFT + "5", b"QBC", id="left to the high digit"),
    pytest.param(b"AB", RIGHT * 4 + "43", b"ABC", id="a digit past the end grows the file"),
    pytest.param(b"", "7a7b", b"z{", id="an empty file grows"),
    pytest.param(b"x" * 20, DOWN + "30" + UP + "31", b"x1" + b"x" * 14 + b"0" + b"x" * 3,
                 id="up and down keep the column"),
    pytest.param(b"x" * 17, RIGHT * 32 + "39", b"x" * 16 + b"9", id="right wraps to the next line"),
    pytest.param(b"xy", RIGHT * 2 + LEFT * 2 + "2", b"(y", id="left wraps back"),
    pytest.param(b"x" * 20, DOWN * 3 + "4", b"x" * 16 + b"Hxxx", id="down stops at the end"),
])
def test_typing(terminal, sandbox, content, keys, expected):
    term = editor(terminal, sandbox, content)
    term.send(keys)
    term.wait_for(lambda t: sandbox.read("tmp/f") == expected, what=f"the file {expected!r}")
    assert finish(term, sandbox) == expected


def pattern(size):
    return bytes(i * 7 % 251 for i in range(size))


def test_go_to_and_the_window(terminal, sandbox):
    size = 200000
    content = pattern(size)
    term = editor(terminal, sandbox, content)
    expected = bytearray(content)

    def go_to(answer, offset):
        term.send("\r")
        term.wait_for_text("Go to (dec,0Xhex,0oct): ")
        term.send(answer + "\r")
        line = offset // 16 * 16
        term.wait_for(lambda t: t.line(t.screen.cursor.y) == hex_line(line, content[line:line + 16]),
                      what=f"the line of {offset:#x}")
        assert term.screen.cursor.x == 9 + (offset % 16) * 3

    go_to("0x10000", 0x10000)
    term.send("a1")
    expected[0x10000] = 0xA1
    go_to("999999", size - 1)
    term.send("b2")
    expected[size - 1] = 0xB2
    go_to("0100", 0o100)
    term.send("c3")
    expected[0o100] = 0xC3
    # Up from a window that starts at 8 KiB moves the window back.
    go_to("8960", 8960)
    term.send(UP * 49 + "d4")
    expected[8960 - 49 * 16] = 0xD4
    # Pages down from 65000 cross the end of the first window.
    go_to("65000", 65000)
    term.send(PAGE_DOWN * 162 + "e5")
    expected[65000 + 162 * 24 * 16] = 0xE5
    term.wait_for(lambda t: sandbox.read("tmp/f")[65000 + 162 * 24 * 16] == 0xE5)
    # A negative offset is clamped to the start, not read as a huge one.
    go_to("-5", 0)
    term.send("f6")
    expected[0] = 0xF6
    term.wait_for(lambda t: sandbox.read("tmp/f")[0] == 0xF6)
    assert finish(term, sandbox) == bytes(expected)


def test_an_empty_answer_leaves(terminal, sandbox):
    term = editor(terminal, sandbox, b"keep")
    term.send("\r")
    term.wait_for_text("Go to (dec,0Xhex,0oct): ")
    term.send("\r")
    assert term.wait_exit() == 0
    assert sandbox.read("tmp/f") == b"keep"
