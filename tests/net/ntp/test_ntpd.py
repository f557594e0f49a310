"""ntpd against scripted NTP servers and clients (python, in the sandbox's
network namespace) and against chrony, both ways. On this machine ntpd only
watches (-w) or serves without peers, so the clock is never touched here;
the runs that step and slew it are in the guest's tests."""

import hashlib
import os
import re
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from cases import case, cases, contains
from daemons import Background, private_memory_kib, read_line, wait_for, wake_ups
from peers import peer

PORT = 12300

# A server for ntpd's queries on PORT: it writes every query it gets to
# LOG (hex, one a line) and answers as the scenario says, with its clock
# SHIFT seconds ahead of the machine's.
SCRIPTED_SERVER = textwrap.dedent(r"""
    import hashlib, socket, struct, sys, time
    scenario, shift, ready, log_path, key = sys.argv[1], float(sys.argv[2]), *sys.argv[3:6]
    key = bytes.fromhex(key)
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", %d))
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    log = open(log_path, "w")
    open(ready, "w").close()
    def stamp(t):
        t += 2208988800
        return struct.pack("!II", int(t) & 0xffffffff, int((t %% 1) * 2**32))
    def reply(query, shift, origin=None):
        now = time.time() + shift
        origin = query[40:48] if origin is None else origin
        return (bytes([0x24, 2, 4, 0xec]) + struct.pack("!II", 0x100, 0x200) + b"TEST"
                + stamp(now) + origin + stamp(now) + stamp(now))
    def signed(message, digest):
        return message + struct.pack("!I", 1) + digest(key + message).digest()
    while True:
        query, client = server.recvfrom(1000)
        log.write(query.hex() + "\n"); log.flush()
        good = reply(query, shift)
        if scenario == "stranger":
            stranger.sendto(reply(query, 1000), client)
        elif scenario == "wrong-origin":
            server.sendto(reply(query, 1000, b"\1" * 8), client)
        elif scenario == "unsynced":
            good = b"\xe4\x10" + good[2:]
        elif scenario == "md5":
            good = signed(good, hashlib.md5)
        elif scenario == "sha1":
            good = signed(good, hashlib.sha1)
        elif scenario == "bad-digest":
            good = signed(good, hashlib.md5)[:-1] + b"\0"
        time.sleep(0.05)
        server.sendto(good, client)
""" % PORT)


