"""run-parts, start-stop-daemon, nuke and resume."""

import os

from cases import case, cases, contains


def run_script(sandbox, script):
    sandbox.write("tmp/script", script)
    return sandbox.run(["sh", "/tmp/script"])


def test_run_parts_runs_programs_with_good_names_in_order(sandbox):
    for name in ("10-net", "S20_sshd", "backup~", "file.sh", "README.txt", "05-first"):
        sandbox.write(f"etc/parts/{name}", f"#!/bin/sh\necho {name} \"$@\"\n", mode=0o755)
    sandbox.write("etc/parts/30-plain", "not executable\n", mode=0o644)
    sandbox.write("etc/parts/40-fails", "#!/bin/sh\nexit 3\n", mode=0o755)
    os.makedirs(sandbox.path("etc/parts/50-dir"))
    result = sandbox.run("run-parts -a one -a two /etc/parts")
    assert result.stdout == "05-first one two\n10-net one two\nS20_sshd one two\n"
    assert (result.status, result.stderr) == (1, "run-parts: /etc/parts/40-fails: exit status 3\n")
    listed = sandbox.run("run-parts --list --reverse /etc/parts")
    assert listed.stdout.split() == ["/etc/parts/S20_sshd", "/etc/parts/40-fails",
                                     "/etc/parts/30-plain", "/etc/parts/10-net",
                                     "/etc/parts/05-first"]
    tested = sandbox.run("run-parts --test --exit-on-error /etc/parts")
    assert tested.stdout.split()[-1] == "/etc/parts/S20_sshd" and tested.status == 0
    early = sandbox.run("run-parts --exit-on-error /etc/parts")
    assert early.stdout == "05-first\n10-net\n" and early.status == 1
    os.makedirs(sandbox.path("etc/empty"))
    assert (sandbox.run("run-parts --test /etc/empty").stdout, 0) == ("", 0)


def test_start_stop_daemon(sandbox):
    result = run_script(sandbox, """
start-stop-daemon -S -b -m -p /tmp/pid -x /bin/sleep -- 30; echo "start $?"
pid=$(cat /tmp/pid)
[ "$(readlink /proc/$pid/exe)" = /bin/korvane ] && echo "pid file names the daemon"
start-stop-daemon -S -p /tmp/pid -x /bin/sleep -- 30; echo "again $?"
start-stop-daemon -S -o -q -p /tmp/pid -x /bin/sleep -- 30; echo "again ok $?"
start-stop-daemon -K -t -p /tmp/pid >/dev/null; echo "test $?"
start-stop-daemon -K -p /tmp/pid | sed "s/$pid/PID/"
while kill -0 $pid 2>/dev/null; do sleep 0.01; done
start-stop-daemon -K -p /tmp/pid; echo "gone $?"
start-stop-daemon -K -o -q -p /tmp/pid; echo "oknodo $?"
echo 0 > /tmp/zero; start-stop-daemon -K -p /tmp/zero; echo "pid 0 $?"
echo -1 > /tmp/minus; start-stop-daemon -K -p /tmp/minus; echo "pid -1 $?"
start-stop-daemon -K -n abcdefghijklmno; echo "long name $?"
start-stop-daemon -K -t -x start-stop-daemon; echo "not itself $?"
echo 99999 > /tmp/stale; start-stop-daemon -S -p /tmp/stale -a /bin/true; echo "stale $?"
start-stop-daemon -S /bin/true; echo "by the path $?"
""")
    assert result.stdout == (
        "start 0\npid file names the daemon\n/bin/sleep is already running\nagain 1\n"
        "again ok 0\ntest 0\nstopped process in pidfile '/tmp/pid' (pid PID)\n"
        "no process in pidfile '/tmp/pid' found; none killed\ngone 1\noknodo 0\n"
        "no process in pidfile '/tmp/zero' found; none killed\npid 0 1\n"
        "no process in pidfile '/tmp/minus' found; none killed\npid -1 1\n"
        "no abcdefghijklmno found; none killed\nlong name 1\n"
        "no start-stop-daemon found; none killed\nnot itself 1\nstale 0\nby the path 0\n"), \
        result.stderr


DESCRIPTORS_OF_A_DAEMON = """
ulimit -n 4096
exec 7>/dev/null 1500>/dev/null
start-stop-daemon -S -b -x /bin/sh -- -c 'ls /proc/self/fd > /tmp/fds.new; mv /tmp/fds.new /tmp/fds'
while [ ! -e /tmp/fds ]; do usleep 10000; done
cat /tmp/fds
"""


def test_start_stop_daemon_background_keeps_no_descriptor(sandbox):
    # However high the caller's descriptors go, the daemon gets only 0 to 2
    # (and the directory that ls reads).
    result = run_script(sandbox, DESCRIPTORS_OF_A_DAEMON)
    assert result.stdout.split() == ["0", "1", "2", "3"], result.stdout + result.stderr


@cases(
    case("stop without a selection", "start-stop-daemon -K -q", status=1,
         stderr=contains("Usage")),
    case("start and stop together", "start-stop-daemon -S -K -x /bin/true", status=1,
         stderr=contains("Usage")),
    case("a bad signal", "start-stop-daemon -K -s NOSUCH -n x", status=1,
         stderr=contains("Usage")),
    case("nothing to start", "start-stop-daemon -S", status=1, stderr=contains("Usage")),
    case("a resume device that is none", "resume 0:5", status=1,
         stderr="resume: invalid resume device: 0:5\n"),
    case("resume without operands", "resume", status=1, stderr=contains("Usage")),
)
def test_usage_and_refusals(sandbox, case):
    sandbox.check(case)


def test_nuke(sandbox):
    sandbox.write("tmp/tree/a/b/c", "x")
    result = run_script(sandbox, "nuke /tmp/tree /tmp/nothing; echo \"$?\"\n"
                                 "mkdir /tmp/ro && mount -t tmpfs none /tmp/ro && touch /tmp/ro/f"
                                 " && mount -o remount,ro /tmp/ro\n"
                                 "nuke /tmp/ro/f 2>/dev/null; echo \"read-only $?\"\n")
    assert result.stdout == "0\nread-only 1\n"
    assert not os.path.exists(sandbox.path("tmp/tree"))


def test_resume_writes_the_device(sandbox):
    result = run_script(sandbox, "mkdir -p /sys/power && mount -t tmpfs none /sys/power && "
                                 "touch /sys/power/resume\n"
                                 "resume 8:3 2048; echo \"$?\"; cat /sys/power/resume; echo\n"
                                 ": > /sys/power/resume; resume 0x803 0x10; cat /sys/power/resume;"
                                 " echo\n")
    assert result.stdout == "1\n8:3:2048\n8:3:16\n"
