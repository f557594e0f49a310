import random

import pytest

from cases import case, cases
from peers import run_peer

SIZES = [0, 3, 511, 512, 513, 1024, 1025, 70000]


def content(size):
    return random.Random(size).randbytes(size)


def peer_numbers(option, data, tmp_path):
    path = tmp_path / "peer-input"
    path.write_bytes(data)
    out = run_peer("sum", option, path, check=True).stdout.decode()
    return out.split()[:2]


@pytest.mark.parametrize("option", ["-r", "-s"])
def test_checksums_and_blocks_match_the_peer(sandbox, tmp_path, option):
    names = []
    for size in SIZES:
        sandbox.write(f"tmp/f{size}", content(size))
        names.append(f"/tmp/f{size}")
    result = sandbox.run(["sum", option] + names)
    assert result.status == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == len(SIZES)
    for size, line in zip(SIZES, lines):
        fields = line.split()
        assert fields[2:] == [f"/tmp/f{size}"]
        assert fields[:2] == peer_numbers(option, content(size), tmp_path), size


@cases(
    case("BSD of abc, one operand: an empty name", "sum /tmp/abc", files={"tmp/abc": "abc"},
         stdout="16556     1 \n"),
    case("BSD of standard input: an empty name", "sum", stdin="abc", stdout="16556     1 \n"),
    case("System V of standard input names -", "sum -s", stdin="abc", stdout="294 1 -\n"),
    case("-r wins over -s", "sum -s -r /tmp/abc", files={"tmp/abc": "abc"},
         stdout="16556     1 \n"),
    case("two operands are named", "sum /tmp/abc /tmp/abc", files={"tmp/abc": "abc"},
         stdout="16556     1 /tmp/abc\n16556     1 /tmp/abc\n"),
    case("missing file fails, the rest is summed", "sum /tmp/nosuch /tmp/abc",
         files={"tmp/abc": "abc"}, stdout="16556     1 /tmp/abc\n", status=1,
         stderr="sum: can't open '/tmp/nosuch': No such file or directory\n"),
)
def test_sum(sandbox, case):
    sandbox.check(case)
