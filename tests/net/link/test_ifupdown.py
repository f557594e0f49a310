"""ifup and ifdown: the commands that stanzas expand to (printed with -n),
the hooks, environment, mappings and state file, and a static stanza
brought up and down for real, read back with the machine's ip."""

import json
import os
import sys

import pytest

from cases import case, cases, contains
from daemons import Background, wait_for
from network import ip_in

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "dhcp"))
from dhcp_lan import Lan  # noqa: E402

STATIC = ("auto lo eth0\n"
          "iface lo inet loopback\n"
          "# the LAN\n"
          "iface eth0 inet static\n"
          "    address 192.168.1.10\n"
          "    netmask 255.255.255.0\n")
PRE_UP = "run-parts /etc/network/if-pre-up.d\n"
UP = "run-parts /etc/network/if-up.d\n"
DOWN = "run-parts /etc/network/if-down.d\n"
POST_DOWN = "run-parts /etc/network/if-post-down.d\n"
STATIC_UP = (PRE_UP + "ip addr add 192.168.1.10/24 dev eth0 label eth0\nip link set eth0 up\n"
             + UP)


def interfaces(text):
    return {"etc/network/interfaces": text}


@cases(
    case("static, no gateway", "ifup -n eth0", files=interfaces(STATIC), stdout=STATIC_UP),
    case("static with every option",
         "ifup -n eth0", files=interfaces(
             "iface eth0 inet static\n address 10.0.0.2\n netmask 255.255.0.0\n"
             " broadcast 10.0.255.255\n pointopoint 10.9.9.9\n mtu 1400\n"
             " hwaddress ether 02:00:00:00:00:01\n gateway 10.0.0.1\n metric 7\n"),
         stdout=PRE_UP + "ip addr add 10.0.0.2/16 broadcast 10.0.255.255 dev eth0"
         " peer 10.9.9.9 label eth0\nip link set mtu 1400 addr 02:00:00:00:00:01 eth0 up\n"
         "ip route add default via 10.0.0.1 dev eth0 metric 7\n" + UP),
    case("a mask with holes", "ifup -n eth0", files=interfaces(
        "iface eth0 inet static\n address 10.0.0.2\n netmask 255.0.255.0\n"),
         stdout=contains("ip addr add 10.0.0.2/4294967295 dev eth0")),
    case("a missing address", "ifup -n eth0",
         files=interfaces("iface eth0 inet static\n netmask 255.0.0.0\n"), status=1,
         stdout="", stderr="ifup: don't have all variables for eth0/inet\n"),
    case("a zero mask is missing", "ifup -n eth0",
         files=interfaces("iface eth0 inet static\n address 10.0.0.2\n netmask 0.0.0.0\n"),
         status=1, stderr=contains("don't have all variables")),
    case("-a takes the auto lines in order", "ifup -n -a", files=interfaces(STATIC),
         stdout=PRE_UP + "ip addr add 127.0.0.1/8 dev lo\nip link set lo up\n" + UP
         + STATIC_UP),
    case("ifdown of a stanza in another file", "ifdown -n -f -i /tmp/ifaces lo",
         files={"tmp/ifaces": "source /tmp/more\n", "tmp/more": STATIC},
         stdout=DOWN + "ip addr flush dev lo\nip link set lo down\n" + POST_DOWN),
    case("dhcp starts the client", "ifup -n eth1", files=interfaces(
        "iface eth1 inet dhcp\n hostname box\n script /etc/dhcp.script\n"),
         stdout=PRE_UP + "ip link set eth1 up\nvarelc -R -n -p /var/run/varelc.eth1.pid"
         " -i eth1 -x hostname:box -s /etc/dhcp.script\n" + UP),
    case("inet6 static: the metric goes with the gateway", "ifup -n eth0", files=interfaces(
        "iface eth0 inet6 static\n address fd00::2\n netmask 64\n metric 5\n"),
         stdout=PRE_UP + "ip addr add fd00::2/64 dev eth0 label eth0\nip link set eth0 up\n"
         + UP),
    case("inet6 static with a gateway", "ifup -n eth0", files=interfaces(
        "iface eth0 inet6 static\n address fd00::2\n netmask 64\n gateway fd00::1\n"
        " metric 5\n"),
         stdout=contains("ip route add ::/0 via fd00::1 dev eth0 metric 5\n")),
    case("an odd physical name is quoted", "ifup -n -f 'x;touch /tmp/owned=eth0'",
         files=interfaces(STATIC),
         stdout=PRE_UP + "ip addr add 192.168.1.10/24 dev 'x;touch /tmp/owned' label"
         " 'x;touch /tmp/owned'\nip link set 'x;touch /tmp/owned' up\n" + UP),
    case("hooks: up and post-up are both kept", "ifup -n eth0", files=interfaces(
        "iface eth0 inet manual\n pre-up echo one\n up echo two\n post-up echo two\n"),
         stdout="echo one\n" + PRE_UP + "echo two\necho two\n" + UP),
    case("unknown interface", "ifup -n eth5", files=interfaces(STATIC), status=1,
         stderr="ifup: ignoring unknown interface eth5\n"),
    case("no interface", "ifup", files=interfaces(STATIC), status=1, stderr=contains("Usage")),
    case("-a and an interface", "ifup -a eth0", files=interfaces(STATIC), status=1,
         stderr=contains("Usage")),
)
def test_expanded_commands(sandbox, case):
    sandbox.check(case)


