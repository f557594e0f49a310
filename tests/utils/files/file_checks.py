"""Checks of the file commands' rows: a row's expect_files may name a path
with GONE, which must not exist afterwards (not even as a dangling link)."""
import dataclasses
import os

GONE = object()


def check_files(sandbox, row):
    gone = [name for name, content in row.expect_files.items() if content is GONE]
    kept = {name: content for name, content in row.expect_files.items() if content is not GONE}
    result = sandbox.check(dataclasses.replace(row, expect_files=kept))
    for name in gone:
        assert not os.path.lexists(sandbox.path(name)), f"{name} is still there"
    return result


def run_with_tmpfs(sandbox, command, setup="", after="", mount_point="mnt"):
    """Runs a command in the sandbox while a fresh tmpfs (in a mount namespace
    of the test's own) sits on mount_point inside the root. The shell texts
    setup and after run on that namespace's view, with $ROOT the root and
    $MNT the tmpfs; returns (the command's Result, the output of after)."""
    from mounts import TMPFS, run_with_mounts
    return run_with_mounts(sandbox, command, setup=f'{TMPFS}; {setup or ":"}', after=after,
                           mount_point=mount_point)
