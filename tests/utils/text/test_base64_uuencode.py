import os
import random
import stat

import pytest

from cases import case, cases, check_text, contains
from filter_peers import compare_with_peer
from peers import run_peer

DATA = bytes(random.Random(142).randrange(256) for _ in range(5000))


@pytest.mark.parametrize("size", [0, 1, 2, 3, 56, 57, 58, 57 * 1024, 57 * 1024 + 1, 5000])
def test_base64_matches_the_peer(sandbox, size):
    compare_with_peer(sandbox, "base64", [], files={"data": DATA[:size]})
    compare_with_peer(sandbox, "base64", [], stdin=DATA[:size])


@pytest.mark.parametrize("width", ["0", "77", "3"])
def test_base64_decodes_the_peers_encoding(sandbox, width):
    # Large enough that groups, and a pad in the middle, fall across reads.
    data = (DATA * 40)[:199999]
    encoded = run_peer("base64", "-w", width, input=data).stdout
    encoded += run_peer("base64", "-w", width, input=data[:4]).stdout
    result = sandbox.run("base64 -d", stdin=encoded)
    assert result.status == 0, result.stderr
    assert result.stdout_bytes == data + data[:4]


@pytest.mark.parametrize("options", [[], ["-m"]])
@pytest.mark.parametrize("size", [0, 1, 44, 45, 46, 45 * 1024 + 7])
def test_uuencode_matches_the_peer(sandbox, options, size):
    sandbox.write("tmp/data", (DATA * 10)[:size])
    os.chmod(sandbox.path("tmp/data"), 0o640)
    compare_with_peer(sandbox, "uuencode", options + ["data", "stored"])


@pytest.mark.parametrize("options", [[], ["-m"]])
def test_uudecode_reads_the_peers_encoding(sandbox, options):
    encoded = run_peer("uuencode", *options, "stored", input=DATA).stdout
    result = sandbox.run("uudecode -o -", stdin=encoded)
    assert result.stdout_bytes == DATA
    result = sandbox.run("uudecode", stdin=encoded)
    assert result.status == 0
    assert sandbox.read("tmp/stored") == DATA


def test_uudecode_sets_the_mode_of_a_new_file(sandbox):
    encoded = run_peer("uuencode", "/tmp/x/out", input=b"data").stdout.replace(b"644", b"750", 1)
    os.makedirs(sandbox.path("tmp/x"))
    result = sandbox.run("uudecode", stdin=encoded.replace(b"/tmp/x/out", b"x/out"))
    assert result.status == 0, result.stderr
    assert stat.S_IMODE(os.stat(sandbox.path("tmp/x/out")).st_mode) == 0o750
    assert sandbox.read("tmp/x/out") == b"data"


