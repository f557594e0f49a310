import os
import shutil
import stat

import pytest

from cases import case, cases, contains
from file_checks import GONE, check_files, run_with_tmpfs


@cases(
    case("a file", "cp /tmp/a /tmp/b", files={"tmp/a": "1"}, expect_files={"tmp/b": "1"}),
    case("into a directory", "cp /tmp/a /tmp/d", files={"tmp/a": "1", "tmp/d/x": ""},
         expect_files={"tmp/d/a": "1"}),
    case("several into a directory", "cp /tmp/a /tmp/b /tmp/d",
         files={"tmp/a": "1", "tmp/b": "2", "tmp/d/x": ""},
         expect_files={"tmp/d/a": "1", "tmp/d/b": "2"}),
    case("a directory needs -R", "cp /tmp/s /tmp/t", files={"tmp/s/f": "1"}, status=1,
         stderr=contains("/tmp/s"), expect_files={"tmp/t": GONE}),
    case("-R to a missing destination makes the copy", "cp -R /tmp/s /tmp/t",
         files={"tmp/s/e/f": "1"}, expect_files={"tmp/t/e/f": "1", "tmp/t/s": GONE}),
    case("-R to an existing directory lands inside", "cp -R /tmp/s/ /tmp/t",
         files={"tmp/s/f": "1", "tmp/t/x": ""}, expect_files={"tmp/t/s/f": "1"}),
    case("-T with a file and a directory", "cp -T /tmp/a /tmp/d",
         files={"tmp/a": "1", "tmp/d/x": ""}, status=1, stderr="cp: '/tmp/d' is a directory\n"),
    case("-T with three operands", "cp -T /tmp/a /tmp/b /tmp/c", status=1,
         stderr="cp: too many arguments\n"),
    case("--parents keeps the source path", "cp --parents a/b/f /tmp/d",
         files={"tmp/a/b/f": "1", "tmp/d/x": ""}, expect_files={"tmp/d/a/b/f": "1"}),
    case("--parents needs a directory", "cp --parents /tmp/a /tmp/b",
         files={"tmp/a": "1"}, status=1,
         stderr="cp: with --parents, the destination must be a directory\n"),
    case("missing source", "cp /tmp/nosuch /tmp/b", status=1,
         stderr="cp: can't stat '/tmp/nosuch': No such file or directory\n"),
    case("-l and -s exclude each other", "cp -ls /tmp/a /tmp/b", status=1,
         stderr=contains("Usage: cp")),
    case("an unknown reflink word", "cp --reflink=sometimes /tmp/a /tmp/b",
         files={"tmp/a": "1"}, status=1, stderr=contains("Usage: cp")),
    case("reflink auto falls back to a copy", "cp --reflink=auto /tmp/a /tmp/b",
         files={"tmp/a": "1"}, expect_files={"tmp/b": "1"}),
    case("-v", "cp -v /tmp/a /tmp/b", files={"tmp/a": "1"}, stdout=contains("/tmp/b")),
    case("one operand", "cp /tmp/a", status=1, stderr=contains("Usage: cp")),
)
def test_cp(sandbox, case):
    check_files(sandbox, case)


def test_cp_follows_a_source_link_unless_told_not_to(sandbox):
    sandbox.write("tmp/target", "t")
    os.symlink("target", sandbox.path("tmp/link"))
    assert sandbox.run("cp /tmp/link /tmp/plain").status == 0
    assert not os.path.islink(sandbox.path("tmp/plain"))
    assert sandbox.read("tmp/plain") == b"t"
    for option, name in (("-d", "kept"), ("-P", "kept_p"), ("-a", "kept_a")):
        assert sandbox.run(f"cp {option} /tmp/link /tmp/{name}").status == 0
        assert os.readlink(sandbox.path(f"tmp/{name}")) == "target", option


def test_cp_recursive_copies_links_as_links_and_L_follows(sandbox):
    sandbox.write("tmp/s/target", "t")
    os.symlink("target", sandbox.path("tmp/s/link"))
    assert sandbox.run("cp -R /tmp/s /tmp/r").status == 0
    assert os.readlink(sandbox.path("tmp/r/link")) == "target"
    assert sandbox.run("cp -RL /tmp/s /tmp/l").status == 0
    assert not os.path.islink(sandbox.path("tmp/l/link"))


def test_cp_archive_keeps_mode_owner_and_times(sandbox):
    sandbox.write("tmp/s/f", "x")
    os.chown(sandbox.path("tmp/s/f"), 7, 8)
    os.chmod(sandbox.path("tmp/s/f"), 0o4751)
    os.utime(sandbox.path("tmp/s/f"), (1000000000, 1000000000))
    result = sandbox.run("cp -a /tmp/s /tmp/t")
    assert result.status == 0, result.stderr
    copied = os.lstat(sandbox.path("tmp/t/f"))
    assert (stat.S_IMODE(copied.st_mode), copied.st_uid, copied.st_gid, copied.st_mtime) == \
        (0o4751, 7, 8, 1000000000)


