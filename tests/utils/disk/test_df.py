from cases import case, cases
from mounts import TMPFS, run_with_mounts

# /mnt is a tmpfs of 16 MiB holding one page of data in /mnt/x; /mnt/sub a
# tmpfs of 8 MiB whose device name is too wide for its column.
SETUP = (TMPFS + '; echo hi >"$MNT/x"; mkdir "$MNT/sub"; '
         'mount -t tmpfs -o size=8m a_very_long_device_name_here "$MNT/sub"')
HEADER = "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
MNT_ROW = "none                     16384         4     16380   0% /mnt\n"
SUB_ROWS = ("a_very_long_device_name_here\n"
            "                          8192         0      8192   0% /mnt/sub\n")


@cases(
    case("operands name their file systems", "df /mnt /mnt/sub", stdout=HEADER + MNT_ROW + SUB_ROWS),
    case("any file finds its file system", "df /mnt/x", stdout=HEADER + MNT_ROW),
    case("-T adds the type", "df -T /mnt/sub /mnt",
         stdout="Filesystem           Type       1K-blocks      Used Available Use% Mounted on\n"
                "a_very_long_device_name_here\n"
                "                     tmpfs           8192         0      8192   0% /mnt/sub\n"
                "none                 tmpfs          16384         4     16380   0% /mnt\n"),
    case("-P keeps wide names on the row", "df -P /mnt/sub",
         stdout="Filesystem           1024-blocks    Used Available Capacity Mounted on\n"
                "a_very_long_device_name_here      8192         0      8192   0% /mnt/sub\n"),
    case("POSIXLY_CORRECT gives 512-byte blocks", "env POSIXLY_CORRECT=1 df -P /mnt",
         stdout="Filesystem           512-blocks     Used Available Capacity Mounted on\n"
                "none                     32768         8     32760   0% /mnt\n"),
    case("-k beats POSIXLY_CORRECT", "env POSIXLY_CORRECT=1 df -P -k /mnt",
         stdout="Filesystem           1024-blocks    Used Available Capacity Mounted on\n"
                "none                     16384         4     16380   0% /mnt\n"),
    case("-m", "df -m /mnt",
         stdout="Filesystem           1M-blocks      Used Available Use% Mounted on\n"
                "none                        16         0        16   0% /mnt\n"),
    case("-B M is a unit by its suffix", "df -B M /mnt",
         stdout="Filesystem           1M-blocks      Used Available Use% Mounted on\n"
                "none                        16         0        16   0% /mnt\n"),
    case("-B 4k", "df -B 4k /mnt",
         stdout="Filesystem           4K-blocks      Used Available Use% Mounted on\n"
                "none                      4096         1      4095   0% /mnt\n"),
    case("-h", "df -h /mnt",
         stdout="Filesystem                Size      Used Available Use% Mounted on\n"
                "none                     16.0M      4.0K     16.0M   0% /mnt\n"),
    case("a path on no file system", "df /nosuch /mnt", status=1, stdout=HEADER + MNT_ROW,
         stderr="df: /nosuch: can't find mount point\n"),
    case("-B 0 is refused", "df -B 0 /mnt", status=1,
         stderr="df: number 0 is not in 1..18446744073709551615 range\n"),
)
def test_df(sandbox, case):
    result, _ = run_with_mounts(sandbox, case.command, setup=SETUP)
    assert (result.stdout, result.stderr, result.status) == (case.stdout, case.stderr, case.status)


def test_df_use_percentage_and_inodes(sandbox):
    result, _ = run_with_mounts(sandbox, "df /mnt",
                                setup=TMPFS + '; head -c 4194304 /dev/zero >"$MNT/big"')
    assert result.stdout.splitlines()[1] == "none                     16384      4096     12288  25% /mnt"
    result, _ = run_with_mounts(sandbox, "df -i /mnt",
                                setup='mount -t tmpfs -o size=1m,nr_inodes=1000 none "$MNT"; '
                                      'touch "$MNT/a"')
    assert result.stdout == ("Filesystem              Inodes      Used Available Use% Mounted on\n"
                             "none                      1000         2       998   0% /mnt\n")


def test_df_lists_the_mount_table(sandbox):
    result, _ = run_with_mounts(sandbox, "df", setup=SETUP)
    assert result.status == 0
    rows = result.stdout.splitlines()
    assert rows[0] == HEADER.rstrip("\n")
    assert MNT_ROW.rstrip("\n") in rows and rows[rows.index(SUB_ROWS.split("\n")[0]) + 1] == \
        SUB_ROWS.split("\n")[1]
    # /proc has no blocks: shown with -a only.
    assert not any(row.endswith(" /proc") for row in rows)
    result, _ = run_with_mounts(sandbox, "df -a", setup=SETUP)
    assert any(row.endswith(" /proc") for row in result.stdout.splitlines())


def test_df_names_the_mount_on_top(sandbox):
    # A second mount on /mnt hides the first: its figures and its name go
    # together, whichever way the operand names it.
    result, _ = run_with_mounts(sandbox, "df /mnt /mnt/x",
                                setup=SETUP + '; mount -t tmpfs -o size=4m upper "$MNT"; '
                                              'echo hi >"$MNT/x"')
    assert result.status == 0, result.stderr
    assert result.stdout == HEADER + \
        "upper                     4096         4      4092   0% /mnt\n" * 2
