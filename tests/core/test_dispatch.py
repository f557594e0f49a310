from cases import case, cases, contains


@cases(
    case("a path selects the applet by its last component", "/usr/local/bin/cat",
         stdin="x\n", stdout="x\n"),
    case("a login shell's leading dash is skipped", "-cat", stdin="x\n", stdout="x\n"),
    case("the product name takes the applet from its argument", "korvane cat", stdin="x\n",
         stdout="x\n"),
    case("the product name reduces a path to the applet", "korvane /bin/cat", stdin="x\n",
         stdout="x\n"),
    case("a name that is no applet", "nosuch", status=127, stderr="nosuch: applet not found\n"),
    case("the product command with no applet name", "korvane nosuch", status=127,
         stderr="nosuch: applet not found\n"),
    case("the entry's status is the exit status", "false", status=1),
    case("true and false run despite --help", "true --help"),
)
def test_dispatch(sandbox, case):
    for alias in ("usr/local/bin/cat", "bin/-cat", "bin/nosuch"):
        sandbox.link(alias)
    sandbox.check(case)


def test_a_failed_write_to_standard_output_is_a_failure(sandbox):
    sandbox.write("tmp/data", "some output\n")
    result = sandbox.run(["/bin/korvane", "cat", "/tmp/data"], stdout_path="/dev/full")
    assert result.status == 1
    assert contains("No space left on device").matches(result.stderr)


def test_nothing_written_to_a_full_device_is_no_failure(sandbox):
    assert sandbox.run(["true"], stdout_path="/dev/full").status == 0
