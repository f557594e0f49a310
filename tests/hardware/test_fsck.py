import pytest

from cases import case, cases, contains

TITLE = "fsck (korvane 1.32.0)\n"

# A stand-in checker. It logs its start and end with the device's last name,
# notes when another checker runs beside it, and waits (a bounded time) for
# the partner named in /tmp/partner.NAME to run too. Its status comes from
# /tmp/status.NAME; /tmp/signal.NAME makes it kill itself with that signal.
CHECKER = r'''#!/bin/sh
for dev; do :; done
name=${dev##*/}
echo "start $name $*" >>/tmp/log
: >/tmp/running.$name
set -- /tmp/running.*
[ $# -gt 1 ] && echo "overlap $name" >>/tmp/log
if [ -e /tmp/partner.$name ]; then
    read partner </tmp/partner.$name
    n=0
    while [ ! -e /tmp/running.$partner ] && [ $n -lt 40 ]; do sleep 0.05; n=$((n + 1)); done
fi
rm /tmp/running.$name
echo "end $name" >>/tmp/log
[ -e /tmp/signal.$name ] && { read s </tmp/signal.$name; kill -$s $$; }
[ -e /tmp/status.$name ] && { read s </tmp/status.$name; exit $s; }
exit 0
'''


@pytest.fixture
def checkers(sandbox):
    for kind in ("ext2", "ext4", "auto", "minix"):
        sandbox.write(f"sbin/fsck.{kind}", CHECKER, mode=0o755)
    return sandbox


def fstab(sandbox, *rows):
    sandbox.write("etc/fstab", "".join(f"{row}\n" for row in rows))


def log_of(sandbox):
    try:
        return sandbox.read("tmp/log").decode().splitlines()
    except FileNotFoundError:
        return []


@cases(
    case("-N with a device not in the table", "fsck -N /dev/sdz1",
         stdout=TITLE + "[fsck.auto (1) -- /dev/sdz1] fsck.auto /dev/sdz1\n"),
    case("the type from -t, options passed on", "fsck -T -N -t ext4 -ay /dev/x extra -- -z /dev/q",
         stdout="[fsck.ext4 (1) -- /dev/x] fsck.ext4 extra -z /dev/q -ay /dev/x\n"),
    case("a negated -t is no type", "fsck -TN -tnoext2 /dev/x",
         stdout="[fsck.auto (1) -- /dev/x] fsck.auto /dev/x\n"),
    case("a mix of negated and plain types", "fsck -t ext2,nomsdos /dev/x", status=1,
         stderr="fsck: either all or none of the filesystem types passed to -t must be "
                "prefixed with 'no' or '!'\n"),
    case("-t twice", "fsck -t ext2 -t ext3 /dev/x", status=1, stderr=contains("Usage: fsck")),
    case("-t without types", "fsck -t", status=1, stderr=contains("Usage: fsck")),
    case("a bad FSCK_MAX_INST", "fsck -N /dev/x", env={"FSCK_MAX_INST": "x"}, status=1,
         stderr="fsck: invalid number 'x'\n"),
)
def test_fsck_arguments(sandbox, case):
    sandbox.write("etc/fstab", "")
    sandbox.check(case)


def test_fsck_unreadable_table_is_reported(sandbox):
    result = sandbox.run("fsck -T -N /dev/x")
    assert result.status == 0
    assert result.stderr == "fsck: can't read '/etc/fstab': No such file or directory\n"
    result = sandbox.run("fsck -T -N /dev/x", env={"FSTAB_FILE": "/etc/mytab"})
    assert result.stderr == "fsck: can't read '/etc/mytab': No such file or directory\n"


def test_fsck_table_types_mount_points_and_verbosity(checkers):
    fstab(checkers, "/dev/sda1 /data ext2 defaults 0 2", "/dev/sdb1 /more ext4,ext2 ro 0 1")
    result = checkers.run("fsck -T -VVV /data /dev/sdb1")
    assert result.status == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:4] == ["using filesystem type 'ext2' from fstab",
                         "[fsck.ext2 (1) -- /data] fsck.ext2 /dev/sda1",
                         "using filesystem type 'auto' (default)",
                         "[fsck.auto (2) -- /more] fsck.auto /dev/sdb1"]
    assert sorted(lines[4:]) == ["Finished with /dev/sda1 (exit status 0)",
                                 "Finished with /dev/sdb1 (exit status 0)"]
    assert sorted(line.split()[1] for line in log_of(checkers) if line.startswith("start")) == \
        ["sda1", "sdb1"]


def test_fsck_statuses_are_combined(checkers):
    fstab(checkers, "/dev/sda1 /a ext2 defaults 0 1", "/dev/sdb1 /b ext2 defaults 0 1",
          "/dev/sdc1 /c ext2 defaults 0 1")
    checkers.write("tmp/status.sda1", "1\n")
    checkers.write("tmp/status.sdb1", "4\n")
    checkers.write("tmp/signal.sdc1", "KILL\n")
    result = checkers.run("fsck -T -A")
    assert result.status == 1 | 4 | 8
    assert result.stdout == "Warning: fsck.ext2 /dev/sdc1 terminated by signal 9\n"