def test_cp_of_a_file_onto_itself_keeps_it(sandbox):
    sandbox.write("tmp/a", "only copy")
    result = sandbox.run("cp /tmp/a /tmp/./a")
    assert result.status == 1
    assert sandbox.read("tmp/a") == b"only copy"


def test_cp_file_beyond_4_gib(sandbox):
    # A sparse source just past 4 GiB, with data at its far end; both files
    # are removed at once, since the copy is written out whole.
    size = (4 << 30) + (1 << 20)
    if shutil.disk_usage(sandbox.path("tmp")).free < 3 * size:
        pytest.skip("too little free disk for a copy beyond 4 GiB")
    source, copy = sandbox.path("tmp/big"), sandbox.path("tmp/copy")
    try:
        with open(source, "wb") as f:
            f.seek(size - 3)
            f.write(b"end")
        result = sandbox.run("cp /tmp/big /tmp/copy")
        assert result.status == 0, result.stderr
        assert os.path.getsize(copy) == size
        with open(copy, "rb") as f:
            f.seek(size - 4)
            assert f.read() == b"\0end"
    finally:
        for path in (source, copy):
            if os.path.exists(path):
                os.unlink(path)


def test_cp_onto_a_full_disk_fails(sandbox):
    with open(sandbox.path("tmp/big"), "wb") as f:
        f.write(b"x" * (20 << 20))
    result, _ = run_with_tmpfs(sandbox, "cp /tmp/big /mnt/big")
    assert result.status == 1
    assert "No space left on device" in result.stderr


def test_install_sets_mode_owner_and_keeps_set_id_bits(sandbox):
    sandbox.write("tmp/prog", "#!x")
    result = sandbox.run("install -o 7 -g 8 -m 4755 /tmp/prog /tmp/installed")
    assert result.status == 0, result.stderr
    installed = os.stat(sandbox.path("tmp/installed"))
    assert (stat.S_IMODE(installed.st_mode), installed.st_uid, installed.st_gid) == \
        (0o4755, 7, 8)


def test_install_directories_of_three_levels(sandbox):
    result = sandbox.run("install -d -m 700 /tmp/a/b/c")
    assert result.status == 0, result.stderr
    assert stat.S_IMODE(os.stat(sandbox.path("tmp/a/b")).st_mode) == 0o755
    assert stat.S_IMODE(os.stat(sandbox.path("tmp/a/b/c")).st_mode) == 0o700


@cases(
    case("default mode 0755", "install /tmp/a /tmp/b", files={"tmp/a": "1"},
         expect_files={"tmp/b": "1"}),
    case("into a directory", "install /tmp/a /tmp/c /tmp/d",
         files={"tmp/a": "1", "tmp/c": "2", "tmp/d/x": ""},
         expect_files={"tmp/d/a": "1", "tmp/d/c": "2"}),
    case("-t names the directory", "install -t /tmp/d /tmp/a", files={"tmp/a": "1",
         "tmp/d/x": ""}, expect_files={"tmp/d/a": "1"}),
    case("-D makes the leading directories", "install -D /tmp/a /tmp/x/y/a",
         files={"tmp/a": "1"}, expect_files={"tmp/x/y/a": "1"}),
    case("-D -t makes the target directory", "install -D -t /tmp/x/y /tmp/a",
         files={"tmp/a": "1"}, expect_files={"tmp/x/y/a": "1"}),
    case("several sources and a file destination change nothing",
         "install /tmp/a /tmp/c /tmp/b", files={"tmp/a": "1", "tmp/c": "2", "tmp/b": "3"},
         status=1, stderr="install: target '/tmp/b' is not a directory\n",
         expect_files={"tmp/b": "3"}),
    case("invalid mode", "install -m 9q /tmp/a /tmp/b", files={"tmp/a": "1"}, status=1,
         stderr="install: invalid mode '9q'\n", expect_files={"tmp/b": GONE}),
    case("unknown owner", "install -o nosuchuser /tmp/a /tmp/b", files={"tmp/a": "1"},
         status=1, stderr=contains("nosuchuser"), expect_files={"tmp/b": GONE}),
    case("-d and -t exclude each other", "install -d -t /tmp/x /tmp/y", status=1,
         stderr=contains("Usage: install")),
    case("missing source", "install /tmp/nosuch /tmp/b", status=1,
         stderr=contains("/tmp/nosuch")),
    case("no operand", "install", status=1, stderr=contains("Usage: install")),
)
def test_install(sandbox, case):
    check_files(sandbox, case)
