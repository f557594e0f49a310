import dataclasses
import os

import pytest

from cases import case, cases, contains, matches
from peers import run_peer

# Programs whose output every awk agrees on, run beside the machine's awk.
PORTABLE = [
    ('{ n[$1]++ } END { print n["b"] | "cat"; close("cat"); print "after" }', "b\na\nb\nc\n"),
    ('{ $2 = ""; print; print NF }', "a b c\n"),
    ('{ $2 = $2; OFS = "-"; print; $1 = $1; print; OFS = ":"; NF = 2; OFS = "+"; print }', "a b c\n"),
    ('{ print $1 !$2, "not " !found, $1 !/b/ }', "a 0\nb 1\n"),
    ('{ $5 = "e"; print; print NF }', "a b c\n"),
    ('{ NF = 2; print }', "a b c d\n"),
    ('BEGIN { FS = ":" } { print $2, NF }', "a:b:c\n::\n"),
    ('{ FS = ":"; print $1 }', "a:b c\nd:e f\n"),
    ('NR == 2, NR == 3 { print NR ": " $0 }', "1\n2\n3\n4\n"),
    ('/b/, /b/ { print }', "a\nb\nc\n"),
    ('{ s = s $0 } END { print length(s), s }', "ab\ncd\n"),
    ('BEGIN { printf "%5.2f|%-4d|%04d|%x|%o|%e|%G|%s|%.2s|%c\\n", 3.14159, 7, 42, 255, 8, 12345.678, 0.0001, "x", "abc", "hi" }', ""),
    ('BEGIN { x = 1e6; y = 0.1; print x, y * 3, 100000 * 100000, 2^53 + 1, -0.5 }', ""),
    ('BEGIN { CONVFMT = "%.2g"; a = 3.14159; b = a ""; print b; OFMT = "%.3f"; print a, 17 }', ""),
    ('{ print ($1 < $2) ? "lt" : "ge" }', "10 9\nabc abd\n2 10\n 3  3 \n"),
    ('{ if ($1 == 0) print "zero:" $1; else print "not:" $1 }', "0\n0.0\n\n+0\nx\n"),
    ('{ print substr($0, 2, 3), index($0, "c"), toupper($0) }', "abcdef\n"),
    ('{ n = split($0, a, /[,;]/); for (i = 1; i <= n; i++) printf "[%s]", a[i]; print "" }', "a,b;;c\n"),
    ('{ gsub(/o/, "0"); sub(/l+/, "L"); print }', "hello world foo\n"),
    ('{ print match($0, /[0-9]+/), RSTART, RLENGTH }', "abc123def\nnone\n"),
    ('function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) } BEGIN { print fib(20) }', ""),
    ('function f(a, b) { b = a * 2; return b } BEGIN { b = 5; print f(3), b }', ""),
    ('BEGIN { while (i < 5) { i++; if (i == 2) continue; if (i == 4) break; print i } }', ""),
    ('BEGIN { do { k++ } while (k < 3); print k }', ""),
    ('BEGIN { a["x"] = 1; delete a["x"]; print length(a); a[1,2] = 3; for (k in a) { split(k, p, SUBSEP); print p[1], p[2] } }', ""),
    ('{ print; next; print "never" } END { print NR }', "a\nb\n"),
    ('END { print $0, NF }', "a b\nlast line here\n"),
    ('BEGIN { RS = "" } { print NR ": " $1 "|" $NF; print NF }', "\n\na b\nc\n\n\n\nd e\n"),
    ('BEGIN { RS = ";" } { print "<" $0 ">" }', "a;b;c;"),
    ('{ printf "%s %s %d\\n", $1, ($2 ~ /^[0-9]+$/), $2 + 0 }', "x 12\ny 1a\n"),
    ('BEGIN { x["a"]; if ("a" in x) print "yes"; if (!("b" in x)) print "no"; print length(x) }', ""),
    ('BEGIN { print length() }', ""),
    ('{ print length }', "four\n"),
    ('BEGIN { print -3 % 2, 7 % -3, 2 ** 3 ** 2, 1 - 1 - 1, 2 / 4 }', ""),
    ('BEGIN { print 1 " " 2, 1 2, "a" > "/dev/stderr" }', ""),
    ('BEGIN { OFS = "-"; $0 = "a b c"; $1 = $1; print; print $0 }', ""),
    ('BEGIN { getline; print "got " $0; getline x; print "then " x, NR }', "one\ntwo\n"),
    ('{ print NR, FNR, FILENAME }', "a\nb\n"),
    ('BEGIN { printf "%d %d %i\\n", 2147483648, -2147483649, 4294967296 * 3 }', ""),
    ('BEGIN { printf "%s|%5s|%-5s|%.1s\\n", 12, "ab", "cd", "xyz" }', ""),
    ('BEGIN { print int(3.9), int(-3.9), int("12abc"), int(2^53) }', ""),
    ('BEGIN { print substr("hello", 2, 100), substr("hello", -1, 3) "|" substr("hello", 10) "|" }', ""),
    ('BEGIN { s = "a.b.c"; n = gsub(".", "-", s); print n, s }', ""),
    ('BEGIN { s = "aaa"; print gsub(/a/, "\\\\&", s), s }', ""),
    ('{ $3 = "x" } 1', "a\n"),
    ('!seen[$0]++', "a\nb\na\nc\nb\n"),
    ('BEGIN { x = "10"; y = 9; print (x < y), ("10" < "9") }', ""),
    ('{ a[NR] = $0 } END { for (i = NR; i > 0; i--) print a[i] }', "1\n2\n3\n"),
    ('{ printf "%c|", $1 } END { print "" }', "65\nBee\n"),
    ('{ print $1 * 2, $1 "" }', "1e3\n.5\n"),
    ('BEGIN { FS = "[ ]+" } { print NF ":" $1 ":" $2 }', " a  b\n"),
    ('BEGIN { FS = "\t" } { print NF, $2 }', "a\t\tb\n"),
    ('{ print $2 }', "  leading   blanks\there\n"),
]


