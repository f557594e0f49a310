"""A relay between a TLS client and server that spoils one thing the server
sends: the suite it chose, the key-exchange signature, the first
certificate's signature, the first certificate's length, or the first
protected record.

    tls_relay.py SERVER_PORT LISTEN_PORT suite|signature|certificate|length|record

It prints "ready" once it listens, serves one connection and ends."""

import socket
import struct
import sys
import threading

HANDSHAKE, CHANGE_CIPHER_SPEC = 22, 20
SERVER_HELLO, CERTIFICATE, SERVER_KEY_EXCHANGE = 2, 11, 12


def spoil_handshake(content, spoil):
    """Walks the handshake messages of one record and spoils the chosen one."""
    content = bytearray(content)
    at = 0
    while at + 4 <= len(content):
        kind = content[at]
        length = int.from_bytes(content[at + 1:at + 4], "big")
        body = at + 4
        if kind == SERVER_HELLO and spoil == "suite":
            suite = body + 2 + 32 + 1 + content[body + 2 + 32]
            content[suite:suite + 2] = b"\x00\x35"  # one never offered
        elif kind == SERVER_KEY_EXCHANGE and spoil == "signature":
            content[body + length - 1] ^= 0x01
        elif kind == CERTIFICATE and spoil == "certificate":
            first = int.from_bytes(content[body + 3:body + 6], "big")
            content[body + 6 + first - 1] ^= 0x01
        elif kind == CERTIFICATE and spoil == "length":
            first = int.from_bytes(content[body + 3:body + 6], "big")
            content[body + 3:body + 6] = (first + 1).to_bytes(3, "big")
        at = body + length
    return bytes(content)


def server_to_client(server, client, spoil):
    pending = b""
    protected = False
    spoiled_record = False
    while True:
        data = server.recv(65536)
        if not data:
            break
        pending += data
        while len(pending) >= 5:
            kind, _, length = struct.unpack(">BHH", pending[:5])
            if len(pending) < 5 + length:
                break
            content, pending = pending[5:5 + length], pending[5 + length:]
            if kind == HANDSHAKE and not protected:
                content = spoil_handshake(content, spoil)
            elif kind == HANDSHAKE and spoil == "record" and not spoiled_record:
                spoiled_record = True
                content = content[:len(content) // 2] + bytes([content[len(content) // 2] ^ 1]) \
                    + content[len(content) // 2 + 1:]
            if kind == CHANGE_CIPHER_SPEC:
                protected = True
            client.sendall(struct.pack(">BHH", kind, 0x0303, len(content)) + content)
    client.shutdown(socket.SHUT_WR)


def client_to_server(client, server):
    while True:
        data = client.recv(65536)
        if not data:
            break
        server.sendall(data)
    server.shutdown(socket.SHUT_WR)


def main():
    server_port, listen_port, spoil = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    listener = socket.create_server(("127.0.0.1", listen_port))
    print("ready", flush=True)
    client, _ = listener.accept()
    server = socket.create_connection(("127.0.0.1", server_port))
    upward = threading.Thread(target=client_to_server, args=(client, server), daemon=True)
    upward.start()
    try:
        server_to_client(server, client, spoil)
    except OSError:
        pass


main()
