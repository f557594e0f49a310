"""Clients written with python's socket module, run in a daemon's network
namespace once the server is up:

    out = run_socket_client(daemon, "inetd", "print(ask(7, b'x'))", port=7)

Background.wait_bound(port, protocol) waits for a port by itself, for a
server whose clients are not written here.

The code finds connect(port), read_all(socket), ask(port, data) (send,
close the sending side, read to the end) and datagram(port, data), and
prints what the test compares.
"""

import sys
import textwrap

from daemons import wait_for

PRELUDE = textwrap.dedent("""\
    import socket, struct, time
    def connect(port=PORT, host="127.0.0.1"):
        for _ in range(500):
            try:
                return socket.create_connection((host, port), timeout=40)
            except ConnectionRefusedError:
                time.sleep(0.02)
        raise SystemExit("no server")
    def read_all(s):
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data
    def ask(port, data=b""):
        s = connect(port)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        return read_all(s)
    def datagram(port, data):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(20)
        u.sendto(data, ("127.0.0.1", port))
        return u.recv(65536)
    """)


def run_socket_client(daemon, server, code, port=0, udp=False, timeout=90):
    """What the client code printed; a failing client fails the test. With
    a port, the client starts once the server listens on it (TCP) or has
    bound it (udp=True)."""
    wait_for(lambda: daemon.pids_of(server), server)
    if port:
        daemon.wait_bound(port, "udp" if udp else "tcp")
    program = f"PORT = {port}\n" + PRELUDE + textwrap.dedent(code)
    completed = daemon.enter(["net"], [sys.executable, "-c", program], text=True,
                             timeout=timeout)
    assert completed.returncode == 0, completed.stderr + daemon.stderr
    return completed.stdout
