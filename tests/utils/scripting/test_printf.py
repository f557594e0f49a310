import os
import subprocess

import pytest

from cases import case, cases, contains
from peers import run_peer

# Formats and arguments on which the machine's printf agrees with ours.
SHARED = [
    ["%s-%s", "a", "b", "c"],
    ["plain\\n", "a", "b"],
    ["%d %i|", "'A", "0x10", "010", "+5", "-7", " 3"],
    ["%u %o %x %X\\n", "-1", "8", "255", "255"],
    ["[%5.2f][%*d][%*c][%-4s][%.2s]\\n", "3.14159", "5", "42", "3", "z", "ab", "xyz"],
    ["[%.*s][%*.*d]\\n", "2", "abc", "6", "3", "7"],
    ["%e %g %E %G\\n", "12345.678", "0.0001", "1e10", "2.5"],
    ["%c%c|%s\\n", "xyz", "", ""],
    ["%b|%b\\n", "a\\tb\\0101\\101", "\\x41\\q"],
    ["a\\cb"],
    ["%b%s", "x\\cy", "z"],
    ["100%% \\x41\\101\\t|\\n"],
    ["%#x %#o %+d % d\\n", "255", "8", "3", "3"],
    ["%ld %hhd %zu %Lf\\n", "1", "2", "3", "1.5"],
    ["%b\\n"],
    ["--", "%s\\n", "x"],
]


@pytest.mark.parametrize("args", SHARED, ids=[" ".join(a) for a in SHARED])
def test_output_matches_the_peer(sandbox, args):
    expected = run_peer("printf", *args)
    result = sandbox.run(["printf", *args])
    assert result.stdout_bytes == expected.stdout
    assert result.status == expected.returncode == 0


@cases(
    case("a bad number prints 0 and fails", ["printf", "%d|%d\\n", "12abc", "4"],
         stdout="0|4\n", status=1, stderr="printf: invalid number '12abc'\n"),
    case("a missing number is an error", ["printf", "%d|%f|\\n"], stdout="0|0.000000|\n",
         status=1, stderr="printf: invalid number ''\nprintf: invalid number ''\n"),
    case("a bad float", ["printf", "%.1f\\n", "1.5x"], stdout="0.0\n", status=1,
         stderr="printf: invalid number '1.5x'\n"),
    case("a bad star argument", ["printf", "[%*d]\\n", "w", "5"], stdout="[5]\n", status=1,
         stderr="printf: invalid number 'w'\n"),
    case("an unknown conversion stops everything", ["printf", "a%y rest %s", "x"], stdout="a",
         status=1, stderr="printf: %y rest %s: invalid format\n"),
    case("a lone % at the end", ["printf", "ab%"], stdout="ab", status=1,
         stderr="printf: %: invalid format\n"),
    case("only one flag character", ["printf", "%+-5d", "3"], status=1,
         stderr="printf: %+-5d: invalid format\n"),
    case("no format shows the usage", ["printf"], status=1,
         stderr=contains("Usage: printf FORMAT [ARG]...\n")),
    case("the format repeats only while it consumes", ["printf", "%s,", "1", "2", "3"],
         stdout="1,2,3,"),
)
def test_printf(sandbox, case):
    sandbox.check(case)


def test_printf_write_error_fails(sandbox):
    result = sandbox.run(["printf", "%s\\n", "lost"], stdout_path="/dev/full")
    assert result.status == 1
    assert result.stderr == "printf: standard output: No space left on device\n"


def test_printf_with_standard_output_closed_fails_silently(sandbox):
    completed = subprocess.run(sandbox.command_line(["printf", "x%s", "y"]),
                               stdin=subprocess.DEVNULL, capture_output=False,
                               stderr=subprocess.PIPE, env=sandbox.environment(),
                               preexec_fn=lambda: os.close(1))
    assert (completed.returncode, completed.stderr) == (1, b"")


@pytest.mark.parametrize("shell", ["ash", "vesh"])
def test_printf_builtin_reports_its_own_lost_output(sandbox, shell):
    # Run in the shell's process: the builtin's status must tell, and the
    # stream's error must not fail the next command.
    script = 'printf x >/dev/full; echo "first $?"; printf "%s\\n" ok; echo "next $?"'
    result = sandbox.run([shell, "-c", script])
    assert result.stdout == "first 1\nok\nnext 0\n"
    assert result.stderr == "printf: standard output: No space left on device\n"


@pytest.mark.parametrize("shell", ["ash", "vesh"])
def test_printf_builtin_without_a_format_returns(sandbox, shell):
    result = sandbox.run([shell, "-c", 'printf; echo "status $?"'])
    assert result.stdout == "status 2\n"
    assert result.stderr == "printf: usage: printf FORMAT [ARGUMENT...]\n"
