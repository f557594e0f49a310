import os
import subprocess

import pytest

from cases import case, cases, contains
from peers import run_peer

TEN = "".join(f"{n}\n" for n in range(1, 11))


@cases(
    case("substitute all", "sed s/o/0/g", stdin="foo boo\n", stdout="f00 b00\n"),
    case("the third match only", "sed s/a/b/3", stdin="aaaa\n", stdout="aaba\n"),
    case("the second of two", "sed s/b/X/2", stdin="abcb\n", stdout="abcX\n"),
    case("empty matches are not taken right after a match", "sed s/x*/-/g",
         stdin="abc\nxxa\n", stdout="-a-b-c-\n-a-\n"),
    case("groups and the whole match", ["sed", r"s/\(a\)\(b*\)/[\2\1&]/"], stdin="xabbc\n",
         stdout="x[bbaabb]c\n"),
    case("extended syntax", ["sed", "-E", r"s/(l+)o/<\1>/g"], stdin="hello lo\n",
         stdout="he<ll> <l>\n"),
    case("case-insensitive flag", "sed s/ab/x/Ig", stdin="AbaB\n", stdout="xx\n"),
    case("an anchored pattern with g removes both ends", ["sed", "-E", "s/^ +| +$//g"],
         stdin="  a b  \n", stdout="a b\n"),
    case("an anchored pattern matches once: no second match", "sed s/^a/X/2", stdin="aa\n",
         stdout="aa\n"),
    case("a word boundary sees the byte before a later search", ["sed", r"s/\<b/X/g"],
         stdin="abab b\n", stdout="abab X\n"),
    case("p prints at once, -n counts", "sed -n -n 2p", stdin=TEN, stdout="2\n"),
    case("pp is two commands", "sed -n 1pp", stdin="a\n", stdout="a\na\n"),
    case("print and delete", "sed $!N;P;D", stdin="a\nb\nc\n", stdout="a\nb\nc\n"),
    case("reverse through the hold space", "sed 1!G;h;$!d", stdin="a\nb\nc\n",
         stdout="c\nb\na\n"),
    case("join every line", ["sed", r":a;N;$!ba;s/\n/,/g"], stdin="a\nb\nc\n",
         stdout="a,b,c\n"),
    case("N on the last line prints it", "sed N", stdin="a\nb\nc\n", stdout="a\nb\nc\n"),
    case("a range with +N", "sed -n /3/,+2p", stdin=TEN, stdout="3\n4\n5\n"),
    case("a range with a huge +N goes to the end", "sed -n 8,+9223372036854775806p",
         stdin=TEN, stdout="8\n9\n10\n"),
    case("a range ending before its start is one line", "sed -n 5,2p", stdin=TEN,
         stdout="5\n"),
    case("regex range; the starting line never ends it", "sed -n /2/,/[0-9]/p",
         stdin=TEN, stdout="2\n3\n"),
    case("last line of two files", "sed -n $p /tmp/a /tmp/b", files={"tmp/a": "1\n2\n",
         "tmp/b": "3\n4\n"}, stdout="4\n"),
    case("a dash ends a run", "sed -n $p /tmp/a - /tmp/b", stdin="x\n",
         files={"tmp/a": "1\n", "tmp/b": "3\n4\n"}, stdout="x\n4\n"),
    case("negation", "sed 5!d", stdin=TEN, stdout="5\n"),
    case("change a range prints once at its end", ["sed", "2,4c\\\nX"], stdin="1\n2\n3\n4\n5\n",
         stdout="1\nX\n5\n"),
    case("change one line", ["sed", "2c\\\nX"], stdin="1\n2\n3\n", stdout="1\nX\n3\n"),
    case("insert and append", ["sed", "-e", "1i\\", "-e", "  top", "-e", "$a end"],
         stdin="x\n", stdout="  top\nx\nend\n"),
    case("append takes the whole line", "sed '1a foo; p'", stdin="x\n", stdout="x\nfoo; p\n"),
    case("a last line without newline stays so; appended text gets one", "sed '$a end'",
         stdin="a\nb", stdout="a\nb\nend\n"),
    case("a NUL byte ends a record and is written back", "sed s/^/-/", stdin=b"a\0b\nc\0",
         stdout="-a\0-b\n-c\0"),
    case("y maps byte by byte; extra bytes ignored", "sed y/abc/xy/", stdin="abcabc\n",
         stdout="xycxyc\n"),
    case("quit prints the line", "sed 2q", stdin=TEN, stdout="1\n2\n"),
    case("line numbers", "sed -n $=", stdin=TEN, stdout="10\n"),
    case("t branches after a substitution", "sed s/1/X/;t;s/./Y/", stdin="1\n2\n",
         stdout="X\nY\n"),
    case("a label ends before a closing brace", "sed -n '/a/{s/a/b/;tx};p;:x;s/b/c/p'",
         stdin="a\nd\n", stdout="c\nd\n"),
    case("T branches without one", "sed s/1/X/;Tz;s/X/Z/;:z", stdin="1\n2\n",
         stdout="Z\n2\n"),
    case("an empty regex is the last one used", "sed /b/s//X/", stdin="abc\nb b\n",
         stdout="aXc\nX b\n"),
    case("braces nest", "sed -n /1/{/0/p}", stdin=TEN, stdout="10\n"),
    case("an empty address is the regex last tried", "sed -n '/2/,/4/{//!p}'", stdin=TEN,
         stdout="3\n"),
    case("a delimiter inside brackets", "sed s/a[/]b/X/", stdin="a/b\n", stdout="X\n"),
    case("a closing bracket first in brackets", "sed s/[]/]x/y/", stdin="]x/x\n",
         stdout="y/x\n"),
    case("an escaped delimiter is literal", ["sed", r"s|a\|b|X|"], stdin="a|b\n",
         stdout="X\n"),
    case("continued lines join", ["sed", "s/a/x\\\ny/"], stdin="a\n", stdout="x\ny\n"),
    case("l shows the pattern space", "sed -n l", stdin=b"a\tb\\\x01\n",
         stdout="a\\tb\\\\\\001$\n"),
    case("read a file after the line", "sed '1r /tmp/r'", files={"tmp/r": "R1\nR2"},
         stdin="a\nb\n", stdout="a\nR1\nR2\nb\n"),
    case("--version", "sed --version", stdout="This is not GNU sed version 4.0\n"),
)
def test_sed(sandbox, case):
    sandbox.check(case)


