from cases import case, cases


@cases(
    case("some values", "printenv HOME TERM", stdout="/root\ndumb\n"),
    case("a missing one", "printenv HOME NOSUCH", status=1, stdout="/root\n"),
)
def test_printenv(sandbox, case):
    sandbox.check(case)


def test_printenv_prints_every_entry(sandbox):
    result = sandbox.run("printenv", env={"ONLY": "1"})
    assert result.status == 0
    assert {"ONLY=1", "HOME=/root", "TERM=dumb"} <= set(result.stdout.splitlines())
