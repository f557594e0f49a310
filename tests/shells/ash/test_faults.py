"""Faults the shell must not have: each row shows the sound behaviour."""

import os
import re
import subprocess
import time

import pytest

from cases import case, cases, contains

SAY = 'say() { cat <<_E_\n$*\n_E_\n}\n'


def sh(script):
    return ["sh", "-c", SAY + script]


def ignored_signals(status_text):
    return int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", status_text, re.M).group(1), 16)


SIGHUP_BIT = 1 << 0
SIGQUIT_BIT = 1 << 2


@cases(
    # A dup target that is not a number is decided at each run: the word 2
    # later still means descriptor 2, not a file named "2".
    case("a dup target word is decided each time",
         sh("f() { say x >&$1; }; f log; f 2 2>/dev/null; cat log; cat 2 2>/dev/null || say no file"),
         stdout="x\nno file\n"),
    case("a dup target of - closes", sh("x=-; say y >&$x; say $?"), stdout="1\n",
         stderr=contains("")),
    # An error in a child of a here-document, of command eval or of a command
    # substitution ends that child; the script goes on once.
    case("an error in a substitution of a here-document",
         ["sh", "/tmp/s"], files={"tmp/s": SAY + "cat <<E\n$( : ${nosuch?} )\nE\nsay end\n"},
         stdout="\nend\n", stderr=contains("nosuch: parameter not set")),
    case("an error in a substitution under command eval",
         sh("command eval 'a=$( ( : ${n?} ) )'; say once"), stdout="once\n",
         stderr=contains("n: parameter not set")),
    case("a subshell's EXIT trap writes through the parent's redirection",
         sh("{ (trap 'say trapped' EXIT; exit 0); } > f; cat f"), stdout="trapped\n"),
    case("-n parses a command string without running it", ["sh", "-n", "-c", ": > made; cat made"],
         status=0, stdout="", stderr=""),
    case("-n reports a syntax error", ["sh", "-n", "-c", "if then"], status=2,
         stderr=contains("syntax error")),
    case("an unknown -o name on the command line fails", ["sh", "-o", "nosuch", "-c", ": > made"],
         status=2, stderr=contains("illegal option -o nosuch")),
    case("a script that cannot be read fails", ["sh", "/tmp"], status=2,
         stderr=contains("Is a directory")),
    case("a copy of standard input is allowed when the shell does not read it",
         ["sh", "-c", "exec 3<&0; cat <&3"], stdin="in\n", stdout="in\n"),
    case("a trapped signal ends a wait for all with 128 + its number",
         ["sh", "-c", "trap : USR1; (while kill -USR1 $$ 2>/dev/null; do :; done) & wait; echo $?; kill %1"],
         stdout="138\n"),
    case("command keeps an error of a special builtin from ending the shell",
         ["sh", "-c", "command eval 'if'; echo $?; command . /nonexist; echo $?; command set -q; echo $?"],
         stdout="2\n127\n2\n", stderr=contains("syntax error", "can't open '/nonexist'", "illegal option -q")),
    case("a . that cannot open its file keeps the positional parameters",
         ["sh", "-c", "set -- x y; command . /nonexist a b; echo $? $# $1"], stdout="127 2 x\n",
         stderr=contains("can't open '/nonexist'")),
    case("a HUP trap from a start-up file stays", ["sh", "-l", "/tmp/s"],
         files={"etc/profile": "trap 'echo hup' HUP\n", "tmp/s": "kill -HUP $$; echo after\n"},
         stdout="hup\nafter\n"),
    # The sandbox reports a death by SIGINT as 130.
    case("a ^C during the last command of -c ends the shell by it", ["sh", "-c", "kill -INT $$"],
         status=130),
)
def test_faults(sandbox, case):
    sandbox.check(case)
    assert not __import__("os").path.exists(sandbox.path("tmp/made"))


def test_program_of_last_command_gets_sigquit_back(sandbox):
    # The last command of -c runs without a fork; the shell's own ignore of
    # SIGQUIT must not reach it.
    result = sandbox.run(["sh", "-c", "cat /proc/self/status"])
    assert result.status == 0
    assert not ignored_signals(result.stdout) & SIGQUIT_BIT
    # An ignore the script asked for stays.
    result = sandbox.run(["sh", "-c", "trap '' QUIT; cat /proc/self/status"])
    assert ignored_signals(result.stdout) & SIGQUIT_BIT


