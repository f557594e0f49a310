import os

from cases import case, cases, contains
from peers import run_peer


@cases(
    case("empty input: all bits set, length 0", "cksum", stdout="4294967295 0\n"),
    case("standard input has no name", "cksum", stdin="abc\n", stdout="1112837078 4\n"),
    case("a named - is labelled", "cksum -", stdin="abc\n", stdout="1112837078 4 -\n"),
    case("a missing file goes on", "cksum /nosuch /etc/hosts", status=1,
         stdout=contains("/etc/hosts\n"), stderr=contains("/nosuch")),
    case("a directory cannot be read", "cksum /tmp", status=1, stderr=contains("/tmp")),
)
def test_cksum(sandbox, case):
    sandbox.check(case)


def test_cksum_agrees_with_the_peer(sandbox):
    # Lengths that take one, two and three bytes of the length field.
    sizes = [1, 255, 256, 70000, 1 << 17]
    for size in sizes:
        sandbox.write(f"tmp/f{size}", os.urandom(size))
    names = [f"/tmp/f{size}" for size in sizes]
    expected = run_peer("cksum", *[sandbox.path(n) for n in names]).stdout.decode()
    expected = expected.replace(sandbox.path("tmp") + "/", "/tmp/")
    result = sandbox.run(["cksum", *names])
    assert (result.status, result.stdout) == (0, expected)


def test_cksum_reports_lost_output(sandbox):
    result = sandbox.run("cksum /etc/hosts", stdout_path="/dev/full")
    assert result.status == 1 and "standard output" in result.stderr
