"""Differences from the POSIX shell's behaviour that scripts met: each row
shows what the shell must do, and fails without the mend."""

from cases import case, cases, contains


def sh(script):
    return ["sh", "-c", script]


def script(text, *args):
    """A script file run by name, so that messages carry its lines."""
    return dict(command=["sh", *args, "/tmp/t"], files={"tmp/t": text})


@cases(
    case("a bad operator in a function", sh("f() { echo ${!x}; }; f"), status=2,
         stderr=contains("bad substitution")),
    case("a bad trailing character in a function", sh("f() { echo ${x!}; }; f"), status=2,
         stderr=contains("bad substitution")),
    case("a bad name in a function", sh("f() { echo ${%}; }; f"), status=2,
         stderr=contains("bad substitution")),
    case("a bad substitution in a here-document of a function",
         sh("f() { cat <<E\n${!x}\nE\n}; f"), status=2, stderr=contains("bad substitution")),
)
def test_bad_substitutions_in_functions(sandbox, case):
    sandbox.check(case)


@cases(
    case("a command not found", **script("nosuch\n"), status=127,
         stderr="/tmp/t: line 1: nosuch: not found\n"),
    case("a syntax error", **script("echo a\nif then\n"), status=2, stdout="a\n",
         stderr='/tmp/t: line 2: syntax error: unexpected "then"\n'),
    case("an unset parameter", **script(":\n: ${x?}\n"), status=2,
         stderr="/tmp/t: line 2: x: parameter not set\n"),
    case("an arithmetic error", **script("echo $((1+))\n"), status=2,
         stderr="/tmp/t: line 1: arithmetic syntax error\n"),
    case("a redirection", **script("\n: >/nonexistent/x\n"), status=2,
         stderr="/tmp/t: line 2: can't create /nonexistent/x: nonexistent directory\n"),
    case("a read-only variable", **script("readonly r=1\nr=2\n"), status=2,
         stderr="/tmp/t: line 2: r: is read only\n"),
)
def test_script_errors_carry_their_line(sandbox, case):
    sandbox.check(case)


RESERVED_WORDS = ["!", "{", "}", "case", "do", "done", "elif", "else", "fi", "for", "function",
                  "if", "in", "then", "until", "while"]


@cases(
    case("after a subshell", sh("if (true) then echo a; fi"), stdout="a\n"),
    case("after a group", sh("if { true; } then echo a; fi"), stdout="a\n"),
    case("between if and then", sh("if if true; then :; fi then echo a; fi"), stdout="a\n"),
    case("between elif and then", sh("if false; then :; elif if true; then :; fi then echo a; fi"),
         stdout="a\n"),
    case("between else and fi", sh("if false; then :; else if true; then echo a; fi fi"),
         stdout="a\n"),
    case("between while and do", sh("while if true; then :; fi do echo a; break; done"),
         stdout="a\n"),
    case("between until and do", sh("until if true; then :; fi do echo no; done; echo a"),
         stdout="a\n"),
    case("between do and done", sh("for i in 1; do if true; then echo a; fi done"), stdout="a\n"),
    case("after a redirection of a compound command",
         sh("if { true; } >/dev/null then echo a; fi"), stdout="a\n"),
)
def test_reserved_words_after_a_compound_command(sandbox, case):
    sandbox.check(case)


def test_reserved_words_are_case_patterns(sandbox):
    text = "".join(f"case '{w}' in {w}) echo '{w}';; *) echo no;; esac\n" for w in RESERVED_WORDS)
    result = sandbox.run(sh(text))
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout.split() == RESERVED_WORDS


PATH_DIRS = ("mkdir -p /tmp/d1 /tmp/d2; PATH=/tmp/d1:/tmp/d2:$PATH\n"
             "printf '#!/bin/sh\\necho d1\\n' >/tmp/d1/c; printf 'echo d2\\n' >/tmp/d2/c\n")


@cases(
    case("a file that cannot be run does not hide a later program",
         sh(PATH_DIRS + "chmod +x /tmp/d2/c; c; echo $?"), stdout="d2\n0\n"),
    case("when no file can be run, the first is denied",
         sh(PATH_DIRS + "c; echo $?"), stdout="126\n", stderr=contains("c: Permission denied")),
    case("a remembered program that moved is found again",
         sh(PATH_DIRS + "rm /tmp/d2/c; chmod +x /tmp/d1/c; c; mv /tmp/d1/c /tmp/d2/c; c; x=$(c); echo $x"),
         stdout="d1\nd1\nd1\n"),
)
def test_path_search(sandbox, case):
    sandbox.check(case)


TRIM = "v='x*yz' p='x*'\n"


@cases(
    case("an unquoted parameter in a quoted pattern is a pattern",
         sh(TRIM + 'echo "${v#$p}" ${v#$p} "${v%%$p}"'), stdout="*yz *yz \n"),
    case("a quoted parameter in a pattern is literal",
         sh(TRIM + 'echo "${v#"$p"}" ${v#"$p"} "${v#\'x*\'}"'), stdout="yz yz yz\n"),
    case("a backslash in a quoted pattern quotes",
         sh(TRIM + 'echo "${v#x\\*}" ${v#x\\*} "${v/x\\*/Q}"'), stdout="yz yz Qyz\n"),
    case("tilde, parameters and substitutions in a quoted pattern",
         sh('HOME=/h x=/h/a y=/h; echo "${x#~}" "${x#$y}" "${x#$(echo /h)}" "${x#"~"}"'),
         stdout="/a /a /a /h/a\n"),
)
def test_trimming_patterns(sandbox, case):
    sandbox.check(case)


