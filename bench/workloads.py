"""The benchmark's workloads: each row runs a Korvane command beside the
machine's own tool on the same generated input.

A row is (name, Korvane argv, peer argv, standard input, runs, bar). Argument
lists may name a generated input as {kind} (see make_data), and the standard
input is such a kind or None; the first word of the Korvane argv is an applet
name, run through its link. The bar is the highest ratio to the peer that the
row allows, or None where no figure is set.
"""

import os

MIB = 1 << 20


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
    return paths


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
]
