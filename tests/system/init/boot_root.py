"""init as the first process of a sandbox's pid namespace, on a root without
the programs that the built-in table's shutdown entries name (umount and
swapoff would act on the machine itself), driven by its own inittab.

There the kernel's restart ends the namespace's first process as if by
SIGHUP, and its halt and power-off as if by SIGINT."""

import os
import signal

RESTART_DEATH = -signal.SIGHUP
HALT_DEATH = -signal.SIGINT
MACHINE_PROGRAMS = ("umount", "swapoff", "mount", "swapon")


def prepare(sandbox, inittab=None, files=None):
    for directory in ("bin", "sbin", "usr/bin", "usr/sbin"):
        for name in MACHINE_PROGRAMS:
            link = sandbox.path(directory, name)
            if os.path.lexists(link):
                os.unlink(link)
    if inittab is not None:
        sandbox.write("etc/inittab", inittab)
    for name, content in (files or {}).items():
        sandbox.write(name, content, 0o755)


def boot(sandbox, *arguments, timeout=40, env=None):
    """Runs init as process 1 until the namespace ends; stderr without the
    carriage returns that init puts before its messages."""
    result = sandbox.run(["/sbin/init", *arguments], first_process=True, timeout=timeout, env=env)
    return result.status, result.stdout, result.stderr.replace("\r", "")


def log(sandbox, name="tmp/log"):
    path = sandbox.path(name)
    return open(path).read().splitlines() if os.path.exists(path) else []
