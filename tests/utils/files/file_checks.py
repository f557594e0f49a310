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
    import shlex
    import subprocess
    from sandbox import Result
    target = sandbox.path(mount_point)
    os.makedirs(target, exist_ok=True)
    inner = " ".join(shlex.quote(a) for a in sandbox.command_line(command))
    script = (f'set -e; mount -t tmpfs -o size=16m none "$MNT"; {setup or ":"}\n'
              f'set +e; {inner} >"$OUT/stdout" 2>"$OUT/stderr"; echo $? >"$OUT/status"\n'
              f'{after or ":"}')
    out = os.path.join(os.path.dirname(sandbox.root), "tmpfs_run")
    os.makedirs(out, exist_ok=True)
    env = dict(sandbox.environment(), ROOT=sandbox.root, MNT=target, OUT=out,
               PATH="/usr/sbin:/usr/bin:/sbin:/bin")
    completed = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                script], capture_output=True, env=env, timeout=60)
    assert completed.returncode == 0, completed.stderr.decode()
    sandbox.check_sanitizer_reports()

    def read(name):
        with open(os.path.join(out, name), "rb") as f:
            return f.read()

    result = Result(subprocess.CompletedProcess([], int(read("status")), read("stdout"),
                                                read("stderr")))
    return result, completed.stdout.decode()
