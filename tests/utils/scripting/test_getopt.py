import pytest

from cases import case, cases, contains
import subprocess

from peers import peer

# Argument lists on which the machine's getopt is the peer.
AGREED = [
    ["-o", "ab:", "--", "-a", "x", "-b", "y z"],
    ["-o", "ab:", "-l", "long,opt:", "--longoptions", "maybe::", "--", "--long", "-a", "--opt",
     "v", "--maybe", "--maybe=w", "it's"],
    ["-o", "ab:", "--", "-x", "-a"],
    ["-q", "-o", "ab:", "--", "-x", "-a", "-b"],
    ["-Q", "-o", "ab:", "--", "-a", "x"],
    ["-s", "tcsh", "-o", "a:", "--", "-a", "hi there!", "x\ty"],
    ["-s", "sh", "-o", "a:", "--", "-a", "it's"],
    ["ab:", "-a", "x", "-b", "y"],
    ["-o", "+ab", "--", "x", "-a"],
    ["-o", "-ab", "--", "x", "-a"],
    ["-a", "-l", "long", "-o", "a", "--", "-long", "-a"],
    ["-n", "prog", "-o", "a", "--", "-z"],
    ["-o", "a::", "--", "-a", "-ax"],
    ["-u", "-o", "a:", "--", "-a", "x y"],
    ["--options=a", "--unquoted", "--name=x", "--", "-a", "b"],
    ["-l", "one", "-l", "two", "-o", "", "--", "--one", "--two", "--three"],
    ["--", "ab", "-b", "c"],
    # Abbreviations: of one name, of several (ambiguous), and a name that is
    # also the beginning of another.
    ["-o", "", "-l", "foo,foobar,bar", "--", "--fo", "--foob", "--foo", "--b"],
    ["-o", "", "-l", "foo,fox:", "--", "--fo", "x"],
    ["-a", "-o", "", "-l", "foo,fox", "--", "-fo", "-foo"],
]


@pytest.mark.parametrize("arguments", AGREED, ids=[" ".join(a) for a in AGREED])
def test_getopt_agrees_with_the_peer(sandbox, arguments):
    # Under the same name, since messages begin with it.
    expected = subprocess.run(["getopt", *arguments], executable=peer("getopt"),
                              capture_output=True)
    result = sandbox.run(["getopt", *arguments])
    assert (result.status, result.stdout_bytes, result.stderr_bytes) == \
        (expected.returncode, expected.stdout, expected.stderr)


@cases(
    case("nothing at all", "getopt", status=1, stderr="getopt: missing optstring argument\n"),
    case("nothing, compatible", "getopt", env={"GETOPT_COMPATIBLE": "1"}, stdout=" --\n"),
    case("compatible mode is unquoted", ["getopt", "-ab", "-a", "x y", "-b"],
         env={"GETOPT_COMPATIBLE": ""}, stdout=" -a -b -- x y\n"),
    case("no short options", "getopt -q", status=1,
         stderr="getopt: missing optstring argument\n"),
    case("test mode", "getopt -T -o a -- -a", status=4),
    case("an unknown shell", ["getopt", "-s", "zsh", "-o", "a", "--", "-a", "x y"],
         stdout=" -a -- 'x y'\n", stderr="getopt: unknown shell 'zsh', assuming bash\n"),
    case("csh quoting of a newline", ["getopt", "-s", "csh", "-o", "", "--", "a\nb"],
         stdout=" -- 'a\\nb'\n"),
    case("an empty long option", "getopt -l a,: -o a", status=1,
         stderr="getopt: empty long option specified\n"),
    case("an unknown option of its own", "getopt -x", status=1, stderr=contains("Usage:")),
)
def test_getopt(sandbox, case):
    sandbox.check(case)


def test_getopt_reports_lost_output(sandbox):
    result = sandbox.run("getopt -o a -- -a", stdout_path="/dev/full")
    assert result.status == 1 and "standard output" in result.stderr
