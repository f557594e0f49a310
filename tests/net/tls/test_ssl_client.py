"""ssl_client against the machine's openssl s_server on the loopback of the
sandbox's own network namespace, with certificates of a throw-away CA."""

import os
import socket
import subprocess
import sys

import pytest

from daemons import Background, read_line
from peers import peer
from pki import Authority

sys.path.insert(0, os.path.dirname(__file__))

PORT = 4433
REQUEST = "GET / HTTP/1.0\r\n\r\n"
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    ca = Authority(str(tmp_path_factory.mktemp("pki")))
    ca.root("root")
    ca.root("ec_root", kind="p384")
    ca.root("stranger")
    ca.root("sha1_root", digest="sha1")
    ca.issue("rsa", "root")
    ca.issue("p256", "root", kind="p256")
    ca.issue("p384_leaf", "ec_root", kind="p384", digest="sha384")
    ca.issue("sha512_leaf", "root", digest="sha512")
    ca.issue("expired", "root", start="20200101000000Z", end="20210101000000Z")
    ca.issue("future", "root", start="20400101000000Z", end="20410101000000Z")
    ca.issue("untrusted", "stranger")
    ca.issue("below_sha1_root", "sha1_root")
    ca.issue("middle", "root", extensions="root")
    ca.issue("below_middle", "middle")
    ca.issue("not_ca", "root", extensions="not_ca")
    ca.issue("below_not_ca", "not_ca")
    ca.issue("wildcard", "root", names="DNS:*.example.test")
    ca.issue("odd_extension", "root", extensions="server_odd")
    ca.bundle("trusted.pem", "root", "ec_root", "sha1_root")
    ca.bundle("middle_chain.pem", "middle")
    ca.bundle("not_ca_chain.pem", "not_ca")
    return ca


class Server:
    """A sandbox that idles, with openssl s_server in its network namespace."""

    def __init__(self, sandbox, pki, leaf, options=(), chain=None, web_root=None):
        self.sandbox = sandbox
        self.daemon = Background(sandbox, "sleep 1000")
        self.daemon.__enter__()
        from daemons import wait_for
        wait_for(self.daemon.host_pids, "the sandbox")
        argv = [peer("openssl"), "s_server", "-accept", f"127.0.0.1:{PORT}",
                "-cert", pki.path(leaf + ".pem"), "-key", pki.path(leaf + ".key"),
                "-WWW" if web_root else "-www", *options]
        if chain:
            argv += ["-cert_chain", pki.path(chain)]
        self.openssl = self.daemon.popen_inside(["net"], argv, cwd=web_root or "/",
                                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                stderr=subprocess.STDOUT)
        line = ""
        while "ACCEPT" not in line:
            line = read_line(self.openssl.stdout)
            assert line, "openssl s_server did not start"
        sandbox.write("etc/ssl/trusted.pem", open(pki.path("trusted.pem")).read())

    def client(self, arguments, stdin=REQUEST, env=None):
        environment = dict(self.sandbox.environment(), SSL_CERT_FILE="/etc/ssl/trusted.pem")
        environment.update(env or {})
        return self.daemon.run_inside(["ssl_client", *arguments], stdin=stdin, env=environment)

    def close(self):
        self.openssl.kill()
        self.openssl.wait()
        self.daemon.__exit__(None, None, None)


@pytest.fixture
def server(sandbox, pki):
    started = []

    def start(leaf, *options, chain=None, web_root=None):
        started.append(Server(sandbox, pki, leaf, options, chain, web_root))
        return started[-1]

    yield start
    for each in started:
        each.close()