@pytest.mark.parametrize("program, stdin", PORTABLE, ids=[p[0][:48] for p in PORTABLE])
def test_awk_agrees_with_the_peer(sandbox, program, stdin):
    peer = run_peer("gawk", program, input=stdin.encode(), env={"LC_ALL": "C"})
    ours = sandbox.run(["awk", program], stdin=stdin)
    assert (ours.stdout, ours.stderr, ours.status) == (
        peer.stdout.decode(), peer.stderr.decode(), peer.returncode)


@cases(
    case("texts of hex and octal integers convert", "awk '{ print $1 + 0, $2 + 0, $3 + 0, $4 + 0 }'",
         stdin="0x1A 010 019 1.5e3\n", stdout="26 8 19 1500\n"),
    case("a word that begins like a number reads as 0", "awk '{ print $1 + 0, $2 + 0 }'",
         stdin="nancy infinite\n", stdout="0 0\n"),
    case("a field with blanks around a number compares as a number",
         "awk -F, '{ print ($1 == 12) }'", stdin=" 12 ,x\n", stdout="1\n"),
    case("an empty field compares as text", "awk '{ print ($1 == 0) }'", stdin="\n",
         stdout="0\n"),
    case("name (x) is a call of a function defined later",
         "awk 'BEGIN { print f (2) } function f(x) { return x * 3 }'", stdout="6\n"),
    case("a variable before a parenthesis is concatenated", "awk 'BEGIN { v = 1; print v (2) }'",
         stdout="12\n"),
    case("unset argument used as an array becomes the caller's",
         "awk 'function f(a) { a[1] = 5 } BEGIN { f(b); print b[1] }'", stdout="5\n"),
    case("exit in BEGIN runs END and keeps the status",
         "awk 'BEGIN { exit 3 } END { print \"x\"; exit }'", stdout="x\n", status=3),
    case("IGNORECASE folds comparisons and regexes",
         "awk 'BEGIN { IGNORECASE = 1; print (\"A\" == \"a\"), (\"ABC\" ~ /b/), index(\"xAy\", \"a\") }'",
         stdout="1 1 2\n"),
    case("odd substitutions are kept",
         "awk 'BEGIN { s = \"xxa\"; gsub(/x*/, \"-\", s); t = \"abc\"; gsub(/x*/, \"-\", t); print s, t }'",
         stdout="--a- -a-b-c-\n"),
    case("gensub refers to groups and leaves its target",
         "awk 'BEGIN { t = \"abab\"; print gensub(/(a)(b)/, \"\\\\2\\\\1\", \"g\", t), t; print gensub(/b/, \"[&]\", 2, t) }'",
         stdout="baba abab\naba[b]\n"),
    case("substr from 0 counts the missing position", "awk 'BEGIN { print substr(\"hello\", 0, 2) }'",
         stdout="he\n"),
    case("the bit functions work on 64 bits",
         "awk 'BEGIN { print and(12, 10), or(12, 10), xor(12, 10), lshift(1, 40), rshift(-1, 60), compl(0) }'",
         stdout="8 14 6 1099511627776 15 1.84467e+19\n"),
    case("mktime reads local time and refuses years before 1900",
         ["awk", "BEGIN { print mktime(\"2020 01 02 03 04 05\"), mktime(\"1899 01 01 00 00 00\"), mktime(\"2020 0 1 0 0 0\") }"],
         env={"TZ": "UTC"}, stdout="1577934245 -1 -1\n"),
    case("strftime formats a given time",
         ["awk", "BEGIN { print strftime(\"%Y-%m-%d %H:%M:%S\", 86400 * 365) }"],
         env={"TZ": "UTC"}, stdout="1971-01-01 00:00:00\n"),
    case("srand returns the previous seed", "awk 'BEGIN { print srand(7), srand(), (rand() < 1) }'",
         stdout="1 7 1\n"),
    case("rand stays below 1", "awk 'BEGIN { srand(3); for (i = 0; i < 100000; i++) if (rand() >= 1) n++; print n + 0 }'",
         stdout="0\n"),
    case("-v, -F and operand assignments, with escapes",
         ["awk", "-v", "x=a\\tb", "-F", "\\t", "{ print x, $2, y }", "y=1", "-"], stdin="p\tq\n",
         stdout="a\tb q 1\n"),
    case("-f files and -e texts run together",
         ["awk", "-f", "/tmp/p.awk", "-e", "END { print \"e\", n }"], files={"tmp/p.awk": "{ n++ }\n"},
         stdin="1\n2\n", stdout="e 2\n"),
    case("-W is ignored with a warning", "awk -W posix 'BEGIN { print 1 }'", stdout="1\n",
         stderr="awk: warning: option -W is ignored\n"),
    case("a bad -v shows the usage", "awk -v 2x=1 'BEGIN {}'", status=1,
         stderr=contains("Usage: awk")),
    case("no program shows the usage", "awk", status=1, stderr=contains("Usage: awk")),
    case("getline from a command leaves NR", "awk 'BEGIN { \"echo hi\" | getline d; print d, NR }'",
         stdout="hi 0\n"),
    case("getline from a missing file is -1 and sets ERRNO",
         "awk 'BEGIN { print (getline x < \"/nonexistent\"), (ERRNO != 0) }'", stdout="-1 1\n"),
    case("plain getline after the last file gives 0", "awk 'END { print getline, $0 }'",
         stdin="a\n", stdout="0 a\n"),
    case("print > file truncates once, close truncates again",
         "awk 'BEGIN { print 1 > \"/tmp/o\"; print 2 > \"/tmp/o\"; close(\"/tmp/o\"); print 3 >> \"/tmp/o\"; close(\"/tmp/o\"); while ((getline l < \"/tmp/o\") > 0) print \"r\" l }'",
         stdout="r1\nr2\nr3\n"),
    case("a pipe's output follows what was printed before it",
         "awk 'BEGIN { print \"first\"; print \"second\" | \"cat\"; close(\"cat\"); system(\"echo third\"); print \"fourth\" }'",
         stdout="first\nsecond\nthird\nfourth\n"),
    case("close of a pipe returns the wait status",
         "awk 'BEGIN { print \"x\" | \"cat >/dev/null; exit 3\"; print close(\"cat >/dev/null; exit 3\"), close(\"none\") }'",
         stdout="768 0\n"),
    case("ENVIRON holds the environment", ["awk", "BEGIN { print ENVIRON[\"ZZ\"] }"],
         env={"ZZ": "zval"}, stdout="zval\n"),
    case("a NUL byte ends a record", ["awk", "{ print NR \":\" $0 }"], stdin=b"a\0b\nc\n",
         stdout="1:a\n2:b\n3:c\n"),
    case("RT holds the separator", "awk 'BEGIN { RS = \"[0-9]+\" } { printf \"%s<%s>\", $0, RT } END { print \"\" }'",
         stdin="a12b3c", stdout="a<12>b<3>c<>\n"),
    case("text comparison and numeric strings from split",
         "awk 'BEGIN { split(\"10 9\", a); print (a[1] > a[2]) }'", stdout="1\n"),
    case("uninitialised values are both 0 and empty",
         "awk 'BEGIN { print (x == 0), (x == \"\"), length(x) }'", stdout="1 1 0\n"),
    case("fields beyond NF are empty and leave NF", "awk '{ x = $7; print NF, \"[\" x \"]\" }'",
         stdin="a b\n", stdout="2 []\n"),
)
def test_awk(sandbox, case):
    sandbox.check(case)


