"""The line editor and its key decoder, driven on a terminal through the
test driver (tests/lib/terminal/line_editor_driver.cpp)."""

import errno
import os

import pytest

from terminal import driver_path

ESC = "\x1b"
HISTORY = "0x1"
COMPLETION = "0x3"
PROMPT = "> "


class Editor:
    """The driver on a terminal; each line it read is logged as
    (result, errno, bytes)."""

    def __init__(self, sandbox, terminal, *args, prompt=PROMPT, rows=24, columns=80):
        self.sandbox = sandbox
        driver = sandbox.install(driver_path("line_editor_driver"))
        self.term = terminal([driver, "-o", "/tmp/log", "-p", prompt, *args], rows=rows,
                             columns=columns, send_in_key_mode=True)

    def results(self):
        try:
            text = self.sandbox.read("tmp/log").decode()
        except FileNotFoundError:
            return []
        rows = []
        for line in text.splitlines():
            result, error, data = line.split()
            rows.append((int(result), int(error), b"" if data == "-" else bytes.fromhex(data)))
        return rows

    def read(self, keys):
        """Types keys and waits for the next line to be read; returns it."""
        count = len(self.results())
        self.term.send(keys)
        self.term.wait_for(lambda t: len(self.results()) > count, what="the line")
        return self.results()[-1]


@pytest.fixture
def editor(sandbox, terminal):
    return lambda *args, **settings: Editor(sandbox, terminal, *args, **settings)


@pytest.mark.parametrize("keys, line", [
    ("hello", "hello"),
    ("helo\x02l", "hello"),                          # ^B then insert mid-line
    ("abc\x01X", "Xabc"),                            # ^A
    (f"bc{ESC}[Ha{ESC}[Fd", "abcd"),                 # Home, End
    (f"ac{ESC}OD{ESC}[Cb", "acb"),                   # Left, Right
    ("abc def\x02\x02\x02\x15", "def"),              # ^U deletes to the start
    ("abc def\x01\x06\x0b", "a"),                    # ^F, ^K
    ("echo foo bar  \x17", "echo foo "),             # ^W: blanks, then the word
    (f"one two{ESC}bX", "one Xtwo"),                 # Alt-b
    (f"one two{ESC}[1;5DX", "one Xtwo"),             # Ctrl-Left
    (f"one two\x01{ESC}fX", "oneX two"),             # Alt-f
    (f"one two\x01{ESC}d", " two"),                  # Alt-d
    (f"one two{ESC}\x7f", "one "),                   # Alt-Backspace
    (f"abc\x01{ESC}[3~", "bc"),                      # Delete
    ("abc\x01\x04", "bc"),                           # ^D on a non-empty line deletes
    ("abcd\x7f\x08", "ab"),                          # DEL and BS
    (f"a{ESC}[5~{ESC}[2~b", "ab"),                   # Page Up and Insert are ignored
    ("w\u00f6rld \u4e2d", "w\u00f6rld \u4e2d"),      # multibyte characters kept whole
    (b"\xc3(", "?("),                                # a broken sequence gives "?"
])
def test_editing_keys(editor, keys, line):
    ed = editor()
    keys = keys if isinstance(keys, bytes) else keys.encode()
    assert ed.read(keys + b"\r") == (len(line.encode()) + 1, 0, line.encode() + b"\n")


def test_wide_character_is_shown_as_question_mark(editor):
    ed = editor()
    ed.term.send("a\u4e2db")
    ed.term.wait_for_text("> a?b")


def test_interrupt_end_of_file_and_time_out(editor):
    ed = editor()
    assert ed.read("abc\x03") == (0, 0, b"")
    assert ed.read("\x04") == (-1, 0, b"")
    assert ed.term.wait_exit() == 0
    os.unlink(ed.sandbox.path("tmp/log"))
    ed = editor("-t", "100")
    ed.term.wait_for(lambda t: ed.results(), what="the time-out")
    assert ed.results() == [(-1, errno.EAGAIN, b"")]