@cases(
    # Only a comment that is exactly "#n" makes the run quiet.
    case("#n anywhere is -n", "sed -f /tmp/s", files={"tmp/s": "p\n#n\n"}, stdin="a\n",
         stdout="a\n"),
    case("#note is a comment", "sed -f /tmp/s", files={"tmp/s": "#note\np\n"}, stdin="a\n",
         stdout="a\na\n"),
    case("#note does not empty a file edited in place", "sed -i -f /tmp/s /tmp/f",
         files={"tmp/s": "#note\ns/a/b/\n", "tmp/f": "a\nc\n"},
         expect_files={"tmp/f": "b\nc\n"}),
    # A numeric end that was skipped ends the range; a later line matches only
    # when it is the first address itself.
    case("range end skipped", "sed -n '2d;1,2p'", stdin="1\n2\n3\n4\n", stdout="1\n"),
    case("range start and end skipped", "sed -n '1,3d;2,3p'", stdin="1\n2\n3\n4\n5\n"),
    case("a regex start past the end is one line", "sed -n '2d;/[13]/,2p'",
         stdin="1\n2\n3\n4\n", stdout="1\n3\n"),
    case("two w commands on one file share it", "sed -n -e '/a/w /tmp/o' -e '/b/w /tmp/o'",
         stdin="a\nb\nab\n", expect_files={"tmp/o": "a\nb\nab\nab\n"}),
    case("w and the s flag w share one file", "sed -n -e 's/a/A/w /tmp/o' -e '/b/w /tmp/o'",
         stdin="a\nb\n", expect_files={"tmp/o": "A\nb\n"}),
    case("w /dev/stdout keeps the order", "sed 'w /dev/stdout'", stdin="a\nb\n",
         stdout="a\na\nb\nb\n"),
    case("= ends a line left without newline first", "sed = /tmp/a /tmp/b",
         files={"tmp/a": "a", "tmp/b": "b\n"}, stdout="1\na\n2\nb\n"),
)
def test_sed_mended_faults(sandbox, case):
    sandbox.check(case)


