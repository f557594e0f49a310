"""echo, printf, test, [, [[ and kill run inside the shell."""

from cases import case, cases, contains


@cases(
    case("echo and printf", ["sh", "-c", "echo a b; echo -n c; printf '%s-%d\\n' x 5"],
         stdout="a b\ncx-5\n"),
    case("test and [", ["sh", "-c", "[ 1 -lt 2 ] && test -z '' && echo yes; [ a = b ]; echo $?"],
         stdout="yes\n1\n"),
    case("[[ turns && and || into -a and -o", ["sh", "-c", "[[ a = a && b = c || 1 -eq 1 ]]; echo $?"],
         stdout="0\n"),
    case("a syntax error of test names the command and the shell goes on",
         ["sh", "-c", "[ 1 -lt ]; echo $?"], stdout="2\n", stderr="[: -lt: argument expected\n"),
    case("a usage error of kill does not end the shell", ["sh", "-c", "kill; echo $?"],
         stdout="1\n", stderr=contains("kill: ")),
    case("printf without a format", ["sh", "-c", "printf; echo $?"], stdout="2\n",
         stderr="printf: usage: printf FORMAT [ARGUMENT...]\n"),
    # echo writes straight to descriptor 1; buffered builtins show the
    # failed flush with 8.
    case("a full disk", ["sh", "-c", "echo x >/dev/full; a=$?; pwd >/dev/full; echo $a $?"],
         stdout="1 8\n", stderr=contains("No space left on device")),
    case("kill takes a job", ["sh", "-c", "(while :; do :; done) & kill %1; wait %1; echo $?"],
         stdout="143\n"),
    case("kill signals the shell itself", ["sh", "-c", "trap 'echo got' USR1; kill -USR1 $$; echo after"],
         stdout="got\nafter\n"),
    # The sandbox reports a death by a signal as 128 + its number.
    case("an untrapped signal ends the shell", ["sh", "-c", "kill $$; echo no"], status=143),
)
def test_command_builtins(sandbox, case):
    sandbox.check(case)
