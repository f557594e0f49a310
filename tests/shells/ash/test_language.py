"""The POSIX shell's language: parsing, evaluation, expansion, redirection,
here-documents and functions, checked against the machine's dash for the
POSIX core and against written expectations for messages and statuses."""

import pytest

from cases import case, cases, contains
from peers import run_peer

# echo and printf are not builtins yet: scripts print through cat.
SAY = 'say() { cat <<_E_\n$*\n_E_\n}\n'


def run_both(sandbox, tmp_path, script):
    sandbox.write("tmp/script", SAY + script)
    ours = sandbox.run(["sh", "/tmp/script"])
    (tmp_path / "script").write_text(SAY + script)
    theirs = run_peer("dash", tmp_path / "script", cwd=tmp_path)
    return ours, theirs


POSIX_CORE = {
    "and-or lists": "false && say no; say $?; true || say no; say $?; ! true; say $?",
    "if, elif and else": "for v in 1 2 3; do if false; then say a; elif case $v in 2) true;; *) false;; esac;"
                         " then say b$v; else say c$v; fi; done",
    "while and until": "i=0; while case $i in 3) false;; esac; do i=$((i+1)); done; say $i\n"
                       "n=0; until case $n in 000) true;; *) false;; esac; do n=${n}0; done; say $n",
    "break and continue across loops": "for i in 1 2 3; do for j in a b; do say $i$j; break 2; done; done\n"
                                       "for i in 1 2 3; do case $i in 2) continue;; esac; say $i; done",
    "case patterns": "for w in abc x.c '*' A; do case $w in (a*) say a;; *.c|*.h) say c;; '*') say star;;"
                     " [[:upper:]]) say up;; esac; done\ncase a in \"*\") say no;; *) say yes;; esac",
    "functions, return and locals": "f() { local x=2; say in $x; return 3; }; x=1; f; say $? $x\n"
                                    "g() { local y=3; y=4; say $y; }; y=1; g; say $y\n"
                                    "h() { say \"$#:$1:$2\"; }; h a 'b c'",
    "positional parameters": "set -- a 'b c' d; say $#; for i; do say [$i]; done; shift 2; say $1\n"
                             "set --; for i in \"$@\"; do say x; done; say done",
    "field splitting": "x='a  b'; set -- $x; say $#\nIFS=:; x=a::b; set -- $x; say $#\n"
                       "IFS=' :'; x=' a : b '; set -- $x; say $#; unset IFS\n"
                       "x='1 2'; set -- \"$x\" $x; say $#",
    "parameter operators": "unset u; e=; say ${u-d} ${u:-d} ${e-d} ${e:-d} ${u+s} ${e+s} ${e:+s}\n"
                           "say ${u=v} $u; x=abcabc; say ${x#*b} ${x##*b} ${x%b*} ${x%%b*} ${#x}\n"
                           "p=/a/b/c.txt; say \"${p##*/}\" \"${p%/*}\" ${p%.*}",
    "arithmetic": "say $((1+2*3)) $((0xff)) $((0377)) $((7/2)) $((7%3))\n"
                  "x=3; say $((x+=5)) $x $(( x > 2 ? 10 : 20 )) $((x<<2|1)) $((~x^3))",
    "command substitution": "say $(cat <<X\na\n\n\nX\n)x; say \"`cat <<X\nb\nX\n`\"\n"
                            "x=$(false); say $?; say $( (exit 4) ; say $?)",
    "quoting": "say 'a  b' \"c  d\" e\\ \\ f; x=v; say '$x' \"$x\" \\$x; say \"a\\\"b\" 'a\\b'",
    "globbing": ": > a.c; : > b.c; : > .h; say *.c; say *.none; say .h*; say [ab].c; say \\*.c '*'.c",
    "here-documents": "x=v; cat <<A; cat <<'B'; cat <<-C\n$x `say y`\nA\n$x\nB\n\tz\n\tC\nsay end",
    "redirections": "say a > f; say b >> f; cat < f; { say c; say d >&2; } 2>&1 >g | cat; cat g\n"
                    "exec 3>h; say z >&3; exec 3>&-; cat h; cat <&- 2>/dev/null; say $?",
    "subshells keep their changes": "x=1; (x=2; cd /; say $x); say $x; (exit 3); say $?",
    "pipelines": "say a | cat | cat; false | true; say $?; true | false; say $?",
    "eval and dot": "eval 'x=5; say $x'; say 'y=7' > s; . ./s; say $y",
    "assignments before commands": "x=1; x=2 true; say $x; x=3 :; say $x; f() { say $x; }; x=4 f; say $x",
    "set -e": "set -e; false || true; if false; then :; fi; ! true; say alive; false; say dead",
    "aliases": "alias s='say hi'\ns there\nunalias s\nalias a1='say one'; a1",
    "getopts": "set -- -a -b x -c arg; while getopts ab: o 2>/dev/null; do say $o ${OPTARG-}; done; say $OPTIND",
    "read": "read a b <<X\none two three\nX\nsay \"$a|$b\"; IFS=: read a b c <<X\n1:2:\nX\nsay \"$a|$b|$c\"",
    "exit trap": "trap 'say bye $?' EXIT; f() { exit 3; }; f; say no",
    "control flow in functions and subshells":
        "f() { for i in 1 2 3; do case $i in 2) return 7;; esac; done; }; f; say $?\n"
        "g() { set -e; false; say not; }; (g); say sub $?\n( set -e; false; say no ) ; say after $?\n"
        "h() { (exit 3); }; h; say $?\nx=$(exit 4); say $?\nk() { return; }; false; k; say $?\n"
        "i=0; while :; do i=$((i+1)); case $i in 3) break;; esac; continue; say never; done; say $i\n"
        "t() { trap 'say trapped' EXIT; }; (t; say inner)\nreadonly r=1; (r=2) 2>/dev/null; say ro $?\n"
        "v=1; v=2 eval 'say $v'; say $v; if ! (exit 0); then say a; else say b; fi",
    "configure-like idioms":
        "exec 7<&0 </dev/null 6>&1\nas_save_IFS=$IFS; IFS=:\n"
        "for d in /usr/bin:/bin; do IFS=$as_save_IFS; say \"dir $d\"; done\nIFS=$as_save_IFS\n"
        ": ${CC=gcc} ${CFLAGS:=-O2}; say \"$CC $CFLAGS\"; ac_x=${ac_x+set}; say \"[$ac_x]\"\n"
        "trap 'say cleanup' 0 1 2 15\ncfg=$(cat <<EOF2\n#define B \"$CC\"\nEOF2\n)\nsay \"$cfg\"\n"
        "eval \"ac_cv_$CC=yes\"; eval \"say \\$ac_cv_$CC\"\n( exec 2>/dev/null; nosuch_cmd ) ; say \"st $?\"\n"
        "f() { cat <<EOF3\nin f: $1 $(say nested $1)\nEOF3\n}\nf arg\n"
        "x='a b'; eval \"set -- $x\"; say $#; exec 3>&1; out=$(say to3 >&3); say \"[$out]\"",
    "line breaks after && || and |":
        "true &&\n\n  say and ||\n  say not\nfalse ||\n  say or\nsay piped |\n\n  cat\n"
        "if true &&\n  true; then say in-if; fi\n",
    "trimming by literal and quoted patterns":
        "x=file.c; say ${x%.c} ${x%%.c} ${x#fi} ${x##fi} ${x%\\*} ${x#\"fi\"} ${x%x} ${x#}\n"
        "y='a*b'; say ${y%\\*b} ${y#a\\*} ${y%\"*b\"} ${y%*b}; z=aaa; say ${z#a} ${z##a} ${z%a} ${z%aaaa}\n",
    "unquoted $* and $@ give a field for each word of each parameter":
        "set -- 'a b' 'c d'; for i in $*; do say \"<$i>\"; done; for i in $@; do say \"[$i]\"; done\n"
        "set -- a '' b; say $*; IFS=:; set -- 'x:y' 'z w'; for i in $*; do say \"{$i}\"; done\n"
        "IFS=; for i in $@; do say \"($i)\"; done; set -- a b; for i in pre$*post; do say \"-$i-\"; done\n",
    "aliases at the end of a line and after an alias ending in a blank":
        "alias e='say hi' a1='say one ' a2='two' c='case'\ne\nsay next\ne x\na1 a2 a2\n"
        "c x in x) say case-alias;; esac\n",
    "set - ends the options and keeps the parameters":
        "set -- x; set -; say \"$1 $#\"; set - a b; say \"$1 $#\"; set --; say \"[$1] $#\"\n",
    "the unquoted word of ${x-word} splits, its quoted parts do not":
        "x=; set -- ${x:-a b}; say $#; set -- ${x:-\"a b\"} ${x:-a\\ b} ${x:-'a b'}; say $#\n"
        "set -- ${x:-a \"b c\"}; say $# \"$2\"; set -- \"${x:-a b}\"; say $#; x=1; set -- ${x:+a b c}; say $#\n"
        "IFS=:; x=; set -- ${x:-a:b}; say $#; IFS=' '; y='p q'; set -- ${u:-$y r}; say $#; set -- a${u:- }b; say $#\n",
    "single quotes quote a pattern inside double quotes":
        "x=ab; say \"${x#'a'}\" ${x#'a'} \"${x%'b'}\" \"${x:-'q'}\" \"${u:-'q'}\"; y='a*b'; say \"${y#'a*'}\"\n"
        "cat <<E\n${x#'a'} ${u:-'q'}\nE\n",
    "assignments are made in turn": "a=1 b=$a; say $b; c=2 d=$c true; say ${d-unset}\n",
    "recursive functions": "f() { case $1 in 0) return;; esac; f $(($1 - 1)); say $1; }; f 3",
}


