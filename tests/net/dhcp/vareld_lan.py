"""A segment for the tests of vareld and dhcprelay: vareld in the sandbox on
its eth0 (10.7.0.1/24), linked by a veth pair to a namespace of the host's
where the clients run: the machine's dhclient, or a scripted client in
python that speaks DHCP from 10.7.0.200 with made-up hardware addresses."""

import json
import os
import re
import subprocess
import textwrap

from daemons import Background, read_or_empty, wait_for
from peers import peer

SERVER = "10.7.0.1"
SCRIPTED_CLIENT_ADDRESS = "10.7.0.200"

BASE_CONFIG = """\
interface eth0
start 10.7.0.10
end 10.7.0.20
lease_file /var/leases
pidfile /var/run/vareld.pid
option router 10.7.0.1
option dns 10.7.0.1
option lease 3600
"""

# The scripted client's library: message(...) builds a request, ask(...)
# sends it and returns the answer as a dict (None when none comes), and
# mac(n) makes the n-th made-up hardware address.
CLIENT_PRELUDE = textwrap.dedent(r"""
    import json, socket, struct, sys, time
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"eth0")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 68))
    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.bind(("%s", 67))
    def mac(n):
        return bytes([2, 0, 0, 0, n >> 8, n & 255])
    def ip(text):
        return socket.inet_aton(text)
    def message(kind, chaddr, xid=1, ciaddr="0.0.0.0", requested=None, server=None,
                giaddr="0.0.0.0", flags=0x8000, lease=None, name=None, op=1, hlen=6):
        head = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", op, 1, hlen, 0, xid, 0, flags,
                           ip(ciaddr), bytes(4), bytes(4), ip(giaddr), chaddr, b"", b"")
        options = bytes([53, 1, kind]) if kind else b""
        if requested:
            options += bytes([50, 4]) + ip(requested)
        if server:
            options += bytes([54, 4]) + ip(server)
        if lease is not None:
            options += bytes([51, 4]) + struct.pack("!I", lease)
        if name is not None:
            options += bytes([12, len(name)]) + name
        return (head + bytes([99, 130, 83, 99]) + options + b"\xff").ljust(300, b"\0")
    def parse(data):
        options, at, area = {}, 0, data[240:]
        while at < len(area) and area[at] != 255:
            if area[at] == 0:
                at += 1
                continue
            options.setdefault(area[at], area[at + 2:at + 2 + area[at + 1]].hex())
            at += 2 + area[at + 1]
        return {"type": int(options.get(53, "00"), 16), "yiaddr": socket.inet_ntoa(data[16:20]),
                "xid": struct.unpack("!I", data[4:8])[0], "options": options,
                "sname": data[44:108].rstrip(b"\0").decode(),
                "file": data[108:236].rstrip(b"\0").decode()}
    def ask(request, wait=3, through=None):
        xid = struct.unpack("!I", request[4:8])[0]
        listener = relay if through else s
        s.sendto(request, ("255.255.255.255", 67))
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            listener.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data, _ = listener.recvfrom(2048)
            except socket.timeout:
                break
            if len(data) >= 240 and struct.unpack("!I", data[4:8])[0] == xid:
                return parse(data)
        return None
    def show(value):
        print(json.dumps(value))
""" % SCRIPTED_CLIENT_ADDRESS)


class VareldLan:
    def __init__(self, sandbox, network, tmp_path, client_address=SCRIPTED_CLIENT_ADDRESS):
        self.sandbox = sandbox
        self.tmp = tmp_path
        self.holder = Background(sandbox, "sleep 600")
        wait_for(lambda: self.holder.pid_of("sleep"), "the sandbox")
        self.lan = network.namespace()
        network.link(self.holder, "eth0", SERVER + "/24", self.lan, "eth0",
                     client_address + "/24" if client_address else None)
        self.servers = []

    def start_vareld(self, config=BASE_CONFIG, options="-a 200"):
        self.sandbox.write("etc/vareld.conf", config)
        argv, settings = self.holder.inside(f"vareld -f {options} /etc/vareld.conf")
        err = open(self.tmp / f"vareld{len(self.servers)}.err", "wb")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=err, **settings)
        process.err_path = err.name
        self.servers.append(process)
        wait_for(lambda: re.search(r":67\s", self.holder.enter(
            ["net"], [peer("ss"), "-uln"], text=True).stdout), "vareld's socket")
        return process

    def stderr(self, process):
        return read_or_empty(process.err_path).decode("utf-8", "replace")

    def client(self, code, timeout=120):
        """Runs scripted client code in the clients' namespace; the values it
        showed, in order."""
        completed = self.lan.run(["/usr/bin/python3", "-c", CLIENT_PRELUDE + textwrap.dedent(code)],
                                 timeout=timeout)
        assert completed.returncode == 0, completed.stderr
        return [json.loads(line) for line in completed.stdout.splitlines()]

    def run(self, command):
        return self.holder.run_inside(command)

    def signal_vareld(self, number):
        os.kill(self.holder.pid_of("vareld"), number)

    def close(self):
        for process in self.servers:
            if process.poll() is None:
                process.kill()
            process.wait()
        self.holder.stop()
        self.sandbox.check_sanitizer_reports()
