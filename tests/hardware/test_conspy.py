"""conspy over hand-made console images in the sandbox: the dump, and the
live view on a pseudo-terminal with a screen emulator (colours, changes,
the view's offsets, following the cursor, the three Escapes). Typing into
a real console is proved in the guest, in test_console_viewer.py."""

import dataclasses
import os

from cases import case, cases, contains
from terminal import Terminal

NORMAL = 0x07


def console_image(lines, columns, cursor=(0, 0), attributes=None):
    """A memory image: the header, then (character, attribute) cells;
    attributes maps (row, column) to an attribute byte."""
    attributes = attributes or {}
    data = bytearray([len(lines), columns, cursor[0], cursor[1]])
    for row, text in enumerate(lines):
        text = text.ljust(columns).encode("latin-1")
        for column in range(columns):
            data += bytes([text[column], attributes.get((row, column), NORMAL)])
    return bytes(data)


SCREEN = console_image(["hello   world", "", "second\x1bline"], 16, cursor=(2, 0),
                       attributes={(0, 0): 0x1e, (0, 1): 0x1e, (0, 2): 0x8c, (0, 3): 0x07})

# The device is a link to the image, so that a test can replace the image.
LINK = "ln -s /tmp/image /dev/vcsa3 && "


@cases(
    case("plain text without colours", "conspy -n -d 3",
         stdout="hello   world\n\nsecond.line\n"),
    case("colours: a change of background only, bright and blink switched on and off",
         "conspy -d -x 0 3",
         stdout=contains("\033[0;1;33;44mhe\033[5;31;40ml\033[0;37;40mlo   world   \n")),
    case("the view starts at the given column and row", "conspy -n -d -x 6 -y 2 3",
         stdout=".line\n"),
    case("a view beyond the console shows nothing", "conspy -n -d -x 40 3", stdout="\n\n\n"),
    case("a missing console device", "conspy -d 5", status=1,
         stderr="conspy: can't open '/dev/vcsa5': No such file or directory\n"),
    case("a console number out of range", "conspy -d 64", status=1,
         stderr=contains("64")),
    case("two console numbers", "conspy -d 1 2", status=1, stderr=contains("Usage: conspy")),
)
def test_conspy_dump(sandbox, case):
    sandbox.write("tmp/image", SCREEN)
    sandbox.check(dataclasses.replace(case, command=["sh", "-c", LINK + case.command]))


def replace_image(sandbox, image):
    sandbox.write("tmp/image.new", image)
    os.replace(sandbox.path("tmp/image.new"), sandbox.path("tmp/image"))


def start_view(sandbox, options, image, rows=10, columns=40):
    sandbox.write("tmp/image", image)
    return Terminal(sandbox, ["sh", "-c", LINK + "exec conspy " + options + " 3"], rows=rows,
                    columns=columns, send_in_key_mode=True)


def test_conspy_shows_the_console_and_its_changes(sandbox):
    term = start_view(sandbox, "-v", SCREEN)
    term.wait_for_text("hello   world")
    assert term.lines()[:3] == ["hello   world", "", "second.line"]
    cell = term.screen.buffer[0][0]
    assert (cell.fg, cell.bg, cell.bold) == ("brown", "blue", True)
    assert term.screen.buffer[0][3].fg == "white" and not term.screen.buffer[0][3].bold
    assert term.cursor == (2, 0)
    # One cell changes and the cursor moves: only that is redrawn.
    replace_image(sandbox, console_image(["hello   wOrld", "", "second\x1bline"], 16,
                                         cursor=(5, 2)))
    term.wait_for(lambda t: t.line(0) == "hello   wOrld" and t.cursor == (5, 2))
    # Ctrl-C is a key for the console, and an Escape, another key and two
    # Escapes do not end the view; three in a row do.
    term.send("\003\033x\033\033")
    replace_image(sandbox, console_image(["still here"], 16))
    term.wait_for_text("still here")
    term.send("\033\033\033")
    assert term.wait_exit() == 0


def test_conspy_view_offsets_and_following(sandbox):
    wide = console_image(["0123456789" * 5, "second row", "third row"], 50, cursor=(45, 2))
    term = start_view(sandbox, "-v -n -y 1", wide, rows=5, columns=20)
    term.wait_for_text("second row")
    assert term.lines()[:2] == ["second row", "third row"]
    # The cursor lies outside the view, so it is hidden.
    term.wait_for(lambda t: t.screen.cursor.hidden)
    term.send("\033\033\033")
    assert term.wait_exit() == 0

    term = start_view(sandbox, "-v -n -f", wide, rows=5, columns=20)
    # The view moves right until the cursor's column, 45, is its last.
    term.wait_for(lambda t: t.line(0) == ("0123456789" * 5)[26:46])
    assert term.cursor == (19, 2)
    term.send("\033\033\033")
    assert term.wait_exit() == 0
