"""vesh: the parser, expansion and execution of the language."""

import pytest

from cases import case, cases, contains
from peers import run_peer


@cases(
    case("if, elif and else", ["vesh", "-c", "if false; then echo 1; elif true; then echo 2; else echo 3; fi"],
         stdout="2\n"),
    case("then at the start of a line", ["vesh", "-c", "then echo x"], status=1,
         stderr="vesh: syntax error at 'then'\n"),
    case("a syntax error keeps the last status", ["vesh", "-c", "false\nif true; fi"], status=1,
         stderr=contains("syntax error")),
    case("unterminated quote", ["vesh", "-c", "echo 'abc"], status=1,
         stderr="vesh: syntax error: unterminated '\n"),
    case("joined lines inside ${ } and $(( ))", ["vesh", "-c", "x=\necho ${x\\\n:-dflt} ${HO\\\nME+set} $((1\\\n+2)) $((3 + \\\n 4))"],
         env={"HOME": "/root"}, stdout="dflt set 3 7\n"),
    case("the unquoted word of ${x-word} splits, its quoted parts do not",
         ["vesh", "-c", "x=; set -- ${x:-a b}; echo $#; set -- ${x:-\"a b\"} ${x:-a\\ b} ${x:-'a b'}; echo $#; "
                        "set -- ${x:-a \"b c\"}; echo $# \"$2\"; set -- \"${x:-a b}\"; echo $#"],
         stdout="2\n3\n2 b c\n1\n"),
    case("assignments are made in turn", ["vesh", "-c", "a=1 b=$a; echo $b"], stdout="1\n"),
    case("$* in an assignment is joined by IFS", ["vesh", "-c", "IFS=-; set -- 1 2; v=$@; w=$*; echo \"$v|$w\""],
         stdout="1 2|1-2\n"),
    case("unterminated parameter", ["vesh", "-c", "echo ${x"], status=1,
         stderr="vesh: syntax error: unterminated ${name}\n"),
    case("unexpected end of input", ["vesh", "-c", "while true; do"], status=1,
         stderr="vesh: syntax error: unexpected EOF\n"),
    case("for without in takes the parameters", ["vesh", "-c", "for a; do echo $a; done", "n", "p", "q"],
         stdout="p\nq\n"),
    case("for needs a name", ["vesh", "-c", "for 1x in a; do :; done"], status=1,
         stderr="vesh: syntax error: not a valid identifier in for\n"),
    case("case with alternatives and a leading parenthesis",
         ["vesh", "-c", "for w in a b c; do case $w in (a|b) echo ab $w;; *) echo other;; esac; done"],
         stdout="ab a\nab b\nother\n"),
    case("case pattern quoted is literal", ["vesh", "-c", "case '*' in \"*\") echo star;; esac; case x in '*') echo no;; esac"],
         stdout="star\n"),
    case("negation", ["vesh", "-c", "! false; echo $?; ! true; echo $?"], stdout="0\n1\n"),
    case("double negation is an error", ["vesh", "-c", "! ! true"], status=1,
         stderr="vesh: syntax error: ! ! command\n"),
    case("and-or lists skip as far as the operator allows",
         ["vesh", "-c", "false && echo no || echo yes; true || echo no && echo and"],
         stdout="yes\nand\n"),
    case("comments and joined lines", ["vesh", "-c", "echo a # gone\necho b\\\nc"], stdout="a\nbc\n"),
    case("here-document with tabs stripped",
         ["vesh", "-c", "x=v\ncat <<-E\n\tone $x\n\t\ttwo\n\tE\necho after"],
         stdout="one v\ntwo\nafter\n"),
    case("quoted delimiter keeps the body literal", ["vesh", "-c", "cat <<'E'\n$HOME `x` \\$\nE"],
         stdout="$HOME `x` \\$\n"),
    case("two here-documents on one line", ["vesh", "-c", "cat <<A; cat <<B\n1\nA\n2\nB"],
         stdout="1\n2\n"),
    case("unterminated here-document", ["vesh", "-c", "cat <<E\nbody"], status=1,
         stderr=contains("unterminated here document")),
    case("duplication to standard error", ["vesh", "-c", "echo err >&2; echo out"], stdout="out\n",
         stderr="err\n"),
    case("duplication takes only a number or -", ["vesh", "-c", "echo x >&y"], status=1,
         stderr="vesh: ambiguous redirect\n"),
    case("closing a descriptor", ["vesh", "-c", "cat /tmp/f >&-; echo $?"], files={"tmp/f": "x"},
         stdout="1\n", stderr=contains("cat")),
    case("redirection to a file and appending",
         ["vesh", "-c", "echo a >/tmp/f; echo b >>/tmp/f; cat </tmp/f; echo c 1<>/tmp/g; cat /tmp/g"],
         stdout="a\nb\nc\n"),
    case("a failed redirection skips the command", ["vesh", "-c", "echo x >/nosuch/f; echo $?"],
         stdout="1\n", stderr=contains("can't open '/nosuch/f'")),
    case("functions take parameters and return", ["vesh", "-c", "f() { echo $# $1; return 3; }; f a b; echo $?; echo $1", "z", "outer"],
         stdout="2 a\n3\nouter\n"),
    case("function body in parentheses runs in a child", ["vesh", "-c", "f() (x=in); x=out; f; echo $x"],
         stdout="out\n"),
    case("compound commands are redirected and piped whole",
         ["vesh", "-c", "for i in 1 2; do echo $i; done >/tmp/l; cat /tmp/l; if true; then echo p; fi | cat"],
         stdout="1\n2\np\n"),
    case("a loop in the background as a whole", ["vesh", "-c", "for i in 1 2; do echo $i; done >/tmp/o & wait; cat /tmp/o"],
         stdout="1\n2\n"),
    case("subshell keeps its changes", ["vesh", "-c", "x=1; (x=2; echo $x); echo $x"], stdout="2\n1\n"),
    case("a pipeline's status is the last command's", ["vesh", "-c", "false | true; echo $?; true | false; echo $?"],
         stdout="0\n1\n"),
    case("pipefail", ["vesh", "-c", "set -o pipefail; false | true; echo $?"], stdout="1\n"),
    case("break and continue with counts",
         ["vesh", "-c", "for i in 1 2; do for j in a b; do continue 2; echo no; done; done; "
                        "for i in 1 2; do while true; do break 2; done; echo no; done; echo end"],
         stdout="end\n"),
    case("while and until", ["vesh", "-c", "x=; until case $x in aaa) true;; *) false;; esac; do x=a$x; done; "
                                           "echo $x; while false; do :; done; echo $?"],
         stdout="aaa\n0\n"),
)
def test_grammar(sandbox, case):
    sandbox.check(case)


