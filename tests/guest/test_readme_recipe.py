"""The README's recipe for a bootable initramfs, run as it is written there,
and the machine it makes booted to its shell and switched off."""

import os
import re
import subprocess
import textwrap

import pexpect
import pytest

from guest import QEMU, guest_kernel
from sandbox import SOURCE_ROOT, is_dynamic, korvane_binary

HEADING = "## A bootable initramfs\n"


def recipe():
    """The first indented block below the heading."""
    with open(os.path.join(SOURCE_ROOT, "README.md")) as f:
        text = f.read()
    section = text[text.index(HEADING) + len(HEADING):]
    block = re.search(r"(?:^    .*\n)+", section, re.MULTILINE)
    return textwrap.dedent(block.group(0))


def test_the_recipe_makes_a_machine_that_boots_to_a_shell(tmp_path):
    if is_dynamic(korvane_binary()):
        pytest.skip("the recipe copies the executable alone, which must be static")
    kernel, _ = guest_kernel()
    os.symlink(os.path.dirname(os.path.abspath(korvane_binary())), tmp_path / "build")
    made = subprocess.run(["sh", "-e", "-c", recipe()], cwd=tmp_path, capture_output=True,
                          text=True)
    assert (made.returncode, made.stderr) == (0, ""), made.stderr
    machine = pexpect.spawn(QEMU, ["-nodefaults", "-no-user-config", "-accel", "tcg", "-m", "256",
                                   "-display", "none", "-serial", "stdio", "-nic", "none",
                                   "-no-reboot", "-kernel", kernel,
                                   "-initrd", str(tmp_path / "initramfs.gz"),
                                   "-append", "console=ttyS0 panic=-1"],
                            timeout=60, encoding="utf-8", codec_errors="replace")
    try:
        machine.expect("Please press Enter to activate this console. ")
        machine.send("\r")
        machine.send("echo $((6 * 7)) from $0; grep -c devtmpfs /proc/mounts; poweroff\r")
        machine.expect(r"\n42 from -/bin/sh\r+\n1\r+\n")
        machine.expect("reboot: Power down")
        machine.expect(pexpect.EOF)
    finally:
        machine.close(force=True)