# The faults mended beyond what the language's definition asks.
@cases(
    case("printf's integer conversions take 64 bits",
         "awk 'BEGIN { printf \"%d %i %x %u %o\\n\", 2^31, -2^40, 2^40, 2^33, 2^32 }'",
         stdout="2147483648 -1099511627776 10000000000 8589934592 40000000000\n"),
    case("the lowest 64-bit integer is one of them",
         "awk 'BEGIN { printf \"%x %o %d\\n\", -2^63, -2^63, -2^63 }'",
         stdout="8000000000000000 1000000000000000000000 -9223372036854775808\n"),
    case("integers beyond 64 bits keep their digits",
         "awk 'BEGIN { printf \"%d %d\\n\", 2^64, -1e20 }'",
         stdout="18446744073709551616 -100000000000000000000\n"),
    case("int() truncates without wrapping", "awk 'BEGIN { print int(1e30) == 1e30, int(-2^63 - 4096) < 0 }'",
         stdout="1 1\n"),
    case("the remainder of a quotient beyond 2^63 is exact",
         "awk 'BEGIN { print 2^70 % 3, -2^70 % 7 }'", stdout="1 -2\n"),
    case("%n is refused", "awk 'BEGIN { printf \"%n\", 1 }'", status=1,
         stderr="awk: cmd. line:1: Invalid format specifier\n"),
    case("%9$s is refused", "awk 'BEGIN { printf \"%9$s\", 1 }'", status=1,
         stderr="awk: cmd. line:1: Invalid format specifier\n"),
    case("a length modifier is refused", "awk 'BEGIN { x = sprintf(\"%ld\", 1) }'", status=1,
         stderr="awk: cmd. line:1: Invalid format specifier\n"),
    case("a lone % at the end is refused", "awk 'BEGIN { printf \"50%\" }'", status=1,
         stderr="awk: cmd. line:1: Invalid format specifier\n"),
    case("%% in a final piece is a percent sign", "awk 'BEGIN { printf \"%d%%\\n\", 50 }'",
         stdout="50%\n"),
    case("%*d is fatal", "awk 'BEGIN { printf \"%*d\", 3, 4 }'", status=1,
         stderr="awk: cmd. line:1: %*x formats are not supported\n"),
    case("a bad CONVFMT is refused when used",
         "awk 'BEGIN { CONVFMT = \"%s\"; x = 0.5; y = x \"\" }'", status=1,
         stderr="awk: cmd. line:1: Invalid format specifier\n"),
    case("a bad OFMT is refused when used", "awk 'BEGIN { OFMT = \"%n\"; print 0.5 }'", status=1,
         stderr="awk: cmd. line:1: Invalid format specifier\n"),
    case("a wide conversion is sized to fit",
         "awk 'BEGIN { s = sprintf(\"%500d|%-300.250f\", 1, 1); print length(s) }'",
         stdout="801\n"),
    case("a regex RS at the very end is a separator", "awk 'BEGIN { RS = \"x+\" } { print NR \":\" $0 }'",
         stdin="axxbxx", stdout="1:a\n2:b\n"),
    case("a paragraph at the very end loses its separator",
         "awk 'BEGIN { RS = \"\" } { print NR \":\" $0 \"|\" }'", stdin="a\n\nb\n\n",
         stdout="1:a|\n2:b|\n"),
    case("a single final newline ends the last paragraph",
         "awk 'BEGIN { RS = \"\" } { print NR \":\" $0 \"|\" }'", stdin="a\nb\n\n\nc\n",
         stdout="1:a\nb|\n2:c|\n"),
    case("an operand with = after a path is a file",
         "awk '{ print FILENAME \": \" $0 }' data/year=2020/f", files={"tmp/data/year=2020/f": "row\n"},
         stdout="data/year=2020/f: row\n"),
    case("an operand with = after a digit is a file", "awk '{ print }' 2020=x",
         files={"tmp/2020=x": "row\n"}, stdout="row\n"),
    case("system() of a killed command is not 0",
         "awk 'BEGIN { print system(\"kill -9 $$\"), system(\"exit 4\") }'", stdout="265 4\n"),
    case("deep but bounded recursion works",
         "awk 'function f(n) { return n ? 1 + f(n - 1) : 0 } BEGIN { print f(5000) }'",
         stdout="5000\n"),
    case("a field assigned from a far field", "awk '{ $1 = $300; print NF, \"[\" $0 \"]\" }'",
         stdin="a b\n", stdout="2 [ b]\n"),
    case("split into the array its text came from",
         "awk 'BEGIN { a[1] = \"x y z\"; print split(a[1], a), a[1], a[3] }'", stdout="3 x z\n"),
    case("a function's array argument deleted while in use",
         "awk 'function f(arr, k) { delete arr; return k } BEGIN { a[1] = \"v\"; print f(a, a[1]), length(a) }'",
         stdout="v 0\n"),
    case("sub's target is evaluated once and a far field is not made",
         "awk '{ i = 1; a[1] = \"b\"; sub(/b/, \"c\", a[i++]); n = sub(/x/, \"y\", $5); print i, a[1], n, NF }'",
         stdin="a b\n", stdout="2 c 0 2\n"),
    case("gsub on a field rebuilds the record",
         "awk '{ gsub(/o/, \"0\", $2); print; print NF }'", stdin="foo  boo zoo\n",
         stdout="foo b00 zoo\n3\n"),
    case("a print argument that closes the destination",
         "awk 'BEGIN { print \"a\" > \"/tmp/o\"; print close(\"/tmp/o\") > \"/tmp/o\" }'",
         expect_files={"tmp/o": "0\n"}),
    case("a full disk is reported", "awk 'BEGIN { print \"x\" > \"/dev/full\" }'", status=1,
         stderr="awk: write error on '/dev/full': No space left on device\n"),
    case("lost standard output is reported", "sh -c \"awk 'BEGIN { print 1 }' >/dev/full\"",
         status=1, stderr="awk: standard output: No space left on device\n"),
    case("lost output of many records ends the run",
         "sh -c \"awk '{ print }' >/dev/full\"", stdin="line\n" * 50000, status=1,
         stderr="awk: write error on 'standard output': No space left on device\n"),
)
def test_awk_faults(sandbox, case):
    sandbox.check(case)


