"""A segment for the DHCP clients' tests: the sandbox's eth0 linked by a veth
pair to a namespace of the host's in which dnsmasq serves, and a script
that logs each run's command and environment to /tmp/events and configures
the interface with the machine's ip (installed in the sandbox as peer-ip)."""

import os
import re
import subprocess

from daemons import Background, read_or_empty, wait_for
from network import ip_in
from peers import peer

SERVER = "10.7.0.1"
SERVER6 = "fd07::1"

# The script records each run after it has acted on it, so that a test that
# sees the run also finds the addresses it set or removed.
CLIENT_SCRIPT = r"""#!/bin/sh
case "$1" in
deconfig)
    /bin/peer-ip -4 address flush dev "$interface" ;;
bound|renew)
    if [ -n "$ip" ]; then
        /bin/peer-ip address replace "$ip/$mask" dev "$interface"
    fi
    if [ -n "$ipv6" ]; then
        /bin/peer-ip -6 address replace "$ipv6/128" dev "$interface" nodad
    fi ;;
esac
{ echo "== $1"; env | grep -v -e '^PATH=' -e '^HOME=' -e '^TERM=' -e '^LC_ALL=' -e '^PWD=' \
    -e '^SHLVL=' -e '^_=' | sort; echo "=="; } >>/tmp/events
"""


# A DHCPv4 server of the tests' own on the server's eth0: it offers and
# acknowledges 10.7.0.77 for an hour to every client, with the raw options
# given in hexadecimal, by broadcast.
SCRIPTED_SERVER = r"""
import socket, struct, sys
extra, ready = bytes.fromhex(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"eth0")
s.bind(("0.0.0.0", 67))
open(ready, "w").close()
def message_type(options):
    at = 0
    while at + 1 < len(options) and options[at] != 255:
        if options[at] == 0:
            at += 1
            continue
        if options[at] == 53:
            return options[at + 2]
        at += 2 + options[at + 1]
while True:
    data, _ = s.recvfrom(2048)
    kind = {1: 2, 3: 5}.get(message_type(data[240:]))
    if kind is None:
        continue
    head = struct.pack("!BBBB4sHH4s4s4s4s16s64s128s", 2, 1, 6, 0, data[4:8], 0, 0, bytes(4),
                       socket.inet_aton("10.7.0.77"), bytes(4), bytes(4), data[28:44], b"", b"")
    options = (bytes([53, 1, kind, 54, 4]) + socket.inet_aton("%s") +
               bytes([51, 4, 0, 0, 14, 16, 1, 4, 255, 255, 255, 0]) + extra + b"\xff")
    s.sendto((head + bytes([99, 130, 83, 99]) + options).ljust(300, b"\0"),
             ("255.255.255.255", 68))
""" % SERVER


# A DHCPv6 server of the tests' own on the server's eth0: it answers a
# SOLICIT with an ADVERTISE and every other message with a REPLY, each
# carrying the client's id and the options given in hexadecimal, and logs
# the type and source of each message it receives.
SCRIPTED_SERVER6 = r"""
import socket, struct, sys
options, ready, log = bytes.fromhex(sys.argv[1]), sys.argv[2], open(sys.argv[3], "w")
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"eth0")
s.bind(("::", 547))
group = socket.inet_pton(socket.AF_INET6, "ff02::1:2")
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
             group + struct.pack("@I", socket.if_nametoindex("eth0")))
open(ready, "w").close()
while True:
    data, peer = s.recvfrom(2048)
    log.write("%d %s\n" % (data[0], peer[0].split("%")[0])); log.flush()
    at, client_id = 4, b""
    while at + 4 <= len(data):
        code, length = struct.unpack("!HH", data[at:at + 4])
        if code == 1:
            client_id = data[at:at + 4 + length]
        at += 4 + length
    kind = 2 if data[0] == 1 else 7
    s.sendto(bytes([kind]) + data[1:4] + client_id + options, peer)
"""


# Sends one frame of the given Ethernet type to every host on the server's
# eth0, through a packet socket, so that the IP and UDP headers may lie.
RAW_FRAME_SENDER = r"""
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM)
s.sendto(bytes.fromhex(sys.argv[2]), ("eth0", int(sys.argv[1]), 0, 0, b"\xff" * 6))
"""


