"""tftp against tftpd-hpa and against scripted servers, and tftpd, served
as a super-server would, against curl, tftp-hpa's client and scripted
clients, all on the loopback of the sandbox."""

import os
import sys
import textwrap

import pytest

from cases import check_text, contains
from daemons import Background, read_or_empty, wait_for
from peers import peer
from served import Served

PORT = 6969
PEER_PORT = 6970
# Past 65535 blocks of 512 bytes, so that the block number wraps to 0.
WRAPPING_SIZE = 65536 * 512 + 1000

# A server of the tests' own on PEER_PORT, for one request: it writes READY
# once bound, logs every packet it receives to LOG (one repr a line) and
# answers as the scenario says.
SCRIPTED_SERVER = textwrap.dedent(r"""
    import socket, struct, sys, time
    scenario, ready, log_path = sys.argv[1:4]
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", %d))
    log = open(log_path, "w")
    open(ready, "w").close()
    request, client = listener.recvfrom(2048)
    start = time.monotonic()
    log.write(repr(request) + "\n"); log.flush()
    port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    port.bind(("127.0.0.1", 0))
    port.settimeout(20)
    def send(packet):
        port.sendto(packet, client)
    def data(number, payload):
        send(struct.pack("!HH", 3, number) + payload)
    def expect():
        packet, _ = port.recvfrom(70000)
        log.write(repr(packet) + "\n"); log.flush()
    if scenario == "no-options":
        data(1, b"a" * 512); expect(); data(2, b"b" * 100); expect()
    elif scenario == "oack-without-blksize":
        send(b"\0\6tsize\0" b"612\0"); expect()
        data(1, b"a" * 512); expect(); data(2, b"b" * 100); expect()
    elif scenario == "oack-larger":
        send(b"\0\6blksize\0" b"2048\0"); expect()
    elif scenario == "abort":
        data(1, b"a" * 512); expect(); send(b"\0\5\0\1gone\0")
    elif scenario == "silent":
        listener.settimeout(4)
        try:
            while True:
                packet, _ = listener.recvfrom(2048)
                log.write("%%.3f %%r\n" %% (time.monotonic() - start, packet)); log.flush()
        except socket.timeout:
            pass
""" % PEER_PORT)


