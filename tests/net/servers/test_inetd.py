"""inetd in a sandbox: its own services and real programs, reached with
python's socket module in the sandbox's network namespace."""

import os
import signal
import subprocess
import sys
import textwrap

from daemons import Background, private_memory_kib, wait_for, wake_ups
from socket_clients import run_socket_client

SERVICES = "echo 7/tcp\necho 7/udp\ndiscard 9/tcp\ndaytime 13/tcp\ndaytime 13/udp\n" \
           "chargen 19/tcp\nchargen 19/udp\ntime 37/tcp\nauth 113/tcp\n"


def start(sandbox, config, options="-f -e"):
    sandbox.write("etc/services", SERVICES)
    sandbox.write("etc/inetd.conf", config)
    sandbox.write("bin/hello", "#!/bin/sh\necho \"hello $1\"\nexec cat\n", mode=0o755)
    # One datagram back, as a datagram socket has no end.
    sandbox.write("bin/once", "#!/bin/sh\necho \"hello $1\"\nexec dd bs=100 count=1 2>/dev/null\n",
                  mode=0o755)
    return Background(sandbox, f"inetd {options} /etc/inetd.conf")


def client(daemon, code, udp_port=0):
    """Runs the client code once inetd is up (and has bound udp_port, the
    last datagram service of its file, when the code sends a datagram)."""
    return run_socket_client(daemon, "inetd", code, port=udp_port, udp=bool(udp_port))


BUILTINS = """\
127.0.0.1:
echo stream tcp nowait root internal
echo dgram udp wait root internal
discard stream tcp nowait root internal
daytime stream tcp nowait root internal
daytime dgram udp wait root internal
chargen stream tcp nowait root internal
chargen dgram udp wait root internal
time stream tcp nowait root internal
"""


def test_the_builtin_services(sandbox):
    with start(sandbox, BUILTINS) as daemon:
        out = client(daemon, """
            print(ask(7, b"x" * 5000) == b"x" * 5000)
            print(ask(9, b"gone"))
            day = ask(13)
            print(len(day), day.endswith(b"\\r\\n"), day[:24] == time.ctime().encode()[:24])
            print(abs(struct.unpack(">I", ask(37))[0] - 2208988800 - time.time()) < 5)
            s = connect(19)
            lines = b""
            while len(lines) < 148:
                lines += s.recv(148 - len(lines))
            s.close()
            print(lines[:74])
            print(lines[74:148])
            print(datagram(7, b"ping"), len(datagram(13, b"?")))
            print(datagram(19, b"?")[:3], datagram(19, b"?")[:3])
        """, udp_port=19)
        ring = bytes(range(32, 127))
        assert out.splitlines() == [
            "True", "b''", "26 True True", "True",
            repr(ring[:72] + b"\r\n"), repr(ring[1:73] + b"\r\n"),
            "b'ping' 26", "b' !\"' b'!\"#'",
        ]
        assert daemon.stderr == ""


def test_programs_get_the_connection_and_are_reaped(sandbox):
    config = ("127.0.0.1,127.0.0.2:5000 stream tcp nowait root /bin/hello hello there\n"
              "127.0.0.1:5001 dgram udp nowait root /bin/once once\n")
    with start(sandbox, config) as daemon:
        out = client(daemon, """
            for host in ("127.0.0.1", "127.0.0.2", "127.0.0.1"):
                s = connect(5000, host)
                s.sendall(b"back")
                s.shutdown(socket.SHUT_WR)
                print(read_all(s))
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.settimeout(20)
            u.sendto(b"first", ("127.0.0.1", 5001))
            print(u.recv(100), u.recv(100))
        """, udp_port=5001)
        assert out.splitlines() == [repr(b"hello there\nback")] * 3 + ["b'hello \\n' b'first'"]
        wait_for(lambda: daemon.pids_of("hello") == [] and daemon.pids_of("cat") == [] and
                 daemon.pids_of("dd") == [] and
                 len(daemon.pids_of("inetd")) == 1, "every child reaped")
        inetd = daemon.pid_of("inetd")
        assert wake_ups(inetd, 1) == 0
        if not sandbox.dynamic:  # the sanitizers' own bookkeeping is larger
            assert private_memory_kib(inetd) < 512


