"""A DNS server of the tests' own, on UDP at 127.0.0.1 (or the address given):
it answers each question from a table (JSON) and logs every question it
gets as "name type" lines.

    scripted_dns_server.py PORT READY LOG TABLE [ADDRESS]

A table entry is keyed "name type", or "name type #N" for the N-th time that
question comes; its "flags" are ORed into the reply's flag word (response
code, AA 0x400, TC 0x200), "answers" are [type, data-hex] pairs sent with
the question's name as owner, "ancount" overrides the answer count, "tail"
is raw hex appended, and "silent" sends nothing. An unknown question gets
NXDOMAIN. READY is made once the port is bound.
"""

import json
import socket
import struct
import sys

RESPONSE_FLAGS = 0x8180
NAME_ERROR = 3


def question_of(query):
    at = 12
    labels = []
    while query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode("latin-1"))
        at += 1 + query[at]
    (qtype,) = struct.unpack("!H", query[at + 1:at + 3])
    return ".".join(labels).lower(), qtype, query[12:at + 5]


def reply_to(query, entry, question):
    answers = entry.get("answers", [])
    body = b""
    for record_type, data_hex in answers:
        data = bytes.fromhex(data_hex)
        body += b"\xc0\x0c" + struct.pack("!HHIH", record_type, 1, 300, len(data)) + data
    body += bytes.fromhex(entry.get("tail", ""))
    header = struct.pack("!HHHHHH", struct.unpack("!H", query[:2])[0],
                         RESPONSE_FLAGS | entry.get("flags", 0), 1,
                         entry.get("ancount", len(answers)), 0, 0)
    return header + question + body


def main():
    port, ready, log_path, table_path = sys.argv[1:5]
    address = sys.argv[5] if len(sys.argv) > 5 else "127.0.0.1"
    with open(table_path) as f:
        table = json.load(f)
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, int(port)))
    log = open(log_path, "a")
    open(ready, "w").close()
    asked = {}
    while True:
        query, client = server.recvfrom(4096)
        try:
            name, qtype, question = question_of(query)
        except (IndexError, struct.error):
            continue
        log.write(f"{name} {qtype}\n")
        log.flush()
        key = f"{name} {qtype}"
        asked[key] = asked.get(key, 0) + 1
        entry = table.get(f"{key} #{asked[key]}", table.get(key, {"flags": NAME_ERROR}))
        if not entry.get("silent"):
            server.sendto(reply_to(query, entry, question), client)


main()
