"""less on a terminal: the screen it shows for keys, the files it writes, and
its reading of a pipe that grows and of a file too large to hold."""

import os
import threading

import pytest

from cases import case, cases, contains

HUNDRED = "".join(f"line{n}\n" for n in range(1, 101))


@cases(
    case("without a terminal it copies", "less /tmp/a -", stdin="in\n", stdout=HUNDRED + "in\n",
         files={"tmp/a": HUNDRED}),
    case("a missing file", "less /tmp/nosuch", status=1, stderr=contains("/tmp/nosuch")),
)
def test_less_without_a_terminal(sandbox, case):
    sandbox.check(case)


def pager(terminal, sandbox, args="", content=HUNDRED, rows=10, columns=40, env=None):
    sandbox.write("tmp/a", content)
    term = terminal(f"less {args} /tmp/a", rows=rows, columns=columns, env=env,
                    send_in_key_mode=True)
    term.wait_for_key_mode()
    return term


def top_is(term, text):
    term.wait_for(lambda t: t.line(0) == text, what=f"{text!r} on the top row")


def status_is(term, text):
    term.wait_for(lambda t: t.lines()[-1] == text, what=f"status {text!r}")


def test_text_fills_every_row_but_the_last(terminal, sandbox):
    term = pager(terminal, sandbox)
    status_is(term, "/tmp/a")
    assert term.lines()[:-1] == [f"line{n}" for n in range(1, 10)]
    assert term.screen.buffer[9][0].reverse
    term.send("q")
    assert term.wait_exit() == 0


def test_scrolling(terminal, sandbox):
    term = pager(terminal, sandbox)
    steps = [("j", "line2"), ("k", "line1"), (" ", "line10"), ("b", "line1"), ("d", "line5"),
             ("u", "line1"), ("G", "line92"), ("g", "line1"), ("50g", "line50"),
             ("y", "line49"), ("3\r", "line52"), ("50p", "line51"), ("\x1b[B", "line52"),
             ("\x1b[6~", "line61"), (">", "line92")]
    for keys, top in steps:
        term.send(keys)
        top_is(term, top)
    status_is(term, "(END)")
    assert term.line(8) == "line100"
    term.send(" ")
    top_is(term, "line92")


@pytest.mark.parametrize("args, content, rows", [
    pytest.param("-N", "a\nb\n", ["      1 a", "      2 b", "        ~"], id="line numbers"),
    pytest.param("-~", "a\n", ["a", ""], id="no tilde past the end"),
    pytest.param("", "x" * 40 + "\nnext\n", ["x" * 40, "next"], id="exact width, no empty row"),
    pytest.param("", "a" * 40 + "\tX\n", ["a" * 40, "        X"], id="a tab past the width wraps"),
    pytest.param("", "y" * 50 + "\nz\n", ["y" * 40, "y" * 10, "z"], id="a long line wraps"),
    pytest.param("-S", "y" * 50 + "\nz\n", ["y" * 40, "z"], id="-S cuts"),
    pytest.param("", "b\bbold u\b_x\n", ["bold _x"], id="overstrike keeps the last character"),
    pytest.param("-R", "\x1b[1;31mred\x1b[m plain\n", ["red plain"], id="-R drops colours"),
    pytest.param("", "a\0b\x01\n", ["a@bA"], id="control characters"),
])
def test_how_lines_are_shown(terminal, sandbox, args, content, rows):
    term = pager(terminal, sandbox, args, content=content)
    term.wait_for(lambda t: t.lines()[:len(rows)] == rows, what=f"rows {rows}")


def test_control_characters_in_reverse_video(terminal, sandbox):
    term = pager(terminal, sandbox, content="a\0b\n")
    top_is(term, "a@b")
    assert [term.screen.buffer[0][x].reverse for x in range(3)] == [False, True, False]


def test_chopped_lines_move_by_logical_lines(terminal, sandbox):
    term = pager(terminal, sandbox, "-S", content="w" * 90 + "\n" + HUNDRED)
    top_is(term, "w" * 40)
    term.send("j")
    top_is(term, "line1")
    term.send("-Sg")
    term.wait_for(lambda t: t.lines()[:4] == ["w" * 40, "w" * 40, "w" * 10, "line1"])


def test_long_status_line(terminal, sandbox):
    term = pager(terminal, sandbox, "-M")
    status_is(term, "/tmp/a lines 1-9/100 9%")
    term.send("G")
    status_is(term, "/tmp/a lines 92-100/100 (END)")


def test_one_unterminated_line_has_no_percentage(terminal, sandbox):
    # Its total of newlines is 0; the share is not worked out from it.
    term = pager(terminal, sandbox, "-M", content="q" * 2000, rows=5)
    status_is(term, "/tmp/a lines 1-1/0")
    term.send("=")
    status_is(term, "/tmp/a lines 1-1/0")
    term.send("q")
    assert term.wait_exit() == 0


