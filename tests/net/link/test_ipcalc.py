"""ipcalc: masks from a prefix, a netmask or the address class, and its errors."""

from cases import case, cases, contains

USAGE = contains("Usage: ipcalc")


@cases(
    case("class A mask gives prefix 8", "ipcalc -p 10.0.0.1", stdout="PREFIX=8\n"),
    case("class B mask", "ipcalc -m 172.16.5.4", stdout="NETMASK=255.255.0.0\n"),
    case("class C mask after a bare slash", "ipcalc -b 192.168.1.7/",
         stdout="BROADCAST=192.168.1.255\n"),
    case("prefix: every line in order", "ipcalc -pnbm 10.1.2.3/20",
         stdout="NETMASK=255.255.240.0\nBROADCAST=10.1.15.255\nNETWORK=10.1.0.0\nPREFIX=20\n"),
    case("long options", "ipcalc --network --broadcast 10.1.2.3/0",
         stdout="BROADCAST=255.255.255.255\nNETWORK=0.0.0.0\n"),
    case("prefix 32", "ipcalc -n -b 10.1.2.3/32",
         stdout="BROADCAST=10.1.2.3\nNETWORK=10.1.2.3\n"),
    case("netmask argument", "ipcalc -n 10.9.8.7 255.255.255.128",
         stdout="NETWORK=10.9.8.0\n"),
    case("one bits are counted anywhere in the mask", "ipcalc -p 1.2.3.4 255.0.255.0",
         stdout="PREFIX=16\n"),
    case("host name, in lower case", "ipcalc -h 10.1.2.3", stdout="HOSTNAME=box.example\n"),
    case("prefix and netmask", "ipcalc -p 10.0.0.1/8 255.0.0.0", status=1,
         stderr="ipcalc: use prefix or netmask, not both\n"),
    case("bad address", "ipcalc -p 10.0.0.300/8", status=1,
         stderr="ipcalc: bad IP address: 10.0.0.300\n"),
    case("bad netmask", "ipcalc -p 10.0.0.1 255.x", status=1,
         stderr="ipcalc: bad netmask: 255.x\n"),
    case("prefix out of range", "ipcalc -p 10.0.0.1/33", status=1, stderr=contains("33")),
    case("unknown host name", "ipcalc -h 10.7.7.7", status=1,
         stderr=contains("ipcalc: can't find hostname for 10.7.7.7: ")),
    case("-s silences the error, not the status", "ipcalc -s -p 10.0.0.1 255.x", status=1,
         stderr=""),
    case("nothing asked for", "ipcalc 10.0.0.1", status=1, stderr=USAGE),
    case("netmask argument with only -m", "ipcalc -m 10.0.0.1 255.0.0.0", status=1,
         stderr=USAGE),
    case("no address", "ipcalc -p", status=1, stderr=USAGE),
)
def test_ipcalc(sandbox, case):
    sandbox.write("etc/hosts", "127.0.0.1 localhost\n10.1.2.3 Box.Example\n")
    sandbox.write("etc/resolv.conf", "nameserver 127.0.0.1\n")
    sandbox.check(case)
