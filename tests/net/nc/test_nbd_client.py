"""nbd-client's negotiation against a scripted server on the sandbox's
loopback. The kernel side needs the guest's nbd driver: here the device is
a plain file, so the client gets through the handshake and stops at the
first device request that must succeed."""

import os
import struct
import sys
import textwrap

import pytest

from cases import case, cases, contains
from daemons import Background, read_or_empty, wait_for

PORT = 10809

# One connection: sends the greeting of the scenario, logs what the client
# sends (hex) to LOG and answers the export request.
SCRIPTED_SERVER = textwrap.dedent(r"""
    import socket, struct, sys
    scenario, ready, log_path = sys.argv[1:4]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", %d))
    listener.listen(1)
    open(ready, "w").close()
    client, _ = listener.accept()
    client.settimeout(10)
    def read(n):
        data = b""
        while len(data) < n:
            more = client.recv(n - len(data))
            if not more:
                break
            data += more
        return data
    log = open(log_path, "w")
    if scenario == "newstyle":
        client.sendall(b"NBDMAGICIHAVEOPT" + struct.pack("!H", 3))
        head = read(4 + 8 + 4 + 4)
        name = read(struct.unpack("!I", head[-4:])[0])
        log.write((head + name).hex() + "\n")
        client.sendall(struct.pack("!QH", 1 << 20, 3) + bytes(124))
    elif scenario == "oldstyle":
        client.sendall(b"NBDMAGIC" + bytes.fromhex("0000420281861253") +
                       struct.pack("!QI", 1 << 20, 0) + bytes(124))
    elif scenario == "wrong":
        client.sendall(b"NBDMAGICwhatever")
    elif scenario == "short":
        client.sendall(b"NBDMAGICIHAVEOPT\0")
        client.shutdown(socket.SHUT_WR)
    log.close()
    read(1)
""" % PORT)


@pytest.fixture
def server(sandbox):
    idle = Background(sandbox, "sleep 600")
    wait_for(lambda: idle.pid_of("sleep"), "the sandbox")
    sandbox.write("tmp/nbd0", "")
    started = []

    def start(scenario):
        ready = sandbox.path("tmp/server.ready")
        log = sandbox.path("tmp/server.log")
        started.append(idle.popen_inside(["net"], [sys.executable, "-c", SCRIPTED_SERVER,
                                                   scenario, ready, log]))
        wait_for(lambda: os.path.exists(ready), "the scripted server")
        return idle, log

    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
        process.wait()
    idle.stop()


def test_nbd_client_asks_for_the_export_by_name(server):
    idle, log = server("newstyle")
    result = idle.run_inside("nbd-client -N disk 127.0.0.1 /tmp/nbd0")
    assert result.returncode == 1
    # The plain file takes no read-only flag: the first request that must work.
    assert result.stderr.startswith("nbd-client: BLKROSET: "), result.stderr
    sent = bytes.fromhex(read_or_empty(log).decode().strip())
    assert sent == bytes(4) + b"IHAVEOPT" + struct.pack("!II", 1, 4) + b"disk"


@pytest.mark.parametrize("scenario,port,message", [
    ("oldstyle", "", "nbd-client: NBD_SET_SOCK: "),
    ("wrong", " 10809", "nbd-client: login failed\n"),
    ("short", "", "nbd-client: login failed\n"),
], ids=["old-style greeting", "neither magic", "greeting cut short"])
def test_nbd_client_greetings(server, scenario, port, message):
    idle, _ = server(scenario)
    result = idle.run_inside(f"nbd-client 127.0.0.1{port} /tmp/nbd0")
    assert result.returncode == 1
    assert result.stderr.startswith(message), result.stderr