@cases(
    case("trimming", ["vesh", "-c", "x=a.b.c; echo ${x#*.} ${x##*.} ${x%.*} ${x%%.*}"],
         stdout="b.c c a.b a\n"),
    case("trimming inside double quotes is still a pattern", ["vesh", "-c", "p=/a/b/c; echo \"${p##*/}\" \"${p%/*}\""],
         stdout="c /a/b\n"),
    case("a quoted pattern is literal", ["vesh", "-c", "x='a*b'; echo ${x#\"a*\"} ${x#a*}"],
         stdout="b *b\n"),
    case("substitution once and everywhere", ["vesh", "-c", "x=abcb; echo ${x/b/B} ${x//b/B} ${x/b*/X}"],
         stdout="aBcb aBcB aX\n"),
    case("quotes inside a quoted operand", ["vesh", "-c", "x=abc; echo \"${x/b/\"B  C\"}\" \"${u:-\"d  e\"}\""],
         stdout="aB  Cc d  e\n"),
    case("substrings", ["vesh", "-c", "x=hello; echo ${x:1:2} ${x: -3} ${x:2} [${x:9}]"],
         stdout="el llo llo []\n"),
    case("defaults and alternatives", ["vesh", "-c", "e=; echo ${u-d1} ${e-d2} ${e:-d3} ${u+a1} ${e+a2} ${e:+a3}."],
         stdout="d1 d3 a2 .\n"),
    case("assigning a default", ["vesh", "-c", "echo ${v:=set}; echo $v"], stdout="set\nset\n"),
    case("a positional parameter cannot be assigned", ["vesh", "-c", "echo ${1=x}; echo after"],
         status=1, stderr="vesh: $1: cannot assign in this way\n"),
    case("unset parameter error", ["vesh", "-c", "echo ${nope?}; echo after"], status=1,
         stderr=contains("parameter null or not set")),
    case("unset parameter error with a word", ["vesh", "-c", "echo ${nope:?gone}"], status=1,
         stderr="vesh: nope: gone\n"),
    case("length counts characters", ["vesh", "-c", "x=h\u00e9llo; echo ${#x} ${#nope}"], stdout="5 0\n"),
    case("quoted $@ gives one field each, none without parameters",
         ["vesh", "-c", "for a in \"$@\"; do echo \"[$a]\"; done; set --; for a in \"$@\"; do echo no; done", "0", "a b", "c"],
         stdout="[a b]\n[c]\n"),
    case("quoted $* joins with the first IFS character", ["vesh", "-c", "IFS=:; echo \"$*\"", "0", "a", "b"],
         stdout="a:b\n"),
    case("an operand's quotes are not split", ["vesh", "-c", "for a in ${1+\"$@\"}; do echo \"[$a]\"; done", "0", "a b"],
         stdout="[a b]\n"),
    case("field splitting on blanks and other separators",
         ["vesh", "-c", "x=' a  b '; for w in $x; do echo \"[$w]\"; done; IFS=:; y='p::q:'; for w in $y; do echo \"<$w>\"; done"],
         stdout="[a]\n[b]\n<p>\n<>\n<q>\n"),
    case("special parameters", ["vesh", "-c", "true; echo $? $# $0; false; echo $?", "name", "x"],
         stdout="0 1 name\n1\n"),
    case("command substitution drops trailing newlines",
         ["vesh", "-c", "x=$(echo a; echo; echo); echo \"[$x]\" `echo back` $(echo \"in $(echo nest)\")"],
         stdout="[a] back in nest\n"),
    case("status of an assignment is its substitution's", ["vesh", "-c", "x=$(false); echo $?"],
         stdout="1\n"),
    case("brace expansion", ["vesh", "-c", "echo {a,b}{1,2} x{y} {p,{q,r}}"],
         stdout="a1 a2 b1 b2 x{y} p q r\n"),
    case("globbing, and a pattern without a match", ["vesh", "-c", "cd /tmp/g; echo *.c; echo *.none; echo \"*.c\"; echo */nosuch"],
         files={"tmp/g/a.c": "", "tmp/g/b.c": "", "tmp/g/d/x": ""},
         stdout="a.c b.c\n*.none\n*.c\n*/nosuch\n"),
    case("expansion results are not brace-expanded", ["vesh", "-c", "x='{a,b}'; echo $x"], stdout="{a,b}\n"),
    case("assignment-like words are not split", ["vesh", "-c", "v='a  b'; export w=$v; vesh -c 'echo \"$w\"'"],
         stdout="a  b\n"),
    case("no tilde expansion", ["vesh", "-c", "echo ~"], stdout="~\n"),
)
def test_expansion(sandbox, case):
    sandbox.check(case)


