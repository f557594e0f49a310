import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from cases import case, cases, contains
from daemons import private_memory_kib, wait_for, wake_ups
from log_daemon import HOST, lines_of, send, send_and_settle, start_syslogd
from peers import run_peer

STAMP = r"\w{3} [ \d]\d \d\d:\d\d:\d\d"


def messages(sandbox, name="messages"):
    return sandbox.path("tmp", name)


@pytest.mark.parametrize("datagram, line", [
    # The sender's time stamp is kept, its priority named.
    (b"<13>Dec 29 10:00:00 tag: hi", f"Dec 29 10:00:00 {HOST} user.notice tag: hi"),
    (b"<155>Jan  2 03:04:05 x: y", f"Jan  2 03:04:05 {HOST} local3.err x: y"),
    # auth comes before security, err before error, emerg before panic.
    (b"<32>Jan  2 03:04:05 a", f"Jan  2 03:04:05 {HOST} auth.emerg a"),
    (b"<83>Jan  2 03:04:05 a", f"Jan  2 03:04:05 {HOST} authpriv.err a"),
    # No '<', or a number above 1023: user.notice.
    (b"Jan  2 03:04:05 plain", f"Jan  2 03:04:05 {HOST} user.notice plain"),
    (b"<2000>Jan  2 03:04:05 big", f"Jan  2 03:04:05 {HOST} user.notice big"),
    # A facility value outside the table is shown as a number.
    (b"<1000>Jan  2 03:04:05 f", f"Jan  2 03:04:05 {HOST} <1000> f"),
    # Newlines become blanks, other control bytes a caret form; the trailing
    # newlines and NULs of a datagram go.
    (b"<14>Jan  2 03:04:05 a\nb\x01c\x1bd\te\n\0\0", f"Jan  2 03:04:05 {HOST} user.info a b^Ac^[d\te"),
    # A datagram is cut at 255 bytes.
    (b"<14>Jan  2 03:04:05 " + b"x" * 300, f"Jan  2 03:04:05 {HOST} user.info " + "x" * 235),
])
def test_line_format(sandbox, datagram, line):
    with start_syslogd(sandbox, "-O /tmp/messages"):
        lines = send_and_settle(sandbox, messages(sandbox), datagram)
    assert lines[1:] == [line]
    assert re.fullmatch(f"{STAMP} {HOST} syslog.info syslogd started: Korvane v1.32.0", lines[0])


def test_two_messages_in_one_datagram_and_the_local_time(sandbox):
    with start_syslogd(sandbox, "-t -O /tmp/messages"):
        lines = send_and_settle(sandbox, messages(sandbox),
                                b"<7>Jan  1 00:00:00 one\0<3>Jan  1 00:00:00 two", b"<14>now")
    assert len(lines) == 4, lines
    assert re.fullmatch(f"{STAMP} {HOST} kern.debug one", lines[1])
    assert re.fullmatch(f"{STAMP} {HOST} kern.err two", lines[2])
    assert re.fullmatch(f"{STAMP} {HOST} user.info now", lines[3])
    assert not lines[1].startswith("Jan  1 00:00:00")


def test_short_lines_duplicates_and_level(sandbox):
    with start_syslogd(sandbox, "-S -D -l 7 -O /tmp/messages"):
        lines = send_and_settle(sandbox, messages(sandbox),
                                b"<12>Jan  1 00:00:00 warn", b"<12>Jan  1 00:00:00 warn",
                                b"<15>Jan  1 00:00:00 debug dropped", b"<12>Jan  1 00:00:00 warn",
                                b"<11>Jan  1 00:00:00 err", b"", b"\n\0")
    assert lines[1:] == ["Jan  1 00:00:00 warn", "Jan  1 00:00:00 warn", "Jan  1 00:00:00 err"]


RULES = """# comments and blank lines are skipped

*.info;mail.none\t/tmp/info
mail.=err   /tmp/mail   # a comment after the file
kern.*;kern.!crit /tmp/kern
local0,local1.warn /tmp/local
"""


