"""passwd, chpasswd, cryptpw and mkpasswd on the sandbox's own files."""

import os

import pytest

from cases import case, cases, contains
from peers import run_peer

PASSWD = ("root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n"
          "bob:x:1001:1001::/home/bob:/bin/sh\nplain:OLDHASH:1002:1002::/:/bin/sh\n")
SHADOW = "root:!:19000:0:99999:7:::\nalice:$1$salt$hash:19000:0:99999:7:::\nbob::19000::::::\n"


@pytest.fixture
def accounts(sandbox):
    sandbox.write("etc/passwd", PASSWD)
    sandbox.write("etc/shadow", SHADOW, mode=0o600)
    sandbox.write("etc/group", "root:x:0:\n")
    return sandbox


def shadow_field(sandbox, user):
    for line in sandbox.read("etc/shadow").decode().splitlines():
        if line.startswith(user + ":"):
            return line.split(":")[1]


def test_lock_unlock_and_delete(accounts):
    assert accounts.run("passwd -l alice").status == 0
    assert shadow_field(accounts, "alice") == "!$1$salt$hash"
    again = accounts.run("passwd -l alice")
    assert (again.status, again.stderr) == (1, "passwd: password for alice is already locked\n")
    assert accounts.run("passwd -u alice").status == 0
    assert shadow_field(accounts, "alice") == "$1$salt$hash"
    unlocked = accounts.run("passwd -u alice")
    assert unlocked.stderr == "passwd: password for alice is already unlocked\n"
    assert accounts.run("passwd -d alice").status == 0
    assert shadow_field(accounts, "alice") == ""
    # An account without a shadow entry has its field in /etc/passwd.
    assert accounts.run("passwd -l plain").status == 0
    assert "plain:!OLDHASH:1002" in accounts.read("etc/passwd").decode()


@pytest.mark.parametrize("command", ["passwd -a sha512 alice", "passwd alice"])
def test_root_sets_a_password_on_a_terminal(accounts, terminal, command):
    term = terminal(command)
    term.wait_for_text("New password:")
    term.send("new secret 42\r")
    term.wait_for_text("Retype password:")
    term.send("new secret 42\r")
    term.wait_exit()
    field = shadow_field(accounts, "alice")
    assert field.startswith("$6$")
    salt = field.split("$")[2]
    assert run_peer("openssl", "passwd", "-6", "-salt", salt, "new secret 42",
                    text=True).stdout.strip() == field


def test_mismatch_and_no_input_leave_it(accounts, terminal):
    term = terminal("passwd alice")
    term.wait_for_text("New password:")
    term.send("one\r")
    term.wait_for_text("Retype password:")
    term.send("two\r")
    term.wait_exit()
    assert "Passwords don't match" in term.text()
    assert shadow_field(accounts, "alice") == "$1$salt$hash"
    result = accounts.run("passwd alice", stdin="")
    assert result.status == 1 and "password for alice is unchanged" in result.stderr


def test_an_ordinary_user_changes_only_their_own(accounts):
    accounts.make_private_binary()
    os.chmod(accounts.path("bin/korvane"), 0o4755)
    result = accounts.run("passwd bob", user=(1000, 1000))
    assert (result.status, result.stderr) == (1, "passwd: alice can't change password for bob\n")
    result = accounts.run("passwd -l alice", user=(1000, 1000))
    assert result.status == 1 and "Usage" in result.stderr


def test_chpasswd(accounts):
    result = accounts.run("chpasswd -c sha256", stdin="alice:first\nbob:second\nbroken\nplain:x\n")
    assert (result.status, result.stderr) == (1, "chpasswd: password for 'alice' changed\n"
                                                 "chpasswd: password for 'bob' changed\n"
                                                 "chpasswd: missing new password\n")
    assert shadow_field(accounts, "alice").startswith("$5$")
    assert "plain:OLDHASH:" in accounts.read("etc/passwd").decode()
    encrypted = accounts.run("chpasswd -e", stdin="bob:$6$abc$def\n")
    assert encrypted.status == 0 and shadow_field(accounts, "bob") == "$6$abc$def"
    forged = accounts.run("chpasswd -e", stdin="bob:x:0:0::/:/bin/sh\n")
    assert forged.status == 1 and shadow_field(accounts, "bob") == "$6$abc$def"
    assert "chpasswd: an error occurred updating password for bob" in forged.stderr


@cases(
    case("sha-512 with a salt", "cryptpw -m sha512 secret saltsalt",
         stdout="$6$saltsalt$" ),
    case("md5", "mkpasswd -m md5 -S abcdefgh secret", stdout="$1$abcdefgh$"),
    case("des reads standard input", "cryptpw -S ab", stdin="secret\n", stdout="ab"),
    case("nothing to read", "cryptpw", stdin="", stdout=""),
)
def test_cryptpw(accounts, case):
    result = accounts.run(case.command, stdin=case.stdin)
    assert result.status == 0 and result.stdout.startswith(case.stdout)
    # The peer no longer makes DES hashes; the library's tests hold those.
    if case.stdout.startswith("$"):
        method = {"$6$": "-6", "$1$": "-1"}[case.stdout[:3]]
        salt = case.stdout.split("$")[2]
        peer = run_peer("openssl", "passwd", method, "-salt", salt, "secret", text=True)
        assert result.stdout.strip() == peer.stdout.strip()
