"""bootchartd: samples of /proc packed into /var/log/bootlog.tgz."""

import io
import os
import tarfile

from cases import case, cases, contains


def archive_of(sandbox):
    with open(sandbox.path("var/log/bootlog.tgz"), "rb") as f:
        return tarfile.open(fileobj=io.BytesIO(f.read()), mode="r:gz")


def test_start_with_a_program_samples_while_it_runs(sandbox):
    os.makedirs(sandbox.path("var/log"), exist_ok=True)
    sandbox.write("etc/bootchartd.conf", "# samples\nSAMPLE_PERIOD=0.05\n")
    # The logger finishes in the background after the program.
    sandbox.write("tmp/script", "bootchartd start sleep 0.5; echo \"start $?\"\n"
                                "while pidof bootchartd >/dev/null; do sleep 0.05; done\n")
    result = sandbox.run(["sh", "/tmp/script"])
    assert (result.stdout, result.stderr) == ("start 0\n", "")
    archive = archive_of(sandbox)
    assert sorted(archive.getnames()) == ["header", "proc_diskstats.log", "proc_ps.log",
                                          "proc_stat.log"]
    header = archive.extractfile("header").read().decode()
    assert header.startswith("profile.process = sleep\nversion = 0.8\ntitle = Boot chart for ")
    assert "\nsystem.uname = Linux " in header
    samples = archive.extractfile("proc_stat.log").read().decode().split("\n\n")
    assert len(samples) > 2 and samples[0].split("\n")[0].isdigit()
    assert samples[0].split("\n")[1].startswith("cpu ")
    processes = archive.extractfile("proc_ps.log").read().decode()
    assert "(sleep)" in processes
    assert not [n for n in os.listdir(sandbox.path("tmp")) if n.startswith("bootchart.")]


@cases(
    case("an unknown word", "bootchartd sideways", status=1, stderr=contains("Usage")),
    case("no word outside process 1", "bootchartd", status=1, stderr=contains("Usage")),
    case("stop with nothing running", "bootchartd stop"),
)
def test_words(sandbox, case):
    sandbox.check(case)


def test_left_under_process_one_it_stops_soon_after_a_login_program(sandbox):
    """A logger whose starter has ended belongs to process 1, like one that
    init scripts start: once a getty runs, two seconds' samples remain of
    the sixty."""
    os.makedirs(sandbox.path("var/log"), exist_ok=True)
    sandbox.write("etc/bootchartd.conf", "SAMPLE_PERIOD=0.05\n")
    sandbox.write("tmp/mingetty", "#!/bin/sh\nsleep 60\n", 0o755)
    sandbox.write("tmp/script", "/tmp/mingetty & login=$!\n"
                                "bootchartd start; echo \"start $?\"\n"
                                "begin=$(date +%s)\n"
                                "while pidof bootchartd >/dev/null; do sleep 0.05; done\n"
                                "echo \"took $(($(date +%s) - begin))\"; kill $login\n")
    result = sandbox.run(["sh", "/tmp/script"], timeout=90)
    lines = result.stdout.splitlines()
    assert lines[0] == "start 0" and lines[1].startswith("took "), result.stdout
    assert int(lines[1].split()[1]) < 20
    processes = archive_of(sandbox).extractfile("proc_ps.log").read().decode()
    assert "(mingetty)" in processes