def test_rules_choose_the_files(sandbox):
    sandbox.write("etc/syslog.conf", RULES)
    chosen = [(b"<14>Jan  1 00:00:00 user info", {"info"}),
                (b"<15>Jan  1 00:00:00 user debug", {"messages"}),
                (b"<19>Jan  1 00:00:00 mail err", {"mail"}),
                (b"<18>Jan  1 00:00:00 mail crit", {"messages"}),
                (b"<6>Jan  1 00:00:00 kern info", {"info", "kern"}),
                (b"<2>Jan  1 00:00:00 kern crit", {"info"}),
                (b"<1>Jan  1 00:00:00 kern alert", {"info"}),
                (b"<7>Jan  1 00:00:00 kern debug", {"kern"}),
                (b"<132>Jan  1 00:00:00 local0 warn", {"info", "local"}),
                (b"<141>Jan  1 00:00:00 local1 notice", {"info"}),
                (b"<148>Jan  1 00:00:00 local2 warn", {"info"}),
                # Facility 125 matches no rule, not even *.info: the default file.
                (b"<1003>Jan  1 00:00:00 facility 125", {"messages"}),
                (b"<198>Jan  1 00:00:00 facility 24", {"messages"})]
    with start_syslogd(sandbox, "-S -O /tmp/messages"):
        # The mark is user.info: the last line of /tmp/info.
        send_and_settle(sandbox, messages(sandbox, "info"), *(m for m, _ in chosen))
    for datagram, files in chosen:
        text = re.sub(r"^<\d+>", "", datagram.decode())
        for name in ("messages", "info", "mail", "kern", "local"):
            assert (text in lines_of(messages(sandbox, name))) == (name in files), (text, name)


@cases(
    case("an unknown facility", "syslogd -n -f /etc/rules", status=1,
         files={"etc/rules": "*.info /tmp/a\nnosuch.info /tmp/b\n"},
         stderr="syslogd: error in '/etc/rules' at line 2\n"),
    case("an unknown priority", "syslogd -n -f /etc/rules", status=1,
         files={"etc/rules": "\n# c\nuser.loud /tmp/a\n"},
         stderr="syslogd: error in '/etc/rules' at line 3\n"),
    case("a selector without a dot", "syslogd -n -f /etc/rules", status=1,
         files={"etc/rules": "user.info;mail /tmp/a\n"},
         stderr="syslogd: error in '/etc/rules' at line 1\n"),
    case("a third field", "syslogd -n -f /etc/rules", status=1,
         files={"etc/rules": "user.info /tmp/a more\n"},
         stderr="syslogd: error in '/etc/rules' at line 1\n"),
    case("a single field", "syslogd -n -f /etc/rules", status=1,
         files={"etc/rules": "user.info\n"}, stderr=contains("bad line 1: 1 tokens found, 2 needed")),
    case("a missing rules file", "syslogd -n -f /etc/nosuch", status=1,
         stderr=contains("can't open '/etc/nosuch'")),
    case("operands", "syslogd -n extra", status=1, stderr=contains("Usage:")),
    case("a log level out of range", "syslogd -n -l 9", status=1,
         stderr="syslogd: number 9 is not in 1..8 range\n"),
    case("too many rotations", "syslogd -n -b 100", status=1,
         stderr="syslogd: number 100 is not in 0..99 range\n"),
    case("a ring too small", "syslogd -n -C3", status=1,
         stderr="syslogd: number 3 is not in 4..2097151 range\n"),
    case("no kernel log device", "syslogd -n -K", status=1,
         stderr=contains("can't open '/dev/kmsg'")),
)
def test_start_errors(sandbox, case):
    sandbox.check(case)


def test_rotation_keeps_every_line(sandbox):
    with start_syslogd(sandbox, "-S -s 1 -b 2 -O /tmp/messages"):
        # Each line is 16 + 7 + 76 + 1 = 100 bytes, the start line 49: the
        # first file passes 1024 bytes with message 10 and is rotated before
        # 11; the next ones pass it with their 11th line. The third rotation
        # drops the first file.
        body = "x" * 76
        datagrams = [f"<14>Jan  1 00:00:00 {n:06} {body}".encode() for n in range(1, 34)]
        send_and_settle(sandbox, messages(sandbox), *datagrams)
    numbers = {name: [int(line.split()[3]) for line in lines_of(messages(sandbox, name))
                      if "started" not in line and "end of" not in line]
               for name in ("messages.1", "messages.0", "messages")}
    assert numbers["messages.1"] == list(range(11, 22))
    assert numbers["messages.0"] == list(range(22, 33))
    assert numbers["messages"] == [33]
    assert not os.path.exists(sandbox.path("tmp/messages.2"))


