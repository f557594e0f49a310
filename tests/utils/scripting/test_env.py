from cases import case, cases, contains


@cases(
    case("- starts empty", "env - PATH=/usr/bin env", stdout="PATH=/usr/bin\n"),
    case("-i starts empty", "env -i A=1 B=2", stdout="A=1\nB=2\n"),
    case("long options", "env --ignore-environment --unset=A A=1 B=2", stdout="A=1\nB=2\n"),
    case("-u removes, in order, before the assignments", "env -i -u A -u B A=1",
         stdout="A=1\n"),
    case("an assignment replaces", "env -i A=1 A=2", stdout="A=2\n"),
    case("the program's arguments are its own", "env -i X=1 /usr/bin/env -u X Y=2",
         stdout="Y=2\n"),
    case("a program that is not there", "env nosuch", status=127,
         stderr="env: can't execute 'nosuch': No such file or directory\n"),
    case("a program that cannot run", "env /tmp", status=126,
         stderr="env: can't execute '/tmp': Permission denied\n"),
    case("an unknown option", "env -x", status=1, stderr=contains("Usage:")),
)
def test_env(sandbox, case):
    sandbox.check(case)


def test_env_unsets_inherited_variables(sandbox):
    result = sandbox.run("env -u HOME -u TERM", env={"X": "1"})
    lines = result.stdout.splitlines()
    assert result.status == 0
    assert "X=1" in lines and "LC_ALL=C" in lines
    assert not [line for line in lines if line.startswith(("HOME=", "TERM="))]
