"""The shell on a terminal: prompts, editing, ^C, job control and exit."""

PROMPT = {"PS1": "$ ", "HOME": "/root"}


def start(terminal):
    term = terminal(["sh", "-i"], env=PROMPT)
    term.wait_for_text("$")
    return term


def test_commands_and_their_output_on_a_terminal(terminal):
    term = start(terminal)
    term.send("x=5; cat <<E\r")
    term.wait_for_text("> ")
    term.send("[$x]\rE\r")
    term.wait_for_text("[5]")
    term.send("exit 3\r")
    assert term.wait_exit() == 3


def test_interrupt_ends_a_builtin_loop_and_gives_the_prompt(terminal):
    term = start(terminal)
    term.send("while :; do :; done\r")
    term.wait_for_output(b"while :; do :; done\r\n")
    term.send("\x03")
    term.wait_for_output(b"^C")
    term.send("cat <<E\r$?\rE\r")
    term.wait_for_text("130")
    term.send("while :; do :; done\r")
    term.send("\x03")
    term.send("exit\r")
    assert term.wait_exit() == 130


def test_interrupt_of_a_foreground_program(terminal):
    term = start(terminal)
    term.send("cat\r")
    term.wait_for_output(b"cat\r\n")
    term.send("\x03")
    term.send("cat <<E\r[$?]\rE\r")
    term.wait_for_text("[130]")
    term.send("exit 0\r")
    assert term.wait_exit() == 0


def test_end_of_input_ends_the_shell(terminal):
    term = start(terminal)
    term.send("false\r")
    term.send("\x04")
    assert term.wait_exit() == 1
