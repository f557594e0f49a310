"""depmod and modinfo over a private /lib/modules holding real modules of the
guest's kernel package, compressed with xz and gzip and left plain: what they
read from the files is what the machine's own modinfo reads. Nothing here
loads or removes a module."""

import os

import pytest

from compressed_modules import SUFFIX, stored
from guest import guest_kernel
from peers import run_peer

# (path below kernel/, how it is stored)
MODULES = [
    ("fs/fat/fat.ko", "xz"),
    ("fs/fat/vfat.ko", "gz"),
    ("fs/fat/msdos.ko", "plain"),
    ("drivers/media/usb/dvb-usb/dvb-usb-dib0700.ko", "xz"),
]


def peer_field(path, field):
    return run_peer("modinfo", "-F", field, path, text=True, check=True).stdout.splitlines()


def underscores_outside_brackets(text):
    out, inside = [], False
    for c in text:
        if c == "[":
            inside = True
        elif c == "]":
            inside = False
        out.append("_" if c == "-" and not inside else c)
    return "".join(out)


@pytest.fixture
def modules(sandbox):
    """The sandbox with the modules below /lib/modules/RELEASE, RELEASE
    being what uname gives inside it; returns (sandbox, release folder,
    {relative path: original file})."""
    _, package = guest_kernel()
    release = os.path.join(sandbox.private_lib("modules"), "modules", os.uname().release)
    files = {}
    for name, how in MODULES:
        original = os.path.join(package, "kernel", name)
        relative = f"kernel/{name}{SUFFIX[how]}"
        target = os.path.join(release, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(original, "rb") as f, open(target, "wb") as out:
            out.write(stored(f.read(), how))
        files[relative] = original
    return sandbox, release, files


def read_cache(text):
    """modules.dep.kv as {path: (set of aliases, dependencies)}."""
    records, lines = {}, text.split("\n")
    i = 0
    while i < len(lines):
        if not lines[i]:
            i += 1
            continue
        path, _, aliases = lines[i].partition(" ")
        dependencies = lines[i + 1]
        records[path] = (set(aliases.split()), dependencies.split())
        i += 3 if dependencies else 2
    return records


def test_depmod_writes_what_the_module_files_hold(modules):
    sandbox, release, files = modules
    result = sandbox.run(f"depmod {os.uname().release}")
    assert (result.status, result.stderr) == (0, "")
    with open(os.path.join(release, "modules.dep.kv")) as f:
        text = f.read()
    assert not os.path.exists(os.path.join(release, "modules.dep.kv.new"))
    records = read_cache(text)
    assert set(records) == set(files)
    for path, original in files.items():
        aliases, dependencies = records[path]
        expected_aliases = {underscores_outside_brackets(a) for a in peer_field(original, "alias")}
        assert expected_aliases <= aliases, path
        assert all(a.startswith("symbol:") for a in aliases - expected_aliases), path
        depends = peer_field(original, "depends")
        assert dependencies == [d.replace("-", "_") for d in (depends[0].split(",")
                                                              if depends and depends[0] else [])]
    # The symbols that fat exports, which vfat and msdos need.
    assert "symbol:fat_fill_super" in records["kernel/fs/fat/fat.ko.xz"][0]
    # A range in a pattern stays a range.
    assert "usb:v1554p5010d3[0-9A-E]*dc*dsc*dp*ic*isc*ip*in*" in \
        records["kernel/drivers/media/usb/dvb-usb/dvb-usb-dib0700.ko.xz"][0]
    assert "fs_vfat" in records["kernel/fs/fat/vfat.ko.gz"][0]
    # -n gives the same cache on standard output.
    printed = sandbox.run("depmod -n")
    assert printed.status == 0
    assert read_cache(printed.stdout) == records


def test_depmod_keeps_a_broken_module_without_aliases(modules):
    sandbox, release, _ = modules
    with open(os.path.join(release, "kernel/broken.ko.xz"), "wb") as f:
        f.write(b"\xfd7zXZ\0" + b"\x55" * 64)
    result = sandbox.run("depmod")
    assert result.status == 0
    assert "broken.ko.xz" in result.stderr
    with open(os.path.join(release, "modules.dep.kv")) as f:
        assert read_cache(f.read())["kernel/broken.ko.xz"] == (set(), [])


def test_depmod_without_the_release_folder_fails(sandbox):
    sandbox.private_lib("modules")
    result = sandbox.run("depmod 0.0-none")
    assert result.status == 1
    assert "0.0-none" in result.stderr


def write_module_list(release):
    with open(os.path.join(release, "modules.dep"), "w") as f:
        f.write("# made by hand\n"
                "kernel/fs/fat/fat.ko.xz:\n"
                "kernel/fs/fat/vfat.ko.gz: kernel/fs/fat/fat.ko.xz\n"
                "kernel/fs/fat/msdos.ko: kernel/fs/fat/fat.ko.xz\n"
                "kernel/drivers/media/usb/dvb-usb/dvb-usb-dib0700.ko.xz:\n")


@pytest.mark.parametrize("field", ["alias", "depends", "license", "description", "author",
                                   "parm", "vermagic", "intree"])
def test_modinfo_field_values_agree_with_the_peer(modules, field):
    sandbox, release, files = modules
    write_module_list(release)
    for path, original in files.items():
        name = os.path.basename(path).split(".")[0].replace("-", "_")
        result = sandbox.run(["modinfo", "-F", field, name])
        assert (result.status, result.stderr) == (0, ""), path
        ours, theirs = result.stdout.splitlines(), peer_field(original, field)
        if field == "parm":
            # The peer joins each parameter's type to its text, in its own order.
            ours, theirs = (sorted(v.split(":")[0] for v in values) for values in (ours, theirs))
        assert ours == theirs, (path, field)


def test_modinfo_shows_every_field_of_patterns_and_files(modules):
    sandbox, release, _ = modules
    write_module_list(release)
    result = sandbox.run("modinfo m*s /lib/modules/%s/kernel/fs/fat/vfat.ko.gz nosuch"
                         % os.uname().release)
    assert result.status == 1
    assert result.stderr == "modinfo: module 'nosuch' not found\n"
    lines = result.stdout.splitlines()
    assert lines[0] == f"filename:       {release.removeprefix(sandbox.root)}/kernel/fs/fat/msdos.ko"
    assert "license:        GPL" in lines
    assert "alias:          fs-msdos" in lines
    assert "depends:        fat" in lines
    assert any(line.startswith("filename:       /lib/modules/") and line.endswith("vfat.ko.gz")
               for line in lines)
    assert "alias:          fs-vfat" in lines


def test_modinfo_fields_with_nul_ends_and_without_the_module_list(modules):
    sandbox, release, _ = modules
    write_module_list(release)
    result = sandbox.run("modinfo -0 -n -l vfat")
    assert result.status == 0
    assert result.stdout == (f"filename:       {release.removeprefix(sandbox.root)}/"
                             "kernel/fs/fat/vfat.ko.gz\0license:        GPL\0")
    os.unlink(os.path.join(release, "modules.dep"))
    result = sandbox.run("modinfo vfat")
    assert result.status == 1
    assert "modules.dep" in result.stderr