def test_zero_rotations_keep_no_old_file(sandbox):
    with start_syslogd(sandbox, "-S -s 1 -b 0 -O /tmp/messages"):
        send_and_settle(sandbox, messages(sandbox),
                        *[b"<14>Jan  1 00:00:00 " + b"y" * 200 for _ in range(6)])
    assert not os.path.exists(sandbox.path("tmp/messages.0"))
    assert len(lines_of(messages(sandbox))) < 6


def test_a_file_removed_by_someone_else_is_made_again(sandbox):
    with start_syslogd(sandbox, "-S -O /tmp/messages"):
        send_and_settle(sandbox, messages(sandbox), b"<14>Jan  1 00:00:00 first")
        os.unlink(messages(sandbox))
        # The file is opened again within a second.
        wait_for(lambda: send(sandbox, b"<14>Jan  1 00:00:00 again") or
                 os.path.exists(messages(sandbox)), "the file made again")
    assert lines_of(messages(sandbox))[0] == "Jan  1 00:00:00 again"


def test_a_full_disk_loses_lines_but_not_the_daemon(sandbox):
    before = "mkdir /tmp/small && mount -t tmpfs -o size=8k none /tmp/small &&"
    with start_syslogd(sandbox, "-S -s 0 -O /tmp/small/messages", before=before) as daemon:
        pid = daemon.pid_of("syslogd")
        # The tmpfs is mounted in the sandbox only: reached through the daemon's root.
        log = f"/proc/{pid}/root/tmp/small/messages"
        send(sandbox, *[b"<14>Jan  1 00:00:00 " + b"z" * 200 for _ in range(200)])
        wait_for(lambda: os.path.exists(log) and os.path.getsize(log) >= 4096, "a full disk")
        descriptors = daemon.open_descriptors(pid)
        os.truncate(log, 0)
        lines = send_and_settle(sandbox, log, b"<14>Jan  1 00:00:00 again")
        assert lines[-1] == "Jan  1 00:00:00 again"
        assert daemon.pid_of("syslogd") == pid
        assert daemon.open_descriptors(pid) == descriptors


def test_a_file_that_cannot_be_opened_goes_to_the_console_or_standard_error(sandbox):
    with start_syslogd(sandbox, "-S -O /nosuch/messages") as daemon:
        send(sandbox, b"<14>Jan  1 00:00:00 where")
        wait_for(lambda: "Jan  1 00:00:00 where\n" in daemon.stderr, "the line on standard error")


def test_malformed_input_leaks_no_descriptors(sandbox):
    sandbox.write("etc/syslog.conf", "user.* /tmp/user\n*.* /tmp/all\n")
    with start_syslogd(sandbox, "-O /tmp/messages") as daemon:
        pid = daemon.pid_of("syslogd")
        send_and_settle(sandbox, messages(sandbox, "all"), b"<14>start")
        descriptors = daemon.open_descriptors(pid)
        junk = [bytes([(n * 37 + k * 11) % 256 for k in range(n % 300)]) for n in range(400)]
        junk += [b"<", b"<>", b"<99999999999999999999>x", b"<-5>x", b"\0\0\0", b"<13"]
        send(sandbox, *junk)
        # Over more than a second, so that the files are opened again.
        started = time.monotonic()
        while time.monotonic() - started < 1.2:
            send_and_settle(sandbox, messages(sandbox, "all"), b"<14>settled")
        assert daemon.open_descriptors(pid) == descriptors
        assert daemon.pid_of("syslogd") == pid


def test_signals_end_it_and_hangup_does_not(sandbox):
    with start_syslogd(sandbox, "-S -O /tmp/messages") as daemon:
        wait_for(lambda: os.path.exists(sandbox.path("var/run/syslogd.pid")), "the pid file")
        daemon.signal("syslogd", signal.SIGHUP)
        send_and_settle(sandbox, messages(sandbox), b"<14>after hangup")
        daemon.signal("syslogd", signal.SIGTERM)
        assert daemon.wait() == 128 + signal.SIGTERM
    assert lines_of(messages(sandbox))[-1].endswith(" syslogd exiting")
    assert not os.path.exists(sandbox.path("var/run/syslogd.pid"))


