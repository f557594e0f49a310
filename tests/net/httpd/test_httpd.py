"""httpd over the loopback of the sandbox's own network namespace, with curl,
a browser and a raw python client as its clients."""

import gzip
import os
import re
import signal
import subprocess
import time

import pytest

from daemons import Background, wait_for
from peers import peer, run_peer

PORT = 8080
URL = f"http://127.0.0.1:{PORT}"
TEXT = b"abcdefghij\n"

ENV_SCRIPT = ("#!/bin/sh\necho 'Content-type: text/plain'\necho\n"
              "env | grep -E '^(QUERY_STRING|REQUEST_METHOD|REQUEST_URI|PATH_INFO|SCRIPT_NAME|"
              "REMOTE_ADDR|REMOTE_USER|AUTH_TYPE|CONTENT_LENGTH|CONTENT_TYPE|HTTP_[A-Z_]*)=' | sort\n"
              "[ -n \"$CONTENT_LENGTH\" ] && { printf 'body='; cat; echo; }\nexit 0\n")


class Server:
    """An httpd started in a sandbox, and curl run in its network namespace."""

    def __init__(self, sandbox, options="", beside=""):
        self.sandbox = sandbox
        self.daemon = Background(sandbox, ["sh", "-c", f"{beside}\nexec httpd -f -p {PORT} -h /www {options}"])
        try:
            wait_for(lambda: self.daemon.host_pids(), "httpd to start")
            wait_for(lambda: self.curl_raw("-o", "/dev/null", URL + "/").returncode != 7,
                     "httpd to listen")
        except BaseException:
            self.daemon.stop()
            raise

    def curl_raw(self, *args):
        return self.daemon.enter(["net"], [peer("curl"), "-s", "--max-time", "20", *args])

    def get(self, path, *args):
        """(status code, headers as a dict of lower-case names, body)."""
        done = self.curl_raw("-i", "--path-as-is", *args, URL + path)
        head, body = re.split(rb"\r?\n\r?\n", done.stdout, maxsplit=1)
        lines = re.split(r"\r?\n", head.decode())
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return int(lines[0].split()[1]), headers, body

    def stop(self):
        self.daemon.__exit__(None, None, None)


@pytest.fixture
def site(sandbox):
    """The home directory /www with a few files, and a starter of servers."""
    sandbox.write("www/f.txt", TEXT)
    sandbox.write("www/d/index.html", "<html><body><p id=x>hello</p></body></html>\n")
    sandbox.write("www/d/httpd.conf", "")
    sandbox.write("www/plain/a.txt", "a\n")
    sandbox.write("www/cgi-bin/env", ENV_SCRIPT, mode=0o755)
    started = []

    def start(config=None, options="", beside=""):
        if config is not None:
            sandbox.write("etc/httpd.conf", config)
        started.append(Server(sandbox, options, beside))
        return started[-1]

    yield start
    for server in started:
        server.stop()


@pytest.mark.parametrize("path,args,status,body", [
    ("/f.txt", [], 200, TEXT),
    ("/d/", [], 200, b"<html><body><p id=x>hello</p></body></html>\n"),
    ("/nosuch", [], 404, None),
    ("/f.txt", ["-X", "get"], 200, TEXT),
    ("/f.txt", ["-X", "POST", "-d", "x"], 501, None),
    ("/f.txt", ["-X", "PUT"], 501, None),
    ("/../etc/passwd", [], 400, None),
    ("/d/%2e%2e/%2e%2e/etc/passwd", [], 400, None),
    ("/d/%2e%2e/f.txt", [], 200, TEXT),
    ("/d%2findex.html", [], 404, None),
    ("/d/index%zz", [], 400, None),
    ("/d/httpd.conf", [], 403, None),
    ("/cgi-bin/", [], 403, None),
], ids=["file", "index", "missing", "lower-case method", "post to a file", "unknown method",
        "climbing", "escaped climbing", "dots inside", "escaped slash", "bad escape",
        "configuration", "cgi-bin itself"])
def test_requests(site, path, args, status, body):
    server = site("")
    code, headers, got = server.get(path, *args)
    assert code == status
    if body is not None:
        assert got == body
    if status == 200:
        assert headers["content-length"] == str(len(body))
    else:
        assert "content-length" not in headers and "last-modified" not in headers
        assert headers["content-type"] == "text/html"


