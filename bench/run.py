"""Times each workload beside its peer in the same run, checks that the
outputs agree, and prints the ratio, the peak memory and the executable's size.

    python3 bench/run.py BUILD_DIR [NAME_PART...]
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from workloads import WORKLOADS, make_data  # noqa: E402


def fill(argv, data):
    return [a.format(**data) for a in argv]


def timed(timer, runs, stdin, argv, output=None, extra_env=None):
    env = dict(os.environ, SPAWN_TIMER_OUTPUT=output or "", **(extra_env or {}))
    out = subprocess.run([timer, str(runs), stdin] + argv, capture_output=True, text=True,
                         env=env)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip())
    best, median, peak = out.stdout.split()
    return float(best), float(median), int(peak)


def timed_prepared(timer, runs, stdin, argv, prepare, extra_env=None):
    """One timed run after each untimed preparation."""
    times, peak = [], 0
    for _ in range(runs):
        prepare()
        best, _, run_peak = timed(timer, 1, stdin, argv, extra_env=extra_env)
        times.append(best)
        peak = max(peak, run_peak)
    times.sort()
    return times[0], times[len(times) // 2], peak


def output_of(argv, stdin):
    with open(os.devnull if stdin == "-" else stdin, "rb") as f:
        return subprocess.run(argv, capture_output=True, stdin=f).stdout


def compare_compressed(ours_argv, peer_argv, stdin, decoder, size_bar):
    """A compressor's output need not equal the peer's: it must decode, with
    the peer's decoder, to the input, and be at most size_bar times as large."""
    ours = output_of(ours_argv, stdin)
    theirs = output_of(peer_argv, stdin)
    decoded = subprocess.run(decoder, input=ours, capture_output=True).stdout
    with open(stdin, "rb") as f:
        if decoded != f.read():
            return "output does not decode to the input"
    size_ratio = len(ours) / len(theirs)
    print(f"{'':34} output {len(ours)} bytes, peer {len(theirs)}: {size_ratio:.4f} "
          f"(bar {size_bar})")
    return None if size_ratio <= size_bar else "output too large"


class Sleepers:
    """Sleeping processes for the rows that list processes; the same set
    serves consecutive rows that ask for as many."""

    def __init__(self):
        self.processes = []

    def ensure(self, count):
        if len(self.processes) != count:
            self.end()
            self.processes = [subprocess.Popen(["/bin/sleep", "1000"]) for _ in range(count)]

    def end(self):
        for process in self.processes:
            process.kill()
        for process in self.processes:
            process.wait()
        self.processes = []


def main():
    sleepers = Sleepers()
    try:
        return run_rows(sleepers)
    finally:
        sleepers.end()


def run_rows(sleepers):
    build = sys.argv[1]
    wanted = sys.argv[2:]
    timer = os.path.join(build, "bench", "spawn_timer")
    links = os.path.join(build, "links")
    data_dir = os.path.join(build, "bench", "data")
    os.makedirs(data_dir, exist_ok=True)
    data = make_data(data_dir)

    print(f"{'workload':34} {'korvane':>10} {'peer':>10} {'ratio':>6} {'bar':>5} "
          f"{'KiB':>7} {'peer KiB':>8}")
    missed = 0
    for name, ours, peer, stdin, runs, bar, *rest in WORKLOADS:
        settings = rest[0] if rest else {}
        if wanted and not any(w in name.split() for w in wanted):
            continue
        applet = os.path.join(links, ours[0])
        if not os.path.exists(applet) or not os.path.exists(peer[0]):
            print(f"{name:34} (skipped: {ours[0] if not os.path.exists(applet) else peer[0]} "
                  "is missing)")
            continue
        sleepers.ensure(settings.get("processes", 0))
        server = settings["server"](data) if "server" in settings else None
        try:
            missed += run_row(name, ours, peer, stdin, runs, bar, settings, timer, links, data,
                              data_dir)
        finally:
            if server:
                server.kill()
                server.wait()
    size = os.path.getsize(os.path.join(build, "korvane"))
    print(f"executable size: {size} bytes")
    return 1 if missed else 0


def run_row(name, ours, peer, stdin, runs, bar, settings, timer, links, data, data_dir):
    """Times one row; 1 when it missed its bar or its outputs, else 0."""
    applet = os.path.join(links, ours[0])
    extra_env = {key: value.format(**data) for key, value in settings.get("env", {}).items()}
    ours_argv = [applet] + fill(ours[1:], data)
    peer_argv = fill(peer, data)
    stdin = data[stdin] if stdin else "-"
    prepare = settings.get("prepare")
    if prepare:
        def measure(argv):
            return timed_prepared(timer, runs, stdin, argv, lambda: prepare(data), extra_env)
    else:
        output = os.path.join(data_dir, "output") if settings.get("output") else None

        def measure(argv):
            return timed(timer, runs, stdin, argv, output, extra_env)
    if "compressed" in settings:
        problem = compare_compressed(ours_argv, peer_argv, stdin, *settings["compressed"])
        if problem:
            print(f"{name:34} {problem}")
            return 1
    elif settings.get("compare", True):
        outputs = []
        for argv in (ours_argv, peer_argv):
            if prepare:
                prepare(data)
            outputs.append(output_of(argv, stdin))
        if outputs[0] != outputs[1]:
            print(f"{name:34} outputs differ")
            return 1
    # Alternate the two so that neither gets a warmer machine.
    mine = measure(ours_argv)
    theirs = measure(peer_argv)
    mine = min(mine, measure(ours_argv))
    theirs = min(theirs, measure(peer_argv))
    ratio = mine[1] / theirs[1]
    verdict = "" if bar is None else ("ok" if ratio <= bar else "MISSED")
    print(f"{name:34} {mine[1]:>8.0f}us {theirs[1]:>8.0f}us {ratio:>6.2f} "
          f"{'' if bar is None else bar:>5} {mine[2]:>7} {theirs[2]:>8} {verdict}")
    return 1 if verdict == "MISSED" else 0


if __name__ == "__main__":
    sys.exit(main())