def test_time_out_is_reported_whatever_saving_the_history_meets(editor):
    # The history file cannot be created: the read still ends as a time-out.
    ed = editor("-f", HISTORY, "-H", "/nonexistent/hist", "-t", "300")
    ed.term.send("abc")
    ed.term.wait_for(lambda t: ed.results(), what="the time-out")
    assert ed.results() == [(-1, errno.EAGAIN, b"abc")]


def test_line_is_capped_in_bytes_as_well_as_characters(editor):
    # A buffer of 8 holds 6 bytes, the newline and the NUL.
    ed = editor("-s", "8")
    assert ed.read("abcdefgh\r") == (7, 0, b"abcdef\n")
    ed.term.wait_for_text("> abcdef")
    # Five two-byte characters fit the character count but not the bytes: the
    # keys that would not fit are refused, not cut off later.
    assert ed.read("\u00f6" * 5 + "\r") == (7, 0, "\u00f6\u00f6\u00f6\n".encode())
    ed.term.wait_for(lambda t: "> \u00f6\u00f6\u00f6" in t.lines(), what="the refused keys unseen")


@pytest.mark.parametrize("prompt, width", [
    ("\u00f6\u00f6> ", 4),                 # characters, not bytes, are counted
    ("\\[\033[1m\\]\\u$ ", 6),             # escapes between \[ and \] count nothing
])
def test_prompt_width_places_wrapped_lines(editor, prompt, width):
    columns = 10
    ed = editor(prompt=prompt, columns=columns)
    text = "abcdefghijklmn"
    ed.term.send(text)
    first = columns - width
    ed.term.wait_for_text(text[first:first + columns])
    ed.term.send("\x01")
    ed.term.wait_for(lambda t: t.cursor == (width, 0), what="the cursor at the line start")
    ed.term.send("X")
    ed.term.wait_for(lambda t: t.line(1) == text[first - 1:first - 1 + columns], what="the line rewritten")
    assert ed.read("\r")[2] == ("X" + text + "\n").encode()


def test_history_browsing(editor):
    ed = editor("-f", HISTORY, "-L")
    for line in ("one", "two", "two", ""):
        ed.read(line + "\r")
    ed.term.wait_for_text("   1 two")
    assert "   2" not in ed.term.text()  # neither the repeat nor the empty line is kept
    ed.term.send("new\x10")
    ed.term.wait_for_text("> two")
    ed.term.send(f"{ESC}[A")
    ed.term.wait_for_text("> one")
    bells = ed.term.bells
    ed.term.send("\x10")
    ed.term.wait_for(lambda t: t.bells == bells + 1, what="the bell at the oldest line")
    ed.term.send("\x0e\x0e")
    ed.term.wait_for_text("> new")  # back to the line being typed
    ed.term.send(f"{ESC}[B")
    ed.term.wait_for(lambda t: t.bells == bells + 2, what="the bell on the new line")
    assert ed.read("\x10\x10\r")[2] == b"one\n"


def test_history_file_is_loaded_appended_and_shrunk(sandbox, editor):
    sandbox.write("tmp/hist", "a\n\nb\nc\n")
    ed = editor("-f", HISTORY, "-H", "/tmp/hist", "-l", "2")
    ed.term.send("\x10")
    ed.term.wait_for_text("> c")
    assert ed.read("\x10\r")[2] == b"b\n"  # only the newest two were loaded
    ed.read("b\r")  # the newest line again: not stored
    # The file grows by appends until it holds more than 4 x 2 lines, then
    # keeps the newest 2.
    for n in range(1, 5):
        ed.read(f"l{n}\r")
    assert sandbox.read("tmp/hist") == b"a\n\nb\nc\nb\nl1\nl2\nl3\nl4\n"
    ed.read("l5\r")
    assert sandbox.read("tmp/hist") == b"l4\nl5\n"
    assert os.stat(sandbox.path("tmp/hist")).st_mode & 0o777 == 0o600
    assert sorted(os.listdir(sandbox.path("tmp"))) == ["hist", "log"]


