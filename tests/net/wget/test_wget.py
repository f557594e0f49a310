"""wget against real servers on the loopback of the sandbox: a scripted HTTP
server for answers of every shape, lighttpd for ranges, pyftpdlib for FTP
and openssl s_server for https."""

import base64
import json
import os
import shutil
import subprocess
import sys

import pexpect
import pytest

from cases import case, cases, contains
from daemons import Background, wait_for
from peers import peer
from sandbox import shared_copy

HERE = os.path.dirname(os.path.abspath(__file__))
# The FTP server of the FTP clients' tests: the account alice, password
# "secret", and anonymous logins.
FTP_PEER = os.path.join(HERE, "..", "ftp", "pyftpd_peer.py")
HTTP_PORT = 8080
LIGHTTPD_PORT = 8081
FTP_PORT = 2121
TLS_PORT = 8443
HTTP = f"http://127.0.0.1:{HTTP_PORT}"


def answer(status="200 OK", body="", headers=None, length=True):
    """The raw bytes of an HTTP answer; length adds its Content-Length."""
    lines = [f"HTTP/1.1 {status}"]
    if length:
        lines.append(f"Content-Length: {len(body)}")
    lines += headers or []
    return {"raw": "\r\n".join(lines) + "\r\n\r\n" + body}


class Network:
    """A sandbox kept alive by an idle process, with servers started in its
    network namespace and wget run beside them."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.idle = Background(sandbox, "sleep 600", env={"KORVANE_SANDBOX_LIBRARIES": "1"})
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")
        self.servers = []
        os.makedirs(sandbox.path("srv"), exist_ok=True)

    def start(self, name, argv, ready=None, cwd=None):
        log = open(self.sandbox.path(f"tmp/{name}.out"), "wb")
        server = self.idle.popen_inside(["net"], argv, stdout=log, stderr=subprocess.STDOUT,
                                        cwd=cwd)
        self.servers.append(server)
        wait_for(lambda: (ready() if ready else False) or server.poll() is not None, name)
        assert server.poll() is None, open(self.sandbox.path(f"tmp/{name}.out")).read()
        return server

    def listening(self, port):
        out = self.idle.enter(["net"], [peer("ss"), "-Htln", f"sport = :{port}"], text=True)
        return out.stdout.strip() != ""

    def http(self, routes):
        """The scripted server with its routes: target -> answer."""
        self.sandbox.write("tmp/routes.json", json.dumps(routes))
        ready = self.sandbox.path("tmp/http.ready")
        self.start("http", [sys.executable, os.path.join(HERE, "http_peer.py"), str(HTTP_PORT),
                            self.sandbox.path("tmp/routes.json"),
                            self.sandbox.path("tmp/requests.log"), ready],
                   lambda: os.path.exists(ready))

    def requests(self):
        with open(self.sandbox.path("tmp/requests.log")) as f:
            return [json.loads(line) for line in f]

    def lighttpd(self):
        config = self.sandbox.path("tmp/lighttpd.conf")
        self.sandbox.write("tmp/lighttpd.conf",
                           f'server.document-root = "{self.sandbox.path("srv")}"\n'
                           f'server.bind = "127.0.0.1"\nserver.port = {LIGHTTPD_PORT}\n')
        self.start("lighttpd", [peer("lighttpd"), "-D", "-f", config],
                   lambda: self.listening(LIGHTTPD_PORT))

    def ftp(self, *quirks):
        pytest.importorskip("pyftpdlib")
        ready = self.sandbox.path("tmp/ftp.ready")
        self.start("ftp", [sys.executable, FTP_PEER,
                           self.sandbox.path("srv"), str(FTP_PORT), ready,
                           self.sandbox.path("tmp/ftp.log"), *quirks],
                   lambda: os.path.exists(ready))

    def ftp_commands(self):
        with open(self.sandbox.path("tmp/ftp.log")) as f:
            return f.read().splitlines()

    def tls(self, certificate, host="127.0.0.1", port=TLS_PORT):
        """openssl s_server answering GET with the files of srv; each answer
        ends when the connection does."""
        self.start("tls", [peer("openssl"), "s_server", "-quiet", "-WWW", "-accept",
                           f"{host}:{port}" if ":" not in host else f"[{host}]:{port}",
                           "-cert", certificate["cert"], "-key", certificate["key"]],
                   lambda: self.listening(port), cwd=self.sandbox.path("srv"))

    def give_openssl(self):
        """The machine's openssl, in a folder that PATH may name."""
        os.makedirs(self.sandbox.path("opt/tls"), exist_ok=True)
        shutil.copy2(shared_copy(peer("openssl")), self.sandbox.path("opt/tls/openssl"))

    def run(self, command, env=None, stdin=""):
        settings = {"env": self.sandbox.environment(env)}
        return self.idle.run_inside(command, stdin=stdin, **settings)

    def close(self):
        for server in self.servers:
            server.kill()
            server.wait()
        self.idle.stop()


