"""bc: its arithmetic and scale rules, the language, number input and output,
the math library, files, options and messages."""

import pytest

from cases import case, cases, contains
from peers import run_peer

LIMITS = ("BC_BASE_MAX     = 999\nBC_DIM_MAX      = 2147483647\nBC_SCALE_MAX    = 4294967295\n"
          "BC_STRING_MAX   = 4294967294\nMAX Exponent    = 999999999\nNumber of vars  = 999999999\n")


BIG_A = 12345678901234567890123456789012345678901234567890123
BIG_B = 98765432109876543210987654321098765432109876543210987


def split_line(digits, width=68):
    """A number as the calculator breaks it over lines."""
    lines = [digits[i:i + width] for i in range(0, len(digits), width)]
    return "\\\n".join(lines)


def bc(what, program, stdout="", status=0, stderr="", options="", **settings):
    return case(what, f"bc {options}".strip(), stdin=program + "\n", stdout=stdout,
                status=status, stderr=stderr, **settings)


@cases(
    bc("sums keep the larger scale", "1.50 + 2.1; 5 - 5.000; scale(5 - 5.000); scale(0 + 1.25); "
       "scale((5 - 5.000) + 1)",
       "3.60\n0\n3\n2\n3\n"),
    bc("division and remainder truncate toward zero", "7/2; -7/2; 7%2; -7%2", "3\n-3\n1\n-1\n"),
    bc("a quotient has the scale asked for", "scale=20; 1/3", ".33333333333333333333\n"),
    bc("a remainder at a scale", "scale=2; 10 % 3; scale(10 % 3)", ".01\n2\n"),
    bc("a product's scale", "1.5 * 1.5; scale=5; 1.5 * 1.5; 1.25 * 2.5", "2.2\n2.25\n3.125\n"),
    bc("negative powers", "2^-2; scale=2; 2^-2", "0\n.25\n"),
    bc("powers", "0^0; 2^100; (-3)^3; 1.5^3; scale(1.5^3); 0.1^3; scale(0.1^3)",
       "1\n1267650600228229401496703205376\n-27\n3.3\n1\n0\n1\n"),
    bc("a power too long to hold", "2^4294967295",
       stderr="bc: number too long: must be [1,4294967294]\n", status=1),
    bc("a fractional exponent", "2^0.5", stderr="bc: not an integer\n", status=1),
    bc("zero to a negative power divides by zero", "0^-1", stderr="bc: divide by zero\n",
       status=1),
    bc("square roots", "scale=10; sqrt(2); sqrt(0); sqrt(16); scale=3; sqrt(1); sqrt(.25)",
       "1.4142135623\n0\n4.0000000000\n1.000\n.500\n"),
    bc("square root of a negative", "sqrt(-1)", stderr="bc: negative number\n", status=1),
    bc("division by zero", "1/0", stderr="bc: divide by zero\n", status=1),
    bc("remainder by zero", "1%0", stderr="bc: divide by zero\n", status=1),
    bc("a setting beyond 64 bits overflows", "scale = 2^64", stderr="bc: overflow\n", status=1),
    bc("the largest setting for scale", "scale = 2^32 - 1; scale; scale = 2^32",
       "4294967295\n", stderr="bc: bad scale; must be [0,4294967295]\n", status=1),
    bc("large products", f"{BIG_A} * {BIG_B}; {BIG_A} * -{BIG_B} / {BIG_B}",
       f"{split_line(str(BIG_A * BIG_B))}\n-{BIG_A}\n"),
)
def test_bc_arithmetic(sandbox, case):
    sandbox.check(case)