class Namespace:
    """The sandbox's namespaces, kept by an idle process, where host
    programs and our commands meet."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.idle = Background(sandbox, "sleep 600")
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")
        self.servers = []

    def run(self, command, stdin=""):
        return self.idle.run_inside(command, stdin=stdin)

    def start_scripted_server(self, scenario):
        ready = self.sandbox.path("tmp/peer.ready")
        self.log_path = self.sandbox.path("tmp/peer.log")
        self.servers.append(self.idle.popen_inside(
            ["net"], [sys.executable, "-c", SCRIPTED_SERVER, scenario, ready, self.log_path]))
        wait_for(lambda: os.path.exists(ready), "the scripted server")

    def wait_scripted_server(self):
        self.servers[-1].wait(timeout=30)
        return read_or_empty(self.log_path).decode().splitlines()

    def start_tftpd_hpa(self, root):
        self.servers.append(self.idle.popen_inside(
            ["net"], [peer("in.tftpd"), "-4", "-L", "-l", "-a", f":{PEER_PORT}", "-u", "root",
                      "-c", "-p", "-s", root]))
        self.idle.wait_bound(PEER_PORT, "udp")

    def close(self):
        for server in self.servers:
            if server.poll() is None:
                server.kill()
            server.wait()
        self.idle.stop()


@pytest.fixture
def namespace(sandbox):
    space = Namespace(sandbox)
    yield space
    space.close()


@pytest.fixture
def tftpd(sandbox):
    started = []

    def start(options="-c /srv"):
        os.makedirs(sandbox.path("srv"), exist_ok=True)
        started.append(Served(sandbox, f"tftpd {options}", PORT, udp=True))
        return started[-1]

    yield start
    for service in started:
        service.stop()
    sandbox.check_sanitizer_reports()


def progress_free(stderr):
    """The messages of a client, without its progress lines."""
    return "".join(line + "\n" for line in stderr.splitlines() if "ETA" not in line)


# ---- tftp against tftpd-hpa. ----------------------------------------------

@pytest.mark.parametrize("size,block", [(3_000_000, 1468), (1024, 512), (WRAPPING_SIZE, 512),
                                        (1000, 24)],
                         ids=["negotiated blocks", "whole blocks", "wrapped block numbers",
                              "smallest blocks"])
def test_tftp_gets_and_puts_with_tftpd_hpa(namespace, sandbox, tmp_path, size, block):
    served = tmp_path / "served"
    served.mkdir()
    content = os.urandom(size)
    (served / "file").write_bytes(content)
    namespace.start_tftpd_hpa(str(served))
    result = namespace.run(f"tftp -g -b {block} -r file -l /tmp/got 127.0.0.1 {PEER_PORT}")
    assert result.returncode == 0, result.stderr
    assert progress_free(result.stderr) == ""
    assert sandbox.read("tmp/got") == content
    result = namespace.run(f"tftp -b {block} -l /tmp/got -c put back 127.0.0.1 {PEER_PORT}")
    assert result.returncode == 0, result.stderr
    assert (served / "back").read_bytes() == content


@pytest.mark.parametrize("command,stderr", [
    ("tftp -g -b 23 -r f 127.0.0.1", "tftp: bad blocksize '23'\n"),
    ("tftp -g -b 65465 -r f 127.0.0.1", "tftp: bad blocksize '65465'\n"),
    ("tftp -g -p -r f 127.0.0.1", contains("Usage")),
    ("tftp -r f 127.0.0.1", contains("Usage")),
    ("tftp -g 127.0.0.1", contains("Usage")),
    ("tftp -p -l /tmp/nosuch 127.0.0.1", "tftp: can't open '/tmp/nosuch': No such file or directory\n"),
], ids=["block too small", "block too large", "both directions", "no direction", "no file",
        "missing file"])
def test_tftp_refuses_bad_use(sandbox, command, stderr):
    result = sandbox.run(command)
    assert result.status == 1
    check_text("stderr", stderr, result.stderr)


# ---- tftp against scripted servers. ----------------------------------------

@pytest.mark.parametrize("scenario,block,status,stderr,content", [
    ("no-options", 1024, 0, "tftp: falling back to blocksize 512\n", b"a" * 512 + b"b" * 100),
    ("no-options", 512, 0, "", b"a" * 512 + b"b" * 100),
    ("oack-without-blksize", 1024, 0, "", b"a" * 512 + b"b" * 100),
    ("oack-larger", 1024, 1, "tftp: bad blocksize '2048'\n", None),
], ids=["options ignored", "only tsize asked", "oack without blksize", "oack block too large"])
def test_tftp_negotiation(namespace, sandbox, scenario, block, status, stderr, content):
    namespace.start_scripted_server(scenario)
    result = namespace.run(f"tftp -g -b {block} -r file -l /tmp/got 127.0.0.1 {PEER_PORT}")
    log = namespace.wait_scripted_server()
    assert (result.returncode, progress_free(result.stderr)) == (status, stderr)
    if content is None:
        assert log[-1] == repr(b"\0\5\0\x08bad option\0")
        assert not os.path.exists(sandbox.path("tmp/got"))
    else:
        assert sandbox.read("tmp/got") == content
        assert log[-1] == repr(b"\0\4\0\2")


@pytest.mark.parametrize("existing", [True, False], ids=["existing file kept", "new file removed"])
def test_tftp_failed_get_removes_only_what_it_made(namespace, sandbox, existing):
    if existing:
        sandbox.write("tmp/got", "precious")
    namespace.start_scripted_server("abort")
    result = namespace.run(f"tftp -g -r file -l /tmp/got 127.0.0.1 {PEER_PORT}")
    namespace.wait_scripted_server()
    assert result.returncode == 1
    assert progress_free(result.stderr) == "tftp: server error: (1) gone\n"
    assert os.path.exists(sandbox.path("tmp/got")) == existing


def test_tftp_sends_an_unanswered_request_twelve_times(namespace, sandbox):
    namespace.start_scripted_server("silent")
    result = namespace.run(f"tftp -g -r file -l /tmp/got 127.0.0.1 {PEER_PORT}")
    log = namespace.wait_scripted_server()
    assert (result.returncode, result.stderr) == (1, "tftp: timeout\n")
    assert len(log) == 12
    times = [0.0] + [float(line.split()[0]) for line in log[1:]]
    waits = [b - a for a, b in zip(times, times[1:])]
    expected = [0.15, 0.225, 0.3375, 0.506, 0.759, 1.139, 1.709, 2.0, 2.0, 2.0, 2.0]
    for wait, want in zip(waits, [0.1] + expected):
        assert want - 0.02 <= wait <= want + 0.5, waits


# ---- tftpd against curl, tftp-hpa and scripted clients. --------------------

def test_tftpd_serves_curl(tftpd, sandbox, tmp_path):
    service = tftpd()
    content = os.urandom(WRAPPING_SIZE)
    sandbox.write("srv/big", content)
    for block in (1468, 512):
        result = service.client([peer("curl"), "-sS", "--tftp-blksize", block, "-o",
                                 tmp_path / "got", f"tftp://127.0.0.1:{PORT}/big"])
        assert result.returncode == 0, result.stderr
        assert (tmp_path / "got").read_bytes() == content
    (tmp_path / "up").write_bytes(content[:100_000])
    result = service.client([peer("curl"), "-sS", "--tftp-blksize", 1024, "-T", tmp_path / "up",
                             f"tftp://127.0.0.1:{PORT}/uploaded"])
    assert result.returncode == 0, result.stderr
    assert sandbox.read("srv/uploaded") == content[:100_000]


def test_tftpd_serves_tftp_hpa(tftpd, sandbox, tmp_path):
    service = tftpd("-c -u nobody /srv")
    os.chmod(sandbox.path("srv"), 0o777)
    sandbox.write("srv/exact", os.urandom(1024), mode=0o644)
    result = service.client([peer("tftp"), "-m", "binary", "127.0.0.1", PORT, "-c", "get",
                             "exact", tmp_path / "got"])
    assert result.returncode == 0 and "Error" not in result.stdout, result.stdout
    assert (tmp_path / "got").read_bytes() == sandbox.read("srv/exact")
    (tmp_path / "put").write_bytes(b"from tftp-hpa\n")
    result = service.client([peer("tftp"), "-m", "binary", "127.0.0.1", PORT, "-c", "put",
                             tmp_path / "put", "new"])
    assert result.returncode == 0 and "Error" not in result.stdout, result.stdout
    assert sandbox.read("srv/new") == b"from tftp-hpa\n"
    assert os.stat(sandbox.path("srv/new")).st_uid == 65534


# Sends a request to tftpd and prints the first answer.
ASK = textwrap.dedent(r"""
    import socket, sys
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(20)
    client.sendto(eval(sys.argv[1]), ("127.0.0.1", %d))
    print(repr(client.recvfrom(1000)[0]))
