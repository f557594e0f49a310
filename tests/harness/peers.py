"""Peers: the machine's ordinary programs, called explicitly to give the
expected output of a format or a protocol.

A test names the peer it needs; when the machine lacks it the test is skipped
with the reason, except in CI, where a missing peer is a failure.
"""

import os
import shutil
import subprocess

import pytest

# Looked up here only, never through the sandbox's PATH.
SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"


def peer(name):
    """The absolute path of the machine's program name."""
    path = shutil.which(name, path=SEARCH_PATH)
    if path:
        return path
    message = f"the peer {name} is not installed"
    if os.environ.get("CI"):
        pytest.fail(message)
    pytest.skip(message)


def run_peer(name, *args, **settings):
    """Runs the peer with arguments (subprocess.run's settings; output is
    captured) and returns the completed process."""
    settings.setdefault("capture_output", True)
    return subprocess.run([peer(name), *map(str, args)], **settings)
