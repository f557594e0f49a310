from cases import case, cases


@cases(
    case("arguments joined by blanks", ["echo", "a", "b  c", ""], stdout="a b  c \n"),
    case("no argument prints a newline", "echo", stdout="\n"),
    case("-n and -e together", ["echo", "-n", "-e", "a\\tb"], stdout="a\tb"),
    case("combined option letters", ["echo", "-ne", "x\\n"], stdout="x\n"),
    case("escapes are literal without -e", ["echo", "a\\tb"], stdout="a\\tb\n"),
    case("an unknown letter starts the text", ["echo", "-x", "-n"], stdout="-x -n\n"),
    case("- and -- start the text", ["echo", "-", "--", "-n"], stdout="- -- -n\n"),
    case("\\c stops all output, newline included", ["echo", "-e", "a\\cb", "c"], stdout="a"),
    case("\\0 introduces up to three octal digits", ["echo", "-e", "\\0101|\\101|\\0"],
         stdout="A|A|\0\n"),
    case("hex escapes", ["echo", "-e", "\\x41\\x4a\\x4"], stdout="AJ\x04\n"),
    case("an unknown escape keeps its backslash", ["echo", "-e", "\\q\\"], stdout="\\q\\\n"),
    case("-E does not undo -e", ["echo", "-e", "-E", "\\t|"], stdout="\t|\n"),
)
def test_echo(sandbox, case):
    sandbox.check(case)


def test_echo_write_error_fails(sandbox):
    result = sandbox.run(["echo", "lost"], stdout_path="/dev/full")
    assert result.status == 1
    assert result.stderr == "echo: write error: No space left on device\n"