def test_headers_of_a_file(site):
    server = site("")
    code, headers, body = server.get("/f.txt")
    assert (code, headers["content-type"], headers["accept-ranges"]) == (200, "text/plain", "bytes")
    assert headers["connection"] == "close" and headers["date"].endswith(" GMT")
    mtime = os.stat(server.sandbox.path("www/f.txt")).st_mtime
    assert headers["last-modified"] == time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(mtime))
    code, headers, body = server.get("/f.txt", "-I")
    assert (code, headers["content-length"], body) == (200, "11", b"")


@pytest.mark.parametrize("path,location", [
    ("/d", "/d/"),
    ("/d?a=1&b", "/d/?a=1&b"),
    ("/d/../plain", "/plain/"),
])
def test_a_directory_without_its_slash_is_redirected(site, path, location):
    code, headers, _ = site("").get(path)
    assert (code, headers["location"]) == (302, location)
    assert "content-length" not in headers


@pytest.mark.parametrize("range_,status,body,content_range", [
    ("bytes=2-4", 206, b"cde", "bytes 2-4/11"),
    ("bytes=10-", 206, b"\n", "bytes 10-10/11"),
    ("bytes=0-0", 206, b"a", "bytes 0-0/11"),
    ("bytes=8-99", 206, b"ij\n", "bytes 8-10/11"),
    ("bytes=5-2", 200, TEXT, None),
    ("bytes=x-2", 200, TEXT, None),
    ("bytes=20-", 200, TEXT, None),
])
def test_ranges(site, range_, status, body, content_range):
    code, headers, got = site("").get("/f.txt", "-H", f"Range: {range_}")
    assert (code, got, headers.get("content-range")) == (status, body, content_range)
    assert headers["content-length"] == str(len(body))


def test_a_compressed_copy_goes_to_clients_that_take_gzip(site, sandbox):
    packed = gzip.compress(TEXT)
    sandbox.write("www/f.txt.gz", packed)
    server = site("")
    code, headers, body = server.get("/f.txt", "-H", "Accept-Encoding: deflate, gzip")
    assert (code, body, headers["content-encoding"]) == (200, packed, "gzip")
    assert (headers["content-type"], headers["content-length"]) == ("text/plain", str(len(packed)))
    code, headers, body = server.get("/f.txt", "-H", "Accept-Encoding: gzip", "-H", "Range: bytes=0-0")
    assert (code, body) == (200, packed)
    code, headers, body = server.get("/f.txt")
    assert (code, body, "content-encoding" in headers) == (200, TEXT, False)


def test_mime_types_and_error_pages(site, sandbox):
    sandbox.write("www/a.svg", "<svg/>")
    sandbox.write("www/a.weird", "w")
    sandbox.write("www/a.htmlx", "x")
    sandbox.write("etc/404.html", "<p>gone</p>\n")
    sandbox.write("www/a.css", "p {}")
    server = site(".weird:application/x-weird\n.css:text/css;charset=utf-8\nE404:/etc/404.html\n")
    assert server.get("/a.svg")[1]["content-type"] == "image/svg+xml"
    # A configured type goes before the built-in one.
    assert server.get("/a.css")[1]["content-type"] == "text/css;charset=utf-8"
    assert server.get("/a.weird")[1]["content-type"] == "application/x-weird"
    assert "content-type" not in server.get("/a.htmlx")[1]
    code, headers, body = server.get("/nosuch")
    assert (code, headers["content-type"], body) == (404, "text/html", b"<p>gone</p>\n")


def basic(user, password):
    return ["-u", f"{user}:{password}"]


LONG_DIRECTORY = "/" + "long-directory-name/" * 8 + "x"