@cases(
    case("division by zero names the line", "awk 'BEGIN {\nx = 1\nprint x / 0 }'", status=1,
         stderr="awk: cmd. line:3: Division by zero\n"),
    case("remainder by zero", "awk 'BEGIN { print 1 % 0 }'", status=1,
         stderr="awk: cmd. line:1: Division by zero\n"),
    case("an unterminated string", "awk 'BEGIN { x = 1\ny = \"abc\n}'", status=1,
         stderr="awk: cmd. line:2: Unexpected end of string\n"),
    case("an unexpected token", "awk 'BEGIN { x = = 1 }'", status=1,
         stderr="awk: cmd. line:1: Unexpected token\n"),
    case("break outside a loop", "awk 'BEGIN { break }'", status=1,
         stderr="awk: cmd. line:1: Unexpected token\n"),
    case("empty parentheses", "awk 'BEGIN { x = () }'", status=1,
         stderr="awk: cmd. line:1: Empty sequence\n"),
    case("too few arguments", "awk 'BEGIN { x = substr(\"a\") }'", status=1,
         stderr="awk: cmd. line:1: Too few arguments\n"),
    case("delete without a name", "awk 'BEGIN { delete }'", status=1,
         stderr="awk: cmd. line:1: Too few arguments\n"),
    case("delete of what is not an array", "awk 'BEGIN { delete 5 }'", status=1,
         stderr="awk: cmd. line:1: Not an array\n"),
    case("an undefined function", "awk 'BEGIN {\n g(1) }'", status=1,
         stderr="awk: cmd. line:2: Call to undefined function\n"),
    case("a negative field", "awk 'BEGIN { print $(-1) }'", status=1,
         stderr="awk: cmd. line:1: Access to negative field\n"),
    case("a negative NF", "awk 'BEGIN { NF = -1 }'", status=1,
         stderr="awk: cmd. line:1: NF set to negative value\n"),
    case("errors in a program file name it", "awk -f /tmp/p.awk", files={"tmp/p.awk": "\n\n{ x = ( }\n"},
         status=1, stderr="awk: /tmp/p.awk:3: Unexpected token\n"),
    case("a bad regex", "awk '/a(/'", status=1, stderr=matches(r"^awk: bad regex 'a\(': ")),
    case("an unopenable input file is reported by its name", "awk 1 /tmp/none", status=1,
         stderr="awk: /tmp/none: No such file or directory\n"),
    case("a directory as input", "awk 1 /tmp", status=1, stderr="awk: cmd. line:1: Is a directory\n"),
    case("an unopenable output file", "awk 'BEGIN { print 1 > \"/none/x\" }'", status=1,
         stderr="awk: can't open '/none/x': No such file or directory\n"),
)
def test_awk_errors(sandbox, case):
    sandbox.check(case)