def test_a_wait_service_gets_the_listening_socket(sandbox):
    with start(sandbox, "127.0.0.1:auth stream tcp wait root /usr/sbin/fakeidentd fakeidentd -w\n"
               ) as daemon:
        out = client(daemon, """
            for query in (b"1, 2\\r\\n", b"3, 4\\r\\n"):
                print(ask(113, query))
        """)
        assert out.splitlines() == [repr(b"1, 2 : USERID : UNIX : nobody\r\n"),
                                    repr(b"3, 4 : USERID : UNIX : nobody\r\n")]
        # One server took both connections; inetd left the socket to it.
        assert len(daemon.pids_of("fakeidentd")) == 1


def test_a_rate_limit_pauses_the_service(sandbox):
    with start(sandbox, "127.0.0.1:5000 stream tcp nowait root /bin/hello hello\n",
               "-f -e -R 2") as daemon:
        out = client(daemon, """
            for data in (b"x", b"x", b""):
                print(ask(5000, data))
            try:
                socket.create_connection(("127.0.0.1", 5000), timeout=5)
                print("still open")
            except ConnectionRefusedError:
                print("refused")
        """)
        assert out.splitlines() == [repr(b"hello \nx"), repr(b"hello \nx"), "b''", "refused"]
        assert "inetd: 5000/tcp: too many connections, pausing\n" in daemon.stderr


BAD_LINES = [
    ("echo dgram udp nowait root internal", "parse error on line 1, line is ignored"),
    ("nosuch stream tcp nowait root internal", "unknown internal service nosuch"),
    ("5000 stream udp nowait root /bin/hello", "parse error on line 3, line is ignored"),
    ("5000 dgram tcp nowait root /bin/hello", "parse error on line 4, line is ignored"),
    ("5000 stream tcp sometimes root /bin/hello", "parse error on line 5, line is ignored"),
    ("5000 stream rpc/tcp nowait root /bin/hello", "no support for rpc services"),
    ("5000 stream tcp nowait root", "parse error on line 7, line is ignored"),
    ("nosuchservice stream tcp nowait root /bin/hello", "nosuchservice/tcp: unknown service"),
    ("nosuchhost:5000 stream tcp nowait root /bin/hello",
     "5000/tcp: unknown host 'nosuchhost'"),
    ("10.9.9.9:5000 stream tcp nowait root /bin/hello", "5000/tcp: bind: "),
    ("5000 stream tcp nowait.x root /bin/hello", "parse error on line 11, line is ignored"),
]


def test_bad_lines_are_reported_and_skipped(sandbox):
    config = "".join(line + "\n" for line, _ in BAD_LINES) + \
        "127.0.0.1:5001 stream tcp nowait root /bin/hello hello\n"
    with start(sandbox, config) as daemon:
        assert client(daemon, "print(ask(5001))") == repr(b"hello \n") + "\n"
        for _, message in BAD_LINES:
            assert "inetd: " + message in daemon.stderr


def test_hangup_rereads_the_configuration(sandbox):
    with start(sandbox, "127.0.0.1:5000 stream tcp nowait root /bin/hello hello one\n"
               "127.0.0.1:5001 stream tcp nowait root /bin/hello hello gone\n") as daemon:
        assert client(daemon, "print(ask(5000))") == repr(b"hello one\n") + "\n"
        sandbox.write("etc/inetd.conf",
                      "127.0.0.1:5000 stream tcp nowait root /bin/hello hello two\n"
                      "127.0.0.1:5002 stream tcp nowait root /bin/hello hello new\n")
        daemon.signal("inetd", signal.SIGHUP)
        out = client(daemon, """
            print(ask(5002))
            print(ask(5000))
            try:
                socket.create_connection(("127.0.0.1", 5001), timeout=5)
                print("still open")
            except ConnectionRefusedError:
                print("refused")
        """)
        assert out.splitlines() == [repr(b"hello new\n"), repr(b"hello two\n"), "refused"]
        daemon.signal("inetd", signal.SIGTERM)
        assert daemon.wait() == 0


def test_non_root_must_name_a_config_file(sandbox):
    result = sandbox.run("inetd -f -e", user=(1000, 1000))
    assert (result.status, result.stderr) == (1, "inetd: non-root must specify config file\n")