def test_the_machines_logger_is_understood(sandbox):
    with start_syslogd(sandbox, "-O /tmp/messages"):
        run_peer("logger", "--rfc3164", "-u", sandbox.path("tmp/log.sock"), "-p", "local3.err",
                 "-t", "peer", "from the peer", check=True)
        lines = send_and_settle(sandbox, messages(sandbox))
    # The peer puts its host name after the stamp.
    assert re.fullmatch(f"{STAMP} {HOST} local3.err {HOST} peer: from the peer", lines[-1]), lines


def test_korvane_logger_through_the_daemon(sandbox):
    script = ("ln -s /tmp/log.sock /dev/log && { syslogd -n -S -O /tmp/messages & } && "
              "while ! [ -S /tmp/log.sock ]; do sleep 0.05; done && "
              "logger -p daemon.warn -t mine one two && echo line | logger && "
              "while ! grep -q line /tmp/messages 2>/dev/null; do sleep 0.05; done")
    result = sandbox.run(["sh", "-c", script])
    assert result.status == 0, result.stderr
    lines = lines_of(messages(sandbox))
    assert re.fullmatch(f"{STAMP} mine: one two", lines[1]), lines
    assert re.fullmatch(f"{STAMP} root: line", lines[2])


@pytest.mark.parametrize("local", [True, False])
def test_forwarding_to_remote_hosts(sandbox, local):
    listener = ("import socket,sys\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "s.bind(('127.0.0.1',5514)); print('ready',flush=True)\n"
                "for _ in range(2): sys.stdout.buffer.write(s.recv(512)+b'|')\n")
    options = "-R 127.0.0.1:5515 -R 127.0.0.1:5514 -O /tmp/messages" + (" -L" if local else "")
    with start_syslogd(sandbox, options) as daemon:
        with daemon.popen_inside(["net"], ["python3", "-c", listener],
                                 stdout=subprocess.PIPE) as receiver:
            assert receiver.stdout.readline() == b"ready\n"
            send(sandbox, b"<13>one\n", b"<14>two")
            out, _ = receiver.communicate(timeout=20)
        # Internal messages are not forwarded; a refused host is no error.
        assert out == b"<13>one\n|<14>two\n|"
        if local:
            lines = send_and_settle(sandbox, messages(sandbox))
            assert [line[16:].split(" ", 2)[-1] for line in lines[1:]] == ["one", "two"]
        else:
            assert not os.path.exists(messages(sandbox))
        assert daemon.pid_of("syslogd")


def test_kernel_log_mode(sandbox):
    with start_syslogd(sandbox, "-K -O /tmp/messages", before=": > /dev/kmsg &&") as daemon:
        send(sandbox, b"<14>Jan  1 00:00:00 to the kernel", b"<155>x")
        # The private /dev of the sandbox is reached through the daemon's root.
        kmsg = f"/proc/{daemon.pid_of('syslogd')}/root/dev/kmsg"
        wait_for(lambda: open(kmsg, "rb").read().count(b"\n") == 3, "the kernel lines")
        lines = open(kmsg, "rb").read().decode().splitlines()
    assert lines == ["<46>syslogd started: Korvane v1.32.0", "<14>to the kernel", "<155>x"]
    assert not os.path.exists(sandbox.path("tmp/messages"))


def test_the_ring_is_made_and_removed(sandbox):
    with start_syslogd(sandbox, "-C -O /tmp/messages", after="sleep 60") as daemon:
        wait_for(lambda: "0x414e4547" in daemon.enter(["ipc"], ["ipcs", "-s"], text=True).stdout,
                 "the semaphore set")
        segments = daemon.enter(["ipc"], ["ipcs", "-m"], text=True).stdout
        semaphores = daemon.enter(["ipc"], ["ipcs", "-s"], text=True).stdout
        assert re.search(r"^0x414e4547 +\d+ +root +644 +16384 ", segments, re.M), segments
        # Only the daemon's user may change them: anyone else could hold
        # the writer, and all logging, off for ever.
        assert re.search(r"^0x414e4547 +\d+ +root +600 +2\s*$", semaphores, re.M), semaphores
        # The messages go to the ring instead of the file.
        send(sandbox, b"<14>into the ring")
        daemon.signal("syslogd", signal.SIGTERM)
        wait_for(lambda: not daemon.pids_of("syslogd"), "the end of the daemon")
        listing = daemon.enter(["ipc"], ["ipcs", "-m", "-s"], text=True).stdout
        assert "0x414e4547" not in listing
    assert not os.path.exists(messages(sandbox))


