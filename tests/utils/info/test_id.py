"""id, groups, whoami, logname and hostid."""

import pytest

from cases import case, cases, contains

PASSWD = ("root:x:0:0:root:/root:/bin/sh\n"
          "alice:x:1000:100:Alice:/home:/bin/sh\n"
          "bob:x:1001:4242:Bob:/home:/bin/sh\n")
GROUP = "root:x:0:\nstaff:x:100:bob\nwheel:x:10:alice,bob\ndev:x:20:alice\n"


@pytest.fixture
def accounts(sandbox):
    sandbox.write("etc/passwd", PASSWD)
    sandbox.write("etc/group", GROUP)
    return sandbox


@cases(
    case("a user", "id alice", stdout="uid=1000(alice) gid=100(staff) groups=100(staff),10(wheel),"
         "20(dev)\n"),
    case("a group without a name is a bare number", "id bob",
         stdout="uid=1001(bob) gid=4242 groups=4242,100(staff),10(wheel)\n"),
    case("-u", "id -u alice", stdout="1000\n"),
    case("-un", "id -un alice", stdout="alice\n"),
    case("-g -r", "id -gr alice", stdout="100\n"),
    case("-G leaves out the primary group", "id -G alice", stdout="100 10 20\n"),
    case("-Gn", "id -Gn alice", stdout="staff wheel dev\n"),
    case("-gn without a name", "id -gn bob", status=1, stdout="4242\n",
         stderr="id: unknown ID 4242\n"),
    case("-un of the process", "id -un", stdout="root\n"),
    case("the process as root", "id -u", stdout="0\n"),
    case("an unknown user", "id nosuch", status=1, stderr="id: unknown user nosuch\n"),
    case("-u and -g exclude each other", "id -u -g", status=1, stderr=contains("Usage:")),
    case("-n needs -u, -g or -G", "id -n", status=1, stderr=contains("Usage:")),
    case("-r needs -u, -g or -G", "id -r", status=1, stderr=contains("Usage:")),
    case("one user at most", "id alice bob", status=1, stderr=contains("Usage:")),
    case("groups of a user", "groups alice", stdout="staff wheel dev\n"),
    case("groups takes no options", "groups -n", status=1, stderr=contains("Usage:")),
    case("whoami", "whoami", stdout="root\n"),
    case("whoami takes no operands", "whoami x", status=1, stderr=contains("Usage:")),
    case("logname without a login record", "logname", status=1,
         stderr=contains("logname: getlogin")),
    case("hostid from the file", "hostid", stdout="12345678\n",
         files={"etc/hostid": bytes.fromhex("78563412")}),
    case("hostid takes no operands", "hostid x", status=1, stderr=contains("Usage:")),
)
def test_id_and_friends(accounts, case):
    accounts.check(case)


def test_id_of_another_user_process(accounts):
    result = accounts.run("id", user=(1000, 20))
    assert result.stdout == "uid=1000(alice) gid=20(dev)\n"
    result = accounts.run("groups", user=(1001, 4242))
    assert (result.status, result.stdout) == (1, "4242\n")
    assert result.stderr == "groups: unknown ID 4242\n"


def test_whoami_without_a_name(accounts):
    result = accounts.run("whoami", user=(777, 777))
    assert (result.status, result.stderr) == (1, "whoami: unknown uid 777\n")


@pytest.mark.parametrize("command", ["id", "id -Gn", "groups", "whoami", "hostid"])
def test_lost_output(accounts, command):
    result = accounts.run(command, stdout_path="/dev/full")
    assert result.status == 1 and "standard output" in result.stderr
