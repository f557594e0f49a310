"""Mutated scripts through the parser (-n): every one ends with status 0 or
2, never with a signal (the sanitizer build reports any memory fault)."""

import random

SEED_SCRIPT = r'''
say() { cat <<_E_
$*
_E_
}
for i in ${1+"$@"} a 'b c'; do case $i in (a|b*) say "[$i]";; *) : ;; esac; done
x=/usr/lib/file.tar.gz; y="${x##*/}" z=${x%%.*} w=$((${#x} + 2 * (3 - 1)))
while IFS= read -r line; do say "<$line>" >&2; done <<-E
	$x `say q` $(say "a  b") \$x
	E
f() { local a=1; [[ -n $a && $a != 2 ]] && return 3 || { (exit 4); }; }
if f; then :; elif ! false | true; then say no 2>/dev/null 3<&- 4>&1; else x=${x:-d}; fi
cat <<'Q' > /tmp/out
$literal `text`
Q
until :; do break 2; done & wait $! ; trap 'say $? "$x"' EXIT INT
$'a\tb\x41' "${x/a/b}" ${x//"/"/-} ${x:1:-2} ${x?oops}
'''

ALPHABET = list("$(){}[]<>|&;'\"`\\#=!*?-~:%/\n\t 0123456789ax") + ["$((", "${", "<<", "<<-", "))", "}"]


def mutations(count, seed=1):
    rng = random.Random(seed)
    for _ in range(count):
        text = list(SEED_SCRIPT)
        for _ in range(rng.randint(1, 8)):
            where = rng.randrange(len(text))
            kind = rng.randrange(3)
            if kind == 0:
                del text[where]
            elif kind == 1:
                text.insert(where, rng.choice(ALPHABET))
            else:
                text[where] = rng.choice(ALPHABET)
        yield "".join(text)


def test_mutated_scripts_parse_or_fail_cleanly(sandbox):
    scripts = list(mutations(300))
    for n, text in enumerate(scripts):
        sandbox.write(f"tmp/m/{n:03}", text)
    driver = ("for f in /tmp/m/*; do sh -n $f </dev/null >/dev/null 2>&1; s=$?\n"
              "cat <<E\n$f $s\nE\ndone\n")
    result = sandbox.run(["sh", "-c", driver], timeout=300)
    assert result.status == 0, result.stderr
    statuses = dict(line.split() for line in result.stdout.splitlines())
    assert len(statuses) == len(scripts)
    bad = {name: status for name, status in statuses.items() if status not in ("0", "2")}
    assert not bad, bad
