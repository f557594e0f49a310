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
