"""bc and dc against independent arithmetic: Python's integers carry the
scale rules on random operands, large ones included, and its decimals the
math library's functions; the machine's bc random nested expressions."""

import decimal
import math
import random

import pytest

from peers import run_peer

NO_BREAKS = {"BC_LINE_LENGTH": "2147483647", "DC_LINE_LENGTH": "2147483647"}
CASES = 60


# A number is (mantissa, scale): the value mantissa * 10^-scale.

def truncating_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def rescale(n, scale):
    m, s = n
    if scale >= s:
        return m * 10 ** (scale - s), scale
    return truncating_div(m, 10 ** (s - scale)), scale


def add(a, b, scale=0):
    s = max(a[1], b[1])
    return rescale(a, s)[0] + rescale(b, s)[0], s


def sub(a, b, scale=0):
    return add(a, (-b[0], b[1]))


def mul(a, b, scale):
    full = a[1] + b[1]
    return rescale((a[0] * b[0], full), min(full, max(scale, a[1], b[1])))


def div(a, b, scale):
    shift = scale + b[1] - a[1]
    if shift >= 0:
        return truncating_div(a[0] * 10 ** shift, b[0]), scale
    return truncating_div(a[0], b[0] * 10 ** -shift), scale


def mod(a, b, scale):
    ts = max(scale + b[1], a[1])
    q = div(a, b, scale)
    return rescale(sub(a, mul(q, b, ts if scale else 0)), ts)


def power(a, n, scale):
    if n == 0:
        return 1, 0
    exact = (a[0] ** abs(n), a[1] * abs(n))
    if n < 0:
        return div((1, 0), exact, scale)
    return rescale(exact, min(exact[1], max(scale, a[1])))


def square_root(a, scale):
    s = max(scale, a[1])
    return math.isqrt(a[0] * 10 ** (2 * s - a[1])), s


def text(n, minus="-"):
    """A number as the calculator prints it in base ten."""
    m, s = n
    if m == 0:
        return "0"
    digits = str(abs(m))
    if len(digits) <= s:
        body = "." + digits.rjust(s, "0")
    elif s:
        body = digits[:-s] + "." + digits[-s:]
    else:
        body = digits
    return (minus if m < 0 else "") + body


def random_number(rng, big=False, signed=True):
    whole = rng.randint(0, 1200 if big else 40)
    fraction = rng.choice([0, 0, rng.randint(0, 30), rng.randint(0, 300 if big else 30)])
    digits = whole + fraction
    m = rng.randint(0, 10 ** digits - 1) if digits else 0
    if signed and rng.random() < 0.4:
        m = -m
    return m, fraction


def source(n, minus="-"):
    m, s = n
    digits = str(abs(m)).rjust(s + 1, "0")
    body = digits[:-s] + "." + digits[-s:] if s else digits
    return (minus if m < 0 else "") + body


OPERATIONS = {"+": add, "-": sub, "*": mul, "/": div, "%": mod}


def random_cases(seed):
    """(scale, a, operator, b, expected) rows; b is never zero."""
    rng = random.Random(seed)
    rows = []
    for i in range(CASES):
        big = i % 4 == 0
        scale = rng.randint(0, 40)
        a = random_number(rng, big)
        for operator, operation in OPERATIONS.items():
            b = random_number(rng, big and rng.random() < 0.5)
            if b[0] == 0:
                b = (7, 1)
            rows.append((scale, a, operator, b, operation(a, b, scale)))
        exponent = rng.randint(-6, 25)
        base = random_number(rng) if exponent >= 0 else (rng.randint(1, 10 ** 12), rng.randint(0, 6))
        rows.append((scale, base, "^", (exponent, 0), power(base, exponent, scale)))
        root = (abs(a[0]), a[1])
        rows.append((scale, root, "v", None, square_root(root, scale)))
    return rows


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_bc_agrees_with_integer_arithmetic(sandbox, seed):
    rows = random_cases(seed)
    lines = []
    for scale, a, operator, b, _ in rows:
        expression = (f"sqrt({source(a)})" if operator == "v"
                      else f"({source(a)}) {operator} ({source(b)})")
        lines.append(f"scale={scale}; {expression}")
    result = sandbox.run("bc", stdin="\n".join(lines) + "\n", env=NO_BREAKS)
    assert result.status == 0, result.stderr
    for line, row, got in zip(lines, rows, result.stdout.splitlines()):
        assert got == text(row[4]), line
    assert len(result.stdout.splitlines()) == len(rows)


@pytest.mark.parametrize("seed", [4, 5])
def test_dc_agrees_with_integer_arithmetic(sandbox, seed):
    rows = random_cases(seed)
    lines = []
    for scale, a, operator, b, _ in rows:
        if operator == "v":
            lines.append(f"{scale} k {source(a, '_')} v p c")
        else:
            lines.append(f"{scale} k {source(a, '_')} {source(b, '_')} {operator} p c")
    result = sandbox.run("dc", stdin="\n".join(lines) + "\n", env=NO_BREAKS)
    assert result.status == 0, result.stderr
    for line, row, got in zip(lines, rows, result.stdout.splitlines()):
        assert got == text(row[4]), line
    assert len(result.stdout.splitlines()) == len(rows)


