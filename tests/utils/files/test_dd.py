from cases import case, cases, check_text, contains, matches

RECORDS = "{}+{} records in\n{}+{} records out\n"
TRANSFER = r"\d+ bytes \([0-9.]+[KMG]?B\) copied, \d+\.\d{6} seconds, [0-9.]+[KMG]?B/s\n$"
DATA = bytes(range(256)) * 12  # 3072 bytes


@cases(
    case("a short input is one partial record in and out", "dd", stdin="hello\n",
         stdout="hello\n", stderr=matches("^" + RECORDS.format(0, 1, 0, 1).replace("+", r"\+") +
                                          "6 bytes .6B. copied")),
    case("bs=1k count=2 copies 2048 bytes", "dd if=/tmp/data bs=1k count=2 of=/tmp/out",
         files={"tmp/data": DATA}, expect_files={"tmp/out": DATA[:2048]},
         stderr=contains(RECORDS.format(2, 0, 2, 0), "2048 bytes (2.0KB) copied")),
    case("bs=1kB is 1000 bytes", "dd if=/tmp/data bs=1kB count=1 status=noxfer",
         files={"tmp/data": DATA}, stdout=DATA[:1000].decode("latin-1"),
         stderr=RECORDS.format(1, 0, 1, 0)),
    case("skip and seek in blocks", "dd if=/tmp/data of=/tmp/out bs=2 skip=1 seek=1 count=2",
         files={"tmp/data": b"aabbccdd", "tmp/out": b"XXYYZZ"},
         expect_files={"tmp/out": b"XXbbcc"}, stderr=contains(RECORDS.format(2, 0, 2, 0))),
    case("conv=notrunc keeps what follows", "dd if=/tmp/data of=/tmp/out bs=2 seek=1 count=1 "
         "conv=notrunc status=none", files={"tmp/data": b"ab", "tmp/out": b"XXYYZZ"},
         expect_files={"tmp/out": b"XXabZZ"}),
    case("skip_bytes and seek_bytes", "dd if=/tmp/data of=/tmp/out bs=4 skip=3 seek=1 "
         "iflag=skip_bytes oflag=seek_bytes status=none", files={"tmp/data": b"0123456",
                                                                 "tmp/out": b"XY"},
         expect_files={"tmp/out": b"X3456"}),
    case("skip on a pipe reads and drops", "dd bs=2 skip=2 status=none", stdin="aabbcc",
         stdout="cc"),
    case("oflag=append", "dd of=/tmp/out oflag=append conv=notrunc status=none", stdin="new",
         files={"tmp/out": b"old"}, expect_files={"tmp/out": b"oldnew"}),
    case("ibs and obs differ", "dd ibs=3 obs=2 status=noxfer", stdin="abcdefg",
         stdout="abcdefg", stderr=RECORDS.format(2, 1, 3, 1)),
    case("conv=sync pads a short block", "dd bs=4 conv=sync status=none", stdin="abcdef",
         stdout="abcdef\0\0"),
    case("conv=swab exchanges pairs, a last odd byte stays", "dd conv=swab status=none",
         stdin="abcde", stdout="badce"),
    case("conv=swab after an odd block", "dd ibs=3 obs=3 iflag=fullblock conv=swab status=none",
         stdin="abcdef", status=1, stdout="bac", stderr="dd: can't swab 3 byte buffer\n"),
    case("conv=sync,noerror: an unreadable block is ibs zeros", "dd if=/tmp bs=4 count=2 "
         "conv=sync,noerror status=noxfer", stdout="\0" * 8,
         stderr="dd: /tmp: Is a directory\n" * 2 + RECORDS.format(0, 2, 2, 0)),
    case("a read error without noerror", "dd if=/tmp", status=1,
         stderr="dd: /tmp: Is a directory\n"),
    case("status=none prints nothing", "dd status=none", stdin="x", stdout="x"),
    case("an unknown conv word", "dd conv=sync,foo", status=1,
         stderr="dd: invalid argument 'foo' to 'conv'\n"),
    case("an unknown status", "dd status=all", status=1,
         stderr="dd: invalid argument 'all' to 'status'\n"),
    case("status takes one word", "dd status=none,noxfer", status=1,
         stderr="dd: invalid argument 'none,noxfer' to 'status'\n"),
    case("an unknown operand", "dd foo=1", status=1, stderr=contains("Usage")),
    case("an operand without =", "dd /tmp/data", status=1, stderr=contains("Usage")),
    case("bs=0", "dd bs=0", status=1, stderr=contains("not in 1..9223372036854775807 range")),
    case("a missing input file", "dd if=/tmp/nosuch", status=1,
         stderr=contains("can't open '/tmp/nosuch'")),
)
def test_dd(sandbox, case):
    for name, content in case.files.items():
        sandbox.write(name, content)
    result = sandbox.run(case.command, stdin=case.stdin)
    check_text("stderr", case.stderr, result.stderr)
    check_text("stdout", case.stdout, result.stdout_bytes.decode("latin-1"))
    assert result.status == case.status
    for name, content in case.expect_files.items():
        check_text(name, content, sandbox.read(name))


def test_dd_statistics_format(sandbox):
    result = sandbox.run("dd bs=1", stdin="ab")
    assert result.stderr.startswith(RECORDS.format(2, 0, 2, 0))
    assert matches(TRANSFER).matches(result.stderr.split("\n", 2)[2])


def test_dd_seek_beyond_the_largest_offset_touches_nothing(sandbox):
    # 2**62 + 1 blocks of 4 bytes wrap to an offset of 4 in 64 bits.
    sandbox.write("tmp/out", b"precious data")
    for blocks in ("4611686018427387905", "9223372036854775807"):
        for operand in ("seek", "skip"):
            result = sandbox.run(f"dd if=/tmp/out of=/tmp/out bs=4 {operand}={blocks}")
            assert result.status == 1
            assert result.stderr == f"dd: invalid argument '{blocks}' to '{operand}'\n"
            assert sandbox.read("tmp/out") == b"precious data"


def test_dd_fsync_comes_after_the_last_partial_block(sandbox):
    # A pipe cannot be synced: the failure must come after all data was written.
    result = sandbox.run(["sh", "-c", "printf hello | dd ibs=3 obs=4 conv=fsync | cat"])
    assert result.stdout == "hello"
    assert "dd: standard output: Invalid argument" in result.stderr


def test_dd_lost_output_fails(sandbox):
    result = sandbox.run("dd bs=1k", stdin="x" * 3000, stdout_path="/dev/full")
    assert result.status == 1
    assert result.stderr.startswith(
        "dd: error writing 'standard output': No space left on device\n" +
        RECORDS.format(1, 0, 0, 0))


def test_dd_sigusr1_report_while_a_read_blocks(sandbox):
    # dd waits in a read on a pipe whose writer never writes; once it catches
    # SIGUSR1 it is signalled and must report at once, and copy on after.
    script = """
: >/tmp/empty
tail -f /tmp/empty | dd of=/dev/null 2>/tmp/report &
p=$!
until c=$(grep SigCgt /proc/$p/status) && [ $(( 0x${c##*[	 ]} & 0x200 )) -ne 0 ]; do :; done
kill -USR1 $p
until grep -q 'records out' /tmp/report; do :; done
cat /tmp/report
kill $(pidof tail)
wait $p
echo status $?
"""
    result = sandbox.run(["sh", "-c", script], timeout=60)
    assert result.stdout.startswith(RECORDS.format(0, 0, 0, 0) + "0 bytes (0B) copied, ")
    assert result.stdout.endswith("status 0\n"), result.stdout + result.stderr