@cases(
    case("abc", "base64", stdin="abc", stdout="YWJj\n"),
    case("ab is padded", "base64", stdin="ab", stdout="YWI=\n"),
    case("a is padded twice", "base64", stdin="a", stdout="YQ==\n"),
    case("57 bytes are one line of 76", "base64", stdin="x" * 57, stdout="eHh4" * 19 + "\n"),
    case("-d passes over line breaks and strangers", "base64 -d", stdin="YW\nJ*j\n", stdout="abc"),
    case("-d of a truncated group", "base64 -d", stdin="YWJ", status=1,
         stderr="base64: truncated base64 input\n"),
    case("a missing file", "base64 /tmp/nosuch", status=1, stderr=contains("/tmp/nosuch")),
    case("a directory is a read error", "base64 /", status=1, stderr=contains("read error")),
    case("-d of a directory is a read error", "base64 -d /", status=1,
         stderr=contains("read error")),
    case("two operands", "base64 a b", status=1, stderr=contains("Usage")),
    case("uuencode of nothing", "uuencode name", stdout="begin 644 name\n`\nend\n"),
    case("uuencode -m of nothing", "uuencode -m name", stdout="begin-base64 644 name\n====\n"),
    case("uuencode of a short line", "uuencode name", stdin="ab",
         stdout="begin 644 name\n\"86(`\n`\nend\n"),
    case("uuencode needs a name", "uuencode", status=1, stderr=contains("Usage")),
    case("uudecode without a begin line", "uudecode", stdin="nothing\nhere\n", status=1,
         stderr="uudecode: no 'begin' line\n"),
    case("uudecode of a begin line without a name", "uudecode", stdin="begin 644\n", status=1,
         stderr="uudecode: no 'begin' line\n"),
    case("-o - whatever the begin line names", "uudecode -o -",
         stdin="begin 644 /etc/passwd\n\"86(`\n`\nend\n", stdout="ab"),
    case("/dev/stdout is standard output", "uudecode",
         stdin="begin 644 /dev/stdout\n\"86(`\n`\nend\n", stdout="ab"),
    case("a count of 46 is too long", "uudecode -o -", stdin="begin 644 x\nN" + "a" * 64 + "\n",
         status=1, stderr="uudecode: line too long\n"),
    case("a line shorter than its count", "uudecode -o -", stdin="begin 644 x\nMabc\n",
         status=1, stderr="uudecode: short file\n"),
    case("no end line", "uudecode -o -", stdin="begin 644 x\n\"86(`\n", stdout="ab",
         status=1, stderr="uudecode: short file\n"),
    case("carriage returns are cut", "uudecode -o -", stdin="begin 644 x\r\n\"86(`\r\n`\r\nend\r\n",
         stdout="ab"),
)
def test_encoders(sandbox, case):
    sandbox.check(case)


# The begin line comes from outside: it may not choose where to write.
@cases(
    case("an absolute name", "uudecode", stdin="begin 644 /tmp/victim\n\"86(`\n`\nend\n",
         status=1, stderr="uudecode: refusing to write to '/tmp/victim'\n",
         expect_files={"tmp/victim": "precious"}),
    case("a name that climbs", "uudecode", stdin="begin 644 d/../../tmp/victim\n\"86(`\n`\nend\n",
         status=1, stderr="uudecode: refusing to write to 'd/../../tmp/victim'\n",
         expect_files={"tmp/victim": "precious"}),
    case("a name that is a symbolic link", "uudecode",
         stdin="begin 644 link\n\"86(`\n`\nend\n", status=1,
         stderr="uudecode: can't open 'link': Too many levels of symbolic links\n",
         expect_files={"tmp/victim": "precious"}),
    case("a name through a linked directory", "uudecode",
         stdin="begin 644 dirlink/victim\n\"86(`\n`\nend\n", status=1,
         stderr=contains("can't open 'dirlink/victim'"),
         expect_files={"tmp/victim": "precious"}),
)
def test_uudecode_keeps_to_the_present_directory(sandbox, case):
    sandbox.write("tmp/victim", "precious")
    os.makedirs(sandbox.path("tmp/work"))
    os.symlink("/tmp/victim", sandbox.path("tmp/work/link"))
    os.symlink("/tmp", sandbox.path("tmp/work/dirlink"))
    result = sandbox.run(case.command, stdin=case.stdin, cwd="/tmp/work")
    check_text("stderr", case.stderr, result.stderr)
    assert result.status == case.status
    for name, content in case.expect_files.items():
        check_text(name, content, sandbox.read(name))


def test_uudecode_o_may_name_a_link(sandbox):
    # -o is the caller's own choice of path.
    sandbox.write("tmp/target", "old")
    os.symlink("/tmp/target", sandbox.path("tmp/link"))
    result = sandbox.run("uudecode -o /tmp/link", stdin="begin 644 x\n\"86(`\n`\nend\n")
    assert result.status == 0
    assert sandbox.read("tmp/target") == b"ab"


@pytest.mark.parametrize("command", ["base64", "base64 -d", "uuencode name", "uudecode -o -"])
def test_encoders_lost_output_fails(sandbox, command):
    stdin = "begin 644 x\n\"86(`\n`\nend\n" if "uudecode" in command else "YWJj"
    result = sandbox.run(command, stdin=stdin, stdout_path="/dev/full")
    assert result.status == 1
    assert "No space left on device" in result.stderr
