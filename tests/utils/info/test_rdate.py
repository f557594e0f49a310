"""rdate against a time server of its own on the sandbox's loopback. The
clock is shared with the machine even in namespaces, so rdate sets it here
only as an unprivileged user, whom the kernel refuses."""

import time

import pytest

from terminal import driver_path

# 2025-01-02 03:04:05 UTC in the protocol's count from 1900.
REMOTE = format(1735787045 + 2208988800, "08x")


@pytest.fixture
def server_box(sandbox):
    sandbox.install(driver_path("time_server"))
    return sandbox


def test_print_only(server_box):
    result = server_box.run(["sh", "-c", f"time_server {REMOTE} && rdate -p 127.0.0.1"])
    assert (result.status, result.stdout, result.stderr) == (0, "Thu Jan  2 03:04:05 2025\n", "")


def test_the_nearest_time_with_those_low_bits(server_box):
    # A count that has wrapped past 2^32 lies after 2036, not in 1900.
    result = server_box.run(["sh", "-c", "time_server 00000010 && rdate -p -s 127.0.0.1"])
    assert (result.status, result.stdout) == (0, "Thu Feb  7 06:28:32 2036\n")


def test_setting_the_clock_is_refused_to_a_user(server_box):
    result = server_box.run(["time_server", REMOTE, "rdate", "127.0.0.1"])
    assert (result.status, result.stdout) == (1, "")
    assert result.stderr == "rdate: can't set time of day: Operation not permitted\n"
    result = server_box.run(["time_server", REMOTE, "rdate", "-s", "127.0.0.1"])
    assert result.status == 1


def test_the_same_time_is_not_set(server_box):
    # The remote time is read in the same second as the local one, except
    # when a second ends between them: then try again.
    for _ in range(3):
        result = server_box.run(["time_server", "now", "rdate", "127.0.0.1"])
        if "can't set time of day" not in result.stderr:
            break
    assert result.stderr == "rdate: current time matches remote time\n"
    assert result.status == 0 and len(result.stdout.split()) == 5


@pytest.mark.parametrize("mode, message", [
    ("short", "rdate: 127.0.0.1: short read\n"),
    ("silent", "rdate: timeout connecting to time server\n"),
])
def test_failures(server_box, mode, message):
    start = time.monotonic()
    result = server_box.run(["sh", "-c", f"time_server {mode} && rdate -p 127.0.0.1"])
    assert (result.status, result.stderr) == (1, message)
    if mode == "silent":
        assert time.monotonic() - start >= 9


def test_no_server(sandbox):
    result = sandbox.run("rdate -p 127.0.0.1")
    assert result.status == 1 and "can't connect to remote host" in result.stderr
    result = sandbox.run("rdate")
    assert result.status == 1 and "Usage:" in result.stderr


def test_the_clock_is_set_in_the_guest(tmp_path):
    """Only a machine of its own may have its clock moved: there root sets
    it, from the server and by hand, and an ordinary user is refused."""
    from guest import Guest

    later = format(1893456000 + 2208988800, "08x")  # 2030-01-01 00:00:00 UTC
    guest = Guest(tmp_path)
    guest.add_host_file("/bin/time_server", driver_path("time_server"))
    result = guest.boot(f"""
/guest/helper up lo || exit 2
time_server {REMOTE} && rdate 127.0.0.1; echo "rdate $?"
date -u '+%Y-%m-%d %H:%M'
time_server {later} rdate 127.0.0.1; echo "user $?"
date -s '2031-05-06 07:08:09' >/dev/null; echo "date $?"
date -u '+%Y-%m-%d %H:%M'
time_server {later} date -s '2040-01-01 00:00:00' >/dev/null; echo "user date $?"
date -u +%Y
""")
    assert result.status == 0, result
    assert result.output == (
        "Thu Jan  2 03:04:05 2025\nrdate 0\n2025-01-02 03:04\n"
        "rdate: can't set time of day: Operation not permitted\nuser 1\n"
        "date 0\n2031-05-06 07:08\n"
        "date: can't set date: Operation not permitted\nuser date 1\n2031\n"), result
