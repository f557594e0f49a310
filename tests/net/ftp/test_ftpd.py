"""ftpd on connections that accept_once hands it, one session each, spoken
to by curl, by python's ftplib and by scripted conversations on the loopback
of the sandbox."""

import os
import re
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

from daemons import private_memory_kib, wait_for, wake_ups
from peers import peer, run_peer
from served import Served

PORT = 2121
URL = f"ftp://127.0.0.1:{PORT}"

# Runs in the sandbox's network namespace: sends each line of its input
# after reading the server's answer to the one before, and
# prints everything the server said, to the end. A line "DATA" instead reads
# the data connection to the last PASV's port and prints it as "DATA: ...",
# and "CLOSE" closes that connection; both then read the next reply.
CONVERSATION = textwrap.dedent(r"""
    import re, socket, sys
    lines = sys.stdin.buffer.read().decode("latin-1").split("\n")
    control = socket.create_connection(("127.0.0.1", %d), timeout=20)
    replies = control.makefile("rb")
    out = sys.stdout.buffer
    def answer():
        while True:
            line = replies.readline()
            out.write(line)
            if not line or (line[:3].isdigit() and line[3:4] == b" "):
                return line
    last = answer()
    data = None
    for line in lines:
        if line in ("DATA", "CLOSE"):
            if line == "DATA":
                got = b"".join(iter(lambda: data.recv(65536), b""))
                out.write(b"DATA: " + repr(got).encode() + b"\n")
            data.close()
            last = answer()
            continue
        control.sendall(line.encode("latin-1") + b"\r\n")
        last = answer()
        found = re.search(rb"\(\d+,\d+,\d+,\d+,(\d+),(\d+)\)", last)
        if last.startswith(b"227") and found:
            data = socket.create_connection(
                ("127.0.0.1", int(found[1]) * 256 + int(found[2])), timeout=20)
    out.write(replies.read())
""" % PORT)


class FtpdService(Served):
    """ftpd served again and again on the port, one session at a time."""

    def __init__(self, sandbox, options, before=""):
        super().__init__(sandbox, f"ftpd {options}", PORT, before=before)

    def converse(self, *lines):
        result = self.client([sys.executable, "-c", CONVERSATION], text=False,
                             input="\n".join(lines).encode("latin-1"))
        assert result.returncode == 0, result.stderr
        return result.stdout.decode("latin-1")


@pytest.fixture
def ftpd(sandbox):
    started = []

    def start(options="-w -A /srv", before=""):
        os.makedirs(sandbox.path("srv"), exist_ok=True)
        started.append(FtpdService(sandbox, options, before))
        return started[-1]

    yield start
    for service in started:
        service.stop()
    sandbox.check_sanitizer_reports()


def add_accounts(sandbox):
    """alice (password "secret", in the group staff) and bob, whose account
    is locked; the served tree belongs to alice."""
    hashed = run_peer("openssl", "passwd", "-6", "-salt", "saltsalt", "secret",
                      text=True).stdout.strip()
    sandbox.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                  "alice:x:1000:1000:Alice:/srv:/bin/sh\nbob:x:1001:1001:Bob:/srv:/bin/sh\n")
    sandbox.write("etc/group", "root:x:0:\nalice:x:1000:\nstaff:x:50:alice\n")
    sandbox.write("etc/shadow", f"root:*:1:0:99999:7:::\nalice:{hashed}:1:0:99999:7:::\n"
                  f"bob:!{hashed}:1:0:99999:7:::\n", mode=0o600)
    os.makedirs(sandbox.path("srv"), exist_ok=True)
    os.chown(sandbox.path("srv"), 1000, 1000)


