import os

import pytest

from cases import case, cases, contains

SPOOL = "var/spool/cron/crontabs"
ALICE = (1000, 1000)


def prepare(sandbox, setuid=False):
    os.makedirs(sandbox.path(SPOOL), exist_ok=True)
    with open(sandbox.path("etc/passwd"), "a") as f:
        f.write("alice:x:1000:1000:Alice:/home/alice:/bin/sh\n")
    os.makedirs(sandbox.path("home/alice"), exist_ok=True)
    os.chown(sandbox.path("home/alice"), *ALICE)
    if setuid:
        sandbox.make_private_binary()
        os.chmod(sandbox.path("bin/korvane"), 0o4755)


def table(sandbox, user="root"):
    return sandbox.read(f"{SPOOL}/{user}").decode()


def updates(sandbox):
    path = sandbox.path(SPOOL, "cron.update")
    return open(path).read() if os.path.exists(path) else ""


@cases(
    case("two modes", "crontab -l -r", status=1, stderr=contains("Usage:")),
    case("-d is -r", "crontab -l -d", status=1, stderr=contains("Usage:")),
    case("no file to install", "crontab", status=1, stderr=contains("Usage:")),
    case("two operands", "crontab a b", status=1, stderr=contains("Usage:")),
    case("an unknown user", "crontab -u nosuch -l", status=1,
         stderr="crontab: unknown user nosuch\n"),
    case("no table to list", "crontab -l", status=1, stderr=contains("can't open 'root'")),
)
def test_crontab_errors(sandbox, case):
    prepare(sandbox)
    sandbox.check(case)


def test_replace_list_and_remove(sandbox):
    prepare(sandbox)
    result = sandbox.run("crontab -", stdin="* * * * * date\n")
    assert result.status == 0, result.stderr
    assert table(sandbox) == "* * * * * date\n"
    assert not os.path.exists(sandbox.path(SPOOL, "root.new"))
    assert updates(sandbox) == "root\n"
    sandbox.write("tmp/next", "0 0 * * * other\n")
    assert sandbox.run("crontab -u alice /tmp/next").status == 0
    assert table(sandbox, "alice") == "0 0 * * * other\n"
    assert os.stat(sandbox.path(SPOOL, "alice")).st_mode & 0o777 == 0o600
    listed = sandbox.run("crontab -l -u alice")
    assert (listed.status, listed.stdout) == (0, "0 0 * * * other\n")
    assert sandbox.run("crontab -r -u alice").status == 0
    assert not os.path.exists(sandbox.path(SPOOL, "alice"))
    # A missing table is no error for -r.
    assert sandbox.run("crontab -d -u alice").status == 0
    assert updates(sandbox) == "root\nalice\nalice\nalice\n"


def test_a_relative_spool_directory(sandbox):
    prepare(sandbox)
    os.makedirs(sandbox.path("tmp/spool"))
    result = sandbox.run(["sh", "-c", "cd /tmp && echo '@daily x' | crontab -c spool - && "
                          "EDITOR=true crontab -c spool -e"])
    assert result.status == 0, result.stderr
    assert sandbox.read("tmp/spool/root") == b"@daily x\n"
    assert sandbox.read("tmp/spool/cron.update") == b"root\nroot\n"
    assert [n for n in os.listdir(sandbox.path("tmp")) if n.startswith("spool.")] == []


EDITOR = "#!/bin/sh\necho \"# edited by $(id -u) in $PWD\" >> \"$1\"\n"


def test_edit_as_root_and_as_a_user(sandbox):
    prepare(sandbox, setuid=True)
    sandbox.write("bin/edit", EDITOR, mode=0o755)
    sandbox.write(f"{SPOOL}/alice", "@daily old\n")
    result = sandbox.run("crontab -e", env={"EDITOR": "/bin/edit"})
    assert result.status == 0, result.stderr
    assert table(sandbox) == "# edited by 0 in /root\n"
    result = sandbox.run("crontab -e", env={"VISUAL": "/bin/edit", "EDITOR": "false"}, user=ALICE)
    assert result.status == 0, result.stderr
    assert table(sandbox, "alice") == "@daily old\n# edited by 1000 in /home/alice\n"
    assert updates(sandbox) == "root\nalice\n"
    # The copies are gone.
    assert sorted(os.listdir(sandbox.path("var/spool/cron"))) == ["crontabs"]


