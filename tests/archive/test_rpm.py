import os
import struct
import subprocess

import pytest

from cases import case, cases, contains
from peers import peer, run_peer

SPEC = """Name: {name}
Version: 1.2
Release: 3
Summary: A sample package
License: MIT
Group: Testing
BuildArch: noarch
{extra}
%description
Several lines
of description.
%install
mkdir -p %{{buildroot}}/etc %{{buildroot}}/usr/bin %{{buildroot}}/usr/share/doc/{name}
echo conf > %{{buildroot}}/etc/{name}.conf
printf '#!/bin/sh\\necho hi\\n' > %{{buildroot}}/usr/bin/{name}
ln -s /etc/{name}.conf %{{buildroot}}/usr/bin/{name}-conf
ln %{{buildroot}}/usr/bin/{name} %{{buildroot}}/usr/bin/{name}-again
echo readme > %{{buildroot}}/usr/share/doc/{name}/README
%files
%config /etc/{name}.conf
%attr(4755,nobody,nogroup) /usr/bin/{name}
%attr(4755,nobody,nogroup) /usr/bin/{name}-again
%attr(-,nobody,nogroup) /usr/bin/{name}-conf
%doc /usr/share/doc/{name}/README
"""


def build_package(directory, name, payload="w9.gzdio", extra=""):
    """A binary package built by the machine's rpmbuild; payload names its
    compression as rpmbuild's own setting does."""
    top = os.path.join(directory, f"top-{name}-{payload}")
    spec = os.path.join(directory, f"{name}.spec")
    with open(spec, "w") as f:
        f.write(SPEC.format(name=name, extra=extra))
    run_peer("rpmbuild", "-bb", "--quiet", "--define", f"_topdir {top}", "--define",
             f"_binary_payload {payload}", "--define", "_build_id_links none", spec, check=True)
    path = os.path.join(top, "RPMS", "noarch", f"{name}-1.2-3.noarch.rpm")
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    directory = tmp_path_factory.mktemp("rpm")
    return {
        "gzip": build_package(directory, "sample"),
        "xz": build_package(directory, "sample", "w6.xzdio"),
        "lzma": build_package(directory, "sample", "w6.lzdio"),
        "bzip2": build_package(directory, "sample", "w9.bzdio"),
        "plain": build_package(directory, "sample", "w.ufdio"),
        "other": build_package(directory, "other", extra="URL: http://example.org/\n"
                                                         "Vendor: Example"),
    }


def main_header(data):
    """The offset of the main header, its entries (tag, type, offset, count,
    each with the offset of the entry) and the offset of its store."""
    count, size = struct.unpack_from(">II", data, 96 + 8)
    at = 96 + 16 + count * 16 + (size + 7) // 8 * 8
    count, size = struct.unpack_from(">II", data, at + 8)
    entries = {}
    for i in range(count):
        tag, kind, offset, number = struct.unpack_from(">IIII", data, at + 16 + 16 * i)
        entries[tag] = (kind, offset, number, at + 16 + 16 * i)
    return at, entries, at + 16 + count * 16, size


def forge_entry(data, tag, offset=None, count=None):
    data = bytearray(data)
    _, entries, _, _ = main_header(data)
    _, old_offset, old_count, at = entries[tag]
    struct.pack_into(">II", data, at + 8, old_offset if offset is None else offset,
                     old_count if count is None else count)
    return bytes(data)


def test_queries_match_the_peer(sandbox, packages):
    sandbox.write("tmp/s.rpm", packages["gzip"])
    for options in ("-qpl", "-qpc", "-qpd", "-qpdc"):
        ours = sandbox.run(f"rpm {options} /tmp/s.rpm")
        theirs = run_peer("rpm", options, sandbox.path("tmp/s.rpm"), text=True)
        assert (ours.status, ours.stdout) == (0, theirs.stdout), options
    assert sandbox.run("rpm -qp /tmp/s.rpm").stdout == "sample-1.2-3\n"


