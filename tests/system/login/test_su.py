"""su as root and, through a set-uid copy, as an ordinary user on a line of
the sandbox's devpts; sulogin's answers to the maintenance prompt."""

import os

import pytest

from accounts import NOBODY, PASSWORDS, make_accounts, make_setuid
from cases import case, cases
from terminal import driver_path


def relay(sandbox):
    if os.path.exists(sandbox.path("bin/pty_relay")):
        return "/bin/pty_relay"
    return sandbox.install(driver_path("pty_relay"))


@cases(
    case("a command with operands, the environment changed but not the directory",
         ["su", "alice", "-c", 'echo "$(id -u):$(id -g) $0|$1|$2 $HOME $PWD $USER $KEEP"',
          "zero", "one"], env={"KEEP": "kept"},
         stdout="1000:1000 zero|one| /home/alice /tmp alice kept\n"),
    case("- clears the environment and goes home",
         ["su", "-", "alice", "-c", 'echo "$0 $PWD $HOME $PATH [$KEEP]"'], env={"KEEP": "x"},
         stdout="-sh /home/alice /home/alice /bin:/usr/bin []\n"),
    case("-l is -", ["su", "-l", "-c", 'echo "$0 $PWD $USER"', "alice"],
         stdout="-sh /home/alice alice\n"),
    case("-p keeps the environment", ["su", "-p", "alice", "-c", 'echo "$HOME $KEEP"'],
         env={"KEEP": "kept"}, stdout="/root kept\n"),
    case("the account's own shell", ["su", "kept", "-c", "x"], stdout="kept shell [-c x]\n"),
    case("root may choose any shell", ["su", "-s", "/bin/sh", "kept", "-c", "echo chosen"],
         stdout="chosen\n"),
    case("an unknown user", "su nosuch", status=1, stderr="su: unknown user nosuch\n"),
)
def test_su_as_root(sandbox, case):
    make_accounts(sandbox)
    # A login shell reads it before the command.
    sandbox.write("etc/profile", "")
    sandbox.check(case)


def su_as_nobody(sandbox, terminal, arguments):
    make_accounts(sandbox, shells="/bin/sh\n")
    make_setuid(sandbox)
    return terminal(f"{relay(sandbox)} su {arguments}", user=NOBODY, columns=160)


def test_the_right_password_lets_an_ordinary_user_in(sandbox, terminal):
    term = su_as_nobody(sandbox, terminal, "alice -c 'echo now $(id -u)'")
    term.wait_for_text("Password:")
    term.send(PASSWORDS["alice"] + "\r")
    assert term.wait_exit() == 0
    assert "now 1000" in term.text() and PASSWORDS["alice"] not in term.text()


def test_a_wrong_password_lets_nobody_in(sandbox, terminal):
    term = su_as_nobody(sandbox, terminal, "-c 'echo now $(id -u)'")
    term.wait_for_text("Password:")
    term.send("wonderland\r")
    assert term.wait_exit() == 1
    assert "su: incorrect password" in term.text() and "now" not in term.text()


@pytest.mark.parametrize("typed, admitted", [("longpassXYZ", False), ("longpassword123", True)])
def test_a_password_set_by_chpasswd_counts_past_eight_characters(sandbox, terminal, typed,
                                                                  admitted):
    make_accounts(sandbox, shells="/bin/sh\n")
    assert sandbox.run("chpasswd", stdin="alice:longpassword123\n").status == 0
    make_setuid(sandbox)
    term = terminal(f"{relay(sandbox)} su alice -c 'echo now $(id -u)'", user=NOBODY, columns=160)
    term.wait_for_text("Password:")
    term.send(typed + "\r")
    assert term.wait_exit() == (0 if admitted else 1)
    assert ("now 1000" in term.text()) == admitted


def test_no_password_is_asked_for_an_account_without_one(sandbox, terminal):
    term = su_as_nobody(sandbox, terminal, "open -c 'echo now $(id -u)'")
    assert term.wait_exit() == 0
    assert "now 1003" in term.text() and "Password" not in term.text()


def test_an_account_with_a_shell_not_listed_keeps_it(sandbox, terminal):
    term = su_as_nobody(sandbox, terminal, "-s /bin/sh kept -c 'echo chosen'")
    term.wait_for_text("Password:")
    term.send(PASSWORDS["alice"] + "\r")
    assert term.wait_exit() == 0
    assert "su: using restricted shell" in term.text()
    assert "kept shell [-c echo chosen]" in term.text()


def sulogin(sandbox, terminal, arguments="", env=None):
    make_accounts(sandbox)
    return terminal(f"{relay(sandbox)} sulogin {arguments}", env=env, columns=160)


PROMPT = "Give root password for system maintenance\n(or type Control-D for normal startup):"


@pytest.mark.parametrize("arguments, keys", [("", "\x04"), ("{tty}", "\x04"), ("-t 1", "")])
def test_sulogin_goes_on_with_the_normal_start(sandbox, terminal, arguments, keys):
    term = sulogin(sandbox, terminal, arguments)
    term.wait_for_text(PROMPT)
    term.send(keys)
    assert term.wait_exit() == 0
    assert "sulogin: normal startup" in term.text()


def test_sulogin_starts_the_maintenance_shell_after_the_password(sandbox, terminal):
    term = sulogin(sandbox, terminal, env={"SUSHELL": "/bin/sh"})
    term.wait_for_text(PROMPT)
    term.send("wrong\r")
    term.wait_for_text("sulogin: Login incorrect", timeout=15)
    term.wait_for(lambda t: t.text().count("(or type Control-D") == 2)
    term.send(PASSWORDS["root"] + "\r")
    assert term.wait_exit() == 0
    assert "sulogin: starting shell for system maintenance\nshell -sh as 0:0" in term.text()


def test_sulogin_without_root(sandbox):
    sandbox.write("etc/passwd", "nobody:x:65534:65534:nobody:/home:/bin/false\n")
    result = sandbox.run("sulogin")
    assert (result.status, result.stderr) == (1, "sulogin: no password entry for root\n")
