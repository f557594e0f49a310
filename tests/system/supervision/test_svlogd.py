import hashlib
import os
import re
import subprocess
import time

import pytest

from cases import contains
from services import (SHELL_WAIT, Daemon, make_service, read_file, status_of, wait_for,
                      wait_for_state)

ROTATED = re.compile(r"@[0-9a-f]{24}\.[stu]")


def log_files(sandbox, directory="log"):
    """The rotated files, oldest first, and current."""
    names = sorted(n for n in os.listdir(sandbox.path(directory)) if ROTATED.fullmatch(n))
    return names + ["current"]


def contents(sandbox, names, directory="log"):
    return [read_file(sandbox, f"{directory}/{name}") for name in names]


def numbered_lines(count, width=40):
    return b"".join(b"%0*d\n" % (width, n) for n in range(count))


def run_svlogd(sandbox, config, data, options=""):
    os.makedirs(sandbox.path("log"), exist_ok=True)
    if config is not None:
        sandbox.write("log/config", config)
    return sandbox.run(f"svlogd {options} /log", stdin=data)


def test_svlogd_rotates_by_size_at_line_ends(sandbox):
    data = numbered_lines(10000)
    result = run_svlogd(sandbox, "s100000\nn100\n", data)
    assert (result.status, result.stderr) == (0, "")
    names = log_files(sandbox)
    parts = contents(sandbox, names)
    assert b"".join(parts) == data
    assert len(names) > 4
    for name, part in zip(names[:-1], parts):
        # Rotated at the first line end after 100000 - 1000 bytes.
        assert 99000 <= len(part) <= 100000 and part.endswith(b"\n"), (name, len(part))
        assert os.stat(sandbox.path("log", name)).st_mode & 0o777 == 0o744
        assert name.endswith(".s")


@pytest.mark.parametrize("config, options", [
    # A limit below the line length: every text that ends a line closes a file.
    ("s600\n", ""),
    # Lines longer than the limit, cut into pieces.
    ("s300\n", "-l 256"),
    ("s300\n-nothing\n", "-l 256"),
])
def test_svlogd_loses_no_byte_beyond_the_size_limit(sandbox, config, options):
    data = numbered_lines(300, width=9) + b"x" * 2000 + b"\n" + numbered_lines(50, width=500)
    result = run_svlogd(sandbox, config + "n1000\n", data, options)
    assert result.status == 0, result.stderr
    parts = contents(sandbox, log_files(sandbox))
    assert b"".join(parts) == data
    limit = int(config[1:4])
    assert all(len(part) <= limit for part in parts)


def test_svlogd_keeps_n_files(sandbox):
    data = numbered_lines(5000)
    result = run_svlogd(sandbox, "s20000\nn2\n", data, "-v")
    names = log_files(sandbox)
    assert len(names) == 3
    # The newest two remain: with current they end the input.
    assert data.endswith(b"".join(contents(sandbox, names)))
    assert result.stderr.count("svlogd: info: delete: /log/@") >= 5


@pytest.mark.parametrize("config, stdout_log, stderr", [
    (None, b"one\ntwo\nthree\n", ""),
    ("-t*\n", b"one\n", ""),
    ("-*\n+t*\n-*ee\n", b"two\n", ""),
    ("e*o*\n", b"one\ntwo\nthree\n", "one\ntwo\n"),
    ("e*\nE*h*\n-*\n", b"", "one\ntwo\n"),
    ("-+\n+on+\n", b"one\n", ""),
    ("-*o\n", b"one\nthree\n", ""),
])
def test_svlogd_patterns(sandbox, config, stdout_log, stderr):
    result = run_svlogd(sandbox, config, "one\ntwo\nthree\n")
    assert (read_file(sandbox, "log/current"), result.stderr) == (stdout_log, stderr)