def test_info_block(sandbox, packages):
    sandbox.write("tmp/s.rpm", packages["gzip"])
    sandbox.write("tmp/o.rpm", packages["other"])
    build_time = run_peer("rpm", "-qp", "--qf", "%{BUILDTIME}", sandbox.path("tmp/s.rpm"),
                          text=True).stdout
    host = run_peer("rpm", "-qp", "--qf", "%{BUILDHOST}", sandbox.path("tmp/s.rpm"),
                    text=True).stdout
    date = subprocess.run(["date", "-u", "-d", f"@{build_time}", "+%a %d %b %Y %T %Z"],
                          capture_output=True, text=True, check=True).stdout.strip()
    result = sandbox.run("rpm -qpi /tmp/s.rpm", env={"TZ": "UTC"})
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout == (
        "Name        : sample\nVersion     : 1.2\nRelease     : 3\nGroup       : Testing\n"
        "Size        : 46\nLicense     : MIT\nSource RPM  : sample-1.2-3.src.rpm\n"
        f"Build Date  : {date}\nBuild Host  : {host}\nRelocations : (not relocatable)\n"
        "Summary     : A sample package\nDescription :\nSeveral lines\nof description.\n")
    other = sandbox.run("rpm -qpi /tmp/o.rpm").stdout
    assert "Vendor      : Example\nURL         : http://example.org/\nSummary" in other


@pytest.mark.parametrize("payload", ["gzip", "xz", "lzma", "bzip2"])
def test_rpm2cpio_matches_the_peer(sandbox, packages, payload):
    sandbox.write("tmp/s.rpm", packages[payload])
    ours = sandbox.run("rpm2cpio /tmp/s.rpm")
    theirs = run_peer("rpm2cpio", sandbox.path("tmp/s.rpm"))
    assert (ours.status, ours.stderr) == (0, "")
    assert ours.stdout_bytes == theirs.stdout
    # Standard input that is a file is read the same way.
    piped = subprocess.run(sandbox.command_line("sh -c 'rpm2cpio < /tmp/s.rpm'"),
                           capture_output=True, env=sandbox.environment())
    assert piped.stdout == theirs.stdout


def damaged_payload(data):
    _, _, store, size = main_header(data)
    data = bytearray(data)
    data[store + size + 30] ^= 0xFF
    return bytes(data)


def damaged_trailer(data):
    """The gzip payload with a wrong length in its trailer: every member
    comes out whole, and only the decoder's last check fails."""
    return data[:-1] + bytes([data[-1] ^ 0x01])


@cases(
    case("a wrong header magic", "rpm -qp /tmp/bad.rpm", status=1,
         stderr="rpm: invalid RPM header magic in '/tmp/bad.rpm'\n"),
    case("a cut file", "rpm -qpl /tmp/cut.rpm", status=1, stderr="rpm: short read\n"),
    case("a pipe cannot seek", "rpm2cpio", status=1, stderr=contains("rpm2cpio: lseek")),
    case("an uncompressed payload", "rpm2cpio /tmp/plain.rpm", status=1,
         stderr="rpm2cpio: no gzip/bzip2/xz magic\n"),
    case("a damaged payload", "rpm2cpio /tmp/damaged.rpm", status=1,
         stderr=contains("rpm2cpio: ")),
    case("a damaged trailer", "rpm2cpio /tmp/trailer.rpm", status=1,
         stdout=contains("TRAILER!!!"), stderr=contains("rpm2cpio: ")),
    case("no operand", "rpm -qp", status=1, stderr=contains("Usage: rpm")),
    case("a query without -p", "rpm -q /tmp/bad.rpm", status=1, stderr=contains("Usage: rpm")),
    case("-q after another option", "rpm -pq /tmp/bad.rpm", status=1,
         stderr=contains("Usage: rpm")),
)
def test_errors(sandbox, packages, case):
    data = packages["gzip"]
    sandbox.write("tmp/bad.rpm", data[:96] + b"\x8e\xad\xe8\x02" + data[100:])
    sandbox.write("tmp/cut.rpm", data[:main_header(data)[0] + 40])
    sandbox.write("tmp/plain.rpm", packages["plain"])
    sandbox.write("tmp/damaged.rpm", damaged_payload(data))
    sandbox.write("tmp/trailer.rpm", damaged_trailer(data))
    sandbox.check(case)


