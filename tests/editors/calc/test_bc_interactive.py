"""bc and dc on a terminal: the banner, errors that leave the calculator going,
error recovery inside functions, and Ctrl-C stopping a computation."""


def shows_line(text):
    return lambda t: text in t.lines()


def test_bc_goes_on_after_errors(sandbox, terminal):
    term = terminal(["bc"])
    term.wait_for_text("bc 1.32.0")
    term.send("1/0\n")
    term.wait_for_text("bc: divide by zero")
    term.send("2+3\n")
    term.wait_for(shows_line("5"))
    # An error inside a function drops its frame and its autos with it, so
    # the global y is seen again.
    term.send("define f(x) { auto y; y = x; return (y / 0) }\n")
    term.send("y = 7\n")
    term.send("f(1)\n")
    term.wait_for(lambda t: t.text().count("divide by zero") == 2)
    term.send("y\n")
    term.wait_for(shows_line("7"))
    term.send("quit\n")
    assert term.wait_exit() == 0


def test_bc_interrupt_stops_a_computation(sandbox, terminal):
    term = terminal(["bc", "-q"])
    term.wait_for_key_mode()
    term.send("while (1) { }\n")
    term.wait_for(lambda t: not t.in_key_mode(), what="the loop running")
    term.send("\x03")
    term.wait_for_text("interrupted execution")
    term.send("3+4\n")
    term.wait_for(shows_line("7"))
    assert "1.32.0" not in term.text()
    term.send("\x04")
    assert term.wait_exit() == 0


def test_bc_skips_the_rest_of_a_failing_file(sandbox, terminal):
    sandbox.write("tmp/one.b", "1\n1/0\n2\n")
    term = terminal(["bc", "-q", "/tmp/one.b"])
    term.wait_for_text("bc: /tmp/one.b:2: divide by zero")
    term.send("9\n")
    term.wait_for(shows_line("9"))
    assert "2" not in term.lines()
    term.send("halt\n")
    assert term.wait_exit() == 0


def test_dc_goes_on_after_errors(sandbox, terminal):
    term = terminal(["dc"])
    term.wait_for_key_mode()
    term.send("1 0 /\n")
    term.wait_for_text("dc: divide by zero")
    term.send("6 7 * p\n")
    term.wait_for(shows_line("42"))
    term.send("q\n")
    assert term.wait_exit() == 0
