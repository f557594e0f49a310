"""Runs a filter and the machine's tool of the same name on the same input
in the C locale, for the tests whose behaviour the two share."""

import os

from peers import run_peer

C_LOCALE = dict(os.environ, LC_ALL="C")


def compare_with_peer(sandbox, command, options, files=None, stdin=b"", normalise=None):
    """Writes files (name -> bytes) into the sandbox's /tmp, runs both there
    with the options and the file names as operands, and asserts equal
    output (after normalise, when given) and status."""
    files = files or {}
    for name, content in files.items():
        sandbox.write(f"tmp/{name}", content)
    peer = run_peer(command, *options, *files, input=stdin, env=C_LOCALE,
                    cwd=sandbox.path("tmp"))
    ours = sandbox.run([command, *options, *files], stdin=stdin)
    expected, actual = peer.stdout, ours.stdout_bytes
    if normalise:
        expected, actual = normalise(expected), normalise(actual)
    assert actual == expected, (actual[:300], expected[:300])
    assert ours.status == peer.returncode, ours.stderr
