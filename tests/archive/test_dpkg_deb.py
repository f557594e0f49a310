import gzip
import io
import os
import stat
import tarfile

import pytest

from cases import case, cases, contains
from peers import run_peer


def build_deb(directory, name="hello", version="1.0-1", compression="gzip", extra_control="",
              files=None, scripts=None, conffiles=True):
    """A package built by the machine's dpkg-deb -b from a tree of files
    (path: text), with maintainer scripts (name: text) and extra control
    lines."""
    tree = os.path.join(directory, f"tree-{name}-{version}-{compression}")
    os.makedirs(os.path.join(tree, "DEBIAN"))
    files = files if files is not None else {f"etc/{name}.conf": "conf\n",
                                             f"usr/bin/{name}": "prog\n"}
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
        with open(os.path.join(tree, path), "w") as f:
            f.write(text)
    with open(os.path.join(tree, "DEBIAN/control"), "w") as f:
        f.write(f"Package: {name}\nVersion: {version}\nArchitecture: all\n"
                f"Maintainer: M <m@example.org>\n{extra_control}"
                "Description: a test package\n with two lines\n")
    if conffiles and f"etc/{name}.conf" in files:
        with open(os.path.join(tree, "DEBIAN/conffiles"), "w") as f:
            f.write(f"/etc/{name}.conf\n")
    for script, text in (scripts or {}).items():
        path = os.path.join(tree, "DEBIAN", script)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    output = os.path.join(directory, f"{name}_{version}_{compression}.deb")
    run_peer("dpkg-deb", "--root-owner-group", f"-Z{compression}", "-b", tree, output, check=True)
    with open(output, "rb") as f:
        return f.read()


def ar_members(data):
    """The (name, content) members of an ar archive."""
    at, members = 8, []
    while at < len(data):
        if data[at:at + 1] == b"\n":
            at += 1
            continue
        name = data[at:at + 16].decode().rstrip(" ").rstrip("/")
        size = int(data[at + 48:at + 58])
        members.append((name, data[at + 60:at + 60 + size]))
        at += 60 + size + (size & 1)
    return members


def ar_archive(members):
    out = b"!<arch>\n"
    for name, content in members:
        out += b"%-16s%-12d%-6d%-6d%-8o%-10d`\n" % ((name + "/").encode() if len(name) < 16
                                                   else name.encode(), 0, 0, 0, 0o100644,
                                                   len(content))
        out += content + (b"\n" if len(content) & 1 else b"")
    return out


def tar_gz(**files):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, text in files.items():
            info = tarfile.TarInfo("./" + name)
            info.size = len(text)
            archive.addfile(info, io.BytesIO(text))
    return buffer.getvalue()


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("deb"))
    files = {"etc/hello.conf": "conf\n", "usr/bin/hello": "prog\n"}
    made = {z: build_deb(directory, compression=z, files=files) for z in ("gzip", "xz", "none")}
    return made


@pytest.mark.parametrize("compression", ["gzip", "xz", "none"])
def test_lists_and_extracts(sandbox, debs, compression):
    sandbox.write("tmp/h.deb", debs[compression])
    listing = sandbox.run("dpkg-deb -c /tmp/h.deb")
    assert (listing.status, listing.stderr) == (0, "")
    names = [line.split()[-1] for line in listing.stdout.splitlines()]
    assert names == ["./", "./etc/", "./etc/hello.conf", "./usr/", "./usr/bin/",
                     "./usr/bin/hello"]
    assert listing.stdout.splitlines()[2].startswith("-rw-r--r-- root/root         5 ")
    result = sandbox.run("dpkg-deb -X h.deb out")
    assert (result.status, result.stdout) == (0, "\n".join(names) + "\n")
    assert sandbox.read("tmp/out/usr/bin/hello") == b"prog\n"
    # -x does not overwrite.
    result = sandbox.run("dpkg-deb -x h.deb out")
    assert result.status == 1 and "can't open" in result.stderr


def test_control_file_and_archive(sandbox, debs):
    sandbox.write("tmp/h.deb", debs["xz"])
    result = sandbox.run("dpkg-deb -f /tmp/h.deb")
    assert (result.status, result.stdout) == (0, (
        "Package: hello\nVersion: 1.0-1\nArchitecture: all\nMaintainer: M <m@example.org>\n"
        "Description: a test package\n with two lines\n"))
    result = sandbox.run("dpkg-deb -e /tmp/h.deb", cwd="/tmp")
    assert result.status == 0
    assert sorted(os.listdir(sandbox.path("tmp/DEBIAN"))) == ["conffiles", "control"]