@cases(
    bc("assignments print nothing unless parenthesised", "a=5\n(a=5)\na\na;b", "5\n5\n5\n0\n"),
    bc("precedence and associativity", "2^3^2; -2^2; 7-2-1; 2*3+4*5; 10/2/5", "512\n4\n4\n26\n1\n"),
    bc("a comparison binds looser than an assignment", "x = 1 < 2; x; (x = 3) < 2; x = 1 + 2; x",
       "1\n1\n0\n3\n"),
    bc("&& and || share a level and give 1 or 0", "2 && 3; 0 || 0; !5; !0; 1 || 0 && 0",
       "1\n0\n0\n1\n0\n"),
    bc("increments", "a++; a; ++a; a--; --a; x[2]++; x[2]", "0\n1\n2\n2\n0\n0\n1\n"),
    bc("if and else", "if (1) 2 else 3\nif (0) {2} else {3}\nif (0) 4\nif (1)\n5", "2\n3\n5\n"),
    bc("for loops, break and continue",
       "for (i=0; i<3; i++) i\nfor (;;) break\nfor (i=0; i<4; i++) { if (i == 1) continue; i }",
       "0\n1\n2\n0\n2\n3\n"),
    bc("while", "i = 3; while (i) i--", "3\n2\n1\n"),
    bc("break outside a loop", "break", stderr="bc: bad token at 'break'\n", status=1),
    bc("continue outside a loop", "continue", stderr="bc: bad token at 'continue'\n", status=1),
    bc("a function", "define f(x) { return (x*2) }\nf(3)", "6\n"),
    bc("a wrong argument count", "define f(x) { return (x*2) }\nf(1,2)",
       stderr="bc: function has 1 parameters, but called with 2\n", status=1),
    bc("a call compiles before its definition but does not run", "define g() { return (f(1)) }\n"
       "define f(x) { return (x+1) }\ng()\nh(1)", "2\n", stderr="bc: undefined function\n",
       status=1),
    bc("a redefinition replaces the body", "define f() { return (1) }\ndefine f() { return (2) }\nf()",
       "2\n"),
    bc("arrays", "a[3] = 5; a[3]; a[0]", "5\n0\n"),
    bc("a whole array outside an argument list", "a[]", stderr="bc: bad expression at ']'\n",
       status=1),
    bc("prefix increment of a constant", "++5", stderr="bc: bad token at '5'\n", status=1),
    bc("a second increment", "a++ ++", stderr=contains("bad assignment: left side must be "
                                                       "variable or array element"), status=1),
    bc("assignment to a value", "3 = 4", stderr=contains("bad assignment"), status=1),
    bc("limits prints when it is compiled", "define f() { limits }\nf()\nf()", LIMITS + "0\n0\n"),
    bc("quit acts when it is compiled", "1\nif (0) quit\n2", "1\n"),
    bc("halt acts when it runs", "1\nif (0) halt\n2\nhalt\n3", "1\n2\n"),
    bc("strings, print and escapes", '"a\\tb\\n"\nprint "a\\tb\\n", 5, "\\q\\e\\n"\n',
       "a\\tb\\na\tb\n5\\q\\\n"),
    bc("a void function prints nothing", "define void v() { print \"x\" }\nv()\n1", "x1\n"),
    bc("auto lists", "define f() { auto a, b[]; a = 2; b[1] = 3; return (a * b[1]) }\nf()", "6\n"),
    bc("a duplicate auto", "define f(x) { auto x }",
       stderr="bc: duplicate function parameter or auto name\n", status=1),
    bc("a bad auto list", "define f() { auto 1 }", stderr="bc: bad 'auto' syntax\n", status=1),
    bc("return outside a function", "return 1", stderr="bc: 'return' not in a function\n",
       status=1),
    bc("a bad definition", "define f(1) { }", stderr="bc: bad function definition\n", status=1),
    bc("a variable reference", "define f(*x) { }", stderr="bc: vars can't be references\n",
       status=1),
    bc("no body", "define f()\n\n", stderr="bc: function { body } expected\n", status=1),
    bc("two newlines after if", "if (1)\n\n2", stderr="bc: no statement after 'if'\n", status=1),
    bc("a bad terminator", "1 2", stderr="bc: bad statement terminator\n", status=1),
    bc("an unterminated string", '"abc', stderr="bc: unterminated string\n", status=1),
    bc("an unterminated comment", "/* abc", stderr="bc: unterminated comment\n", status=1),
    bc("comments and continued lines", "1 /* a\n comment */ + 2 # more\n12\\\n34", "3\n1234\n"),
    bc("a bad character", "1 @ 2", stderr="bc: bad character '@'\n", status=1),
    bc("a lone ampersand", "1 & 2", stderr="bc: bad character '&'\n", status=1),
    bc("a point is last", "5\n. + 1", "5\n6\n"),
)
def test_bc_language(sandbox, case):
    sandbox.check(case)