@pytest.mark.parametrize("script", [
    "x=a.b.c; echo ${x#*.} ${x##*.} ${x%.*} ${x%%.*} ${x/./-} ${x//./-}",
    "set -- 'a b' c ''; for a in \"$@\"; do echo \"[$a]\"; done; echo $#",
    "IFS=', '; x='a, b,,c '; for w in $x; do echo \"<$w>\"; done",
    "f() { local x=in; echo $x; }; x=out; f; echo $x",
    "i=; while case $i in xxx) false;; esac; do i=x$i; case $i in xx) continue;; esac; echo $i; done",
    "echo $(echo $(echo deep)) \"$(printf_none 2>/dev/null)\" done",
])
def test_common_core_matches_bash(sandbox, script):
    peer = run_peer("bash", "--posix", "-c", script)
    result = sandbox.run(["vesh", "-c", script])
    assert result.stdout == peer.stdout.decode()


def test_here_document_larger_than_a_pipe(sandbox):
    body = "".join(f"line {n:06d}\n" for n in range(20000))
    sandbox.write("tmp/script", f"cat <<END | md5sum\n{body}END\n")
    peer = run_peer("md5sum", input=body.encode())
    result = sandbox.run(["vesh", "/tmp/script"])
    assert result.status == 0, result.stderr
    assert result.stdout.split()[0] == peer.stdout.decode().split()[0]


def test_byte_3_is_data(sandbox):
    result = sandbox.run(["vesh", "-c", "x='a\x03b'; cat <<E\n$x\x03\nE"])
    assert result.stdout_bytes == b"a\x03b\x03\n"


# Faults a conformance suite found.
@cases(
    case("a backslash-escaped or quoted comma separates no alternatives",
         ["vesh", "-c", "echo {a\\,b,c} {a',b',c}; x=p,q; echo {$x,r}"], stdout="a,b c a,b c\np,q r\n"),
    case("backslash-newline joins inside operators and after $",
         ["vesh", "-c", "true &\\\n& echo ok; false |\\\n| echo or; f=x; echo $\\\nf $f\\\nx ${f}; "
                        "cat <\\\n<\\\n-E\n\tbody\nE\necho a >\\\n>/tmp/o; cat /tmp/o"],
         stdout="ok\nor\nx x\nbody\na\n"),
    case("a here-document inside $( ) on a line that opened one",
         ["vesh", "-c", "cat <<A; x=$(cat <<B\nb\nB\n); echo \"$x\"\na\nA"], stdout="a\nb\n"),
    case("\"$e\"\"$@\" without parameters is one empty field",
         ["vesh", "-c", "e=; set -- \"$e\"\"$@\"; echo $#; set --; set -- \"$@\"; echo $#"], stdout="1\n0\n"),
    case("${#:+word} is an operator on $#", ["vesh", "-c", "echo ${#:+y} ${#:-z} ${#} ${#x}", "0", "a"],
         stdout="y 1 1 0\n"),
)
def test_suite_faults(sandbox, case):
    sandbox.check(case)
