"""scripts/initramfs, as the README tells a newcomer to use it: made by an
ordinary user outside the source tree, booted once, logged into as root and
worked at until power-off."""

import io
import os
import re
import subprocess
import tempfile

import pexpect
import pytest

from guest import QEMU, guest_kernel
from sandbox import SOURCE_ROOT, is_dynamic, korvane_binary

SCRIPT = os.path.join(SOURCE_ROOT, "scripts", "initramfs")
ROOT_PASSWORD = "Seven-Oaks-by-9"
PROMPT = r"root@korvane:[^\r\n]*# $"
NOBODY = 65534


def make(out, **run_as):
    env = dict(os.environ, KORVANE=os.path.abspath(korvane_binary()),
               KORVANE_ROOT_PASSWORD=ROOT_PASSWORD)
    return subprocess.run([SCRIPT, out], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, **run_as)


def run(console, line):
    """Types a command line and returns what it printed before the next
    prompt."""
    console.send(line + "\r")
    console.expect(PROMPT)
    return re.sub(r"\r+\n", "\n", console.before).split("\n", 1)[-1]


@pytest.mark.parametrize("inside_tree", [True, False], ids=["source tree", "folder of others"])
def test_the_script_refuses_folders_that_are_not_its_own(tmp_path, inside_tree):
    """It writes only outside the source tree, and never replaces a root it
    did not make."""
    if inside_tree:
        out, message = os.path.join(SOURCE_ROOT, "initramfs"), "inside the source tree"
    else:
        out, message = str(tmp_path), "did not make"
        (tmp_path / "root").mkdir()
        (tmp_path / "root" / "notes").write_text("keep me\n")
    made = make(out)
    assert made.returncode == 1 and message in made.stderr, made.stderr
    if inside_tree:
        assert not os.path.exists(out)
    else:
        assert sorted(os.listdir(tmp_path)) == ["root"]
        assert (tmp_path / "root" / "notes").read_text() == "keep me\n"


def test_the_machine_it_makes_boots_to_a_root_login_and_works():
    if is_dynamic(korvane_binary()):
        pytest.skip("the machine holds the executable alone, which must be static")
    kernel, _ = guest_kernel()
    # Made by a user who cannot make device nodes, in a folder of his own.
    work = tempfile.mkdtemp()
    run_as = {}
    if os.getuid() == 0:
        os.chown(work, NOBODY, NOBODY)
        run_as = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
    out = os.path.join(work, "machine")
    try:
        for _ in range(2):  # a folder that it made, it makes again
            made = make(out, **run_as)
            assert made.returncode == 0, made.stderr
        with open(os.path.join(out, "root", "etc", "shadow")) as f:
            assert ROOT_PASSWORD not in f.read()
        console = pexpect.spawn(QEMU, ["-nodefaults", "-no-user-config", "-accel", "tcg",
                                       "-m", "256", "-display", "none", "-serial", "stdio",
                                       "-nic", "none", "-no-reboot", "-kernel", kernel,
                                       "-initrd", os.path.join(out, "initramfs.gz"),
                                       "-append", "console=ttyS0 quiet panic=-1"],
                                timeout=60, encoding="utf-8", codec_errors="replace")
        console.logfile_read = seen = io.StringIO()
        try:
            work_as_root(console)
        finally:
            console.close(force=True)
            print(seen.getvalue())  # shown when the test fails
    finally:
        subprocess.run(["rm", "-rf", work], check=True)


def work_as_root(console):
    # A wrong password is refused; the right one gives root's login shell.
    console.expect("korvane login: ")
    console.send("root\r")
    console.expect("Password: ")
    console.send("not-" + ROOT_PASSWORD + "\r")
    console.expect("Login incorrect")
    console.expect("korvane login: ")
    console.send("root\r")
    console.expect("Password: ")
    console.send(ROOT_PASSWORD + "\r")
    console.expect(PROMPT)
    assert run(console, "echo $0 in $PWD; id -un") == "-sh in /root\nroot\n"

    # vi saves into /tmp.
    console.send("vi /tmp/note\r")
    console.expect_exact("\x1b[6n")  # a serial line knows no size: vi asks
    console.send("\x1b[24;80R")
    console.expect_exact("/tmp/note")
    console.send("isaved by vi\x1b:wq\r")
    console.expect(PROMPT)
    assert run(console, "cat /tmp/note") == "saved by vi\n"

    # Owners and users are shown by name.
    listing = run(console, "ls -ld /tmp /etc/shadow | cat")
    assert re.search(r"^-rw------- +1 root +root .* /etc/shadow$", listing, re.M), listing
    assert re.search(r"^drwxrwxrwt +\d+ root +root .* /tmp$", listing, re.M), listing
    processes = run(console, "ps")
    assert re.search(r"^ +1 root +\S+ /?init$", processes, re.M), processes
    assert re.search(r"^ +\d+ root +\S+ -sh$", processes, re.M), processes

    console.send("poweroff\r")
    console.expect("reboot: Power down")
    console.expect(pexpect.EOF)