def test_fsck_checker_that_cannot_start_fails_the_run(checkers):
    fstab(checkers, "/dev/sda1 /a nosuchfs defaults 0 1", "/dev/sdb1 /b ext2 defaults 0 1")
    result = checkers.run("fsck -T -V -A", env={"FSCK_MAX_INST": "1"})
    assert result.status == 8
    assert result.stderr == "fsck: fsck.nosuchfs: No such file or directory\n"
    # The checker that never ran is not counted as running.
    assert "[fsck.ext2 (1) -- /b] fsck.ext2 /dev/sdb1\n" in result.stdout
    assert [line.split()[1] for line in log_of(checkers) if line.startswith("start")] == ["sdb1"]


def test_fsck_all_skips_pass_zero_and_ignored_types_and_orders_passes(checkers):
    fstab(checkers, "/dev/sda2 /late ext2 defaults 0 2", "/dev/sdb1 /never ext2 defaults 0 0",
          "none /tmp tmpfs defaults 0 1", "/dev/sdc1 /early ext4 defaults 0 1",
          "/dev/sdd1 /noauto ext2 noauto 0 1")
    result = checkers.run("fsck -T -A -t opts=defaults")
    assert result.status == 0, result.stderr
    starts = [line.split()[1] for line in log_of(checkers) if line.startswith("start")]
    assert starts == ["sdc1", "sda2"]
    assert log_of(checkers).index("end sdc1") < log_of(checkers).index("start sda2 /dev/sda2")


def test_fsck_type_names_select_entries(checkers):
    fstab(checkers, "/dev/sda1 /a ext2 defaults 0 1", "/dev/sdb1 /b ext4 defaults 0 1")
    assert checkers.run("fsck -T -A -t ext4").status == 0
    assert [line.split()[1] for line in log_of(checkers) if line.startswith("start")] == ["sdb1"]
    checkers.write("tmp/log", "")
    assert checkers.run("fsck -T -A -t noext4").status == 0
    assert [line.split()[1] for line in log_of(checkers) if line.startswith("start")] == ["sda1"]


def test_fsck_root_goes_first_and_alone(checkers):
    fstab(checkers, "/dev/sdb1 /b ext2 defaults 0 1", "/dev/sda1 / ext2 defaults 0 1")
    checkers.write("tmp/status.sda1", "4\n")
    result = checkers.run("fsck -T -A")
    assert result.status == 4
    assert [line.split()[1] for line in log_of(checkers) if line.startswith("start")] == ["sda1"]
    checkers.write("tmp/log", "")
    assert checkers.run("fsck -T -A -R").status == 0
    assert [line.split()[1] for line in log_of(checkers) if line.startswith("start")] == ["sdb1"]


@pytest.mark.parametrize("devices, env, overlap", [
    (("/dev/sda1", "/dev/sdb1"), {}, True),
    (("/dev/sda1", "/dev/sda2"), {}, False),
    (("/dev/sda1", "/dev/sda2"), {"FSCK_FORCE_ALL_PARALLEL": "1"}, True),
    (("/dev/sda1", "/dev/sdb1"), {"FSCK_MAX_INST": "1"}, False),
    (("/dev/md0", "/dev/sdb1"), {}, False),
    (("/dev/sda1", "/dev/sdb1", "-s"), {}, False),
    (("/dev/sda1", "/dev/sdb1", ""), {}, False),
])
def test_fsck_runs_checks_of_one_pass_together_unless_they_share_a_disk(checkers, devices, env,
                                                                        overlap):
    first, second = (d.rsplit("/", 1)[1] for d in devices[:2])
    fstab(checkers, *(f"{d} /{d[-4:]} ext2 defaults 0 1" for d in devices[:2]))
    # Each waits a moment for the other, so that two that may run together do.
    checkers.write(f"tmp/partner.{first}", f"{second}\n")
    checkers.write(f"tmp/partner.{second}", f"{first}\n")
    # Without -A and without devices all are checked, one at a time.
    options = " ".join(devices[2:]) if len(devices) > 2 else "-A"
    result = checkers.run(f"fsck -T {options}", env=env)
    assert result.status == 0, result.stderr
    assert any(line.startswith("overlap") for line in log_of(checkers)) == overlap


def test_fsck_named_devices_wait_at_the_limit(checkers):
    checkers.write("tmp/partner.sda1", "sdb1\n")
    checkers.write("tmp/partner.sdb1", "sda1\n")
    assert checkers.run("fsck -T /dev/sda1 /dev/sdb1").status == 0
    assert any(line.startswith("overlap") for line in log_of(checkers))
    checkers.write("tmp/log", "")
    result = checkers.run("fsck -T -s -VV /dev/sda1 /dev/sdb1")
    assert not any(line.startswith("overlap") for line in log_of(checkers))
    assert result.stdout.count("----------------------------------\n") == 2


def test_fsck_cut_short_by_a_signal_is_no_success(checkers):
    # The first checker ends with 0 when told to stop; the second is never
    # started, so the run must not pass as clean.
    checkers.write("sbin/fsck.slow", "#!/bin/sh\ntrap 'exit 0' TERM\n: >/tmp/started\n"
                   "while :; do sleep 0.05; done\n", mode=0o755)
    fstab(checkers, "/dev/sda1 /a slow defaults 0 1", "/dev/sdb1 /b ext2 defaults 0 2")
    script = ("fsck -T -A & pid=$!; while [ ! -e /tmp/started ]; do sleep 0.05; done; "
              "kill -TERM $pid; wait $pid; echo $?")
    result = checkers.run(["sh", "-c", script])
    assert result.stdout == "8\n"
    assert not any(line.startswith("start sdb1") for line in log_of(checkers))
