"""crond in a sandbox. What depends on the minute comes from the wall clock,
which no namespace can move: matching and catching up are proved by the
table module's own tests with a clock they set, and one real minute is
waited for here (test_jobs_of_a_real_minute)."""

import os
import re
import signal

from daemons import Background, private_memory_kib, read_or_empty, wait_for, wake_ups

SPOOL = "var/spool/cron/crontabs"
ALICE = (1000, 1000)
CLOCK_NANOSLEEP = 230  # on x86-64


def prepare(sandbox, tables):
    os.makedirs(sandbox.path(SPOOL), exist_ok=True)
    with open(sandbox.path("etc/passwd"), "a") as f:
        f.write("alice:x:1000:1000:Alice:/home/alice:/bin/sh\n")
    os.makedirs(sandbox.path("home/alice"), exist_ok=True)
    os.chown(sandbox.path("home/alice"), *ALICE)
    for user, (text, owner) in tables.items():
        sandbox.write(f"{SPOOL}/{user}", text)
        os.chown(sandbox.path(SPOOL, user), owner, owner)


def asleep(daemon):
    """Whether crond waits for its next wake-up: its start is over."""
    pid = daemon.pid_of("crond")
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[0] == str(CLOCK_NANOSLEEP)
    except (OSError, IndexError, TypeError):
        return False


def start_crond(sandbox, options, cwd="/tmp"):
    daemon = Background(sandbox, ["sh", "-c", f"exec crond -f {options}"], cwd=cwd)
    wait_for(lambda: asleep(daemon) or daemon.process.poll() is not None, "crond's first sleep")
    return daemon


def test_reboot_lines_run_once_a_boot_under_their_owners(sandbox):
    prepare(sandbox, {
        "root": ("@reboot echo root $(id -u) $PWD $HOME $SHELL $LOGNAME > /tmp/root-ran\n", 0),
        "alice": ("SHELL=/bin/sh\n@reboot echo alice $(id -u) $PWD $USER > /tmp/alice-ran\n", 0),
        # Only root's own files count as tables.
        "nobody": ("@reboot touch /tmp/nobody-ran\n", 65534),
        "ghost": ("@reboot touch /tmp/ghost-ran\n", 0),
        "with.dot": ("@reboot touch /tmp/dot-ran\n", 0),
    })
    with start_crond(sandbox, "-d 7") as daemon:
        wait_for(lambda: os.path.exists(sandbox.path("tmp/root-ran")) and
                 os.path.exists(sandbox.path("tmp/alice-ran")), "the reboot jobs")
        errors = daemon.stderr
        assert errors.startswith("crond: crond (korvane 1.32.0) started, log level 7\n")
        assert "crond: ignoring file 'ghost' (no such user)\n" in errors
        assert re.search(r"crond: USER root pid +\d+ cmd echo root", errors)
        assert os.path.exists(sandbox.path("var/run/crond.reboot"))
        assert sandbox.read("var/run/crond.pid") == b"%d\n" % 2
        wait_for(lambda: sandbox.read("tmp/root-ran") != b"", "the root job's output")
        assert sandbox.read("tmp/root-ran") == b"root 0 /root /root /bin/sh root\n"
        wait_for(lambda: sandbox.read("tmp/alice-ran") != b"", "alice's job's output")
        assert sandbox.read("tmp/alice-ran") == b"alice 1000 /home/alice alice\n"
        for name in ("nobody-ran", "ghost-ran", "dot-ran"):
            assert not os.path.exists(sandbox.path("tmp", name))

        # A second daemon in the same boot finds the marker.
        os.unlink(sandbox.path("tmp/root-ran"))
        daemon.kill_all("crond")
        second = start_crond(sandbox, "-d 8")
        with second:
            assert not os.path.exists(sandbox.path("tmp/root-ran"))
            assert "USER root" not in second.stderr


def test_relative_spool_and_log_file(sandbox):
    prepare(sandbox, {})
    os.makedirs(sandbox.path("tmp/spool"))
    sandbox.write("tmp/spool/root", "@reboot echo ran > /tmp/ran\n")
    with start_crond(sandbox, "-c spool -L log") as daemon:
        wait_for(lambda: os.path.exists(sandbox.path("tmp/ran")), "the job")
        assert daemon.pid_of("crond")
        log = read_or_empty(sandbox.path("tmp/log")).decode()
        assert log.startswith("crond: crond (korvane 1.32.0) started, log level 8\n")
        assert not os.path.exists(sandbox.path("tmp/spool/log"))


