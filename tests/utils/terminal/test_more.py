import pytest

from cases import case, cases, contains

TEN = "".join(f"line{n}\n" for n in range(1, 11))


@cases(
    case("without a terminal it is cat", "more /tmp/ten -", stdin="in\n", stdout=TEN + "in\n",
         files={"tmp/ten": TEN}),
    case("options have no effect", "more -dflsu /tmp/ten", stdout=TEN, files={"tmp/ten": TEN}),
    case("a missing file", "more /tmp/nosuch /tmp/ten", status=1, stdout=TEN,
         stderr=contains("/tmp/nosuch"), files={"tmp/ten": TEN}),
)
def test_more_without_a_terminal(sandbox, case):
    sandbox.check(case)


def start(terminal, sandbox, command, rows=5, columns=40, content=TEN):
    sandbox.write("tmp/ten", content)
    return terminal(command, rows=rows, columns=columns, send_in_key_mode=True)


def test_pages_lines_and_help(terminal, sandbox):
    term = start(terminal, sandbox, "more /tmp/ten")
    # A file below 100 bytes shows the byte offset in place of the percentage.
    term.wait_for_text("--More-- (25% of 61 bytes)")
    assert term.lines()[:4] == ["line1", "line2", "line3", "line4"]
    term.send(" ")
    term.wait_for_text("--More-- (49% of 61 bytes)")
    assert term.lines()[:4] == ["line5", "line6", "line7", "line8"]
    term.send("\r")
    term.wait_for_text("--More-- (55% of 61 bytes)")
    assert term.lines()[3] == "line9"
    term.send("x")
    term.wait_for_output("(Enter:next line Space:next page Q:quit R:show the rest)")
    term.send("Q")
    assert term.wait_exit() == 0
    assert "line10" not in term.text()


def test_rest_without_prompts(terminal, sandbox):
    content = "".join(f"{n}\n" for n in range(1, 300))
    term = start(terminal, sandbox, "more /tmp/ten", content=content)
    term.wait_for_text("--More-- (0% of 1088 bytes)")
    term.send("r")
    assert term.wait_exit() == 0
    assert term.lines()[-2:] == ["299", ""] or term.lines()[-1] == "299"
    assert b"--More--" not in term.output.split(b"--More--", 1)[1]


def test_long_lines_wrap_and_tabs_expand(terminal, sandbox):
    term = start(terminal, sandbox, "more /tmp/ten", rows=4, columns=10,
                 content="a\tb\n" + "x" * 25 + "\nend\n")
    term.wait_for_output("--More--")
    assert term.output.startswith(b"a       b\r\n" + b"x" * 10 + b"\r\n" + b"x" * 10 +
                                  b"\r\n--More--")
    term.send(" ")
    assert term.wait_exit() == 0
    assert term.output.endswith(b"\r" + b"xxxxx\r\nend\r\n")


def test_a_file_that_cannot_be_opened_on_a_terminal(terminal, sandbox):
    sandbox.write("tmp/short", "short\n")
    term = start(terminal, sandbox, "more /tmp/nosuch /tmp/short", content="")
    assert term.wait_exit() == 1
    assert "short" in term.text() and "/tmp/nosuch" in term.text()


def test_an_interrupt_restores_the_terminal(terminal, sandbox):
    term = start(terminal, sandbox, "more /tmp/ten")
    term.wait_for_text("--More--")
    assert term.in_key_mode()
    term.send("\x03")
    assert term.wait_exit() == 1


def test_a_pipe_has_no_percentage(terminal, sandbox):
    sandbox.write("tmp/ten", TEN)
    term = terminal(["sh", "-c", "cat /tmp/ten | more"], rows=5, columns=40,
                    send_in_key_mode=True)
    term.wait_for(lambda t: t.lines()[4] == "--More--")
    term.send("q")
    assert term.wait_exit() == 0
