"""whois against scripted whois servers on the sandbox's loopback, with
referrals between them."""

import json
import os
import sys

import pytest

from daemons import Background, read_or_empty, wait_for

SERVER_SCRIPT = os.path.join(os.path.dirname(__file__), "scripted_whois_server.py")
FIRST = "127.0.0.1:4343"
HOSTS = "".join(f"127.0.0.{n} whois{n}.test\n" for n in range(2, 14))


def referral(server):
    return f"Domain Name: EXAMPLE.TEST\r\n   Whois Server: {server.upper()}  \r\n"


class WhoisServers:
    def __init__(self, sandbox, table):
        self.sandbox = sandbox
        sandbox.write("etc/hosts", "127.0.0.1 localhost\n" + HOSTS)
        self.idle = Background(sandbox, "sleep 600")
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")
        ready = sandbox.path("tmp/whois.ready")
        self.log_path = sandbox.path("tmp/whois.log")
        table_path = sandbox.path("tmp/whois.json")
        with open(table_path, "w") as f:
            json.dump(table, f)
        self.server = self.idle.popen_inside(
            ["net"], [sys.executable, SERVER_SCRIPT, ready, self.log_path, table_path])
        wait_for(lambda: os.path.exists(ready), "the scripted servers")

    def run(self, arguments):
        return self.idle.run_inside(f"whois -h 127.0.0.1 -p 4343 {arguments}", timeout=60)

    def queries(self):
        return read_or_empty(self.log_path).decode("latin-1").splitlines()

    def close(self):
        self.server.kill()
        self.server.wait()
        self.idle.stop()


@pytest.fixture
def whois(sandbox):
    started = []

    def start(table):
        started.append(WhoisServers(sandbox, table))
        return started[-1]

    yield start
    for servers in started:
        servers.close()


CHAIN = {
    FIRST: {"answer": referral("whois2.test")},
    "127.0.0.2:43": {"answer": "Domain: example.test\nRegistrant: Someone\n"},
}


def test_referral_shows_the_last_answer(whois):
    servers = whois(CHAIN)
    result = servers.run("example.test")
    assert result.stdout == (
        "[Querying 127.0.0.1:4343 'example.test']\n"
        "[Redirected to whois2.test]\n"
        "[Querying whois2.test:43 'example.test']\n"
        "[whois2.test]\nDomain: example.test\nRegistrant: Someone\n")
    assert result.returncode == 0


def test_intermediate_answers_with_i(whois):
    servers = whois(CHAIN)
    result = servers.run("-i example.test")
    assert result.stdout == (
        "[Querying 127.0.0.1:4343 'example.test']\n"
        "[127.0.0.1]\nDomain Name: EXAMPLE.TEST\n   Whois Server: WHOIS2.TEST  \n"
        "[Redirected to whois2.test]\n"
        "[Querying whois2.test:43 'example.test']\n"
        "[whois2.test]\nDomain: example.test\nRegistrant: Someone\n")


def test_no_domain_line_asks_once_more_with_the_prefix(whois):
    servers = whois({FIRST: {"answer": "No match.\n",
                             "queries": {"domain example.test": "Still no match.\n"}}})
    result = servers.run("example.test")
    assert result.stdout == ("[Querying 127.0.0.1:4343 'example.test']\n"
                             "[Querying 127.0.0.1:4343 'domain example.test']\n"
                             "[127.0.0.1]\nStill no match.\n")
    assert servers.queries() == [f"{FIRST} example.test", f"{FIRST} domain example.test"]


def test_referral_to_the_server_asked_is_dropped(whois):
    servers = whois({FIRST: {"answer": referral("127.0.0.1")}})
    result = servers.run("example.test")
    assert result.stdout.endswith("[127.0.0.1]\n" + referral("127.0.0.1").replace("\r", ""))
    assert "Redirected" not in result.stdout


def test_referral_without_a_server_is_no_referral(whois):
    answer = "Domain Name: EXAMPLE.TEST\nWhois Server:   \nRegistrar: Someone\n"
    servers = whois({FIRST: {"answer": answer}})
    result = servers.run("example.test")
    assert result.stdout == ("[Querying 127.0.0.1:4343 'example.test']\n"
                             "[127.0.0.1]\n" + answer)
    assert result.returncode == 0


def test_servers_naming_each_other_stop(whois):
    servers = whois({FIRST: {"answer": referral("whois2.test")},
                     "127.0.0.2:43": {"answer": referral("whois3.test")},
                     "127.0.0.3:43": {"answer": referral("WHOIS2.test")}})
    result = servers.run("example.test")
    assert result.returncode == 0
    assert servers.queries() == [f"{FIRST} example.test", "127.0.0.2:43 example.test",
                                 "127.0.0.3:43 example.test"]
    assert result.stdout.endswith("[whois3.test]\n" + referral("whois2.test").replace("\r", ""))


def test_referral_chain_is_bounded(whois):
    table = {FIRST: {"answer": referral("whois2.test")}}
    for n in range(2, 14):
        table[f"127.0.0.{n}:43"] = {"answer": referral(f"whois{n + 1}.test")}
    servers = whois(table)
    result = servers.run("example.test")
    assert result.returncode == 0
    assert len(servers.queries()) == 8
    assert result.stdout.count("[Redirected to ") == 7
    assert result.stdout.endswith("[whois8.test]\n" + referral("whois9.test").replace("\r", ""))


def test_long_lines_and_long_answers(whois):
    long_line = "x" * 3000
    many = "".join(f"line {n:05d} " + "y" * 50 + "\n" for n in range(1000))
    servers = whois({FIRST: {"answer": "Domain: a\n" + long_line + "\n",
                             "queries": {}},
                     "127.0.0.1:4344": {"answer": "Domain: b\n" + many}})
    pieces = servers.run("example.test").stdout.split("\n")
    # A line read in pieces of 2047 bytes: each piece ends with a newline.
    assert pieces[2:5] == ["Domain: a", "x" * 2047, "x" * 953]
    cut = servers.idle.run_inside("whois -h 127.0.0.1 -p 4344 example.test", timeout=60).stdout
    answer = cut.split("[127.0.0.1]\n", 1)[1]
    # Reading stops after the line that took the answer past 32767 bytes.
    assert len(answer) > 32767 and len(answer) - 62 <= 32767
    assert answer == ("Domain: b\n" + many)[:len(answer)]


def test_unreachable_server(sandbox):
    result = sandbox.run("whois -h 127.0.0.1 -p 4399 example.test")
    assert result.status == 1
    assert "whois: can't connect to remote host" in result.stderr


@pytest.mark.parametrize("command, message", [
    ("whois", "Usage"),
    # A port past 65535 is refused, not taken modulo 65536.
    ("whois -h 127.0.0.1 -p 70000 example.test", "range"),
    ("whois -h 127.0.0.1 -p -1 example.test", "invalid number"),
], ids=["missing name", "port too large", "negative port"])
def test_bad_arguments(sandbox, command, message):
    result = sandbox.run(command)
    assert result.status == 1
    assert message in result.stderr
    assert "Querying" not in result.stdout
