"""Test cases as rows: what a case shows, the command, its input and the
expected output, errors and status."""

import dataclasses
import re

import pytest


class Matcher:
    """Expected text that is checked by a rule rather than compared whole."""

    def __init__(self, describe, test):
        self.describe = describe
        self.test = test

    def matches(self, actual):
        return self.test(actual)

    def __repr__(self):
        return self.describe


def contains(*parts):
    return Matcher(f"contains {parts!r}", lambda actual: all(p in actual for p in parts))


def matches(pattern):
    return Matcher(f"matches /{pattern}/", lambda actual: re.search(pattern, actual, re.S))


ANY = Matcher("anything", lambda actual: True)


@dataclasses.dataclass
class Case:
    what: str
    command: object
    stdin: object = ""
    stdout: object = ""
    stderr: object = ""
    status: int = 0
    files: dict = dataclasses.field(default_factory=dict)
    expect_files: dict = dataclasses.field(default_factory=dict)
    env: dict = dataclasses.field(default_factory=dict)


def case(what, command, **expected):
    return Case(what, command, **expected)


def cases(*rows):
    """Parametrises a test over rows, naming each by what it shows."""
    return pytest.mark.parametrize("case", rows, ids=[row.what for row in rows])


def check_text(label, expected, actual):
    if isinstance(expected, Matcher):
        assert expected.matches(actual), f"{label}: expected {expected!r}, got {actual!r}"
    else:
        if isinstance(expected, str) and isinstance(actual, bytes):
            actual = actual.decode("utf-8", "surrogateescape")
        assert actual == expected, f"{label}: expected {expected!r}, got {actual!r}"
