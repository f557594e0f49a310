"""ftpget and ftpput against an independent FTP server (pyftpdlib) on the
loopback of the sandbox."""

import os
import subprocess
import sys

import pytest

from daemons import Background, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 2121
TARGET = f"-P {PORT} -u alice -p secret 127.0.0.1"


class FtpPeer:
    def __init__(self, sandbox, quirks):
        self.sandbox = sandbox
        os.makedirs(sandbox.path("srv"), exist_ok=True)
        self.idle = Background(sandbox, "sleep 600")
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")
        ready = sandbox.path("tmp/peer.ready")
        self.log_path = sandbox.path("tmp/peer.log")
        self.server = self.idle.popen_inside(
            ["net"], [sys.executable, os.path.join(HERE, "pyftpd_peer.py"), sandbox.path("srv"),
                      str(PORT), ready, self.log_path, *quirks],
            stdout=open(sandbox.path("tmp/peer.out"), "wb"), stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.exists(ready) or self.server.poll() is not None, "the server")
        assert self.server.poll() is None, open(sandbox.path("tmp/peer.out")).read()

    def run(self, command, stdin=""):
        return self.idle.run_inside(command, stdin=stdin)

    def commands(self):
        with open(self.log_path) as f:
            return [line.split(" ")[0] for line in f.read().splitlines()]

    def close(self):
        self.server.kill()
        self.server.wait()
        self.idle.stop()


@pytest.fixture
def ftp_peer(sandbox):
    try:
        import pyftpdlib  # noqa: F401
    except ImportError:
        if os.environ.get("CI"):
            pytest.fail("python3-pyftpdlib is not installed")
        pytest.skip("python3-pyftpdlib is not installed")
    started = []

    def start(*quirks):
        started.append(FtpPeer(sandbox, quirks))
        return started[-1]

    yield start
    for peer in started:
        peer.close()


def test_download_and_upload_round_trip(ftp_peer, sandbox):
    peer = ftp_peer()
    content = os.urandom(300_000)
    sandbox.write("srv/remote.bin", content)
    result = peer.run(f"ftpget -v {TARGET} /tmp/local.bin remote.bin")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"Connecting to 127.0.0.1 (127.0.0.1:{PORT})\n"
    assert "ftpget: cmd PASS ****\n" in result.stderr and "secret" not in result.stderr
    assert "ftpget: cmd USER alice\n" in result.stderr
    assert sandbox.read("tmp/local.bin") == content
    assert peer.commands() == ["USER", "PASS", "TYPE", "EPSV", "SIZE", "RETR", "QUIT"]

    result = peer.run(f"ftpput {TARGET} copy.bin /tmp/local.bin")
    assert result.returncode == 0, result.stderr
    assert sandbox.read("srv/copy.bin") == content
    assert (result.stdout, result.stderr) == ("", "")


def test_standard_input_and_output_and_anonymous_login(ftp_peer, sandbox):
    peer = ftp_peer()
    result = peer.run(f"ftpput -P {PORT} 127.0.0.1 piped.txt -", stdin="from a pipe\n")
    assert result.returncode == 0, result.stderr
    assert sandbox.read("srv/piped.txt") == b"from a pipe\n"
    result = peer.run(f"ftpget -c -P {PORT} 127.0.0.1 - piped.txt")
    assert (result.returncode, result.stdout) == (0, "from a pipe\n"), result.stderr
    assert "REST" not in peer.commands()


@pytest.mark.parametrize("quirk,local,expected,rest_sent", [
    ("", b"abcd", b"abcd456789", True),
    ("no-rest", b"abcd", b"0123456789", True),
    ("no-size", b"abcd", b"0123456789", False),
    ("", b"", b"0123456789", False),
], ids=["continued", "restart refused", "size refused", "empty local file"])
def test_continue_a_partial_download(ftp_peer, sandbox, quirk, local, expected, rest_sent):
    peer = ftp_peer(*([quirk] if quirk else []))
    sandbox.write("srv/digits", "0123456789")
    sandbox.write("tmp/digits", local)
    result = peer.run(f"ftpget -c {TARGET} /tmp/digits digits")
    assert result.returncode == 0, result.stderr
    assert sandbox.read("tmp/digits") == expected
    assert ("REST" in peer.commands()) == rest_sent


def test_a_server_without_extended_passive_is_asked_for_passive(ftp_peer, sandbox):
    peer = ftp_peer("no-epsv")
    sandbox.write("srv/f", "data\n")
    result = peer.run(f"ftpget {TARGET} /tmp/f f")
    assert result.returncode == 0, result.stderr
    assert sandbox.read("tmp/f") == b"data\n"
    assert peer.commands()[3:5] == ["EPSV", "PASV"]


@pytest.mark.parametrize("command,message", [
    (f"ftpget -P {PORT} -u alice -p wrong 127.0.0.1 /tmp/x f",
     "ftpget: unexpected server response to PASS: 530 Authentication failed.\n"),
    (f"ftpget {TARGET} /tmp/x missing",
     "ftpget: unexpected server response to RETR: 550 No such file or directory.\n"),
    (f"ftpget -c {TARGET} /tmp/nosuch f", "ftpget: stat: No such file or directory\n"),
    (f"ftpput {TARGET} f /tmp/nosuch", "ftpput: can't open '/tmp/nosuch': No such file or directory\n"),
    ("ftpget -P 2 127.0.0.1 /tmp/x f", "ftpget: can't connect to remote host (127.0.0.1): Connection refused\n"),
], ids=["wrong password", "missing remote file", "continue without local file",
        "missing local file", "no server"])
def test_failures_are_reported(ftp_peer, sandbox, command, message):
    peer = ftp_peer()
    sandbox.write("srv/f", "data\n")
    result = peer.run(command)
    assert (result.returncode, result.stderr) == (1, message)
    assert not os.path.exists(sandbox.path("tmp/x"))


@pytest.mark.parametrize("arguments", [
    ["-u", "alice\r\nDELE f", "/tmp/x", "f"],
    ["-u", "alice", "-p", "secret\nDELE f", "/tmp/x", "f"],
    ["-u", "alice", "-p", "secret", "/tmp/x", "f\r\nDELE f"],
], ids=["user", "password", "remote name"])
def test_line_breaks_cannot_add_commands(ftp_peer, sandbox, arguments):
    peer = ftp_peer()
    sandbox.write("srv/f", "data\n")
    result = peer.run(["ftpget", "-P", str(PORT), "127.0.0.1", *arguments])
    assert result.returncode == 1
    assert "line break" in result.stderr and "secret" not in result.stderr
    assert os.path.exists(sandbox.path("srv/f"))
    assert not os.path.exists(peer.log_path)