def test_curl_downloads_in_both_modes_and_resumes(ftpd, sandbox, tmp_path):
    service = ftpd()
    content = os.urandom(3_000_000)
    sandbox.write("srv/big.bin", content)
    for mode in ([], ["--ftp-pasv", "--disable-epsv"], ["-P", "127.0.0.1"]):
        target = tmp_path / "got.bin"
        result = service.client([peer("curl"), "-sS", *mode, "-o", str(target), f"{URL}/big.bin"])
        assert result.returncode == 0, (mode, result.stderr)
        assert target.read_bytes() == content, mode
        target.unlink()
    partial = tmp_path / "partial.bin"
    partial.write_bytes(content[:1_000_000])
    result = service.client([peer("curl"), "-sS", "-C", "-", "-o", str(partial), f"{URL}/big.bin"])
    assert result.returncode == 0, result.stderr
    assert partial.read_bytes() == content


def test_curl_uploads_appends_and_lists(ftpd, sandbox, tmp_path):
    service = ftpd()
    (tmp_path / "up.txt").write_text("first\n")
    result = service.client([peer("curl"), "-sS", "-T", str(tmp_path / "up.txt"), f"{URL}/up.txt"])
    assert result.returncode == 0, result.stderr
    (tmp_path / "more.txt").write_text("second\n")
    result = service.client([peer("curl"), "-sS", "--append", "-T", str(tmp_path / "more.txt"),
                             f"{URL}/up.txt"])
    assert result.returncode == 0, result.stderr
    assert sandbox.read("srv/up.txt") == b"first\nsecond\n"
    os.makedirs(sandbox.path("srv/sub"))
    listing = service.client([peer("curl"), "-sS", f"{URL}/"])
    assert listing.returncode == 0, listing.stderr
    lines = listing.stdout.splitlines()
    assert any(line.startswith("d") and line.endswith(" sub") for line in lines), lines
    assert any(line.startswith("-") and line.endswith(" up.txt") for line in lines), lines
    names = service.client([peer("curl"), "-sS", "--list-only", f"{URL}/"])
    assert sorted(names.stdout.splitlines()) == ["sub", "up.txt"]


def test_ftplib_logs_in_and_is_held_in_the_chroot(ftpd, sandbox):
    add_accounts(sandbox)
    sandbox.write("etc/secret", "outside\n")
    service = ftpd("-w /srv")
    out = service.python(f"""
        import ftplib, io
        f = ftplib.FTP()
        f.connect("127.0.0.1", {PORT})
        f.login("alice", "secret")
        print(f.pwd())
        f.storbinary("STOR mine.txt", io.BytesIO(b"written by alice\\n"))
        for path in ("../etc/secret", "/etc/secret", "../../etc/secret"):
            try:
                f.retrbinary("RETR " + path, print)
                print("read", path)
            except ftplib.error_perm as e:
                print(e)
        f.set_pasv(False)
        got = []
        f.retrbinary("RETR mine.txt", got.append)
        print(b"".join(got))
        f.quit()
    """)
    assert out == "/\n550 Error\n550 Error\n550 Error\nb'written by alice\\n'\n"
    info = os.stat(sandbox.path("srv/mine.txt"))
    assert (info.st_uid, info.st_gid) == (1000, 1000)


@pytest.mark.parametrize("user,password", [("alice", "wrong"), ("bob", "secret"),
                                           ("nobody-here", "secret")],
                         ids=["wrong password", "locked account", "unknown account"])
def test_refused_logins(ftpd, sandbox, user, password):
    add_accounts(sandbox)
    service = ftpd("-vv /srv")
    out = service.converse(f"USER {user}", f"PASS {password}", "PWD", "QUIT")
    assert out == ("220 Operation successful\r\n331 Specify password\r\n530 Login failed\r\n"
                   "530 Login with USER+PASS\r\n221 Operation successful\r\n")
    log = service.log()
    assert password not in log and "PASS ****" in log


