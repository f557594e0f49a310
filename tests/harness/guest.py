"""The guest: a machine emulated by QEMU (software emulation, no network,
serial console) that boots the distribution's stock kernel on an initramfs
holding only Korvane, its links and the test's own files.

What a namespace cannot contain (the clock, swap, modules, consoles, real
disks, power-off) is tried here. A test builds a Guest, adds files, modules
and disks, and boots it with a shell script that runs as the machine's
process 1 after /proc, /sys and /dev are mounted:

    guest = Guest(tmp_path)
    guest.add_module("brd", "rd_size=1024")
    result = guest.boot("ls /sys/block/ram0 >/dev/null && echo found")
    assert result.status == 0 and "found" in result.output

boot() waits for the script's status and the power-off; spawn() returns the
running machine as a pexpect child on its serial console, for tests that
type at it. The kernel comes from KORVANE_GUEST_KERNEL (scripts/test fetches
it); without it, or without QEMU, a test is skipped, and fails in CI.
"""

import gzip
import io
import os
import re
import shutil
import stat
import subprocess
import sys

import pytest

from sandbox import SANITIZER_LOG, SANITIZER_OPTIONS, installed_names, is_dynamic, korvane_binary

QEMU = "qemu-system-x86_64"
STATUS_MARK = "KORVANE-GUEST-STATUS="
READY_MARK = "KORVANE-GUEST-READY"
SANITIZER_MARK = "KORVANE-GUEST-SANITIZER-REPORT"
DEFAULT_TIMEOUT = 240
MEMORY_MIB = 512
# Every process of a sanitizer build keeps tens of MiB of shadow and
# quarantine, and its initramfs is larger: a booted system with a few
# daemons, a login and a cron job outgrows 512 MiB and meets the kernel's
# out-of-memory killer.
SANITIZER_MEMORY_MIB = 2048


def _unavailable(reason):
    if os.environ.get("CI"):
        pytest.fail(reason)
    pytest.skip(reason)


def guest_kernel():
    """The unpacked kernel package: (vmlinuz path, modules folder)."""
    root = os.environ.get("KORVANE_GUEST_KERNEL", "")
    boot = os.path.join(root, "boot")
    kernels = sorted(n for n in os.listdir(boot) if n.startswith("vmlinuz-")) \
        if root and os.path.isdir(boot) else []
    if not kernels:
        _unavailable("no guest kernel (scripts/test fetches it into KORVANE_GUEST_KERNEL)")
    if not shutil.which(QEMU):
        _unavailable(f"{QEMU} is not installed")
    version = kernels[-1][len("vmlinuz-"):]
    return os.path.join(boot, kernels[-1]), os.path.join(root, "lib", "modules", version)


# ---- the initramfs: a "newc" cpio archive, compressed with gzip -----------

class Initramfs:
    def __init__(self):
        self.entries = {}  # path -> (mode, data, rdev)

    def directory(self, path, mode=0o755):
        parts = path.strip("/").split("/")
        for depth in range(1, len(parts) + 1):
            self.entries.setdefault("/".join(parts[:depth]), (stat.S_IFDIR | mode, b"", 0))

    def file(self, path, data, mode=0o644):
        path = path.strip("/")
        self.directory(os.path.dirname(path) or ".")
        self.entries[path] = (stat.S_IFREG | mode, data, 0)

    def symlink(self, path, target):
        path = path.strip("/")
        self.directory(os.path.dirname(path) or ".")
        self.entries[path] = (stat.S_IFLNK | 0o777, target.encode(), 0)

    def node(self, path, kind, major, minor, mode=0o600):
        path = path.strip("/")
        self.directory(os.path.dirname(path) or ".")
        self.entries[path] = (kind | mode, b"", os.makedev(major, minor))

    def pack(self):
        out = io.BytesIO()

        def record(ino, name, mode, data, rdev):
            encoded = name.encode() + b"\0"
            fields = [ino, mode, 0, 0, 2 if stat.S_ISDIR(mode) else 1, 0, len(data), 0, 0,
                      os.major(rdev), os.minor(rdev), len(encoded), 0]
            out.write(b"070701" + b"".join(b"%08X" % f for f in fields) + encoded)
            out.write(b"\0" * (-out.tell() % 4))
            out.write(data)
            out.write(b"\0" * (-out.tell() % 4))

        self.entries.pop(".", None)
        for ino, name in enumerate(sorted(self.entries), start=1):
            mode, data, rdev = self.entries[name]
            record(ino, name, mode, data, rdev)
        record(0, "TRAILER!!!", 0, b"", 0)
        return gzip.compress(out.getvalue(), compresslevel=1)


