"""tcpsvd and udpsvd in a sandbox, with python's socket module as the
client, run in the sandbox's network namespace."""

import signal

import pytest

from cases import case, cases, contains
from daemons import Background, private_memory_kib, wait_for, wake_ups
from peers import peer
from socket_clients import run_socket_client


def client(daemon, code, server="tcpsvd"):
    return run_socket_client(daemon, server, code, port=5000, udp=server == "udpsvd")


def test_the_program_gets_the_connection_and_its_addresses(sandbox):
    program = "sh -c 'echo \"$PROTO $TCPLOCALADDR $TCPREMOTEADDR\"; read line; echo \"got $line\"'"
    with Background(sandbox, f"tcpsvd -v 127.0.0.1 5000 {program}") as daemon:
        out = client(daemon, """
            s = connect()
            s.sendall(b"hello\\n")
            print(s.getsockname()[1])
            print(read_all(s).decode(), end="")
        """)
        port, first, second = out.splitlines()
        assert first == f"TCP 127.0.0.1:5000 127.0.0.1:{port}"
        assert second == "got hello"
        wait_for(lambda: "end " in daemon.stderr, "the end message")
        log = daemon.stderr.splitlines()
        assert log[0] == "tcpsvd: listening on 127.0.0.1:5000, starting"
        [pid] = [line.split()[2] for line in log if line.startswith("tcpsvd: start ")]
        assert sorted(log[1:]) == sorted([f"tcpsvd: start {pid} 127.0.0.1:5000-127.0.0.1:{port}",
                                          "tcpsvd: status 1/30", f"tcpsvd: end {pid} exit 0",
                                          "tcpsvd: status 0/30"])
        daemon.signal("tcpsvd", signal.SIGTERM)
        daemon.wait()
        assert daemon.stderr.endswith("tcpsvd: got signal 15, exit\n")


@pytest.mark.parametrize("options,variables,expected", [
    ("-E 0", "${PROTO-unset} ${TCPREMOTEHOST-unset}", "unset unset\n"),
    ("-h -l here 127.0.0.1", "$TCPLOCALHOST $TCPREMOTEHOST", "here localhost\n"),
], ids=["no environment", "host names"])
def test_environment_options(sandbox, options, variables, expected):
    with Background(sandbox, f"tcpsvd {options} 5000 sh -c 'echo \"{variables}\"'") as daemon:
        assert client(daemon, "print(read_all(connect()).decode(), end='')") == expected


def test_a_client_over_its_per_host_limit_gets_the_message(sandbox):
    program = "sh -c 'echo $TCPCONCURRENCY; exec cat'"
    with Background(sandbox, f"tcpsvd -C 2:busy 127.0.0.1 5000 {program}") as daemon:
        out = client(daemon, """
            a, b = connect(), connect()
            print(a.recv(10).decode().strip(), b.recv(10).decode().strip())
            c = connect()
            print(read_all(c).decode())
            a.close()
            time.sleep(0.1)
            for _ in range(100):
                d = connect()
                got = d.recv(10)
                if got != b"busy":
                    break
                time.sleep(0.05)
            print(got.decode().strip())
        """)
        assert out == "1 2\nbusy\n2\n"


def test_one_program_at_a_time_with_c_1(sandbox):
    with Background(sandbox, "tcpsvd -c 1 127.0.0.1 5000 cat") as daemon:
        out = client(daemon, """
            a = connect()
            a.sendall(b"a")
            print(a.recv(1).decode())
            b = connect()
            b.sendall(b"b")
            b.settimeout(0.5)
            try:
                print(b.recv(1))
            except socket.timeout:
                print("waiting")
            a.close()
            b.settimeout(20)
            print(b.recv(1).decode())
        """)
        assert out == "a\nwaiting\nb\n"


def test_children_are_reaped(sandbox):
    with Background(sandbox, "tcpsvd 127.0.0.1 5000 echo hi") as daemon:
        out = client(daemon, """
            for _ in range(5):
                print(read_all(connect()).decode(), end="")
        """)
        assert out == "hi\n" * 5
        wait_for(lambda: daemon.pids_of("echo") == [] and
                 not [p for p in daemon.host_pids() if zombie(p)], "the children reaped")
        tcpsvd = daemon.pid_of("tcpsvd")
        assert wake_ups(tcpsvd, 1) == 0
        if not sandbox.dynamic:  # the sanitizers' own bookkeeping is larger
            assert private_memory_kib(tcpsvd) < 512


def zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return False


def test_u_keeps_only_the_named_group(sandbox, monkeypatch):
    sandbox.write("etc/group", "root:x:0:\nwheel:x:10:root\nstaff:x:50:\n")
    program = "grep -E '^(Uid|Gid|Groups)' /proc/self/status"
    # The server starts with supplementary groups, as root's often has.
    plain = sandbox.command_line
    monkeypatch.setattr(sandbox, "command_line", lambda *a, **k: [
        peer("setpriv"), "--groups", "10,50", *plain(*a, **k)])
    with Background(sandbox, f"tcpsvd -u 1000:50 127.0.0.1 5000 {program}") as daemon:
        out = client(daemon, "print(read_all(connect()).decode(), end='')")
        fields = {line.split(":")[0]: line.split(":")[1].split() for line in out.splitlines()}
        assert fields == {"Uid": ["1000"] * 4, "Gid": ["50"] * 4, "Groups": ["50"]}


def test_udpsvd_serves_each_peer_with_its_own_program(sandbox):
    program = "sh -c 'echo \"$PROTO $UDPREMOTEADDR\"; exec cat'"
    with Background(sandbox, f"udpsvd -C 1 127.0.0.1 5000 {program}") as daemon:
        out = client(daemon, server="udpsvd", code="""
            peers = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
            for p in peers:
                p.settimeout(20)
                p.sendto(b"ping", ("127.0.0.1", 5000))
                greeting, echo = p.recv(100).decode(), p.recv(100).decode()
                print(greeting == f"UDP 127.0.0.1:{p.getsockname()[1]}\\n", echo)
                p.sendto(b"again", ("127.0.0.1", 5000))
                print(p.recv(100).decode())
        """)
        assert out == "True ping\nagain\nTrue ping\nagain\n"


@cases(
    case("too few operands", "tcpsvd 0 5000", status=1, stderr=contains("Usage")),
    case("bad per-host limit", "tcpsvd -C 2x 0 5000 cat", status=1, stderr=contains("Usage")),
    case("unknown port name", "tcpsvd 0 nosuchport cat", status=1,
         stderr="tcpsvd: bad port spec 'nosuchport'\n"),
    case("unknown user", "tcpsvd -u nosuch 127.0.0.1 5000 cat", status=1,
         stderr=contains("nosuch")),
)
def test_bad_invocations(sandbox, case):
    sandbox.check(case)
