from cases import case, cases, contains


@cases(
    case("non-empty lines numbered by default", "nl", stdin="a\n\nb\n",
         stdout="     1\ta\n       \n     2\tb\n"),
    case("-b a numbers empty lines too", "nl -b a", stdin="a\n\nb\n",
         stdout="     1\ta\n     2\t\n     3\tb\n"),
    case("-b n indents every line by 7 blanks", "nl -b n", stdin="a\n\nb\n",
         stdout="       a\n       \n       b\n"),
    case("width, separator, start and increment", "nl -w 3 -s : -v 5 -i 10", stdin="a\nb\n",
         stdout="  5:a\n 15:b\n"),
    case("long options", "nl --number-width=2 --number-separator=. --body-numbering=a",
         stdin="x\n", stdout=" 1.x\n"),
    case("numbering continues across files", "nl /tmp/a /tmp/a", files={"tmp/a": "x\n"},
         stdout="     1\tx\n     2\tx\n"),
    case("NUL and high bytes kept", "nl", stdin=b"a\0\xff\n",
         stdout=b"     1\ta\0\xff\n".decode("utf-8", "surrogateescape")),
    case("a missing file", "nl /tmp/nosuch", status=1, stderr=contains("can't open")),
)
def test_nl(sandbox, case):
    sandbox.check(case)