@cases(
    case("disconnecting what is no device fails",
         "nbd-client -d /tmp/plain", files={"tmp/plain": ""}, status=1,
         stderr=contains("nbd-client: NBD_DISCONNECT: ")),
    case("a missing device", "nbd-client 127.0.0.1 /tmp/nosuch", status=1,
         stderr=contains("/tmp/nosuch")),
    case("-d takes one device", "nbd-client -d a b", status=1, stderr=contains("Usage")),
    case("too many operands", "nbd-client a b c d", status=1, stderr=contains("Usage")),
    case("a port out of range", "nbd-client 127.0.0.1 70000 /tmp/dev", files={"tmp/dev": ""},
         status=1, stderr="nbd-client: bad port '70000'\n"),
    case("a bad block size", "nbd-client --block-size x a b", status=1,
         stderr="nbd-client: invalid number 'x'\n"),
)
def test_nbd_client_usage(sandbox, case):
    sandbox.check(case)


# In the guest, whose kernel has the nbd driver: nbd_server exports a file
# on the loopback; each device is connected, read, written and disconnected.
NBD_IN_THE_GUEST = r"""
/guest/helper up lo || exit 2
dd if=/dev/zero of=/tmp/disk bs=4096 count=256 2>/dev/null
printf KORVANE-NBD-MARK | dd of=/tmp/disk bs=4096 seek=3 conv=notrunc 2>/dev/null
{ printf WRITTEN-BY-GUEST; dd if=/dev/zero bs=4080 count=1 2>/dev/null; } >/tmp/block
served() {
    until [ -e /sys/block/$1/pid ]; do sleep 0.1; done
    echo "$1 $(cat /sys/block/$1/size) ro=$(cat /sys/block/$1/ro)"
    dd if=/dev/$1 bs=4096 skip=3 count=1 2>/dev/null | head -c 16; echo
}
disconnect() {
    nbd-client -d /dev/$1; echo "disconnect $?"
    while [ -e /sys/block/$1/pid ] || pidof nbd-client >/dev/null; do sleep 0.1; done
}
nbd_server 10809 /tmp/disk 2>/tmp/newstyle.log || exit 3
nbd-client -N disk 127.0.0.1 /dev/nbd0; echo "connect $?"
served nbd0
dd if=/tmp/block of=/dev/nbd0 bs=4096 seek=5 count=1 conv=fsync 2>/dev/null; echo "write $?"
disconnect nbd0
dd if=/tmp/disk bs=4096 skip=5 count=1 2>/dev/null | cmp - /tmp/block && echo "written through"
nbd_server 10810 /tmp/disk readonly 2>/tmp/readonly.log || exit 3
nbd-client 127.0.0.1 10810 /dev/nbd1; echo "connect $?"
served nbd1
dd if=/tmp/block of=/dev/nbd1 bs=4096 seek=6 count=1 conv=fsync 2>/dev/null; echo "write $?"
disconnect nbd1
nbd_server 10811 /tmp/disk oldstyle 2>/tmp/oldstyle.log || exit 3
nbd-client --block-size 1024 127.0.0.1 10811 /dev/nbd2; echo "connect $?"
served nbd2
disconnect nbd2
for log in newstyle readonly oldstyle; do
    echo "$log: $(grep -v '^read ' /tmp/$log.log | tr '\n' ' ')"
done
"""


def test_nbd_client_serves_devices_in_the_guest(tmp_path):
    from guest import Guest
    from terminal import driver_path

    guest = Guest(tmp_path)
    guest.add_module("nbd")
    guest.add_host_file("/bin/nbd_server", driver_path("nbd_server"))
    result = guest.boot(NBD_IN_THE_GUEST)
    assert result.status == 0, result
    assert result.output == (
        "connect 0\nnbd0 2048 ro=0\nKORVANE-NBD-MARK\nwrite 0\ndisconnect 0\nwritten through\n"
        "connect 0\nnbd1 2048 ro=1\nKORVANE-NBD-MARK\nwrite 1\ndisconnect 0\n"
        "connect 0\nnbd2 2048 ro=0\nKORVANE-NBD-MARK\ndisconnect 0\n"
        "newstyle: export disk write 20480 4096 disconnect \n"
        "readonly: export  disconnect \n"
        "oldstyle: disconnect \n"), result
