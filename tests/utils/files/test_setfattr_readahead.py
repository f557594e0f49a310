import os

from cases import case, cases, contains


@cases(
    case("neither -n nor -x", "setfattr /tmp/f", status=1, stderr=contains("Usage: setfattr")),
    case("both -n and -x", "setfattr -n user.a -x user.a /tmp/f", status=1,
         stderr=contains("Usage: setfattr")),
    case("-x with -v", "setfattr -x user.a -v 1 /tmp/f", status=1,
         stderr=contains("Usage: setfattr")),
    case("no file", "setfattr -n user.a", status=1, stderr=contains("Usage: setfattr")),
    case("a missing file, the rest done", "setfattr -n user.a -v 1 /tmp/nosuch /tmp/f", status=1,
         stderr="setfattr: /tmp/nosuch: No such file or directory\n"),
    case("removing an attribute that is not there", "setfattr -x user.none /tmp/f", status=1,
         stderr="setfattr: /tmp/f: No data available\n"),
)
def test_setfattr_errors(sandbox, case):
    sandbox.write("tmp/f", "")
    sandbox.check(case)


def test_setfattr_sets_and_removes(sandbox):
    sandbox.write("tmp/f", "")
    sandbox.write("tmp/g", "")
    path = sandbox.path("tmp/f")
    assert sandbox.run("setfattr -n user.colour -v blue /tmp/f /tmp/g").status == 0
    assert os.getxattr(path, "user.colour") == b"blue"
    assert os.getxattr(sandbox.path("tmp/g"), "user.colour") == b"blue"
    assert sandbox.run("setfattr -n user.empty /tmp/f").status == 0
    assert os.getxattr(path, "user.empty") == b""
    assert sandbox.run("setfattr -x user.colour /tmp/f").status == 0
    assert "user.colour" not in os.listxattr(path)


def test_setfattr_on_a_link_itself(sandbox):
    sandbox.write("tmp/f", "")
    os.symlink("f", sandbox.path("tmp/link"))
    assert sandbox.run("setfattr -n user.a -v 1 /tmp/link").status == 0
    assert os.getxattr(sandbox.path("tmp/f"), "user.a") == b"1"
    # User attributes are refused on symbolic links by the kernel.
    result = sandbox.run("setfattr -h -n trusted.b -v 2 /tmp/link")
    assert result.status == 0, result.stderr
    assert os.getxattr(sandbox.path("tmp/link"), "trusted.b", follow_symlinks=False) == b"2"
    assert "trusted.b" not in os.listxattr(sandbox.path("tmp/f"))


@cases(
    case("reads files", "readahead /tmp/f /tmp/g"),
    case("a missing file, the rest read", "readahead /tmp/nosuch /tmp/f", status=1,
         stderr="readahead: can't open '/tmp/nosuch': No such file or directory\n"),
    case("a pipe has no length to read", "readahead /dev/stdin", stdin="x", status=1,
         stderr="readahead: lseek(0, 2): Illegal seek\n"),
    case("no file", "readahead", status=1, stderr=contains("Usage: readahead")),
)
def test_readahead(sandbox, case):
    sandbox.write("tmp/f", "data" * 1000)
    sandbox.write("tmp/g", "")
    sandbox.check(case)
