"""vareld serving the machine's dhclient and a scripted client, its lease
file across restarts, and dumpleases reading it."""

import os
import re
import signal
import struct
import time

import pytest

from daemons import private_memory_kib, read_or_empty, wait_for, wake_ups
from peers import peer
from vareld_lan import BASE_CONFIG, SERVER, VareldLan

DISCOVER, OFFER, REQUEST, DECLINE, ACK, NAK, RELEASE, INFORM = range(1, 9)


@pytest.fixture
def lan(sandbox, network, tmp_path):
    made = VareldLan(sandbox, network, tmp_path)
    yield made
    made.close()


def lease_file(sandbox):
    """(written, [(remaining, address, mac, name)]) of the lease file."""
    data = read_or_empty(sandbox.path("var/leases"))
    written = struct.unpack("!q", data[:8])[0]
    records = []
    for at in range(8, len(data) - 35, 36):
        remaining, address, mac, name = struct.unpack("!I4s6s20s", data[at:at + 34])
        records.append((remaining, ".".join(map(str, address)), mac.hex(":"),
                        name.rstrip(b"\0").decode()))
    return written, records


def test_dhclient_gets_a_lease_that_dumpleases_lists(sandbox, network, tmp_path):
    lan = VareldLan(sandbox, network, tmp_path, client_address=None)
    try:
        lan.start_vareld()
        script = tmp_path / "dhclient.script"
        script.write_text('#!/bin/sh\necho "$reason $new_ip_address $new_routers '
                          '$new_domain_name_servers $new_dhcp_lease_time" >> %s\n'
                          % (tmp_path / "events"))
        script.chmod(0o755)
        mac = lan.lan.ip("link", "show", "eth0").split("link/ether ")[1].split()[0]
        config = tmp_path / "dhclient.conf"
        config.write_text('send host-name "laptop";\n')
        completed = lan.lan.run([peer("dhclient"), "-1", "-v", "-sf", str(script),
                                 "-cf", str(config),
                                 "-lf", str(tmp_path / "dhclient.leases"),
                                 "-pf", str(tmp_path / "dhclient.pid"),
                                 "eth0"], timeout=120)
        assert completed.returncode == 0, completed.stderr
        events = (tmp_path / "events").read_text()
        assert "BOUND 10.7.0.10 10.7.0.1 10.7.0.1 3600" in events, events
        _, records = lease_file(sandbox)
        assert [(r[1], r[2], r[3]) for r in records] == [("10.7.0.10", mac, "laptop")]
        assert 3500 < records[0][0] <= 3600
        listing = lan.run("dumpleases -f /var/leases")
        assert listing.returncode == 0
        lines = listing.stdout.splitlines()
        assert lines[0] == "Mac Address       IP Address      Host Name           Expires in"
        assert re.fullmatch(f"{mac} 10.7.0.10       laptop              (00:5.:..|01:00:00)",
                            lines[1]), lines[1]
    finally:
        lan.close()


