"""dhcprelay in the sandbox between a client namespace (the machine's
dhclient) and a server namespace (dnsmasq), each on its own veth pair."""

import re
import subprocess

from cases import case, cases, contains
from daemons import Background, read_or_empty, wait_for
from peers import peer


def test_dhclient_gets_a_lease_from_dnsmasq_through_the_relay(sandbox, network, tmp_path):
    with Background(sandbox, "sleep 600") as holder:
        wait_for(lambda: holder.pid_of("sleep"), "the sandbox")
        clients, server = network.namespace(), network.namespace()
        network.link(holder, "eth0", "10.8.0.1/24", clients, "eth0", None)
        network.link(holder, "eth1", "10.7.0.2/24", server, "eth0", "10.7.0.1/24")
        server.ip("route", "add", "10.8.0.0/24", "via", "10.7.0.2")
        log = tmp_path / "dnsmasq.log"
        server.popen([peer("dnsmasq"), "--no-daemon", "--conf-file=/dev/null", "--port=0",
                      "--interface=eth0", "--bind-interfaces", "--user=root",
                      "--dhcp-range=10.8.0.50,10.8.0.59,255.255.255.0,2m",
                      f"--dhcp-leasefile={tmp_path}/dnsmasq.leases",
                      f"--pid-file={tmp_path}/dnsmasq.pid", "--log-dhcp", "--log-facility=-"],
                     stdout=open(log, "wb"), stderr=subprocess.STDOUT)
        wait_for(lambda: b"DHCP" in read_or_empty(str(log)), "dnsmasq")
        argv, settings = holder.inside("dhcprelay eth0 eth1 10.7.0.1")
        errors = open(tmp_path / "relay.err", "wb")
        relay = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=errors, **settings)
        try:
            wait_for(lambda: len(re.findall(r":67\s", holder.enter(
                ["net"], [peer("ss"), "-uln"], text=True).stdout)) == 2, "the relay's sockets")
            script = tmp_path / "dhclient.script"
            script.write_text('#!/bin/sh\necho "$reason $new_ip_address" >> %s\n'
                              % (tmp_path / "events"))
            script.chmod(0o755)
            completed = clients.run([peer("dhclient"), "-1", "-v", "-sf", str(script),
                                     "-lf", str(tmp_path / "dhclient.leases"),
                                     "-pf", str(tmp_path / "dhclient.pid"), "eth0"],
                                    timeout=120)
            assert completed.returncode == 0, completed.stderr
            events = (tmp_path / "events").read_text()
            assert re.search(r"BOUND 10\.8\.0\.5\d", events), events
            # dnsmasq saw the requests come through the relay's address.
            assert re.search(r"DHCPREQUEST\(eth0\) 10\.8\.0\.5\d", read_or_empty(str(log)).decode())
            assert relay.poll() is None
        finally:
            relay.kill()
            relay.wait()


@cases(
    case("one operand", "dhcprelay eth0", status=1, stderr=contains("Usage: dhcprelay")),
    case("bad server address", "dhcprelay eth0 eth1 10.7.0.300", status=1,
         stderr="dhcprelay: bad server IP\n"),
)
def test_dhcprelay_refusals(sandbox, case):
    sandbox.check(case)
