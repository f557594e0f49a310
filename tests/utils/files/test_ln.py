import os

from cases import case, cases, contains
from file_checks import GONE, check_files


@cases(
    case("a hard link", "ln /tmp/a /tmp/b", files={"tmp/a": "1"}, expect_files={"tmp/b": "1"}),
    case("several sources into a directory", "ln /tmp/a /tmp/b /tmp/d",
         files={"tmp/a": "1", "tmp/b": "2", "tmp/d/x": ""},
         expect_files={"tmp/d/a": "1", "tmp/d/b": "2"}),
    case("a missing source for a hard link", "ln /tmp/nosuch /tmp/b", status=1,
         stderr="ln: /tmp/nosuch: No such file or directory\n", expect_files={"tmp/b": GONE}),
    case("an existing link path without -f", "ln /tmp/a /tmp/b",
         files={"tmp/a": "1", "tmp/b": "2"}, status=1, stderr="ln: /tmp/b: File exists\n",
         expect_files={"tmp/b": "2"}),
    case("-f replaces the link path", "ln -f /tmp/a /tmp/b", files={"tmp/a": "1", "tmp/b": "2"},
         expect_files={"tmp/b": "1"}),
    case("-v names the link", "ln -v /tmp/a /tmp/b", files={"tmp/a": "1"},
         stdout="'/tmp/b' -> '/tmp/a'\n"),
    case("-T with a directory destination", "ln -T /tmp/a /tmp/d",
         files={"tmp/a": "1", "tmp/d/x": ""}, status=1, stderr="ln: '/tmp/d' is a directory\n"),
    case("-T takes two operands", "ln -T /tmp/a /tmp/b /tmp/c", status=1,
         stderr="ln: -T accepts 2 args max\n"),
    case("no operand prints the usage", "ln", status=1, stderr=contains("Usage: ln")),
    case("link makes a hard link", "link /tmp/a /tmp/b", files={"tmp/a": "1"},
         expect_files={"tmp/b": "1"}),
    case("link failure is fatal", "link /tmp/nosuch /tmp/b", status=1,
         stderr="link: can't create hardlink '/tmp/b' to '/tmp/nosuch': "
                "No such file or directory\n"),
    case("link wants exactly two operands", "link /tmp/a", status=1,
         stderr=contains("Usage: link")),
)
def test_ln(sandbox, case):
    check_files(sandbox, case)


# Several sources with a destination that is no directory would each replace
# the one before: nothing may change.
@cases(
    case("ln -f", "ln -f /tmp/a /tmp/b /tmp/c", status=1,
         stderr="ln: '/tmp/c' is not a directory\n"),
    case("ln -sf", "ln -sf /tmp/a /tmp/b /tmp/c", status=1,
         stderr="ln: '/tmp/c' is not a directory\n"),
)
def test_ln_several_sources_need_a_directory(sandbox, case):
    for name, text in (("a", "1"), ("b", "2"), ("c", "3")):
        sandbox.write(f"tmp/{name}", text)
    check_files(sandbox, case)
    assert [sandbox.read(f"tmp/{n}") for n in "abc"] == [b"1", b"2", b"3"]
    assert not os.path.islink(sandbox.path("tmp/c"))


# The source and the link path name one directory entry: removing it first
# would destroy the only copy.
@cases(
    case("ln -f a a", "ln -f a a"),
    case("ln -f a .", "ln -f a ."),
    case("ln -sf a a", "ln -sf a a"),
    case("ln -sf a ../tmp/a, seen from the link's directory", "ln -sf a ../tmp/a"),
    case("ln -bf a a", "ln -bf a a"),
)
def test_ln_never_removes_its_own_source(sandbox, case):
    sandbox.write("tmp/a", "only copy")
    result = sandbox.run(case.command)
    assert result.status == 1
    assert "are the same file" in result.stderr
    assert sandbox.read("tmp/a") == b"only copy"
    assert not os.path.islink(sandbox.path("tmp/a"))


def test_ln_hard_links_of_one_inode_may_be_replaced(sandbox):
    sandbox.write("tmp/a", "1")
    os.link(sandbox.path("tmp/a"), sandbox.path("tmp/b"))
    result = sandbox.run("ln -f /tmp/a /tmp/b")
    assert result.status == 0, result.stderr
    assert sandbox.read("tmp/a") == b"1" and sandbox.read("tmp/b") == b"1"


def test_ln_symbolic_one_operand_links_into_the_current_directory(sandbox):
    sandbox.write("tmp/dir/target", "t")
    os.makedirs(sandbox.path("work"))
    result = sandbox.run("ln -s /tmp/dir/target", cwd="/work")
    assert result.status == 0, result.stderr
    assert os.readlink(sandbox.path("work/target")) == "/tmp/dir/target"


def test_ln_backup_keeps_the_old_link_path(sandbox):
    sandbox.write("tmp/a", "new")
    sandbox.write("tmp/b", "old")
    assert sandbox.run("ln -sb /tmp/a /tmp/b").status == 0
    assert os.readlink(sandbox.path("tmp/b")) == "/tmp/a"
    assert sandbox.read("tmp/b~") == b"old"
    assert sandbox.run("ln -s -b -S .orig /tmp/a /tmp/b").status == 0
    assert os.readlink(sandbox.path("tmp/b.orig")) == "/tmp/a"


def test_ln_hard_link_to_a_dangling_symbolic_link(sandbox):
    os.symlink("/nowhere", sandbox.path("tmp/dangling"))
    result = sandbox.run("ln /tmp/dangling /tmp/second")
    assert result.status == 0, result.stderr
    assert os.readlink(sandbox.path("tmp/second")) == "/nowhere"


def test_ln_no_dereference_replaces_a_link_to_a_directory(sandbox):
    os.makedirs(sandbox.path("tmp/d"))
    sandbox.write("tmp/a", "1")
    os.symlink("d", sandbox.path("tmp/l"))
    assert sandbox.run("ln -sfn /tmp/a /tmp/l").status == 0
    assert os.readlink(sandbox.path("tmp/l")) == "/tmp/a"
    assert os.listdir(sandbox.path("tmp/d")) == []
