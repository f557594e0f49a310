"""pstree, pwdx, pmap, smemcap, fuser and lsof over the processes of a
sandbox."""

import io
import re
import tarfile

from cases import case, cases, contains


def run_script(sandbox, script, **settings):
    sandbox.write("tmp/script", script)
    return sandbox.run(["sh", "/tmp/script"], **settings)


def test_pstree_draws_the_tree(sandbox):
    result = run_script(sandbox, """
sh -c 'sleep 30 & sleep 30 & sh -c "sleep 30; :" & wait' & top=$!
while [ $(pidof sleep | wc -w) -lt 3 ]; do sleep 0.01; done
pstree $top
pstree -p $top | sed 's/[0-9][0-9]*/N/g'
pstree nobody; echo "nobody $?"
kill $(pidof sleep)
""", env={"COLUMNS": "80"})
    assert result.stdout == ("sh-+-sh---sleep\n"
                             "   `-2*[sleep]\n"
                             "sh(N)-+-sh(N)---sleep(N)\n"
                             "      |-sleep(N)\n"
                             "      `-sleep(N)\n"
                             "nobody 1\n"), result.stderr
    assert "pstree: no processes found" in result.stderr


def fake_task(sandbox, pid, tid, comm, ppid):
    fields = ["S", ppid, pid, pid, 0, -1] + [0] * 9 + [20, 0, 1, 0, 100, 1000000, 10] + [0] * 30
    sandbox.write(f"tmp/fakeproc/{pid}/task/{tid}/stat",
                  f"{tid} ({comm}) " + " ".join(map(str, fields)) + "\n")


def test_pstree_hangs_threads_under_their_own_process(sandbox):
    """A thread listed before its leader, in either order that the
    directories give: b's thread is made before b, a's after a."""
    fake_task(sandbox, 1, 1, "init", 0)
    fake_task(sandbox, 2, 2, "a", 1)
    fake_task(sandbox, 2, 8, "a", 1)
    fake_task(sandbox, 3, 9, "b", 1)
    fake_task(sandbox, 3, 3, "b", 1)
    result = run_script(sandbox, "mount --bind /tmp/fakeproc /proc && pstree -p\n",
                        env={"COLUMNS": "80"})
    assert result.stdout == ("init(1)-+-a(2)---{a}(8)\n"
                             "        `-b(3)---{b}(9)\n"), result.stderr


def test_pstree_cuts_lines_at_the_terminal(sandbox):
    result = run_script(sandbox, "sh -c 'sleep 30; :' & while ! pidof sleep >/dev/null; do :; done\n"
                                 "pstree $!\nkill $(pidof sleep)\n", env={"COLUMNS": "8"})
    assert result.stdout == "sh---sl+\n"


def test_pwdx_and_pmap(sandbox):
    result = run_script(sandbox, """
cd /tmp && sleep 30 & pid=$!
pwdx $pid /proc/$pid 999999 | sed "s/$pid/PID/"
pwdx 12x; echo "bad $?"
pmap -q $pid | head -n 2 | sed "s/^$pid/PID/; s/^[0-9a-f]* *[0-9]*K/MAP/"
pmap $pid | tail -n 1 | sed 's/[0-9][0-9]*/N/'
pmap -x $pid | sed -n 2p
kill $pid
""")
    lines = result.stdout.splitlines()
    assert lines[:4] == ["PID: /tmp", "/proc/PID: /tmp", "999999: No such process", "bad 1"]
    assert "pwdx: invalid process id: '12x'" in result.stderr
    assert lines[4] == "PID: sleep 30" and lines[5].startswith("MAP ")
    assert lines[6] == "mapped: NK"
    assert lines[7] == "Address\t\t  Kbytes     PSS   Dirty    Swap  Mode  Mapping"


def test_smemcap_writes_a_tar_stream(sandbox):
    result = sandbox.run("smemcap")
    with tarfile.open(fileobj=io.BytesIO(result.stdout_bytes), mode="r:") as archive:
        names = archive.getnames()
        assert names[:2] == ["meminfo", "version"]
        assert "1" in names and "1/stat" in names and "1/cmdline" in names
        assert archive.extractfile("version").read().startswith(b"Linux version")
    lost = run_script(sandbox, "smemcap > /dev/full")
    assert lost.status == 1 and "smemcap: write error" in lost.stderr


def test_fuser_finds_and_signals_users(sandbox):
    result = run_script(sandbox, """
mkdir -p /tmp/d /mnt/fs && mount -t tmpfs fs /mnt/fs
(cd /tmp/d && exec sleep 30) & in_d=$!
(cd /mnt/fs && exec sleep 31) & on_fs=$!
sleep 0.2
fuser /tmp/d | sed "s/$in_d/IN_D/"
fuser -s /tmp/nothing-uses-me 2>/dev/null; echo "unused $?"
mkdir /tmp/e; fuser /tmp/e; echo "none $?"
fuser -m /mnt/fs | sed "s/$on_fs/ON_FS/"
fuser -k -TERM /tmp/d >/dev/null; wait $in_d; echo "term $?"
kill $on_fs
""")
    assert result.stdout == "IN_D \nunused 1\nnone 1\nON_FS \nterm 143\n", result.stderr


def test_lsof_lists_open_descriptors(sandbox):
    result = run_script(sandbox, "sleep 30 3</tmp/script & pid=$!; sleep 0.1\n"
                                 "lsof | grep \"^$pid\" | grep -c '/tmp/script$'; kill $pid\n")
    assert result.stdout == "1\n"


SMAPS = """00400000-0040b000 r-xp 00000000 08:01 123                    /bin/sleep
Size:                 44 kB
Rss:                  40 kB
Pss:                  20 kB
Shared_Clean:          0 kB
Shared_Dirty:          4 kB
Private_Clean:         0 kB
Private_Dirty:         8 kB
Swap:                  2 kB
7ffd0000-7fff1000 rw-p 00000000 00:00 0                          [stack]
Size:                132 kB
Pss:                  12 kB
Private_Dirty:        12 kB
Swap:                  0 kB
"""


def test_pmap_figures_from_a_hand_made_smaps(sandbox):
    sandbox.write("tmp/smaps", SMAPS)
    result = run_script(sandbox, """
sleep 30 & pid=$!
until [ "$(cat /proc/$pid/comm)" = sleep ]; do usleep 10000; done
mount --bind /tmp/smaps /proc/$pid/smaps
pmap -x $pid; pmap $pid; pmap -q $pid
kill $pid
""")
    mappings = ["0000000000400000      44      20      12       2  r-xp  /bin/sleep",
                "000000007ffd0000     132      12      12       0  rw-p  [stack]"]
    short = ["0000000000400000      44K r-xp  /bin/sleep",
             "000000007ffd0000     132K rw-p  [stack]"]
    lines = [re.sub(r"^\d+: ", "PID: ", line) for line in result.stdout.splitlines()]
    assert lines == (["PID: sleep 30", "Address\t\t  Kbytes     PSS   Dirty    Swap  Mode  Mapping"]
                     + mappings + ["----------------  ------  ------  ------  ------",
                                   "total\t\t     176      32      24       2",
                                   "PID: sleep 30"] + short + ["mapped: 176K", "PID: sleep 30"]
                     + short), result.stderr
