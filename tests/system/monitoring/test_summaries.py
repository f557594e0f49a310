"""free, uptime, watch and sysctl."""

import re
import time

from cases import case, cases, contains, matches
from peers import run_peer


def test_free_agrees_with_the_kernel(sandbox):
    with open("/proc/meminfo") as f:
        total_kib = int(f.readline().split()[1])
    for option, shift in (("", 0), ("-b", -10), ("-m", 10), ("-g", 20)):
        result = sandbox.run(f"free {option}")
        assert result.status == 0
        lines = result.stdout.splitlines()
        assert lines[0] == ("       " + "".join(f"{w:>12}" for w in
                            ("total", "used", "free", "shared", "buff/cache", "available")))
        assert lines[1].startswith("Mem:   ")
        # The swap figures stand in the columns of total, used and free.
        swap = lines[-1]
        assert swap.startswith("Swap:   ") and len(swap) == 43, swap
        assert all(swap[end - 1].isdigit() and swap[end] == " " for end in (19, 31)), swap
        expected = total_kib << -shift if shift < 0 else total_kib >> shift
        assert abs(int(lines[1].split()[1]) - expected) <= max(1, expected // 1000)
    assert "Usage" in sandbox.run("free -x").stderr


def test_uptime(sandbox):
    result = sandbox.run("uptime")
    assert re.fullmatch(r" \d\d:\d\d:\d\d up (\d+ days?, )?(\s?\d+:\d\d|\d+ min),  0 users,  "
                        r"load average: \d+\.\d\d, \d+\.\d\d, \d+\.\d\d\n", result.stdout)
    ours = sandbox.run("uptime -s").stdout.strip()
    theirs = run_peer("uptime", "-s", text=True).stdout.strip()
    to_seconds = lambda text: time.mktime(time.strptime(text, "%Y-%m-%d %H:%M:%S"))
    assert abs(to_seconds(ours) - to_seconds(theirs)) <= 2


def test_watch_runs_again_with_a_header(sandbox):
    script = "watch -n 0.1 'echo run >> /tmp/runs' & pid=$!\n" \
             "while [ $(wc -l < /tmp/runs 2>/dev/null || echo 0) -lt 3 ]; do sleep 0.05; done\n" \
             "kill $pid; wait $pid\n"
    sandbox.write("tmp/script", script)
    result = sandbox.run(["sh", "/tmp/script"], env={"COLUMNS": "60"})
    assert result.stdout.startswith("\x1b[H\x1b[J")
    header = result.stdout.split("\x1b[H\x1b[J")[1].split("\n")[0]
    assert re.search(r" \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$", header)
    assert "echo run >> /tmp/runs" in header
    assert sandbox.run("watch").status == 1


def test_sysctl_reads_and_sets_keys_of_the_sandbox(sandbox):
    sandbox.write("etc/sysctl.conf", "# comment\n ; another\nkernel.hostname = loaded\n"
                                     "net.ipv4.ip_forward=1\nbroken line\nno.such.key = 3\n")
    sandbox.write("tmp/more.conf", "kernel.domainname = example\n")
    sandbox.write("tmp/script", """
sysctl kernel.hostname=first; echo "set $?"
sysctl -n kernel.hostname
sysctl -q kernel/hostname=second; hostname_now=$(sysctl -n kernel.hostname); echo "$hostname_now"
sysctl -p; echo "load $?"
sysctl -n kernel.hostname net.ipv4.ip_forward
cd /tmp && sysctl -p more.conf && sysctl -n kernel.domainname
sysctl -e -p /tmp/more.conf /etc/sysctl.conf >/dev/null; echo "quiet load $?"
sysctl net.ipv4 | grep -c '^net.ipv4.ip_forward = 1$'
sysctl -w kernel.hostname; echo "w $?"
sysctl =3; echo "malformed $?"
sysctl nosuch.key; echo "unknown $?"
sysctl -e nosuch.key; echo "quiet unknown $?"
sysctl ../../etc/passwd=x; echo "outside $?"
sysctl 'kernel/../../../tmp/new=x'; echo "outside 2 $?"
test -e /tmp/new || echo "nothing created"
sysctl -a 2>/dev/null | grep -c '^kernel.hostname = loaded$'
""")
    result = sandbox.run(["sh", "/tmp/script"])
    assert result.stdout == (
        "kernel.hostname = first\nset 0\nfirst\nsecond\n"
        "kernel.hostname = loaded\nnet.ipv4.ip_forward = 1\nload 1\nloaded\n1\n"
        "kernel.domainname = example\nexample\nquiet load 0\n1\nw 1\nmalformed 1\n"
        "unknown 1\nquiet unknown 1\noutside 1\noutside 2 1\nnothing created\n1\n")
    assert result.stderr == (
        "sysctl: bad line 5: 1 tokens found, 2 needed\n"
        "sysctl: error: 'no.such.key' is an unknown key\n"
        "sysctl: bad line 5: 1 tokens found, 2 needed\n"
        "sysctl: error: 'kernel.hostname' must be of the form name=value\n"
        "sysctl: error: malformed setting '=3'\n"
        "sysctl: error: 'nosuch.key' is an unknown key\n"
        "sysctl: error: '......etc.passwd' is an unknown key\n"
        "sysctl: error: 'kernel..........tmp.new' is an unknown key\n")


@cases(
    case("a key outside under -e", "sysctl -e -q -p /tmp/outside.conf", status=0, stderr=""),
    case("a key outside", "sysctl -q -p /tmp/outside.conf", status=1,
         stderr="sysctl: error: '.tmp' is an unknown key\n"),
    case("a value the kernel rejects and the next line",
         ["sh", "-c", "sysctl -q -p /tmp/rejected.conf; echo $?; sysctl -n kernel.hostname"],
         stdout="1\nlater\n",
         stderr="sysctl: error setting key 'net.ipv4.ip_forward': Invalid argument\n"),
)
def test_sysctl_load_failures(sandbox, case):
    sandbox.write("tmp/outside.conf", "/tmp = 1\n")
    sandbox.write("tmp/rejected.conf", "net.ipv4.ip_forward = many\nkernel.hostname = later\n")
    sandbox.check(case)