@cases(
    bc("dynamic scope: parameters and autos are restored", "define f(x) { auto y; y = x; x = 5;"
       " return (y) }\nx = 1; f(3); x", "3\n1\n"),
    bc("arguments are all fetched before any is bound", "define g(a,b) { return (a - b) }\n"
       "a = 10; b = 3; g(b, a)", "-7\n"),
    bc("Euclid with swapped parameters", "define gcd(a,b) { if (b == 0) return (a); "
       "return (gcd(b, a % b)) }\ngcd(48, 18); gcd(17, 5)", "6\n1\n"),
    bc("array references reach the caller's array", "define g(*a[]) { a[0] = 7 }\ng(b[]); b[0]",
       "0\n7\n"),
    bc("array parameters are copies", "define h(a[]) { a[0] = 7 }\nh(c[]); c[0]", "0\n0\n"),
    bc("a reference through a reference", "define g(*a[]) { a[1] = 4 }\n"
       "define f(*a[]) { g(a[]) }\nf(b[]); b[1]", "0\n0\n4\n"),
    bc("length of an array", "define n(a[]) { return (length(a[])) }\nx[9] = 1; n(x[])", "10\n"),
    bc("arrays grow as they are read", "a[5]", "0\n"),
    bc("the largest index costs no memory for the others", "a[2147483647] = 5; a[2147483647]; "
       "a[7]\ndefine n(x[]) { return (length(x[])) }\nn(a[])", "5\n0\n2147483648\n"),
    bc("an index too large", "a[2147483648]",
       stderr="bc: array too long; must be [1,2147483647]\n", status=1),
    bc("the bases", "ibase=16; A; ibase=A; ibase=36; ibase", "10\n36\n"),
    bc("a bad ibase", "ibase=37", stderr="bc: bad ibase; must be [2,16]\n", status=1),
    bc("a bad obase", "obase=1", stderr="bc: bad obase; must be [2,999]\n", status=1),
    bc("length and scale", "length(123.45); length(0.0012); scale(1.50); length(0); "
       "scale(0.000); scale(1.000)", "5\n2\n2\n0\n0\n3\n"),
    bc("read() evaluates one expression", "read() * 2\n2+3", "10\n"),
    bc("read() may name a function not yet known", "define f(x) { return (x) }\nx = read()\n"
       "f(2) + g(3)", stderr="bc: undefined function\n", status=1),
    bc("read() with more than one expression", "read()\n2+3;4",
       stderr="bc: bad read() expression\n", status=1),
    bc("last is the value printed last", "5\nlast+1\nlast", "5\n6\n6\n"),
    bc("constants follow the ibase in force when they run",
       "define f() { return (10) }\nf(); ibase=16; f()", "10\n16\n"),
    bc("recursion", "define f(n) { if (n < 2) return (n); return (f(n-1) + f(n-2)) }\nf(20)",
       "6765\n"),
    bc("endless recursion ends with a message", "define f(x) { return (f(x)) }\nf(1)",
       stderr="bc: recursion too deep\n", status=1),
    bc("endless nesting ends with a message", "{" * 2000000, stderr="bc: nesting too deep\n",
       status=1),
    bc("deep parentheses are no recursion", "(" * 100000 + "1" + ")" * 100000, "1\n"),
)
def test_bc_executor(sandbox, case):
    sandbox.check(case)


@cases(
    bc("input bases", "ibase=16; FF; 1.8; ibase=2; 102; 1.1", "255\n1.5\n5\n1.5\n"),
    bc("a single letter has its face value", "ibase=2; A; F; ibase=A; 1A; Z", "10\n15\n19\n35\n"),
    bc("output bases", "obase=16; 255; -10; 0.75; obase=100; 12345; obase=2; 0.5; 5",
       "FF\n-A\n.C0\n 01 23 45\n.1000\n101\n"),
    bc("zero and fractions", "0.000; .5; -.5; 1.000", "0\n.5\n-.5\n1.000\n"),
    bc("long numbers break at the line length", "10^99",
       "1" + "0" * 67 + "\\\n" + "0" * 32 + "\n"),
    bc("a number after a long text breaks at once", f'print "{"x" * 75}"; 10^3',
       "x" * 75 + "\\\n1000\n"),
    bc("BC_LINE_LENGTH", "10^20", "100000000\\\n000000000\\\n000\n", env={"BC_LINE_LENGTH": "11"}),
    bc("a line length of 0 is the default", "10^70", "1" + "0" * 67 + "\\\n000\n",
       env={"BC_LINE_LENGTH": "0"}),
)
def test_bc_number_io(sandbox, case):
    sandbox.check(case)


