"""The benchmark's workloads: each row runs a Korvane command beside the
machine's own tool on the same generated input.

A row is (name, Korvane argv, peer argv, standard input, runs, bar), and
optionally a dict of settings. Argument lists may name a generated input as
{kind} (see make_data), and the standard input is such a kind or None; the
first word of the Korvane argv is an applet name, run through its link. The bar
is the highest ratio to the peer that the row allows, or None where no figure
is set. Settings: "prepare", called with the data paths before every run and
not timed (for commands that change what they work on); "compare": False where
the two outputs differ by design; "compressed": (decoder argv, bar) for a
compressor, whose output is decoded by the peer's decoder instead of compared,
and may be at most bar times the size of the peer's; "output": True sends the
output to a file
instead of /dev/null (the peer's grep takes /dev/null for -q and stops at its
first match).
"""

import os
import random
import shutil
import subprocess

MIB = 1 << 20
TEXT_SIZE = 20 * MIB


def write_text(path, sort_lines):
    """Some 20 MiB of lines of words, sorted (with runs of repeats, for uniq)
    when asked, the same every time."""
    chance = random.Random(20)
    words = ["".join(chance.choices("abcdefghijklmnopqrstuvwxyz", k=chance.randint(1, 12)))
             for _ in range(5000)]
    phrases = [" ".join(chance.choices(words, k=chance.randint(0, 14))) for _ in range(60000)]
    lines, size = [], 0
    while size < TEXT_SIZE:
        line = chance.choice(phrases)
        if chance.random() < 0.2:
            line = line.replace(" ", "\t", 2)
        lines.append(line)
        size += len(line) + 1
    if sort_lines:
        lines.sort()
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def make_data(directory):
    """Generates the inputs once and returns their paths by kind."""
    paths = {}
    large = os.path.join(directory, "large.bin")
    if not os.path.exists(large) or os.path.getsize(large) != 256 * MIB:
        with open(large, "wb") as f:
            block = os.urandom(MIB)
            for i in range(256):
                f.write(block[i:] + block[:i])
    paths["large"] = large
    paths.update(make_file_tree(directory))
    paths.update(make_texts(directory))
    sorted_text = os.path.join(directory, "sorted.txt")
    if not os.path.exists(sorted_text):
        write_text(sorted_text, True)
    paths["sorted"] = sorted_text
    paths["words"] = make_text(directory)
    paths["words_copy"] = os.path.join(directory, "words_copy.txt")
    return paths


def make_texts(directory):
    """Some 20 MB of lines of words drawn with falling frequencies, like
    prose, and the same packed by the machine's gzip."""
    text = os.path.join(directory, "text.txt")
    if not os.path.exists(text) or os.path.getsize(text) < TEXT_SIZE:
        rng = random.Random(7)
        letters = "etaoinshrdlucmfwypvbgkqjxz"
        words = ["".join(rng.choice(letters[:rng.randint(8, 26)])
                         for _ in range(rng.randint(1, 10))) for _ in range(20000)]
        weights = [1.0 / (i + 1) for i in range(len(words))]
        lines, size = [], 0
        while size < TEXT_SIZE:
            line = " ".join(rng.choices(words, weights, k=rng.randint(3, 14))) + "\n"
            lines.append(line)
            size += len(line)
        with open(text, "w") as f:
            f.write("".join(lines))
    text_gz = text + ".gz"
    if not os.path.exists(text_gz) or os.path.getmtime(text_gz) < os.path.getmtime(text):
        with open(text_gz, "wb") as f:
            subprocess.run(["/usr/bin/gzip", "-6", "-c", text], stdout=f, check=True)
    return {"text": text, "text_gz": text_gz}


WORDS = ["alpha", "river", "stone", "cloud", "forest", "silver", "copper", "engine", "window",
         "garden", "signal", "omega", "harbor", "lantern", "meadow", "quartz", "saddle", "tunnel"]


