"""dpkg writes under /: every run here is inside the sandbox, whose root is
its own."""

import io
import os
import tarfile

import pytest

from cases import case, cases, contains
from peers import run_peer
from test_dpkg_deb import ar_archive, ar_members, build_deb, tar_gz

HEADER = "    Name           Version\n+++-==============-==============\n"
LOG_SCRIPT = "#!/bin/sh\necho {name} >> /tmp/log\n"


def database(sandbox, status=""):
    sandbox.write("var/lib/dpkg/status", status)


def status_text(sandbox):
    return sandbox.read("var/lib/dpkg/status").decode()


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("dpkg"))
    scripts = {name: LOG_SCRIPT.format(name=name) for name in ("preinst", "postinst", "prerm",
                                                                "postrm")}
    return {
        "hello": build_deb(directory, scripts=scripts),
        "hello-2": build_deb(directory, version="1.0-2", files={
            "etc/hello.conf": "conf 2\n", "usr/bin/hello": "prog 2\n"}),
        "failing": build_deb(directory, name="failing", scripts={
            "postinst": "#!/bin/sh\nexit 3\n"}),
    }


def test_install_remove_purge(sandbox, debs):
    database(sandbox)
    sandbox.write("tmp/hello.deb", debs["hello"])
    result = sandbox.run("dpkg -i /tmp/hello.deb")
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout == "Unpacking hello (from /tmp/hello.deb)...\nSetting up hello (1.0-1)...\n"
    assert sandbox.read("tmp/log") == b"preinst\npostinst\n"
    assert sandbox.read("usr/bin/hello") == b"prog\n"
    assert sandbox.read("var/lib/dpkg/info/hello.list").decode().split() == [
        "/etc", "/etc/hello.conf", "/usr", "/usr/bin", "/usr/bin/hello"]
    assert sandbox.read("var/lib/dpkg/info/hello.conffiles") == b"/etc/hello.conf\n"
    assert "Version: 1.0-1\n" in status_text(sandbox)
    assert "Description: a test package\n with two lines\nStatus: install ok installed\n\n" in \
        status_text(sandbox)
    assert sandbox.run("dpkg -l").stdout == HEADER + "ii  hello          1.0-1\n"

    result = sandbox.run("dpkg -r hello")
    assert (result.status, result.stdout) == (0, "Removing hello (1.0-1)...\n")
    assert not os.path.exists(sandbox.path("usr/bin/hello"))
    assert sandbox.read("etc/hello.conf") == b"conf\n"
    assert "Status: deinstall ok config-files\n" in status_text(sandbox)
    assert "Version: 1.0-1\n" in status_text(sandbox)
    assert os.path.exists(sandbox.path("var/lib/dpkg/status.udeb.bak"))
    result = sandbox.run("dpkg -r hello")
    assert (result.status, result.stderr) == (1, "dpkg: hello is already removed\n")

    result = sandbox.run("dpkg -P hello")
    assert (result.status, result.stdout) == (0, "Purging hello (1.0-1)...\n")
    assert not os.path.exists(sandbox.path("etc/hello.conf"))
    assert status_text(sandbox) == "Package: hello\nStatus: purge ok not-installed\n\n"
    # prerm went with the removal; postrm stayed for the purge.
    assert sandbox.read("tmp/log") == b"preinst\npostinst\nprerm\npostrm\n"
    assert os.listdir(sandbox.path("var/lib/dpkg/info")) == []
    # A purged package keeps no version, so it is no longer known at all.
    result = sandbox.run("dpkg -P hello")
    assert (result.status, result.stderr) == (1, "dpkg: package hello is uninstalled or unknown\n")


