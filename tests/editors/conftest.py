import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from vi_terminal import Vi  # noqa: E402


@pytest.fixture
def vi(sandbox, terminal):
    """Starts vi on a file: vi(content, args=, name=, env=)."""
    return lambda content=None, **settings: Vi(sandbox, terminal, content, **settings)