def auth_config(sandbox, md5_hash, sha_hash):
    sandbox.write(f"www{LONG_DIRECTORY}", "deep\n")
    sandbox.write("www/secret/s.txt", "s\n")
    sandbox.write("www/secret/inner/s.txt", "i\n")
    sandbox.write("www/crypt/c.txt", "c\n")
    sandbox.write("www/system/y.txt", "y\n")
    sandbox.write("www/anyone/a.txt", "a\n")
    sandbox.write("www/cgi-bin/env", ENV_SCRIPT, mode=0o755)
    sandbox.write("etc/shadow", f"root:*:1::::::\nbob:{md5_hash}:1::::::\n")
    sandbox.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nbob:x:1000:1000::/home:/bin/sh\n")
    return ("/secret:alice:open-sesame\n"
            "/secret/inner:carol:pw2\n"
            f"/crypt:dave:{md5_hash}\n"
            "/system:bob:*\n"
            "/anyone:*:shared\n"
            "/d/index.html:erin:pw3\n"
            "/cgi-bin/env:alice:open-sesame\n"
            f"{LONG_DIRECTORY}:frank:{sha_hash}\n")


def test_basic_authentication(site, sandbox):
    md5_hash = sandbox.run("httpd -m tiger").stdout.strip()
    sha_hash = run_peer("openssl", "passwd", "-6", "-salt", "saltsaltsalt", "lion").stdout.decode().strip()
    server = site(auth_config(sandbox, md5_hash, sha_hash), options="-r Staff")
    rows = [
        ("/secret/s.txt", [], 401),
        ("/secret/s.txt", basic("alice", "wrong"), 401),
        ("/secret/s.txt", basic("mallory", "open-sesame"), 401),
        ("/secret/s.txt", basic("alice", "open-sesame"), 200),
        ("/secret", basic("alice", "open-sesame"), 302),
        ("/secret", [], 401),
        ("/secret/inner/s.txt", basic("alice", "open-sesame"), 401),
        ("/secret/inner/s.txt", basic("carol", "pw2"), 200),
        ("/secretive", [], 404),
        ("/crypt/c.txt", basic("dave", "tiger"), 200),
        ("/crypt/c.txt", basic("dave", md5_hash), 401),
        ("/system/y.txt", basic("bob", "tiger"), 200),
        ("/system/y.txt", basic("bob", "lion"), 401),
        ("/anyone/a.txt", basic("whoever", "shared"), 200),
        ("/d/", [], 401),
        ("/d/", basic("erin", "pw3"), 200),
        ("/d/index.html", [], 401),
        (LONG_DIRECTORY, [], 401),
        (LONG_DIRECTORY, basic("frank", "lion"), 200),
    ]
    for path, args, status in rows:
        code, headers, _ = server.get(path, *args)
        assert code == status, (path, args)
        if status == 401:
            assert headers["www-authenticate"] == 'Basic realm="Staff"'
            assert "content-length" not in headers and "last-modified" not in headers
    code, _, body = server.get("/cgi-bin/env", *basic("alice", "open-sesame"))
    assert b"REMOTE_USER=alice\n" in body and b"AUTH_TYPE=Basic\n" in body


@pytest.mark.parametrize("config,status", [
    ("", 200),
    ("D:*\nA:127.0.0.0/24\n", 200),
    ("D:*\nA:10.0.0.0/8\n", 403),
    ("D:*\nA:127\n", 200),
    ("D:*\nA:127.0.0.0/255.255.255.0\n", 200),
    ("D:127.0.0.1\n", 403),
    ("D:127.0.0.1/32\nA:127.0.0.0/8\n", 403),
    ("A:127.0.0.1\nD:127.0.0.0/8\n", 403),
    ("A:127.0.0.300\n", 403),
    ("A:*\n", 200),
])
def test_address_rules(site, config, status):
    assert site(config).get("/f.txt")[0] == status


def test_address_rules_of_a_directory(site, sandbox):
    sandbox.write("www/plain/httpd.conf", "D:127.0.0.1\n")
    server = site("")
    assert server.get("/f.txt")[0] == 200
    assert server.get("/plain/a.txt")[0] == 403


def test_unreadable_configuration(site, sandbox):
    os.makedirs(sandbox.path("etc/httpd.conf"))
    with Background(sandbox, f"httpd -f -p {PORT} -h /www") as daemon:
        assert daemon.wait() != 0
        assert "can't read '/etc/httpd.conf'" in daemon.stderr
    os.rmdir(sandbox.path("etc/httpd.conf"))

    os.unlink(sandbox.path("www/d/httpd.conf"))
    os.makedirs(sandbox.path("www/d/httpd.conf"))
    server = site("")
    assert server.get("/d/index.html")[0] == 403
    assert server.get("/f.txt")[0] == 200