def forgeries(data):
    _, entries, _, size = main_header(data)
    last = size - 1
    return {
        "an offset past the store": (forge_entry(data, 1000, offset=0xFFFFFF00), "-qp"),
        "a string that runs to the store's end": (forge_entry(data, 1117, offset=last), "-qpl"),
        "a huge string-array count": (forge_entry(data, 1118, count=0x7FFFFFFF), "-qpl"),
        "a huge integer count": (forge_entry(data, 1116, count=0x3FFFFFFF), "-qpl"),
        "an integer array past the store": (forge_entry(data, 1037, offset=last - 1), "-qpc"),
        "a huge entry count": (data[:main_header(data)[0] + 8] + b"\x7f\xff\xff\xff" +
                               data[main_header(data)[0] + 12:], "-qpi"),
        "no base names": (forge_entry(data, 1117, count=0), "-qpl"),
    }


@pytest.mark.parametrize("name", ["an offset past the store",
                                  "a string that runs to the store's end",
                                  "a huge string-array count", "a huge integer count",
                                  "an integer array past the store", "a huge entry count",
                                  "no base names"])
def test_damaged_headers_do_not_crash(sandbox, packages, name):
    data, options = forgeries(packages["gzip"])[name]
    sandbox.write("tmp/f.rpm", data)
    result = sandbox.run(f"rpm {options} /tmp/f.rpm")
    assert result.status in (0, 1) and "Usage" not in result.stderr
    assert result.status == 0 or result.stderr == "rpm: short read\n"
    if name == "an offset past the store":
        assert result.stdout == "(none)-1.2-3\n"
    if name == "no base names":
        assert (result.status, result.stdout) == (0, "")


def test_install(sandbox, packages):
    sandbox.write("tmp/pkgs/sample.rpm", packages["gzip"])
    sandbox.write("tmp/pkgs/other.rpm", packages["other"])
    sandbox.write("etc/sample.conf", "mine\n")
    # Operands are relative to the starting directory, though a binary
    # package is installed under /.
    result = sandbox.run("rpm -i sample.rpm other.rpm", cwd="/tmp/pkgs")
    assert (result.status, result.stderr) == (0, "")
    assert sandbox.read("etc/sample.conf.rpmorig") == b"mine\n"
    assert sandbox.read("etc/sample.conf") == b"conf\n"
    assert sandbox.read("etc/other.conf") == b"conf\n"
    program = os.stat(sandbox.path("usr/bin/sample"))
    # The owner is set and the set-uid bit survives it.
    assert (program.st_uid, program.st_gid, program.st_mode & 0o7777) == (65534, 65534, 0o4755)
    assert os.stat(sandbox.path("usr/bin/sample-again")).st_ino == program.st_ino
    # The queued link (absolute target) is made; its owner is its own.
    link = os.lstat(sandbox.path("usr/bin/sample-conf"))
    assert os.readlink(sandbox.path("usr/bin/sample-conf")) == "/etc/sample.conf"
    assert (link.st_uid, os.stat(sandbox.path("etc/sample.conf")).st_uid) == (65534, 0)
    assert sandbox.read("usr/share/doc/sample/README") == b"readme\n"


@cases(
    case("an uncompressed payload", "rpm -i /tmp/plain.rpm", status=1,
         stderr="rpm: no gzip/bzip2/xz magic\n"),
    case("a damaged payload", "rpm -i /tmp/damaged.rpm", status=1, stderr=contains("rpm: ")),
    case("a damaged trailer", "rpm -i /tmp/trailer.rpm", status=1, stderr=contains("rpm: ")),
    case("a missing package", "rpm -i /tmp/none.rpm", status=1,
         stderr=contains("rpm: can't open '/tmp/none.rpm'")),
)
def test_install_failures(sandbox, packages, case):
    sandbox.write("tmp/plain.rpm", packages["plain"])
    sandbox.write("tmp/damaged.rpm", damaged_payload(packages["gzip"]))
    sandbox.write("tmp/trailer.rpm", damaged_trailer(packages["gzip"]))
    sandbox.check(case)