@pytest.mark.parametrize("options, pattern", [
    ("-t", r"@4[0-9a-f]{23} a line\n"),
    ("-tt", r"\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d\.\d{5} a line\n"),
    ("-ttt", r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{5} a line\n"),
    ("-r _ -R ei", r"a l_n_\n"),
    ("-R a", r"_ line\n"),
])
def test_svlogd_line_options(sandbox, options, pattern):
    result = run_svlogd(sandbox, None, "a line\n", options)
    assert result.status == 0
    text = read_file(sandbox, "log/current").decode()
    assert re.fullmatch(pattern, text), text


def test_svlogd_marks_non_printable_bytes(sandbox):
    run_svlogd(sandbox, None, b"a\x01b\xffc\n", "-r .")
    assert read_file(sandbox, "log/current") == b"a.b.c\n"


def test_svlogd_pieces_of_a_line_follow_its_first(sandbox):
    data = "keep\n" + "x" + "y" * 3000 + "\n" + "after\n"
    result = run_svlogd(sandbox, "-x*\ne*y\n", data)
    # The first piece decides for the whole line, in the log and on standard error.
    assert read_file(sandbox, "log/current") == b"keep\nafter\n"
    assert result.stderr == "x" + "y" * 3000 + "\n"


def test_svlogd_splits_long_lines_and_ends_the_last(sandbox):
    line = b"y" * 2000
    result = run_svlogd(sandbox, "-\n", line, "-t")
    text = read_file(sandbox, "log/current")
    # Only the first piece has a time stamp; the end of input ends the line.
    assert re.fullmatch(rb"@[0-9a-f]{24} y+\n", text) and text.count(b"y") == 2000
    assert result.status == 0


@pytest.mark.parametrize("config", ["sx\ns400\n", "s400\ns99999999999\nn\nt5d\n"])
def test_svlogd_survives_a_malformed_config(sandbox, config):
    result = run_svlogd(sandbox, config, numbered_lines(100, width=9))
    assert result.status == 0
    assert "svlogd: warning: /log/config: invalid number '" in result.stderr
    assert len(log_files(sandbox)) > 2


def test_svlogd_reads_the_whole_config(sandbox):
    # The size limit stands after more than 127 bytes of patterns.
    config = "+*\n" * 50 + "s400\n"
    run_svlogd(sandbox, config, numbered_lines(100, width=9))
    assert len(log_files(sandbox)) > 2


@pytest.mark.parametrize("mode, rotated", [(0o644, True), (0o744, False)])
def test_svlogd_takes_over_current(sandbox, mode, rotated):
    sandbox.write("log/current", "old\n", mode=mode)
    run_svlogd(sandbox, None, "new\n")
    names = log_files(sandbox)
    if rotated:
        assert names[0].endswith(".u") and contents(sandbox, names) == [b"old\n", b"new\n"]
    else:
        assert contents(sandbox, names) == [b"old\nnew\n"]
    assert os.stat(sandbox.path("log/current")).st_mode & 0o777 == 0o744


PROCESSOR = ("!if [ -e tried ]; then tr a-z A-Z; echo done >&5; "
             "else : > tried; echo partial; kill -9 $$; fi\n")


def test_svlogd_processor(sandbox):
    data = b"lower case\n" * 30
    began = time.monotonic()
    result = run_svlogd(sandbox, "s200\n" + PROCESSOR, data)
    # The failed processor is restarted after a pause.
    assert time.monotonic() - began >= 1
    assert result.status == 0
    names = log_files(sandbox)
    assert all(name.endswith(".s") or name == "current" for name in names), names
    # The processor killed by a signal left nothing; its second run did the work.
    assert contents(sandbox, names[:1]) == [b"LOWER CASE\n" * 18]
    assert b"".join(contents(sandbox, names)).upper() == data.upper()
    assert result.stderr.startswith("svlogd: warning: processor failed, restart: /log\n")
    assert read_file(sandbox, "log/state") == b"done\n"
    assert not os.path.exists(sandbox.path("log/newstate"))


def test_svlogd_without_a_usable_directory(sandbox):
    result = sandbox.run("svlogd /nosuch", stdin="x\n")
    assert result.status == 1
    assert result.stderr == ("svlogd: warning: can't open log directory: /nosuch: "
                             "No such file or directory\n"
                             "svlogd: fatal: no functional log directories\n")


@pytest.mark.parametrize("command", ["svlogd", "svlogd -r ab /log", "svlogd -l 999 /log"])
def test_svlogd_usage(sandbox, command):
    os.makedirs(sandbox.path("log"))
    result = sandbox.run(command)
    assert result.status == 1 and result.stderr != ""


SIGNALS = SHELL_WAIT + """
mkdir /log; mkfifo /in
svlogd /log < /in & pid=$!
exec 3> /in
echo first >&3
wait_until '[ -s /log/current ]'
kill -ALRM $pid
wait_until '[ ! -s /log/current ]'
echo 'e*' > /log/config
kill -HUP $pid
echo second >&3
wait_until '[ -s /log/current ]'
kill -TERM $pid; wait $pid; echo "status $?"
cat /log/@*; cat /log/current
"""


@pytest.mark.parametrize("options, stderr", [
    # After the hang-up the new config copies lines to standard error.
    ("", "second\n"),
    ("-v", "svlogd: info: sigalarm received\n"
     "svlogd: info: rename: /log/current @* first\n"
     "svlogd: info: sighangup received\nsvlogd: info: close: /log\n"
     "svlogd: info: read: /log/config\nsvlogd: info: append: /log/current\n"
     "second\nsvlogd: info: sigterm received\nsvlogd: info: close: /log\n"),
])
def test_svlogd_signals(sandbox, options, stderr):
    result = sandbox.run(["sh", "-c", SIGNALS.replace("svlogd /log", f"svlogd {options} /log")])
    assert result.stdout == "status 0\nfirst\nsecond\n"
    text = re.sub(r"@[0-9a-f]{24}\.s 6", "@* first", result.stderr)
    assert text == stderr


DISK_FULL = """
mkdir /log; mount -t tmpfs -o size=64k none /log || exit 98
printf 's16000\\nn20\\nN1\\n' > /log/config
i=0; while [ $i -lt 4000 ]; do echo "line $i of the input, padded to some length"; i=$((i+1)); done |
    svlogd /log; echo "status $?"
ls /log | grep -c '^@'
tail -n 1 /log/current
"""


def test_svlogd_survives_a_full_disk(sandbox):
    result = sandbox.run(["sh", "-c", DISK_FULL], timeout=120)
    lines = result.stdout.splitlines()
    assert lines[0] == "status 0", result.stdout + result.stderr
    assert int(lines[1]) < 4
    assert lines[2] == "line 3999 of the input, padded to some length"
    assert "svlogd: warning: out of disk space, delete: /log/@" in result.stderr


def test_svlogd_as_a_log_service(sandbox):
    make_service(sandbox, "srv/svc", "echo hello from the service\nexec sleep 1000\n",
                 log_run="exec svlogd -tt ./main\n")
    os.makedirs(sandbox.path("srv/svc/log/main"))
    with Daemon(sandbox, ["runsvdir", "/srv"]):
        wait_for_state(sandbox, "srv/svc/log", "run")
        wait_for(lambda: b"hello from the service" in (read_file(
            sandbox, "srv/svc/log/main/current") or b""), "the logged line")
        result = sandbox.run("sv status /srv/svc")
        assert re.fullmatch(r"run: /srv/svc: \(pid \d+\) \d+s; run: log: \(pid \d+\) \d+s\n",
                            result.stdout), result.stdout
        result = sandbox.run("sv exit /srv/svc")
        wait_for(lambda: sandbox.run("svok /srv/svc").status == 100, "the supervisor's end")
        assert os.stat(sandbox.path("srv/svc/log/main/current")).st_mode & 0o777 == 0o744
        assert status_of(sandbox, "srv/svc/log")["state"] == "down"


TIMED = SHELL_WAIT + """
mkdir /log; mkfifo /in
printf 't1\\n' > /log/config
svlogd /log < /in & pid=$!
exec 3> /in
echo one >&3
wait_until 'ls /log | grep -q "^@"'
cat /log/@*
"""


def test_svlogd_rotates_by_time(sandbox):
    result = sandbox.run(["sh", "-c", TIMED])
    assert result.stdout == "one\n"


SECOND_WRITER = SHELL_WAIT + """
mkdir /log; mkfifo /in
svlogd /log < /in & pid=$!
exec 3> /in
wait_until '[ -e /log/current ]'
echo x | svlogd /log; echo "second $?"
exec 3>&-; wait $pid; echo "first $?"
"""


def test_svlogd_keeps_a_second_writer_out(sandbox):
    result = sandbox.run(["sh", "-c", SECOND_WRITER])
    assert result.stdout == "second 1\nfirst 0\n"
    assert result.stderr == ("svlogd: warning: can't lock directory: /log: "
                             "Resource temporarily unavailable\n"
                             "svlogd: fatal: no functional log directories\n")


def private_dirty_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return sum(int(line.split()[1]) for line in f if line.startswith("Private_Dirty:"))


def first_child(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        children = f.read().split()
    return int(children[0]) if children else None


def test_svlogd_takes_100_mb_through_rotations_in_constant_memory_and_descriptors(sandbox):
    os.makedirs(sandbox.path("log"))
    sandbox.write("log/config", "n200\n")
    command = sandbox.command_line(["svlogd", "/log"], first_process=True)
    writer = subprocess.Popen(command, stdin=subprocess.PIPE, env=sandbox.environment())
    try:
        pid = wait_for(lambda: first_child(writer.pid), "the writer")
        sent, total, memory, descriptors = hashlib.sha256(), 0, [], []
        for block in range(700):
            # Lines of 1 to 300 bytes, so that the rotations fall anywhere.
            data = b"".join(b"%d %s\n" % (n, b"x" * (n * 7919 % 300))
                            for n in range(block * 1000, block * 1000 + 1000))
            writer.stdin.write(data)
            sent.update(data)
            total += len(data)
            if block in (100, 699):
                writer.stdin.flush()
                memory.append(private_dirty_kib(pid))
                descriptors.append(sorted(os.listdir(f"/proc/{pid}/fd")))
        writer.stdin.close()
        assert writer.wait(timeout=120) == 0
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
    assert total > 100_000_000
    names = log_files(sandbox)
    assert len(names) > 100
    received = hashlib.sha256()
    for name in names:
        with open(sandbox.path("log", name), "rb") as f:
            received.update(f.read())
    assert received.hexdigest() == sent.hexdigest()
    # A hundred rotations later the writer holds the same descriptors.
    assert descriptors[0] == descriptors[1]
    if not sandbox.dynamic:  # the sanitizers' own bookkeeping grows
        assert memory[1] <= memory[0] + 64, memory
    sandbox.check_sanitizer_reports()


GONE_WHILE_PROCESSING = SHELL_WAIT + """
mkdir /a /b; mkfifo /in
printf 's100\\n!while [ ! -e /go ]; do usleep 10000; done; cat\\n' > /a/config
svlogd -v /a /b < /in > /dev/null 2> /errors & pid=$!
exec 3> /in
echo "a line that passes the size limit of a hundred bytes, so that a rotation starts the processor" >&3
wait_until 'ls /a | grep -q "[.]u$"'
mv /a /a.away
kill -HUP $pid
wait_until 'grep -q "append: /b/current" /errors'
: > /go
echo after >&3
wait_until 'grep -q after /b/current'
kill -TERM $pid; wait $pid; echo "status $?"
grep -c "can't open log directory: /a" /errors
"""


def test_svlogd_goes_on_when_a_directory_is_gone_under_its_processor(sandbox):
    # The processor of a directory that the reopen lost ends; the writer
    # forgets it and goes on with the other directory.
    result = sandbox.run(["sh", "-c", GONE_WHILE_PROCESSING])
    assert result.stdout == "status 0\n1\n", result.stdout + result.stderr