FIXTURES = os.path.dirname(os.path.abspath(__file__))
MAKEFILE_IN = ("CC = @CC@\nCFLAGS = @CFLAGS@ @UNKNOWN@ x@@y\nDEFS = @DEFS@\nprefix = @prefix@\n"
               "bindir = @exec_prefix@/bin\n@frag@\nall: ; @echo done @CC@@CFLAGS@\n")
CONFIG_H_IN = ("/* config.h.in */\n#undef PACKAGE_NAME\n#  undef PACKAGE_VERSION\n#undef HAVE_FOO\n"
               "#undef MAX\n#define HAVE_STDIO_H 0\n  #\tundef STDC_HEADERS\nint x;\n")


# The substitution scripts of a generated config.status, as it runs them.
@pytest.mark.parametrize("script, text", [("subst.awk", MAKEFILE_IN), ("defines.awk", CONFIG_H_IN)])
def test_awk_runs_config_status_scripts(sandbox, script, text):
    with open(os.path.join(FIXTURES, script)) as f:
        program = f.read()
    sandbox.write("tmp/script.awk", program)
    sandbox.write("tmp/frag.in", "included line 1\nincluded line 2\n")
    sandbox.write("tmp/in", text)
    peer = run_peer("gawk", "-f", "script.awk", "in", cwd=sandbox.path("tmp"),
                    env={"LC_ALL": "C"})
    ours = sandbox.run("awk -f script.awk in")
    assert (ours.stdout, ours.stderr, ours.status) == (peer.stdout.decode(), "", 0)
    assert "included line 2" in ours.stdout or "define MAX(a,b)" in ours.stdout