def test_extraction_makes_missing_directories_and_fails_on_a_refused_node(sandbox, debs):
    """A data archive of bare file names, and a device node that an ordinary
    user may not make."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        info = tarfile.TarInfo("./usr/bin/hello")
        info.size = 5
        archive.addfile(info, io.BytesIO(b"prog\n"))
        info = tarfile.TarInfo("./dev/null")
        info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
        archive.addfile(info)
    sandbox.write("tmp/bare.deb", with_member(debs["gzip"], "data.tar.gz", buffer.getvalue()))
    result = sandbox.run("dpkg-deb -x /tmp/bare.deb /tmp/root")
    assert (result.status, result.stderr) == (0, "")
    assert sandbox.read("tmp/root/usr/bin/hello") == b"prog\n"
    assert stat.S_ISCHR(os.lstat(sandbox.path("tmp/root/dev/null")).st_mode)
    os.chmod(sandbox.path("tmp"), 0o1777)
    result = sandbox.run("dpkg-deb -x /tmp/bare.deb /tmp/user", user=(65534, 65534))
    assert (result.status, result.stderr) == (
        1, "dpkg-deb: can't create node ./dev/null: Operation not permitted\n")
    assert sandbox.read("tmp/user/usr/bin/hello") == b"prog\n"


def with_member(data, name, content, after="data.tar"):
    """The package with a member replaced (content None: removed) or added
    after the one whose name starts with after."""
    members, out, done = ar_members(data), [], False
    for member, body in members:
        if member == name:
            if content is not None:
                out.append((member, content))
            done = True
            continue
        out.append((member, body))
        if member.startswith(after) and not done and name not in dict(members):
            out.append((name, content))
            done = True
    return ar_archive(out)


def test_data_is_bounded_by_its_member(sandbox, debs):
    """A plain data member without end blocks, followed by a member holding
    another tar: the reader ends at its member's end and reads no further."""
    plain = dict(ar_members(debs["none"]))["data.tar"]
    first = tarfile.open(fileobj=io.BytesIO(plain)).getmembers()
    cut = first[-1].offset_data + 512  # past the last member's data, before the end blocks
    members = [(n, b) for n, b in ar_members(debs["none"]) if n != "data.tar"]
    evil = io.BytesIO()
    with tarfile.open(fileobj=evil, mode="w") as archive:
        info = tarfile.TarInfo("./evil")
        info.size = 8
        archive.addfile(info, io.BytesIO(b"outside\n"))
    sandbox.write("tmp/h.deb", ar_archive(members + [("data.tar", plain[:cut]),
                                                     ("zz.tar", evil.getvalue())]))
    result = sandbox.run("dpkg-deb -x /tmp/h.deb /tmp/out")
    assert (result.status, result.stderr) == (0, "")
    assert not os.path.exists(sandbox.path("tmp/out/evil"))
    assert sandbox.read("tmp/out/usr/bin/hello") == b"prog\n"


def damaged(data, name):
    members = dict(ar_members(data))
    body = bytearray(members[name])
    body[len(body) // 2] ^= 0x55
    return with_member(data, name, bytes(body))


@cases(
    case("an unknown data compression", "dpkg-deb -x /tmp/z.deb /tmp/o", status=1,
         stderr="dpkg-deb: '/tmp/z.deb': unknown compression of member data.tar.zst\n"),
    case("no data member", "dpkg-deb -c /tmp/n.deb", status=1,
         stderr="dpkg-deb: '/tmp/n.deb' has no data.tar member\n"),
    case("damaged data", "dpkg-deb -x /tmp/d.deb /tmp/o", status=1,
         stderr=contains("dpkg-deb: '/tmp/d.deb': member data.tar.xz is damaged")),
    case("not a package", "dpkg-deb -c /tmp/z.tgz", status=1,
         stderr="dpkg-deb: invalid ar magic\n"),
    case("-c takes no directory", "dpkg-deb -c /tmp/z.deb /tmp", status=1,
         stderr=contains("Usage: dpkg-deb")),
    case("-x needs a directory", "dpkg-deb -x /tmp/z.deb", status=1,
         stderr=contains("Usage: dpkg-deb")),
    case("two actions", "dpkg-deb -c -f /tmp/z.deb", status=1, stderr=contains("Usage: dpkg-deb")),
)
def test_errors(sandbox, debs, case):
    xz = debs["xz"]
    sandbox.write("tmp/z.deb", with_member(with_member(xz, "data.tar.xz", None), "data.tar.zst",
                                           b"zstd", after="control"))
    sandbox.write("tmp/n.deb", with_member(xz, "data.tar.xz", None))
    sandbox.write("tmp/d.deb", damaged(xz, "data.tar.xz"))
    sandbox.write("tmp/z.tgz", tar_gz(a=b"a"))
    sandbox.check(case)
