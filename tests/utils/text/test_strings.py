import random

import pytest

from cases import case, cases, contains
from peers import run_peer


def mixed_bytes():
    rng = random.Random(7)
    data = bytearray()
    for _ in range(3000):
        if rng.random() < 0.25:
            data += bytes(rng.choice(b"abcdefgh \t~") for _ in range(rng.randint(1, 12)))
        else:
            data += bytes(rng.randrange(256) for _ in range(rng.randint(1, 5)))
    return bytes(data) + b"tail run"


@pytest.mark.parametrize("options", ["", "-n 1", "-n 7", "-o", "-t x", "-t d", "-f -t o"])
def test_strings_agrees_with_the_peer(sandbox, options):
    data = mixed_bytes()
    sandbox.write("tmp/data", data)
    expected = run_peer("strings", "-a", *options.split(), sandbox.path("tmp/data")).stdout
    expected = expected.replace(sandbox.path("tmp/data").encode(), b"/tmp/data")
    result = sandbox.run(f"strings {options} /tmp/data")
    assert result.status == 0 and result.stdout_bytes == expected


@cases(
    case("standard input is named in braces", "strings -f", stdin="\x01abcd\x02ab\x03",
         stdout="{standard input}: abcd\n"),
    case("a run at the end still ends its line", "strings", stdin="\x00wxyz", stdout="wxyz\n"),
    case("a tab stays in the run", "strings -n 3", stdin="a\tb\x00", stdout="a\tb\n"),
    case("-o in octal", "strings -o", stdin="\x00" * 9 + "abcd", stdout="     11 abcd\n"),
    case("-t x in hexadecimal", "strings -t x", stdin="\x00" * 26 + "abcd",
         stdout="     1a abcd\n"),
    case("a missing file, the rest scanned", "strings /tmp/nosuch -", stdin="abcd", status=1,
         stdout="abcd\n", stderr="strings: /tmp/nosuch: No such file or directory\n"),
    case("a bad radix", "strings -t b", status=1, stderr=contains("Usage: strings")),
    case("-n 0 is refused", "strings -n 0", status=1,
         stderr="strings: number 0 is not in 1..2147483647 range\n"),
    case("a huge minimum costs nothing up front", "strings -n 2147483647", stdin="abcd"),
)
def test_strings(sandbox, case):
    sandbox.check(case)