@pytest.fixture
def network(sandbox):
    net = Network(sandbox)
    yield net
    net.close()


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """A certificate authority and two server certificates it signed: one
    for localhost, 127.0.0.1 and ::1, one for another host."""
    directory = tmp_path_factory.mktemp("pki")
    openssl = peer("openssl")

    def run(*args):
        subprocess.run([openssl, *args], cwd=directory, check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=test authority")
    made = {"ca": str(directory / "ca.pem")}
    for name, names in (("good", "DNS:localhost,IP:127.0.0.1,IP:::1"),
                        ("other", "DNS:other.example")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
            f"{name}.csr", "-subj", f"/CN={names.split(',')[0][4:]}")
        (directory / f"{name}.ext").write_text(f"subjectAltName={names}\n")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")
        made[name] = {"cert": str(directory / f"{name}.pem"), "key": str(directory / f"{name}.key")}
    return made


# ---- HTTP. -------------------------------------------------------------------

CHUNKED = ["Transfer-Encoding: chunked"]


@pytest.mark.parametrize("routes,url,name,content", [
    ({"/a.txt": answer(body="hello\n")}, "/a.txt", "a.txt", "hello\n"),
    ({"/": answer(body="root")}, "", "index.html", "root"),
    ({"/d/": answer(body="dir")}, "/d/", "index.html", "dir"),
    ({"/c": answer(body="5\r\nhello\r\n0\r\n\r\n", headers=CHUNKED, length=False)},
     "/c", "c", "hello"),
    ({"/c": answer(body="3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", headers=CHUNKED,
                   length=False)}, "/c", "c", "abc0123456789"),
    ({"/n": answer(body="no length" * 1000, length=False)}, "/n", "n", "no length" * 1000),
    ({"/i": {"raw": "HTTP/1.1 100 Continue\r\nX: y\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}, "/i", "i", "ok"),
    ({"/h": answer(body="long", headers=["X-Long: " + "v" * 10000])}, "/h", "h", "long"),
], ids=["length", "no path", "folder", "chunked", "two chunks", "no length", "continue",
        "long header line"])
def test_saves_the_body(network, sandbox, routes, url, name, content):
    network.http(routes)
    result = network.run(f"wget {HTTP}{url}")
    assert result.returncode == 0, result.stderr
    assert sandbox.read(f"tmp/{name}").decode() == content
    assert f"Connecting to 127.0.0.1:{HTTP_PORT} (127.0.0.1:{HTTP_PORT})\n" in result.stderr
    assert f"'{name}' saved\n" in result.stderr


def test_request_lines(network):
    """What each option puts into the request (-t and the -n family are
    ignored); the first rows mend a question mark or a hash straight after
    the host, and a '+' in the user part, which stays itself."""
    network.http({"/?a=1": answer(), "/": answer(), "/p": answer()})
    rows = [
        ("-q -O - 'http://127.0.0.1:8080?a=1'", "GET /?a=1 HTTP/1.1", []),
        ("-q -O - -t 3 -nv -nc --no-cache 'http://127.0.0.1:8080#frag'", "GET / HTTP/1.1",
         []),
        ("-q -O - -U agent7 http://u+1:p%40w@127.0.0.1:8080/p", "GET /p HTTP/1.1",
         ["User-Agent: agent7",
          "Authorization: Basic " + base64.b64encode(b"u+1:p@w").decode()]),
        ("-q -O - --header 'Host: chosen' --header 'host: lower' http://127.0.0.1:8080/p",
         "GET /p HTTP/1.1", ["Host: chosen", "host: lower"]),
    ]
    for options, request_line, wanted in rows:
        result = network.run(f"wget {options}")
        assert result.returncode == 0, (options, result.stderr)
        head = network.requests()[-1]["head"]
        assert head[0] == request_line, options
        for line in wanted:
            assert line in head, (options, head)
    head = network.requests()[-1]["head"]
    assert f"Host: 127.0.0.1:{HTTP_PORT}" not in head
    assert "Connection: close" in head


def test_post_data(network):
    network.http({"/form": answer(body="done")})
    result = network.run(f"wget -q -O - --post-data 'a=1&b=2' {HTTP}/form")
    assert (result.returncode, result.stdout) == (0, "done"), result.stderr
    request = network.requests()[0]
    assert request["head"][0] == "POST /form HTTP/1.1"
    assert "Content-Type: application/x-www-form-urlencoded" in request["head"]
    assert request["body"] == "a=1&b=2"


@pytest.mark.parametrize("location,target", [
    ("/abs/b", "/abs/b"),
    ("next.html", "/dir/next.html"),
    ("../up", "/up"),
    ("./sub/../same", "/dir/same"),
    ("?q=2", "/dir/start?q=2"),
    (f"//127.0.0.1:{HTTP_PORT}/net", "/net"),
    (f"{HTTP}/full", "/full"),
], ids=["absolute path", "relative", "parent", "dots", "query", "network path", "url"])
def test_redirection_targets(network, sandbox, location, target):
    """The first answer has a body of a given length, the last has no
    length: it must end with the connection, not as a premature close."""
    network.http({"/dir/start": answer("302 Found", body="moved",
                                       headers=[f"Location: {location}"]),
                  target: answer(body="arrived", length=False)})
    result = network.run(f"wget -O /tmp/out {HTTP}/dir/start")
    assert result.returncode == 0, result.stderr
    assert sandbox.read("tmp/out") == b"arrived"
    assert [r["head"][0] for r in network.requests()] == [
        "GET /dir/start HTTP/1.1", f"GET {target} HTTP/1.1"]
    assert result.stderr.count("Connecting to") == 1


@cases(
    case("307 is an error", ["wget", f"{HTTP}/t307"], status=1,
         stderr=contains("server returned error: HTTP/1.1 307")),
    case("404", ["wget", f"{HTTP}/none"], status=1,
         stderr=contains("server returned error: HTTP/1.1 404 Not Found")),
    case("cut body", ["wget", "-O", "/tmp/cut", f"{HTTP}/cut"], status=1,
         stderr=contains("connection closed prematurely")),
    case("bad chunk size", ["wget", "-O", "/tmp/c", f"{HTTP}/badchunk"], status=1,
         stderr=contains("bad chunk length 'zz'")),
    case("unknown encoding", ["wget", f"{HTTP}/gzip"], status=1,
         stderr=contains("transfer encoding 'gzip' is not supported")),
    case("garbage length", ["wget", f"{HTTP}/garbage"], status=1,
         stderr=contains("content-length 12x is garbage")),
    case("redirection loop", ["wget", f"{HTTP}/loop"], status=1,
         stderr=contains("too many redirections")),
    case("unknown scheme", ["wget", "gopher://h/"], status=1,
         stderr=contains("not an http or ftp url: gopher://h/")),
    case("line break in the path", ["wget", f"{HTTP}/a\r\nX-Evil: 1"], status=1,
         stderr=contains("bad URL")),
    case("line break in the user", ["wget", "http://a%0d%0aX:b@127.0.0.1:8080/"], status=1,
         stderr=contains("bad URL")),
    case("no URL", ["wget"], status=1, stderr=contains("Usage: wget")),
)
def test_failures(network, case):
    network.http({
        "/t307": answer("307 Temporary Redirect", headers=["Location: /x"]),
        "/cut": {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"},
        "/badchunk": answer(body="zz\r\n", headers=CHUNKED, length=False),
        "/gzip": answer(headers=["Transfer-Encoding: gzip"]),
        "/garbage": answer(headers=["Content-Length: 12x"], length=False),
        "/loop": answer("301 Moved", headers=["Location: /loop"]),
    })
    result = network.run(case.command)
    assert result.returncode == case.status, result.stderr
    assert case.stderr.matches(result.stderr), result.stderr
    if case.what.startswith("line break"):
        assert not os.path.exists(network.sandbox.path("tmp/requests.log"))


def test_existing_file_is_kept_without_O_and_O_takes_every_url(network, sandbox):
    network.http({"/f": answer(body="new")})
    sandbox.write("tmp/f", "old")
    result = network.run(f"wget {HTTP}/f")
    assert result.returncode == 1
    assert sandbox.read("tmp/f") == b"old"
    result = network.run(f"wget -q -O /tmp/f {HTTP}/f")
    assert (result.returncode, result.stderr) == (0, "")
    assert sandbox.read("tmp/f") == b"new"
    result = network.run(f"wget -q -O /tmp/f {HTTP}/f {HTTP}/f")
    assert sandbox.read("tmp/f") == b"newnew"


def test_standard_output_is_never_cut(network, sandbox):
    """An empty body written to standard output, a file that the shell
    appends to, leaves what the file holds."""
    network.http({"/empty": answer(), "/more": answer(body="more\n")})
    sandbox.write("tmp/log", "kept\n")
    result = network.run(["sh", "-c", f"wget -q -O - {HTTP}/empty >>/tmp/log && "
                                      f"wget -q -O - {HTTP}/more >>/tmp/log"])
    assert result.returncode == 0, result.stderr
    assert sandbox.read("tmp/log") == b"kept\nmore\n"


def test_server_response_and_spider(network):
    network.http({"/s": answer(body="x", headers=["X-Thing: value"])})
    result = network.run(f"wget -S --spider {HTTP}/s")
    assert result.returncode == 0, result.stderr
    assert "  HTTP/1.1 200 OK\n  Content-Length: 1\n  X-Thing: value\n" in result.stderr
    assert "remote file exists\n" in result.stderr
    assert not os.path.exists(network.sandbox.path("tmp/s"))


def test_log_file_takes_the_messages(network, sandbox):
    network.http({"/a": answer(body="a")})
    result = network.run(f"wget -o /tmp/wget.log -P /srv {HTTP}/a")
    assert (result.returncode, result.stderr) == (0, "")
    assert sandbox.read("srv/a") == b"a"
    assert b"'/srv/a' saved\n" in sandbox.read("tmp/wget.log")


# ---- Proxies. ----------------------------------------------------------------

def test_proxy(network):
    """The proxy gets the whole URL, an https one too (over a plain
    connection), with the method that the options ask for."""
    network.http({"http://example.test/p": answer(body="via"),
                  "https://secure.test/s": answer(body="plain")})
    env = {"http_proxy": f"http://pu:pp@127.0.0.1:{HTTP_PORT}"}
    result = network.run("wget -q -O - http://example.test/p", env=env)
    assert (result.returncode, result.stdout) == (0, "via"), result.stderr
    result = network.run("wget -q -O - https://secure.test/s", env=env)
    assert (result.returncode, result.stdout) == (0, "plain"), result.stderr
    result = network.run("wget -q -O - --post-data k=v http://example.test/p", env=env)
    assert result.returncode == 0, result.stderr
    heads = [r["head"] for r in network.requests()]
    assert [h[0] for h in heads] == ["GET http://example.test/p HTTP/1.1",
                                     "GET https://secure.test/s HTTP/1.1",
                                     "POST http://example.test/p HTTP/1.1"]
    assert "Host: example.test" in heads[0]
    assert "Proxy-Authorization: Basic " + base64.b64encode(b"pu:pp").decode() in heads[0]
    result = network.run(f"wget -Y off -q -O - {HTTP}/direct", env=env)
    assert result.returncode == 1 and "404" in result.stderr


# ---- Continuing and time-outs. -----------------------------------------------

def test_continue_with_ranges(network, sandbox):
    content = os.urandom(200_000)
    sandbox.write("srv/big.bin", content)
    sandbox.write("tmp/big.bin", content[:70_000])
    network.lighttpd()
    result = network.run(f"wget -c http://127.0.0.1:{LIGHTTPD_PORT}/big.bin")
    assert result.returncode == 0, result.stderr
    assert sandbox.read("tmp/big.bin") == content
    assert "restart failed" not in result.stderr


def test_continue_into_one_file_resumes_only_the_first_url(network, sandbox):
    first, second = os.urandom(200_000), os.urandom(150_000)
    sandbox.write("srv/first", first)
    sandbox.write("srv/second", second)
    sandbox.write("tmp/out", first[:70_000])
    network.lighttpd()
    base = f"http://127.0.0.1:{LIGHTTPD_PORT}"
    result = network.run(f"wget -q -c -O /tmp/out {base}/first {base}/second")
    assert result.returncode == 0, result.stderr
    assert sandbox.read("tmp/out") == first + second


def test_continue_refused_rewrites_the_file(network, sandbox):
    network.http({"/r": answer(body="short")})
    sandbox.write("tmp/r", "a much longer stale partial file")
    result = network.run(f"wget -c {HTTP}/r")
    assert result.returncode == 0, result.stderr
    assert "restart failed" in result.stderr
    assert sandbox.read("tmp/r") == b"short"
    assert "Range: bytes=32-" in network.requests()[0]["head"]


@pytest.mark.parametrize("route", [
    {"raw": "HTTP/1.1 200 OK\r\n", "stall": 30},
    {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", "stall": 30},
], ids=["headers", "body"])
def test_time_out(network, route):
    network.http({"/slow": route})
    result = network.run(f"wget -q -T 2 -O /tmp/slow {HTTP}/slow")
    assert result.returncode == 1
    assert "download timed out" in result.stderr


# A listener that accepts nothing, with its queue filled by its own
# connections: a further connect waits for an answer that never comes.
FULL_LISTENER = """
import socket, sys, time
listener = socket.socket()
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(0)
waiting = []
for _ in range(4):
    client = socket.socket()
    client.setblocking(False)
    client.connect_ex(("127.0.0.1", int(sys.argv[1])))
    waiting.append(client)
open(sys.argv[2], "w").close()
time.sleep(600)
"""


def test_connect_time_out(network, sandbox):
    ready = sandbox.path("tmp/full.ready")
    network.start("full", [sys.executable, "-c", FULL_LISTENER, "8099", ready],
                  lambda: os.path.exists(ready))
    result = network.run("wget -q -T 2 -O /tmp/x http://127.0.0.1:8099/")
    assert result.returncode == 1
    assert "download timed out" in result.stderr


# A TLS server that takes the ClientHello and never answers; it notes when
# the client's side of the connection closes.
STALLED_TLS = """
import socket, sys
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
open(sys.argv[2], "w").close()
connection, _ = listener.accept()
while connection.recv(65536):
    pass
open(sys.argv[3], "w").close()
"""


def test_tls_child_ends_with_a_timed_out_wget(network, sandbox):
    """The built-in client, waiting for the server's hello, does not outlive
    the wget that gave up."""
    ready, closed = sandbox.path("tmp/stalled.ready"), sandbox.path("tmp/stalled.closed")
    network.start("stalled", [sys.executable, "-c", STALLED_TLS, "8098", ready, closed],
                  lambda: os.path.exists(ready))
    # A child left behind would also hold the output pipes open.
    result = network.idle.run_inside("wget -q -T 2 -O /tmp/x https://127.0.0.1:8098/",
                                     env=sandbox.environment(), timeout=60)
    assert result.returncode == 1
    assert "download timed out" in result.stderr
    wait_for(lambda: os.path.exists(closed), "the TLS child to end")


def test_progress_line_on_a_terminal(network, sandbox):
    network.http({"/p.bin": answer(body="z" * 5000)})
    argv, settings = network.idle.inside(f"wget -O /tmp/p.bin {HTTP}/p.bin")
    child = pexpect.spawn(argv[0], argv[1:], env=settings["env"], dimensions=(24, 80))
    child.expect(pexpect.EOF, timeout=30)
    child.close()
    output = child.before.decode()
    assert child.exitstatus == 0, output
    assert "\rp.bin                100% |" in output
    assert output.rstrip("\r\n").endswith("'/tmp/p.bin' saved")


# ---- FTP. --------------------------------------------------------------------

def test_ftp_anonymous_and_named_logins(network, sandbox):
    content = os.urandom(100_000)
    sandbox.write("srv/f.bin", content)
    network.ftp()
    result = network.run(f"wget ftp://127.0.0.1:{FTP_PORT}/f.bin")
    assert result.returncode == 0, result.stderr
    assert sandbox.read("tmp/f.bin") == content
    assert network.ftp_commands()[:2] == ["USER anonymous", "PASS quindle"]
    result = network.run(f"wget -S -O /tmp/g.bin ftp://alice:secret@127.0.0.1:{FTP_PORT}/f.bin")
    assert result.returncode == 0, result.stderr
    assert sandbox.read("tmp/g.bin") == content
    assert "--> PASS ****\n" in result.stderr and "secret" not in result.stderr
    assert "--> USER alice\n" in result.stderr
    assert "PASS secret" in network.ftp_commands()


@pytest.mark.parametrize("quirks", [(), ("no-rest", "no-epsv")], ids=["rest", "refused"])
def test_ftp_continue(network, sandbox, quirks):
    content = os.urandom(50_000)
    sandbox.write("srv/f.bin", content)
    sandbox.write("tmp/f.bin", content[:20_000] if not quirks else b"x" * 60_000)
    network.ftp(*quirks)
    result = network.run(f"wget -q -c ftp://127.0.0.1:{FTP_PORT}/f.bin")
    assert result.returncode == 0, result.stderr
    assert sandbox.read("tmp/f.bin") == content
    commands = network.ftp_commands()
    assert ("REST 20000" in commands) != bool(quirks)
    assert ("PASV" in commands) == bool(quirks)


@cases(
    case("line break in the user", ["wget", f"ftp://a%0d%0aDELE%20x:b@127.0.0.1:{FTP_PORT}/f"],
         status=1, stderr=contains("bad URL")),
    case("wrong password", ["wget", f"ftp://alice:wrong@127.0.0.1:{FTP_PORT}/f"], status=1,
         stderr=contains("ftp login: 530")),
    case("missing file", ["wget", f"ftp://127.0.0.1:{FTP_PORT}/none"], status=1,
         stderr=contains("bad response to RETR: 550")),
)
def test_ftp_failures(network, case):
    network.ftp()
    result = network.run(case.command)
    assert result.returncode == case.status, result.stderr
    assert case.stderr.matches(result.stderr), result.stderr


# ---- HTTPS through the openssl program. ---------------------------------------

def tls_run(network, certificates, options):
    shutil.copy(certificates["ca"], network.sandbox.path("etc/test-ca.pem"))
    env = {"PATH": "/opt/tls:/bin:/usr/bin", "SSL_CERT_FILE": "/etc/test-ca.pem"}
    return network.run(f"wget -q -O - {options}", env=env)


@pytest.mark.parametrize("served,url,options,works", [
    ("good", "https://localhost:8443/page", "", True),
    ("good", "https://127.0.0.1:8443/page", "", True),
    ("good", "https://[::1]/page", "", True),
    ("good", "https://[::1]:8443/page", "", True),
    ("other", "https://localhost:8443/page", "", False),
    ("other", "https://127.0.0.1:8443/page", "", False),
    ("other", "https://localhost:8443/page", "--no-check-certificate", True),
], ids=["name", "address", "ipv6", "ipv6 and port", "other name", "other address", "unchecked"])
def test_https_with_openssl(network, sandbox, certificates, served, url, options, works):
    """A certificate that the authority signed for another host is
    refused; an IPv6 host keeps its brackets when the port is added."""
    sandbox.write("srv/page", "secret page\n")
    sandbox.write("etc/hosts", "127.0.0.1 localhost\n")
    network.give_openssl()
    network.tls(certificates[served], "::1" if "[" in url else "127.0.0.1",
                8443 if ":8443" in url else 443)
    result = tls_run(network, certificates, f"{options} {url}")
    if works:
        assert (result.returncode, result.stdout) == (0, "secret page\n"), result.stderr
    else:
        assert result.returncode == 1 and result.stdout == ""


@pytest.mark.parametrize("with_openssl", [True, False], ids=["openssl", "built-in"])
def test_https_cut_by_a_bad_record(network, sandbox, certificates, with_openssl):
    """A body without a length that a bad record ends is no whole body: the
    TLS child fails, and so does wget."""
    if with_openssl:
        network.give_openssl()
    ready = sandbox.path("tmp/tls.ready")
    network.start("tls", [sys.executable, os.path.join(HERE, "tls_peer.py"), str(TLS_PORT),
                          certificates["good"]["cert"], certificates["good"]["key"], ready],
                  lambda: os.path.exists(ready))
    result = tls_run(network, certificates, f"https://127.0.0.1:{TLS_PORT}/page")
    assert result.returncode == 1, result.stderr
    assert "TLS connection failed" in result.stderr


@pytest.mark.parametrize("served,url,options,works", [
    ("good", "https://127.0.0.1:8443/page", "", True),
    ("good", "https://localhost:8443/page", "", True),
    ("other", "https://localhost:8443/page", "", False),
    ("other", "https://localhost:8443/page", "--no-check-certificate", True),
], ids=["address", "name", "other name", "unchecked"])
def test_https_with_the_built_in_client(network, sandbox, certificates, served, url, options,
                                        works):
    """With openssl off PATH, the built-in client speaks TLS and checks the
    server's certificate."""
    sandbox.write("srv/page", "secret page\n")
    network.tls(certificates[served])
    shutil.copy(certificates["ca"], sandbox.path("etc/test-ca.pem"))
    env = {"SSL_CERT_FILE": "/etc/test-ca.pem"}
    result = network.run(f"wget -q -O - {options} {url}", env=env)
    if works:
        assert (result.returncode, result.stdout) == (0, "secret page\n"), result.stderr
    else:
        assert result.returncode == 1 and result.stdout == ""


# ---- FTPS, always through the built-in client. --------------------------------

FTPS_PORT = 9990


@pytest.mark.parametrize("served,options,quirks,failure", [
    ("good", "", (), None),
    ("good", "", ("no-prot",), None),
    ("good", "-c", (), None),
    ("other", "", (), "certificate is not valid for 127.0.0.1"),
    ("other", "--no-check-certificate", (), None),
    ("good", "", ("no-size", "bad-record"), "TLS connection failed"),
], ids=["protected", "prot refused", "continue", "other name", "unchecked", "bad record"])
def test_ftps(network, sandbox, certificates, served, options, quirks, failure):
    """The control connection is under TLS from its start, the data
    connection once "PROT P" is taken (in the clear when it is refused);
    both check the certificate, openssl on PATH or not."""
    content = os.urandom(300_000)
    sandbox.write("srv/f.bin", content)
    if "-c" in options.split():
        sandbox.write("tmp/f.bin", content[:123_456])
    shutil.copy(certificates["ca"], sandbox.path("etc/test-ca.pem"))
    network.give_openssl()
    ready = sandbox.path("tmp/ftps.ready")
    network.start("ftps", [sys.executable, os.path.join(HERE, "ftps_peer.py"),
                           sandbox.path("srv"), str(FTPS_PORT), certificates[served]["cert"],
                           certificates[served]["key"], ready, sandbox.path("tmp/ftps.log"),
                           *quirks],
                  lambda: os.path.exists(ready))
    env = {"PATH": "/opt/tls:/bin:/usr/bin", "SSL_CERT_FILE": "/etc/test-ca.pem"}
    result = network.run(f"wget -S {options} ftps://127.0.0.1:{FTPS_PORT}/f.bin", env=env)
    if failure:
        assert result.returncode == 1, result.stderr
        assert failure in result.stderr
        assert not os.path.exists(sandbox.path("tmp/f.bin")) or "no-size" in quirks
        return
    assert result.returncode == 0, result.stderr
    assert sandbox.read("tmp/f.bin") == content
    with open(sandbox.path("tmp/ftps.log")) as f:
        commands = f.read().splitlines()
    assert commands[:4] == ["USER anonymous", "PASS quindle", "PBSZ 0", "PROT P"]
    assert ("REST 123456" in commands) == ("-c" in options.split())
