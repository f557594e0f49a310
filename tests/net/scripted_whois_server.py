"""Whois servers of the tests' own: each ADDRESS:PORT of the table (JSON)
answers every connection with its text, or with the text kept for the exact
query; every query is logged as "ADDRESS:PORT QUERY" lines.

    scripted_whois_server.py READY LOG TABLE

A table entry maps "ADDRESS:PORT" to {"answer": TEXT, "queries": {QUERY:
TEXT}}; the texts are sent as they are (latin-1). READY is made once every
port is bound.
"""

import json
import selectors
import socket
import sys


def main():
    ready, log_path, table_path = sys.argv[1:4]
    with open(table_path) as f:
        table = json.load(f)
    selector = selectors.DefaultSelector()
    for key in table:
        address, port = key.rsplit(":", 1)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, int(port)))
        listener.listen(8)
        selector.register(listener, selectors.EVENT_READ, key)
    log = open(log_path, "a")
    open(ready, "w").close()
    while True:
        for selected, _ in selector.select():
            connection, _ = selected.fileobj.accept()
            with connection:
                request = b""
                while not request.endswith(b"\r\n"):
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                query = request.decode("latin-1").rstrip("\r\n")
                log.write(f"{selected.data} {query}\n")
                log.flush()
                entry = table[selected.data]
                answer = entry.get("queries", {}).get(query, entry.get("answer", ""))
                connection.sendall(answer.encode("latin-1"))


main()