@pytest.mark.parametrize("name", list(POSIX_CORE))
def test_posix_core_matches_dash(sandbox, tmp_path, name):
    ours, theirs = run_both(sandbox, tmp_path, POSIX_CORE[name])
    assert ours.stdout == theirs.stdout.decode(), ours.stderr
    assert ours.status == theirs.returncode, ours.stderr


def sh(script, **expected):
    return ["sh", "-c", SAY + script]


@cases(
    case("syntax error names the token", ["sh", "-c", "if then"], status=2,
         stderr='sh: syntax error: unexpected "then"\n'),
    case("missing fi expected", ["sh", "-c", "if true; then :"], status=2,
         stderr='sh: syntax error: unexpected end of file (expecting "fi")\n'),
    case("unterminated quote", ["sh", "-c", "x='a"], status=2,
         stderr="sh: syntax error: unterminated quoted string\n"),
    case("missing brace", ["sh", "-c", "x=${y"], status=2, stderr="sh: syntax error: missing '}'\n"),
    case("bad function name", ["sh", "-c", "break() { :; }"], status=2,
         stderr="sh: syntax error: bad function name\n"),
    case("bad substitution", ["sh", "-c", "x=${a b}"], status=2,
         stderr=contains("bad substitution")),
    case("parameter not set", ["sh", "-c", "unset x; y=${x?}"], status=2,
         stderr="sh: x: parameter not set\n"),
    case("parameter null", ["sh", "-c", "x=; y=${x:?}"], status=2,
         stderr="sh: x: parameter not set or null\n"),
    case("arithmetic beyond the POSIX set", sh("say $((2**3**2)) $((-2**2)) $((16#ff)) $((64#_)) $((36#Z)) $((5--3))"),
         stdout="512 4 255 63 35 8\n"),
    case("precedence and associativity",
         sh("x=1; say $((1<2==1)) $((2|1&3)) $((5^3|8)) $((7-3-2)) $((2*3%4)) $((1<<2+1)) $((-3/2))"
            " $((!0+1)) $((~0<<1)) $((3>2&&2>3||1)) $((x=5,x*=2,x)) $((10%3*2)) $(((1+2)*3))"),
         stdout="1 3 14 2 2 8 -1 2 -2 1 10 2 9\n"),
    case("increments", sh("x=3; say $((x++)) $x $((--x)) $((x--))"), stdout="3 4 3 3\n"),
    case("variable values are numbers of any base, or expressions",
         sh("a=010; b=-3; c=0x10; d=' 4 '; e=99999999999999999999; say $((a+b)) $((c*d)) $((e))"),
         stdout="5 64 0\n"),
    case("both sides of && are evaluated", sh("say $((0 && (x=5))) $x"), stdout="0 5\n"),
    case("malformed conditional", ["sh", "-c", "x=$((1 ? 2))"], status=2,
         stderr=contains("malformed ?: operator")),
    case("local without a value is unset", sh("g() { local y; say ${y-unset}; }; y=1; g; say $y"),
         stdout="unset\n1\n"),
    case("arithmetic errors", ["sh", "-c", "x=$((1/0))"], status=2, stderr=contains("divide by zero")),
    case("recursion in arithmetic", ["sh", "-c", "x=x; y=$((x))"], status=2,
         stderr=contains("expression recursion loop detected")),
    case("command not found", ["sh", "-c", "nosuchcommand"], status=127,
         stderr="sh: nosuchcommand: not found\n"),
    case("readonly", ["sh", "-c", "readonly x=1; x=2"], status=2, stderr="sh: x: is read only\n"),
    case("illegal number", ["sh", "-c", "for i in 1; do break 0; done"], status=2,
         stderr=contains("Illegal number: 0")),
    case("script line numbers", ["sh", "/tmp/s"], files={"tmp/s": "true\n\ncd /nonexistent\ntrue\n"},
         status=0, stderr="/tmp/s: cd: line 3: can't cd to /nonexistent: No such file or directory\n"),
    case("-c needs an argument", ["sh", "-c"], status=2, stderr=contains("-c requires an argument")),
    case("a missing script", ["sh", "/nosuch"], status=127,
         stderr="sh: can't open '/nosuch': No such file or directory\n"),
    case("$0 and parameters of -c", sh("say $0 $1", ) + ["a", "b"], stdout="a b\n"),
    case("NUL bytes in input are dropped", ["sh"], stdin=SAY + "say a\0b\n", stdout="ab\n"),
    case("sh -s takes parameters", ["sh", "-s", "x", "y"], stdin=SAY + "say $1$2\n", stdout="xy\n"),
    case("type", ["sh", "-c", "type cd; type set; type if; type nosuch; echo_=1"], status=0,
         stdout="cd is a shell builtin\nset is a special shell builtin\nif is a shell keyword\nnosuch: not found\n"),
    case("command -v of a missing name", ["sh", "-c", "command -v nosuch"], status=127, stdout=""),
    case("set -o lists long names", ["sh", "-c", "set -o pipefail; set -o | cat"],
         stdout=contains("pipefail        on\n")),
    case("set +o prints commands", ["sh", "-c", "set +o"], stdout=contains("set +o errexit\n")),
    case("set quotes values for reading back", ["sh", "-c", "x='it'\"'\"'s'; set"],
         stdout=contains("x='it'\"'\"'s'\n")),
    case("pipefail", sh("false | true; say $?; set -o pipefail; false | true; say $?"), stdout="0\n1\n"),
    case("trap listing", ["sh", "-c", "trap 'say x' INT; trap; trap - INT; trap"],
         stdout="trap -- 'say x' INT\n"),
    case("invalid signal", ["sh", "-c", "trap foo BOGUS"], status=1,
         stderr=contains("BOGUS: invalid signal specification")),
    case("$(trap) lists the parent's traps", sh("trap 'say x' USR1; t=$(trap); say \"$t\""),
         stdout="trap -- 'say x' USR1\n"),
    case("umask", ["sh", "-c", "umask 077; umask; umask -S"], stdout="0077\nu=rwx,g=,o=\n"),
    case("let", sh("let x=2+3; say $? $x; let 0; say $?"), stdout="0 5\n1\n"),
    case("cd and pwd", ["sh", "-c", "cd /tmp/../usr//bin/ 2>/dev/null || cd /tmp/../bin//; pwd"],
         stdout=contains("/bin\n")),
    case("cd - prints the directory", ["sh", "-c", "cd /; cd /tmp; cd -"], stdout="/\n"),
    case("alias listing", ["sh", "-c", "alias ll='ls -l'; alias ll; unalias nosuch"], status=1,
         stdout="ll='ls -l'\n", stderr="unalias: nosuch not found\n"),
    case("noclobber", ["sh", "-c", "set -C; : > f; : > f"], status=2,
         stderr=contains("can't create f: File exists")),
    case("noclobber allows >|", ["sh", "-c", "set -C; : > f; : >| f; : > /dev/null"], status=0),
    case("nonexistent directory", ["sh", "-c", ": > /nosuch/f"], status=2,
         stderr="sh: can't create /nosuch/f: nonexistent directory\n"),
    case("> to a word that is a file", sh("x=log; say y >&$x; cat log"), stdout="y\n"),
    case("dup to a non-number fails elsewhere", ["sh", "-c", "x=log; : 3>&$x"], status=2,
         stderr=contains("redir error")),
    case("a large here-document", sh("cat <<E | wc_=1 cat | cat > out\n" + "x" * 9999 + "\nE\ncat out"),
         stdout="x" * 9999 + "\n"),
    case("exit status of exit", ["sh", "-c", "exit 7"], status=7),
    case("exit trap sees the status", sh("trap 'say $?' EXIT; exit 5"), status=5, stdout="5\n"),
    case("LINENO", sh("f() {\nsay $LINENO\n}\nf\nsay $LINENO"), stdout="2\n9\n"),
    case("$- shows options", sh("set -u; case $- in *u*) say yes;; esac"), stdout="yes\n"),
    case("RANDOM is repeatable after seeding", sh("RANDOM=42; a=$RANDOM; RANDOM=42; b=$RANDOM; [ $a = $b ] && say same"),
         stdout="same\n"),
)
def test_shell_messages_and_statuses(sandbox, case):
    sandbox.check(case)


