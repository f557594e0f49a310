"""adduser, addgroup, deluser, delgroup, add-shell and remove-shell on the
sandbox's own account files."""

import os

import pytest

from cases import case, cases, contains

PASSWD = "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n"
GROUP = "root:x:0:\nnogroup:x:65534:\ntaken:x:1000:\n"


@pytest.fixture
def accounts(sandbox):
    sandbox.write("etc/passwd", PASSWD)
    sandbox.write("etc/shadow", "root:!:19000:0:99999:7:::\n", mode=0o600)
    sandbox.write("etc/group", GROUP)
    sandbox.write("etc/gshadow", "root:!::\nnogroup:!::\ntaken:!::\n", mode=0o600)
    os.makedirs(sandbox.path("home"), exist_ok=True)
    return sandbox


def text(sandbox, name):
    return sandbox.read(name).decode()


def test_groups_and_users_are_added(accounts):
    for command in ("addgroup -S daemons", "addgroup staff", "adduser -D -s /bin/sh alice",
                    "adduser -S sysuser", "addgroup alice staff", "addgroup alice staff"):
        result = accounts.run(command)
        assert (result.status, result.stderr) == (0, ""), command
    group = text(accounts, "etc/group")
    assert "daemons:x:100:\n" in group and "staff:x:1001:alice\n" in group
    # 1000 is a group's id, so the user's own id and group skip it.
    assert "alice:x:1002:\n" in group
    passwd = text(accounts, "etc/passwd")
    assert "alice:x:1002:1002:Linux User,,,:/home/alice:/bin/sh\n" in passwd
    assert "sysuser:x:100:65534:Linux User,,,:/home/sysuser:/bin/false\n" in passwd
    assert text(accounts, "etc/shadow").count("alice:!:") == 1
    assert "staff:!::alice\n" in text(accounts, "etc/gshadow")
    home = os.stat(accounts.path("home/alice"))
    assert (home.st_uid, home.st_gid, home.st_mode & 0o7777) == (1002, 1002, 0o2755)


def test_concurrent_additions_take_distinct_ids(accounts):
    """Users and groups added at once each get an id of their own, and every
    user's group is made."""
    script = ("for i in $(seq 1 14); do adduser -D -H u$i & done; "
              "for i in $(seq 1 6); do addgroup g$i & done; wait\n")
    accounts.write("tmp/script", script)
    result = accounts.run(["sh", "/tmp/script"], timeout=120)
    assert (result.status, result.stderr) == (0, "")
    users = [line.split(":") for line in text(accounts, "etc/passwd").splitlines()]
    groups = [line.split(":") for line in text(accounts, "etc/group").splitlines()]
    new_users = {fields[0]: fields[2] for fields in users if fields[0].startswith("u")}
    new_groups = {fields[0]: fields[2] for fields in groups if fields[0][0] in "ug"}
    assert sorted(new_users) == sorted(f"u{i}" for i in range(1, 15))
    assert sorted(new_groups) == sorted([f"u{i}" for i in range(1, 15)] +
                                        [f"g{i}" for i in range(1, 7)])
    for name, uid in new_users.items():
        assert new_groups[name] == uid, name
    gids = [fields[2] for fields in groups]
    assert len(set(gids)) == len(gids) and "1000" in gids
    assert sorted(int(gid) for gid in new_groups.values()) == list(range(1001, 1021))
    assert len(text(accounts, "etc/gshadow").splitlines()) == 3 + 20


def test_an_existing_home_keeps_its_contents(accounts):
    accounts.write("home/bob/notes", "mine\n")
    os.chown(accounts.path("home/bob/notes"), 0, 0)
    accounts.write("etc/skel/.profile", "skeleton\n")
    assert accounts.run("adduser -D bob").status == 0
    assert os.stat(accounts.path("home/bob/notes")).st_uid == 0
    assert not os.path.exists(accounts.path("home/bob/.profile"))
    assert accounts.run("adduser -D carol").status == 0
    assert text(accounts, "home/carol/.profile") == "skeleton\n"
    assert os.stat(accounts.path("home/carol/.profile")).st_uid == 1002