def test_changed_conffile_is_kept(sandbox, debs):
    database(sandbox)
    sandbox.write("tmp/h1.deb", debs["hello"])
    sandbox.write("tmp/h2.deb", debs["hello-2"])
    assert sandbox.run("dpkg -i /tmp/h1.deb").status == 0
    sandbox.write("etc/hello.conf", "mine\n")
    result = sandbox.run("dpkg -i /tmp/h2.deb")
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout == ("Preparing to replace hello 1.0-1 (using /tmp/h2.deb)...\n"
                             "Warning: Creating /etc/hello.conf as /etc/hello.conf.dpkg-new\n"
                             "Setting up hello (1.0-2)...\n")
    assert sandbox.read("etc/hello.conf") == b"mine\n"
    assert sandbox.read("etc/hello.conf.dpkg-new") == b"conf 2\n"
    assert sandbox.read("usr/bin/hello") == b"prog 2\n"
    text = status_text(sandbox)
    assert text.count("Package: hello\n") == 1 and "Version: 1.0-2\n" in text
    # With confnew the package's own version replaces the changed one.
    result = sandbox.run("dpkg --force-confnew -i /tmp/h2.deb")
    assert (result.status, "Warning" in result.stdout) == (0, False)
    assert sandbox.read("etc/hello.conf") == b"conf 2\n"


def test_unpack_then_configure_keeps_the_fields(sandbox, debs):
    database(sandbox)
    sandbox.write("tmp/h.deb", debs["hello"])
    assert sandbox.run("dpkg -u /tmp/h.deb").stdout == "Unpacking hello (from /tmp/h.deb)...\n"
    assert "Status: install ok unpacked\n" in status_text(sandbox)
    assert sandbox.run("dpkg -l").stdout == HEADER + "iu  hello          1.0-1\n"
    result = sandbox.run("dpkg --configure hello")
    assert (result.status, result.stdout) == (0, "Setting up hello (1.0-1)...\n")
    text = status_text(sandbox)
    assert "Version: 1.0-1\n" in text and "Status: install ok installed\n" in text
    assert "Maintainer: M <m@example.org>\n" in text


def test_failing_script_records_nothing(sandbox, debs):
    database(sandbox)
    sandbox.write("tmp/f.deb", debs["failing"])
    result = sandbox.run("dpkg -i /tmp/f.deb")
    assert (result.status, result.stderr) == (1, "dpkg: postinst failed, exit code 768\n")
    assert status_text(sandbox) == ""


def installed(name, version, extra="", state="install ok installed"):
    return f"Package: {name}\nVersion: {version}\n{extra}Status: {state}\n\n"


def pending(depends):
    """A package a, unpacked, with the dependency fields given."""
    return installed("a", "1", depends, "install ok unpacked")