def test_groups_come_from_the_system_not_the_served_tree(ftpd, sandbox):
    add_accounts(sandbox)
    os.makedirs(sandbox.path("srv/etc"))
    sandbox.write("srv/etc/group", "root:x:0:alice\nalice:x:1000:\n")
    sandbox.write("srv/etc/passwd", "alice:x:0:0::/:/bin/sh\n")
    for name, group in (("root-only", 0), ("staff-only", 50)):
        sandbox.write(f"srv/{name}", f"{name}\n", mode=0o640)
        os.chown(sandbox.path(f"srv/{name}"), 0, group)
    service = ftpd("/srv")
    out = service.converse("USER alice", "PASS secret", "PASV", "RETR root-only",
                           "PASV", "RETR staff-only", "DATA", "QUIT")
    assert out.splitlines()[4] == "550 Error"
    assert "DATA: b'staff-only\\n'" in out


@pytest.mark.parametrize("options,lines,replies", [
    ("-a alice /srv", ["USER anonymous", "PWD", "QUIT"],
     '230 Operation successful\r\n257 "/"\r\n221 Operation successful\r\n'),
    ("-A /srv", ["SYST", "QUIT"], "215 UNIX Type: L8\r\n221 Operation successful\r\n"),
], ids=["anonymous as an account", "no login"])
def test_anonymous_and_open_access(ftpd, sandbox, options, lines, replies):
    add_accounts(sandbox)
    service = ftpd(options)
    assert service.converse(*lines) == "220 Operation successful\r\n" + replies


def test_conversation_replies(ftpd, sandbox):
    os.makedirs(sandbox.path("srv/quo\"te\nd"))
    sandbox.write("srv/hundred", bytes(range(200)))
    os.utime(sandbox.path("srv/hundred"), (0, 1234567890))
    service = ftpd("-A /srv")
    out = service.converse("noop", "feat", "stat", "xpwd", "cwd \xff\xf1quo\"te\0d", "pwd", "cdup",
                           "size hundred", "mdtm hundred", "size nosuch", "stor x", "dele hundred",
                           "rest 100", "PASV", "RETR hundred", "DATA", "retr hundred", "bogus",
                           "QUIT")
    assert out == (
        "220 Operation successful\r\n"
        "200 Operation successful\r\n"
        "211-Features:\r\n EPSV\r\n PASV\r\n REST STREAM\r\n MDTM\r\n SIZE\r\n211 Ok\r\n"
        "211-Server status:\r\n TYPE: BINARY\r\n211 Ok\r\n"
        '257 "/"\r\n'
        "250 Operation successful\r\n"
        '257 "/quo""te\0d"\r\n'
        "250 Operation successful\r\n"
        "213 200\r\n"
        "213 20090213233130\r\n"
        "550 Error\r\n"
        "500 Unknown command\r\n"
        "500 Unknown command\r\n"
        "350 Operation successful\r\n"
        "227 PASV ok (127,0,0,1,%s)\r\n"
        "150 Opening BINARY connection for hundred (200 bytes)\r\n"
        "DATA: %r\n"
        "226 Operation successful\r\n"
        "425 Use PORT/PASV first\r\n"
        "500 Unknown command\r\n"
        "221 Operation successful\r\n") % (out.split("127,0,0,1,")[1].split(")")[0],
                                           bytes(range(100, 200)))


def test_writing_commands(ftpd, sandbox):
    sandbox.write("srv/old", "content\n")
    service = ftpd("-w -A /srv")
    out = service.converse("MKD d", "MKD d", "RNTO x", "RNFR old", "RNTO d/new", "RMD d",
                           "DELE d/new", "RMD d", "DELE d", "PASV", "STOU", "CLOSE", "QUIT")
    assert out.splitlines()[:10] == [
        "220 Operation successful", "257 Operation successful", "550 Error",
        "503 Use RNFR first", "350 Operation successful", "250 Operation successful",
        "550 Error", "250 Operation successful", "250 Operation successful", "550 Error"]
    assert "150 FILE: uniq." in out and out.endswith("226 Operation successful\r\n"
                                                     "221 Operation successful\r\n")
    assert [name for name in os.listdir(sandbox.path("srv")) if name.startswith("uniq.")]


