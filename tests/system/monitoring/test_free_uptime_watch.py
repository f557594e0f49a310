"""free, uptime and watch."""

import re
import time

from peers import run_peer


def test_free_agrees_with_the_kernel(sandbox):
    with open("/proc/meminfo") as f:
        total_kib = int(f.readline().split()[1])
    for option, shift in (("", 0), ("-b", -10), ("-m", 10), ("-g", 20)):
        result = sandbox.run(f"free {option}")
        assert result.status == 0
        lines = result.stdout.splitlines()
        assert lines[0] == ("       " + "".join(f"{w:>12}" for w in
                            ("total", "used", "free", "shared", "buff/cache", "available")))
        assert lines[1].startswith("Mem:   ")
        # The swap figures stand in the columns of total, used and free.
        swap = lines[-1]
        assert swap.startswith("Swap:   ") and len(swap) == 43, swap
        assert all(swap[end - 1].isdigit() and swap[end] == " " for end in (19, 31)), swap
        expected = total_kib << -shift if shift < 0 else total_kib >> shift
        assert abs(int(lines[1].split()[1]) - expected) <= max(1, expected // 1000)
    assert "Usage" in sandbox.run("free -x").stderr


def test_uptime(sandbox):
    result = sandbox.run("uptime")
    assert re.fullmatch(r" \d\d:\d\d:\d\d up (\d+ days?, )?(\s?\d+:\d\d|\d+ min),  0 users,  "
                        r"load average: \d+\.\d\d, \d+\.\d\d, \d+\.\d\d\n", result.stdout)
    ours = sandbox.run("uptime -s").stdout.strip()
    theirs = run_peer("uptime", "-s", text=True).stdout.strip()
    to_seconds = lambda text: time.mktime(time.strptime(text, "%Y-%m-%d %H:%M:%S"))
    assert abs(to_seconds(ours) - to_seconds(theirs)) <= 2


def test_watch_runs_again_with_a_header(sandbox):
    script = "watch -n 0.1 'echo run >> /tmp/runs' & pid=$!\n" \
             "while [ $(wc -l < /tmp/runs 2>/dev/null || echo 0) -lt 3 ]; do sleep 0.05; done\n" \
             "kill $pid; wait $pid\n"
    sandbox.write("tmp/script", script)
    result = sandbox.run(["sh", "/tmp/script"], env={"COLUMNS": "60"})
    assert result.stdout.startswith("\x1b[H\x1b[J")
    header = result.stdout.split("\x1b[H\x1b[J")[1].split("\n")[0]
    assert re.search(r" \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$", header)
    assert "echo run >> /tmp/runs" in header
    assert sandbox.run("watch").status == 1
