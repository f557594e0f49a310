"""Commands run on a fresh terminal of the sandbox's own (the tty_box fixture
installs the driver)."""


def on_terminal(box, script, **settings):
    """Runs a shell script whose standard input is a fresh terminal."""
    return box.run(["pty_driver", "sh", "-c", script], **settings)