@cases(
    case("in place, with a backup", "sed -i.orig s/a/A/ /tmp/f", files={"tmp/f": "a\nb\n"},
         expect_files={"tmp/f": "A\nb\n", "tmp/f.orig": "a\nb\n"}),
    case("$ is the last line of each file", "sed -i $d /tmp/f /tmp/g",
         files={"tmp/f": "1\n2\n", "tmp/g": "3\n4\n"},
         expect_files={"tmp/f": "1\n", "tmp/g": "3\n"}),
    case("ranges close between files", "sed -i /begin/,/end/d /tmp/f /tmp/g",
         files={"tmp/f": "keep\nbegin\nx\n", "tmp/g": "head\nend\ntail\n"},
         expect_files={"tmp/f": "keep\n", "tmp/g": "head\nend\ntail\n"}),
    case("the hold space carries over", "sed -i x /tmp/f /tmp/g",
         files={"tmp/f": "1\n2\n", "tmp/g": "3\n"},
         expect_files={"tmp/f": "\n1\n", "tmp/g": "2\n"}),
    case("a missing file is skipped", "sed -i s/a/b/ /tmp/nosuch /tmp/f",
         files={"tmp/f": "a\n"}, status=1, stderr="sed: /tmp/nosuch: No such file or directory\n",
         expect_files={"tmp/f": "b\n"}),
    case("a directory is not edited", "sed -i p /tmp", status=1,
         stderr="sed: couldn't edit /tmp: not a regular file\n"),
    case("-i needs a file", "sed -i p", status=1, stderr="sed: -i requires an argument\n"),
    case("a script that dies midway keeps the file", "sed -i 2bnowhere /tmp/f",
         files={"tmp/f": "a\nb\nc\n"}, status=1,
         stderr="sed: can't find label for jump to 'nowhere'\n",
         expect_files={"tmp/f": "a\nb\nc\n"}),
)
def test_sed_in_place(sandbox, case):
    sandbox.check(case)
    # No temporary copy is left behind.
    assert set(sandbox_files(sandbox)) <= {"f", "g", "f.orig"}


def sandbox_files(sandbox):
    return os.listdir(sandbox.path("tmp"))


def test_sed_does_not_wait_for_a_line_it_needs_not(sandbox):
    """A line is done before the next one has to come: 1q ends while its
    input is still open."""
    process = subprocess.Popen(sandbox.command_line(["sed", "1q"]), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, env=sandbox.environment())
    try:
        process.stdin.write(b"first\n")
        process.stdin.flush()
        assert process.wait(timeout=20) == 0
        assert process.stdout.read() == b"first\n"
    finally:
        process.kill()
        process.wait()
        process.stdin.close()
        process.stdout.close()


def test_in_place_keeps_the_original_when_the_disk_fills(sandbox):
    content = "a line of text\n" * 200
    sandbox.write("tmp/f", content)
    result = sandbox.run(["sh", "-c", "trap '' XFSZ; ulimit -f 1; sed -i s/a/A/ /tmp/f"])
    assert result.status == 4, result.stderr
    assert "write error" in result.stderr
    assert sandbox.read("tmp/f").decode() == content
    assert sandbox_files(sandbox) == ["f"]


def test_in_place_keeps_a_file_it_cannot_read(sandbox):
    sandbox.write("tmp/f", "secret\n", mode=0o600)
    sandbox.write("tmp/g", "a\n")
    os.chown(sandbox.path("tmp/g"), 65534, 65534)
    result = sandbox.run("sed -i s/a/b/ /tmp/f /tmp/g", user=(65534, 65534))
    assert result.status == 1
    assert "/tmp/f" in result.stderr
    assert sandbox.read("tmp/f") == b"secret\n"
    assert sandbox.read("tmp/g") == b"b\n"
    assert sorted(sandbox_files(sandbox)) == ["f", "g"]


@cases(
    case("read error", "sed p /tmp", status=1, stderr="sed: can't read '/tmp': Is a directory\n"),
    case("unreadable input goes on", "sed p /tmp/nosuch /tmp/f", files={"tmp/f": "x\n"},
         stdout="x\nx\n", status=1, stderr=contains("/tmp/nosuch")),
    case("write error on standard output", ["sh", "-c", "sed p /tmp/f >/dev/full"],
         files={"tmp/f": "x\n"}, status=4, stderr="sed: write error\n"),
    case("write error on a w file", "sed 'w /dev/full' /tmp/f", files={"tmp/f": "x\n"},
         stdout="x\n", status=4, stderr="sed: write error\n"),
    case("unknown label when taken", "sed 2bnowhere", stdin="1\n2\n", stdout="1\n", status=1,
         stderr="sed: can't find label for jump to 'nowhere'\n"),
    case("unterminated brace when skipped", "sed -n /x/{p", stdin="a\n", status=1,
         stderr="sed: unterminated {\n"),
    case("no previous regexp", "sed //p", status=1, stderr="sed: no previous regexp\n"),
    case("unmatched delimiter", "sed s/a/b", status=1, stderr="sed: unmatched '/'\n"),
    case("bad flag", "sed s/a/b/z", status=1,
         stderr="sed: bad option in substitution expression\n"),
    case("one address only", "sed 1,2a\\ x", status=1,
         stderr="sed: command 'a' uses only one address\n"),
    case("unknown command", "sed k", status=1, stderr="sed: unsupported command k\n"),
    case("missing command", "sed 1", status=1, stderr="sed: missing command\n"),
    case("no address after a comma", "sed 1,p", status=1,
         stderr="sed: no address after comma\n"),
    case("empty file name", "sed 'w '", status=1, stderr="sed: empty filename\n"),
    case("bad regex", ["sed", r"/a\(/p"], status=1, stderr=contains("bad regex 'a\\('")),
    case("no script", "sed", status=1, stderr=contains("Usage")),
)
def test_sed_errors(sandbox, case):
    sandbox.check(case)


