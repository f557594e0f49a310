"""ttysize on a terminal of a known size, and without one."""

import pytest


@pytest.mark.parametrize("operands, shown", [
    ("", "100 30"),
    ("h w", "30 100"),
    ("w x w h", "100 100 30"),
    ("x", ""),
])
def test_on_a_terminal(terminal, operands, shown):
    term = terminal(f"ttysize {operands}", rows=30, columns=100)
    assert term.wait_exit() == 0
    assert term.output.decode() == shown + "\r\n"


def test_without_a_terminal(sandbox):
    result = sandbox.run("ttysize")
    assert (result.status, result.stdout) == (0, "80 24\n")