class Box:
    """A sandbox kept alive by a sleeper, with host programs in its network
    namespace and commands of the sandbox started beside them."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.holder = Background(sandbox, "sleep 1000")
        wait_for(lambda: self.holder.pid_of("sleep"), "the sandbox")
        self.started = []

    def host_program(self, argv):
        process = self.holder.popen_inside(["net"], argv, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
        self.started.append(process)
        return process

    def scripted_server(self, scenario, shift=5.25, key=b""):
        ready = self.sandbox.path("tmp/server.ready")
        log = self.sandbox.path("tmp/server.log")
        self.host_program([sys.executable, "-c", SCRIPTED_SERVER, scenario, str(shift), ready,
                           log, key.hex()])
        wait_for(lambda: os.path.exists(ready), "the scripted server")
        return log

    def start(self, command):
        argv, settings = self.holder.inside(command)
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   **settings)
        self.started.append(process)
        return process

    def close(self):
        for process in self.started:
            if process.poll() is None:
                process.kill()
            process.wait()
        self.holder.stop()
        self.sandbox.check_sanitizer_reports()


@pytest.fixture
def box(sandbox):
    made = Box(sandbox)
    yield made
    made.close()


def replies(process, count):
    """The offsets of the next count reply lines of ntpd -w, and every line
    read on the way."""
    offsets, lines = [], []
    while len(offsets) < count:
        line = read_line(process.stderr, timeout=60)
        assert line, "ntpd ended: " + "".join(lines)
        lines.append(line)
        found = re.match(r"ntpd: reply from 127\.0\.0\.1: offset:([-+][0-9.]+) delay:", line)
        if found:
            offsets.append(float(found.group(1)))
    return offsets, lines


def logged_queries(log, count):
    wait_for(lambda: len(open(log).read().split()) >= count, "the queries")
    return [bytes.fromhex(line) for line in open(log).read().split()]


def test_watching_reports_the_offset_and_asks_with_random_stamps(box):
    log = box.scripted_server("plain")
    ntpd = box.start(f"ntpd -n -w -p 127.0.0.1:{PORT}")
    offsets, lines = replies(ntpd, 3)
    assert all(abs(offset - 5.25) < 0.1 for offset in offsets), offsets
    assert "status:0x24 strat:2 refid:0x54455354 rootdelay:0.003906 reach:0x07" in lines[-1]
    queries = logged_queries(log, 3)
    assert all(len(q) == 48 and q[0] == 0x23 for q in queries)
    stamps = {q[40:48] for q in queries}
    assert len(stamps) == len(queries)
    # The stamps are random numbers, not the time: none is within a day of
    # now in NTP seconds.
    now = int(time.time()) + 2208988800
    assert all(abs(struct.unpack("!I", s[:4])[0] - (now & 0xffffffff)) > 86400 for s in stamps)


@pytest.mark.parametrize("scenario", ["stranger", "wrong-origin"])
def test_only_the_answer_to_our_query_from_the_peer_counts(box, scenario):
    box.scripted_server(scenario, shift=2.0)
    ntpd = box.start(f"ntpd -n -w -p 127.0.0.1:{PORT}")
    offsets, _ = replies(ntpd, 3)
    assert all(abs(offset - 2.0) < 0.1 for offset in offsets), offsets


def test_a_peer_that_is_not_synchronised_is_not_recorded(box):
    box.scripted_server("unsynced")
    ntpd = box.start(f"ntpd -n -w -p 127.0.0.1:{PORT}")
    for _ in range(2):
        assert read_line(ntpd.stderr, 60) == "ntpd: reply from 127.0.0.1: peer is unsynced\n"


MD5_KEY = b"secret"
SHA1_KEY = bytes.fromhex("a1b2c3")


@pytest.mark.parametrize("scenario,keys,key,digest", [
    ("md5", "1 M secret\n", MD5_KEY, hashlib.md5),
    ("sha1", "# comment\n1 sha1 A1b2C3\n", SHA1_KEY, hashlib.sha1),
], ids=["md5", "sha1"])
def test_keyed_peers_sign_queries_and_replies(box, scenario, keys, key, digest):
    box.sandbox.write("etc/ntp.keys", keys)
    log = box.scripted_server(scenario, key=key)
    ntpd = box.start(f"ntpd -n -w -k /etc/ntp.keys -p keyno:1:127.0.0.1:{PORT}")
    offsets, _ = replies(ntpd, 2)
    assert all(abs(offset - 5.25) < 0.1 for offset in offsets)
    for query in logged_queries(log, 2):
        assert len(query) == 52 + digest().digest_size
        assert query[48:52] == b"\0\0\0\1"
        assert query[52:] == digest(key + query[:48]).digest()


@pytest.mark.parametrize("scenario,message", [
    ("plain", "ntpd: malformed packet received from 127.0.0.1: size 48\n"),
    ("sha1", "ntpd: malformed packet received from 127.0.0.1: size 72\n"),
    ("bad-digest", "ntpd: invalid cryptographic hash received from 127.0.0.1\n"),
], ids=["unsigned", "other size", "bad digest"])
def test_a_keyed_peer_must_sign_with_its_key(box, scenario, message):
    box.sandbox.write("etc/ntp.keys", "1 md5 secret\n")
    box.scripted_server(scenario, key=MD5_KEY)
    ntpd = box.start(f"ntpd -n -w -k /etc/ntp.keys -p keyno:1:127.0.0.1:{PORT}")
    assert read_line(ntpd.stderr, 60) == message


def test_a_key_anywhere_on_a_server_line_is_used(box):
    box.sandbox.write("etc/ntp.keys", "7 md5 secret\n")
    box.sandbox.write("etc/ntp.conf", f"# peers\nserver 127.0.0.1:{PORT} iburst key 7 prefer\n"
                                      "driftfile /var/lib/drift\n")
    log = box.scripted_server("md5", key=MD5_KEY)
    ntpd = box.start("ntpd -n -w -k /etc/ntp.keys")
    assert read_line(ntpd.stderr, 60) == \
        "ntpd: skipping /etc/ntp.conf:3: unimplemented command 'driftfile'\n"
    replies(ntpd, 1)
    query = logged_queries(log, 1)[0]
    assert len(query) == 68 and query[48:52] == b"\0\0\0\7"


def test_a_duplicate_peer_is_dropped(box):
    box.scripted_server("plain")
    ntpd = box.start(f"ntpd -n -w -p 127.0.0.1:{PORT} -p 127.0.0.1:{PORT}")
    assert read_line(ntpd.stderr, 60) == \
        f"ntpd: duplicate peer 127.0.0.1:{PORT} (127.0.0.1)\n"


@cases(
    case("MD5 type of one letter, key of 41 characters", "ntpd -n -w -k /k -p 127.0.0.1",
         files={"k": "1 M " + "x" * 41 + "\n"}, status=1,
         stderr="ntpd: malformed key at line 1\n"),
    case("odd hexadecimal SHA1 key", "ntpd -n -w -k /k -p 127.0.0.1",
         files={"k": "\n2 sha abc\n"}, status=1, stderr="ntpd: malformed key at line 2\n"),
    case("SHA1 key that is not hexadecimal", "ntpd -n -w -k /k -p 127.0.0.1",
         files={"k": "2 SHA1 abcg\n"}, status=1, stderr="ntpd: malformed key at line 1\n"),
    case("unknown key type", "ntpd -n -w -k /k -p 127.0.0.1", files={"k": "1 des 1234\n"},
         status=1, stderr="ntpd: only MD5 and SHA1 keys supported\n"),
    case("too few words", "ntpd -n -w -k /k -p 127.0.0.1", files={"k": "1 md5\n"}, status=1,
         stderr="ntpd: bad line 1: 2 tokens found, 3 needed\n"),
    case("key number out of range", "ntpd -n -w -k /k -p 127.0.0.1",
         files={"k": "65536 md5 x\n"}, status=1, stderr=contains("65536")),
    case("undefined key", "ntpd -n -w -k /k -p keyno:2:127.0.0.1", files={"k": "1 md5 x\n"},
         status=1, stderr="ntpd: key 2 is not defined\n"),
    case("key number without its colon", "ntpd -n -w -k /k -p keyno:1",
         files={"k": "1 md5 x\n"}, status=1, stderr=contains("Usage: ntpd")),
    case("undefined key in the configuration", "ntpd -n -w",
         files={"etc/ntp.conf": "server 127.0.0.1 key 3\n"}, status=1,
         stderr="ntpd: key 3 is not defined\n"),
    case("no peers and no -l", "ntpd -n -w", status=1, stderr=contains("Usage: ntpd")),
    case("an operand", "ntpd -n -w -p 127.0.0.1 extra", status=1,
         stderr=contains("Usage: ntpd")),
)
def test_refused_settings(sandbox, case):
    sandbox.check(case)


# A client that sends each query to ntpd -l and prints the reply in hex, or
# "none" when none comes within the wait.
QUERY_CLIENT = textwrap.dedent(r"""
    import socket, sys
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(float(sys.argv[1]))
    for query in sys.argv[2:]:
        s.sendto(bytes.fromhex(query), ("127.0.0.1", 123))
        try:
            print(s.recv(1000).hex())
        except socket.timeout:
            print("none")
