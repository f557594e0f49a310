"""nslookup against dnsmasq and against a scripted server, on the loopback
of the sandbox's network namespace."""

import json
import os
import struct
import sys

import pytest

from cases import check_text, contains
from daemons import Background, read_or_empty, udp_port_bound, wait_for
from peers import peer

SCRIPTED_PORT = 5300
DNSMASQ_PORT = 5301
SERVER_SCRIPT = os.path.join(os.path.dirname(__file__), "scripted_dns_server.py")

A, NS, CNAME, SOA, PTR, MX, TXT, AAAA, SRV = 1, 2, 5, 6, 12, 15, 16, 28, 33
AUTHORITATIVE, TRUNCATED, SERVFAIL, NXDOMAIN = 0x400, 0x200, 2, 3


def wire_name(name):
    labels = [label for label in name.split(".") if label]
    return b"".join(bytes([len(label)]) + label.encode() for label in labels) + b"\0"


def hex_of(*parts):
    return b"".join(parts).hex()


class DnsNamespace:
    """The sandbox's namespaces, kept by an idle process, with DNS servers
    on its loopback."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.idle = Background(sandbox, "sleep 600")
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")
        self.servers = []
        self.log_path = sandbox.path("tmp/questions.log")

    def scripted(self, table, port=SCRIPTED_PORT):
        ready = self.sandbox.path(f"tmp/dns-{port}.ready")
        table_path = self.sandbox.path(f"tmp/dns-{port}.json")
        with open(table_path, "w") as f:
            json.dump(table, f)
        self.servers.append(self.idle.popen_inside(
            ["net"], [sys.executable, SERVER_SCRIPT, str(port), ready, self.log_path,
                      table_path]))
        wait_for(lambda: os.path.exists(ready), "the scripted server")

    def questions(self):
        return read_or_empty(self.log_path).decode().splitlines()

    def dnsmasq(self, *records):
        self.servers.append(self.idle.popen_inside(
            ["net"], [peer("dnsmasq"), "--keep-in-foreground", "--no-resolv", "--no-hosts",
                      "--conf-file=/dev/null", "--listen-address=127.0.0.1",
                      "--bind-interfaces", f"--port={DNSMASQ_PORT}", "--user=root",
                      "--pid-file=" + self.sandbox.path("tmp/dnsmasq.pid"), *records],
            stdout=open(os.devnull, "w"), stderr=open(os.devnull, "w")))
        wait_for(lambda: udp_port_bound(self.idle, DNSMASQ_PORT), "dnsmasq")

    def run(self, command):
        return self.idle.run_inside(command, timeout=60)

    def close(self):
        for server in self.servers:
            if server.poll() is None:
                server.kill()
            server.wait()
        self.idle.stop()


@pytest.fixture
def dns(sandbox):
    space = DnsNamespace(sandbox)
    yield space
    space.close()


def header(port):
    return f"Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:{port}\n\n"


DNSMASQ_RECORDS = ["--host-record=host.lan,10.1.2.3,fd00::3", "--mx-host=lan,mail.lan,10",
                   "--txt-record=info.lan,hello world", "--cname=alias.lan,host.lan",
                   "--local=/lan/"]


@pytest.mark.parametrize("arguments, stdout, status", [
    ("host.lan", "Name:\thost.lan\nAddress: 10.1.2.3\n\nName:\thost.lan\nAddress: fd00::3\n\n", 0),
    ("10.1.2.3", "3.2.1.10.in-addr.arpa\tname = host.lan\n\n", 0),
    ("-type=mx lan", "lan\tmail exchanger = 10 mail.lan\n\n", 0),
    ("-type=txt info.lan", "info.lan\ttext = \"hello world\"\n\n", 0),
    ("-q=cname alias.lan", "alias.lan\tcanonical name = host.lan\n\n", 0),
    ("nosuch.lan", "** server can't find nosuch.lan: NXDOMAIN\n\n"
                   "** server can't find nosuch.lan: NXDOMAIN\n\n", 1),
], ids=["a and aaaa", "ptr", "mx", "txt", "cname", "nxdomain"])
def test_against_dnsmasq(dns, arguments, stdout, status):
    dns.dnsmasq(*DNSMASQ_RECORDS)
    result = dns.run(f"nslookup -port={DNSMASQ_PORT} {arguments} 127.0.0.1")
    # dnsmasq is the authority for its own records: no "Non-authoritative".
    assert result.stdout == header(DNSMASQ_PORT) + stdout, result.stderr
    assert result.returncode == status


SOA_DATA = hex_of(wire_name("ns1.lan"), wire_name("admin.lan"),
                  struct.pack("!IIIII", 2024010101, 3600, 600, 86400, 300))
SCRIPTED_TABLE = {
    "lan 6": {"flags": AUTHORITATIVE, "answers": [[SOA, SOA_DATA]]},
    "lan 2": {"flags": AUTHORITATIVE,
              "answers": [[NS, hex_of(wire_name("ns1.lan"))], [NS, hex_of(wire_name("ns2.lan"))]]},
    "srv.lan 33": {"answers": [[SRV, hex_of(struct.pack("!HHH", 1, 2, 389), wire_name("ldap.lan"))]]},
    # The string's length byte claims 200 bytes where the record has 3.
    "lying.lan 16": {"answers": [[TXT, hex_of(b"\xc8abc")]]},
    # The reply was cut: the count says two records, the message holds one.
    "cut.lan 1": {"flags": TRUNCATED, "ancount": 2, "answers": [[A, "0a000001"]]},
    # The name in the data points at itself (offset 38).
    "loop.lan 12": {"answers": [[PTR, "c026"]]},
    "short.lan 1": {"answers": [[A, "0a0000"]]},
    "flaky.lan 1 #1": {"flags": SERVFAIL},
    "flaky.lan 1": {"answers": [[A, "0a000009"]]},
    "failing.lan 1": {"flags": SERVFAIL},
    "quiet.lan 1": {"silent": True},
    "x.one.lan 1": {"answers": [[A, "0a000101"]]},
    "x.two.lan 1": {"answers": [[A, "0a000201"]]},
    "both.lan 1": {"answers": [[A, "0a000003"]]},
    "both.lan 15": {"answers": [[MX, hex_of(struct.pack("!H", 5), wire_name("mx.lan"))]]},
}
NO_AUTHORITY = "Non-authoritative answer:\n"


@pytest.mark.parametrize("arguments, stdout, status", [
    ("-type=soa lan", "lan\n\torigin = ns1.lan\n\tmail addr = admin.lan\n\tserial = 2024010101\n"
     "\trefresh = 3600\n\tretry = 600\n\texpire = 86400\n\tminimum = 300\n\n", 0),
    ("-type=ns lan", "lan\tnameserver = ns1.lan\nlan\tnameserver = ns2.lan\n\n", 0),
    ("-type=srv srv.lan", NO_AUTHORITY + "srv.lan\tservice = 1 2 389 ldap.lan\n\n", 0),
    ("-type=txt lying.lan", NO_AUTHORITY + "*** Can't find lying.lan: Parse error\n\n", 1),
    ("-type=a cut.lan", NO_AUTHORITY + "Name:\tcut.lan\nAddress: 10.0.0.1\n"
     "*** Can't find cut.lan: Parse error\n\n", 1),
    ("-type=ptr loop.lan", NO_AUTHORITY + "*** Can't find loop.lan: Parse error\n\n", 1),
    ("-type=a short.lan", NO_AUTHORITY + "*** Can't find short.lan: Parse error\n\n", 1),
    ("-type=a flaky.lan", NO_AUTHORITY + "Name:\tflaky.lan\nAddress: 10.0.0.9\n\n", 0),
    ("-type=a failing.lan", "** server can't find failing.lan: SERVFAIL\n\n", 1),
    ("-type=mx -type=a both.lan", NO_AUTHORITY + "Name:\tboth.lan\nAddress: 10.0.0.3\n\n"
     + NO_AUTHORITY + "both.lan\tmail exchanger = 5 mx.lan\n\n", 0),
], ids=["soa", "ns", "srv", "txt length past the record", "truncated", "pointer loop",
        "short address", "servfail then answer", "servfail always", "types in table order"])
def test_against_scripted_server(dns, arguments, stdout, status):
    dns.scripted(SCRIPTED_TABLE)
    result = dns.run(f"nslookup -port={SCRIPTED_PORT} {arguments} 127.0.0.1")
    assert result.stdout == header(SCRIPTED_PORT) + stdout, result.stderr
    assert result.returncode == status


def test_servfail_is_asked_again(dns):
    dns.scripted(SCRIPTED_TABLE)
    dns.run(f"nslookup -port={SCRIPTED_PORT} -type=a failing.lan 127.0.0.1")
    # One query and at most twice the number of queries sent again.
    assert dns.questions() == ["failing.lan 1"] * 3


def test_search_list_and_resolv_conf(dns, sandbox):
    sandbox.write("etc/resolv.conf", "nameserver 127.0.0.1\nsearch one.lan two.lan\n")
    dns.scripted(SCRIPTED_TABLE)
    result = dns.run(f"nslookup -port={SCRIPTED_PORT} -type=a x")
    assert result.stdout == (header(SCRIPTED_PORT) + NO_AUTHORITY + "Name:\tx.one.lan\n"
                             "Address: 10.0.1.1\n\n" + NO_AUTHORITY + "Name:\tx.two.lan\n"
                             "Address: 10.0.2.1\n\n")
    assert sorted(dns.questions()) == ["x.one.lan 1", "x.two.lan 1"]


def test_ipv6_address_asks_the_nibble_name(dns):
    dns.scripted(SCRIPTED_TABLE)
    dns.run(f"nslookup -port={SCRIPTED_PORT} 2001:db8::1 127.0.0.1")
    dns.run(f"nslookup -port={SCRIPTED_PORT} ::ffff:192.0.2.1 127.0.0.1")
    nibbles = "1." + "0." * 23 + "8.b.d.0.1.0.0.2.ip6.arpa"
    assert dns.questions() == [f"{nibbles} 12", "1.2.0.192.in-addr.arpa 12"]


def test_time_out(dns):
    dns.scripted(SCRIPTED_TABLE)
    result = dns.run(f"nslookup -port={SCRIPTED_PORT} -timeout=2 -type=a quiet.lan 127.0.0.1")
    assert result.stdout == ";; connection timed out; no servers could be reached\n\n"
    assert result.returncode == 1
    # Two retry intervals: the query is sent at the start of each.
    assert dns.questions() == ["quiet.lan 1"] * 2


@pytest.mark.parametrize("arguments, stderr", [
    ("-type=bogus x", 'invalid query type "bogus"'),
    ("-port=0 x", "range"),
    ("-zzz x", "Usage"),
    ("", "Usage"),
    ("a b c", "Usage"),
])
def test_bad_settings(sandbox, arguments, stderr):
    result = sandbox.run(f"nslookup {arguments}")
    assert result.status == 1
    check_text("stderr", contains(stderr), result.stderr)
