"""Commands run in the sandbox while mounts of the test's own are in place:
the host's shell sets them up in a private mount namespace, from which the
sandbox is entered, so nothing of them reaches the machine."""

import os
import shlex
import subprocess

from sandbox import Result

TMPFS = 'mount -t tmpfs -o size=16m none "$MNT"'


def run_with_mounts(sandbox, command, setup=TMPFS, after="", mount_point="mnt", env=None):
    """Runs a command (a text split like a shell's words, or a list) in the
    sandbox after the shell text setup, with $ROOT the root and $MNT the
    directory mount_point inside it (by default a fresh tmpfs of 16 MiB is
    mounted there); after runs on the same view once the command has ended.
    Returns the command's Result and the output of after."""
    target = sandbox.path(mount_point)
    os.makedirs(target, exist_ok=True)
    inner = " ".join(shlex.quote(a) for a in sandbox.command_line(command))
    out = os.path.join(os.path.dirname(sandbox.root), "mounts_run")
    os.makedirs(out, exist_ok=True)
    script = (f'set -e; {setup or ":"}\n'
              f'set +e; {inner} >"$OUT/stdout" 2>"$OUT/stderr"; echo $? >"$OUT/status"\n'
              f'{after or ":"}')
    environment = dict(sandbox.environment(env), ROOT=sandbox.root, MNT=target, OUT=out,
                       PATH="/usr/sbin:/usr/bin:/sbin:/bin")
    completed = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                script], capture_output=True, env=environment, timeout=120)
    assert completed.returncode == 0, completed.stderr.decode()
    sandbox.check_sanitizer_reports()

    def read(name):
        with open(os.path.join(out, name), "rb") as f:
            return f.read()

    result = Result(subprocess.CompletedProcess([], int(read("status")), read("stdout"),
                                                read("stderr")))
    return result, completed.stdout.decode()