def test_listing_arguments(ftpd, sandbox):
    os.makedirs(sandbox.path("srv/dir"))
    sandbox.write("srv/dir/inner", "x")
    sandbox.write("srv/top", "x")
    service = ftpd("-A /srv")
    out = service.converse("PASV", "NLST -la dir", "DATA", "PASV", "NLST -la", "DATA",
                           "STAT dir", "QUIT")
    data = [line for line in out.splitlines() if line.startswith("DATA: ")]
    assert data == ["DATA: b'inner\\r\\n'", "DATA: b'dir\\r\\ntop\\r\\n'"]
    assert "213-File status:\r\n" in out and " inner\r\n213 Operation successful\r\n" in out


def test_data_goes_only_to_the_client(ftpd, sandbox):
    sandbox.write("srv/f", "payload\n")
    service = ftpd("-A /srv")
    out = service.python(f"""
        import socket
        listener = socket.create_server(("127.0.0.1", 1025))
        control = socket.create_connection(("127.0.0.1", {PORT}))
        replies = control.makefile("rb")
        replies.readline()
        control.sendall(b"PORT 10,0,0,1,4,1\\r\\n")
        print(replies.readline())
        control.sendall(b"RETR f\\r\\n")
        data, peer = listener.accept()
        print(replies.readline(), data.recv(100), peer[0])
        data.close()
        print(replies.readline())
        control.sendall(b"PASV\\r\\n")
        reply = replies.readline()
        numbers = reply.split(b"(")[1].split(b")")[0].split(b",")
        port = int(numbers[4]) * 256 + int(numbers[5])
        intruder = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.2", 0))
        control.sendall(b"RETR f\\r\\n")
        intruder.settimeout(20)
        print("intruder", intruder.recv(100))
        data = socket.create_connection(("127.0.0.1", port))
        print(replies.readline(), data.recv(100))
    """)
    assert out == ("b'200 Operation successful\\r\\n'\n"
                   "b'150 Opening BINARY connection for f (8 bytes)\\r\\n' b'payload\\n' 127.0.0.1\n"
                   "b'226 Operation successful\\r\\n'\n"
                   "intruder b''\n"
                   "b'150 Opening BINARY connection for f (8 bytes)\\r\\n' b'payload\\n'\n")


@pytest.mark.parametrize("wire,reply", [
    (b"", "220 Operation successful\r\n421 Timeout\r\n"),
    (b"NOOP", "220 Operation successful\r\n421 Timeout\r\n"),
], ids=["silent client", "half a line"])
def test_idle_clients_time_out(ftpd, sandbox, wire, reply):
    service = ftpd("-A -t 1 /srv")
    out = service.python(f"""
        import socket
        control = socket.create_connection(("127.0.0.1", {PORT}))
        control.sendall({wire!r})
        control.settimeout(20)
        got = b""
        while True:
            chunk = control.recv(100)
            if not chunk:
                break
            got += chunk
        print(repr(got))
    """)
    assert out.strip() == repr(reply.encode())
    assert service.log().endswith("status 1\n")


def test_overlong_lines_and_a_vanished_client(ftpd, sandbox):
    service = ftpd("-A /srv")
    out = service.converse("X" * 9000, "NOOP", "QUIT")
    assert out == ("220 Operation successful\r\n500 Unknown command\r\n500 Unknown command\r\n"
                   "200 Operation successful\r\n221 Operation successful\r\n")
    assert service.log().endswith("status 0\n")
    service.clear_log()
    service.python(f"""
        import socket
        control = socket.create_connection(("127.0.0.1", {PORT}))
        control.sendall(b"PASV\\r\\nLIST")
        control.close()
    """)
    assert "status" in service.log()


def test_stdin_must_be_a_socket(sandbox):
    result = sandbox.run("ftpd", stdin="")
    assert result.status == 1 and "Usage" in result.stderr