def test_services_run_as_their_user_and_on_unix_sockets(sandbox):
    status = "/bin/grep grep -E ^(Uid|Gid|Groups) /proc/self/status"
    config = (f"127.0.0.1:5000 stream tcp nowait nobody.nogroup {status}\n"
              f"127.0.0.1:5001 stream tcp nowait root:nogroup {status}\n"
              "/tmp/hello.sock stream unix nowait root /bin/hello hello unix\n"
              # The limit stops a socket that is always readable from
              # starting servers without end.
              "/tmp/seq.sock seqpacket unix nowait.5 root /bin/hello hello seq\n")
    with start(sandbox, config) as daemon:
        out = client(daemon, """
            for port in (5000, 5001):
                print(ask(port).decode())
        """)
        ids = [line.split(":", 1)[1].split() for line in out.split("\n") if line]
        assert ids == [["65534"] * 4, ["65534"] * 4, ["65534"],
                       ["0"] * 4, ["65534"] * 4, ["65534"]]
        import socket
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(20)
            s.connect(sandbox.path("tmp/hello.sock"))
            assert s.recv(100) == b"hello unix\n"
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
            s.settimeout(20)
            s.connect(sandbox.path("tmp/seq.sock"))
            assert s.recv(100) == b"hello seq\n"
        assert "too many connections" not in daemon.stderr
        daemon.signal("inetd", signal.SIGTERM)
        assert daemon.wait() == 0
    assert not os.path.exists(sandbox.path("tmp/hello.sock"))


def test_a_socket_that_cannot_be_bound_is_retried(sandbox):
    """The port is taken when inetd starts; once it is free, the re-try
    alarm binds it within a minute."""
    with Background(sandbox, "sleep 1000") as holder:
        wait_for(lambda: holder.pid_of("sleep"), "the namespace")
        taken = holder.popen_inside(["net"], [sys.executable, "-c", textwrap.dedent("""\
            import socket, sys
            s = socket.socket()
            s.bind(("127.0.0.1", 5000))
            s.listen()
            print("bound", flush=True)
            sys.stdin.read()
        """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert taken.stdout.readline() == "bound\n"
        sandbox.write("etc/inetd.conf", "127.0.0.1:5000 stream tcp nowait root /bin/echo echo up\n")
        argv, settings = holder.inside("inetd -f -e /etc/inetd.conf")
        inetd = subprocess.Popen(argv, stderr=subprocess.PIPE, text=True, **settings)
        assert inetd.stderr.readline() == "inetd: 5000/tcp: bind: Address already in use\n"
        taken.communicate("")
        out = holder.enter(["net"], [sys.executable, "-c", textwrap.dedent("""\
            import socket, time
            start = time.monotonic()
            while True:
                try:
                    s = socket.create_connection(("127.0.0.1", 5000), timeout=5)
                    break
                except ConnectionRefusedError:
                    time.sleep(0.5)
            print(s.recv(100), time.monotonic() - start < 65)
        """)], text=True, timeout=90)
        inetd.kill()
        inetd.wait()
        assert out.stdout == "b'up\\n' True\n", out.stderr


def test_a_server_that_cannot_start_takes_its_datagram(sandbox):
    """A wait datagram service whose account is missing fails once for each
    datagram, not again and again for the same one."""
    config = ("127.0.0.1:5000 dgram udp wait nosuchuser /bin/once once\n"
              "127.0.0.1:5001 dgram udp nowait root /bin/once once\n")
    with start(sandbox, config) as daemon:
        out = client(daemon, """
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.sendto(b"lost", ("127.0.0.1", 5000))
            print(datagram(5001, b"second"))
        """, udp_port=5001)
        wait_for(lambda: "no such user" in daemon.stderr, "the failure")
        assert client(daemon, "print(datagram(5001, b'third'))") == "b'hello \\n'\n"
        assert daemon.stderr.count("inetd: nosuchuser: no such user\n") == 1, daemon.stderr
        assert out == "b'hello \\n'\n"


def test_clients_that_vanish_or_stay_silent_leave_nothing_behind(sandbox):
    config = ("127.0.0.1:\n"
              "echo stream tcp nowait root internal\n"
              "daytime stream tcp nowait root internal\n"
              "5000 stream tcp nowait root /bin/hello hello\n")
    with start(sandbox, config) as daemon:
        client(daemon, "print(ask(13))")
        inetd = daemon.pid_of("inetd")
        before = daemon.open_descriptors(inetd)
        out = client(daemon, """
            import struct
            silent = [connect(port) for port in (7, 5000) for _ in range(5)]
            for port in (7, 13, 5000):
                for _ in range(20):
                    s = connect(port)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
            long_line = b"y" * 1_000_000
            print(len(ask(7, long_line)) == len(long_line))
            for s in silent:
                s.close()
        """)
        assert out == "True\n"
        wait_for(lambda: not daemon.pids_of("cat") and not daemon.pids_of("hello") and
                 daemon.pids_of("inetd") == [inetd], "every child reaped")
        wait_for(lambda: daemon.open_descriptors(inetd) == before, "inetd's descriptors")
        assert client(daemon, "print(ask(5000, b'still'))") == repr(b"hello \nstill") + "\n"
