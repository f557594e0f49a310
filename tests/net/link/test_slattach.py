"""slattach on a terminal of the sandbox: the host kernel has no SLIP
discipline, so the set-up fails at TIOCSETD, and the line must come back
with the settings it had."""


def test_failed_set_up_restores_the_line(terminal):
    term = terminal("sh -c 'stty -g > /tmp/before; slattach -L -p cslip /dev/tty;"
                    " echo status $?; stty -g > /tmp/after; cmp /tmp/before /tmp/after"
                    " && echo restored; sleep 30'")
    term.wait_for_text("restored", timeout=30)
    text = term.text()
    assert "slattach: TIOCSETD: " in text and "status 1" in text, text
