import os

from cases import case, cases
from file_checks import GONE, check_files, run_with_tmpfs
from loop_devices import device_node, loop_device

SECRET = b"secret " * 3000
USER = (1000, 1000)


@cases(
    case("-n 0 -z leaves zeros of the same length", "shred -n 0 -z /tmp/f",
         files={"tmp/f": SECRET}, expect_files={"tmp/f": bytes(len(SECRET))}),
    case("random passes then zeros", "shred -n 2 -z /tmp/f", files={"tmp/f": SECRET},
         expect_files={"tmp/f": bytes(len(SECRET))}),
    case("-u removes the file", "shred -u /tmp/f", files={"tmp/f": SECRET},
         expect_files={"tmp/f": GONE}),
    case("-u removes an empty file too", "shred -u /tmp/f", files={"tmp/f": ""},
         expect_files={"tmp/f": GONE}),
    case("-v and -x are accepted", "shred -vx -n 0 -z /tmp/f", files={"tmp/f": "ab"},
         expect_files={"tmp/f": b"\0\0"}),
    case("a missing file is fatal", "shred /tmp/nosuch /tmp/f", files={"tmp/f": "ab"}, status=1,
         stderr="shred: can't open '/tmp/nosuch': No such file or directory\n",
         expect_files={"tmp/f": b"ab"}),
)
def test_shred(sandbox, case):
    check_files(sandbox, case)


def test_shred_random_pass_replaces_the_contents(sandbox):
    sandbox.write("tmp/f", SECRET)
    assert sandbox.run("shred -n 1 /tmp/f").status == 0
    after = sandbox.read("tmp/f")
    assert len(after) == len(SECRET) and b"secret" not in after and after.count(0) < len(after) // 2


def test_shred_force_adds_only_the_owners_write_bit(sandbox):
    sandbox.write("tmp/f", "secret", mode=0o400)
    os.chown(sandbox.path("tmp/f"), *USER)
    result = sandbox.run("shred -n 0 -z /tmp/f", user=USER)
    assert result.status == 1 and "can't open '/tmp/f'" in result.stderr
    assert sandbox.read("tmp/f") == b"secret"
    assert sandbox.run("shred -f -n 0 -z /tmp/f", user=USER).status == 0
    assert os.stat(sandbox.path("tmp/f")).st_mode & 0o7777 == 0o600
    assert sandbox.read("tmp/f") == bytes(6)


def test_shred_failed_write_fails_and_keeps_the_file(sandbox):
    # A sparse file larger than its tmpfs: overwriting its holes runs out of
    # space.
    result, listing = run_with_tmpfs(sandbox, "shred -u -n 0 -z /mnt/sparse /mnt/other",
                                     setup='truncate -s 64m "$MNT/sparse"; echo x >"$MNT/other"',
                                     after='ls "$MNT"')
    assert result.status == 1
    assert result.stderr == "shred: /mnt/sparse: No space left on device\n"
    assert listing.split() == ["sparse"]


def test_shred_overwrites_a_block_device_to_its_end(sandbox, tmp_path):
    image = tmp_path / "image"
    image.write_bytes(b"A" * (1 << 20))
    with loop_device(str(image)) as number:
        device_node(sandbox.path("tmp/disk"), number)
        result = sandbox.run("shred -n 1 -z /tmp/disk")
    assert result.status == 0, result.stderr
    assert image.read_bytes() == bytes(1 << 20)
