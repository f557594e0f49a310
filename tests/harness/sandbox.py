"""The sandbox: a root of its own holding only Korvane, entered in fresh pid,
mount, network, IPC and UTS namespaces for every command. The namespace's
first process is a small init (enter.py) that starts the command, reaps
orphans and ends with the command's status; a command killed by a signal
gives 128 + its number. Unless asked to be that first process itself, the
command can be stopped and can run jobs under job control on a terminal.

Usable by hand as well:

    python3 tests/harness/sandbox.py [--root DIR] COMMAND ARG...

runs COMMAND in a new sandbox root (kept in DIR when given).
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
ENTER = os.path.join(HERE, "enter.py")
PATH = "/bin:/sbin:/usr/bin:/usr/sbin"
DEFAULT_TIMEOUT = 60


def korvane_binary():
    return os.environ.get("KORVANE", os.path.join(SOURCE_ROOT, "build", "korvane"))


SANITIZER_LOG = "/tmp/.sanitizer"
SANITIZER_OPTIONS = f"log_path={SANITIZER_LOG}:abort_on_error=0:detect_leaks=0"


def is_dynamic(binary):
    """Whether the executable names a program interpreter (a sanitizer build)."""
    with open(binary, "rb") as f:
        return b"ld-linux" in f.read(4096)


def shared_copy(binary):
    """One copy of an executable for all the roots of a test run, beside
    them in the temporary directory, so that a root costs links, not a copy.
    It is named after the file's identity and made through a rename."""
    info = os.stat(binary)
    directory = os.path.join(tempfile.gettempdir(), "korvane-sandbox-binaries")
    os.makedirs(directory, exist_ok=True)
    copy = os.path.join(directory, f"{info.st_dev}-{info.st_ino}-{info.st_mtime_ns}")
    if not os.path.exists(copy):
        partial = f"{copy}.{os.getpid()}"
        shutil.copy2(binary, partial)
        os.replace(partial, copy)
        prune_copies(directory, keep=copy)
    return copy


def prune_copies(directory, keep):
    """Removes the copies of earlier builds that no root links to any more
    (each build leaves one, and they fill the disk over many runs). A copy
    made in the last hour is left, as its run may not have linked it yet; a
    root that then fails to link one copies the executable instead."""
    limit = time.time() - 3600
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if path == keep or "." in name:
            continue
        try:
            info = os.stat(path)
            if info.st_nlink == 1 and info.st_ctime < limit:
                os.unlink(path)
        except OSError:
            pass


def installed_names(binary):
    """The (directory, name) pairs that the product command lists."""
    out = subprocess.run([binary, "--list-full"], capture_output=True, text=True, check=True)
    pairs = []
    for line in out.stdout.splitlines():
        directory, _, name = line.rpartition("/")
        pairs.append((directory, name))
    return pairs


class Result:
    def __init__(self, completed):
        self.status = completed.returncode
        self.stdout_bytes = completed.stdout
        self.stderr_bytes = completed.stderr

    @property
    def stdout(self):
        return self.stdout_bytes.decode("utf-8", "surrogateescape")

    @property
    def stderr(self):
        return self.stderr_bytes.decode("utf-8", "surrogateescape")


