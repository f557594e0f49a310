"""top in batch mode and on a terminal, over the sandbox's processes."""

import re

from cases import case, cases, contains


def test_one_batch_screen(sandbox):
    sandbox.write("tmp/script", "sleep 30 & top b n 1 d 0.2; kill $!\n")
    result = sandbox.run(["sh", "/tmp/script"])
    assert result.status == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "\x1b" not in result.stdout
    assert re.fullmatch(r"Mem: \d+K used, \d+K free, \d+K shrd, \d+K buff, \d+K cache\w*", lines[0])
    assert re.fullmatch(r"CPU:( +\d+\.\d% \w+){7}", lines[1]) or lines[1].startswith("CPU:")
    assert lines[2].startswith("Load average: ")
    assert lines[3] == "  PID  PPID USER     STAT   VSZ %VSZ CPU %CPU COMMAND"
    rows = [line for line in lines[4:] if line]
    sleeper = [row for row in rows if row.endswith("sleep 30")]
    # A sanitizer build maps far more than the memory there is, and its %VSZ
    # then runs into the size column.
    assert sleeper and re.match(r" +\d+ +\d+ root +S +\S+ *\d+\.\d +\d+ +\d+\.\d sleep 30$",
                                sleeper[0]), rows


def test_memory_screen_marks_its_column(sandbox):
    result = sandbox.run("top -b -n 1 -m")
    lines = result.stdout.splitlines()
    assert lines[0].startswith("Mem total:") and lines[2].startswith("Swap total:")
    assert lines[3] == "  PID^^^VSZ^VSZRW   RSS (SHR) DIRTY (SHR) STACK COMMAND"


@cases(
    case("a bad count", "top -b -n x", status=1, stderr=contains("x")),
)
def test_usage(sandbox, case):
    sandbox.check(case)


def process_ids(screen):
    rows = re.split(r"[\r\n]+", screen.split("COMMAND", 1)[1])
    return [int(row.split()[0]) for row in rows if re.match(r" *\d+ +\d+ ", row)]


def test_keys_from_standard_input_that_is_no_terminal(sandbox):
    # Keys from a file are there before the first screen, as typed ahead.
    sandbox.write("tmp/n", "n")
    sandbox.write("tmp/nr", "nr")
    sandbox.write("tmp/script", "sleep 30 & sleep 30 & sleep 30 &\n"
                                "top -n 1 < /tmp/n > /tmp/down\n"
                                "top -n 1 < /tmp/nr > /tmp/up\n"
                                "echo q | timeout 20 top -d 99 > /dev/null; echo \"top $?\"\n"
                                "kill $(pidof sleep)\n")
    result = sandbox.run(["sh", "/tmp/script"])
    assert result.stdout == "top 0\n", result.stderr
    up = process_ids(sandbox.read("tmp/up").decode())
    down = process_ids(sandbox.read("tmp/down").decode())
    # Like every sort key, the pid puts the largest first; r turns it round.
    assert len(down) >= 5 and down == sorted(down, reverse=True), down
    assert len(up) >= 5 and up == sorted(up), up


def test_keys_on_a_terminal(terminal):
    term = terminal("top -d 30", rows=20, columns=80)
    term.wait_for_text("PID  PPID USER")
    term.send("s")
    term.wait_for_text("VSZRW")
    term.send("r")
    # The first s sorts by the writable size, r reverses it.
    term.wait_for(lambda t: "PID   VSZ_VSZRW_" in t.text())
    term.send("p")
    term.wait_for(lambda t: "%CPU COMMAND" in t.text())
    term.send("q")
    term.wait_exit()


def test_a_memory_total_and_tick_counts_of_0_show_0(sandbox):
    sandbox.write("tmp/fakeproc/meminfo", "MemTotal:    0 kB\nMemFree:    0 kB\n")
    sandbox.write("tmp/fakeproc/stat", "cpu  0 0 0 0 0 0 0 0\n")
    sandbox.write("tmp/script", "for f in stat meminfo; do mount --bind /tmp/fakeproc/$f /proc/$f;"
                                " done\nsleep 30 & top -b -n 2 -d 0; echo \"top $?\"; kill $!\n")
    result = sandbox.run(["sh", "/tmp/script"])
    assert result.stdout.endswith("top 0\n"), result.stderr
    sleeper = [line for line in result.stdout.splitlines() if line.endswith("sleep 30")]
    assert len(sleeper) == 2 and all(
        re.search(r" 0\.0 +\d+ +0\.0 sleep 30$", line) for line in sleeper), sleeper
    assert "CPU:  0.0% usr  0.0% sys" in result.stdout