def test_search(terminal, sandbox):
    term = pager(terminal, sandbox)
    term.send("/line5\r")
    top_is(term, "line5")
    assert term.screen.buffer[0][0].reverse and not term.screen.buffer[1][0].reverse
    term.send("n")
    top_is(term, "line50")
    term.send("2n")
    top_is(term, "line52")
    term.send("N")
    top_is(term, "line51")
    term.send("?ne1\r")
    top_is(term, "line19")
    term.send("/nothing\r")
    status_is(term, "No matches found")
    term.send("/a[\r")
    # The C library's text for the error.
    term.wait_for(lambda t: t.lines()[-1] in ("Invalid regular expression",
                                             "Unmatched [, [^, [:, [., or [="),
                  what="the regex error")


def test_search_ignoring_case(terminal, sandbox):
    content = HUNDRED + "FINAL\n" + HUNDRED
    term = pager(terminal, sandbox, "-I", content=content)
    term.send("/final\r")
    top_is(term, "FINAL")


def test_marks(terminal, sandbox):
    term = pager(terminal, sandbox)
    for keys, top in [("10g", "line10"), ("ma", "line10"), ("20g", "line20"), ("ma", "line20"),
                      ("30g", "line30"), ("'a", "line20")]:
        term.send(keys)
        top_is(term, top)
    term.send("'z")
    status_is(term, "Mark not set")
    term.send("m1")
    status_is(term, "Invalid mark letter")


def test_a_mark_keeps_its_line_when_the_lines_are_cut_again(terminal, sandbox):
    # 35 columns fit a row of 40, but not the 32 left beside line numbers.
    lines = [f"mark{n}".ljust(35, ".") for n in range(1, 41)]
    term = pager(terminal, sandbox, content="\n".join(lines) + "\n")
    term.send("10g")
    top_is(term, lines[9])
    term.send("mag-N")
    top_is(term, "      1 " + lines[0][:32])
    term.send("'a")
    top_is(term, "     10 " + lines[9][:32])


def test_the_fifteenth_mark_replaces_the_first(terminal, sandbox):
    term = pager(terminal, sandbox)
    letters = "abcdefghijklmno"
    for n, letter in enumerate(letters, 1):
        term.send(f"{n}g")
        top_is(term, f"line{n}")
        term.send(f"m{letter}")
    term.send("50g")
    top_is(term, "line50")
    term.send("'a")
    status_is(term, "Mark not set")
    term.send("'b")
    top_is(term, "line2")
    term.send("'o")
    top_is(term, "line15")


def test_saving_joins_wrapped_pieces_and_keeps_nul(terminal, sandbox):
    content = "z" * 100 + "\n" + "a\0b\n" + "end"
    term = pager(terminal, sandbox, content=content)
    term.send("s/tmp/log\r")
    status_is(term, "Done")
    assert sandbox.read("tmp/log") == (content + "\n").encode()
    term.send("s/nosuch/log\r")
    status_is(term, "Error opening log file")


def test_quit_when_it_fits(terminal, sandbox):
    sandbox.write("tmp/a", "only\nlines\n")
    term = terminal("less -F /tmp/a", rows=10, columns=40)
    assert term.wait_exit() == 0
    assert term.lines()[:2] == ["only", "lines"]


def test_quit_at_the_end(terminal, sandbox):
    term = pager(terminal, sandbox, "-E")
    term.send("G")
    assert term.wait_exit() == 0
    assert "line100" in term.text()


def test_several_files(terminal, sandbox):
    sandbox.write("tmp/b", "bee\n")
    sandbox.write("tmp/c", "sea\n")
    sandbox.write("tmp/a", HUNDRED)
    term = terminal("less /tmp/a /tmp/b", rows=10, columns=60, send_in_key_mode=True)
    status_is(term, "/tmp/a (file 1 of 2)")
    term.send(":n")
    top_is(term, "bee")
    status_is(term, "/tmp/b (file 2 of 2)")
    term.send(":n")
    status_is(term, "No next file")
    term.send(":p")
    top_is(term, "line1")
    term.send(":p")
    status_is(term, "No previous file")
    term.send("G:f")
    status_is(term, "/tmp/a (file 1 of 2) lines 92-100/100 (END) - next: /tmp/b")
    term.send("E/tmp/nosuch\r")
    status_is(term, "Cannot read this file")
    term.send("E/tmp/c\r")
    top_is(term, "sea")
    status_is(term, "/tmp/c")


def test_brackets(terminal, sandbox):
    content = "f(x\n" + "".join(f"in{n}\n" for n in range(12)) + ")\nafter\n" + HUNDRED
    term = pager(terminal, sandbox, content=content)
    term.send("(")
    term.wait_for(lambda t: t.line(8) == ")", what="the closing bracket on the bottom row")
    term.send(")")
    top_is(term, "f(x")
    term.send("j[")
    status_is(term, "No bracket in top line")


