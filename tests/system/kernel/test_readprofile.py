"""readprofile on fixture profiles and symbol maps (the kernel's own
profile is read in the guest)."""

import struct

import pytest

from cases import case, cases, contains

TEXT = 0xFFFFFFFF81000000
STEP = 16
# Buckets 1..11 and the count of samples outside the text.
BUCKETS = [1, 0, 2, 0, 0, 0, 0, 0, 5, 0, 0]
UNKNOWN = 7

MAP = f"""\
0000000000000000 A VDSO32_PRELINK
ffffffff80ff0000 t before_text
{TEXT:016x} T _stext
{TEXT:016x} A abs_while_nothing_counted
{TEXT:016x} T startup_64
{TEXT + 0x40:016x} T func_a
{TEXT + 0x80:016x} t func_b
{TEXT + 0x80:016x} W weak_one
{TEXT + 0xc0:016x} T func_c
{TEXT + 0x100:016x} A abs_after_ticks
{TEXT + 0x140:016x} T never_reached
"""


def profile_bytes(order="<"):
    return struct.pack(f"{order}{len(BUCKETS) + 2}I", STEP, *BUCKETS, UNKNOWN)


def row(ticks, name, length):
    return f"{ticks:6d} {name:<40s} {ticks / length:8.4f}\n"


TOTAL = row(8, "total", 0xC0)
DEFAULT = row(3, "startup_64", 0x40) + row(5, "weak_one", 0x40) + f"{UNKNOWN:6d} *unknown*\n" + TOTAL


@pytest.fixture
def fixtures(sandbox):
    sandbox.write("tmp/profile", profile_bytes())
    sandbox.write("tmp/swapped", profile_bytes(">"))
    sandbox.write("tmp/map", MAP)
    return sandbox


@cases(
    case("ticks per function", "readprofile -p /tmp/profile -m /tmp/map", stdout=DEFAULT),
    case("reversed byte order is detected", "readprofile -p /tmp/swapped -m /tmp/map",
         stdout=DEFAULT, stderr="readprofile: assuming reversed byte order, "
                                "use -n to force native byte order\n"),
    case("every symbol with a length", "readprofile -a -p /tmp/profile -m /tmp/map",
         stdout=row(3, "startup_64", 0x40) + row(0, "func_a", 0x40) + row(5, "weak_one", 0x40)
         + f"{UNKNOWN:6d} *unknown*\n" + TOTAL),
    case("verbose", "readprofile -v -p /tmp/profile -m /tmp/map",
         stdout=f"{TEXT:016x} {'startup_64':<40s} {3:6d} {3 / 64:8.4f}\n"
                f"{TEXT + 0x80:016x} {'weak_one':<40s} {5:6d} {5 / 64:8.4f}\n"
                f"{UNKNOWN:6d} *unknown*\n"
                f"{0:016x} {'total':<40s} {8:6d} {8 / 0xC0:8.4f}\n"),
    case("buckets", "readprofile -b -p /tmp/profile -m /tmp/map",
         stdout=f"startup_64:\n\t{TEXT:x}\t1\n\t{TEXT + 0x20:x}\t2\n  total\t\t\t\t3\n"
                f"weak_one:\n\t{TEXT + 0x80:x}\t5\n  total\t\t\t\t5\n"
                f"{UNKNOWN:6d} *unknown*\n" + TOTAL),
    case("steps within functions", "readprofile -s -p /tmp/profile -m /tmp/map",
         stdout=row(3, "startup_64", 0x40)
         + f"\t{TEXT:#x}\tstartup_64+0\t1\n\t{TEXT + 0x10:#x}\tstartup_64+0x10\t0\n"
           f"\t{TEXT + 0x20:#x}\tstartup_64+0x20\t2\n"
         + row(5, "weak_one", 0x40)
         + f"\t{TEXT + 0x80:#x}\tweak_one+0\t5\n\t{TEXT + 0x90:#x}\tweak_one+0x10\t0\n"
           f"\t{TEXT + 0xa0:#x}\tweak_one+0x20\t0\n"
         + f"{UNKNOWN:6d} *unknown*\n" + TOTAL),
    case("sampling step only", "readprofile -i -p /tmp/profile -m /tmp/nosuch",
         stdout="Sampling_step: 16\n"),
)
def test_readprofile_listings(fixtures, case):
    fixtures.check(case)


@pytest.mark.parametrize("map_text,message", [
    ("ffffffff81000000 T startup\n", 'can\'t find "_stext" in /tmp/bad'),
    ("0000000000000000 T _stext\n", 'can\'t find "_stext" in /tmp/bad'),
    (f"{TEXT:016x} T _stext\nnot a line\n", "/tmp/bad(2): wrong map line"),
    (f"{TEXT:016x} T _stext\n{TEXT + 0x1000:016x} T far_away\n",
     "profile address out of range. Wrong map file?"),
], ids=["no text start", "text start at 0", "short line", "beyond the profile"])
def test_bad_maps_are_fatal(fixtures, map_text, message):
    fixtures.write("tmp/bad", map_text)
    result = fixtures.run("readprofile -p /tmp/profile -m /tmp/bad")
    assert result.status == 1
    assert message in result.stderr


def test_a_long_type_token_is_cut_to_its_field(fixtures):
    # Cut to seven characters the type is no text type: the pass ends there.
    fixtures.write("tmp/long", f"{TEXT:016x} T _stext\n{TEXT:016x} T startup_64\n"
                   f"{TEXT + 0x40:016x} T func_a\n"
                   f"{TEXT + 0x80:016x} TTTTTTTTTTTTTTTTTTTT {'x' * 300}\n")
    result = fixtures.run("readprofile -p /tmp/profile -m /tmp/long")
    assert result.status == 0, result.stderr
    assert result.stdout == row(3, "startup_64", 0x40) + f"{UNKNOWN:6d} *unknown*\n" + row(3, "total", 0x40)


@cases(
    case("missing profile", "readprofile -p /tmp/nosuch -m /tmp/map", status=1,
         stderr=contains("can't read '/tmp/nosuch'")),
    case("empty profile", "readprofile -p /tmp/empty -m /tmp/map", status=1,
         stderr=contains("holds no sampling step")),
    case("a step of 0", "readprofile -p /tmp/zero -m /tmp/map", status=1,
         stderr=contains("sampling step of 0")),
    case("reset ignores -p", "readprofile -r -p /tmp/profile", status=1,
         stderr=contains("can't open '/proc/profile'")),
    case("multiplier", "readprofile -M 2", status=1, stderr=contains("can't open '/proc/profile'")),
)
def test_readprofile_failures(fixtures, case):
    fixtures.write("tmp/empty", b"")
    fixtures.write("tmp/zero", struct.pack("<3I", 0, 1, 2))
    fixtures.check(case)
    assert fixtures.read("tmp/profile") == profile_bytes()
