import random

import pytest

from cases import case, cases, contains
from dump_peers import compare_with_peer

RANDOM = bytes(random.Random(171).randrange(256) for _ in range(100))
REPEATS = b"a" * 48 + b"b" * 16 + b"ccc"
FILES = [{"random": RANDOM}, {"repeats": REPEATS}]


@pytest.mark.parametrize("files", FILES, ids=["random", "repeats"])
@pytest.mark.parametrize("options", [
    [], ["-C"], ["-b"], ["-c"], ["-d"], ["-o"], ["-x"], ["-b", "-c"], ["-v", "-C"],
    ["-s", "5", "-n", "30", "-C"], ["-s", "0x10", "-C"],
    ["-e", '"%08.8_Ax\n"', "-e", '"%08.8_ax " 16/1 "%02x " "\n"'],
    ["-e", '4/1 "%_u " "\n"'], ["-e", '"%_ad: " 2/2 "%5d" "\n"'],
])
def test_hexdump_matches_the_peer(sandbox, options, files):
    compare_with_peer(sandbox, "hexdump", options, files)


@pytest.mark.parametrize("files", FILES, ids=["random", "repeats"])
@pytest.mark.parametrize("options", [
    [], ["-g4", "-c8"], ["-g0"], ["-g1"], ["-g3"], ["-c", "10"], ["-s", "3", "-l", "20"],
    ["-s", "0x10"], ["-a"],
])
def test_xxd_matches_the_peer(sandbox, options, files):
    compare_with_peer(sandbox, "xxd", options, files)


def test_hd_is_hexdump_c(sandbox):
    compare_with_peer(sandbox, "hd", [], {"random": RANDOM})
    sandbox.write("tmp/r", RANDOM)
    assert sandbox.run("hd /tmp/r").stdout == sandbox.run("hexdump -C /tmp/r").stdout


def test_hexdump_reverse_restores_a_canonical_dump(sandbox):
    sandbox.write("tmp/data", RANDOM + REPEATS)
    dump = sandbox.run("hexdump -Cv /tmp/data")
    sandbox.write("tmp/dump", dump.stdout_bytes)
    restored = sandbox.run("hexdump -R /tmp/dump")
    assert restored.stdout_bytes == RANDOM + REPEATS
    assert restored.status == 0


@cases(
    case("the default: offsets and 16-bit words", "hexdump", stdin="abcd",
         stdout="0000000 6261 6463" + " " * 30 + "\n0000004\n"),
    case("an empty input: the end address", "hexdump -C", stdout="00000000\n"),
    case("-f: a format a line, comments and blank lines passed over", "hexdump -f /tmp/fmt",
         files={"tmp/fmt": '# comment\n\n   "%_ad " 2/1 "%c" "\\n"\n'}, stdin="abcd",
         stdout="0 ab\n2 cd\n"),
    case("-R: a * line gives nothing", "hexdump -R", stdin="00000000  61 62  |ab|\n*\n",
         stdout="ab"),
    case("-R: a missing file is fatal", "hexdump -R /tmp/nosuch", status=1,
         stderr=contains("/tmp/nosuch")),
    case("a bad format", "hexdump -e 'x'", status=1, stderr="hexdump: bad format {x}\n"),
    case("several conversions with a byte count", "hexdump -e '16/1 \"%02x %02x\"'",
         status=1, stderr="hexdump: byte count with multiple conversion characters\n"),
    case("an unknown option", "hexdump -q", status=1, stderr=contains("Usage")),
    case("a missing file is passed over", "hexdump -C /tmp/nosuch /tmp/f",
         files={"tmp/f": "x"}, status=1, stderr=contains("/tmp/nosuch"),
         stdout="00000000  78                                                |x|\n00000001\n"),
    case("xxd -p: 30 bytes a line, nothing else", "xxd -p", stdin="a" * 31,
         stdout="61" * 30 + "\n61" + " " * 58 + "\n"),
    case("xxd: a short line keeps its text column", "xxd", stdin="abc",
         stdout="00000000: 6162 63" + " " * 34 + "abc\n"),
    case("xxd takes one file at most", "xxd /tmp/a /tmp/b", status=1, stderr=contains("Usage")),
)
def test_hexdump_and_xxd(sandbox, case):
    sandbox.check(case)


@pytest.mark.parametrize("command", ["hexdump -C", "xxd", "hexdump -R"])
def test_dumps_lost_output_fails(sandbox, command):
    result = sandbox.run(command, stdin="00000000  61\n", stdout_path="/dev/full")
    assert result.status == 1
    assert "No space left on device" in result.stderr