def test_awk_streams_in_constant_memory(sandbox):
    if sandbox.dynamic:
        pytest.skip("the sanitizers reserve more address space than the limit")
    # Some 25 MB pass through under a 20 MB address-space limit; keeping the
    # records (a[NR] = $0) runs out of memory under the same limit.
    generate = "awk 'BEGIN { for (i = 0; i < 1000000; i++) print \"some words here\", i }'"
    streamed = sandbox.run(["sh", "-c", "ulimit -v 20000; " + generate +
                            " | awk '{ n += NF; s[$1]++ } END { print n, length(s) }'"])
    assert (streamed.stdout, streamed.status) == ("4000000 1\n", 0), streamed.stderr
    kept = sandbox.run(["sh", "-c", "ulimit -v 20000; " + generate +
                        " | awk '{ a[NR] = $0 } END { print NR }'"])
    assert kept.status == 1 and "out of memory" in kept.stderr


@cases(
    case("deep recursion ends with a message",
         "awk 'function f(n) { return f(n + 1) } BEGIN { f(1) }'", status=1,
         stderr="awk: cmd. line:1: Recursion too deep\n"),
    case("deep nesting ends with a message", "awk -f /tmp/deep.awk",
         files={"tmp/deep.awk": "BEGIN { x = " + "(" * 200000 + "1" + ")" * 200000 + " }"},
         status=1, stderr="awk: /tmp/deep.awk:1: Nesting too deep\n"),
    case("deep negation ends with a message", "awk -f /tmp/deep.awk",
         files={"tmp/deep.awk": "BEGIN { x = " + "!" * 500000 + "1 }"},
         status=1, stderr=matches(r"^awk: /tmp/deep.awk:1: (Nesting|Recursion) too deep\n$")),
)
def test_awk_within_memory_limits(sandbox, case):
    """Recursion and nesting are bounded by memory; limits on the address
    space and the stack bound them here. (The address sanitizer cannot run
    within a limit on the address space; its builds keep to the stack.)"""
    limits = "ulimit -s 60000; " if sandbox.dynamic else "ulimit -v 2000000; ulimit -s 60000; "
    sandbox.check(dataclasses.replace(case, command=["sh", "-c", limits + case.command]))