def test_ring_size_in_kilobytes(sandbox):
    with start_syslogd(sandbox, "-C64") as daemon:
        segments = wait_for(lambda: "0x414e4547" in (out := daemon.enter(
            ["ipc"], ["ipcs", "-m"], text=True).stdout) and out, "the segment")
        assert re.search(r"^0x414e4547 +\d+ +root +644 +65536 ", segments, re.M), segments


def test_many_senders_through_rotations_lose_nothing_in_constant_memory(sandbox):
    senders, each = 4, 25000
    with start_syslogd(sandbox, "-S -s 100 -b 99 -O /tmp/messages") as daemon:
        pid = daemon.pid_of("syslogd")
        send_and_settle(sandbox, messages(sandbox), b"<14>first")
        before = private_memory_kib(pid)
        descriptors = daemon.open_descriptors(pid)

        def sender(k):
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
                s.connect(sandbox.path("tmp/log.sock"))
                for n in range(each):
                    s.send(b"<14>sender %d message %06d" % (k, n))

        threads = [threading.Thread(target=sender, args=(k,)) for k in range(senders)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        send_and_settle(sandbox, messages(sandbox))
        if not sandbox.dynamic:  # the sanitizers' own bookkeeping grows
            # A leak of a few bytes a message would show as megabytes.
            assert private_memory_kib(pid) <= before + 256
        assert daemon.open_descriptors(pid) == descriptors
    seen = set()
    for name in os.listdir(sandbox.path("tmp")):
        if name.startswith("messages"):
            seen.update(line[16:] for line in lines_of(messages(sandbox, name))
                        if " sender " in line)
    assert len(seen) == senders * each
    assert os.path.exists(messages(sandbox, "messages.30"))


def test_a_closed_standard_input_takes_the_socket(sandbox):
    with start_syslogd(sandbox, "-S -O /tmp/messages", before="exec 0<&- &&"):
        assert send_and_settle(sandbox, messages(sandbox), b"<14>Jan  1 00:00:00 here")[1:] == [
            "Jan  1 00:00:00 here"]


def test_the_log_level_applies_only_to_lines_no_rule_took(sandbox):
    sandbox.write("etc/syslog.conf", "user.=debug /tmp/debug\n")
    with start_syslogd(sandbox, "-S -l 4 -O /tmp/messages"):
        lines = send_and_settle(sandbox, messages(sandbox, "debug"),
                                b"<15>Jan  1 00:00:00 user debug", b"<7>Jan  1 00:00:00 kern debug",
                                b"<3>Jan  1 00:00:00 kern err", b"<15>end of messages")
    assert lines == ["Jan  1 00:00:00 user debug"]
    assert lines_of(messages(sandbox)) == ["Jan  1 00:00:00 kern err"]


def test_relative_log_files_are_taken_from_the_starting_directory(sandbox):
    sandbox.write("etc/syslog.conf", "user.* rules.log\n")
    script = ("ln -s /tmp/log.sock /dev/log && cd /tmp && syslogd -O default.log && "
              "while ! [ -S /tmp/log.sock ]; do sleep 0.05; done && logger -p user.info one && "
              "logger -p kern.info two && "
              "while ! grep -q two /tmp/default.log 2>/dev/null; do sleep 0.05; done && "
              "kill $(cat /var/run/syslogd.pid)")
    result = sandbox.run(["sh", "-c", script])
    assert result.status == 0, result.stderr
    assert lines_of(messages(sandbox, "rules.log"))[-1].endswith(" root: one")
    assert not os.path.exists(sandbox.path("default.log"))


@pytest.mark.parametrize("options", ["-O /tmp/messages", "-C"])
def test_idle_syslogd_is_small_and_sleeps(sandbox, options):
    with start_syslogd(sandbox, options) as daemon:
        pid = daemon.pid_of("syslogd")
        send(sandbox, b"<14>one message")
        wait_for(lambda: wake_ups(pid, 0.5) == 0, "the daemon's wait")
        assert wake_ups(pid, 3) == 0
        if not sandbox.dynamic:  # the sanitizers' own bookkeeping is larger
            assert private_memory_kib(pid) < 512