def test_the_edited_copy_is_made_afresh_and_never_through_a_link(sandbox):
    prepare(sandbox, setuid=True)
    sandbox.write("bin/edit", EDITOR, mode=0o755)
    sandbox.write("etc/victim", "root's own\n")
    os.chmod(sandbox.path("etc/victim"), 0o600)
    # crontab is the namespace's second process: its copy would be
    # "crontabs.2".
    os.symlink("/etc/victim", sandbox.path("var/spool/cron/crontabs.2"))
    result = sandbox.run("crontab -e", env={"EDITOR": "/bin/edit"}, user=ALICE)
    assert result.status == 1
    assert "can't create '/var/spool/cron/crontabs.2'" in result.stderr
    assert sandbox.read("etc/victim") == b"root's own\n"
    assert os.stat(sandbox.path("etc/victim")).st_uid == 0
    assert not os.path.exists(sandbox.path(SPOOL, "alice"))


def test_a_user_reads_the_source_with_his_own_rights(sandbox):
    prepare(sandbox, setuid=True)
    sandbox.write("root/secret", "0 0 * * * secret\n")
    os.chmod(sandbox.path("root/secret"), 0o600)
    result = sandbox.run("crontab /root/secret", user=ALICE)
    assert result.status == 1
    assert "can't open '/root/secret'" in result.stderr
    assert not os.path.exists(sandbox.path(SPOOL, "alice"))
    result = sandbox.run("crontab -", stdin="@hourly mine\n", user=ALICE)
    assert result.status == 0, result.stderr
    assert table(sandbox, "alice") == "@hourly mine\n"
    assert os.stat(sandbox.path(SPOOL, "alice")).st_uid == 0


@pytest.mark.parametrize("option", ["-u root", "-c /tmp"])
def test_only_root_names_another_user_or_directory(sandbox, option):
    prepare(sandbox, setuid=True)
    result = sandbox.run(f"crontab {option} -l", user=ALICE)
    assert (result.status, result.stderr) == (1, "crontab: you must be root\n")


def test_a_table_that_cannot_be_made_fails_and_keeps_the_edit(sandbox):
    prepare(sandbox)
    sandbox.write("bin/edit", EDITOR, mode=0o755)
    os.makedirs(sandbox.path(SPOOL, "root.new"))
    result = sandbox.run("crontab -e", env={"EDITOR": "/bin/edit"})
    assert result.status == 1
    assert "crontab: can't create /var/spool/cron/crontabs/root.new: Is a directory\n" in \
        result.stderr
    assert "the edited table is kept in /var/spool/cron/crontabs.2" in result.stderr
    assert sandbox.read("var/spool/cron/crontabs.2") == b"# edited by 0 in /root\n"
    assert updates(sandbox) == ""


def test_an_incomplete_source_never_replaces_the_table(sandbox):
    prepare(sandbox)
    sandbox.write(f"{SPOOL}/root", "@daily kept\n")
    result = sandbox.run(["sh", "-c", "crontab - </tmp"])
    assert result.status == 1
    assert "read error" in result.stderr
    assert table(sandbox) == "@daily kept\n"
    assert not os.path.exists(sandbox.path(SPOOL, "root.new"))
    assert updates(sandbox) == ""


def test_a_daemon_that_cannot_be_told_is_a_failure(sandbox):
    prepare(sandbox)
    os.makedirs(sandbox.path(SPOOL, "cron.update"))
    result = sandbox.run("crontab -", stdin="@daily x\n")
    assert result.status == 1
    assert "crontab: can't append to /var/spool/cron/crontabs/cron.update: Is a directory\n" in \
        result.stderr
    assert table(sandbox) == "@daily x\n"