""")


def ask(box, *queries, wait=20):
    completed = box.holder.enter(["net"], [sys.executable, "-c", QUERY_CLIENT, str(wait),
                                           *(q.hex() for q in queries)], text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    return [None if line == "none" else bytes.fromhex(line) for line in completed.stdout.split()]


def start_server(box):
    ntpd = box.start("ntpd -n -l")
    wait_for(lambda: ask(box, query(0x23), wait=0.2)[0], "the server")
    return ntpd


def query(status, size=48, transmit=b"\x12\x34\x56\x78\x9a\xbc\xde\xf0"):
    return bytes([status]) + b"\0" * 39 + transmit + b"\xaa" * (size - 48)


def test_serving_answers_clients_and_symmetric_peers(box):
    ntpd = start_server(box)
    v4_client, v3_keyed, symmetric = ask(box, query(0x23), query(0x1b, 68), query(0x21, 72))
    now = (int(time.time()) + 2208988800) & 0xffffffff
    for reply, size, status in ((v4_client, 48, 0x24), (v3_keyed, 68, 0x1c),
                                (symmetric, 72, 0x22)):
        assert len(reply) == size and reply[48:] == b"\0" * (size - 48)
        first, stratum, _, precision = struct.unpack("!BBBb", reply[:4])
        assert (first, stratum, precision) == (status, 1, -9)
        assert reply[24:32] == b"\x12\x34\x56\x78\x9a\xbc\xde\xf0"
        for at in (16, 32, 40):
            assert abs(struct.unpack("!I", reply[at:at + 4])[0] - now) < 60
    assert ntpd.poll() is None


@pytest.mark.parametrize("bad,message", [
    (query(0x24), None),
    (query(0x23, 50), "ntpd: malformed packet received from 127.0.0.1: size 50\n"),
    (query(0x23, 100), "ntpd: malformed packet received from 127.0.0.1: size 100\n"),
], ids=["server mode", "odd size", "oversized"])
def test_serving_ignores_what_is_no_query(box, bad, message):
    ntpd = start_server(box)
    ignored, answered = ask(box, bad, query(0x23), wait=1)
    assert ignored is None and answered is not None
    if message:
        assert read_line(ntpd.stderr, 30) == message
    assert ntpd.poll() is None


def test_chrony_takes_the_time_from_ntpd(box):
    ntpd = start_server(box)
    completed = box.holder.enter(["net"], [peer("chronyd"), "-Q", "-u", "root", "-f", "/dev/null",
                                           "server 127.0.0.1 iburst maxsamples 2"],
                                 text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    assert "System clock wrong by" in completed.stderr
    assert ntpd.poll() is None


def test_ntpd_watches_a_chrony_server_in_another_namespace(box, network, tmp_path):
    lan = network.namespace()
    network.link(box.holder, "eth0", "10.7.0.2/24", lan, "eth0", "10.7.0.1/24")
    config = tmp_path / "chrony.conf"
    config.write_text(f"local stratum 3\nallow all\ncmdport 0\npidfile {tmp_path}/chronyd.pid\n")
    # -x: chronyd leaves the clock alone.
    lan.popen([peer("chronyd"), "-d", "-x", "-u", "root", "-f", str(config)],
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ntpd = box.start("ntpd -n -w -p 10.7.0.1")
    line = ""
    while "reply from 10.7.0.1: offset:" not in line:
        line = read_line(ntpd.stderr, 60)
    assert "strat:3 " in line


def test_quitting_without_a_reply_ends_after_ten_seconds(box):
    started = time.monotonic()
    ntpd = box.start(f"ntpd -n -q -p 127.0.0.1:{PORT}")
    ntpd.wait(timeout=60)
    assert 9.5 < time.monotonic() - started < 40
    assert ntpd.returncode in (-signal.SIGALRM, 128 + signal.SIGALRM)


def test_an_idle_server_sleeps_in_little_memory(box):
    start_server(box)
    pid = wait_for(lambda: box.holder.pid_of("ntpd"), "ntpd")
    assert wake_ups(pid, 2) == 0
    if not box.sandbox.dynamic:
        assert private_memory_kib(pid) < 512