""" % PORT)


@pytest.mark.parametrize("options,request_bytes,answer", [
    ("/srv", b"\0\1.hidden\0octet\0", b"\0\5\0\0dot in file name\0"),
    ("/srv", b"\0\1a/../b\0octet\0", b"\0\5\0\0dot in file name\0"),
    ("/srv", b"\0\1file\0netascii\0", b"\0\5\0\0mode is not 'octet'\0"),
    ("/srv", b"\0\1file", b"\0\5\0\0mode is not 'octet'\0"),
    ("/srv", b"\0\3\0\1", b"\0\5\0\0malformed packet\0"),
    ("/srv", b"\0\1file\0octet\0blksize\0" b"23\0", b"\0\5\0\x08bad option\0"),
    ("/srv", b"\0\2missing\0octet\0", b"\0\5\0\1can't open file\0"),
    ("-r -c /srv", b"\0\2file\0octet\0", b"\0\5\0\0write error\0"),
    ("/srv", b"\0\1file\0OCTET\0", b"\0\3\0\1content\n"),
    ("/srv", b"\0\1file\0octet\0tsize\0" b"0\0", b"\0\6tsize\0" b"8\0"),
    ("/srv", b"\0\1file\0octet\0blksize\0" b"65500\0", b"\0\6blksize\0" b"65464\0"),
], ids=["leading dot", "dot after slash", "mode", "no mode", "not a request", "bad block size",
        "write without create", "read only", "plain read", "tsize", "largest block"])
def test_tftpd_requests(tftpd, sandbox, options, request_bytes, answer):
    sandbox.write("srv/file", "content\n")
    service = tftpd(options)
    out = service.client([sys.executable, "-c", ASK, repr(request_bytes)]).stdout
    assert out == repr(answer) + "\n"
    assert sandbox.read("srv/file") == b"content\n"


# Writes one block of an upload to tftpd, then gives up with an ERROR.
ABORTED_UPLOAD = textwrap.dedent(r"""
    import socket, struct, sys
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(20)
    client.sendto(b"\0\2" + sys.argv[1].encode() + b"\0octet\0", ("127.0.0.1", %d))
    answer, server = client.recvfrom(100)
    assert answer == b"\0\4\0\0", answer
    client.sendto(struct.pack("!HH", 3, 1) + b"x" * 512, server)
    assert client.recvfrom(100)[0] == b"\0\4\0\1"
    client.sendto(b"\0\5\0\0stop\0", server)
""" % PORT)


@pytest.mark.parametrize("name,kept", [("old", True), ("new", False)],
                         ids=["existing file kept", "new file removed"])
def test_tftpd_aborted_upload_removes_only_what_it_made(tftpd, sandbox, name, kept):
    sandbox.write("srv/old", "precious\n")
    service = tftpd("-c /srv")
    result = service.client([sys.executable, "-c", ABORTED_UPLOAD, name])
    assert result.returncode == 0, result.stderr
    assert "server error: (0) stop" in service.log() and "status 1" in service.log()
    assert os.path.exists(sandbox.path(f"srv/{name}")) == kept


def test_tftpd_needs_a_datagram_socket(sandbox):
    result = sandbox.run("tftpd", stdin="")
    assert result.status == 1 and "Usage" in result.stderr


def test_tftpd_u_takes_its_groups_from_outside_the_new_root(tftpd, sandbox):
    # The account files inside the served tree, where a client may have put
    # them, name nobody in root's group; the real ones do not.
    sandbox.write("etc/group", "root:x:0:\nnogroup:x:65534:\n")
    sandbox.write("srv/etc/passwd", "nobody:x:65534:65534:nobody:/:/bin/false\n")
    sandbox.write("srv/etc/group", "root:x:0:nobody\n")
    sandbox.write("srv/secret", "for root's group\n", mode=0o640)
    os.chmod(sandbox.path("srv"), 0o755)
    service = tftpd("-u nobody /srv")
    out = service.client([sys.executable, "-c", ASK, repr(b"\0\1secret\0octet\0")]).stdout
    assert out == repr(b"\0\5\0\1can't open file\0") + "\n"