def test_parse_errors_drop_their_lines(sandbox):
    prepare(sandbox, {"root": ("61 * * * * minute 61\n0 0 * * 7 day 7\n*/0 * * * * step 0\n"
                               "0 0 31 feb * never\n", 0)})
    with start_crond(sandbox, "-d 5") as daemon:
        errors = daemon.stderr
    assert "crond: user root: parse error at 61\n" in errors
    assert "crond: user root: parse error at 7\n" in errors
    assert "crond: user root: parse error at */0\n" in errors
    # Only the good line's fields are shown: minute, hour, day of month,
    # month, day of week (cleared, as only the day of month is restricted).
    dump = [line for line in errors.splitlines() if re.fullmatch("[01]+", line)]
    assert dump == ["1" + "0" * 59, "1" + "0" * 23, "0" * 31 + "1", "01" + "0" * 10, "0" * 7]


def test_an_unreadable_spool_directory_is_fatal(sandbox):
    prepare(sandbox, {})
    daemon = Background(sandbox, "crond -f -d 8 -c /nosuch")
    with daemon:
        assert daemon.wait() == 1
        assert "crond: can't change directory to '/nosuch'" in daemon.stderr


SENDMAIL = "#!/bin/sh\n{ echo \"args: $*\"; id -u; cat; } > /tmp/mail.$$\n"


def test_jobs_of_a_real_minute(sandbox):
    """One real minute: due jobs run, output is mailed, a silent job and a
    killed one send nothing, and a table announced in cron.update is
    loaded; no descriptor is left behind."""
    prepare(sandbox, {"root": ("MAILTO=alice\n"
                               "* * * * * echo out; echo err >&2\n"
                               "* * * * * true silent\n"
                               "* * * * * kill -9 $$\n"
                               "MAILTO=\n"
                               "* * * * * echo minute >> /tmp/minutes\n", 0)})
    sandbox.write("usr/sbin/sendmail", SENDMAIL, mode=0o755)
    with start_crond(sandbox, "-d 8") as daemon:
        pid = daemon.pid_of("crond")
        descriptors = daemon.open_descriptors(pid)
        new_table = daemon.run_inside(["crontab", "-u", "alice", "-"],
                                      stdin="* * * * * id -u > /tmp/alice-minute\n")
        assert new_table.returncode == 0, new_table.stderr
        wait_for(lambda: os.path.exists(sandbox.path("tmp/alice-minute")), "alice's job",
                 timeout=150)
        mails = lambda: [n for n in os.listdir(sandbox.path("tmp")) if n.startswith("mail.")]
        wait_for(mails, "the mail", timeout=60)
        wait_for(lambda: asleep(daemon) and not daemon.pids_of("sendmail")
                 and not [n for n in os.listdir(sandbox.path("var/spool/cron"))
                          if n.startswith("cron.")], "the mail sent")
        assert len(mails()) == 1
        mail = sandbox.read("tmp/" + mails()[0]).decode()
        # Sent under the table's owner.
        assert mail == ("args: -ti\n0\nTo: alice\nSubject: cron: echo out; echo err >&2\n\n"
                        "out\nerr\n")
        assert sandbox.read("tmp/alice-minute") == b"1000\n"
        assert sandbox.read("tmp/minutes").startswith(b"minute\n")
        assert "cron.update" not in os.listdir(sandbox.path(SPOOL))
        assert daemon.pid_of("crond") == pid
        assert daemon.open_descriptors(pid) == descriptors
        daemon.signal("crond", signal.SIGTERM)


def test_idle_crond_is_small_and_wakes_once_a_minute(sandbox):
    prepare(sandbox, {"alice": ("0 0 1 1 * echo new year\n", 0)})
    with start_crond(sandbox, "-l 8") as daemon:
        pid = daemon.pid_of("crond")
        # Three seconds hold at most one turn of the minute.
        assert wake_ups(pid, 3) <= 1
        if not sandbox.dynamic:  # the sanitizers' own bookkeeping is larger
            assert private_memory_kib(pid) < 512
