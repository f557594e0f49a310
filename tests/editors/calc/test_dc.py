"""dc: the stack, registers, arrays, strings and macros, conditions,
printing, and its options."""

from cases import case, cases


def dc(what, program, stdout="", status=0, stderr="", options="", **settings):
    return case(what, f"dc {options}".strip(), stdin=program + "\n", stdout=stdout,
                status=status, stderr=stderr, **settings)


@cases(
    dc("n prints and keeps the value", "2 3 + n n", "5\n5\n"),
    dc("p prints and keeps, f prints the stack", "1 2 3 p f", "3\n3\n2\n1\n"),
    dc("c clears, z counts, d and r", "1 2 c z p 4 d * p 5 6 r - p", "0\n16\n1\n"),
    dc("R pops", "1 2 R p", "1\n"),
    dc("arithmetic", "7 2 / p 7 2 % p 2 10 ^ p 2 k 1 3 / p K p _7 2 / p", "3\n1\n1024\n.33\n2\n"
       "-3.50\n"),
    dc("quotient and remainder", "10 3 ~ n R n", "1\n3\n"),
    dc("modular power", "2 10 1000 | n 3 200 13 | p", "24\n9\n"),
    dc("zero to a negative power divides by zero", "0 _1 ^ p", stderr="dc: divide by zero\n",
       status=1),
    dc("a modular power with a negative exponent", "2 _1 5 |",
       stderr="dc: negative number\n", status=1),
    dc("a modular power with a zero modulus", "2 3 0 |", stderr="dc: divide by zero\n",
       status=1),
    dc("square root, length and scale", "2 k 2 v p 12345 Z p 1.500 X p [abc] Z p",
       "1.41\n5\n3\n3\n"),
    dc("negative numbers", "_3 4 * n _.5 p", "-12\n-.5\n"),
    dc("an underscore without a number", "_ p", stderr="dc: bad token\n", status=1),
    dc("bases", "16 i FF p A i 2 o 10 p 16 o 255 p I p O p", "255\n1010\nFF\nA\n10\n"),
    dc("stack underflow", "d", stderr="dc: stack has too few elements\n", status=1),
    dc("a bad character", "1 !x", stderr="dc: bad character '!'\n", status=1),
    dc("e outside a condition", "e", stderr="dc: bad token\n", status=1),
    dc("an unterminated string", "[abc", stderr="dc: unterminated string\n", status=1),
    dc("comments and strings over lines", "1 # two\n[a\nb]p", "a\nb\n"),
)
def test_dc_stack_and_arithmetic(sandbox, case):
    sandbox.check(case)


