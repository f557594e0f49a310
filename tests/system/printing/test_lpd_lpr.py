"""lpd on its standard input and output, and lpr and lpq against it over
the loopback of the sandbox."""

import os

import pytest

from cases import case, cases, contains

PRINT_PROGRAM = "#!/bin/sh\nenv | grep -E '^(DATAFILE|[A-Za-z])=' | sort > /var/spool/lp/env\n" \
                "cat \"$DATAFILE\" > /var/spool/lp/printed\n"


def job(control, data, control_name="cfA001host", data_name="dfA001host"):
    return (b"\x02lp\n" +
            b"\x02%d %s\n" % (len(control), control_name.encode()) + control + b"\0" +
            b"\x03%d %s\n" % (len(data), data_name.encode()) + data + b"\0")


@pytest.fixture
def spool(sandbox):
    os.makedirs(sandbox.path("var/spool/lp"))
    sandbox.write("bin/print", PRINT_PROGRAM, mode=0o755)
    return sandbox


def test_a_job_reaches_the_print_program(spool):
    control = b"Hhost\nPalice\nJreport\nldfA001host\n"
    result = spool.run("lpd /var/spool print", stdin=job(control, b"page one\n"))
    assert result.status == 0
    assert result.stdout == "\0" * 5
    assert spool.read("var/spool/lp/printed") == b"page one\n"
    assert spool.read("var/spool/lp/env").decode() == "DATAFILE=dfA001host\nH=host\nJ=report\nP=alice\n"
    assert not os.path.exists(spool.path("var/spool/lp/cfA001host"))


def test_without_a_print_program_the_files_stay(spool):
    result = spool.run("lpd /var/spool", stdin=job(b"Hh\n", b"data", "cf../x", "df..y"))
    assert result.status == 0
    assert sorted(os.listdir(spool.path("var/spool/lp"))) == ["cfx", "dfy"]
    assert oct(os.stat(spool.path("var/spool/lp/dfy")).st_mode & 0o777) == "0o600"


@pytest.mark.parametrize("wire,reply", [
    (b"\x04lp\n", "Command 04 is not supported\n"),
    (b"\x02../..\n", ""),
    (b"\x02lp\n\x02 5 cf\n", "\0Bad length\n"),
    (b"\x02lp\n\x02-5 cf\n", "\0Bad length\n"),
    (b"\x02lp\n\x025cf\n", "\0No or bad filename\n"),
    (b"\x02lp\n\x0299999 cf\n", "\0File is too big\n"),
    (b"\x02lp\n\x09x\n", "\0Command 09 is not supported\n"),
    (b"\x02lp\n\x023 cfA\nabc\0\x023 cfB\n", "\0\0\0Duplicated subcommand\n"),
    (b"\x02lp\n\x0310 dfA\nshort", "\0\0Expected 10 but got 5 bytes\n"),
], ids=["listing", "empty queue", "blank length", "negative", "no blank", "too big",
        "unknown subcommand", "duplicate", "cut short"])
def test_protocol_errors_leave_nothing(spool, wire, reply):
    result = spool.run("lpd /var/spool print", stdin=wire)
    assert (result.status, result.stdout) == (1, reply)
    assert os.listdir(spool.path("var/spool/lp")) == []


def test_a_file_that_existed_is_kept_and_a_half_one_goes(spool):
    spool.write("var/spool/lp/dfOLD", "precious\n")
    result = spool.run("lpd /var/spool print", stdin=b"\x02lp\n\x033 dfOLD\nabc\0")
    assert result.status == 1
    assert spool.read("var/spool/lp/dfOLD") == b"precious\n"
    result = spool.run("lpd /var/spool print", stdin=b"\x02lp\n\x0310 dfNEW\nabc")
    assert result.status == 1
    assert os.listdir(spool.path("var/spool/lp")) == ["dfOLD"]


def test_a_queue_that_is_a_file_gets_the_data(spool):
    spool.write("var/spool/printer", "before\n")
    result = spool.run("lpd /var/spool", stdin=job(b"Hh\n", b"after\n").replace(b"lp", b"printer", 1))
    assert result.status == 0
    assert spool.read("var/spool/printer") == b"before\nafter\n"