@cases(
    case("a missing dependency", "dpkg --configure a", status=1,
         stderr="dpkg: package a depends on b, which is not installed or flagged to be "
                "installed\n", files={"var/lib/dpkg/status": pending("Depends: b\n")}),
    case("a version too old", "dpkg --configure a", status=1,
         stderr="dpkg: package a depends on b, which is installed\n",
         files={"var/lib/dpkg/status": installed("b", "1.0") + pending("Depends: b (>= 2)\n")}),
    case("> is read as >>", "dpkg --configure a", status=1,
         stderr="dpkg: package a depends on b, which is installed\n",
         files={"var/lib/dpkg/status": installed("b", "1") + pending("Depends: b (> 1)\n")}),
    case("alternatives that all fail", "dpkg --configure a", status=1,
         stderr="dpkg: package a depends on b | c, which cannot be satisfied\n",
         files={"var/lib/dpkg/status": pending("Depends: b | c\n")}),
    case("an alternative that holds", "dpkg --configure a", stdout="Setting up a (1)...\n",
         files={"var/lib/dpkg/status": installed("c", "1") + pending("Depends: b | c (= 1)\n")}),
    case("a pre-dependency only unpacked", "dpkg --configure a", status=1,
         stderr="dpkg: package a pre-depends on b, which is marked to be installed\n",
         files={"var/lib/dpkg/status": installed("b", "1", state="install ok unpacked") +
                pending("Pre-Depends: b\n")}),
    case("a virtual package", "dpkg --configure a", stdout="Setting up a (1)...\n",
         files={"var/lib/dpkg/status": installed("b", "1", "Provides: virt\n") +
                pending("Depends: virt\n")}),
    case("removing what another needs", "dpkg -r b", status=1,
         stderr="dpkg: package a depends on b, which is marked to be removed\n",
         files={"var/lib/dpkg/status": installed("b", "1") + installed("a", "1", "Depends: b\n")}),
    case("forced", "dpkg --force-depends --configure a", stdout="Setting up a (1)...\n",
         files={"var/lib/dpkg/status": pending("Depends: b\n")}),
    case("-F depends", "dpkg -F depends --configure a", stdout="Setting up a (1)...\n",
         files={"var/lib/dpkg/status": pending("Depends: b\n")}),
    case("purging twice", "dpkg -P a", status=1, stderr="dpkg: a is already purged\n",
         files={"var/lib/dpkg/status": installed("a", "1", state="purge ok not-installed")}),
    case("an unknown package", "dpkg -r nothing", status=1,
         stderr="dpkg: package nothing is uninstalled or unknown\n",
         files={"var/lib/dpkg/status": ""}),
    case("an unsafe name", "dpkg -r ../x", status=1, stderr="dpkg: invalid package name '../x'\n",
         files={"var/lib/dpkg/status": ""}),
    case("an illegal operator", "dpkg --configure a", status=1, stderr="dpkg: illegal operator\n",
         files={"var/lib/dpkg/status": pending("Depends: b (!= 1)\n")}),
    case("no operator means equal", "dpkg --configure a", status=1,
         stderr="dpkg: package a depends on b, which is installed\n",
         files={"var/lib/dpkg/status": installed("b", "2") + pending("Depends: b (1)\n")}),
    case("an empty database", "dpkg -l", stdout=HEADER, files={"var/lib/dpkg/status": ""}),
    case("a listing pattern", "dpkg -l 'b*'", stdout=HEADER + "ii  b2             2\n",
         files={"var/lib/dpkg/status": installed("a", "1") + installed("b2", "2")}),
    case("no database", "dpkg -l", status=1, stderr=contains("can't open '/var/lib/dpkg/status'")),
    case("no package files", "dpkg -i", status=1, stderr="dpkg: no package files specified\n",
         files={"var/lib/dpkg/status": ""}),
    case("two actions", "dpkg -i -r a", status=1, stderr=contains("Usage: dpkg")),
    case("a bad force word", "dpkg -F all -r a", status=1, stderr=contains("Usage: dpkg")),
)
def test_database_and_dependencies(sandbox, case):
    sandbox.check(case)


@pytest.mark.parametrize("first, second", [
    ("1.0~rc1", "1.0"), ("1.0", "1.0a"), ("1.0a", "1.0+1"), ("1.0+1", "1.0-1"),
    ("1.0", "1.0-1"), ("2.0", "1:0.1"), ("1.0-1", "1.0-2"), ("1.9", "1.10"), ("1.0", "1.0.1"),
    ("1.0~~", "1.0~"), ("a1", "1a"), ("0:1.2-3", "1.2-3")])
def test_version_order(sandbox, first, second):
    """The relation >> of our check against the peer's comparison."""
    for version, reference in ((first, second), (second, first)):
        greater = run_peer("dpkg", "--compare-versions", version, "gt", reference).returncode == 0
        status = installed("b", version) + pending(f"Depends: b (>> {reference})\n")
        sandbox.write("var/lib/dpkg/status", status)
        result = sandbox.run("dpkg --configure a")
        assert result.status == (0 if greater else 1), (version, reference)


def test_equal_versions(sandbox):
    sandbox.write("var/lib/dpkg/status", installed("b", "1.02") + pending("Depends: b (= 1.2)\n"))
    assert sandbox.run("dpkg --configure a").status == 0


def forged(deb, name=None, control=None, data=None):
    """The package with its control text, or its data member, replaced;
    control False drops its member; data None keeps it, data "" drops it,
    a (name, bytes) pair adds one."""
    members = []
    for member, body in ar_members(deb):
        if member.startswith("control.tar") and control is not None:
            if control is not False:
                members.append(("control.tar.gz", tar_gz(control=control.encode())))
        elif member.startswith("data.tar") and data is not None:
            if data:
                members.append(data)
        else:
            members.append((member, body))
    return ar_archive(members)


