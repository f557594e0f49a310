"""Random keys through vi and random command scripts through ed: every run
ends with status 0 or 1, never with a signal (the sanitizer build reports
any memory fault). Shell escapes are left out."""

import random

import pytest

VI_KEYS = list("hjklwbeWBE0^$|ftT;,%{}GHLMgnNxXdDcCyYpPJrR~uU.oOaAiIsmz'\"<>Z/?:123 ") + [
    "\x1b", "\r", "\x7f", "\x08", "\x06", "\x02", "\x04", "\x15", "\x05", "\x19", "\x07", "\x0c",
    "\x16", "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1b[3~", "\x1b[2~", "\x1b[5~", "\x1b[6~",
    ":s/a/bb/g\r", ":%s/b//g\r", ":1,$d\r", ":2\r", ":$\r", ":r /tmp/f\r", ":w /tmp/out\r",
    ":e!\r", ":set ai\r", ":set tabstop=3\r", ":'a,.y\r", ":l\r\r", "ma", "'a", '"ayy', '"ap',
    "\xe9", "\x00", "\t", "dd", "cw", "yw", ">>", "<<", "d}", "dG", "cc"]
ED_COMMANDS = ["", "p", ",p", "$=", "=", ".", "-", "a\nx\ny\n.", "0a\nz\n.", "i\nq\n.",
               "c\nC\n.", "2,3c\nA\n.", "d", "$d", "1,2d", "ka", "'ap", "'bp", "/a/", "//", "/zz/",
               "s/a/bb/", "s/b//g", "s//x/gp", "s x y", "s/a", "s/a/b/q", "l", "z", "z.", "z-",
               "3", "99", "$-1", "-2", ".+1p", "r /tmp/f", "r", "w /tmp/out", "1,2w /tmp/o", "f",
               "f /tmp/n", "k", "kZ", "q", "1q"]
LINES = ["a b\n", "\tx(y)\n", "\n", "abc def\n", "b", "((]]\n", "\x01\xe9\n"]


def random_text(rng):
    return "".join(rng.choice(LINES) for _ in range(rng.randint(0, 10))).encode("latin-1")


@pytest.mark.parametrize("seed", range(4))
def test_random_keys_through_vi(sandbox, seed):
    rng = random.Random(seed)
    for _ in range(25):
        sandbox.write("tmp/f", random_text(rng))
        keys = "".join(rng.choice(VI_KEYS) for _ in range(rng.randint(10, 300)))
        keys = keys.replace("!", "") + "\x1b:q!\r"
        result = sandbox.run(["vi", "/tmp/f"], stdin=keys.encode("latin-1"),
                             env={"LINES": "10", "COLUMNS": "40"})
        assert result.status in (0, 1), repr(keys)


@pytest.mark.parametrize("seed", range(2))
def test_random_scripts_through_ed(sandbox, seed):
    rng = random.Random(seed)
    for _ in range(40):
        sandbox.write("tmp/f", random_text(rng))
        script = "\n".join(rng.choice(ED_COMMANDS) for _ in range(rng.randint(1, 60))) + "\n"
        result = sandbox.run(["ed", "/tmp/f"], stdin=script.encode())
        assert result.status in (0, 1), repr(script)