@cases(
    bc("the library sets scale and leaves scale and ibase alone",
       "scale; s(0); l(1); c(0); scale=5; ibase=16; x = e(1); ibase; scale", "20\n0\n0\n"
       ".99999999999999999999\n16\n5\n", options="-l"),
    bc("the functions", "e(1); l(2); s(1); c(1); a(1); j(2,3); e(-1); a(-100)",
       "2.71828182845904523536\n.69314718055994530941\n.84147098480789650665\n"
       ".54030230586813971740\n.78539816339744830961\n.48609126058589107690\n"
       ".36787944117144232159\n-1.56079666010823138102\n", options="-l"),
    bc("the logarithm of zero", "l(0)", "-99999999999999999999.00000000000000000000\n",
       options="-l"),
    bc("the library is exempt from -s", "1", "1\n", options="-l -s"),
    bc("BC_ENV_ARGS takes options", "scale", "20\n", env={"BC_ENV_ARGS": "-q -l"}),
    bc("the version", "", "bc 1.32.0\n", options="-v"),
    bc("the long names", "scale", "20\n", options="--mathlib --quiet"),
    bc("-s makes extensions errors", "xy = 1",
       stderr="bc: POSIX only allows one character names; this is bad: 'xy = 1'\n",
       options="-s", status=1),
    bc("POSIXLY_CORRECT is -s", "print 1", stderr="bc: the 'print' keyword\n".replace(
        "bc: ", "bc: POSIX does not allow "), status=1, env={"POSIXLY_CORRECT": "1"}),
    bc("-w warns and goes on", "xy = 1; xy; if (1 < 2 < 3) 4\n# comment\n!0 && 1",
       "1\n4\n1\n", options="-w",
       stderr="bc: POSIX only allows one character names; this is bad: 'xy = 1; xy; if (1 < 2 < 3)"
       " 4'\nbc: POSIX only allows one character names; this is bad: 'xy; if (1 < 2 < 3) 4'\n"
       "bc: POSIX requires exactly one comparison operator per condition\n"
       "bc: POSIX does not allow '#' script comments\n"
       "bc: POSIX does not allow boolean operators; this is bad: !\n"
       "bc: POSIX does not allow boolean operators; this is bad: &&\n"),
    bc("without -w or -s extensions are silent", "xy = 1; xy\nprint 2\n", "1\n2"),
    bc("a control character", "1\x01", stderr="bc: illegal character 0x01\n", status=1),
)
def test_bc_options(sandbox, case):
    sandbox.check(case)


def test_bc_files(sandbox):
    sandbox.write("tmp/one.b", "1\n2\n\n3 / 0\n4\n")
    sandbox.write("tmp/two.b", "define f(x) { return (x + 1) }\n")
    sandbox.write("tmp/text.b", "1\n\x02\n")
    result = sandbox.run("bc /tmp/two.b /tmp/one.b", stdin="f(1)\n")
    assert (result.stdout, result.stderr, result.status) == (
        "1\n2\n", "bc: /tmp/one.b:4: divide by zero\n", 1)
    result = sandbox.run("bc /tmp/two.b", stdin="f(1)\n")
    assert (result.stdout, result.status) == ("2\n", 0)
    result = sandbox.run("bc /tmp/one.b", env={"BC_ENV_ARGS": "/tmp/two.b"}, stdin="f(1)\n")
    assert result.stderr == "bc: /tmp/one.b:4: divide by zero\n"
    result = sandbox.run("bc /tmp/text.b")
    assert (result.stdout, result.stderr, result.status) == (
        "1\n", "bc: file '/tmp/text.b' is not text\n", 1)
    result = sandbox.run("bc /tmp/nosuch")
    assert result.status == 1 and "/tmp/nosuch" in result.stderr


def test_bc_reports_lost_output(sandbox):
    result = sandbox.run(["sh", "-c", "echo 2+3 | bc > /dev/full"])
    assert result.status == 1 and "output error" in result.stderr


PEER_PROGRAMS = [
    "scale=7; for (i = 2; i < 30; i++) { 1 / i; 2 ^ i; sqrt(i) }",
    "obase=7; 12345.678; -99; obase=16; 2^70 - 1; 1/3; obase=3; 1.25",
    "ibase=8; 777; 1.4; obase=A; 17 * 3",
    "define t(n) { auto i, s; for (i = 0; i < n; i++) s += i * i; return (s) }\nt(100); t(1000)",
    "scale=3; x = 7.25; x % 2; x ^ 3; -x / 3; x *= 2; x; x -= 0.5; x",
    "a[0] = 1; for (i = 1; i <= 20; i++) a[i] = a[i-1] * i; a[20]; a[7]",
    "scale=30; 12345678.9 / 0.000123; 98765 % 0.07",
]


@pytest.mark.parametrize("program", PEER_PROGRAMS)
def test_bc_agrees_with_the_peer(sandbox, program):
    expected = run_peer("bc", input=program + "\n", text=True)
    result = sandbox.run("bc", stdin=program + "\n")
    assert (result.stdout, result.status) == (expected.stdout, 0)


@pytest.mark.parametrize("expression", ["e(2.5)", "l(10)", "s(3)", "c(-2)", "a(0.3)",
                                        "j(1, 1.5)", "scale=60; a(1) * 4", "scale=80; e(1)"])
def test_bc_library_agrees_with_the_peer(sandbox, expression):
    expected = run_peer("bc", "-l", input=expression + "\n", text=True)
    result = sandbox.run("bc -l", stdin=expression + "\n")
    assert result.stdout == expected.stdout
