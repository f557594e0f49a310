import pytest

from terminal import driver_path


@pytest.fixture
def tty_box(sandbox):
    """The sandbox with pty_driver in /bin: `pty_driver [-m MODE] [-o FILE]
    COMMAND...` runs COMMAND on a new terminal of the sandbox's own devpts."""
    sandbox.install(driver_path("pty_driver"))
    return sandbox