def test_inherited_hangup_ignore_stays_in_a_script(sandbox):
    # The outer shell ignores SIGHUP, as nohup would; the inner script shell
    # keeps that for its programs.
    inner = "sh -c 'cat /proc/self/status'"
    result = sandbox.run(["sh", "-c", f"trap '' HUP; {inner}"])
    assert result.status == 0, result.stderr
    assert ignored_signals(result.stdout) & SIGHUP_BIT


def test_invalid_environment_names_are_passed_on_but_never_listed(sandbox):
    env = {"a;touch /tmp/made;b": "1", "good": "2"}
    listing = sandbox.run(["sh", "-c", "export -p; set"], env=env)
    assert "good='2'" in listing.stdout
    assert "touch" not in listing.stdout
    passed = sandbox.run(["sh", "-c", "cat /proc/self/environ"], env=env)
    assert "a;touch /tmp/made;b=1" in passed.stdout_bytes.decode().split("\0")


@cases(
    case("endless recursion of a function", ["sh", "-c", "f() { f; }; f"], status=2,
         stderr="sh: nesting too deep\n"),
    case("deeply nested subshells", ["sh", "/tmp/s"], files={"tmp/s": "(" * 100000 + ":" + ")" * 100000},
         status=2, stderr=contains("nesting too deep")),
    case("deeply nested substitutions", ["sh", "/tmp/s"],
         files={"tmp/s": "x=" + "${x-" * 50000 + "}" * 50000}, status=2,
         stderr=contains("nesting too deep")),
    case("deeply nested arithmetic", ["sh", "/tmp/s"],
         files={"tmp/s": "x=$((" + "(" * 100000 + "1" + ")" * 100000 + "))"}, status=2,
         stderr=contains("arithmetic syntax error")),
)
def test_endless_nesting_ends_with_a_message(sandbox, case):
    sandbox.check(case)


def test_control_bytes_in_input_are_data(sandbox):
    # The bytes the word encoding uses are ordinary characters of a script.
    data = bytes(range(0x81, 0x89))
    script = (b"x='" + data + b"'\ncat <<E\n" + data + b" $x\nE\ncat <<'E'\n" + data + b"\nE\n"
              b"y=" + data + b"; cat <<E\n${#y} ${y%\x88} $y\nE\n")
    sandbox.write("tmp/s", script)
    result = sandbox.run(["sh", "/tmp/s"])
    assert result.status == 0, result.stderr
    assert result.stdout_bytes == (data + b" " + data + b"\n" + data + b"\n8 " + data[:-1] + b" "
                                   + data + b"\n")


@cases(
    case("the / of a replacement is found before expansion",
         sh("p=a/b; x=a/b/c; say ${x/$p/X} ${x//\\//-} \"${x##*/}\""), stdout="X/c a-b-c c\n"),
    case("a literal part of a pattern must exist", sh(": > f; say */nosuch f*"), stdout="*/nosuch f\n"),
    case("substring bounds beyond the value", sh("x=abc; say [${x:5}] [${x:1:9}] [${x: -9}]"),
         stdout="[] [bc] [abc]\n"),
    case("an empty replacement pattern leaves the value", sh("e=; x=abc; say ${x//$e/r}"),
         stdout="abc\n"),
    case("trap takes --", ["sh", "-c", "trap -- 'x' USR1; trap"], stdout="trap -- 'x' USR1\n"),
)
def test_readings_of_the_word_rules(sandbox, case):
    sandbox.check(case)


def test_unset_drops_the_export_mark(sandbox):
    result = sandbox.run(["sh", "-c", "export v=1; unset v; v=2; cat /proc/self/environ"])
    assert result.status == 0
    assert "v=2" not in result.stdout.split("\0")


# Each script runs a program first, so that the environment of programs is
# made before the change and must be made again after it.
SHOW_X = "env | grep '^x='"