def test_a_re_reading_that_fails_keeps_the_rules(site, sandbox):
    sandbox.write("www/secret/s.txt", "s\n")
    server = site("/secret:alice:pw\n")
    assert server.get("/secret/s.txt")[0] == 401
    os.unlink(sandbox.path("etc/httpd.conf"))
    os.makedirs(sandbox.path("etc/httpd.conf"))
    server.daemon.signal("httpd", signal.SIGHUP)
    wait_for(lambda: "httpd.conf" in server.daemon.stderr, "the failed re-reading")
    assert server.get("/secret/s.txt")[0] == 401
    os.rmdir(sandbox.path("etc/httpd.conf"))
    sandbox.write("etc/httpd.conf", "/other:alice:pw\n")
    server.daemon.signal("httpd", signal.SIGHUP)
    wait_for(lambda: server.get("/secret/s.txt")[0] == 200, "the re-read rules")


def test_the_configuration_is_read_before_the_user_changes(site, sandbox):
    sandbox.write("www/secret/s.txt", "s\n")
    sandbox.write("etc/httpd.conf", "/secret:alice:pw\n")
    os.chmod(sandbox.path("etc/httpd.conf"), 0o600)
    server = site(options="-u nobody")
    assert server.get("/secret/s.txt")[0] == 401
    assert server.get("/secret/s.txt", *basic("alice", "pw"))[0] == 200


def test_long_lines_and_comments(site, sandbox):
    long_type = "application/" + "x" * 200
    sandbox.write("www/a.long", "l")
    sandbox.write("www/h/x.txt", "h")
    server = site(f"  .long : {long_type}  # a comment\n"
                  "/h:user:pass#word\n"
                  "bogus line\n")
    assert server.get("/a.long")[1]["content-type"] == long_type
    assert server.get("/h/x.txt", *basic("user", "pass"))[0] == 200
    assert server.get("/h/x.txt", *basic("user", "pass#word"))[0] == 401
    assert "config error 'bogusline' in '/etc/httpd.conf'" in server.daemon.stderr


def test_forwarding(site, sandbox):
    sandbox.write("www2/back/x.txt", "from the other server\n")
    sandbox.write("etc/other.conf", "")
    server = site("P:/fwd/:127.0.0.1:8081/back/\n"
                  "P:/open/:http://127.0.0.1:8081/back/\n"
                  "/fwd:alice:pw\n", beside="httpd -f -p 8081 -h /www2 -c /etc/other.conf &")
    wait_for(lambda: server.get("/open/x.txt")[0] == 200, "the other server")
    assert server.get("/open/x.txt")[2] == b"from the other server\n"
    assert server.get("/fwd/x.txt")[0] == 401
    assert server.get("/fwd/./x.txt")[0] == 401
    assert server.get("/fwd/%78.txt")[0] == 401
    code, _, body = server.get("/fwd/x.txt", *basic("alice", "pw"))
    assert (code, body) == (200, b"from the other server\n")
    assert server.get("/open/nosuch")[0] == 404


