import pytest

from cases import case, cases, check_text, contains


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


# Output that an applet leaves in stdio's buffer is flushed by the dispatcher
# after the entry returns; a failure then, or of an earlier write, is reported
# and turns success into failure. Plain cat writes through the descriptor and
# reports its own failure; the large output fails before the final flush.
@pytest.mark.parametrize("command, message", [
    ("cat /tmp/data", "cat: write error: No space left on device\n"),
    ("cat -e /tmp/data", "cat: standard output: No space left on device\n"),
    ("cat -e /tmp/large", contains("cat: standard output")),
    ("md5sum /tmp/data", "md5sum: standard output: No space left on device\n"),
    ("sum /tmp/data", "sum: standard output: No space left on device\n"),
])
def test_a_failed_write_to_standard_output_is_a_failure(sandbox, command, message):
    sandbox.write("tmp/data", "some output\n")
    sandbox.write("tmp/large", "a line of output\n" * 20000)
    result = sandbox.run(command.split(), stdout_path="/dev/full")
    assert result.status == 1
    check_text("stderr", message, result.stderr)


@pytest.mark.parametrize("command", ["true", "cat /tmp/empty", "cat -e /tmp/empty"])
def test_nothing_written_to_a_full_device_is_no_failure(sandbox, command):
    sandbox.write("tmp/empty", "")
    result = sandbox.run(command.split(), stdout_path="/dev/full")
    assert (result.status, result.stderr) == (0, "")


def test_commands_start_with_the_default_signal_actions(sandbox):
    # A writer whose reader is gone ends by SIGPIPE, silently; were the
    # signal ignored, it would report the failed write.
    result = sandbox.run(["vesh", "-c", "cat /dev/zero | true"])
    assert (result.status, result.stderr) == (0, "")