@pytest.mark.parametrize("name, change, message", [
    ("an unsafe name", {"control": "Package: ../../x\nVersion: 1\n"},
     "dpkg: invalid package name '../../x'\n"),
    ("no data member", {"data": ""}, "dpkg: '/tmp/p.deb' has no data.tar member\n"),
    ("an unknown data member", {"data": ("data.tar.zst", b"zstd")},
     "dpkg: '/tmp/p.deb': unknown compression of member data.tar.zst\n"),
    ("no control file", {"control": ""}, "dpkg: can't extract control file\n"),
    ("no control member", {"control": False}, "dpkg: can't extract control file\n"),
    ("damaged data", "damage", "dpkg: '/tmp/p.deb': member data.tar.gz is damaged\n"),
])
def test_bad_packages_record_nothing(sandbox, debs, name, change, message):
    database(sandbox, installed("other", "1"))
    if change == "damage":
        data = bytearray(dict(ar_members(debs["hello"]))["data.tar.gz"])
        data[-6] ^= 0x55  # the length in the trailer
        change = {"data": ("data.tar.gz", bytes(data))}
    sandbox.write("tmp/p.deb", forged(debs["hello"], **change))
    result = sandbox.run("dpkg -i /tmp/p.deb")
    assert result.status == 1
    assert result.stderr.endswith(message)
    assert status_text(sandbox) == installed("other", "1")
    assert not os.path.exists(sandbox.path("var/lib/dpkg/info/hello.list"))


def test_hard_links_are_made_under_the_root(sandbox, tmp_path):
    """The data member is written here, with a hard link whose target is a
    name inside the package."""
    deb = build_deb(str(tmp_path), name="linked", files={"usr/share/linked/a": "same\n"})
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, kind in (("./usr/", tarfile.DIRTYPE), ("./usr/share/", tarfile.DIRTYPE),
                           ("./usr/share/linked/", tarfile.DIRTYPE)):
            info = tarfile.TarInfo(name)
            info.type, info.mode = kind, 0o755
            archive.addfile(info)
        info = tarfile.TarInfo("./usr/share/linked/a")
        info.size = 5
        archive.addfile(info, io.BytesIO(b"same\n"))
        link = tarfile.TarInfo("./usr/share/linked/b")
        link.type, link.linkname = tarfile.LNKTYPE, "./usr/share/linked/a"
        archive.addfile(link)
    data = [(n, b) for n, b in ar_members(deb) if not n.startswith("data.tar")]
    sandbox.write("tmp/l.deb", ar_archive(data + [("data.tar.gz", buffer.getvalue())]))
    database(sandbox)
    result = sandbox.run("dpkg -i l.deb", cwd="/tmp")
    assert (result.status, result.stderr) == (0, "")
    a = os.stat(sandbox.path("usr/share/linked/a"))
    assert os.stat(sandbox.path("usr/share/linked/b")).st_ino == a.st_ino


def test_removal_keeps_a_directory_that_is_a_link_here(sandbox, tmp_path):
    """A system whose /srv is a link to var/srv (as /lib may be one to
    usr/lib): the package's /srv is that link, which must outlive the
    package's files."""
    deb = build_deb(str(tmp_path), name="data", files={"srv/data.db": "rows\n"})
    os.makedirs(sandbox.path("var/srv"))
    os.symlink("var/srv", sandbox.path("srv"))
    sandbox.write("tmp/d.deb", deb)
    database(sandbox)
    result = sandbox.run("dpkg -i /tmp/d.deb")
    assert (result.status, result.stderr) == (0, "")
    assert sandbox.read("var/srv/data.db") == b"rows\n"
    result = sandbox.run("dpkg -P data")
    assert (result.status, result.stderr) == (0, "")
    assert not os.path.exists(sandbox.path("var/srv/data.db"))
    assert os.readlink(sandbox.path("srv")) == "var/srv"
