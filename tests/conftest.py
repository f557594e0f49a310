import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "harness"))

from sandbox import Sandbox  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "root: the test needs root")


@pytest.fixture
def sandbox(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("the sandbox needs root for its namespaces")
    return Sandbox(str(tmp_path / "root"))


@pytest.fixture
def terminal(sandbox):
    """Starts programs on terminals in the sandbox: terminal(command, rows=,
    columns=, env=); every one is closed when the test ends."""
    from terminal import Terminal
    started = []

    def start(command, **settings):
        started.append(Terminal(sandbox, command, **settings))
        return started[-1]

    yield start
    for term in started:
        term.close()


@pytest.fixture
def network():
    """Network namespaces to link to a sandbox's by veth pairs (see
    harness/network.py); all are deleted when the test ends."""
    from network import Network
    with Network() as net:
        yield net