def test_dc_quotient_remainder_and_modular_power(sandbox):
    rng = random.Random(6)
    lines, expected = [], []
    for _ in range(CASES):
        a, b = rng.randint(-10 ** 80, 10 ** 80), rng.randint(1, 10 ** 40)
        lines.append(f"{str(a).replace('-', '_')} {b} ~ p R p c")
        q = truncating_div(a, b)
        expected += [str(a - q * b), str(q)]
        base, exponent, modulus = rng.randint(0, 10 ** 50), rng.randint(0, 10 ** 30), \
            rng.randint(1, 10 ** 30)
        lines.append(f"{base} {exponent} {modulus} | p c")
        expected.append(str(pow(base, exponent, modulus)))
    result = sandbox.run("dc", stdin="\n".join(lines) + "\n", env=NO_BREAKS)
    assert result.stdout.splitlines() == expected


# The math library against high-precision references.

def sine(x):
    term, total, n = x, x, 1
    while abs(term) > decimal.Decimal(10) ** -70:
        term = -term * x * x / ((n + 1) * (n + 2))
        total += term
        n += 2
    return total


def arctangent(x):
    if abs(x) > decimal.Decimal("0.5"):
        # atan(x) = 2 atan(x / (1 + sqrt(1 + x^2)))
        return 2 * arctangent(x / (1 + (1 + x * x).sqrt()))
    term, total, n = x, x, 1
    while abs(term) > decimal.Decimal(10) ** -70:
        term = -term * x * x
        n += 2
        total += term / n
    return total


def bessel(n, x):
    """J_n(x) = sum over k of (-1)^k (x/2)^(2k+n) / (k! (n+k)!), for n >= 0."""
    half = x / 2
    term = half ** n / math.factorial(n)
    total, k = term, 0
    while abs(term) > decimal.Decimal(10) ** -70 or k < abs(half):
        k += 1
        term = -term * half * half / (k * (n + k))
        total += term
    return total


def reference(function, x, order=0):
    with decimal.localcontext() as context:
        context.prec = 80
        x = decimal.Decimal(x)
        if function == "j":
            value = bessel(abs(order), x)
            return -value if order < 0 and order % 2 else value
        if function == "e":
            return x.exp()
        if function == "l":
            return x.ln()
        if function == "s":
            return sine(x)
        if function == "c":
            half_pi = 2 * arctangent(decimal.Decimal(1))
            return sine(x + half_pi)
        return arctangent(x)


@pytest.mark.parametrize("function", ["e", "l", "s", "c", "a", "j"])
def test_bc_library_agrees_with_decimal_arithmetic(sandbox, function):
    rng = random.Random(function)
    scale = 25
    arguments = []
    for _ in range(20):
        # The Bessel series cancels its large terms away, so its arguments stay small.
        magnitude = rng.choice({"e": [1, 10, 50], "j": [1, 10]}.get(function, [1, 10, 100]))
        x = decimal.Decimal(rng.randint(-magnitude * 10 ** 6, magnitude * 10 ** 6)) / 10 ** 6
        if function == "l":
            x = abs(x) + decimal.Decimal("0.000001")
        arguments.append(x)
    orders = [rng.randint(-6, 6) for _ in arguments]
    if function == "j":
        program = f"scale={scale}\n" + "".join(f"j({n}, {x})\n" for n, x in zip(orders, arguments))
    else:
        program = f"scale={scale}\n" + "".join(f"{function}({x})\n" for x in arguments)
    result = sandbox.run("bc -l", stdin=program, env=NO_BREAKS)
    assert result.status == 0, result.stderr
    ulp = decimal.Decimal(10) ** -scale
    lines = result.stdout.splitlines()
    assert len(lines) == len(arguments)
    for x, n, got in zip(arguments, orders, lines):
        want = reference(function, x, n)
        with decimal.localcontext() as context:
            context.prec = 80
            error = abs(decimal.Decimal(got) - want)
            assert error <= 2 * ulp * max(1, abs(want).adjusted() + 1), \
                f"{function}({n}, {x}) = {got}" if function == "j" else f"{function}({x}) = {got}"


def random_expression(rng, depth=0):
    if depth > 3 or rng.random() < 0.3:
        digits = str(rng.randint(1, 10 ** rng.randint(1, 15)))
        if rng.random() < 0.5:
            digits += "." + str(rng.randint(0, 10 ** rng.randint(1, 8)))
        return digits if rng.random() < 0.9 else "-" + digits
    operator = rng.choice(["+", "-", "*", "/", "%", "^"])
    if operator == "^":
        return f"({random_expression(rng, depth + 1)})^{rng.randint(-3, 5)}"
    return f"({random_expression(rng, depth + 1)} {operator} {random_expression(rng, depth + 1)})"


def test_bc_agrees_with_the_peer_on_random_expressions(sandbox):
    """Nested expressions at random scales, printed in several bases; a line
    that divides by zero ends a run, so each runs alone."""
    rng = random.Random(11)
    for _ in range(60):
        line = (f"scale={rng.randint(0, 30)}; obase={rng.choice([10, 16, 2, 7, 100, 999])}; "
                f"{random_expression(rng)}\n")
        expected = run_peer("bc", input=line, text=True, env={"BC_LINE_LENGTH": "0"})
        result = sandbox.run("bc", stdin=line, env=NO_BREAKS)
        assert bool(result.stderr) == bool(expected.stderr), line
        if not expected.stderr:
            assert result.stdout == expected.stdout, line