@cases(
    dc("s replaces, S pushes, l copies, L pops", "1 sa 2 Sa la n La n la n", "2\n2\n1\n"),
    dc("L cannot take the last value", "1 sa La", stderr="dc: stack has too few elements\n",
       status=1),
    dc("an unset register is zero", "lq p", "0\n"),
    dc("arrays", "5 0:a 0;a n 9 3:a 3;a p 2;a p", "5\n9\n0\n"),
    dc("; pushes a copy of the element", "5 0:a 0;a 7 0:a p", "5\n"),
    dc("a register's array and value are apart", "1 sa 2 0:a la p 0;a p", "1\n2\n"),
    dc("x runs a string", "[1 2 + n] x", "3\n"),
    dc("x leaves a number alone", "4 x p", "4\n"),
    dc("strings no longer referred to go with their code", "[1 p] x\n[2 p] x\n[3 p] x [4 p] x",
       "1\n2\n3\n4\n"),
    dc("a string in a register", "[3 p] sa la x la x", "3\n3\n"),
    dc("< runs when the top is less", "[2 n]sa 2 1 <a [3 n]sb 1 2 <b", "2\n"),
    dc("> and =", "[2 n]sa 1 2 >a [3 n]sb 4 4 =b", "2\n3\n"),
    dc("the negated comparisons", "[1 p]sa 1 2 !<a 2 1 !<a [2 p]sb 1 2 !>b 3 3 !=b 3 4 !=b",
       "1\n2\n"),
    dc("an else register", "[5 n]sa [6 n]sb 1 2 <a eb 2 1 <a eb", "6\n5\n"),
    dc("the else must be on the same line", "[5 n]sa [6 n]sb 1 2 <a\neb",
       stderr="dc: bad token\n", status=1),
    dc("a condition on a number register", "1 sa 1 1 =a", stderr="dc: variable is wrong type\n",
       status=1),
    dc("the comparison commands", "1 1 G p 1 2 G p 3 4 ( p 4 3 ( p 4 4 { p", "1\n0\n0\n1\n1\n"),
    dc("a loop", "0 sa [la 1 + sa la p la 3 >b] sb lb x", "1\n2\n3\n"),
    dc("a long loop runs in constant memory", "0 sa [la 1 + sa la 300000 >b] sb lb x la p",
       "300000\n"),
    dc("endless recursion ends with a message", "[lax 1] sa lax",
       stderr="dc: recursion too deep\n", status=1),
    dc("q leaves a macro and its caller", "[[1 p q 2 p] x 3 p] x 4 p", "1\n4\n"),
    dc("q at the top exits", "[1 p q] x 2 p", "1\n"),
    dc("Q leaves n levels", "[[1 p 2 Q 3 p] x 4 p] x 5 p", "1\n5\n"),
    dc("Q of the whole depth exits", "[1 p 2 Q] x 2 p", "1\n"),
    dc("Q beyond the depth", "5 Q", stderr="dc: stack has too few elements\n", status=1),
    dc("? reads a line of commands", "? p\n5 6 +", "11\n"),
)
def test_dc_registers_and_macros(sandbox, case):
    sandbox.check(case)


@cases(
    dc("P writes a number's bytes and keeps it", "65 a P 256 65 * 66 + P p", "AAB16706\n"),
    dc("P writes a string raw", "[a\\tb] P", "a\\tb"),
    dc("p interprets escapes", "[a\\tb\\q] p", "a\tb\\q\n"),
    dc("an empty string prints a NUL", "[] p", "\0\n"),
    dc("a of a string takes its first character", "[xyz] a p", "x\n"),
    dc("long numbers break at the line length", "10 99 ^ p",
       "1" + "0" * 67 + "\\\n" + "0" * 32 + "\n"),
    dc("DC_LINE_LENGTH", "10 20 ^ p", "100000000\\\n000000000\\\n000\n",
       env={"DC_LINE_LENGTH": "11"}),
)
def test_dc_printing(sandbox, case):
    sandbox.check(case)


def test_dc_options(sandbox):
    result = sandbox.run(["dc", "-e", "2 3 * n"], stdin="9 p\n")
    assert (result.stdout, result.status) == ("6\n", 0)
    sandbox.write("tmp/f.dc", "1 2 + p\n")
    sandbox.write("tmp/g.dc", "\n\n1 0 /\n")
    result = sandbox.run(["dc", "-f", "/tmp/f.dc", "-e", "4 p", "/tmp/f.dc"], stdin="9 p\n")
    assert result.stdout == "3\n4\n3\n"
    result = sandbox.run(["dc", "/tmp/g.dc"])
    assert (result.stderr, result.status) == ("dc: /tmp/g.dc:3: divide by zero\n", 1)
    result = sandbox.run(["dc", "-x", "-e", "3 s value l value p"])
    assert result.stdout == "3\n"
    result = sandbox.run(["dc", "-e", "3 s  l  p"])
    assert result.stdout == "3\n"
    result = sandbox.run(["dc", "-y"])
    assert result.status == 1 and "Usage" in result.stderr
    result = sandbox.run(["dc", "-f", "/tmp/nosuch"])
    assert result.status == 1 and "/tmp/nosuch" in result.stderr