def test_pathname_expansion_keeps_doubled_slashes(sandbox):
    result = sandbox.run(sh("cd /tmp; mkdir -p dir/sub; : >dir/file\n"
                            "echo dir//* /tmp//dir//fi* //tm* d*/ ./d*//s*"))
    assert result.stdout == "dir//file dir//sub /tmp//dir//file //tmp dir/ ./dir//sub\n", result.stderr


@cases(
    case("a command that redirects standard error is traced before it",
         sh("set -x; true 2>/dev/null; : x 2>&-"), stderr="+ true\n+ : x\n"),
    case("a reserved word among the arguments is traced as it is",
         sh("set -x; : if then; \"if\" 2>/dev/null"), status=127, stderr="+ : if then\n+ if\n"),
)
def test_tracing(sandbox, case):
    sandbox.check(case)


def test_verbose_writes_each_line_just_before_it_runs(sandbox):
    sandbox.write("tmp/t", "echo one\necho two; echo three\nif true\nthen echo four\nfi\n")
    result = sandbox.run(["sh", "-c", "sh -v /tmp/t 2>&1"])
    assert result.stdout == ("echo one\none\necho two; echo three\ntwo\nthree\n"
                             "if true\nthen echo four\nfi\nfour\n")


@cases(
    case("reading through a regular file", sh(": >f; cat <f/x"), status=2,
         stderr="sh: can't open f/x: no such file\n"),
    case("reading a missing file in a missing directory", sh("cat </nonexistent/x"), status=2,
         stderr="sh: can't open /nonexistent/x: no such file\n"),
    case("writing through a regular file", sh(": >f; : >f/x"), status=2,
         stderr="sh: can't create f/x: nonexistent directory\n"),
)
def test_redirection_messages(sandbox, case):
    sandbox.check(case)


@cases(
    case("exit without a number in the EXIT trap keeps the status",
         sh("trap 'true; exit' EXIT; exit 6"), status=6),
    case("the same after a failing command", sh("trap 'false; exit' EXIT; exit 6"), status=6),
    case("the same after a subshell", sh("trap '(exit 1); exit' EXIT; (exit 2); exit"), status=2),
    case("return in a trap ends the function with its status",
         sh("f() { trap 'return 9' USR1; kill -USR1 $$; echo no; }; f; echo $?"), stdout="9\n"),
)
def test_trap_statuses(sandbox, case):
    sandbox.check(case)


@cases(
    case("a doubled backslash at the end of a line joins nothing",
         sh("cat <<EOF\na\\\\\nb\nEOF"), stdout="a\\\nb\n"),
    case("a single one joins", sh("cat <<EOF\na\\\nb\nEOF"), stdout="ab\n"),
    case("a tripled one joins after a backslash", sh("cat <<EOF\na\\\\\\\nb\nEOF"),
         stdout="a\\b\n"),
    case("a makefile rule written by a configure script",
         sh("cat <<EOF\nclean \\\\\ndocs-clean ::\nEOF"), stdout="clean \\\ndocs-clean ::\n"),
)
def test_here_document_backslashes(sandbox, case):
    sandbox.check(case)



ALIASES = "alias e=echo em='' hd='cat <<EOF' gt='echo b >' cont='echo c \\' two='e 1;e 2'\n"


@cases(
    case("after an assignment", **script(ALIASES + "x=1 e a\n"), stdout="a\n"),
    case("after a redirection", **script(ALIASES + ">/dev/null e a; e b\n"), stdout="b\n"),
    case("in a pipeline and after a list", **script(ALIASES + "e a | e b; e c\n"),
         stdout="b\nc\n"),
    case("to an empty text", **script(ALIASES + "em e a\n"), stdout="a\n"),
    case("to a here-document", **script(ALIASES + "hd\nline\nEOF\n"), stdout="line\n"),
    case("to part of an operator", **script(ALIASES + "gt /tmp/o; cat /tmp/o\n"), stdout="b\n"),
    case("ending in a line continuation", **script(ALIASES + "cont\nd\n"), stdout="c d\n"),
    case("holding two commands", **script(ALIASES + "two\n"), stdout="1\n2\n"),
)
def test_aliases(sandbox, case):
    sandbox.check(case)


@cases(
    case("umask +r without a who part is for all", sh("umask 077; umask +r; umask"),
         stdout="0033\n"),
    case("umask =r and +x", sh("umask 077; umask =r; umask; umask 077; umask +x; umask"),
         stdout="0333\n0066\n"),
    case("umask clauses with and without who", sh("umask 022; umask a-r,+w; umask"),
         stdout="0444\n"),
    case("read: a non-white separator ends the last field with the white space around it",
         sh("printf 'A-B-C - \\n' | { IFS=' -' read a b c; echo \"[$a][$b][$c]\"; }"),
         stdout="[A][B][C]\n"),
    case("read: the same separator before the last field",
         sh("printf 'A - B\\n' | { IFS=' -' read a b; echo \"[$a][$b]\"; }"), stdout="[A][B]\n"),
    case("a lone hyphen ends the options of -c", ["sh", "-c", "-", "echo OK"], stdout="OK\n"),
    case("a lone hyphen before the standard input", ["sh", "-"], stdin="echo IN\n",
         stdout="IN\n"),
    case("a lone hyphen after -s", ["sh", "-s", "-", "a"], stdin="echo IN $1\n",
         stdout="IN a\n"),
)
def test_builtins_and_options(sandbox, case):
    sandbox.check(case)