def serve_once(spool, program):
    accept = "/bin/accept_once"
    if not os.path.exists(spool.path(accept)):
        spool.install(os.path.join(os.path.dirname(spool.binary), "accept_once"))
    return (f"{accept} 515 {program} & server=$!\n"
            "while [ ! -e /tmp/accept_once.ready ]; do sleep 0.01; done\n")


def test_lpr_sends_a_job_to_lpd(spool):
    spool.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
    spool.write("tmp/doc", "printed words\n")
    spool.write("tmp/script", serve_once(spool, "lpd /var/spool print") +
                "PRINTER=lp@127.0.0.1 lpr -V -h -J 'two\nlines' /tmp/doc; echo \"lpr $?\"\n"
                "wait $server; echo \"lpd $?\"\n")
    result = spool.run(["sh", "/tmp/script"])
    assert result.stdout == "lpr 0\nlpd 0\n", result.stderr
    assert result.stderr == ("lpr: connected to server\nlpr: sending control file\n"
                             "lpr: sending data file\nlpr: job accepted\n")
    assert spool.read("var/spool/lp/printed") == b"printed words\n"
    env = spool.read("var/spool/lp/env").decode().splitlines()
    assert "J=two?lines" in env and "L=root" in env and "P=root" in env
    assert [line for line in env if line.startswith("DATAFILE=dfA")]


def test_lpr_names_the_data_file_once_with_a_long_host_name(spool):
    spool.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
    spool.write("tmp/doc", "words\n")
    spool.write("tmp/script", "sysctl -q kernel.hostname=a-host-name-longer-than-a-job-name\n" +
                serve_once(spool, "lpd /var/spool") +
                "lpr -P lp@127.0.0.1 /tmp/doc; echo \"lpr $?\"\nwait $server\n")
    result = spool.run(["sh", "/tmp/script"])
    assert result.stdout == "lpr 0\n", result.stderr
    names = os.listdir(spool.path("var/spool/lp"))
    [control] = [name for name in names if name.startswith("cf")]
    [printed] = [line[1:] for line in spool.read(f"var/spool/lp/{control}").decode().splitlines()
                 if line.startswith("l")]
    assert printed in names


@cases(
    case("an empty file", "lpr -P lp@127.0.0.1 /tmp/empty", stderr="lpr: nothing to print\n"),
)
def test_lpr_skips_empty_files(spool, case):
    spool.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
    spool.write("tmp/empty", "")
    spool.write("tmp/script", serve_once(spool, "lpd /var/spool") + case.command + "\n")
    result = spool.run(["sh", "/tmp/script"])
    assert result.stderr == case.stderr
    assert os.listdir(spool.path("var/spool/lp")) == []


def test_lpr_reports_what_the_server_said(spool):
    spool.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
    spool.write("tmp/a", "a\n")
    spool.write("tmp/b", "b\n")
    spool.write("tmp/script", serve_once(spool, "lpd /var/spool") +
                "lpr -P lp@127.0.0.1 /tmp/a /tmp/b; echo \"lpr $?\"\n")
    result = spool.run(["sh", "/tmp/script"])
    assert result.stdout == "lpr 1\n"
    assert result.stderr == ("lpr: error while sending control file. Server said:\n"
                             "Duplicated subcommand\n")


def test_lpq_commands(spool):
    spool.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
    script = ""
    for command in ("lpq -P lp@127.0.0.1 -d 12 13", "lpq -P lp@127.0.0.1 -s",
                    "lpq -P lp@127.0.0.1 -f", "lpq -P lp@127.0.0.1 -U bob"):
        script += serve_once(spool, "sh -c 'read -r line; printf %s \"$line\" >> /tmp/wire; "
                                    "echo >> /tmp/wire; echo queue-state'")
        script += f"{command}\nwait $server; rm /tmp/accept_once.ready\n"
    spool.write("tmp/script", script)
    result = spool.run(["sh", "/tmp/script"])
    assert result.stdout == "queue-state\n" * 4, result.stderr
    assert spool.read("tmp/wire").decode() == "\x05lp root 12 13\n\x03lp\n\x01lp\n\x04lp\n"
