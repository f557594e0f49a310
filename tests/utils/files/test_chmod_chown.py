import os
import stat

import pytest

from cases import case, cases, contains


def mode_of(sandbox, name):
    return stat.S_IMODE(os.lstat(sandbox.path(name)).st_mode)


# The file starts with mode 0644.
@pytest.mark.parametrize("command, expected", [
    ("chmod 640 /tmp/f", 0o640),
    ("chmod u+x,g-r,o= /tmp/f", 0o700),
    ("chmod -w /tmp/f", 0o444),  # a mode, not an option
    ("chmod -R -w /tmp/f", 0o444),  # -R passes and -w is still found
    ("chmod g=u /tmp/f", 0o664),
    ("chmod 7644 /tmp/f", 0o7644),
])
def test_chmod_modes(sandbox, command, expected):
    sandbox.write("tmp/f", "x", mode=0o644)
    result = sandbox.run(command)
    assert result.status == 0, result.stderr
    assert mode_of(sandbox, "tmp/f") == expected


def test_chmod_recursion_leaves_links_below_the_top(sandbox):
    sandbox.write("tmp/d/f", "x", mode=0o644)
    sandbox.write("tmp/outside", "x", mode=0o644)
    os.symlink("/tmp/outside", sandbox.path("tmp/d/link"))
    os.chmod(sandbox.path("tmp/d"), 0o755)
    result = sandbox.run("chmod -R 700 /tmp/d")
    assert result.status == 0, result.stderr
    assert (mode_of(sandbox, "tmp/d"), mode_of(sandbox, "tmp/d/f")) == (0o700, 0o700)
    assert mode_of(sandbox, "tmp/outside") == 0o644


def test_chmod_top_level_link_changes_its_target(sandbox):
    sandbox.write("tmp/target", "x", mode=0o644)
    os.symlink("target", sandbox.path("tmp/link"))
    assert sandbox.run("chmod 600 /tmp/link").status == 0
    assert mode_of(sandbox, "tmp/target") == 0o600


@cases(
    case("-v reports every file", "chmod -v 644 /tmp/f",
         stdout="mode of '/tmp/f' changed to 0644 (rw-r--r--)\n"),
    case("-c is silent when nothing changed", "chmod -c 644 /tmp/f"),
    case("-c reports a change", "chmod -c 4755 /tmp/f",
         stdout="mode of '/tmp/f' changed to 4755 (rwsr-xr-x)\n"),
    case("invalid mode", "chmod 9z /tmp/f", status=1, stderr="chmod: invalid mode '9z'\n"),
    case("missing file", "chmod 600 /tmp/nosuch /tmp/f", status=1,
         stderr="chmod: /tmp/nosuch: No such file or directory\n"),
    case("-f hides the error but fails", "chmod -f 600 /tmp/nosuch", status=1),
    case("too few operands", "chmod 600", status=1, stderr=contains("Usage: chmod")),
)
def test_chmod_reports(sandbox, case):
    sandbox.write("tmp/f", "x", mode=0o644)
    sandbox.check(case)


GROUPS = "root:x:0:\nstaff:x:50:\nnogroup:x:65534:\n"


def owner_of(sandbox, name, follow=False):
    status = os.stat(sandbox.path(name)) if follow else os.lstat(sandbox.path(name))
    return status.st_uid, status.st_gid


@pytest.mark.parametrize("command, expected", [
    ("chown nobody /tmp/f", (65534, 0)),
    ("chown nobody:staff /tmp/f", (65534, 50)),
    ("chown :staff /tmp/f", (0, 50)),
    ("chown nobody: /tmp/f", (65534, 65534)),  # the user's primary group
    ("chown 1234:5678 /tmp/f", (1234, 5678)),
    ("chown nobody.staff /tmp/f", (65534, 50)),
    ("chgrp staff /tmp/f", (0, 50)),
    ("chgrp -R staff /tmp/f", (0, 50)),
])
def test_chown_ids(sandbox, command, expected):
    sandbox.write("etc/group", GROUPS)
    sandbox.write("tmp/f", "x")
    result = sandbox.run(command)
    assert result.status == 0, result.stderr
    assert owner_of(sandbox, "tmp/f") == expected


def test_chown_through_a_link_keeps_the_targets_other_id(sandbox):
    # The link belongs to nobody; the change follows it to root's file.
    sandbox.write("etc/group", GROUPS)
    sandbox.write("tmp/target", "x")
    os.symlink("target", sandbox.path("tmp/link"))
    os.lchown(sandbox.path("tmp/link"), 65534, 65534)
    result = sandbox.run("chgrp -v staff /tmp/link")
    assert result.status == 0, result.stderr
    assert owner_of(sandbox, "tmp/target") == (0, 50)
    assert owner_of(sandbox, "tmp/link") == (65534, 65534)
    assert result.stdout == "changed ownership of '/tmp/link' to 0:50\n"


def test_chown_recursive_changes_links_not_targets(sandbox):
    sandbox.write("tmp/d/f", "x")
    sandbox.write("tmp/outside", "x")
    os.symlink("/tmp/outside", sandbox.path("tmp/d/link"))
    result = sandbox.run("chown -R 7:8 /tmp/d")
    assert result.status == 0, result.stderr
    for name in ("tmp/d", "tmp/d/f", "tmp/d/link"):
        assert owner_of(sandbox, name) == (7, 8), name
    assert owner_of(sandbox, "tmp/outside") == (0, 0)


def test_chown_recursive_follows_with_L(sandbox):
    sandbox.write("tmp/d/f", "x")
    sandbox.write("tmp/other/g", "x")
    os.symlink("/tmp/other", sandbox.path("tmp/d/link"))
    assert sandbox.run("chown -RL 7:8 /tmp/d").status == 0
    assert owner_of(sandbox, "tmp/other/g") == (7, 8)


@cases(
    case("-c is silent without a change", "chown -c 0:0 /tmp/f"),
    case("-c reports a change", "chown -c 5 /tmp/f",
         stdout="changed ownership of '/tmp/f' to 5:0\n"),
    case("-f on a missing file prints nothing and fails", "chown -f 5 /tmp/nosuch", status=1),
    case("missing file", "chown 5 /tmp/nosuch", status=1, stderr=contains("/tmp/nosuch")),
    case("unknown user", "chown nosuchuser /tmp/f", status=1, stderr=contains("nosuchuser")),
    case("unknown group", "chgrp nosuchgroup /tmp/f", status=1,
         stderr=contains("nosuchgroup")),
)
def test_chown_reports(sandbox, case):
    sandbox.write("tmp/f", "x")
    sandbox.check(case)
