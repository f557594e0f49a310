"""mkswap: a version-1 swap header that the machine's blkid and swaplabel
name as asked."""

import os
import re
import struct

from cases import case, cases, contains
from peers import run_peer

AREA = "tmp/swap.img"
PAGE = os.sysconf("SC_PAGE_SIZE")


def test_a_64_mib_area(sandbox):
    # Whatever was there before the header is gone.
    sandbox.write(AREA, b"\xff" * (64 << 20))
    result = sandbox.run(f"mkswap -L myswap /{AREA}")
    assert result.status == 0, result.stderr
    usable = (64 << 20) - PAGE
    match = re.fullmatch(r"Setting up swapspace version 1, size = (\d+) bytes\n"
                         r"UUID=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                         r"[0-9a-f]{12})\n", result.stdout)
    assert match and int(match.group(1)) == usable, result.stdout
    uuid = match.group(2)
    with open(sandbox.path(AREA), "rb") as f:
        head = f.read(PAGE)
    assert head[:1024] == bytes(1024)
    version, last_page, bad = struct.unpack_from("=III", head, 1024)
    assert (version, last_page, bad) == (1, usable // PAGE, 0)
    assert head[1036:1052].hex() == uuid.replace("-", "")
    assert head[1052:1068] == b"myswap" + bytes(10)
    assert head[1068:1540] == bytes(472)
    assert head[PAGE - 10:] == b"SWAPSPACE2"
    shown = run_peer("blkid", "-p", "-o", "export", sandbox.path(AREA), text=True).stdout
    assert "TYPE=swap\n" in shown and "LABEL=myswap\n" in shown and f"UUID={uuid}\n" in shown
    named = run_peer("swaplabel", sandbox.path(AREA), text=True).stdout
    assert named == f"LABEL: myswap\nUUID:  {uuid}\n"


def test_a_size_operand_extends_the_file_and_a_label_is_cut(sandbox):
    sandbox.write(AREA, b"")
    result = sandbox.run(f"mkswap -L abcdefghijklmnopqrs /{AREA} 1024")
    assert result.status == 0, result.stderr
    assert result.stdout.startswith(
        f"Setting up swapspace version 1, size = {(1 << 20) - PAGE} bytes\n")
    assert os.path.getsize(sandbox.path(AREA)) == 1 << 20
    named = run_peer("swaplabel", sandbox.path(AREA), text=True).stdout
    assert named.startswith("LABEL: abcdefghijklmno\n")


@cases(
    case("an area below 16 KiB", "mkswap /tmp/swap.img 15", status=1,
         stderr="mkswap: image is too small\n"),
    case("no operand", "mkswap -L x", status=1, stderr=contains("Usage: mkswap")),
    case("a missing file", "mkswap /tmp/nosuch", status=1,
         stderr=contains("mkswap: can't open '/tmp/nosuch'")),
)
def test_refused_runs_write_nothing(sandbox, case):
    data = b"\xa5" * 8192
    sandbox.write(AREA, data)
    sandbox.check(case)
    assert sandbox.read(AREA) == data


def test_an_area_beyond_the_page_count_field_claims_the_most_it_holds(sandbox):
    # 17 TiB, sparse on a file system of the sandbox's own that holds files
    # that large; the last page is a 32-bit field.
    size = 17 << 40
    result = sandbox.run(["sh", "-c", "mkdir /tmp/big && mount -t tmpfs -o size=1M none /tmp/big "
                          f"&& : > /tmp/big/swap && mkswap /tmp/big/swap {size >> 10} >/dev/null "
                          "&& od -An -tu4 -j1024 -N12 /tmp/big/swap"])
    assert result.status == 0, result.stderr
    assert result.stdout.split() == ["1", str(min((size - PAGE) // PAGE, 2**32 - 1)), "0"]
