"""A scripted HTTP server for the tests of wget, run in a sandbox's network
namespace: it answers each request with the canned bytes that a routes file
gives for the request's target, and keeps every request it read.

    python3 http_peer.py PORT ROUTES LOG READY

ROUTES is a JSON object from request targets (as the request line names
them: "/a", or "http://host/a" through a proxy) to answers:
{"raw": TEXT} sends TEXT (latin-1) and closes; "stall": SECONDS waits that
long after sending, holding the connection open. An unknown target gets a
404. LOG receives one JSON object per request: its head and its body.
"""

import json
import socket
import sys
import time


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.lower() == "content-length":
            length = int(value)
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return lines, body.decode("latin-1")


def main():
    port, routes_path, log_path, ready = sys.argv[1:5]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(port)))
    listener.listen(8)
    open(ready, "w").close()
    while True:
        conn, _ = listener.accept()
        with conn:
            request = read_request(conn)
            if request is None:
                continue
            lines, body = request
            with open(log_path, "a") as log:
                log.write(json.dumps({"head": lines, "body": body}) + "\n")
            with open(routes_path) as f:
                routes = json.load(f)
            target = lines[0].split(" ")[1]
            answer = routes.get(target, {"raw": "HTTP/1.1 404 Not Found\r\n"
                                                "Content-Length: 0\r\n\r\n"})
            conn.sendall(answer["raw"].encode("latin-1"))
            time.sleep(answer.get("stall", 0))


if __name__ == "__main__":
    main()
