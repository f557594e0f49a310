"""Random texts and random edits of them, for proving diff and patch by
round trips with the machine's own tools."""

import random

WORDS = ["alpha", "beta", "gamma", "", "delta", "  indented", "tab\there", "x", "y", "{", "}"]


def random_text(chance, lines):
    text = "".join(chance.choice(WORDS) + "\n" for _ in range(lines))
    if text and chance.random() < 0.2:
        text = text[:-1]  # no newline at the end
    return text


def random_edit(chance, text):
    """The text with some lines deleted, inserted and changed, and now and
    then its last newline taken away or given."""
    lines = text.splitlines(keepends=True)
    for _ in range(chance.randint(1, 6)):
        at = chance.randint(0, len(lines))
        roll = chance.random()
        if roll < 0.35 and at < len(lines):
            del lines[at:at + chance.randint(1, 3)]
        elif roll < 0.7:
            lines[at:at] = [chance.choice(WORDS) + " new\n" for _ in range(chance.randint(1, 3))]
        elif at < len(lines):
            lines[at] = chance.choice(WORDS) + " changed\n"
    edited = "".join(lines)
    if edited and chance.random() < 0.25:
        edited = edited[:-1] if edited.endswith("\n") else edited + "\n"
    return edited


def edit_pairs(seed, count):
    chance = random.Random(seed)
    for _ in range(count):
        old = random_text(chance, chance.randint(0, 40))
        yield old, random_edit(chance, old)
