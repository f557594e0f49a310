"""sysctl."""

from cases import case, cases


def test_sysctl_reads_and_sets_keys_of_the_sandbox(sandbox):
    sandbox.write("etc/sysctl.conf", "# comment\n ; another\nkernel.hostname = loaded\n"
                                     "net.ipv4.ip_forward=1\nbroken line\nno.such.key = 3\n")
    sandbox.write("tmp/more.conf", "kernel.domainname = example\n")
    sandbox.write("tmp/script", """
sysctl kernel.hostname=first; echo "set $?"
sysctl -n kernel.hostname
sysctl -q kernel/hostname=second; hostname_now=$(sysctl -n kernel.hostname); echo "$hostname_now"
sysctl -p; echo "load $?"
sysctl -n kernel.hostname net.ipv4.ip_forward
cd /tmp && sysctl -p more.conf && sysctl -n kernel.domainname
sysctl -e -p /tmp/more.conf /etc/sysctl.conf >/dev/null; echo "quiet load $?"
sysctl net.ipv4 | grep -c '^net.ipv4.ip_forward = 1$'
sysctl -w kernel.hostname; echo "w $?"
sysctl =3; echo "malformed $?"
sysctl nosuch.key; echo "unknown $?"
sysctl -e nosuch.key; echo "quiet unknown $?"
sysctl ../../etc/passwd=x; echo "outside $?"
sysctl 'kernel/../../../tmp/new=x'; echo "outside 2 $?"
test -e /tmp/new || echo "nothing created"
sysctl -a 2>/dev/null | grep -c '^kernel.hostname = loaded$'
""")
    result = sandbox.run(["sh", "/tmp/script"])
    assert result.stdout == (
        "kernel.hostname = first\nset 0\nfirst\nsecond\n"
        "kernel.hostname = loaded\nnet.ipv4.ip_forward = 1\nload 1\nloaded\n1\n"
        "kernel.domainname = example\nexample\nquiet load 0\n1\nw 1\nmalformed 1\n"
        "unknown 1\nquiet unknown 1\noutside 1\noutside 2 1\nnothing created\n1\n")
    assert result.stderr == (
        "sysctl: bad line 5: 1 tokens found, 2 needed\n"
        "sysctl: error: 'no.such.key' is an unknown key\n"
        "sysctl: bad line 5: 1 tokens found, 2 needed\n"
        "sysctl: error: 'kernel.hostname' must be of the form name=value\n"
        "sysctl: error: malformed setting '=3'\n"
        "sysctl: error: 'nosuch.key' is an unknown key\n"
        "sysctl: error: '......etc.passwd' is an unknown key\n"
        "sysctl: error: 'kernel..........tmp.new' is an unknown key\n")


@cases(
    case("a key outside under -e", "sysctl -e -q -p /tmp/outside.conf", status=0, stderr=""),
    case("a key outside", "sysctl -q -p /tmp/outside.conf", status=1,
         stderr="sysctl: error: '.tmp' is an unknown key\n"),
    case("a value the kernel rejects and the next line",
         ["sh", "-c", "sysctl -q -p /tmp/rejected.conf; echo $?; sysctl -n kernel.hostname"],
         stdout="1\nlater\n",
         stderr="sysctl: error setting key 'net.ipv4.ip_forward': Invalid argument\n"),
)
def test_sysctl_load_failures(sandbox, case):
    sandbox.write("tmp/outside.conf", "/tmp = 1\n")
    sandbox.write("tmp/rejected.conf", "net.ipv4.ip_forward = many\nkernel.hostname = later\n")
    sandbox.check(case)