def test_special_files_are_refused_without_waiting(ftpd, sandbox):
    service = ftpd("-w -A /srv")
    os.mkfifo(sandbox.path("srv/fifo"))
    out = service.converse("PASV", "RETR fifo", "STOR fifo", "SIZE fifo", "QUIT")
    assert out.splitlines()[2:] == ["550 Error", "553 Error", "550 Error",
                                    "221 Operation successful"]


@pytest.mark.parametrize("options,everything", [("-S", False), ("-SS", True)])
def test_syslog_gets_the_log_with_the_password_masked(ftpd, sandbox, options, everything):
    add_accounts(sandbox)
    datagrams = []
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as receiver:
        receiver.bind(sandbox.path("tmp/log.sock"))
        receiver.settimeout(0.2)
        # Drained as the messages come: a full queue would hold the server.
        done = threading.Event()

        def drain():
            while not done.is_set():
                try:
                    datagrams.append(receiver.recv(4096))
                except TimeoutError:
                    pass
        reader = threading.Thread(target=drain)
        reader.start()
        try:
            service = ftpd(f"{options} /srv", before="ln -s /tmp/log.sock /dev/log")
            service.converse("USER alice", "PASS wrong", "USER alice", "PASS secret",
                             "SIZE nosuch", "QUIT")
            assert service.log() == "status 0\n"
        finally:
            done.set()
            reader.join()
    messages = []
    for datagram in datagrams:
        found = re.fullmatch(rb"<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ftpd\[\d+\]: (.*)\n?",
                             datagram)
        assert found, datagram
        assert int(found[1]) >> 3 == 3, datagram  # the daemon facility
        messages.append(found[2].decode())
    assert not any("wrong" in m or "secret" in m for m in messages), messages
    assert "550 Error" in messages
    logged_commands = ["USER alice", "PASS ****", "230 Operation successful", "SIZE nosuch"]
    assert all((m in messages) == everything for m in logged_commands), messages


def test_an_idle_session_sleeps_keeps_no_leftovers_and_is_small(ftpd, sandbox):
    """After listings, a refused transfer and a passive listener given up for
    another, the session holds only its connection and standard error, and no
    listing child is left."""
    # Without DIR: a process in a chroot is not found by its root.
    service = ftpd("-A")
    service.wait_ready()
    holder = service.daemon.popen_inside(["net"], [sys.executable, "-c", textwrap.dedent(f"""
        import re, socket, sys
        control = socket.create_connection(("127.0.0.1", {PORT}), timeout=20)
        replies = control.makefile("rb")
        def ask(line):
            control.sendall(line + b"\\r\\n")
            while True:
                reply = replies.readline()
                if reply[3:4] == b" ":
                    return reply
        def data_port(reply):
            return int(re.search(rb"\\(\\|\\|\\|(\\d+)\\|\\)", reply)[1])
        replies.readline()
        for command in (b"LIST", b"NLST", b"LIST /proc/self"):
            data = socket.create_connection(("127.0.0.1", data_port(ask(b"EPSV"))))
            ask(command)
            while data.recv(65536):
                pass
            data.close()
            replies.readline()
        ask(b"RETR nosuch")
        ask(b"STAT /")
        ask(b"EPSV")
        data = socket.create_connection(("127.0.0.1", data_port(ask(b"EPSV"))))
        ask(b"NLST")
        data.close()
        print(replies.readline(), flush=True)
        sys.stdin.read()
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"b'226 Operation successful\\r\\n'\n"
        pid = wait_for(lambda: service.daemon.pid_of("ftpd"), "ftpd")
        assert service.daemon.open_descriptors(pid) == [0, 1, 2]
        assert wake_ups(pid, 1) == 0
        if not sandbox.dynamic:  # the sanitizers' own bookkeeping is larger
            assert private_memory_kib(pid) < 512
    finally:
        holder.communicate(b"")
    assert service.log() == "status 0\n"
