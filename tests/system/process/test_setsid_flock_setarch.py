"""setsid, flock, setarch, linux32 and linux64."""

from cases import case, cases, contains


def run_script(sandbox, script, **settings):
    sandbox.write("tmp/script", script)
    return sandbox.run(["sh", "/tmp/script"], **settings)


@cases(
    case("setsid needs a program", "setsid", status=1, stderr=contains("Usage")),
    case("flock -c takes one text", "flock /tmp/l -c a b", status=1,
         stderr="flock: -c takes only one argument\n"),
    case("setarch for 32 bits", "setarch linux32 uname -m", stdout="i686\n"),
    case("linux32", "linux32 uname -m", stdout="i686\n"),
    case("linux64", "linux64 uname -m", stdout="x86_64\n"),
    case("an unknown architecture", "setarch nosuch true", status=1, stderr=contains("Usage")),
)
def test_small_tools(sandbox, case):
    sandbox.check(case)


def test_setsid_and_flock(sandbox):
    result = run_script(sandbox, """
setsid sh -c 'set -- $(cat /proc/$$/stat); [ $1 = $6 ] && echo leader'
flock /tmp/lock sleep 30 & holder=$!
while ! grep -q sleep /proc/$holder/cmdline 2>/dev/null; do sleep 0.01; done
sleep 0.1
flock -n /tmp/lock true; echo "busy $?"
flock -s -n /tmp/other -c 'echo in the lock'
kill $holder; wait $holder
flock -n /tmp/lock true; echo "free $?"
flock /tmp/lock sh -c 'exit 3'; echo "status $?"
""")
    assert result.stdout == "leader\nbusy 1\nin the lock\nfree 0\nstatus 3\n", result.stderr