@cases(
    case("an assignment", sh(f"export x=1; env >/dev/null; x=2; {SHOW_X}"), stdout="x=2\n"),
    case("unset", sh(f"export x=1; env >/dev/null; unset x; {SHOW_X}; say $?"), stdout="1\n"),
    case("export of a set variable", sh(f"x=1; env >/dev/null; export x; {SHOW_X}"),
         stdout="x=1\n"),
    case("export -n", sh(f"export x=1; env >/dev/null; export -n x; {SHOW_X}; say $?"),
         stdout="1\n"),
    case("readonly with a value", sh(f"export x=1; env >/dev/null; readonly x=2; {SHOW_X}"),
         stdout="x=2\n"),
    case("a prefix assignment, then the value again",
         sh(f"export x=1; env >/dev/null; x=3 {SHOW_X}; {SHOW_X}"), stdout="x=3\nx=1\n"),
    case("a prefix assignment of an unexported variable",
         sh(f"x=1; env >/dev/null; x=3 {SHOW_X}; {SHOW_X}; say $?"), stdout="x=3\n1\n"),
    case("a function that assigns",
         sh(f"f() {{ x=5; }}; export x=1; env >/dev/null; f; {SHOW_X}"), stdout="x=5\n"),
    case("a local that ends with its function",
         sh(f"f() {{ local x=7; {SHOW_X}; }}; export x=1; env >/dev/null; f; {SHOW_X}"),
         stdout="x=7\nx=1\n"),
    case("set -a", sh(f"set -a; env >/dev/null; x=4; {SHOW_X}"), stdout="x=4\n"),
    case("read", sh(f"export x=1; env >/dev/null; read x <<E\n6\nE\n{SHOW_X}"),
         stdout="x=6\n"),
    case("cd", sh("env >/dev/null; cd /tmp; env | grep '^PWD='"), stdout="PWD=/tmp\n"),
    case("a subshell and a substitution",
         sh(f"export x=1; env >/dev/null; (x=8; {SHOW_X}); y=$(x=9; {SHOW_X}); say $y; {SHOW_X}"),
         stdout="x=8\nx=9\nx=1\n"),
    case("an exported LINENO", ["sh", "-c", "export LINENO\nenv | grep ^LINENO\nenv | grep ^LINENO"],
         stdout="LINENO=2\nLINENO=3\n"),
)
def test_programs_see_every_change_of_the_environment(sandbox, case):
    sandbox.check(case)


@cases(
    case("a script keeps its descriptor when exec takes that number",
         ["sh", "/tmp/s"], files={"tmp/s": "exec 10>/tmp/x10\ncat <<E\nstill reading\nE\n"},
         stdout="still reading\n"),
    case("a script on standard input survives a redirection of it",
         ["sh"], stdin="cat </dev/null\ncat <<E\nafter\nE\n", stdout="after\n"),
)
def test_input_descriptors_are_kept(sandbox, case):
    sandbox.check(case)


@pytest.mark.parametrize("shell", ["sh", "vesh"])
def test_a_trap_waits_for_the_command_being_read(sandbox, shell):
    """A trapped signal that comes while the shell waits for the rest of a
    command line runs after that line is read: running it in the middle
    would lose the here-document the line announced."""
    process = subprocess.Popen(sandbox.command_line([shell]), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=sandbox.environment())
    # A watcher signals the shell once it waits in the read of the rest.
    process.stdin.write(b"trap 'echo trapped' USR1; me=$$\n"
                        b"( while read w </proc/$me/wchan; do case $w in *pipe_read) break;; esac;"
                        b" done; kill -USR1 $me; : >/tmp/sent ) &\n"
                        b"cat <<E; echo a")
    process.stdin.flush()
    deadline = time.monotonic() + 30
    while not os.path.exists(sandbox.path("tmp/sent")):
        assert time.monotonic() < deadline, "the watcher never saw the shell wait"
        time.sleep(0.01)
    out, err = process.communicate(b"b\nbody\nE\necho end\n", timeout=60)
    assert (out, err) == (b"trapped\nbody\nab\nend\n" if shell == "sh" else
                          b"body\ntrapped\nab\nend\n", b"")
