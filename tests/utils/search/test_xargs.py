from cases import case, cases, contains


@cases(
    case("empty input runs echo once", "xargs", stdout="\n"),
    case("-r runs nothing on empty input", "xargs -r show-args", stdin=" \n"),
    case("quotes group words", "xargs show-args", stdin="'a b' \"c d\" e\n",
         stdout="[a b]\n[c d]\n[e]\n"),
    case("a backslash takes the next byte", "xargs show-args", stdin="a\\ b\\\nc\n",
         stdout="[a b\nc]\n"),
    case("unterminated single quote", "xargs show-args", stdin="'abc\n", status=1,
         stderr="xargs: unmatched single quote\n"),
    case("unterminated double quote", "xargs show-args", stdin='"abc', status=1,
         stderr="xargs: unmatched double quote\n"),
    case("-E stops at the word and drops the rest", "xargs -E STOP show-args",
         stdin="a STOP b\nc\n", stdout="[a]\n"),
    case("-n 2 on five words runs three times", "xargs -n 2 echo", stdin="1 2 3 4 5",
         stdout="1 2\n3 4\n5\n"),
    case("-I replaces every occurrence per line", "xargs -I X show-args pre-X-X post",
         stdin="a b\nc\n", stdout="[pre-a b-a b]\n[post]\n[pre-c-c]\n[post]\n"),
    case("-i defaults to {}", "xargs -i show-args <{}>", stdin="x\n", stdout="[<x>]\n"),
    case("-0 takes NUL-ended arguments whole", "xargs -0 show-args", stdin="a b\0\nc\0d",
         stdout="[a b]\n[\nc]\n[d]\n"),
    case("a failing command gives 123 and xargs goes on", "xargs -n 1 exit-with",
         stdin="1 0 3\n", status=123),
    case("255 stops at once with 124", "xargs -n 1 exit-with", stdin="255 1\n", status=124,
         stderr="xargs: exit-with: exited with status 255; aborting\n"),
    case("a killed command gives 125", "xargs kill-self", stdin="9\n", status=125,
         stderr="xargs: 'kill-self' terminated by signal 9\n"),
    case("a missing command gives 127", "xargs nosuchcommand", stdin="a\n", status=127,
         stderr="xargs: nosuchcommand: No such file or directory\n"),
    case("a command that is not executable gives 126", "xargs /etc/passwd", stdin="a\n",
         status=126, stderr=contains("/etc/passwd")),
    case("a word longer than the size limit", "xargs -s 20 show-args", stdin="abcdefghijkl\n",
         status=1, stderr="xargs: argument line too long\n"),
    case("the command itself does not fit", "xargs -s 5 show-args", stdin="a\n", status=1,
         stderr="xargs: can't fit single argument within argument list size limit\n"),
    case("the size limit splits the commands", "xargs -s 16 echo", stdin="aaaa bbbb cccc\n",
         stdout="aaaa bbbb\ncccc\n"),
    case("a quoted word cut by a full buffer stays quoted", "xargs -s 30 show-args",
         stdin="aaaa 'bbbbbbbb cc dd ff' e\n", stdout="[aaaa]\n[bbbbbbbb cc dd ff]\n[e]\n"),
    case("-t traces each command", "xargs -t -n 1 show-args", stdin="a b\n",
         stdout="[a]\n[b]\n", stderr="show-args a\nshow-args b\n"),
    case("-a reads another file", "xargs -a /tmp/list show-args", files={"tmp/list": "p q\n"},
         stdout="[p]\n[q]\n"),
    case("an unreadable -a file", "xargs -a /tmp/nosuch", status=1,
         stderr=contains("/tmp/nosuch")),
    case("-P waits for every child and keeps the failure", "xargs -P 3 -n 1 exit-with",
         stdin="0 2 0 0\n", status=123),
    case("a bad number", "xargs -n x", status=1, stderr=contains("invalid number")),
)
def test_xargs(runner, case):
    runner.check(case)


def test_xargs_many_arguments_are_all_passed_once(runner):
    words = [f"w{n}" for n in range(20000)]
    result = runner.run("xargs show-args", stdin="\n".join(words))
    assert result.status == 0
    assert result.stdout.split() == [f"[{w}]" for w in words]