@pytest.mark.parametrize("leaf, suite, groups", [
    ("rsa", "ECDHE-RSA-AES128-SHA256", "X25519"),
    ("rsa", "ECDHE-RSA-AES128-GCM-SHA256", "X25519"),
    ("rsa", "ECDHE-RSA-AES128-GCM-SHA256", "P-256"),
    ("rsa", "AES128-SHA256", None),
    ("rsa", "AES256-SHA256", None),
    ("rsa", "AES128-GCM-SHA256", None),
    ("p256", "ECDHE-ECDSA-AES128-SHA256", "X25519"),
    ("p256", "ECDHE-ECDSA-AES128-GCM-SHA256", "P-256"),
    ("p384_leaf", "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519"),
    ("p384_leaf", "ECDHE-ECDSA-AES128-SHA256", "P-384"),
    ("sha512_leaf", "ECDHE-RSA-AES128-SHA256", "X25519"),
])
def test_every_suite_key_and_group(server, leaf, suite, groups):
    options = ["-cipher", suite] + (["-groups", groups] if groups else [])
    done = server(leaf, *options).client([f"127.0.0.1:{PORT}"])
    assert done.returncode == 0, done.stderr
    assert f"Cipher is {suite}" in done.stdout
    assert done.stdout.startswith("HTTP/1.0 200 ok")  # it answers only a whole request


@pytest.mark.parametrize("suite", ["ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"])
def test_download_over_many_records(server, tmp_path, suite):
    content = os.urandom(300_000)
    (tmp_path / "big").write_bytes(content)
    tls = server("rsa", "-cipher", suite, web_root=str(tmp_path))
    environment = dict(tls.sandbox.environment(), SSL_CERT_FILE="/etc/ssl/trusted.pem")
    argv, settings = tls.daemon.inside(["ssl_client", f"localhost:{PORT}"], env=environment)
    done = subprocess.run(argv, input=b"GET /big HTTP/1.0\r\n\r\n", capture_output=True,
                          **settings)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith(content)


@pytest.mark.parametrize("what, leaf, chain, arguments, status, message", [
    ("chain through an intermediate", "below_middle", "middle_chain.pem", [], 0, ""),
    # A trusted root's own signature is never checked, whatever its digest.
    ("root signed with SHA-1", "below_sha1_root", None, [], 0, ""),
    ("the host's name", "rsa", None, ["-n", "localhost"], 0, ""),
    ("wrong name", "rsa", None, ["-n", "other.example"], 1,
     "certificate is not valid for other.example"),
    ("wildcard for one label", "wildcard", None, ["-n", "www.example.test"], 0, ""),
    ("wildcard for two labels", "wildcard", None, ["-n", "a.b.example.test"], 1,
     "certificate is not valid for a.b.example.test"),
    ("wildcard for none", "wildcard", None, ["-n", "example.test"], 1, "not valid for"),
    ("numeric host without its address", "wildcard", None, [], 1,
     "certificate is not valid for 127.0.0.1"),
    ("expired", "expired", None, [], 1, "certificate has expired"),
    ("not yet valid", "future", None, [], 1, "certificate is not yet valid"),
    ("untrusted", "untrusted", None, [], 1, "unknown issuer"),
    ("issuer is no CA", "below_not_ca", "not_ca_chain.pem", [], 1, "issuer is not a CA"),
    ("intermediate not sent", "below_middle", None, [], 1, "unknown issuer"),
    ("unknown critical extension", "odd_extension", None, [], 1,
     "unknown critical certificate extension"),
])
def test_server_authentication(server, what, leaf, chain, arguments, status, message):
    done = server(leaf, chain=chain).client([*arguments, f"127.0.0.1:{PORT}"])
    assert done.returncode == status, (what, done.stderr)
    assert message in done.stderr
    if status == 0:
        assert "Cipher is" in done.stdout


def test_trust_store_from_a_directory(server, pki):
    tls = server("rsa")
    tls.sandbox.write("etc/ssl/dir/root.pem", open(pki.path("root.pem")).read())
    env = {"SSL_CERT_FILE": "/nonexistent", "SSL_CERT_DIR": "/etc/ssl/dir"}
    assert tls.client([f"localhost:{PORT}"], env=env).returncode == 0
    done = tls.client([f"localhost:{PORT}"], env={"SSL_CERT_FILE": "/nonexistent"})
    assert done.returncode == 1 and "unknown issuer" in done.stderr