@pytest.mark.parametrize("text, message", [
    ("iface eth0 inet static\n address 1.2.3.4\n address 1.2.3.5\n",
     'duplicate option " address 1.2.3.5"'),
    ("iface eth0 inet6 dhcp\n", 'unknown method "dhcp"'),
    ("iface eth0 inet4 static\n", 'unknown address type "inet4"'),
    ("iface eth0 inet\n", 'too few parameters for line "iface eth0 inet"'),
    ("iface eth0 inet static x\n", 'too many parameters "iface eth0 inet static x"'),
    ("auto eth0\nauto lo eth0\n", 'interface declared auto twice "auto lo eth0"'),
    ("address 1.2.3.4\n", 'misplaced option "address 1.2.3.4"'),
    ("iface eth0 inet static\n address\n", 'option with empty value " address"'),
    ("mapping eth*\n script /a\n script /b\n", 'duplicate script in mapping " script /b"'),
    ("mapping eth*\n address 1.2.3.4\n", 'misplaced option " address 1.2.3.4"'),
])
def test_file_errors(sandbox, text, message):
    sandbox.write("etc/network/interfaces", text)
    result = sandbox.run("ifup -n eth0")
    assert (result.status, result.stderr) == (1, f"ifup: {message}\n")


HOOKED = ("iface eth0 inet manual\n"
          " foo-bar value one\n"
          " pre-up env | sort > /tmp/pre-up.env\n"
          " up echo up >> /tmp/log\n"
          " down echo down >> /tmp/log\n"
          " post-down echo post-down >> /tmp/log\n"
          "iface home inet manual\n"
          " up echo home $IFACE >> /tmp/log\n")


def hooked(sandbox):
    sandbox.write("etc/network/interfaces", HOOKED)
    for phase in ("pre-up", "up", "down", "post-down"):
        sandbox.write(f"etc/network/if-{phase}.d/.keep", "")
    return sandbox