def test_offers_requests_and_the_addresses_never_offered(lan):
    config = BASE_CONFIG.replace("start 10.7.0.10", "start 10.7.0.254").replace(
        "end 10.7.0.20", "end 10.7.1.4") + \
        "static_lease 02:00:00:00:09:09 10.7.1.1 fixed\nsname boot.example\nboot_file pxe.0\n"
    lan.start_vareld(config)
    got = lan.client("""
        # .254 first; .255 and .0 are skipped; 10.7.1.1 is fixed.
        first = ask(message(1, mac(1), xid=11))
        show([first["type"], first["yiaddr"], first["options"][54], first["options"][51],
              first["options"][3], first["sname"], first["file"]])
        second = ask(message(1, mac(2), xid=12, requested="10.7.0.254"))
        show(second["yiaddr"])
        # Addresses that a requested address must not be: the server's own,
        # a fixed one, the broadcast and network addresses, one already
        # offered, and one outside the range.
        for address in ("10.7.0.1", "10.7.1.1", "10.7.0.255", "10.7.1.0", "10.7.0.254",
                        "10.7.5.5"):
            show([address, ask(message(1, mac(3), xid=13, requested=address))["yiaddr"]])
        show(ask(message(1, mac(4), xid=14, requested="10.7.1.4"))["yiaddr"])
        # The fixed client gets its address and name.
        fixed = ask(message(1, bytes([2, 0, 0, 0, 9, 9]), xid=15))
        show([fixed["yiaddr"], bytes.fromhex(fixed["options"][12]).decode()])
        # REQUEST for the offer: ACK; the client keeps it even when asking
        # for another in its next DISCOVER.
        ack = ask(message(3, mac(1), xid=16, requested=first["yiaddr"], server="10.7.0.1",
                          lease=120))
        show([ack["type"], ack["yiaddr"], ack["options"][51]])
        show(ask(message(1, mac(1), xid=17, requested="10.7.1.3"))["yiaddr"])
        # INIT-REBOOT for an address the client has no lease on: NAK; a
        # renewal of an unknown lease: no answer; another server's id: none.
        show(ask(message(3, mac(5), xid=18, requested="10.7.1.3"))["type"])
        show(ask(message(3, mac(5), xid=19, ciaddr="10.7.1.3", flags=0), wait=1))
        show(ask(message(1, mac(5), xid=20, server="10.7.0.99"), wait=1))
        # Not a request, a hardware length other than 6, no type: ignored.
        for bad in (message(1, mac(6), xid=21, op=2), message(1, mac(6), xid=21, hlen=8),
                    message(0, mac(6), xid=21)):
            show(ask(bad, wait=1))
        inform = ask(message(8, mac(7), xid=22, ciaddr="10.7.0.200"))
        show([inform["type"], inform["yiaddr"], 51 in inform["options"]])
    """)
    first, second = got[:2]
    refused = got[2:8]
    fourth, fixed, ack, again, nak, renew, foreign = got[8:15]
    bad, inform = got[15:18], got[18]
    assert first == [OFFER, "10.7.0.254", "0a070001", "00000e10", "0a070001", "boot.example",
                     "pxe.0"]
    assert second == "10.7.1.2"
    for address, offered in refused:
        assert offered != address and offered in ("10.7.1.3", "10.7.1.4"), (address, offered)
    assert fourth == "10.7.1.4" or fourth == "10.7.1.3"
    assert fixed == ["10.7.1.1", "fixed"]
    # The asked lease time (120 s) is kept: it lies between min_lease and
    # the option's 3600.
    assert ack == [ACK, "10.7.0.254", "00000078"]
    assert again == "10.7.0.254"
    assert nak == NAK
    assert renew is None and foreign is None
    assert bad == [None, None, None]
    assert inform == [ACK, "0.0.0.0", False]
    assert "sending OFFER to 10.7.0.254" in lan.stderr(lan.servers[0])


def test_release_decline_and_a_relayed_discover(lan):
    lan.start_vareld()
    got = lan.client("""
        offer = ask(message(1, mac(1), xid=1))
        ask(message(3, mac(1), xid=2, requested=offer["yiaddr"], server="10.7.0.1"))
        # A RELEASE ends the lease, so the address goes to the next client
        # only after the free ones; a DECLINE reserves it.
        s.sendto(message(7, mac(1), xid=3, ciaddr=offer["yiaddr"], server="10.7.0.1"),
                 ("255.255.255.255", 67))
        offer2 = ask(message(1, mac(2), xid=4))
        ask(message(3, mac(2), xid=5, requested=offer2["yiaddr"], server="10.7.0.1"))
        s.sendto(message(4, mac(2), xid=6, requested=offer2["yiaddr"], server="10.7.0.1"),
                 ("255.255.255.255", 67))
        relayed = ask(message(1, mac(3), xid=7, giaddr="10.7.0.200", flags=0), through=True)
        show([offer["yiaddr"], offer2["yiaddr"], relayed["yiaddr"]])
    """)
    assert got == [["10.7.0.10", "10.7.0.11", "10.7.0.12"]]
    save_by_signal(lan)
    _, records = lease_file(lan.sandbox)
    by_address = {r[1]: r for r in records}
    assert by_address["10.7.0.10"][0] == 0 and by_address["10.7.0.10"][2] == "02:00:00:00:00:01"
    # The declined address has lost its client and is held for an hour.
    assert by_address["10.7.0.11"][2] == "00:00:00:00:00:00"
    assert 3500 < by_address["10.7.0.11"][0] <= 3600


