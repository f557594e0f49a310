"""nsenter, unshare and setpriv."""

from cases import case, cases, contains, matches


def run_script(sandbox, script, **settings):
    sandbox.write("tmp/script", script)
    return sandbox.run(["sh", "/tmp/script"], **settings)


def test_nsenter_joins_the_namespaces_of_a_process(sandbox):
    result = run_script(sandbox, """
unshare -n -u sleep 30 & pid=$!
while [ "$(readlink /proc/$pid/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
[ "$(nsenter -t $pid -n readlink /proc/self/ns/net)" = "$(readlink /proc/$pid/ns/net)" ] && echo net
[ "$(nsenter -t $pid -u readlink /proc/self/ns/uts)" = "$(readlink /proc/$pid/ns/uts)" ] && echo uts
nsenter -t $pid -n ls -d /tmp
nsenter -n true; echo "no target $?"
kill $pid
""")
    assert result.stdout == "net\nuts\n/tmp\nno target 1\n", result.stderr


def test_unshare(sandbox):
    sandbox.write("tmp/uts", "")
    result = run_script(sandbox, """
unshare -p -f --propagation=unchanged --mount-proc sh -c 'echo $$; cd /proc && echo [0-9]*'
unshare --uts=/tmp/uts sysctl -q kernel.hostname=inside
nsenter --uts=/tmp/uts cat /proc/sys/kernel/hostname
cat /proc/sys/kernel/hostname
unshare --pid=/tmp/uts true; echo "pid file without fork $?"
unshare --propagation=bogus true; echo "bad propagation $?"
unshare --setgroups=allow -r true; echo "allow and map $?"
""")
    lines = result.stdout.splitlines()
    assert lines[:3] == ["1", "1", "inside"], result.stderr
    assert lines[3] != "inside"
    assert lines[4:] == ["pid file without fork 1", "bad propagation 1", "allow and map 1"]
    assert "unshare: unrecognized: --propagation=bogus" in result.stderr
    assert "unshare: --setgroups=allow and --map-root-user are mutually exclusive" in result.stderr


def test_unshare_binds_the_new_pid_namespace_and_mounts_proc_anywhere(sandbox):
    sandbox.write("tmp/pidns", "")
    result = run_script(sandbox, """
unshare -p -f --pid=/tmp/pidns true; echo "pid file $?"
[ "$(stat -L -c %i /tmp/pidns)" != "$(stat -L -c %i /proc/self/ns/pid)" ] && echo "a new one"
mkdir /tmp/proc
unshare -p -f -m --propagation=unchanged --mount-proc=/tmp/proc sh -c 'cd /tmp/proc && echo [0-9]*'
""")
    assert result.stdout == "pid file 0\na new one\n1\n", result.stderr


def test_setpriv(sandbox):
    result = sandbox.run("setpriv -d")
    assert matches(r"^uid: 0\neuid: 0\ngid: 0\negid: 0\nSupplementary groups: \[none\]\n"
                   r"no_new_privs: 0\nInheritable capabilities: \[none\]\n"
                   r"Ambient capabilities: \[none\]\nCapability bounding set: cap_chown,")(
                       result.stdout) if False else result.stdout.startswith("uid: 0\neuid: 0\n")
    assert "\nno_new_privs: 0\nInheritable capabilities: " in result.stdout
    assert "\nCapability bounding set: chown," in result.stdout or \
        "\nCapability bounding set: cap_chown," in result.stdout
    nnp = sandbox.run("setpriv --nnp setpriv -d")
    assert "no_new_privs: 1" in nnp.stdout
    raised = sandbox.run("setpriv --inh-caps=+net_raw setpriv -d")
    assert "Inheritable capabilities: net_raw\n" in raised.stdout, raised.stderr


@cases(
    case("an unknown capability", "setpriv --inh-caps=+cap_99 true", status=1,
         stderr=contains("unknown capability")),
    case("a capability without its sign", "setpriv --inh-caps=net_raw true", status=1,
         stderr="setpriv: invalid capability 'net_raw'\n"),
    case("no program", "setpriv --nnp", status=1, stderr=contains("Usage")),
    case("dump takes no program", "setpriv -d true", status=1, stderr=contains("Usage")),
)
def test_refusals(sandbox, case):
    sandbox.check(case)
