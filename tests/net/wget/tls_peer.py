"""A TLS server for the tests of wget whose answer is cut by a bad record:
it reads one request, sends the head and the start of a body without a
length, then a record that no key sealed, and closes.

    python3 tls_peer.py PORT CERT KEY READY
"""

import os
import socket
import ssl
import sys


def main():
    port, cert, key, ready = sys.argv[1:5]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(port)))
    listener.listen(4)
    open(ready, "w").close()
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
            while b"\r\n\r\n" not in conn.recv(65536):
                pass
            conn.sendall(b"HTTP/1.1 200 OK\r\n\r\npartial body")
            # An application-data record of garbage: the client cannot
            # open it and must not take the body for whole.
            os.write(conn.fileno(), b"\x17\x03\x03\x00\x20" + os.urandom(32))
        except (OSError, ssl.SSLError):
            pass
        raw.close()


if __name__ == "__main__":
    main()
