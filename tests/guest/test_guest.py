"""The guest machine itself: it boots Korvane as process 1, returns the
script's status and output, loads modules and sees disks."""

import pytest

from guest import Guest


def test_script_runs_as_process_one_and_returns_its_status(tmp_path):
    guest = Guest(tmp_path)
    guest.add_file("/etc/greeting", "hello from the host\n")
    result = guest.boot('echo "pid $$"; cat /etc/greeting; read -r line </proc/version; '
                        'case $line in "Linux version "*) ;; *) exit 4;; esac; exit 3')
    assert result.status == 3, result
    assert "pid 1\n" in result.output
    assert "hello from the host\n" in result.output


def test_modules_load_with_their_dependencies_and_disks_appear(tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(b"\0" * 512 + b"KORVANE-DISK-MARK" + b"\0" * (1024 * 1024 - 529))
    guest = Guest(tmp_path)
    device = guest.add_disk(str(disk))
    guest.add_module("brd", "rd_nr=1 rd_size=1024")
    result = guest.boot(f"test -b {device} && test -b /dev/ram0 && "
                        f"grep -c KORVANE-DISK-MARK {device}")
    assert result.status == 0, result
    assert result.output.strip().endswith("1")