def test_state_and_hooks(sandbox):
    hooked(sandbox)
    script = ("ifup eth0; echo $?; ifup eth0; echo $?; cat /var/run/ifstate;"
              " ifdown eth0; echo $?; ifdown eth0; echo $?; cat /var/run/ifstate;"
              " ifup eth1=home; cat /var/run/ifstate; ifdown -f eth0; echo $?")
    result = sandbox.run(["sh", "-c", script], env={"SECRET": "x"})
    assert result.stdout == "0\n0\neth0=eth0\n0\n0\neth1=home\n0\n"
    assert result.stderr == ("ifup: interface eth0 already configured\n"
                             "ifdown: interface eth0 not configured\n")
    assert sandbox.read("tmp/log").decode() == (
        "up\ndown\npost-down\nhome eth1\ndown\npost-down\n")
    environment = sandbox.read("tmp/pre-up.env").decode().splitlines()
    names = [line.split("=", 1)[0] for line in environment]
    assert "IF_FOOBAR=value one" in environment
    assert {"IFACE=eth0", "ADDRFAM=inet", "METHOD=manual", "MODE=start",
            "PHASE=pre-up"} <= set(environment)
    assert "SECRET" not in names and "PATH" in names and "IF_UP" not in names


def test_failed_hook_fails_and_records_nothing(sandbox):
    sandbox.write("etc/network/interfaces", "iface eth0 inet manual\n pre-up false\n")
    result = sandbox.run(["sh", "-c", "ifup eth0; echo $?; cat /var/run/ifstate"])
    assert result.stdout == "1\n"


def test_verbose_runs_and_prints(sandbox):
    hooked(sandbox)
    result = sandbox.run("ifup -v eth0")
    assert result.status == 0
    assert result.stdout.splitlines()[-2:] == ["echo up >> /tmp/log", UP.strip()]
    assert sandbox.read("tmp/log") == b"up\n"


def test_mapping(sandbox):
    sandbox.write("etc/network/interfaces", HOOKED + "mapping eth*\n script /tmp/map\n"
                  " map office\n map home\n")
    # The script answers with the last map line it was given.
    sandbox.write("tmp/map", "#!/bin/sh\nwhile read w; do last=$w; done\necho \"$last \"\n",
                  mode=0o755)
    result = sandbox.run(["sh", "-c", "ifup -v eth2; cat /var/run/ifstate"])
    assert result.stdout.startswith("Running mapping script /tmp/map on eth2\n")
    assert result.stdout.endswith("eth2=home\n")
    assert sandbox.read("tmp/log") == b"home eth2\n"
    assert sandbox.run("ifup -n -m eth3").stderr == "ifup: ignoring unknown interface eth3\n"


def test_static_for_real(sandbox, network):
    # The sandbox's loopback has its address already.
    sandbox.write("etc/network/interfaces", STATIC.replace("auto lo eth0", "auto eth0")
                  + " gateway 192.168.1.1\n")
    for phase in ("pre-up", "up", "down", "post-down"):
        sandbox.write(f"etc/network/if-{phase}.d/.keep", "")
    with Background(sandbox, "sleep 600") as idle:
        wait_for(lambda: idle.pid_of("sleep"), "the sandbox")
        far = network.namespace()
        network.link(idle, "eth0", None, far, "eth1", "192.168.1.1/24")
        ip_in(idle, "link", "set", "eth0", "down")
        result = idle.run_inside("ifup -a", timeout=60)
        assert (result.returncode, result.stderr) == (0, "")
        addresses = {record["ifname"]: record for record in
                     json.loads(ip_in(idle, "-j", "-4", "address", "show"))}
        assert [(a["local"], a["prefixlen"], a["label"]) for a in
                addresses["eth0"]["addr_info"]] == [("192.168.1.10", 24, "eth0")]
        assert "UP" in addresses["eth0"]["flags"]
        routes = json.loads(ip_in(idle, "-j", "-4", "route", "show", "default"))
        assert [(r["gateway"], r["dev"]) for r in routes] == [("192.168.1.1", "eth0")]
        result = idle.run_inside("ifdown eth0", timeout=60)
        assert (result.returncode, result.stderr) == (0, "")
        link = json.loads(ip_in(idle, "-j", "address", "show", "eth0"))[0]
        assert "UP" not in link["flags"]
        assert not [a for a in link["addr_info"] if a["family"] == "inet"]
        assert idle.run_inside("cat /var/run/ifstate").stdout == ""