class Sandbox:
    def __init__(self, root, binary=None):
        self.root = root
        self.binary = binary or korvane_binary()
        self.dynamic = is_dynamic(self.binary)
        self._populate()

    def _populate(self):
        for directory in ("bin", "sbin", "usr/bin", "usr/sbin", "etc", "tmp", "var/run",
                          "var/log", "root", "home"):
            os.makedirs(self.path(directory), exist_ok=True)
        os.chmod(self.path("tmp"), 0o1777)
        try:
            os.link(shared_copy(self.binary), self.path("bin/korvane"))
        except OSError:
            shutil.copy2(self.binary, self.path("bin/korvane"))
        self._link_names()
        self.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                   "nobody:x:65534:65534:nobody:/home:/bin/false\n")
        self.write("etc/group", "root:x:0:\nnogroup:x:65534:\n")
        self.write("etc/hosts", "127.0.0.1 localhost\n::1 localhost\n")

    def _link_names(self):
        """Every command's name, as a relative symbolic link to /bin/korvane:
        the one shared file cannot take a hard link for each name of every
        root."""
        program = self.path("bin/korvane")
        for directory, name in installed_names(self.binary):
            link = self.path(directory, name) if directory else self.path(name)
            if os.path.lexists(link):
                continue
            os.symlink(os.path.relpath(program, os.path.dirname(link)), link)

    def make_private_binary(self):
        """Gives the root a copy of the executable of its own, for a test that
        changes the file itself (its mode, say): by default every root links
        one shared copy."""
        private = self.path("bin/korvane.private")
        shutil.copy2(self.binary, private)
        os.replace(private, self.path("bin/korvane"))

    def private_lib(self, *own):
        """Gives the root a /lib of its own holding the folders named in own
        (such as "modules" or "firmware"), empty, for a test to fill. A
        sanitizer build borrows the host's libraries, and where the host's
        /lib is a link into /usr/lib the root's would be one too: the other
        entries are then linked one by one."""
        lib = self.path("lib")
        for name in own:
            os.makedirs(os.path.join(lib, name), exist_ok=True)
        if self.dynamic and os.path.islink("/lib"):
            source = os.path.realpath("/lib")
            for name in os.listdir(source):
                if not os.path.lexists(os.path.join(lib, name)):
                    os.symlink(os.path.join(source, name), os.path.join(lib, name))
        return lib

    def path(self, *parts):
        return os.path.join(self.root, *(p.lstrip("/") for p in parts))

    def write(self, name, content, mode=None):
        """A file of the root, made anew: a command's link at that path is
        replaced, never written through."""
        target = self.path(name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.lexists(target):
            os.unlink(target)
        with open(target, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        if mode is not None:
            os.chmod(target, mode)

    def link(self, name):
        """Another name for the executable inside the root, as a hard link."""
        target = self.path(name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.lexists(target):
            os.link(self.path("bin/korvane"), target)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def environment(self, env=None):
        """The environment a command gets: a plain one, with the caller's additions."""
        environment = {"PATH": PATH, "HOME": "/root", "TERM": "dumb", "LC_ALL": "C"}
        if self.dynamic:
            environment.update(KORVANE_SANDBOX_LIBRARIES="1", ASAN_OPTIONS=SANITIZER_OPTIONS,
                               UBSAN_OPTIONS=SANITIZER_OPTIONS + ":print_stacktrace=1")
        environment.update(env or {})
        return environment

    def command_line(self, command, cwd="/tmp", stdout_path=None, user=None, first_process=False):
        """The host's argument list that runs a command inside the sandbox;
        user, a (uid, gid) pair, runs it as that user; first_process makes
        the command the namespace's process 1."""
        argv = shlex.split(command) if isinstance(command, str) else list(command)
        wrapper = ["unshare", "--fork", "--pid", "--mount", "--net", "--ipc", "--uts",
                   "--kill-child", sys.executable, ENTER, self.root, cwd]
        if first_process:
            wrapper.append("--first")
        if stdout_path:
            wrapper += ["--stdout", stdout_path]
        if user:
            wrapper += ["--user", f"{user[0]}:{user[1]}"]
        return wrapper + argv

    def install(self, program, name=None):
        """Puts a host program (a test driver) into the sandbox's /bin, as a
        link to the run's shared copy of it."""
        target = self.path("bin", name or os.path.basename(program))
        try:
            os.link(shared_copy(program), target)
        except OSError:
            shutil.copy2(program, target)
        return "/bin/" + os.path.basename(target)

    def run(self, command, stdin="", env=None, cwd="/tmp", timeout=DEFAULT_TIMEOUT,
            stdout_path=None, user=None, first_process=False):
        """Runs a command (an argument list, or a text split like a shell's
        words) and returns its Result; stdout_path sends standard output to a
        file inside the root instead; user, a (uid, gid) pair, runs it as that
        user; first_process makes it the namespace's process 1."""
        data = stdin.encode() if isinstance(stdin, str) else stdin
        command_line = self.command_line(command, cwd, stdout_path, user, first_process)
        completed = subprocess.run(command_line, input=data,
                                   capture_output=True, env=self.environment(env),
                                   timeout=timeout)
        self.check_sanitizer_reports()
        return Result(completed)

    def check_sanitizer_reports(self):
        """A sanitizer report from any process of the sandbox fails the test."""
        directory, prefix = os.path.split(self.path(SANITIZER_LOG))
        reports = [n for n in os.listdir(directory) if n.startswith(prefix)]
        texts = []
        for name in reports:
            with open(os.path.join(directory, name), errors="replace") as f:
                texts.append(f.read())
            os.unlink(os.path.join(directory, name))
        assert not texts, "sanitizer report:\n" + "\n".join(texts)

    def check(self, case):
        """Runs a case row and compares everything it expects."""
        from cases import check_text
        for name, content in case.files.items():
            self.write(name, content)
        result = self.run(case.command, stdin=case.stdin, env=case.env)
        check_text("stderr", case.stderr, result.stderr)
        check_text("stdout", case.stdout, result.stdout)
        assert result.status == case.status, f"status {result.status}, stderr {result.stderr!r}"
        for name, content in case.expect_files.items():
            check_text(name, content, self.read(name))
        return result


def main():
    args = sys.argv[1:]
    root = None
    if args[:1] == ["--root"]:
        root, args = args[1], args[2:]
    if not args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = root or tempfile.mkdtemp(prefix="korvane-sandbox-")
    box = Sandbox(root)
    result = subprocess.run(["unshare", "--fork", "--pid", "--mount", "--net", "--ipc", "--uts",
                             "--kill-child", sys.executable, ENTER, box.root, "/tmp"] + args,
                            env={"PATH": PATH, "HOME": "/root",
                                 "TERM": os.environ.get("TERM", "dumb")})
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
