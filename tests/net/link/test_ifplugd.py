"""ifplugd following the carrier of a veth pair whose far end lives in
another namespace, with its action script, delays, signals and -M."""

import json
import os
import signal
import subprocess

import pytest

from daemons import Background, read_or_empty, wait_for
from network import ip_in

ACTION = "#!/bin/sh\necho \"$1 $2 $3 $IFPLUGD_PREVIOUS $IFPLUGD_CURRENT\" >> /tmp/actions\n"


class Plug:
    """The sandbox with eth0, whose peer eth1 sits in a namespace of its own."""

    def __init__(self, sandbox, network):
        self.sandbox = sandbox
        self.network = network
        self.idle = Background(sandbox, "sleep 600")
        wait_for(lambda: self.idle.pid_of("sleep"), "the sandbox")
        self.far = network.namespace()
        network.link(self.idle, "eth0", None, self.far, "eth1", None)
        sandbox.write("tmp/action", ACTION, mode=0o755)
        self.daemon = None

    def start(self, arguments):
        argv, settings = self.idle.inside(f"ifplugd -n -s -r /tmp/action {arguments}")
        self.log = open(self.sandbox.path("tmp/daemon.log"), "wb")
        self.daemon = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                       stderr=subprocess.STDOUT, **settings)
        return self.daemon

    def messages(self):
        return read_or_empty(self.sandbox.path("tmp/daemon.log")).decode()

    def actions(self):
        return read_or_empty(self.sandbox.path("tmp/actions")).decode().splitlines()

    def wait_message(self, text):
        wait_for(lambda: text in self.messages(), repr(text) + " in " + self.messages())

    def wait_actions(self, count):
        wait_for(lambda: len(self.actions()) >= count, f"{count} actions")
        return self.actions()

    def signal(self, number):
        self.idle.signal("ifplugd", number)

    def carrier(self, up):
        self.far.ip("link", "set", "eth1", "up" if up else "down")

    def stop(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait()
        self.idle.stop()


@pytest.fixture
def plug(sandbox, network):
    plug = Plug(sandbox, network)
    yield plug
    plug.stop()


def test_follows_the_carrier(plug):
    ip_in(plug.idle, "link", "set", "eth0", "down")
    plug.start("-i eth0 -u 0 -d 1")
    plug.wait_message("link is up")
    assert plug.wait_actions(1) == ["eth0 up  down up"]
    plug.wait_message("exit code: 0")
    messages = plug.messages()
    assert "ifplugd(eth0): started: Korvane" in messages
    assert "ifplugd(eth0): using SIOCETHTOOL detection mode" in messages
    assert "ifplugd(eth0): executing '/tmp/action eth0 up'" in messages
    assert "ifplugd(eth0): exit code: 0" in messages
    # ifplugd brought its interface up itself.
    assert messages.count("upping interface") == 1
    assert "UP" in json.loads(ip_in(plug.idle, "-j", "link", "show", "eth0"))[0]["flags"]
    plug.carrier(False)
    assert plug.wait_actions(2)[1] == "eth0 down  up down"
    plug.carrier(True)
    assert plug.wait_actions(3)[2] == "eth0 up  down up"
    pid_file = plug.sandbox.path("var/run/ifplugd.eth0.pid")
    assert os.path.exists(pid_file)
    plug.signal(signal.SIGTERM)
    assert plug.daemon.wait(timeout=20) == 1
    assert plug.actions()[3] == "eth0 down  up error"
    assert "ifplugd(eth0): exiting" in plug.messages()
    assert not os.path.exists(pid_file)


def test_a_bounce_within_the_down_delay_runs_nothing(plug):
    plug.start("-i eth0 -d 30 -x extra")
    assert plug.wait_actions(1) == ["eth0 up extra down up"]
    plug.carrier(False)
    plug.wait_message("link is down")
    plug.carrier(True)
    wait_for(lambda: plug.messages().count("link is up") == 2, "the link back")
    # SIGQUIT ends the daemon without the script.
    plug.signal(signal.SIGQUIT)
    assert plug.daemon.wait(timeout=20) == 1
    assert plug.actions() == ["eth0 up extra down up"]


def test_startup_script_choices(plug):
    plug.carrier(False)
    plug.start("-i eth0 -l -q")
    assert plug.wait_actions(1) == ["eth0 down  down down"]
    plug.signal(signal.SIGINT)
    assert plug.daemon.wait(timeout=20) == 1
    assert plug.actions() == ["eth0 down  down down"]


def test_kill_and_already_running(plug):
    result = plug.idle.run_inside("ifplugd -k -i eth0")
    assert (result.returncode, result.stderr) == (0, "")
    plug.start("-i eth0 -p")
    plug.wait_message("link is up")
    again = plug.idle.run_inside("ifplugd -n -s -i eth0")
    assert again.returncode == 1
    assert again.stderr == "ifplugd(eth0): daemon already running\n"
    result = plug.idle.run_inside("ifplugd -k -i eth0")
    assert result.returncode == 0
    assert plug.daemon.wait(timeout=20) == 1
    # -p ran nothing at the start; the ending runs "down" for a link that was up.
    assert plug.actions() == ["eth0 down  up error"]


def test_script_failure_ends_the_daemon_unless_ignored(plug):
    plug.sandbox.write("tmp/action", "#!/bin/sh\nexit 3\n", mode=0o755)
    plug.start("-i eth0")
    assert plug.daemon.wait(timeout=20) == 1
    assert "exit code: 3" in plug.messages()
    plug.start("-i eth0 -I")
    plug.wait_message("exit code: 3")
    assert plug.daemon.poll() is None


def test_waits_for_the_interface_with_monitor(plug, network):
    plug.start("-i eth9 -M -u 0 -d 1")
    plug.wait_message("ifplugd(eth9): interface doesn't exist, waiting")
    assert plug.actions() == []
    other = network.namespace()
    network.link(plug.idle, "eth9", None, other, "eth8", None)
    plug.wait_message("ifplugd(eth9): interface appeared")
    assert plug.wait_actions(1) == ["eth9 up  down up"]
    ip_in(plug.idle, "link", "delete", "eth9")
    # Gone, the interface counts as down, and the daemon waits for it again.
    assert plug.wait_actions(2)[1] == "eth9 down  up down"
    assert plug.daemon.poll() is None


@pytest.mark.parametrize("arguments, present, absent", [
    ("-i nosuch0", ["can't detect link status", "exiting"], []),
    ("-i nosuch0 -f", ["getting interface flags failed: No such device", "exiting"],
     ["can't detect link status"]),
    ("-i eth0 -m w", ["ifplugd(eth0): SIOCGIWAP failed: ", "exiting"], []),
    # A veth pair answers neither the MII nor the private PHY requests.
    ("-i eth0 -m m", ["ifplugd(eth0): SIOCGMIIPHY failed: ", "exiting"],
     ["can't detect link status"]),
    ("-i eth0 -m p", ["ifplugd(eth0): SIOCDEVPRIVATE failed: ", "exiting"],
     ["can't detect link status"]),
    ("-i eth0 -m x", ["ifplugd(eth0): unknown API mode 'x'"], ["started"]),
])
def test_detection_failures(plug, arguments, present, absent):
    assert plug.start(arguments).wait(timeout=20) == 1
    messages = plug.messages()
    assert all(text in messages for text in present), messages
    assert not any(text in messages for text in absent), messages
    assert plug.actions() == []


def test_a_name_longer_than_the_kernel_takes_is_refused(plug):
    # Cut to 15 characters, the name would be that of this other link.
    ip_in(plug.idle, "link", "add", "lnk0123456789ab", "type", "veth", "peer", "name", "lnkpeer")
    assert plug.start("-i lnk0123456789abc -u 0").wait(timeout=20) == 1
    assert "ifplugd(lnk0123456789abc): interface name 'lnk0123456789abc' too long" \
        in plug.messages()
    assert "started" not in plug.messages() and plug.actions() == []


def test_running_flag_method_follows_the_carrier(plug):
    plug.start("-i eth0 -m i -u 0 -d 0")
    assert plug.wait_actions(1) == ["eth0 up  down up"]
    plug.carrier(False)
    assert plug.wait_actions(2)[1] == "eth0 down  up down"
    assert "detection mode" not in plug.messages()


def test_detaches_without_n(plug):
    result = plug.idle.run_inside("ifplugd -s -i eth0 -r /tmp/action -p", timeout=20)
    assert (result.returncode, result.stderr) == (0, "")
    pid_file = plug.sandbox.path("var/run/ifplugd.eth0.pid")
    wait_for(lambda: os.path.exists(pid_file), "the pid file")
    daemon = wait_for(lambda: plug.idle.pid_of("ifplugd"), "the daemon")
    assert os.readlink(f"/proc/{daemon}/cwd") == plug.idle.root
    assert plug.idle.run_inside("ifplugd -k -i eth0").returncode == 0
    wait_for(lambda: not plug.idle.pid_of("ifplugd"), "the daemon's end")
    assert plug.actions() == ["eth0 down  up error"]