RELAY = os.path.join(HERE, "tls_relay.py")


@pytest.mark.parametrize("leaf, suite, spoil, message", [
    ("rsa", "ECDHE-RSA-AES128-GCM-SHA256", "suite",
     "server chose cipher 0035, which was not offered"),
    ("rsa", "ECDHE-RSA-AES128-GCM-SHA256", "signature",
     "bad signature of the server's key exchange"),
    ("p256", "ECDHE-ECDSA-AES128-GCM-SHA256", "signature",
     "bad signature of the server's key exchange"),
    ("rsa", "ECDHE-RSA-AES128-SHA256", "certificate", "bad signature"),
    ("rsa", "ECDHE-RSA-AES128-GCM-SHA256", "record", "while expecting 'server finished'"),
    ("rsa", "AES128-SHA256", "record", "while expecting 'server finished'"),
    ("rsa", "ECDHE-RSA-AES128-GCM-SHA256", "length", "bad certificate"),
])
def test_hostile_relay(server, leaf, suite, spoil, message):
    tls = server(leaf, "-cipher", suite)
    relay = tls.daemon.popen_inside(["net"], [sys.executable, RELAY, str(PORT), str(PORT + 1),
                                              spoil], stdout=subprocess.PIPE)
    try:
        assert read_line(relay.stdout).strip() == "ready"
        done = tls.client([f"localhost:{PORT + 1}"])
    finally:
        relay.kill()
        relay.wait()
    assert done.returncode == 1, done.stderr
    assert message in done.stderr


def test_descriptors_given_by_the_caller(server, pki):
    """-s 3 with -n: no connection of its own, records on descriptor 3, and
    the name both sent and checked."""
    tls = server("untrusted", "-servername", "localhost", "-cert2", pki.path("rsa.pem"),
                 "-key2", pki.path("rsa.key"))
    program = tls.sandbox.path("usr/bin/ssl_client")
    script = (
        "import socket, subprocess, sys\n"
        f"s = socket.create_connection(('127.0.0.1', {PORT}))\n"
        "import os; os.dup2(s.fileno(), 3)\n"
        "done = subprocess.run(sys.argv[1:], input=b'GET / HTTP/1.0\\r\\n\\r\\n', pass_fds=(3,),"
        " capture_output=True)\n"
        "sys.stdout.buffer.write(done.stdout); sys.stderr.buffer.write(done.stderr)\n"
        "sys.exit(done.returncode)\n")
    env = dict(tls.sandbox.environment(), SSL_CERT_FILE=pki.path("trusted.pem"))
    good = tls.daemon.enter(["net"], [sys.executable, "-c", script, program, "-s", "3", "-n",
                                      "localhost"], env=env, text=True)
    assert good.returncode == 0, good.stderr
    assert "Cipher is" in good.stdout
    # Without a name the server answers with its first certificate, whose
    # issuer is not trusted: the chain is still checked.
    bad = tls.daemon.enter(["net"], [sys.executable, "-c", script, program, "-s", "3"],
                           env=env, text=True)
    assert bad.returncode == 1 and "unknown issuer" in bad.stderr


def test_usage_and_connection_errors(sandbox):
    usage = sandbox.run("ssl_client")
    assert usage.status == 1 and "-n NAME" in usage.stderr
    refused = sandbox.run(f"ssl_client 127.0.0.1:{PORT}")
    assert refused.status == 1 and refused.stderr


def test_certificate_request_gets_an_empty_list(server):
    """A server that asks for a certificate but needs none gets an empty
    list, and the handshake goes on."""
    done = server("rsa", "-verify", "1").client([f"127.0.0.1:{PORT}"])
    assert done.returncode == 0, done.stderr
    assert "Cipher is" in done.stdout
