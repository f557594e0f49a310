"""hostname and dnsdomainname, each in the sandbox's own UTS namespace."""

from cases import case, cases, contains

HOSTS = ("127.0.0.1 localhost\n"
         "10.1.2.3 box.example.org box\n"
         "10.1.2.4 box.example.org box\n"
         "10.9.9.9 plain\n")


@cases(
    case("set and show", "sh -c 'hostname box.example.org; hostname'",
         stdout="box.example.org\n"),
    case("-s cuts at the first dot without a look-up", "sh -c 'hostname a.b.c; hostname -s'",
         stdout="a\n"),
    case("-f prints the canonical name", "sh -c 'hostname box; hostname -f'",
         stdout="box.example.org\n"),
    case("-f wins over -s", "sh -c 'hostname box; hostname -s -f'", stdout="box.example.org\n"),
    case("-d prints the domain", "sh -c 'hostname box; hostname -d'", stdout="example.org\n"),
    case("dnsdomainname", "sh -c 'hostname box; dnsdomainname'", stdout="example.org\n"),
    case("no domain prints nothing", "sh -c 'hostname plain; dnsdomainname'", stdout=""),
    case("-i lists every address", "sh -c 'hostname box; hostname -i'",
         stdout="10.1.2.3 10.1.2.4\n"),
    case("-F takes the last name of the file",
         "sh -c 'printf \"# comment\\n\\nfirst\\n  second # note\\n\" > /tmp/names;"
         " hostname -F /tmp/names; hostname'", stdout="second\n"),
    case("-F of a missing file", "hostname -F /nonexistent", status=1,
         stderr=contains("/nonexistent")),
    case("unknown name for -f", "sh -c 'hostname nowhere; hostname -f'", status=1,
         stderr=contains("hostname: nowhere: ")),
)
def test_hostname(sandbox, case):
    sandbox.write("etc/hosts", HOSTS)
    sandbox.write("etc/resolv.conf", "nameserver 127.0.0.1\n")
    sandbox.check(case)
