import os

import pytest

from cases import case, cases
from mounts import TMPFS, run_with_mounts
from peers import peer

# A tree on a tmpfs, where sizes are whole pages and directories take no
# blocks: two names of one file, links to a directory and to a file that are
# also reached directly, and a second tmpfs below.
TREE = TMPFS + r'''
cd "$MNT"; mkdir -p d/s/t d/twins d/m
echo a >d/a; head -c 5000 /dev/zero >d/s/b; echo c >d/s/t/c
echo h >d/twins/one; ln d/twins/one d/twins/two
ln -s s d/link; ln -s ../../twins d/s/t/up; ln -s ../a d/s/alink
mount -t tmpfs -o size=1m inner d/m; head -c 9000 /dev/zero >d/m/big
'''


@pytest.mark.parametrize("options", [
    "", "-a", "-s", "-c", "-d 1", "-d 0", "-l", "-x", "-a -x", "-L", "-a -L", "-k", "-c -s",
])
@pytest.mark.parametrize("posix", [False, True])
def test_du_agrees_with_the_peer(sandbox, options, posix):
    du = peer("du")
    prefix = "env POSIXLY_CORRECT=1 " if posix else ""
    operands = "/mnt/d /mnt/d/s" if "-c" in options else "/mnt/d"
    result, theirs = run_with_mounts(
        sandbox, f"{prefix}du {options} {operands}", setup=TREE,
        after=f'cd "$ROOT"; {prefix}{du} {options} {operands.replace("/mnt", "mnt")}')
    assert result.status == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout == theirs.replace("\tmnt/", "\t/mnt/")


@cases(
    case("-m rounds up", "du -m /mnt/d/s/b /mnt/d/m/big", stdout="1\t/mnt/d/s/b\n1\t/mnt/d/m/big\n"),
    case("-h", "du -h /mnt/d/s", stdout="4.0K\t/mnt/d/s/t\n12.0K\t/mnt/d/s\n"),
    case("-k after -h wins", "du -h -k /mnt/d/s/b", stdout="8\t/mnt/d/s/b\n"),
    case("-H follows an operand link, and the links below it", "du -H -s /mnt/d/link",
         stdout="20\t/mnt/d/link\n"),
    case("-H alone follows no inner link", "du -H -s /mnt/d/s", stdout="12\t/mnt/d/s\n"),
    case("without -H an operand link is its own size", "du /mnt/d/link",
         stdout="0\t/mnt/d/link\n"),
    case("a missing operand is reported and the rest measured", "du -s /mnt/nosuch /mnt/d/s",
         status=1, stdout="12\t/mnt/d/s\n",
         stderr="du: /mnt/nosuch: No such file or directory\n"),
    case("-d after -s wins", "du -s -d 1 /mnt/d/s", stdout="4\t/mnt/d/s/t\n12\t/mnt/d/s\n"),
    case("-s after -d wins", "du -d 1 -s /mnt/d/s", stdout="12\t/mnt/d/s\n"),
)
def test_du(sandbox, case):
    result, _ = run_with_mounts(sandbox, case.command, setup=TREE)
    assert (result.stdout, result.status) == (case.stdout, case.status), result.stderr
    if case.stderr or case.status == 0:
        assert result.stderr == case.stderr


def test_du_without_operands_measures_here(sandbox):
    result, _ = run_with_mounts(sandbox, ["sh", "-c", "cd /mnt/d/s && du"], setup=TREE)
    assert result.stdout == "4\t./t\n12\t.\n"


def test_du_unreadable_directory_counts_only_itself(sandbox):
    # On a disk-backed file system a directory has blocks of its own.
    os.makedirs(sandbox.path("tmp/d/closed/inner"))
    sandbox.write("tmp/d/closed/inner/f", "x" * 5000)
    sandbox.write("tmp/d/open", "x")
    os.chmod(sandbox.path("tmp/d/closed"), 0o300)
    own = os.lstat(sandbox.path("tmp/d/closed")).st_blocks
    rest = sum(os.lstat(sandbox.path(p)).st_blocks for p in ("tmp/d", "tmp/d/open"))
    result = sandbox.run("du /tmp/d", user=(65534, 65534))
    assert result.status == 1
    assert result.stderr == "du: can't open '/tmp/d/closed': Permission denied\n"
    assert result.stdout == f"{(own + rest) // 2}\t/tmp/d\n"


def test_du_lost_output_fails(sandbox):
    os.makedirs(sandbox.path("tmp/d/e"))
    result = sandbox.run("du /tmp/d", stdout_path="/dev/full")
    assert result.status == 1 and "standard output" in result.stderr