def test_a_resize_wraps_again(terminal, sandbox):
    term = pager(terminal, sandbox, content="r" * 50 + "\nnext\n")
    term.wait_for(lambda t: t.line(1) == "r" * 10)
    term.resize(10, 60)
    term.wait_for(lambda t: t.line(0) == "r" * 50 and t.line(1) == "next")
    # A resize while a prompt is open redraws and types nothing into it.
    term.send("/")
    term.wait_for(lambda t: t.lines()[-1] == "/")
    term.resize(10, 45)
    term.wait_for(lambda t: t.line(1) == "r" * 5)
    assert term.lines()[-1] == "/"
    term.send("next\r")
    term.wait_for(lambda t: t.line(2) == "next" and t.screen.buffer[2][0].reverse)


def test_standard_input(terminal, sandbox):
    term = terminal(["sh", "-c", "printf 'from\\na pipe\\n' | less"], rows=10, columns=40,
                    send_in_key_mode=True)
    term.wait_for(lambda t: t.lines()[:2] == ["from", "a pipe"])
    status_is(term, "standard input")
    term.send("=")
    status_is(term, "standard input lines 1-2/2 (END)")


def test_a_pipe_that_grows(terminal, sandbox):
    fifo = sandbox.path("tmp/fifo")
    os.mkfifo(fifo)
    term = terminal("less /tmp/fifo", rows=10, columns=40, send_in_key_mode=True)
    opened = {}
    opener = threading.Thread(target=lambda: opened.setdefault("f", open(fifo, "wb", 0)))
    opener.start()
    opener.join(30)
    writer = opened["f"]
    try:
        writer.write(b"first\n")
        top_is(term, "first")
        writer.write(b"second\nthird part")
        term.wait_for(lambda t: t.line(1) == "second" and t.line(2) == "third part")
        writer.write(b" ends\n")
        term.send("r")
        term.wait_for(lambda t: t.line(2) == "third part ends")
        # A search that finds nothing yet; the match arrives later.
        term.send("/wanted\r")
        status_is(term, "No matches found")
        writer.write(b"".join(b"filler%d\n" % n for n in range(20)) + b"wanted\n")
        term.send("n")
        # The top stops where the last line read fills the bottom row.
        term.wait_for(lambda t: t.line(8) == "wanted", what="the match")
    finally:
        writer.close()
    term.send("G")
    status_is(term, "(END)")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def peak_memory_kib(term, name):
    for pid in descendants(term.child.pid):
        try:
            with open(f"/proc/{pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f)
        except OSError:
            continue
        if fields["Name"].strip() == name:
            return int(fields["VmHWM"].split()[0])
    raise AssertionError(f"no {name} process")


GIB = 1 << 30
MIB = 1 << 20


def test_a_gigabyte_file_is_indexed_not_held(terminal, sandbox):
    # Sparse: a line of text at every mebibyte, holes of NUL bytes between.
    path = sandbox.path("tmp/big")
    with open(path, "wb") as f:
        f.write(b"start of the file\n")
        for n in range(1, GIB // MIB):
            f.seek(n * MIB)
            f.write(b"\nblock %d\n" % n)
        f.truncate(GIB)
        f.seek(GIB - 9)
        f.write(b"\nthe end\n")
    term = terminal("less -N /tmp/big", rows=24, columns=200, send_in_key_mode=True,
                    timeout=120)
    term.wait_for(lambda t: t.line(0) == "      1 start of the file")
    term.send("G")
    term.wait_for(lambda t: t.lines()[-2] == "   2049 the end", timeout=120)
    assert term.lines()[-3].startswith("   2048 @@@")
    # 1 GiB in pieces of 192 columns is some 5.6 million index entries of
    # 12 bytes; the file itself is never held.
    assert peak_memory_kib(term, "less") < 512 * 1024
    term.send("/block 1023\r")
    term.wait_for(lambda t: "   2047 block 1023" in t.lines(), timeout=120)
    term.send("q")
    assert term.wait_exit() == 0


def test_options_from_the_environment_and_toggles(terminal, sandbox):
    # LESS sets S, R, F and M wherever they stand; other letters do nothing.
    term = pager(terminal, sandbox, content="y" * 45 + "\nz\n", env={"LESS": "xSN"})
    term.wait_for(lambda t: t.lines()[:2] == ["y" * 40, "z"])
    term.send("-S")
    term.wait_for(lambda t: t.lines()[:3] == ["y" * 40, "y" * 5, "z"])
    # Numbers narrow the text, so the lines are cut again.
    term.send("-N")
    term.wait_for(lambda t: t.lines()[:3] == ["      1 " + "y" * 32, "      1 " + "y" * 13,
                                               "      2 z"])
    term.send("-~")
    term.wait_for(lambda t: t.line(3) == "")


def test_an_interrupt_restores_the_terminal_and_ends_by_the_signal(terminal, sandbox):
    sandbox.write("tmp/a", HUNDRED)
    # The shell ignores the interrupt and reports how less ended.
    term = terminal(["sh", "-c", "trap '' INT; less /tmp/a; echo status $?; stty -a"], rows=10,
                    columns=200, send_in_key_mode=True)
    status_is(term, "/tmp/a")
    term.send("\x03")
    term.wait_for_text("status 130")
    term.wait_for_text(" icanon ")
    assert " echo " in term.text()
    assert term.wait_exit() == 0
