"""Runs one program inside a sandbox root; started by sandbox.py under unshare.

By the time this runs, the process is the first of fresh pid, mount, network,
IPC and UTS namespaces. It mounts /proc, gives the root a minimal /dev and a
working loopback, enters the root and starts the program as its child. It
stays as the namespace's init: it reaps every orphan and, when the program
ends, ends with the program's status (128 + the signal when a signal killed
it, since the first process of a namespace cannot die of its own signal).
The program is thus not the first process, whose signals the kernel treats
apart: it can be stopped and can stop its jobs, as on a real system.

    enter.py ROOT WORKDIR [--first] [--stdout PATH] [--user UID:GID] PROGRAM ARG...

The environment comes from the caller; --first makes the program itself the
namespace's first process (for a test of what that process sees), in place of
this init; --stdout opens PATH inside the root as the program's standard
output; --user runs the program with those real and effective ids and no
supplementary groups.
"""

import ctypes
import errno
import fcntl
import os
import signal
import socket
import struct
import sys
import termios
import time

LIBC = ctypes.CDLL(None, use_errno=True)
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MS_REMOUNT = 32
MS_RDONLY = 1
LIBRARY_DIRS = ["/usr/lib", "/usr/lib64", "/lib", "/lib64"]
DEVICES = ["null", "zero", "full", "urandom", "random", "tty"]
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
TERMINAL_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTIN,
                    signal.SIGTTOU, signal.SIGHUP)


def mount(source, target, fstype, flags=0, data=None):
    if LIBC.mount(source.encode(), target.encode(), fstype.encode() if fstype else None,
                  flags, data.encode() if data else None) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {target}: {os.strerror(err)}")


def make_devices(root):
    dev = os.path.join(root, "dev")
    os.makedirs(dev, exist_ok=True)
    mount("tmpfs", dev, "tmpfs", 0, "mode=755")
    for name in DEVICES:
        target = os.path.join(dev, name)
        open(target, "w").close()
        mount(f"/dev/{name}", target, None, MS_BIND)
    os.makedirs(os.path.join(dev, "pts"), exist_ok=True)
    mount("devpts", os.path.join(dev, "pts"), "devpts", 0, "newinstance,ptmxmode=0666")
    # New pseudo-terminals come from the sandbox's own instance.
    os.symlink("pts/ptmx", os.path.join(dev, "ptmx"))
    os.symlink("/proc/self/fd", os.path.join(dev, "fd"))
    for n, name in enumerate(["stdin", "stdout", "stderr"]):
        os.symlink(f"/proc/self/fd/{n}", os.path.join(dev, name))


def share_libraries(root):
    """A sanitizer build is linked dynamically: lend it the host's libraries."""
    for directory in LIBRARY_DIRS:
        target = root + directory
        if os.path.islink(directory):
            if not os.path.lexists(target):
                os.symlink(os.readlink(directory), target)
        elif os.path.isdir(directory):
            os.makedirs(target, exist_ok=True)
            mount(directory, target, None, MS_BIND | MS_REC)
            mount("none", target, None, MS_BIND | MS_REMOUNT | MS_RDONLY)


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))


def find_program(root, program):
    """The program's path inside the root, searched along PATH like a shell."""
    if "/" in program:
        return program
    for directory in os.environ.get("PATH", "").split(":"):
        candidate = os.path.join(directory, program)
        if os.path.exists(root + candidate):
            return candidate
    return program


def main():
    root, workdir, *rest = sys.argv[1:]
    first = rest[0] == "--first"
    if first:
        rest = rest[1:]
    stdout_path = None
    if rest[0] == "--stdout":
        stdout_path, rest = rest[1], rest[2:]
    user = None
    if rest[0] == "--user":
        user, rest = [int(n) for n in rest[1].split(":")], rest[2:]
    program, *args = rest
    mount("none", "/", None, MS_REC | MS_PRIVATE)
    os.makedirs(os.path.join(root, "proc"), exist_ok=True)
    mount("proc", os.path.join(root, "proc"), "proc")
    make_devices(root)
    if os.environ.pop("KORVANE_SANDBOX_LIBRARIES", None):
        share_libraries(root)
    loopback_up()
    # The interpreter ignores these, and a test run started in the background
    # inherits SIGINT and SIGQUIT ignored; an ignored signal would stay
    # ignored in the program, and could not even be trapped.
    for number in (signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT, signal.SIGQUIT):
        signal.signal(number, signal.SIG_DFL)
    path = find_program(root, program)
    os.chroot(root)
    os.chdir(workdir)
    if stdout_path:
        fd = os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(fd, 1)
        os.close(fd)
    if first:
        run_program(path, program, args, user, {})
    if os.isatty(0):
        take_terminal()
    else:
        # A session of the sandbox's own: the caller's process group lies
        # outside, and an id of 0 for it inside would reach the caller.
        os.setsid()
    # The terminal's signals reach this process too while it shares the
    # program's process group; they are the program's business. The program
    # gets them as this process had them.
    inherited = {number: signal.getsignal(number) for number in TERMINAL_SIGNALS}
    for number in TERMINAL_SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    child = os.fork()
    if child == 0:
        run_program(path, program, args, user, inherited)
    sys.exit(reap_until(child))


def take_terminal():
    """Makes a session inside the namespaces whose controlling terminal is
    standard input: the session and process group that had it live outside,
    and a program inside sees their ids as 0, so a shell could not tell that
    it is in the terminal's foreground. The program starts in this process's
    group, which holds the terminal."""
    try:
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 1)
    except OSError as e:
        print(f"sandbox: cannot take the terminal: {e.strerror}", file=sys.stderr)


def exec_when_no_longer_written(path, argv):
    """execve, tried again for a while when the file is still open for
    writing somewhere (a test run copying its drivers in parallel)."""
    for _ in range(100):
        try:
            os.execve(path, argv, os.environ)
        except OSError as e:
            if e.errno != errno.ETXTBSY:
                raise
            time.sleep(0.05)
    os.execve(path, argv, os.environ)


def run_program(path, program, args, user, inherited):
    """The child: takes the user's ids and becomes the program."""
    for number, action in inherited.items():
        signal.signal(number, signal.SIG_IGN if action == signal.SIG_IGN else signal.SIG_DFL)
    try:
        if user:
            os.setgroups([])
            os.setgid(user[1])
            os.setuid(user[0])
        exec_when_no_longer_written(path, [program] + args)
    except OSError as e:
        print(f"sandbox: {program}: {e.strerror}", file=sys.stderr)
        sys.stderr.flush()
        os._exit(127 if isinstance(e, FileNotFoundError) else 126)


def reap_until(child):
    """Reaps every child that ends until the program does; its exit status."""
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid != child:
            continue
        if os.WIFSIGNALED(status):
            return 128 + os.WTERMSIG(status)
        return os.WEXITSTATUS(status)


if __name__ == "__main__":
    main()