@cases(
    case("a login shell reads the profiles", ["sh", "-l", "-c", SAY + "say $x$y"],
         files={"etc/profile": "x=1\n", "root/.profile": "y=2\n"}, stdout="12\n"),
    case("-name as argv[0] is a login shell",
         ["sh", "-c", "exec -a -sh /bin/sh -c 'cat <<E\n$x\nE'"],
         files={"etc/profile": "x=from-profile\n"}, stdout="from-profile\n"),
    case("a non-login shell reads none", ["sh", "-c", SAY + "say [$x]"],
         files={"etc/profile": "x=1\n"}, stdout="[]\n"),
)
def test_startup_files(sandbox, case):
    sandbox.check(case)


def test_path_options_place_builtins_and_functions(sandbox):
    sandbox.write("tmp/bin/help", "#!/bin/sh\ncat <<E\nthe file\nE\n", mode=0o755)
    sandbox.write("tmp/fn/greet", "greet() { cat <<E\nhello $1\nE\n}\n")
    before = sandbox.run(["sh", "-c", "PATH=/tmp/bin:%builtin:/bin; help"])
    assert (before.status, before.stdout) == (0, "the file\n"), before.stderr
    after = sandbox.run(["sh", "-c", "PATH=%builtin:/tmp/bin:/bin; help"])
    assert after.stdout.startswith("Built-in commands:\n")
    function = sandbox.run(["sh", "-c", "PATH=/tmp/fn%func:/bin; greet you; greet again"])
    assert (function.status, function.stdout) == (0, "hello you\nhello again\n"), function.stderr
    sandbox.write("tmp/fn/other", "x=1\n")
    missing = sandbox.run(["sh", "-c", "PATH=/tmp/fn%func:/bin; other"])
    assert missing.status == 2
    assert "other not defined in /tmp/fn/other" in missing.stderr


def test_hash_remembers_what_the_path_decided(sandbox):
    """Programs and the builtins found at "%builtin" are remembered until cd
    asks for a check, hash forgets them, or PATH changes."""
    sandbox.write("tmp/bin/.keep", "")
    sandbox.write("tmp/program", "#!/bin/sh\necho program\n", mode=0o755)
    script = ("PATH=/tmp/bin:%builtin:/bin:/usr/bin; help >/dev/null; cat /dev/null; hash\n"
              "cp /tmp/program /tmp/bin/help; help | head -n 1\n"
              "cd /tmp; echo -; hash; echo -; help\n"
              "rm /tmp/bin/help; help | head -n 1; hash help; help | head -n 1\n"
              "hash -r; hash; hash nosuch; echo $?\n")
    result = sandbox.run(["sh", "-c", script])
    before, listed, after = result.stdout.split("-\n")
    assert before == "/bin/cat\nBuilt-in commands:\n"
    # The table's order is its own.
    assert sorted(listed.splitlines()) == ["/bin/cat*", "/bin/cp*", "/usr/bin/head*"]
    assert after == "program\nBuilt-in commands:\nBuilt-in commands:\n1\n"
    assert result.stderr == "sh: hash: line 5: nosuch: not found\n"
