import pytest

from line_peer import LinePeer


@pytest.fixture
def start_on_pty(sandbox):
    """Starts commands against a scripted peer on pseudo-terminals:
    start_on_pty(command, device=...); each is ended when the test ends."""
    started = []

    def start(command, **settings):
        started.append(LinePeer(sandbox, command, **settings))
        return started[-1]
    yield start
    for each in started:
        each.close()
