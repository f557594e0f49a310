"""The set-uid policy, seen through a set-uid copy of the program run by
another user: the applets' classes and the set-uid configuration file."""

import os

import pytest

from cases import contains

NOBODY = (65534, 65534)
SECRET = "root only\n"
DENIED = "cat: can't open '/root/secret': Permission denied\n"
NO_PERMISSION = "cat: you have no permission to run this applet\n"


@pytest.fixture
def setuid_box(sandbox):
    sandbox.make_private_binary()
    os.chmod(sandbox.path("bin/korvane"), 0o4755)
    sandbox.write("root/secret", SECRET, mode=0o600)
    sandbox.write("etc/group", "root:x:0:\nstaff:x:100:nobody\nother:x:200:\n"
                  "nogroup:x:65534:\n")
    sandbox.write("tmp/other-only", "other\n", mode=0o640)
    os.chown(sandbox.path("tmp/other-only"), 0, 200)
    return sandbox


def configure(box, text, mode=0o600, owner=0):
    box.write("etc/korvane.conf", text, mode=mode)
    os.chown(box.path("etc/korvane.conf"), owner, owner)


def run_as_nobody(box, command):
    return box.run(command, user=NOBODY)


def test_an_applet_of_the_drop_class_runs_with_the_real_ids(setuid_box):
    result = run_as_nobody(setuid_box, "cat /root/secret")
    assert (result.status, result.stderr) == (1, DENIED)


@pytest.mark.parametrize("what, config", [
    ("owner given", "[SUID]\ncat = ssx root.root\n"),
    ("owner defaults to root", "[suid]\ncat = ssx\n"),
    ("numeric owner, comments and blanks", "# policy\n[ SUID ]  \n  cat=ssx   0.0  # keep\n"),
    ("other sections are skipped", "[other]\nanything at all\n[SUID]\ncat = s-x\n"),
    ("the later line decides", "[SUID]\ncat = s--\ncat = ssx\n"),
    ("a name that is no applet is skipped", "[SUID]\nnosuch = ssx nosuch.nosuch\ncat = ssx\n"),
])
def test_an_entry_runs_the_applet_as_its_owner(setuid_box, what, config):
    configure(setuid_box, config)
    result = run_as_nobody(setuid_box, "cat /root/secret")
    assert (result.status, result.stdout, result.stderr) == (0, SECRET, "")


@pytest.mark.parametrize("what, config, status, stderr", [
    ("others may run it, without the owner's ids", "[SUID]\ncat = xxx\n", 1, DENIED),
    ("others may not run it", "[SUID]\ncat = sx-\n", 1, NO_PERMISSION),
    ("S gives the id without the right to run", "[SUID]\ncat = SS-\n", 1, NO_PERMISSION),
    ("a group member may run it", "[SUID]\ncat = -x- root.staff\n", 1, DENIED),
    ("not a member of the group", "[SUID]\ncat = -x- root.other\n", 1, NO_PERMISSION),
])
def test_the_entry_decides_who_may_run_it(setuid_box, what, config, status, stderr):
    configure(setuid_box, config)
    result = run_as_nobody(setuid_box, "cat /root/secret")
    assert (result.status, result.stderr) == (status, stderr)


def test_the_group_of_the_entry_is_taken_with_set_gid(setuid_box):
    configure(setuid_box, "[SUID]\ncat = xSx root.other\n")
    result = run_as_nobody(setuid_box, "cat /tmp/other-only /root/secret")
    assert (result.status, result.stdout, result.stderr) == (1, "other\n", DENIED)


@pytest.mark.parametrize("what, mode, owner", [
    ("writable by its group", 0o620, 0),
    ("writable by others", 0o602, 0),
    ("owned by another user", 0o600, 65534),
])
def test_an_untrusted_file_is_ignored(setuid_box, what, mode, owner):
    configure(setuid_box, "[SUID]\ncat = ssx\n", mode=mode, owner=owner)
    result = run_as_nobody(setuid_box, "cat /root/secret")
    assert (result.status, result.stderr) == (1, DENIED)


@pytest.mark.parametrize("config, line, word", [
    ("[SUID]\ncat = ssx " + "#" * 244 + "\n", 1, None),
    ("[SUID]\ncat = ssx " + "#" * 245 + "\n", 2, "line too long"),
    ("[SUID\n", 1, "section header"),
    ("[ ]\n", 1, "section header"),
    ("cat = ssx\n", 1, "keyword outside section"),
    ("[SUID]\ncat ssx\n", 2, "keyword"),
    ("[SUID]\n = ssx\n", 2, "keyword"),
    ("[SUID]\ncat = ss\n", 2, "mode"),
    ("[SUID]\ncat = ssS\n", 2, "mode"),
    ("[SUID]\ncat = ssxroot.root\n", 2, "uid.gid"),
    ("[SUID]\ncat = ssx root\n", 2, "uid.gid"),
    ("[SUID]\ncat = ssx nosuch.root\n", 2, "unknown user/group"),
    ("[SUID]\ncat = ssx root.nosuch\n", 2, "unknown user/group"),
    ("[SUID]\ncat = ssx\n\ntrue = ?\n", 4, "mode"),
])
def test_a_syntax_error_voids_the_whole_file(setuid_box, config, line, word):
    configure(setuid_box, config)
    result = run_as_nobody(setuid_box, "cat /root/secret")
    if word is None:
        assert (result.status, result.stderr) == (0, "")
        return
    message = f"cat: parse error in /etc/korvane.conf, line {line}: {word}\n"
    assert (result.status, result.stderr) == (1, message + DENIED)


def test_root_never_reads_the_file(setuid_box):
    configure(setuid_box, "[SUID\n")
    result = setuid_box.run("cat /root/secret")
    assert (result.status, result.stdout, result.stderr) == (0, SECRET, "")