@pytest.mark.parametrize("end", ["SIGTERM", "SIGKILL"])
def test_leases_survive_a_restart(lan, end):
    first = lan.start_vareld()
    got = lan.client("""
        for n in range(1, 4):
            offer = ask(message(1, mac(n), xid=n))
            ack = ask(message(3, mac(n), xid=n, requested=offer["yiaddr"], server="10.7.0.1",
                              name=b"-bad name!"))
            show(ack["yiaddr"])
    """)
    assert got == ["10.7.0.10", "10.7.0.11", "10.7.0.12"]
    lan.signal_vareld(getattr(signal, end))
    first.wait(timeout=30)
    pidfile = lan.sandbox.path("var/run/vareld.pid")
    if end == "SIGTERM":
        assert first.returncode == 0 and not os.path.exists(pidfile)
    _, records = lease_file(lan.sandbox)
    assert sorted((r[1], r[3]) for r in records) == [
        ("10.7.0.10", ".bad.name."), ("10.7.0.11", ".bad.name."), ("10.7.0.12", ".bad.name.")]
    lan.start_vareld()
    got = lan.client("""
        for n in (3, 1, 2):
            show(ask(message(1, mac(n), xid=n))["yiaddr"])
    """)
    assert got == ["10.7.0.12", "10.7.0.10", "10.7.0.11"]


def save_by_signal(lan):
    """Sends SIGUSR1 and waits until the lease file has been replaced."""
    path = lan.sandbox.path("var/leases")
    before = os.stat(path).st_ino if os.path.exists(path) else None
    lan.signal_vareld(signal.SIGUSR1)
    wait_for(lambda: os.path.exists(path) and os.stat(path).st_ino != before, "the save")


def write_lease_file(sandbox, age, records):
    data = struct.pack("!q", int(time.time()) - age)
    for remaining, address, mac, name in records:
        data += struct.pack("!I4s6s20s2x", remaining, bytes(map(int, address.split("."))),
                            bytes.fromhex(mac.replace(":", "")), name)
    sandbox.write("var/leases", data)


@pytest.mark.parametrize("age,loaded", [(3600, True), (13 * 3600, False)],
                         ids=["an hour old", "thirteen hours old"])
def test_a_lease_file_is_loaded_only_when_fresh(lan, age, loaded):
    write_lease_file(lan.sandbox, age, [(7200, "10.7.0.15", "02:00:00:00:00:01", b"old"),
                                        (7200, "10.7.9.9", "02:00:00:00:00:02", b"outside")])
    server = lan.start_vareld(options="-a 200 -v")
    assert ("vareld: read 1 leases\n" in lan.stderr(server)) == loaded
    save_by_signal(lan)
    _, records = lease_file(lan.sandbox)
    if loaded:
        [(remaining, address, _, name)] = records
        assert (address, name) == ("10.7.0.15", "old")
        assert 3590 <= remaining <= 3600
    else:
        assert records == []


def test_reservations_without_a_hardware_address_all_survive_a_restart(lan):
    # Declined and claimed addresses are kept with no hardware address;
    # loading one must not drop the ones loaded before it.
    none = "00:00:00:00:00:00"
    write_lease_file(lan.sandbox, 0, [(600, "10.7.0.16", none, b""),
                                      (7200, "10.7.0.15", "02:00:00:00:00:01", b"old"),
                                      (600, "10.7.0.17", none, b""),
                                      (600, "10.7.0.18", none, b"")])
    server = lan.start_vareld(options="-a 200 -v")
    assert "vareld: read 4 leases\n" in lan.stderr(server)
    save_by_signal(lan)
    _, records = lease_file(lan.sandbox)
    assert sorted((address, mac) for _, address, mac, _ in records) == [
        ("10.7.0.15", "02:00:00:00:00:01"), ("10.7.0.16", none), ("10.7.0.17", none),
        ("10.7.0.18", none)]