# Scripts of the kinds that generated configure scripts and their
# config.status run, compared with the machine's sed.
CONFIGURE_SCRIPTS = [
    # basename of $0
    (r"""/^.*\/\([^/][^/]*\)\/*$/{
	    s//\1/
	    q
	  }
	  /^X\/\(\/\/\)$/{
	    s//\1/
	    q
	  }
	  s/.*/./; q""", "X/usr/lib/conftest.sh\n"),
    # dirname
    (r"""/^X\(.*[^/]\)\/\/*[^/][^/]*\/*$/{
	    s//\1/
	    q
	  }
	  /^X\(\/\/\)$/{
	    s//\1/
	    q
	  }
	  s/.*/./; q""", "Xsrc/lib/file.c\n"),
    # the substitutions of config.status, cut into awk strings
    (r"""h
s/^/S["/; s/!.*/"]=/
p
g
s/^[^!]*!//
:repl
t repl
s/%!_!# ""$//
t delim
:nl
h
s/\(.\{14\}\)..*/\1/
t more1
s/["\\]/\\&/g; s/^/"/; s/$/\\n"\\/
p
n
b repl
:more1
s/["\\]/\\&/g; s/^/"/; s/$/"\\/
p
g
s/.\{14\}//
t nl
:delim
h
s/\(.\{14\}\)..*/\1/
t more2
s/["\\]/\\&/g; s/^/"/; s/$/"/
p
b
:more2
s/["\\]/\\&/g; s/^/"/; s/$/"\\/
p
g
s/.\{14\}//
t delim""", 'CC!gcc %!_!# ""\nCFLAGS!-O2 -g -Wall "quoted" \\back %!_!# ""\n'
        'LIBS!a\nmultiline value that is long %!_!# ""\n'),
    # the config.h defines
    (r"""s/^[	 ]*#[	 ]*define[	 ][	 ]*\([A-Za-z_][A-Za-z0-9_]*\)[	 ]*\(.*\)/\1 \2/p
/^[^#]/{
  $!N
  s/\n/ /
}""", "#define HAVE_X 1\n  #  define  VERSION \"1.0\"\nint x;\nint y;\nz\n"),
    # quoting for the shell and for sed itself
    (r"""s/'/'\\''/g
s/^\([^=]*\)=\(.*\)$/\1='\2'/
s/[\\&|]/\\&/g""", "a=it's\nb=x&y|z\\w\n"),
    # the srcdir substitutions with a t loop
    (r""":t
/@[a-zA-Z_][a-zA-Z_0-9]*@/!b
s|@srcdir@|..|;t t
s|@top_srcdir@|../..|;t t
s&@prefix@&/usr/local&;t t
s/@[a-zA-Z_]*@//g""", "x @srcdir@/a @top_srcdir@ @prefix@/lib @unknown@\nplain\n"),
    # multiplying lines
    (r"""/^#/d
/^$/d
s/[ 	]*$//
s/^\(.*\)$/echo "\1"/
1s,^,#! /bin/sh\n,
$G""", "#comment\n\nfoo  \nbar\t\n"),
]


@pytest.mark.parametrize("script, text", CONFIGURE_SCRIPTS,
                         ids=[f"script{n}" for n in range(len(CONFIGURE_SCRIPTS))])
def test_sed_runs_configure_scripts_like_the_peer(sandbox, script, text):
    sandbox.write("tmp/script", script + "\n")
    sandbox.write("tmp/in", text)
    for options in ([], ["-n"]):
        expected = run_peer("sed", *options, "-f", sandbox.path("tmp/script"),
                            sandbox.path("tmp/in"), env={"LC_ALL": "C"})
        ours = sandbox.run(["sed", *options, "-f", "/tmp/script", "/tmp/in"])
        assert ours.stdout_bytes == expected.stdout, (options, ours.stderr)
        assert ours.status == expected.returncode