def test_cgi(site, sandbox):
    sandbox.write("www/cgi-bin/status", "#!/bin/sh\nprintf 'Status: 404 Gone Away\\r\\n"
                  "Content-type: text/plain\\r\\n\\r\\nnot here\\n'\n", mode=0o755)
    sandbox.write("www/cgi-bin/raw", "#!/bin/sh\nprintf 'HTTP/1.0 299 Mine\\r\\n\\r\\nraw'\n",
                  mode=0o755)
    sandbox.write("www/cgi-bin/short", "#!/bin/sh\nprintf ok\n", mode=0o755)
    sandbox.write("www/s/run.sh", "echo 'Content-type: text/plain'; echo; echo \"script $0 $PWD\"\n")
    server = site("*.sh:/bin/sh\n")
    code, headers, body = server.get("/cgi-bin/env/extra/info?q=1&r", "-H", "X-Thing: yes",
                                     "-H", "Proxy: http://evil:1/", "-H", "Content-Type: a/b")
    assert (code, headers["content-type"]) == (200, "text/plain")
    env = body.decode()
    for line in ("QUERY_STRING=q=1&r", "REQUEST_METHOD=GET", "PATH_INFO=/extra/info",
                 "SCRIPT_NAME=/cgi-bin/env", "REQUEST_URI=/cgi-bin/env/extra/info?q=1&r",
                 "REMOTE_ADDR=127.0.0.1", "HTTP_X_THING=yes", "CONTENT_TYPE=a/b"):
        assert line + "\n" in env
    assert "HTTP_PROXY" not in env
    code, _, body = server.get("/cgi-bin/env", "-d", "posted=1")
    assert code == 200 and b"CONTENT_LENGTH=8\n" in body and b"body=posted=1\n" in body
    assert b"REQUEST_METHOD=POST\n" in body
    code, headers, body = server.get("/cgi-bin/status")
    assert (code, body) == (404, b"not here\n")
    assert server.get("/cgi-bin/raw")[0] == 299
    short = raw_client(server, "GET /cgi-bin/short HTTP/1.0\r\n\r\n").communicate(timeout=20)[0]
    assert short == b"HTTP/1.0 200 OK\r\nok"
    code, _, body = server.get("/s/run.sh")
    assert (code, body) == (200, b"script run.sh /www/s\n")
    assert server.get("/cgi-bin/nosuch")[0] == 404


def test_index_programs(site, sandbox):
    sandbox.write("www/cgi-bin/index.cgi", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n"
                  "listing of %s\\n' \"$REQUEST_URI\"\n", mode=0o755)
    sandbox.write("www/scripted/index.sh", "echo 'Content-type: text/plain'; echo; echo index script\n")
    server = site("*.sh:/bin/sh\nI:index.sh\n")
    code, _, body = server.get("/scripted/")
    assert (code, body) == (200, b"index script\n")
    assert server.get("/plain/")[2] == b"listing of /plain/\n"


def test_inetd_mode_switches_user(site, sandbox):
    sandbox.write("www/cgi-bin/id", "#!/bin/sh\necho 'Content-type: text/plain'; echo; id -u\n",
                  mode=0o755)
    accept = sandbox.install(os.path.join(os.path.dirname(sandbox.binary), "accept_once"))
    script = (f"{accept} {PORT} httpd -i -u nobody -h /www & server=$!\n"
              "while [ ! -e /tmp/accept_once.ready ]; do sleep 0.01; done\n"
              "touch /tmp/listening; wait $server\n")
    daemon = Background(sandbox, ["sh", "-c", script])
    try:
        wait_for(lambda: os.path.exists(sandbox.path("tmp/listening")), "accept_once")
        done = daemon.enter(["net"], [peer("curl"), "-s", "-i", URL + "/cgi-bin/id"])
        assert done.stdout.startswith(b"HTTP/1.0 200 OK\r\n")
        assert done.stdout.endswith(b"\n\n65534\n")
        assert daemon.wait() == 0
    finally:
        daemon.stop()


# Sends the text, then one more byte every 10 seconds as often as asked,
# until the server answers; prints the answer.
RAW_CLIENT = """
import select, socket, sys
s = socket.create_connection(("127.0.0.1", {port}))
s.sendall(sys.argv[1].encode())
for _ in range(int(sys.argv[2])):
    if select.select([s], [], [], 10)[0]:
        break
    s.sendall(b"X")
sys.stdout.buffer.write(s.makefile("rb").read())
"""


def raw_client(server, text, trickles=0):
    return server.daemon.popen_inside(["net"], [peer("python3"), "-c", RAW_CLIENT.format(port=PORT),
                                                text, str(trickles)], stdout=subprocess.PIPE)


@pytest.mark.parametrize("request_,status", [
    ("GET /f.txt\r\n\r\n", 400),
    ("GET f.txt HTTP/1.0\r\n\r\n", 400),
    ("\r\n", 400),
    ("GET /f.txt HTTP/1.0\r\n" + "X-Big: " + "y" * 40000 + "\r\n\r\n", 413),
], ids=["no protocol", "relative", "empty", "huge head"])
def test_malformed_requests(site, request_, status):
    client = raw_client(site(""), request_)
    out, _ = client.communicate(timeout=20)
    assert out.startswith(f"HTTP/1.0 {status} ".encode())