class Lan:
    def __init__(self, sandbox, network, tmp_path):
        self.sandbox = sandbox
        self.tmp = tmp_path
        sandbox.install(peer("ip"), "peer-ip")
        sandbox.write("etc/client.script", CLIENT_SCRIPT, mode=0o755)
        self.idle = Background(sandbox, "sleep 600", env={"KORVANE_SANDBOX_LIBRARIES": "1"})
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")
        self.server = network.namespace()
        network.link(self.idle, "eth0", None, self.server, "eth0", SERVER + "/24")
        self.server.ip("address", "add", SERVER6 + "/64", "dev", "eth0", "nodad")
        self.clients = []
        self.dnsmasq_log = str(tmp_path / "dnsmasq.log")
        self.leases = str(tmp_path / "dnsmasq.leases")

    def start_dnsmasq(self, *options):
        """dnsmasq on the server's eth0 with a range of ten addresses for
        two minutes, the options added, logging every exchange."""
        log = open(self.dnsmasq_log, "wb")
        self.server.popen([peer("dnsmasq"), "--no-daemon", "--conf-file=/dev/null", "--port=0",
                           "--interface=eth0", "--bind-interfaces", "--user=root", "--no-ping",
                           "--dhcp-range=10.7.0.50,10.7.0.59,2m", "--dhcp-authoritative",
                           f"--dhcp-leasefile={self.leases}",
                           f"--pid-file={self.tmp}/dnsmasq.pid", "--log-dhcp",
                           "--log-facility=-", *options],
                          stdout=log, stderr=subprocess.STDOUT)
        wait_for(lambda: b"DHCP" in read_or_empty(self.dnsmasq_log), "dnsmasq to start")

    def start_scripted_server(self, options):
        """The scripted server, sending the options (bytes) with every reply."""
        ready = self.tmp / "server.ready"
        self.server.popen(["/usr/bin/python3", "-c", SCRIPTED_SERVER, options.hex(), ready])
        wait_for(ready.exists, "the scripted server")

    def start_scripted_server6(self, options):
        """The scripted DHCPv6 server, sending the options (bytes)."""
        ready = self.tmp / "server6.ready"
        self.server6_log = self.tmp / "server6.log"
        self.server.popen(["/usr/bin/python3", "-c", SCRIPTED_SERVER6, options.hex(), ready,
                           self.server6_log])
        wait_for(ready.exists, "the scripted DHCPv6 server")

    def send_raw_frame(self, ethertype, payload):
        """One frame of the type (the payload from the IP header on) by
        broadcast from the server's eth0."""
        result = self.server.run(["/usr/bin/python3", "-c", RAW_FRAME_SENDER, ethertype,
                                  payload.hex()])
        assert result.returncode == 0, result.stderr

    def start_client_and_send_frame(self, command, ethertype, frame):
        """A client that reads the frame on its raw socket before anything
        else a server sends."""
        client = self.start_client(command)
        wait_for(lambda: "created raw socket" in self.stderr(client), "the raw socket")
        self.send_raw_frame(ethertype, frame)
        return client

    def server6_received(self):
        """(type, source address) of each message the scripted server got."""
        text = read_or_empty(str(self.server6_log)).decode()
        return [(int(kind), source) for kind, source in
                (line.split() for line in text.splitlines())]

    def wait_for_link_local(self):
        """Until both ends of the link have link-local addresses past their
        duplicate test: before that the server would answer from its other
        address, which the client has no route to."""
        for addresses in (lambda: self.addresses("-6"),
                          lambda: self.server.ip("-6", "address", "show", "dev", "eth0")):
            wait_for(lambda: "fe80" in (text := addresses()) and "tentative" not in text,
                     "a link-local address")

    def start_client(self, command):
        """A client in the sandbox's namespaces, its errors in a file."""
        argv, settings = self.idle.inside(command)
        path = str(self.tmp / f"client{len(self.clients)}.err")
        with open(path, "wb") as err:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err, **settings)
        process.stderr_path = path
        self.clients.append(process)
        return process

    def stderr(self, process):
        return read_or_empty(process.stderr_path).decode("utf-8", "replace")

    def run_client(self, command, timeout=60):
        process = self.start_client(command)
        status = process.wait(timeout=timeout)
        self.sandbox.check_sanitizer_reports()
        return status, self.stderr(process)

    def events(self):
        """Each script run: (command, {name: value})."""
        text = read_or_empty(self.sandbox.path("tmp/events")).decode("utf-8", "replace")
        runs = []
        # A run whose end line is not written yet is left for the next look.
        for block in text.split("\n==\n")[:-1]:
            lines = block.split("\n")
            first = next(i for i, line in enumerate(lines) if line.startswith("== "))
            variables = {}
            for line in lines[first + 1:]:
                name, equals, value = line.partition("=")
                if equals:
                    variables[name] = value
            runs.append((lines[first][3:], variables))
        return runs

    def commands(self):
        return [command for command, _ in self.events()]

    def wait_for_command(self, command, count=1, timeout=60):
        wait_for(lambda: self.commands().count(command) >= count,
                 f"the script's {command} run number {count}", timeout)
        return [v for c, v in self.events() if c == command][count - 1]

    def addresses(self, family="-4"):
        return ip_in(self.idle, family, "address", "show", "dev", "eth0")

    def dnsmasq_said(self, pattern):
        return re.search(pattern, read_or_empty(self.dnsmasq_log).decode("utf-8", "replace"))

    def close(self):
        for process in self.clients:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.idle.stop()
        self.sandbox.check_sanitizer_reports()
