import pytest

from cases import case, cases, contains

ENV_DIR = {"env/FOO": "bar  \t\nsecond line\n", "env/BAZ": "", "env/.hidden": "x\n",
           "env/sub/QUUX": "y\n", "env/CR": "value\r\n"}


@cases(
    # Each of -u and -U has its own account.
    case("-u and -U", ["chpst", "-u", "nobody", "-U", "root", "sh", "-c", "id -u; echo $UID $GID"],
         stdout="65534\n0 0\n"),
    case("-U and -u", ["chpst", "-U", "nobody", "-u", "root", "sh", "-c", "id -u; echo $UID $GID"],
         stdout="0\n65534 65534\n"),
    case("setuidgid", "setuidgid nobody:root sh -c 'id -u; id -g; id -G'",
         stdout="65534\n0\n0\n"),
    case("envuidgid", "envuidgid nobody sh -c 'id -u; echo $UID $GID'",
         stdout="0\n65534 65534\n"),
    case("an unknown user runs nothing", "setuidgid nosuch echo ran", status=1,
         stderr="setuidgid: unknown user/group nosuch\n"),
    # A nice value of -1 is no failure.
    case("-n to -1", "chpst -n -1 nice", stdout="-1\n"),
    case("-n", "chpst -n 3 nice", stdout="3\n"),
    case("a bad increment", "chpst -n x nice", status=1, stderr="chpst: invalid number 'x'\n"),
    case("options after the program are its own", "chpst echo -m 5", stdout="-m 5\n"),
    case("-0 closes standard input", "chpst -0 cat /proc/self/fdinfo/0", status=1,
         stderr=contains("No such file")),
    case("-2 closes standard error", "chpst -2 cat /proc/self/fdinfo/2", status=1),
    case("no program", "chpst -n 1", status=1, stderr=contains("Usage: chpst")),
    case("envdir without a program", "envdir /tmp", status=1, stderr=contains("Usage: envdir")),
    case("a missing root", "chpst -/ /nosuch true", status=1,
         stderr="chpst: can't change root directory to '/nosuch': No such file or directory\n"),
    case("a missing program", "chpst nosuch", status=127, stderr=contains("nosuch")),
)
def test_chpst(sandbox, case):
    sandbox.check(case)


def test_chpst_new_session(sandbox):
    result = sandbox.run(["chpst", "-P", "cat", "/proc/self/stat"])
    fields = result.stdout.split(") ")[1].split()
    pid = int(result.stdout.split()[0])
    assert int(fields[3]) == pid


@pytest.mark.parametrize("command", [
    "envdir /env env",
    "chpst -e /env env",
])
def test_envdir(sandbox, command):
    for name, content in ENV_DIR.items():
        sandbox.write(name, content)
    result = sandbox.run(command, env={"BAZ": "1", "KEEP": "2"})
    variables = dict(line.split("=", 1) for line in result.stdout.splitlines())
    assert variables["FOO"] == "bar"
    assert variables["CR"] == "value"
    assert variables["KEEP"] == "2"
    assert "BAZ" not in variables and "hidden" not in result.stdout and "QUUX" not in variables
    assert (result.status, result.stderr) == (0, "")


def test_envdir_warns_of_a_subdirectory_with_v(sandbox):
    for name, content in ENV_DIR.items():
        sandbox.write(name, content)
    result = sandbox.run("chpst -v -e /env true")
    assert (result.status, result.stderr) == (
        0, "chpst: warning: /env/sub is a directory: Is a directory\n")


@pytest.mark.parametrize("command, expected", [
    # The soft limits of -m; the hard ones stay.
    ("chpst -m 200000000 cat /proc/self/limits",
     ["Max data size 200000000 unlimited", "Max stack size 200000000 unlimited",
      "Max address space 200000000 unlimited"]),
    # A limit of its own overrides that of -m.
    ("softlimit -m 200000000 -d 300000000 cat /proc/self/limits",
     ["Max data size 300000000 unlimited", "Max stack size 200000000 unlimited"]),
    # A value above the hard limit is lowered to it.
    ("sh -c 'ulimit -n 512; chpst -o 4096 -f 1000 cat /proc/self/limits'",
     ["Max open files 512 512", "Max file size 1000 unlimited"]),
])
def test_chpst_limits(sandbox, command, expected):
    if sandbox.dynamic and " -m " in command:
        pytest.skip("a sanitizer build cannot start under a limited address space")
    result = sandbox.run(command)
    lines = [" ".join(line.split()[:-1]) if line.split()[-1] in ("bytes", "files") else
             " ".join(line.split()) for line in result.stdout.splitlines()]
    for want in expected:
        assert want in lines, (want, lines)