def test_history_rewrite_does_not_follow_a_planted_link(sandbox, editor):
    sandbox.write("tmp/victim", "keep\n")
    ed = editor("-f", HISTORY, "-H", "/tmp/hist", "-l", "1", "-i", "/tmp/pid")
    ed.term.wait_for(lambda t: os.path.exists(sandbox.path("tmp/pid")), what="the pid")
    pid = sandbox.read("tmp/pid").decode().strip()
    # Another user who can write the directory puts a link at the temporary's name.
    os.symlink("/tmp/victim", sandbox.path(f"tmp/hist.{pid}.new"))
    for n in range(5):  # the fifth line makes the file longer than 4 x 1 lines
        ed.read(f"l{n}\r")
    assert sandbox.read("tmp/victim") == b"keep\n"
    assert not os.path.islink(sandbox.path("tmp/hist"))
    assert sandbox.read("tmp/hist") == b"l4\n"


def test_reverse_search(editor):
    ed = editor("-f", HISTORY)
    for line in ("make all", "ls -l", "make test"):
        ed.read(line + "\r")
    ed.term.send("\x12ma")
    ed.term.wait_for_text("(reverse-i-search)'ma': make test")
    ed.term.send("\x12")
    ed.term.wait_for_text("(reverse-i-search)'ma': make all")
    bells = ed.term.bells
    ed.term.send("z")
    ed.term.wait_for(lambda t: t.bells == bells + 1, what="the bell for no match")
    ed.term.wait_for_text("(reverse-i-search)'ma': make all")
    assert ed.read("\r")[2] == b"make all\n"


def test_window_change_redraws_the_line(editor):
    ed = editor(columns=40)
    ed.term.send("abc")
    ed.term.wait_for_text("> abc")
    ed.term.resize(10, 30)
    ed.term.wait_for_output("\r> abc\x1b[J")
    assert ed.read("d\r")[2] == b"abcd\n"


def test_not_a_terminal_reads_a_plain_line(sandbox):
    driver = sandbox.install(driver_path("line_editor_driver"))
    result = sandbox.run([driver, "-p", "\\u> "], stdin="plain line\n")
    assert result.stdout.startswith("root> got 11 errno 0 [plain line]\n")


@pytest.mark.parametrize("keys, codes", [
    (f"{ESC}[A{ESC}OB{ESC}[5~{ESC}[1;5C", [-2, -3, -10, -68]),
    (f"{ESC}d{ESC}f{ESC}b{ESC}\x7f{ESC}\x08", [-45, -36, -37, -44, -44]),
    (f"{ESC}[12;40R", [(12 << 16 | 40) << 32 | (-256 & 0xFFFFFFFF)]),
    ("\x00\xc3", [0, 0xC3]),                   # plain bytes as themselves
])
def test_key_codes(sandbox, terminal, keys, codes):
    driver = sandbox.install(driver_path("line_editor_driver"))
    term = terminal([driver, "-k", "-o", "/tmp/log"])
    term.wait_for_text("keys")
    term.send(keys.encode("latin-1") + b"q")
    assert term.wait_exit() == 0
    logged = [int(line.split()[0]) for line in sandbox.read("tmp/log").decode().splitlines()]
    assert logged == codes + [ord("q")]


def test_lone_escape_and_key_time_out(sandbox, terminal):
    driver = sandbox.install(driver_path("line_editor_driver"))
    term = terminal([driver, "-k", "-t", "2000"])
    term.wait_for_text("keys")
    term.send(ESC + "x")  # an unknown byte after ESC comes as ESC, then itself
    term.wait_for_text("key 27 errno 0\nkey 120 errno 0")
    term.send(ESC)
    term.wait_for_text("key 27 errno 0\nkey 120 errno 0\nkey 27 errno 0")
    term.wait_for_text(f"key -1 errno {errno.EAGAIN}")
    term.send("q")
    assert term.wait_exit() == 0