def test_recursion_is_bounded_by_memory(sandbox):
    if sandbox.dynamic:
        pytest.skip("the address sanitizer keeps the stack within 64 MiB")
    result = sandbox.run(["awk", "function f(n) { return n ? 1 + f(n - 1) : 0 }"
                                 " BEGIN { print f(100000) }"])
    assert (result.stdout, result.stderr, result.status) == ("100000\n", "", 0)


def test_awk_unreadable_files(sandbox):
    sandbox.write("tmp/secret", "hidden\n", mode=0o000)
    operand = sandbox.run("awk 1 /tmp/secret", user=(65534, 65534))
    assert (operand.stdout, operand.status) == ("", 1)
    assert operand.stderr == "awk: /tmp/secret: Permission denied\n"
    getline = sandbox.run(["awk", "BEGIN { print (getline x < \"/tmp/secret\"), x \"|\" }"],
                          user=(65534, 65534))
    assert (getline.stdout, getline.stderr, getline.status) == ("-1 |\n", "", 0)


def test_awk_answers_each_line_on_a_terminal(terminal):
    # On a terminal every print reaches the screen at once, and a printf
    # prompt shows before the next line is read.
    term = terminal(["awk", "BEGIN { printf \"name? \" } { print \"hello \" $1; printf \"name? \" }"])
    term.wait_for_text("name? ")
    term.send("ann\r")
    term.wait_for_text("hello ann")
    term.wait_for(lambda t: t.text().count("name?") == 2)
    term.send("\x04")
    assert term.wait_exit() == 0