@cases(
    case("a colon in the comment", ["adduser", "-D", "-g", "a:b", "eve"], status=1,
         stderr=contains("a:b")),
    case("a newline in the shell", ["adduser", "-D", "-s", "/bin/sh\nroot::0:0::/:/bin/sh", "eve"],
         status=1, stderr=contains("invalid shell")),
    case("a slash in a name", "adduser -D e/ve", status=1, stderr=contains("invalid name")),
    case("a dot-dot name", "addgroup ..", status=1, stderr=contains("invalid name")),
    case("a comma in a name", "addgroup a,b", status=1, stderr=contains("invalid name")),
    case("a user that exists", "adduser -D root", status=1, stderr="adduser: user 'root' in use\n"),
    case("a gid that is taken", "addgroup -g 1000 other", status=1,
         stderr="addgroup: gid '1000' in use\n"),
    case("a uid that is taken", "adduser -D -u 0 other", status=1,
         stderr="adduser: uid '0' in use\n"),
    case("an unknown group", "adduser -D -G nosuch eve", status=1,
         stderr="adduser: unknown group nosuch\n"),
    case("-g with a member", "addgroup -g 5 root root", status=1, stderr=contains("Usage")),
    case("an unknown user", "deluser nosuch", status=1, stderr="deluser: unknown user nosuch\n"),
)
def test_refusals_change_nothing(accounts, case):
    accounts.check(case)
    assert text(accounts, "etc/passwd") == PASSWD
    assert text(accounts, "etc/group") == GROUP


def test_shadow_files_that_fail_fail_the_command(accounts):
    for name in ("etc/shadow", "etc/gshadow"):
        os.remove(accounts.path(name))
    result = accounts.run("adduser -D -H amy")
    assert (result.status, result.stderr) == (0, ""), "missing shadow files are no error"
    # Without -D, passwd's success must not hide the failure before it.
    for broken, command in (("etc/gshadow", "addgroup grp"), ("etc/gshadow", "adduser -D -H bea"),
                            ("etc/shadow", "adduser -D -H cy"),
                            ("etc/gshadow", "adduser -H dee")):
        os.makedirs(accounts.path(broken))
        result = accounts.run(command, stdin="secret\nsecret\n")
        assert result.status == 1 and f"/{broken}: Is a directory" in result.stderr, command
        os.rmdir(accounts.path(broken))


def test_system_ids_run_out(accounts):
    accounts.write("etc/group", GROUP + "".join(f"g{n}:x:{n}:\n" for n in range(100, 1000)))
    result = accounts.run("addgroup -S one-more")
    assert (result.status, result.stderr) == (1, "addgroup: no gids left\n")


def test_users_and_groups_are_removed(accounts):
    for command in ("addgroup staff", "adduser -D alice", "addgroup alice staff",
                    "adduser -D -G staff bob"):
        assert accounts.run(command).status == 0, command
    result = accounts.run("delgroup staff")
    assert (result.status, result.stderr) == (
        1, "delgroup: 'bob' still has 'staff' as their primary group!\n")
    accounts.write("home/alice/file", "x")
    assert accounts.run("deluser --remove-home alice").status == 0
    assert "alice" not in text(accounts, "etc/passwd") + text(accounts, "etc/shadow")
    assert "alice" not in text(accounts, "etc/group") + text(accounts, "etc/gshadow")
    assert not os.path.exists(accounts.path("home/alice"))
    assert accounts.run("delgroup bob staff").status == 0
    # In no member list at all: nothing to say.
    assert accounts.run("adduser -D -H dan").status == 0
    result = accounts.run("deluser dan")
    assert (result.status, result.stderr) == (0, "")
    assert "dan" not in text(accounts, "etc/group") + text(accounts, "etc/gshadow")


def test_a_home_not_the_users_own_is_kept(accounts):
    accounts.write("etc/passwd", PASSWD + "eve:x:1500:1500::/:/bin/sh\n"
                                          "mallory:x:1501:1501::/home/shared:/bin/sh\n")
    accounts.write("home/shared/data", "everyone's\n")
    for user in ("eve", "mallory"):
        result = accounts.run(f"deluser --remove-home {user}")
        assert result.status == 0 and "not removing" in result.stderr, user
    assert text(accounts, "home/shared/data") == "everyone's\n"
    assert "eve" not in text(accounts, "etc/passwd")


def test_shells(accounts):
    accounts.write("etc/shells", "/bin/sh\n/bin/ash\n")
    assert accounts.run("add-shell /bin/ash /bin/vesh /bin/vesh").status == 0
    assert text(accounts, "etc/shells") == "/bin/sh\n/bin/ash\n/bin/vesh\n"
    assert accounts.run("remove-shell /bin/sh /bin/nosuch").status == 0
    assert text(accounts, "etc/shells") == "/bin/ash\n/bin/vesh\n"
