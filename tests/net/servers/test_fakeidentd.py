"""fakeidentd answering ident queries from python's socket module, as a
daemon of its own, in inetd mode and in inetd's wait mode."""

import sys
import textwrap
import time

from daemons import Background, wait_for
from socket_clients import run_socket_client


def client(daemon, code):
    return run_socket_client(daemon, "fakeidentd", code, port=113)


def test_queries_whole_in_pieces_and_overlong(sandbox):
    with Background(sandbox, "fakeidentd -f -b 127.0.0.1 someone") as daemon:
        out = client(daemon, """
            whole = connect()
            pieces = connect()
            pieces.sendall(b"22, ")
            whole.sendall(b"6191, 23\\r\\n")
            print(read_all(whole))
            time.sleep(0.1)
            pieces.sendall(b"4711\\nignored")
            print(read_all(pieces))
            # The answer to an overlong query may be lost to the reset that
            # the unread rest brings; the server goes on all the same.
            long = connect()
            long.sendall(b"9" * 100 + b"\\r\\n")
            try:
                read_all(long)
            except ConnectionResetError:
                pass
            again = connect()
            again.sendall(b"1, 2\\r\\n")
            print(read_all(again))
        """)
        assert out.splitlines() == [
            repr(b"6191, 23 : USERID : UNIX : someone\r\n"),
            repr(b"22, 4711 : USERID : UNIX : someone\r\n"),
            repr(b"1, 2 : USERID : UNIX : someone\r\n"),
        ]
        assert daemon.stderr == ""


def test_inetd_mode_answers_on_standard_output(sandbox):
    result = sandbox.run("fakeidentd -i", stdin="113 , 4242\r\n")
    assert (result.status, result.stdout) == (0, "113 , 4242 : USERID : UNIX : nobody\r\n")


def test_many_clients_that_vanish_leave_the_server_serving(sandbox):
    with Background(sandbox, "fakeidentd -f -b 127.0.0.1") as daemon:
        out = client(daemon, """
            for _ in range(50):
                s = connect()
                s.sendall(b"1,")
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\\1\\0\\0\\0\\0\\0\\0\\0")
                s.close()
            s = connect()
            s.sendall(b"1,2\\n")
            print(read_all(s))
        """)
        assert out == repr(b"1,2 : USERID : UNIX : nobody\r\n") + "\n"
        pid = daemon.pid_of("fakeidentd")  # 0-2, the listener and the reserve
        wait_for(lambda: len(daemon.open_descriptors(pid)) <= 5, "the clients' descriptors closed")


def test_a_silent_client_is_dropped_and_wait_mode_lingers(sandbox):
    """In wait mode the listening socket is descriptor 0; a client that says
    nothing is dropped after 20 seconds and the server ends 20 seconds after
    its last client."""
    script = ("import socket, subprocess, sys\n"
              "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
              "s.bind(('127.0.0.1', 113)); s.listen(5)\n")
    with Background(sandbox, "sleep 1000") as holder:
        wait_for(lambda: holder.pid_of("sleep"), "the namespace")
        argv, settings = holder.inside("fakeidentd -w")
        listener = holder.enter(["net"], [sys.executable, "-c", script + textwrap.dedent(f"""
            import time
            server = subprocess.Popen({argv!r}, stdin=s, env={settings["env"]!r})
            s.close()
            c = socket.create_connection(("127.0.0.1", 113), timeout=60)
            start = time.monotonic()
            assert c.recv(10) == b""
            dropped = time.monotonic() - start
            server.wait(timeout=60)
            print(round(dropped), round(time.monotonic() - start - dropped), server.returncode)
        """)], text=True, timeout=120)
        assert listener.returncode == 0, listener.stderr
        dropped, lingered, status = listener.stdout.split()
        assert 19 <= int(dropped) <= 22 and 19 <= int(lingered) <= 22 and status == "0"


def test_a_full_descriptor_table_drops_only_the_new_client(sandbox):
    # Descriptors 0-2, the listener, the reserve and two clients.
    with Background(sandbox, "sh -c 'ulimit -n 7; exec fakeidentd -f -b 127.0.0.1'") as daemon:
        out = client(daemon, """
            a, b = connect(), connect()
            a.sendall(b"1,")
            b.sendall(b"2,")
            time.sleep(0.2)
            c = connect()
            print(read_all(c))
            a.sendall(b"1\\r\\n")
            print(read_all(a))
            d = connect()
            d.sendall(b"4,4\\r\\n")
            print(read_all(d))
            b.sendall(b"2\\r\\n")
            print(read_all(b))
        """)
        assert out.splitlines() == ["b''", repr(b"1,1 : USERID : UNIX : nobody\r\n"),
                                    repr(b"4,4 : USERID : UNIX : nobody\r\n"),
                                    repr(b"2,2 : USERID : UNIX : nobody\r\n")]
        assert "fakeidentd: accept: Too many open files" in daemon.stderr
