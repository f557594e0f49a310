"""ps: columns, headers and widths, over the processes of a sandbox."""

import os
import re

from cases import case, cases, contains


def run_script(sandbox, script):
    sandbox.write("tmp/script", script)
    return sandbox.run(["sh", "/tmp/script"])


def test_default_listing(sandbox):
    result = run_script(sandbox, "sleep 30 &\n"
                                 "while ! grep -q sleep /proc/$!/cmdline; do :; done\n"
                                 "ps; kill $!\n")
    lines = result.stdout.splitlines()
    assert lines[0] == "PID   USER     TIME  COMMAND"
    assert any(re.fullmatch(r" +\d+ root +0:00 sleep 30", line) for line in lines), lines
    assert any(line.endswith(" ps") for line in lines)


@cases(
    case("no header for an empty one", "ps -o pid=", stdout=contains("    1\n")),
    case("a header sets the width", "ps -o pid=ID -o comm", stdout=contains("ID COMMAND\n 1 ")),
    case("a header swallows later commas", ["ps", "-o", "user,pid=Process ID,vsz"],
         stdout=contains("USER     Process ID,vsz\nroot                  1\n")),
    case("six characters of a name", "ps -o rgroupx=", stdout=contains("root")),
    case("unknown column", "ps -o foo", status=1, stderr=(
        "ps: bad -o argument 'foo', supported arguments: user,group,comm,args,pid,ppid,pgid,"
        "etime,nice,rgroup,ruser,time,tty,vsz,sid,stat,rss\n")),
)
def test_columns(sandbox, case):
    sandbox.check(case)


def test_every_column(sandbox):
    result = run_script(sandbox, "sleep 30 & nice -n 7 sleep 31 &\n"
                                 "while [ $(pidof sleep | wc -w) -lt 2 ]; do sleep 0.01; done\n"
                                 "ps -o pid,ppid,pgid,sid,comm,user,group,ruser,rgroup,nice,tty,"
                                 "stat,vsz,rss,etime,time,args\nkill %1 %2\n")
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["PID", "PPID", "PGID", "SID", "COMMAND", "USER", "GROUP", "RUSER",
                                "RGROUP", "NI", "TT", "STAT", "VSZ", "RSS", "ELAPSED", "TIME",
                                "COMMAND"]
    niced = [line for line in lines if line.endswith("sleep 31")][0].split()
    # The sandbox's processes start at the test's own nice value.
    assert niced[4:11] == ["sleep", "root", "root", "root", "root", str(os.nice(0) + 7), "?"]
    assert niced[11] in ("SN", "RN")
    assert re.fullmatch(r"\d+[mgt]?", niced[12]) and re.fullmatch(r"\d+:\d\d", niced[14])
    assert niced[15] == "0:00"


def test_lines_are_cut_to_a_terminal(terminal):
    term = terminal("ps -o pid,args", columns=40)
    term.wait_exit()
    lines = [line.rstrip() for line in term.lines() if line.strip()]
    assert lines[0] == "  PID COMMAND"[:39] or lines[0] == "PID   COMMAND"
    assert all(len(line) <= 39 for line in lines)
