import os
import time

from cases import case, cases, contains
from file_checks import GONE, check_files


@cases(
    case("-s 1K makes 1024 bytes", "truncate -s 1K /tmp/f", expect_files={"tmp/f": bytes(1024)}),
    case("kB is decimal", "truncate -s 2kB /tmp/f", files={"tmp/f": "x"},
         expect_files={"tmp/f": b"x" + bytes(1999)}),
    case("shrinks an existing file", "truncate -s 2 /tmp/f", files={"tmp/f": "abcdef"},
         expect_files={"tmp/f": b"ab"}),
    case("-c passes over a missing file", "truncate -c -s 0 /tmp/nosuch",
         expect_files={"tmp/nosuch": GONE}),
    case("a failure is reported and the rest done", "truncate -s 3 /nosuch/f /tmp/f",
         status=1, stderr="truncate: /nosuch/f: open: No such file or directory\n",
         expect_files={"tmp/f": bytes(3)}),
    case("a directory cannot be truncated", "truncate -s 0 /tmp", status=1,
         stderr="truncate: /tmp: open: Is a directory\n"),
    case("a fifo without a reader is refused, not waited for", "truncate -s 0 /tmp/fifo",
         status=1, stderr="truncate: /tmp/fifo: open: No such device or address\n"),
    case("-s is required", "truncate /tmp/f", status=1, stderr=contains("Usage: truncate")),
    case("a size with a bad suffix", "truncate -s 1X /tmp/f", status=1,
         stderr="truncate: invalid number '1X'\n"),
)
def test_truncate(sandbox, case):
    if "fifo" in case.command:
        os.mkfifo(sandbox.path("tmp/fifo"))
    check_files(sandbox, case)


@cases(
    case("creates a missing file", "touch /tmp/new", expect_files={"tmp/new": b""}),
    case("-c creates nothing", "touch -c /tmp/new", expect_files={"tmp/new": GONE}),
    case("--no-create creates nothing", "touch --no-create /tmp/new",
         expect_files={"tmp/new": GONE}),
    case("a file that cannot be made is reported, the rest done", "touch /nosuch/f /tmp/g",
         status=1, stderr="touch: /nosuch/f: No such file or directory\n",
         expect_files={"tmp/g": b""}),
    case("a date that fits no form", "touch -d yesterday /tmp/f", status=1,
         stderr="touch: invalid date 'yesterday'\n"),
    case("a missing reference", "touch -r /tmp/nosuch /tmp/f", status=1,
         stderr="touch: can't stat '/tmp/nosuch': No such file or directory\n",
         expect_files={"tmp/f": GONE}),
)
def test_touch_rows(sandbox, case):
    check_files(sandbox, case)


def test_touch_reference_gives_both_times(sandbox):
    sandbox.write("tmp/ref", "")
    os.utime(sandbox.path("tmp/ref"), (1000000000, 1234567890.75))
    sandbox.write("tmp/f", "data")
    assert sandbox.run("touch -r /tmp/ref /tmp/f /tmp/new").status == 0
    for name in ("tmp/f", "tmp/new"):
        info = os.stat(sandbox.path(name))
        assert (info.st_atime_ns, info.st_mtime_ns) == (1234567890 * 10**9,) * 2
    assert sandbox.read("tmp/f") == b"data"


@cases(
    case("-d with a full date", "touch -d '2021-03-04 05:06:00' /tmp/f"),
    case("-t with the digit form", "touch -t 202103040506 /tmp/f"),
    case("--date", "touch '--date=2021-03-04 05:06:00' /tmp/f"),
)
def test_touch_date_sets_both_times(sandbox, case):
    sandbox.write("tmp/f", "")
    result = sandbox.run(case.command, env={"TZ": "UTC0"})
    assert result.status == 0, result.stderr
    info = os.stat(sandbox.path("tmp/f"))
    expected = 1614834360
    assert (info.st_atime, info.st_mtime) == (expected, expected)


def test_touch_without_a_time_sets_now(sandbox):
    sandbox.write("tmp/f", "")
    os.utime(sandbox.path("tmp/f"), (1000, 1000))
    before = time.time() - 1
    assert sandbox.run("touch /tmp/f").status == 0
    assert os.stat(sandbox.path("tmp/f")).st_mtime >= before


def test_touch_no_dereference_sets_the_link_itself(sandbox):
    sandbox.write("tmp/target", "")
    os.utime(sandbox.path("tmp/target"), (1000, 1000))
    os.symlink("target", sandbox.path("tmp/link"))
    assert sandbox.run("touch -h -d @5000 /tmp/link").status == 0
    assert os.lstat(sandbox.path("tmp/link")).st_mtime == 5000
    assert os.stat(sandbox.path("tmp/target")).st_mtime == 1000
