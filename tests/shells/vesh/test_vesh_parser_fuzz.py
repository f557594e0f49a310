"""vesh: mutated scripts only ever parse or fail with a syntax error."""

import random

SEEDS = [
    "if a; then b; elif c; then d; else e; fi",
    "for i in 1 \"2 3\" $x; do case $i in (a|b) echo ${i#*.};; *) break;; esac; done",
    "f() { local x=${1:-d} y=$(cat <<E\n$x `echo b`\nE\n); echo \"${y//a/b}\" >&2; }",
    "while ! x | y && z || w; do { (a; b) & } 2>/dev/null; done <<-'Q'\n\tbody\n\tQ",
    "x=$((1+${#y})) echo \"$@\" '$*' ${z:1:2} ${z%%*/} \\\n next",
]
ALPHABET = "(){}[]<>|&;$`'\"\\#=*?!-:%/@ \n\tx1"


def mutate(text, rng):
    chars = list(text)
    for _ in range(rng.randint(1, 6)):
        kind = rng.randrange(3)
        at = rng.randrange(len(chars) + 1)
        if kind == 0 and chars:
            del chars[min(at, len(chars) - 1)]
        elif kind == 1:
            chars.insert(at, rng.choice(ALPHABET))
        else:
            piece = chars[at:at + rng.randint(1, 8)]
            chars[at:at] = piece
    return "".join(chars)


def test_mutated_scripts_parse_or_fail_cleanly(sandbox):
    rng = random.Random(20261228)
    for round_number in range(120):
        text = mutate(rng.choice(SEEDS), rng)
        result = sandbox.run(["vesh", "-n", "-c", text])
        assert result.status in (0, 1), (text, result.status, result.stderr)
        if result.status:
            assert "syntax error" in result.stderr or "ambiguous redirect" in result.stderr, (
                text, result.stderr)