def _module_dependencies(path):
    """The names in the "depends=" entry of a module's .modinfo section,
    and those its "softdep=pre:" entry asks to be loaded first."""
    with open(path, "rb") as f:
        data = f.read()
    match = re.search(rb"(?:^|\0)depends=([^\0]*)", data)
    hard = [n.decode() for n in match.group(1).split(b",") if n] if match else []
    soft = [n.decode() for entry in re.findall(rb"\0softdep=pre:([^\0]*)", data)
            for n in entry.split()]
    return hard, soft


def _shared_libraries(binary):
    """The loader and libraries a dynamic executable needs, as host paths."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return re.findall(r"(/\S+) \(0x", out)


class Result:
    def __init__(self, output, status):
        self.output = output
        self.status = status

    def __repr__(self):
        return f"<guest status {self.status}>\n{self.output}"


class Guest:
    def __init__(self, tmp_path, binary=None):
        self.work = str(tmp_path)
        self.binary = binary or korvane_binary()
        self.kernel, self.module_root = guest_kernel()
        self.image = Initramfs()
        self.modules = []  # (name, parameters), dependencies first
        self.disks = []
        self.drives = []  # QEMU -drive settings of the other buses
        self.awaited = []  # device nodes the script waits for
        self.kernel_arguments = []
        # More of QEMU's arguments: devices such as ["-vga", "std"].
        self.machine_arguments = []
        self._install_korvane()

    # ---- what the machine holds ----

    def _install_korvane(self):
        image = self.image
        with open(self.binary, "rb") as f:
            image.file("bin/korvane", f.read(), 0o755)
        if is_dynamic(self.binary):
            for library in _shared_libraries(self.binary):
                real = os.path.realpath(library)
                with open(real, "rb") as f:
                    image.file(library, f.read(), 0o755)
        for directory, name in installed_names(self.binary):
            if directory.strip("/") == "bin" and name == "korvane":
                continue
            depth = len(directory.strip("/").split("/")) if directory.strip("/") else 0
            image.symlink(f"{directory}/{name}", "../" * depth + "bin/korvane")
        helper = os.path.join(os.path.dirname(self.binary), "guest_helper")
        with open(helper, "rb") as f:
            image.file("guest/helper", f.read(), 0o755)
        image.symlink("guest/start", "helper")
        for folder in ("proc", "sys", "dev", "tmp", "root", "etc", "var", "run", "mnt"):
            image.directory(folder)
        image.node("dev/console", stat.S_IFCHR, 5, 1)
        image.node("dev/null", stat.S_IFCHR, 1, 3, 0o666)

    def export_tree(self, directory, skip=()):
        """Writes the machine's files (not its device nodes) into a host
        directory, for a disk image that holds the system too; paths below
        the skipped top folders are left out."""
        for name in sorted(self.image.entries):
            if name.split("/")[0] in skip:
                continue
            mode, data, _ = self.image.entries[name]
            target = os.path.join(directory, name)
            if stat.S_ISDIR(mode):
                os.makedirs(target, exist_ok=True)
            elif stat.S_ISLNK(mode):
                os.symlink(data.decode(), target)
            elif stat.S_ISREG(mode):
                with open(target, "wb") as f:
                    f.write(data)
                os.chmod(target, stat.S_IMODE(mode))

    def add_file(self, path, content, mode=0o644):
        """A file of the machine, from text or bytes."""
        self.image.file(path, content.encode() if isinstance(content, str) else content, mode)

    def add_host_file(self, path, host_path, mode=None):
        with open(host_path, "rb") as f:
            data = f.read()
        self.image.file(path, data, mode if mode is not None else os.stat(host_path).st_mode & 0o7777)

    def add_symlink(self, path, target):
        self.image.symlink(path, target)

    def add_module(self, name, parameters=""):
        """A module of the kernel package, loaded (after what it depends on)
        before the script runs."""
        if any(n == name for n, _ in self.modules):
            return
        path = self._module_path(name)
        hard, soft = _module_dependencies(path)
        for dependency in soft:
            try:
                self.add_module(dependency)
            except FileNotFoundError:
                pass  # built into the kernel, or wanted only at times
        for dependency in hard:
            self.add_module(dependency)
        with open(path, "rb") as f:
            self.image.file(f"guest/modules/{name}.ko", f.read())
        self.modules.append((name, parameters))

    def _module_path(self, name):
        # A soft dependency may name an algorithm ("crypto-crc32c"), whose
        # module is its generic implementation.
        base = name.removeprefix("crypto-")
        wanted = {f"{n}.ko" for n in (name, name.replace("_", "-"), base, f"{base}_generic")}
        for directory, _, files in os.walk(os.path.join(self.module_root, "kernel")):
            for found in files:
                if found in wanted:
                    return os.path.join(directory, found)
        raise FileNotFoundError(f"no module {name} in the guest kernel")

    def add_disk(self, image_path):
        """A raw disk image as the next virtio disk; returns its device name."""
        self.add_module("virtio_pci")
        self.add_module("virtio_blk")
        self.disks.append(image_path)
        return "/dev/vd" + "abcdefghijklmnop"[len(self.disks) - 1]

    def add_drive(self, image_path=None, interface="ide", media="disk", device=None):
        """A drive on another of the machine's buses, as QEMU's -drive
        option names them: interface "ide", "floppy", ...; media "disk" or
        "cdrom" (a CD drive may be left empty). The caller adds the modules
        its driver needs; device, when given, is the node the script waits
        for before it runs."""
        settings = [f"if={interface}", f"media={media}"]
        if image_path:
            settings += [f"file={image_path}", "format=raw"]
        self.drives.append(",".join(settings))
        if device:
            self.awaited.append(device)

    # ---- running it ----

    def _init_script(self, script, subshell=True):
        loads = "".join(
            f"/guest/helper load /guest/modules/{name}.ko '{parameters}' || start_failed\n"
            for name, parameters in self.modules)
        settle = "".join(f"/guest/helper wait {device} || start_failed\n"
                         for device in [f"/dev/vd{letter}" for letter in
                                        "abcdefghijklmnop"[:len(self.disks)]] + self.awaited)
        return (
            "#!/bin/sh\n"
            "export PATH=/bin:/sbin:/usr/bin:/usr/sbin HOME=/root TERM=dumb\n"
            f"start_failed() {{ echo {STATUS_MARK}125; /guest/helper poweroff; }}\n"
            f"{loads}{settle}"
            f"echo {READY_MARK}\n"
            "cd /root\n"
            + (f"(\n{script}\n)\n" if subshell else f"{script}\n") +
            f"status=$?\n"
            f"for report in {SANITIZER_LOG}.*; do\n"
            f"    [ -e \"$report\" ] && echo {SANITIZER_MARK} && cat \"$report\"\n"
            "done\n"
            f"echo {STATUS_MARK}$status\n"
            "/guest/helper poweroff\n")

    def command(self, script, init=None, subshell=True):
        """The host's argument list that boots the machine. /guest/start
        mounts /proc, /sys, /dev and /tmp and runs the script as process 1;
        init names a program to run in its place (the script is then left in
        /guest/script for it)."""
        self.image.file("guest/script", self._init_script(script, subshell).encode(), 0o755)
        initrd = os.path.join(self.work, "initrd.gz")
        with open(initrd, "wb") as f:
            f.write(self.image.pack())
        argv = [QEMU, "-nodefaults", "-no-user-config", "-accel", "tcg", "-m",
                str(SANITIZER_MEMORY_MIB if is_dynamic(self.binary) else MEMORY_MIB),
                "-display", "none", "-serial", "stdio", "-nic", "none", "-no-reboot",
                "-kernel", self.kernel, "-initrd", initrd,
                "-append", " ".join(["console=ttyS0", "panic=-1", "quiet", "loglevel=3",
                                     "rdinit=/guest/start", f"guest_exec={init or ''}",
                                     *self._sanitizer_arguments(), *self.kernel_arguments])]
        for disk in self.disks:
            argv += ["-drive", f"file={disk},format=raw,if=virtio"]
        for drive in self.drives:
            argv += ["-drive", drive]
        return argv + self.machine_arguments

    def _sanitizer_arguments(self):
        """A sanitizer build logs its reports where the script's end finds
        them, and counts no leaks (commands exit without freeing)."""
        if not is_dynamic(self.binary):
            return []
        return [f"ASAN_OPTIONS={SANITIZER_OPTIONS}",
                f"UBSAN_OPTIONS={SANITIZER_OPTIONS}:print_stacktrace=1"]

    def boot(self, script, timeout=DEFAULT_TIMEOUT, init=None, subshell=True):
        """Boots, runs the script as process 1 and returns its Result once
        the machine is off. The script runs in a subshell unless subshell is
        false: then it is process 1 itself (to exec a program that must be),
        and must print the status mark and power off by itself."""
        completed = subprocess.run(self.command(script, init, subshell), stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=timeout)
        output = completed.stdout.decode(errors="replace").replace("\r\n", "\n")
        match = re.search(re.escape(STATUS_MARK) + r"(\d+)", output)
        status = int(match.group(1)) if match else None
        start = output.find(READY_MARK)
        body = output[start + len(READY_MARK) + 1:] if start >= 0 else output
        if match:
            body = body[:body.find(STATUS_MARK)]
        if status is None:
            sys.stderr.write(output)
        assert SANITIZER_MARK not in output, "sanitizer report in the guest:\n" + output
        return Result(body, status)

    def spawn(self, script, timeout=DEFAULT_TIMEOUT, init=None):
        """Boots and returns the machine as a pexpect child on its serial
        console, already past the start of the script."""
        import pexpect
        argv = self.command(script, init)
        child = pexpect.spawn(argv[0], argv[1:], timeout=timeout, encoding="utf-8",
                              codec_errors="replace")
        if init is None:
            child.expect(READY_MARK)
        return child