def test_an_odd_physical_name_runs_no_command_of_its_own(sandbox):
    sandbox.write("etc/network/interfaces", STATIC)
    for phase in ("pre-up", "up"):
        sandbox.write(f"etc/network/if-{phase}.d/.keep", "")
    result = sandbox.run(["ifup", "x;touch /tmp/owned=eth0"])
    assert result.status == 1 and "ip: " in result.stderr
    with pytest.raises(FileNotFoundError):
        sandbox.read("tmp/owned")


def test_dhcp_for_real(sandbox, network, tmp_path):
    # varelc, started by ifup, takes its lease from dnsmasq in the linked
    # namespace and hands it to the stanza's script; ifdown ends it, and
    # its release reaches the server.
    lan = Lan(sandbox, network, tmp_path)
    try:
        lan.start_dnsmasq()
        sandbox.write("etc/network/interfaces",
                      "iface eth0 inet dhcp\n script /etc/client.script\n hostname box\n")
        for phase in ("pre-up", "up", "down", "post-down"):
            sandbox.write(f"etc/network/if-{phase}.d/.keep", "")
        ip_in(lan.idle, "link", "set", "eth0", "down")
        result = lan.idle.run_inside("ifup eth0", timeout=90)
        assert result.returncode == 0, result.stderr
        bound = lan.wait_for_command("bound")
        assert (bound["interface"], bound["mask"]) == ("eth0", "24")
        assert f"inet {bound['ip']}/24" in lan.addresses()
        wait_for(lambda: lan.dnsmasq_said(f"DHCPACK\\(eth0\\) {bound['ip']} \\S+ box"),
                 "the server's ACK to the named client")
        assert lan.idle.run_inside("cat /var/run/ifstate").stdout == "eth0=eth0\n"
        pid = lan.idle.run_inside("cat /var/run/varelc.eth0.pid").stdout.strip()
        assert pid.isdigit()

        result = lan.idle.run_inside("ifdown eth0", timeout=90)
        assert result.returncode == 0, result.stderr
        wait_for(lambda: lan.dnsmasq_said(f"DHCPRELEASE\\(eth0\\) {bound['ip']}"), "the release")
        wait_for(lambda: not lan.idle.pid_of("varelc"), "the client to end")
        link = json.loads(ip_in(lan.idle, "-j", "address", "show", "eth0"))[0]
        assert "UP" not in link["flags"]
        assert not [a for a in link["addr_info"] if a["family"] == "inet"]
        assert lan.idle.run_inside("cat /var/run/ifstate").stdout == ""
    finally:
        lan.close()


def test_the_methods_outside_programs_decide(sandbox):
    # ppp's pon and poff stand in for every method whose work an outside
    # program does: its status is the interface's, and a failure records
    # nothing in the state file.
    sandbox.write("etc/network/interfaces", "iface ppp0 inet ppp\n provider isp\n")
    for phase in ("pre-up", "up", "down", "post-down"):
        sandbox.write(f"etc/network/if-{phase}.d/.keep", "")
    for program in ("pon", "poff"):
        sandbox.write(f"opt/bin/{program}",
                      f"#!/bin/sh\necho \"{program} $*\" >> /tmp/log\nexit $(cat /tmp/status)\n",
                      mode=0o755)
    script = ("PATH=/opt/bin:$PATH; echo 1 > /tmp/status; ifup ppp0; echo $?; cat /var/run/ifstate;"
              " echo 0 > /tmp/status; ifup ppp0; echo $?; cat /var/run/ifstate;"
              " ifdown ppp0; echo $?; cat /var/run/ifstate")
    result = sandbox.run(["sh", "-c", script])
    assert result.stdout == "1\n0\nppp0=ppp0\n0\n"
    assert sandbox.read("tmp/log") == b"pon isp\npon isp\npoff isp\n"
