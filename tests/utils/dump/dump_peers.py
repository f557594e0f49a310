"""Runs a dump command and the machine's tool of the same name on the same
files in the C locale, for the behaviour the two share."""

import os

from peers import run_peer

C_LOCALE = dict(os.environ, LC_ALL="C")


def compare_with_peer(sandbox, command, options, files, peer=None):
    """Writes files (name -> bytes) into the sandbox's /tmp, runs both there
    with the options and the file names, and asserts equal output and status."""
    for name, content in files.items():
        sandbox.write(f"tmp/{name}", content)
    theirs = run_peer(peer or command, *options, *files, env=C_LOCALE, cwd=sandbox.path("tmp"))
    ours = sandbox.run([command, *options, *files])
    assert ours.stdout_bytes == theirs.stdout, (ours.stdout_bytes[:400], theirs.stdout[:400])
    assert ours.status == theirs.returncode, ours.stderr