@pytest.mark.parametrize("line,message", [
    ("max_leases 500", "vareld: max_leases=500 is too big, setting to 11"),
    ("offer_time ten", "vareld: can't parse line 9 in /etc/vareld.conf"),
    ("static_lease 02:00:00 10.7.0.9", "vareld: can't parse line 9 in /etc/vareld.conf"),
], ids=["too many leases", "bad number", "bad static lease"])
def test_configuration_faults_are_reported(lan, line, message):
    server = lan.start_vareld(BASE_CONFIG + line + "\n")
    wait_for(lambda: message in lan.stderr(server), message)


def test_a_missing_interface_ends_the_server(lan):
    lan.sandbox.write("etc/vareld.conf", BASE_CONFIG.replace("interface eth0", "interface nosuch"))
    completed = lan.run("vareld -f /etc/vareld.conf")
    assert completed.returncode == 1
    assert "nosuch" in completed.stderr


def test_an_idle_server_sleeps_in_little_memory(lan):
    lan.start_vareld(BASE_CONFIG + "auto_time 0\n")
    pid = wait_for(lambda: lan.holder.pid_of("vareld"), "vareld")
    assert wake_ups(pid, 2) == 0
    if not lan.sandbox.dynamic:
        assert private_memory_kib(pid) < 512


@pytest.mark.parametrize("options", ["", "-d"])
def test_dumpleases_shows_the_time_left(sandbox, options):
    write_lease_file(sandbox, 0, [(90061, "10.0.0.1", "02:00:00:00:00:01", b"first"),
                                  (600, "10.0.0.2", "02:00:00:00:00:02", b"a\tname-longer-than"),
                                  (0, "10.0.0.3", "02:00:00:00:00:03", b"")])
    result = sandbox.run(f"dumpleases -f /var/leases {options}")
    assert result.status == 0
    lines = result.stdout.splitlines()
    assert lines[0] == "Mac Address       IP Address      Host Name           Expires in"
    assert lines[1].startswith("02:00:00:00:00:01 10.0.0.1        first               ")
    assert lines[2].startswith("02:00:00:00:00:02 10.0.0.2        a?name-longer-than  ")
    assert lines[3] == "02:00:00:00:00:03 10.0.0.3                            expired"
    tails = [line[54:] for line in lines[1:3]]
    if options == "-d":
        assert abs(int(tails[0]) - 90061) <= 2 and abs(int(tails[1]) - 600) <= 2
    else:
        assert tails[0] in ("1 days 01:01:01", "1 days 01:01:00", "1 days 01:00:59")
        assert tails[1] in ("00:10:00", "00:09:59", "00:09:58")


def test_dumpleases_absolute_and_refusals(sandbox):
    write_lease_file(sandbox, 0, [(600, "10.0.0.1", "02:00:00:00:00:01", b"x")])
    result = sandbox.run("dumpleases --file=/var/leases -a -d")
    assert result.stdout.splitlines()[0].endswith("Expires at")
    assert abs(int(result.stdout.splitlines()[1][54:]) - (int(time.time()) + 600)) <= 2
    assert sandbox.run("dumpleases -a -r").status == 1
    assert "Usage: dumpleases" in sandbox.run("dumpleases -a -r").stderr
    missing = sandbox.run("dumpleases -f /nosuch")
    assert missing.status == 1 and "/nosuch" in missing.stderr
    sandbox.write("var/short", b"\0\0\0")
    short = sandbox.run("dumpleases -f /var/short")
    assert short.status == 1


def test_a_requested_address_in_use_is_probed_and_reserved(lan):
    # The clients' namespace answers ARP for its own 10.7.0.200.
    lan.start_vareld(BASE_CONFIG.replace("start 10.7.0.10", "start 10.7.0.200").replace(
        "end 10.7.0.20", "end 10.7.0.201"))
    got = lan.client("""
        show(ask(message(1, mac(1), xid=1, requested="10.7.0.200"))["yiaddr"])
    """)
    assert got == ["10.7.0.201"]
    assert "10.7.0.200 belongs to someone, reserving it for 3600 seconds" in \
        lan.stderr(lan.servers[0])
