import os

import pytest

from terminal import driver_path

DRIVER_NAMES = ["show-args", "exit-with", "kill-self", "echo"]


@pytest.fixture
def runner(sandbox):
    """The sandbox with the stand-in programs in /bin, never over a Korvane
    link: show-args, exit-with, kill-self, and echo where Korvane has none."""
    for name in DRIVER_NAMES:
        if name == "echo" and os.path.lexists(sandbox.path("bin/echo")):
            continue
        sandbox.install(driver_path("run_driver"), name)
    return sandbox