def test_slow_clients_hold_nothing(site):
    server = site("")
    idle = raw_client(server, "GET /f.txt HTTP/1.0\r\nHost: x\r\n")
    trickling = raw_client(server, "GET /f.txt HTTP/1.0\r\nX-Slow: ", trickles=8)
    started = time.monotonic()
    for _ in range(5):
        assert server.get("/f.txt")[:1] == (200,)
    assert time.monotonic() - started < 5
    assert idle.poll() is None and trickling.poll() is None
    out, _ = trickling.communicate(timeout=90)
    assert out.startswith(b"HTTP/1.0 408 Request Timeout\r\n")
    assert time.monotonic() - started < 75
    out, _ = idle.communicate(timeout=30)
    assert out.startswith(b"HTTP/1.0 408 ")


def test_a_browser_shows_a_page_and_a_program_s_answer(site, sandbox, tmp_path):
    sandbox.write("www/cgi-bin/page", "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n"
                  "<html><body><b>%s</b></body></html>\\n' \"$QUERY_STRING\"\n", mode=0o755)
    server = site("")
    browser = peer("chromium")
    profile = tmp_path / "profile"
    profile.mkdir()
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", "--dump-dom"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    for path, expected in (("/d/", '<p id="x">hello</p>'), ("/cgi-bin/page?from-cgi",
                                                           "<b>from-cgi</b>")):
        done = server.daemon.enter(["net"], [browser, *flags, URL + path], timeout=120)
        assert expected in done.stdout.decode(), done.stderr.decode()[-2000:]


def test_text_modes(sandbox):
    assert sandbox.run(["httpd", "-d", "a%20b+c%zz"]).stdout == "a b c%zz"
    assert sandbox.run(["httpd", "-e", "a<b> &c"]).stdout == "a&#60;b&#62;&#32;&#38;c"
    hashed = sandbox.run(["httpd", "-m", "secret"]).stdout
    assert hashed.startswith("$1$") and hashed.endswith("\n")
    salt = hashed.split("$")[2]
    assert len(salt) == 8
    expected = run_peer("openssl", "passwd", "-1", "-salt", salt, "secret").stdout.decode()
    assert hashed == expected


def test_daemon_mode_detaches_once_it_listens(sandbox):
    sandbox.write("www/f.txt", TEXT)
    sandbox.write("etc/httpd.conf", "")
    result = sandbox.run(["sh", "-c", f"httpd -p {PORT} -h /www && wget -q -O - {URL}/f.txt"],
                         timeout=60)
    assert (result.status, result.stdout) == (0, TEXT.decode()), result.stderr


def test_under_inetd(sandbox):
    """inetd hands each connection to httpd -i, which reads its
    configuration for every one."""
    sandbox.write("www/f.txt", TEXT)
    sandbox.write("www/secret/s.txt", "s\n")
    sandbox.write("etc/httpd.conf", "/secret:alice:pw\n")
    sandbox.write("etc/inetd.conf",
                  f"127.0.0.1:{PORT} stream tcp nowait root /usr/sbin/httpd httpd -i -h /www\n")
    with Background(sandbox, "inetd -f -e /etc/inetd.conf") as daemon:
        def curl(*args):
            return daemon.enter(["net"], [peer("curl"), "-s", "--max-time", "20", *args])
        wait_for(lambda: daemon.host_pids(), "inetd to start")
        wait_for(lambda: curl("-o", "/dev/null", URL + "/").returncode != 7, "inetd to listen")
        for _ in range(2):
            done = curl("-i", URL + "/f.txt")
            assert done.stdout.startswith(b"HTTP/1.0 200 OK\r\n")
            assert done.stdout.endswith(b"\r\n\r\n" + TEXT)
        assert curl("-o", "/dev/null", "-w", "%{http_code}", URL + "/secret/s.txt").stdout == b"401"
        assert curl("-u", "alice:pw", URL + "/secret/s.txt").stdout == b"s\n"