def make_text(directory):
    """Some 20 MB of lines of numbered words, the same on every run."""
    path = os.path.join(directory, "words.txt")
    if os.path.exists(path) and os.path.getsize(path) >= 20 * MIB:
        return path
    state = 12345
    lines = []
    size = 0
    while size < 20 * MIB:
        words = []
        for _ in range(3 + state % 12):
            state = (state * 1103515245 + 12345) % (1 << 31)
            words.append(WORDS[state % len(WORDS)] + str(state % 1000))
        line = " ".join(words)
        lines.append(line)
        size += len(line) + 1
    with open(path + ".new", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(path + ".new", path)
    return path


TREE_DIRECTORIES = 100
TREE_FILES_PER_DIRECTORY = 200


def make_file_tree(directory):
    """A tree of 20,000 small files in 100 directories, a place for copies of
    it, and the path that rm removes."""
    tree = os.path.join(directory, "tree")
    done = os.path.join(directory, "tree.done")
    if not os.path.exists(done):
        shutil.rmtree(tree, ignore_errors=True)
        for d in range(TREE_DIRECTORIES):
            sub = os.path.join(tree, f"dir{d:03}")
            os.makedirs(sub)
            for f in range(TREE_FILES_PER_DIRECTORY):
                with open(os.path.join(sub, f"file{f:04}.txt"), "wb") as out:
                    out.write(b"%d %d\n" % (d, f) * (f % 7 + 1))
        open(done, "w").close()
    return {"tree": tree, "tree_copy": os.path.join(directory, "tree_copy"),
            "tree_doomed": os.path.join(directory, "tree_doomed")}


def remove_tree_copy(data):
    shutil.rmtree(data["tree_copy"], ignore_errors=True)


def make_doomed_tree(data):
    shutil.rmtree(data["tree_doomed"], ignore_errors=True)
    shutil.copytree(data["tree"], data["tree_doomed"], symlinks=True)


def copy_words(data):
    shutil.copyfile(data["words"], data["words_copy"])


# Rows whose Korvane command does not exist in this build are skipped.
WORKLOADS = [
    ("start and exit of true", ["true"], ["/bin/true"], None, 2000, 0.9),
    ("cat of a large file", ["cat", "{large}"], ["/bin/cat", "{large}"], None, 7, None),
    ("cat of a pipe-fed input", ["cat"], ["/bin/cat"], "large", 7, None),
    ("md5sum of a large file", ["md5sum", "{large}"], ["/usr/bin/md5sum", "{large}"], None, 5, 1.0),
    ("sha1sum of a large file", ["sha1sum", "{large}"], ["/usr/bin/sha1sum", "{large}"], None, 5,
     1.0),
    ("sha256sum of a large file", ["sha256sum", "{large}"], ["/usr/bin/sha256sum", "{large}"],
     None, 5, 1.0),
    ("sha512sum of a large file", ["sha512sum", "{large}"], ["/usr/bin/sha512sum", "{large}"],
     None, 5, 1.0),
    ("ls -lR of a tree of 20,000 files", ["ls", "-lR", "{tree}"], ["/bin/ls", "-lR", "{tree}"],
     None, 7, 1.0, {"compare": False}),
    ("cp -a of a tree of 20,000 files", ["cp", "-a", "{tree}", "{tree_copy}"],
     ["/bin/cp", "-a", "{tree}", "{tree_copy}"], None, 3, 1.0, {"prepare": remove_tree_copy}),
    ("rm -r of a tree of 20,000 files", ["rm", "-r", "{tree_doomed}"],
     ["/bin/rm", "-r", "{tree_doomed}"], None, 3, 1.0, {"prepare": make_doomed_tree}),
    ("gzip of 20 MB of text", ["gzip", "-c"], ["/usr/bin/gzip", "-6", "-c"], "text", 5, 1.2,
     {"compressed": (["/usr/bin/gzip", "-d", "-c"], 1.03)}),
    ("gunzip of 20 MB of text", ["gunzip", "-c"], ["/usr/bin/gzip", "-d", "-c"], "text_gz", 5,
     0.8),
    ("wc -l of text", ["wc", "-l", "{text}"], ["/usr/bin/wc", "-l", "{text}"], None, 5, 1.0),
    ("wc -w of text", ["wc", "-w", "{text}"], ["/usr/bin/wc", "-w", "{text}"], None, 5, 1.0),
    ("cut -f of text", ["cut", "-d", " ", "-f", "2,4-5", "{text}"],
     ["/usr/bin/cut", "-d", " ", "-f", "2,4-5", "{text}"], None, 5, 1.0),
    ("cut -c of text", ["cut", "-c", "3-20,30-", "{text}"],
     ["/usr/bin/cut", "-c", "3-20,30-", "{text}"], None, 5, 1.0),
    ("tr a-z A-Z of text", ["tr", "a-z", "A-Z"], ["/usr/bin/tr", "a-z", "A-Z"], "text", 5, 1.0),
    ("tr -d of text", ["tr", "-d", "aeiou"], ["/usr/bin/tr", "-d", "aeiou"], "text", 5, 1.0),
    ("uniq of sorted text", ["uniq", "{sorted}"], ["/usr/bin/uniq", "{sorted}"], None, 5, 1.0),
    ("uniq -c of sorted text", ["uniq", "-c", "{sorted}"], ["/usr/bin/uniq", "-c", "{sorted}"],
     None, 5, 1.0),
    ("grep -F of a word in 20 MB of text", ["grep", "-F", "omega12", "{words}"],
     ["/usr/bin/env", "LC_ALL=C", "/bin/grep", "-F", "omega12", "{words}"], None, 9, 1.5,
     {"output": True}),
    ("grep -E with a literal word", ["grep", "-n", "-E", "stone[0-9]+ omega"],
     ["/usr/bin/env", "LC_ALL=C", "/bin/grep", "-n", "-E", "stone[0-9]+ omega"], "words", 9, 3.0,
     {"output": True}),
    ("grep -v of a common word", ["grep", "-v", "river"],
     ["/usr/bin/env", "LC_ALL=C", "/bin/grep", "-v", "river"], "words", 5, None, {"output": True}),
    ("find of a tree of 20,000 files", ["find", "{tree}"], ["/usr/bin/find", "{tree}"], None, 9,
     1.0),
    ("find -name of a tree", ["find", "{tree}", "-name", "*7.txt"],
     ["/usr/bin/find", "{tree}", "-name", "*7.txt"], None, 9, 1.0),
    ("vi :%s and write of 20 MB", ["vi", "-c", ":%s/omega/OMEGA/g\n:wq", "{words_copy}"],
     ["/usr/bin/vi", "-es", "-c", "%s/omega/OMEGA/g", "-c", "wq", "{words_copy}"], None, 3, None,
     {"prepare": copy_words, "compare": False}),
]
