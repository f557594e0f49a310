"""read, ulimit and $RANDOM: the code both shells share, through ash."""

from cases import case, cases, contains

SAY = 'say() { cat <<_E_\n$*\n_E_\n}\n'


def sh(script):
    return ["sh", "-c", SAY + script]


@cases(
    case("fields and the rest", sh("read x y; say \"$x|$y\""), stdin="a b c\n", stdout="a|b c\n"),
    case("a trailing separator goes with one field left", sh("IFS=: read x y; say \"$x|$y\""),
         stdin="a:b:\n", stdout="a|b\n"),
    case("a trailing separator stays after another", sh("IFS=: read x y; say \"$x|$y\""),
         stdin="a:b:c:\n", stdout="a|b:c:\n"),
    case("backslash joins lines", sh("read x; say \"$x\""), stdin="a\\\nb\n", stdout="ab\n"),
    case("-r keeps the backslash", sh("read -r x; say \"$x\""), stdin="a\\\nb\n", stdout="a\\\n"),
    case("-n stops after a count", sh("read -n 3 x; say \"$x\"; read y; say \"$y\""),
         stdin="abcdef\n", stdout="abc\ndef\n"),
    case("-d takes another delimiter", sh("read -d : x; say \"$x\""), stdin="p:q\n", stdout="p\n"),
    case("REPLY keeps the line whole", sh("read; say \"[$REPLY]\""), stdin="  a  b  \n",
         stdout="[  a  b  ]\n"),
    case("end of input fails after assigning", sh("read x; say $? \"$x\""), stdin="part",
         stdout="1 part\n"),
    case("-t 0 tests for waiting input", sh("read -t 0; say $?"), stdin="x\n", stdout="0\n"),
    case("an invalid time-out", ["sh", "-c", "read -t x v"], status=2,
         stderr=contains("invalid timeout")),
    case("an invalid name", ["sh", "-c", "read 1x"], status=1,
         stderr=contains("'1x': not a valid identifier")),
    case("read never consumes past its line", sh("read x; cat"), stdin="one\ntwo\n",
         stdout="two\n"),
    case("standard input comes back after a redirection of a command",
         sh("read x; cat </dev/null; read y; say \"$x $y\""), stdin="one\ntwo\n", stdout="one two\n"),
    case("ulimit -a lists 15 limits", sh("ulimit -a > l; n=0; while read -r line; do n=$((n+1)); done < l; say $n"),
         stdout="15\n"),
    case("ulimit sets the file size in blocks", sh("ulimit 1000; ulimit -f; ulimit -H -f"),
         stdout="1000\n1000\n"),
    case("ulimit refuses a bad number", ["sh", "-c", "ulimit -n abc"], status=1,
         stderr=contains("invalid number 'abc'")),
    case("RANDOM repeats after the same seed",
         sh("RANDOM=42; a=\"$RANDOM $RANDOM\"; RANDOM=42; b=\"$RANDOM $RANDOM\"; case $a in \"$b\") say same;; esac"),
         stdout="same\n"),
    case("a subshell's RANDOM differs from the parent's next value",
         sh("RANDOM=7; a=$(say $RANDOM); b=$RANDOM; case $a in \"$b\") say same;; *) say differ;; esac"),
         stdout="differ\n"),
)
def test_read_ulimit_random(sandbox, case):
    sandbox.check(case)

