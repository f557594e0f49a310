import struct

from cases import case, cases

# A login record: type, pid, line, id, user, host, exit, session, time,
# address and padding: 384 bytes.
RECORD = struct.Struct("=hxxi32s4s32s256shhiii16s20x")
RUN_LVL, BOOT_TIME, USER_PROCESS = 1, 2, 7


def record(kind, pid=0, user=b""):
    return RECORD.pack(kind, pid, b"~", b"~~", user, b"", 0, 0, 0, 0, 0, b"")


def test_record_size():
    assert RECORD.size == 384


@cases(
    case("previous and current level", "runlevel /tmp/utmp", stdout="3 5\n",
         files={"tmp/utmp": record(BOOT_TIME) + record(RUN_LVL, ord("3") * 256 + ord("5"))}),
    case("no previous level is N", "runlevel /tmp/utmp", stdout="N 3\n",
         files={"tmp/utmp": record(USER_PROCESS, 99, b"root") + record(RUN_LVL, ord("3"))}),
    case("the default file", "runlevel", stdout="S 2\n",
         files={"var/run/utmp": record(RUN_LVL, ord("S") * 256 + ord("2"))}),
    case("no run-level record", "runlevel /tmp/utmp", stdout="unknown\n", status=1,
         files={"tmp/utmp": record(BOOT_TIME)}),
    case("no file", "runlevel /tmp/nosuch", stdout="unknown\n", status=1),
)
def test_runlevel(sandbox, case):
    sandbox.check(case)
